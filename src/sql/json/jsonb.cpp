/*
 * Encodes a JsonValue as JSONB bytes, decodes such bytes, finds single elements or members in them
 * without decoding, and converts numbers to and from text. A header holds its payload's length and
 * comes first, so encoding takes two passes: one measures every container in pre-order, the other
 * writes and uses up those sizes in the same order. Decoding and lookup read each header within
 * the bytes left in its enclosing container, so a child cannot reach past its parent. Nested
 * documents are handled with explicit stacks whose frames point into the JsonValue tree, which
 * must not move under them. A context matters only when it has a token; then work is polled by
 * item and by chunk.
 */
#include "sql/json/jsonb.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/prefetch.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

SqlError bad(const char* text) { return SqlError::invalid_value(text); }

// Writes the low byte first: the value 300 with n = 2 gives 2C 01. `n` is at most 8, so the shift
// stays below 64.
void put_le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller must already know that `n` bytes exist at `at`, since indexing is unchecked. The cast
// to unsigned char keeps a byte of 0x80 or more from sign-extending over the higher bytes.
std::uint64_t get_le(std::string_view s, std::size_t at, int n) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// Appends bytes, in 8,192-byte pieces with a flag read before each under a token.
Result<void, SqlError> copy_bytes(std::string& out, std::string_view bytes, const InterruptContext* ctx) {
  if (!ctx || !ctx->token) {
    out.append(bytes);
    return {};
  }
  for (std::size_t at = 0; at < bytes.size(); at += kInterruptChunk) {
    // A failed poll returns with the earlier pieces already appended to `out`.
    VIDU_TRY(ctx->poll());
    out.append(bytes.substr(at, kInterruptChunk));
  }
  return {};
}

Result<void, SqlError> counted_poll(InterruptContext* ctx) {
  if (ctx) return ctx->poll_counted();
  return {};
}

// The header grows with the length: 11 bytes of text take 12 in all, while 12 bytes take 14.
std::uint64_t string_item_size(std::size_t len) noexcept { return jsonb_header_size_for(len) + len; }

// The encoded size of a null, boolean, number or string item.
std::uint64_t scalar_item_size(const JsonValue& v) noexcept {
  switch (v.kind()) {
    // One header byte and eight value bytes, for an integer and a real alike, so the number text
    // need not be parsed to measure it.
    case JsonKind::Number: return 9;
    case JsonKind::String: return string_item_size(v.text().size());
    default: return 1;
  }
}

// Whether `doc` is an array or object whose children are all scalars.
bool flat_container(const JsonValue& doc) noexcept {
  // A scalar is not flat, but an empty array or object is, with a payload of 0 bytes.
  if (doc.is_scalar()) return false;
  for (const JsonValue& c : doc.items()) {
    if (!c.is_scalar()) return false;
  }
  for (const JsonMember& m : doc.members()) {
    if (!m.value.is_scalar()) return false;
  }
  return true;
}

// The payload length of a flat container (see flat_container).
std::uint64_t flat_container_size(const JsonValue& doc) noexcept {
  std::uint64_t len = 0;
  for (const JsonValue& c : doc.items()) len += scalar_item_size(c);
  for (const JsonMember& m : doc.members()) len += string_item_size(m.key.size()) + scalar_item_size(m.value);
  return len;
}

