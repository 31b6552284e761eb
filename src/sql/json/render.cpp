#include "sql/json/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sql/json/parse.hpp"
#include "sql/json/reader.hpp"
#include "sql/limits.hpp"

namespace viduvurar::sql {
namespace {

constexpr std::string_view kIndent = "  ";

// Bytes the escaped form of each byte takes: 1 (written as is), 2 (a short
// escape) or 6 (\u00xx).
constexpr std::array<std::uint8_t, 256> kEscapedSize = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) t[c] = 2;
  return t;
}();

// Writes the escape of a byte that needs one at `w`; the end of it.
char* put_escape(char* w, unsigned char c) noexcept {
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\t': short_form = 't'; break;
    case '\n': short_form = 'n'; break;
    case '\f': short_form = 'f'; break;
    case '\r': short_form = 'r'; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::memcpy(w, "\\u00", 4);
      w[4] = kHex[c >> 4];
      w[5] = kHex[c & 15];
      return w + 6;
    }
  }
  w[0] = '\\';
  w[1] = short_form;
  return w + 2;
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

// Runs of plain content shorter than the room left and escapes are gathered
// in a small buffer, so that a text dense with escapes does not cost the
// sink one write per byte.
template <class Sink>
bool write_string(Sink& sink, std::string_view text) {
  constexpr std::size_t kBuffer = 512;
  char buf[kBuffer];
  std::size_t held = 0;
  const auto flush = [&] {
    const bool ok = held == 0 || sink.write(std::string_view(buf, held));
    held = 0;
    return ok;
  };
  buf[held++] = '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (kEscapedSize[c] != 1) {
      if (held + 6 > kBuffer && !flush()) return false;
      held = static_cast<std::size_t>(put_escape(buf + held, c) - buf);
      ++p;
      continue;
    }
    const char* const stop = find_json_string_stop(p, end);
    const std::size_t run = static_cast<std::size_t>(stop - p);
    if (run <= kBuffer - held) {
      std::memcpy(buf + held, p, run);
      held += run;
    } else if (!flush() || !sink.write(std::string_view(p, run))) {
      return false;
    }
    p = stop;
  }
  if (held == kBuffer && !flush()) return false;
  buf[held++] = '"';
  return flush();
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
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* stop = find_json_string_stop(p, end);
  if (stop == end) {  // nothing to escape: the common case
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  // The output is sized once (the escapes' extra bytes counted first), then
  // filled in place.
  std::size_t size = text.size() + 2;
  for (const char* q = stop; q < end; ++q) size += kEscapedSize[static_cast<unsigned char>(*q)] - 1u;
  const std::size_t at = out.size();
  out.resize(at + size);
  char* w = out.data() + at;
  *w++ = '"';
  while (true) {
    std::memcpy(w, p, static_cast<std::size_t>(stop - p));
    w += stop - p;
    p = stop;
    while (p < end && kEscapedSize[static_cast<unsigned char>(*p)] != 1)
      w = put_escape(w, static_cast<unsigned char>(*p++));
    if (p == end) break;
    stop = find_json_string_stop(p, end);
  }
  *w = '"';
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
