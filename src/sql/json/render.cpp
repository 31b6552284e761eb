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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace viduvurar::sql {
namespace {

constexpr std::string_view kIndent = "  ";

// Each byte's form inside a JSON string: the byte itself, a short escape
// or \u00xx. Eight bytes of text each, so that a writer with room to spare
// stores one word and moves on by `size`.
struct Escape {
  char text[8];
  std::uint8_t size;
};

constexpr std::array<Escape, 256> kEscapes = [] {
  std::array<Escape, 256> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t c = 0; c < 256; ++c) {
    Escape& e = t[c];
    if (c >= 0x20) {
      e.text[0] = static_cast<char>(c);
      e.size = 1;
      continue;
    }
    e.text[0] = '\\';
    e.text[1] = 'u';
    e.text[2] = '0';
    e.text[3] = '0';
    e.text[4] = kHex[c >> 4];
    e.text[5] = kHex[c & 15];
    e.size = 6;
  }
  const std::pair<char, char> short_forms[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                               {'\n', 'n'}, {'\f', 'f'},   {'\r', 'r'}};
  for (const auto& [c, letter] : short_forms) {
    Escape& e = t[static_cast<unsigned char>(c)];
    e = Escape{};
    e.text[0] = '\\';
    e.text[1] = letter;
    e.size = 2;
  }
  return t;
}();

bool needs_escape(unsigned char c) noexcept { return kEscapes[c].size != 1; }

// Writes the escapes of the bytes from `p` on that need one, up to the
// first that needs none or `end`, to `w`, which has room for six bytes a
// byte of [p, end) plus eight; `p` is moved past them and the end of the
// written text returned. Each escape is one eight-byte store advanced by its
// size. Sixteen bytes in a row that all take the \u00xx form (binary
// output: NUL runs) are formed together, their digits by arithmetic, and
// stored the same way, a word per byte.
char* put_escape_run(const char*& p, const char* end, char* w) noexcept {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x1F), eight = _mm_set1_epi8(8), five = _mm_set1_epi8(5);
  const __m128i eleven = _mm_set1_epi8(11), nine = _mm_set1_epi8(9), fifteen = _mm_set1_epi8(15);
  const __m128i digit0 = _mm_set1_epi8('0'), letter_gap = _mm_set1_epi8('a' - '0' - 10);
  const __m128i one = _mm_set1_epi8(1), prefix = _mm_set1_epi32(0x3030755C);  // "\\u00"
  const __m128i zero = _mm_setzero_si128();
#endif
  while (p < end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, low), low);
      const __m128i shifted = _mm_sub_epi8(x, eight);
      const __m128i short_form = _mm_andnot_si128(_mm_cmpeq_epi8(x, eleven),
                                                  _mm_cmpeq_epi8(_mm_min_epu8(shifted, five), shifted));
      if (_mm_movemask_epi8(_mm_andnot_si128(short_form, control)) == 0xFFFF) {
        // Every byte is below 0x20: the high digit is '0' or '1'.
        const __m128i hi = _mm_add_epi8(digit0, _mm_and_si128(_mm_srli_epi16(x, 4), one));
        const __m128i nibble = _mm_and_si128(x, fifteen);
        const __m128i lo = _mm_add_epi8(_mm_add_epi8(nibble, digit0),
                                        _mm_and_si128(_mm_cmpgt_epi8(nibble, nine), letter_gap));
        const __m128i pairs[2] = {_mm_unpacklo_epi8(hi, lo), _mm_unpackhi_epi8(hi, lo)};
        for (const __m128i& pair : pairs) {
          const __m128i quads[2] = {_mm_unpacklo_epi16(pair, zero), _mm_unpackhi_epi16(pair, zero)};
          for (const __m128i& quad : quads) {
            const __m128i words[2] = {_mm_unpacklo_epi32(prefix, quad), _mm_unpackhi_epi32(prefix, quad)};
            for (const __m128i& word : words) {
              _mm_storel_epi64(reinterpret_cast<__m128i*>(w), word);
              _mm_storeh_pd(reinterpret_cast<double*>(w + 6), _mm_castsi128_pd(word));
              w += 12;
            }
          }
        }
        p += 16;
        continue;
      }
    }