// Byte length of every container's payload, in pre-order of the containers.
std::vector<std::uint64_t> container_sizes(const JsonValue& doc) {
  // `index` is the container's slot in `sizes`, and `acc` sums the encoded sizes of the children
  // met so far.
  struct Frame {
    const JsonValue* v;
    std::size_t next;
    std::size_t index;
    std::uint64_t acc;
  };
  std::vector<std::uint64_t> sizes;
  std::vector<Frame> stack;
  std::uint64_t top = 0;  // unused: the item size of the root
  auto visit = [&](const JsonValue& v, std::uint64_t& parent_acc) {
    switch (v.kind()) {
      case JsonKind::Array:
      case JsonKind::Object:
        stack.push_back(Frame{&v, 0, sizes.size(), 0});
        // The slot is taken when the container opens and filled when it closes, which gives
        // pre-order although inner lengths are known first. For [[1],2] the inner array closes
        // with 9, the outer one with (1 + 9) + 9 = 19, and `sizes` is {19, 9}.
        sizes.push_back(0);
        break;
      default: parent_acc += scalar_item_size(v); break;
    }
  };
  visit(doc, top);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.v->size()) {
      // Copied out because pop_back ends the life of `f`.
      const std::uint64_t len = f.acc;
      sizes[f.index] = len;
      stack.pop_back();
      std::uint64_t& parent = stack.empty() ? top : stack.back().acc;
      // The parent counts the child's header as well as its payload, and the header's size depends
      // on `len`, so this can only be added once the child is closed.
      parent += jsonb_header_size_for(len) + len;
      continue;
    }
    // Advanced before the visit, because a push there may reallocate the stack and leave `f`
    // dangling.
    const std::size_t i = f.next++;
    if (f.v->kind() == JsonKind::Array) {
      // Passing a reference into the stack works because visit either adds to it or pushes a
      // frame, never both.
      visit(f.v->items()[i], f.acc);
    } else {
      const JsonMember& m = f.v->members()[i];
      f.acc += string_item_size(m.key.size());
      visit(m.value, f.acc);  // may push: `f` is not used after
    }
  }
  return sizes;
}

// The integer form is tried first, so whole numbers in the 64-bit range keep all their digits. "1"
// becomes 0x30 with the i64 value 1, while "1.0" is not read as an integer and becomes 0x40 with
// the double's bits.
Result<void, SqlError> encode_number(const std::string& text, std::string& out) {
  if (auto i = json_number_as_i64(text)) {
    out.push_back(static_cast<char>(0x30));
    put_le(out, static_cast<std::uint64_t>(*i), 8);
    return {};
  }
  auto d = json_number_as_f64(text);
  // A number too large for a double, such as 1e400, arrives here as an infinity, so the finite
  // test is what rejects it.
  if (!d || !std::isfinite(*d)) return Err{SqlError::invalid_value(fmt::format("unsupported number: {}", text))};
  std::uint64_t bits;
  std::memcpy(&bits, &*d, 8);
  out.push_back(static_cast<char>(0x40));
  put_le(out, bits, 8);
  return {};
}

Result<void, SqlError> encode_string(std::string_view text, std::string& out, InterruptContext* ctx) {
  jsonb_write_header(JsonbType::String, text.size(), out);
  return copy_bytes(out, text, ctx);
}

// strtod takes its decimal point from the locale; a fixed "C" locale keeps "1.5" readable whatever
// the process has set. It is created on first use and kept for the life of the process.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// Call this only for bytes that jsonb_try_header refused. The tests follow that function's order,
// so the last return is simply the one cause left. A lone 0x5C lacks its length byte and is a
// truncated header; 0x52 followed by one byte has a whole header but a truncated payload.
SqlError jsonb_header_error(std::string_view s) {
  if (s.empty()) return bad("empty JSONB");
  const unsigned char b = static_cast<unsigned char>(s[0]);
  if (b >= 0x80) return bad("invalid JSONB type tag");
  const unsigned code = b & 15;
  if (code >= 12) {
    static constexpr std::size_t kExtra[4] = {1, 2, 4, 8};
    if (s.size() - 1 < kExtra[code - 12]) return bad("truncated JSONB header");
  }
  return bad("JSONB payload truncated");
}

// Lengths up to 11 sit in the low nibble; codes 12 to 15 announce 1, 2, 4 or 8 length bytes. A
// string of 300 bytes starts 5D 2C 01.
void jsonb_write_header(JsonbType type, std::uint64_t length, std::string& out) {
  const unsigned t = static_cast<unsigned>(type) << 4;
  switch (jsonb_header_size_for(length)) {
    case 1: out.push_back(static_cast<char>(t | length)); break;
    case 2:
      out.push_back(static_cast<char>(t | 12));
      put_le(out, length, 1);
      break;
    case 3:
      out.push_back(static_cast<char>(t | 13));
      put_le(out, length, 2);
      break;
    case 5:
      out.push_back(static_cast<char>(t | 14));
      put_le(out, length, 4);
      break;
    default:
      out.push_back(static_cast<char>(t | 15));
      put_le(out, length, 8);
      break;
  }
}

