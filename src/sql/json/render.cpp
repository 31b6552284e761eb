#include "sql/json/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "sql/json/parse.hpp"
#include "sql/json/reader.hpp"
#include "sql/limits.hpp"

namespace viduvurar::sql {
namespace {

constexpr std::string_view kIndent = "  ";

std::string_view escape_of(unsigned char c, char (&buf)[6]) noexcept {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      buf[0] = '\\';
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = kHex[c >> 4];
      buf[5] = kHex[c & 15];
      return std::string_view(buf, 6);
    }
  }
}

struct PlainSink {
  std::string& out;
  bool write(std::string_view s) {
    out.append(s);
    return true;
  }
};

// Appends while the total stays within `limit`; the buffer grows by doubling
// but never beyond `limit`.
struct BoundedSink {
  std::string& out;
  std::size_t limit;
  bool write(std::string_view s) {
    if (s.size() > limit - out.size()) return false;
    const std::size_t need = out.size() + s.size();
    if (need > out.capacity()) {
      // A fresh buffer of the exact size: reserving on the old one may round
      // its capacity up past `limit`.
      std::string grown;
      grown.reserve(std::min(limit, std::max(need, out.capacity() * 2)));
      grown.append(out);
      out.swap(grown);
    }
    out.append(s);
    return true;
  }
};

// Appends in pieces of at most 8,192 bytes, reading the flag before each,
// within the limit on a built value.
struct InterruptibleWriter {
  std::string& out;
  const CancelToken* token;
  bool interrupted = false;
  bool too_large = false;
  bool write(std::string_view s) {
    if (out.size() + s.size() > kMaxBuiltValueBytes) {
      too_large = true;
      return false;
    }
    std::size_t at = 0;
    do {
      if (token->is_cancelled()) {
        interrupted = true;
        return false;
      }
      const std::string_view piece = s.substr(at, kInterruptChunk);
      out.append(piece);
      at += piece.size();
    } while (at < s.size());
    return true;
  }
};

template <class Sink>
bool write_string(Sink& sink, std::string_view text) {
  if (!sink.write("\"")) return false;
  std::size_t run = 0;
  char buf[6];
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = find_json_string_stop(begin, end); p < end; p = find_json_string_stop(p + 1, end)) {
    const std::size_t i = static_cast<std::size_t>(p - begin);
    if (i > run && !sink.write(text.substr(run, i - run))) return false;
    if (!sink.write(escape_of(static_cast<unsigned char>(*p), buf))) return false;
    run = i + 1;
  }
  if (text.size() > run && !sink.write(text.substr(run))) return false;
  return sink.write("\"");
}

template <class Sink>
bool newline_indent(Sink& sink, std::size_t level) {
  if (!sink.write("\n")) return false;
  for (std::size_t i = 0; i < level; ++i)
    if (!sink.write(kIndent)) return false;
  return true;
}

struct Frame {
  const JsonValue* v;
  std::size_t next;
};

// Writes a scalar or an empty container whole, or opens a non-empty one by
// pushing its frame.
template <class Sink>
bool start_value(Sink& sink, const JsonValue& v, std::vector<Frame>& stack) {
  switch (v.kind()) {
    case JsonKind::Null: return sink.write("null");
    case JsonKind::Boolean: return sink.write(v.as_bool() ? "true" : "false");
    case JsonKind::Number: return sink.write(v.text());
    case JsonKind::String: return write_string(sink, v.text());
    case JsonKind::Array:
      if (v.items().empty()) return sink.write("[]");
      stack.push_back(Frame{&v, 0});
      return sink.write("[");
    case JsonKind::Object:
      if (v.members().empty()) return sink.write("{}");
      stack.push_back(Frame{&v, 0});
      return sink.write("{");
  }
  return true;
}

template <class Sink>
bool write_document(Sink& sink, const JsonValue& doc, bool pretty) {
  std::vector<Frame> stack;
  if (!start_value(sink, doc, stack)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const JsonValue& v = *f.v;
    const bool is_array = v.kind() == JsonKind::Array;
    const std::size_t level = stack.size();  // the children's level
    if (f.next == v.size()) {
      if (pretty && !newline_indent(sink, level - 1)) return false;
      if (!sink.write(is_array ? "]" : "}")) return false;
      stack.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    if (i > 0 && !sink.write(",")) return false;
    if (pretty && !newline_indent(sink, level)) return false;
    const JsonValue* child;
    if (is_array) {
      child = &v.items()[i];
    } else {
      const JsonMember& m = v.members()[i];
      if (!write_string(sink, m.key) || !sink.write(pretty ? ": " : ":")) return false;
      child = &m.value;
    }
    if (!start_value(sink, *child, stack)) return false;  // may grow the stack: `f` is not used after
  }
  return true;
}

}  // namespace

void write_json_value(const JsonValue& doc, std::string& out) {
  PlainSink sink{out};
  write_document(sink, doc, false);
}

std::optional<std::string> write_json_value_bounded(const JsonValue& doc, std::size_t limit) {
  std::string out;
  out.reserve(std::min<std::size_t>(limit, 8192));
  BoundedSink sink{out, limit};
  if (!write_document(sink, doc, false)) return std::nullopt;
  return out;
}

void write_json_string(std::string_view text, std::string& out) {
  const char* const end = text.data() + text.size();
  if (find_json_string_stop(text.data(), end) == end) {  // nothing to escape: the common case
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  PlainSink sink{out};
  write_string(sink, text);
}

Result<std::string, SqlError> render_json(const JsonValue& doc, bool pretty, const InterruptContext* ctx) {
  std::string out;
  const auto too_large = [] {
    return SqlError::invalid_value(
        fmt::format("JSON text: the result would be over the limit of {} bytes", kMaxBuiltValueBytes));
  };
  if (!ctx || !ctx->token) {
    out.reserve(128);
    // Pretty text of a deep document is many times larger than the
    // document: it is bounded as it grows.
    BoundedSink sink{out, kMaxBuiltValueBytes};
    if (!write_document(sink, doc, pretty)) return Err{too_large()};
    return out;
  }
  InterruptibleWriter sink{out, ctx->token};
  const bool ok = write_document(sink, doc, pretty);
  if (sink.interrupted) return Err{SqlError::interrupted()};
  if (sink.too_large) return Err{too_large()};
  if (!ok) return Err{SqlError::invalid_value("JSON render: write failed")};
  const std::string bad = describe_invalid_utf8(out);
  if (!bad.empty()) return Err{SqlError::invalid_value(fmt::format("JSON render produced invalid UTF-8: {}", bad))};
  return out;
}

}  // namespace viduvurar::sql