#endif
    // Byte by byte for the next sixteen (a mixed block is not looked at
    // again for each of its bytes).
    const char* const stop = p + std::min<std::ptrdiff_t>(16, end - p);
    for (; p < stop && needs_escape(static_cast<unsigned char>(*p)); ++p) {
      const Escape& e = kEscapes[static_cast<unsigned char>(*p)];
      std::memcpy(w, e.text, 8);
      w += e.size;
    }
    if (p < stop) break;
  }
  return w;
}

// How many bytes the escapes in [p, end) add to its length.
std::size_t escape_growth(const char* p, const char* end) noexcept {
  std::size_t extra = 0;
#if defined(__SSE2__)
  // Per byte a weight: 5 for a control character (\u00xx) unless it has a
  // short form (\b \t \n \f \r: 8, 9, 10, 12, 13; 5 - 4), 1 for those and
  // for a quote or backslash. Weights add up in byte lanes, summed into the
  // total before a lane can pass 255 (51 blocks of at most 5).
  const __m128i low = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i eight = _mm_set1_epi8(8), eleven = _mm_set1_epi8(11);
  const __m128i one = _mm_set1_epi8(1), four = _mm_set1_epi8(4), five = _mm_set1_epi8(5);
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i lanes = zero;
    for (int block = 0; block < 51 && end - p >= 16; ++block, p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, low), low);
      const __m128i shifted = _mm_sub_epi8(x, eight);
      const __m128i short_control = _mm_andnot_si128(_mm_cmpeq_epi8(x, eleven),
                                                     _mm_cmpeq_epi8(_mm_min_epu8(shifted, five), shifted));
      const __m128i quoted = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
      const __m128i weight = _mm_add_epi8(_mm_sub_epi8(_mm_and_si128(control, five), _mm_and_si128(short_control, four)),
                                          _mm_and_si128(quoted, one));
      lanes = _mm_add_epi8(lanes, weight);
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    extra += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; p < end; ++p) extra += kEscapes[static_cast<unsigned char>(*p)].size - 1u;
  return extra;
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
// in a buffer that stays in the first-level cache, so that a text dense with
// escapes costs the sink one write per few kilobytes, not one per byte, and
// its bytes are written once (no zeroed buffer filled again).
// `quoted` false writes the escaped text alone (one piece of a string
// written in pieces).
template <class Sink>
bool write_string(Sink& sink, std::string_view text, bool quoted = true) {
  constexpr std::size_t kBuffer = 4096;
  // Escape runs store a word per byte: eight bytes of slack past the end.
  char buf[kBuffer + 8];
  std::size_t held = 0;
  const auto flush = [&] {
    const bool ok = held == 0 || sink.write(std::string_view(buf, held));
    held = 0;
    return ok;
  };
  if (quoted) buf[held++] = '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (needs_escape(static_cast<unsigned char>(*p))) {
      // At most six bytes an escape: room for a run of sixteen at least.
      if (kBuffer - held < 6 * 16 && !flush()) return false;
      const char* const limit = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), (kBuffer - held) / 6);
      held = static_cast<std::size_t>(put_escape_run(p, limit, buf + held) - buf);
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
  if (quoted) buf[held++] = '"';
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

std::string compact_json(const JsonValue& doc) {
  std::string out;
  write_json_value(doc, out);
  return out;
}

std::optional<std::string> write_json_value_bounded(const JsonValue& doc, std::size_t limit) {
  std::string out;
  out.reserve(std::min<std::size_t>(limit, 8192));
  BoundedSink sink{out, limit};
  if (!write_document(sink, doc, false)) return std::nullopt;
  return out;
}

std::size_t json_string_size(std::string_view text) noexcept {
  return text.size() + 2 + escape_growth(text.data(), text.data() + text.size());
}

void write_json_string(std::string_view text, std::string& out) {
  const char* const end = text.data() + text.size();
  const char* const stop = find_json_string_stop(text.data(), end);
  if (stop == end) {  // nothing to escape: the common case
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  write_json_string(text, text.size() + 2 + escape_growth(stop, end), out);
}

void write_json_string_piece(std::string_view text, std::string& out) {
  const char* const end = text.data() + text.size();
  if (find_json_string_stop(text.data(), end) == end) {
    out.append(text);
    return;
  }
  PlainSink sink{out};
  write_string(sink, text, false);
}

void write_json_string(std::string_view text, std::size_t size, std::string& out) {
  // Sized once; the writer appends its pieces into that room.
  out.reserve(out.size() + size);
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