// Appends to `out` without clearing it. On an error the bytes written so far stay there, so the
// caller must discard them.
Result<void, SqlError> json_to_jsonb(const JsonValue& doc, std::string& out, InterruptContext* ctx) {
  if (ctx && !ctx->token) ctx = nullptr;
  // A flat container (the common small document) has one size and never
  // more than one frame: neither needs a walk or a heap list of its own.
  const bool flat = flat_container(doc);
  const std::uint64_t flat_size = flat ? flat_container_size(doc) : 0;
  const std::vector<std::uint64_t> sizes = flat ? std::vector<std::uint64_t>{} : container_sizes(doc);
  // A scalar document is not flat and has an empty size list; the pointer is then never read,
  // since only containers take a size.
  const std::uint64_t* const size_of = flat ? &flat_size : sizes.data();
  // Counts the containers opened so far. This walk must open them in exactly the order
  // container_sizes did, or headers would carry the lengths of other containers.
  std::size_t next_size = 0;
  struct Frame {
    const JsonValue* v;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto item = [&](const JsonValue& v) -> Result<void, SqlError> {
    VIDU_TRY(counted_poll(ctx));
    switch (v.kind()) {
      case JsonKind::Null: out.push_back(0x00); break;
      case JsonKind::Boolean: out.push_back(v.as_bool() ? 0x10 : 0x20); break;
      case JsonKind::Number: return encode_number(v.text(), out);
      case JsonKind::String: return encode_string(v.text(), out, ctx);
      case JsonKind::Array:
        jsonb_write_header(JsonbType::Array, size_of[next_size++], out);
        stack.push_back(Frame{&v, 0});
        break;
      case JsonKind::Object:
        if (ctx) VIDU_TRY(ctx->poll());
        jsonb_write_header(JsonbType::Object, size_of[next_size++], out);
        stack.push_back(Frame{&v, 0});
        break;
    }
    return {};
  };
  VIDU_TRY(item(doc));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.v->size()) {
      stack.pop_back();
      continue;
    }
    // As in container_sizes, the index is taken and advanced before item can push and invalidate
    // `f`.
    const std::size_t i = f.next++;
    if (f.v->kind() == JsonKind::Array) {
      VIDU_TRY(item(f.v->items()[i]));
    } else {
      const JsonMember& m = f.v->members()[i];
      VIDU_TRY(counted_poll(ctx));
      VIDU_TRY(encode_string(m.key, out, ctx));
      VIDU_TRY(item(m.value));  // may push: `f` is not used after
    }
  }
  return {};
}

Result<void, SqlError> jsonb_reject_nul(const JsonValue& doc, InterruptContext* ctx) {
  if (ctx && !ctx->token) ctx = nullptr;
  // A piece boundary cannot hide a match, because a NUL is a single byte. An empty string gives
  // false.
  auto scan = [&](std::string_view s) -> Result<bool, SqlError> {
    if (!ctx) return std::memchr(s.data(), 0, s.size()) != nullptr;
    for (std::size_t at = 0; at < s.size(); at += kInterruptChunk) {
      VIDU_TRY(ctx->poll());
      const std::string_view piece = s.substr(at, kInterruptChunk);
      if (std::memchr(piece.data(), 0, piece.size())) return true;
    }
    return false;
  };
  // Depth first in document order: pushed in reverse so the first child pops first.
  std::vector<const JsonValue*> stack{&doc};
  while (!stack.empty()) {
    const JsonValue* v = stack.back();
    stack.pop_back();
    VIDU_TRY(counted_poll(ctx));
    bool nul = false;
    switch (v->kind()) {
      case JsonKind::String: nul = VIDU_TRY(scan(v->text())); break;
      case JsonKind::Array:
        for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) stack.push_back(&*it);
        break;
      case JsonKind::Object:
        // Keys are scanned here, before any value: a NUL fails either way.
        for (const JsonMember& m : v->members()) {
          VIDU_TRY(counted_poll(ctx));
          if (VIDU_TRY(scan(m.key))) {
            nul = true;
            break;
          }
        }
        // This runs even after a NUL was found in a key; the pushed values are then unused, as the
        // error returns right after the switch.
        for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) stack.push_back(&it->value);
        break;
      default: break;
    }
    if (nul) return Err{bad("unsupported Unicode escape sequence \\u0000")};
  }
  return {};
}

Result<JsonValue, SqlError> decode_jsonb_value(std::string_view bytes, std::size_t& pos, InterruptContext* ctx) {
  if (ctx && !ctx->token) ctx = nullptr;
  struct Frame {
    // Points at a value inside its parent's item or member list. The parent gets no further child
    // until this frame is popped, so the list does not reallocate while the pointer is in use.
    JsonValue* node;
    std::size_t end;  // end of the container's payload
  };
  std::vector<Frame> stack;
  // Decodes one item bounded by `end` into `out`; a container is opened and
  // left for the loop to fill.
  auto item = [&](JsonValue& out, std::size_t end) -> Result<void, SqlError> {
    if (ctx) VIDU_TRY(ctx->poll_counted());
    // The view stops at `end`, so a length that would run past the enclosing container fails here.
    // It also guarantees that the payload reads below stay in range and that `pos` never passes
    // `end`.
    const JsonbHeader h = VIDU_TRY(jsonb_read_header(bytes.substr(pos, end - pos)));
    const std::size_t payload = pos + h.header_size;
    switch (h.type) {
      case JsonbType::Null: out = JsonValue::null(); break;
      case JsonbType::True: out = JsonValue::boolean(true); break;
      case JsonbType::False: out = JsonValue::boolean(false); break;
      case JsonbType::Integer:
        out = JsonValue::number(std::to_string(static_cast<std::int64_t>(get_le(bytes, payload, 8))));
        break;
      case JsonbType::Real: {
        const std::uint64_t bits = get_le(bytes, payload, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        // Infinities and NaN have no JSON number text, and encode_number never writes them.
        if (!std::isfinite(d)) return Err{bad("non-finite JSONB number")};
        out = JsonValue::number(json_float_text(d));
        break;
      }
      case JsonbType::String: {
        const std::string_view s = bytes.substr(payload, h.length);
        if (!is_valid_utf8(s)) return Err{bad("JSONB string not UTF-8")};
        std::string text;
        text.reserve(s.size());
        VIDU_TRY(copy_bytes(text, s, ctx));
        out = JsonValue::string(std::move(text));
        break;
      }
      case JsonbType::Array:
      case JsonbType::Object:
        out = h.type == JsonbType::Array ? JsonValue::array() : JsonValue::object();
        // Only the header is stepped over: `pos` goes to the first child, and the frame remembers
        // where the children end. An empty container has its end right there and is closed on the
        // next turn of the loop.
        stack.push_back(Frame{&out, payload + static_cast<std::size_t>(h.length)});
        pos = payload;
        return {};
    }
    pos = payload + static_cast<std::size_t>(h.length);
    return {};
  };
  JsonValue root;
  VIDU_TRY(item(root, bytes.size()));
  while (!stack.empty()) {
    // A copy, not a reference, since item may push and reallocate the stack while `f` is still in
    // use.
    Frame f = stack.back();
    if (pos >= f.end) {
      // Done at the close, when all members are present. The loop takes keys as they are stored
      // and does not itself check their order or look for repeats.
      if (f.node->kind() == JsonKind::Object) f.node->normalize_members();
      stack.pop_back();
      continue;
    }
    if (f.node->kind() == JsonKind::Array) {
      f.node->items().emplace_back();
      VIDU_TRY(item(f.node->items().back(), f.end));
      continue;
    }
    // Peeks at the key's header without moving `pos`; item then reads it again. The type must be
    // checked first, because a container here would push a frame pointing at the local `key`,
    // which is gone after this turn.
    const JsonbHeader kh = VIDU_TRY(jsonb_read_header(bytes.substr(pos, f.end - pos)));
    if (kh.type != JsonbType::String) return Err{bad("JSONB object key not string")};
    JsonValue key;
    VIDU_TRY(item(key, f.end));
    // The member is stored before its value is decoded, so that a nested container is filled in
    // its final place and its frame's pointer stays good.
    f.node->members().push_back(JsonMember{std::move(key.text()), JsonValue()});
    // If the payload ends right after the key, the view is empty and the error is "empty JSONB".
    VIDU_TRY(item(f.node->members().back().value, f.end));
  }
  return root;
}

Result<JsonValue, SqlError> decode_jsonb(std::string_view bytes, InterruptContext* ctx) {
  std::size_t pos = 0;
  JsonValue doc = VIDU_TRY(decode_jsonb_value(bytes, pos, ctx));
  if (pos != bytes.size()) return Err{bad("trailing bytes in JSONB")};
  return doc;
}

// The result is a view into `bytes`, header included, so it lives only as long as they do.
// Elements have no offset table: reaching one means stepping over every header before it.
Result<std::optional<std::string_view>, SqlError> jsonb_array_element(std::string_view bytes, std::int64_t index,
                                                                      InterruptContext* ctx) {
  const JsonbHeader h = VIDU_TRY(jsonb_read_header(bytes));
  if (h.type != JsonbType::Array) return std::optional<std::string_view>();
  const std::string_view payload = bytes.substr(h.header_size, h.length);
  // A negative index counts the elements first (every header read, as for a
  // missing element), then finds the one it names.
  std::int64_t target = index;
  if (index < 0) {
    std::int64_t n = 0;
    for (std::size_t at = 0; at < payload.size(); ++n) {
      VIDU_TRY(counted_poll(ctx));
      at += VIDU_TRY(jsonb_read_header(payload.substr(at))).item_size();
    }
    // With three elements, -1 becomes target 2, while -4 gives -1 and so no element. Adding a
    // negative index to a count that is not negative cannot overflow.
    if (n + index < 0) return std::optional<std::string_view>();
    target = n + index;
  }
  std::int64_t n = 0;
  // Every item is at least one byte long, so the walk always advances. It stops at the target,
  // leaving later headers unread in this pass.
  for (std::size_t at = 0; at < payload.size(); ++n) {
    VIDU_TRY(counted_poll(ctx));
    const JsonbHeader e = VIDU_TRY(jsonb_read_header(payload.substr(at)));
    if (n == target) return std::optional<std::string_view>(payload.substr(at, e.item_size()));
    at += e.item_size();
  }
  return std::optional<std::string_view>();
}

// Walks the members from the first and returns the first whose key matches, as a view into
// `bytes`. A missing key is known only after the last member, and a malformed header met on the
// way is an error.
Result<std::optional<std::string_view>, SqlError> jsonb_object_field(std::string_view bytes, std::string_view key,
                                                                     InterruptContext* ctx) {
  const JsonbHeader h = VIDU_TRY(jsonb_read_header(bytes));
  if (h.type != JsonbType::Object) return std::optional<std::string_view>();
  const std::string_view payload = bytes.substr(h.header_size, h.length);
  // The members are met in order until the key's: their lines are asked for
  // ahead of the walk.
  prefetch_lines(payload);
  // With a token each member goes through the header-by-header path, so that polls are counted;
  // without one the inline reader skips runs of short members.
  const bool chunked = ctx && ctx->token;
  for (std::size_t at = 0; at < payload.size();) {
    if (chunked) {
      VIDU_TRY(counted_poll(ctx));
    } else {
      JsonbShortMember m;
      const char* p = payload.data() + at;
      // `p` is moved by the call. On false it stands at a member the inline reader does not take,
      // which is read in full below before the next turn tries the inline reader again.
      if (jsonb_find_short_member(p, payload.data() + payload.size(), key, m))
        return std::optional<std::string_view>(m.value);
      at = static_cast<std::size_t>(p - payload.data());
      // Without this stop, the header read below would see an empty view and report an error
      // instead of a missing key.
      if (at == payload.size()) break;
    }
    JsonbHeader k, v;
    if (!jsonb_try_header(payload.substr(at), k)) [[unlikely]]
      return Err{jsonb_header_error(payload.substr(at))};
    if (k.type != JsonbType::String) return Err{bad("JSONB object key not string")};
    const std::string_view stored = payload.substr(at + k.header_size, k.length);
    at += k.item_size();
    if (!jsonb_try_header(payload.substr(at), v)) [[unlikely]]
      return Err{jsonb_header_error(payload.substr(at))};
    const std::string_view value = payload.substr(at, v.item_size());
    at += v.item_size();
    // Comparing lengths first lets most other keys go without touching their bytes, and lets the
    // chunked loop below cut both keys at the same offsets.
    if (stored.size() != key.size()) continue;
    bool equal = true;
    if (!chunked) {
      equal = json_key_equal(stored, key);
    } else {
      // Two empty keys skip this loop and count as equal.
      for (std::size_t c = 0; c < key.size() && equal; c += kInterruptChunk) {
        VIDU_TRY(ctx->poll());
        equal = stored.substr(c, kInterruptChunk) == key.substr(c, kInterruptChunk);
      }
    }
    if (equal) return std::optional<std::string_view>(value);
  }
  return std::optional<std::string_view>();
}

// `x` must be finite: the parsing below expects an exponent in the printed form. For -1.2345e-07
// it extracts the sign, the digits "12345" and the exponent -7, and the result is "-1.2345e-7".
void append_json_float(std::string& out, double x) {
  // Zero is handled apart because the digit form allows no leading zero. -0.0 also compares equal
  // to 0, so only signbit tells the two apart.
  if (x == 0) {
    out.append(std::signbit(x) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  // Called without a precision, to_chars gives the fewest digits that read back as the same
  // double.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));  // like -1.2345e-07
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t e_at = s.find('e');
  char digit_buf[32];  // at most 17 significant digits
  std::size_t nd = 0;
  for (char c : s.substr(0, e_at))
    if (c != '.') digit_buf[nd++] = c;
  int e = 0;
  std::string_view exp = s.substr(e_at + 1);
  const bool neg_exp = exp.front() == '-';
  // from_chars does not accept a plus sign, so the sign is taken off and applied afterwards.
  if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), e);
  if (neg_exp) e = -e;
  append_json_float_digits(out, negative, std::string_view(digit_buf, nd), e);
}

void append_json_float_digits(std::string& out, bool negative, std::string_view digits, int e) {
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // Whole numbers below 1e16: every digit lies before the point, and zeros fill up to the units
  // place. "1" with e = 2 gets two zeros and gives "100.0".
  if (e >= -5 && e <= 15 && e >= n - 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    out.append(".0");
  } else if (e >= 0 && e < n - 1) {
    // The point falls inside the digits, after the first e + 1 of them: "15" with e = 0 gives
    // "1.5".
    out.append(digits.substr(0, static_cast<std::size_t>(e + 1)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(e + 1)));
  } else if (e >= -5 && e < 0) {
    // Small fractions down to 1e-5: "1" with e = -5 gets four zeros after the point, giving
    // "0.00001".
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits);
  } else {
    // Everything else uses an exponent with a sign and no padding. A single digit gets no point,
    // so "1" with e = 16 gives "1e+16" and with e = -6 gives "1e-6".
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char ebuf[8];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, e < 0 ? -e : e);
    out.append(ebuf, static_cast<std::size_t>(er.ptr - ebuf));
  }
}

std::string json_float_text(double x) {
  std::string out;
  append_json_float(out, x);
  return out;
}

std::optional<std::int64_t> json_number_as_i64(std::string_view text) noexcept {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed and fit: "1.0" stops at the point and 9223372036854775808 is
  // one too large, so both give none and encode_number goes on to try a double.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> json_number_as_f64(std::string_view text) noexcept {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // Out of range is let through here, since the text is still a well-formed number; only its
  // magnitude does not fit.
  if (r.ptr != t.data() + t.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    return std::nullopt;
  if (r.ec == std::errc()) return v;
  // Out of range: let the C library round (to an infinity or towards zero).
  const std::string copy(t);
  // strtod needs a terminating zero, which a view does not promise, hence the copy. 1e400 becomes
  // an infinity and 1e-400 becomes 0.
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

}  // namespace viduvurar::sql
