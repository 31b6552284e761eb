/*
 * Derives GIN keys from JSON values in two ways. Walk b writes readable keys: a marker byte, then
 * an object key, a scalar's text, or both. Walk a writes four-byte hashes that mix the path of
 * object keys with the scalar at its end, and has a second form that reads JSONB bytes directly.
 * Both forms of walk a must use the same hashes and constants, or one document would get different
 * keys depending on how it was read.
 */
#include "sql/json/gin_keys.hpp"

#include <xxhash.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// The top bit comes back at the bottom: 0x80000001 becomes 0x00000003. Rotating before each XOR
// makes the order of path keys count; with XOR alone, a.b and b.a would collide.
std::uint32_t rotl1(std::uint32_t x) noexcept { return (x << 1) | (x >> 31); }

// Spells the value out low byte first, so the hash is the same on machines of either byte order.
std::uint32_t h32_u64(std::uint64_t v) noexcept {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return static_cast<std::uint32_t>(XXH64(b, 8, 0));
}

// Hashes the value rather than its spelling, so 1, 1.0 and 1e0 agree. It tries a signed integer,
// then an unsigned one, then a double.
std::uint32_t number_hash(std::string_view text) noexcept {
  if (auto i = json_number_as_i64(text)) return h32_u64(static_cast<std::uint64_t>(*i));
  std::string_view digits = text;
  // `std::from_chars` does not accept a leading plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t u = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return h32_u64(u);
  }
  // A text without a finite double value hashes as 0.
  double d = json_number_as_f64(text).value_or(0.0);
  if (!std::isfinite(d)) d = 0.0;
  // The strict bound of 2^63 keeps the cast to int64 defined. Whole doubles take the integer
  // route, which also makes -0.0 hash like 0; the others hash their bit pattern.
  if (d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0)
    return h32_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return h32_u64(bits);
}

// Appends marker + text, copied in 8,192-byte pieces under a token.
Result<void, SqlError> push_key(std::vector<std::string>& keys, char marker, std::string_view a,
                                const std::string* b, InterruptContext* ctx) {
  std::string key;
  key.reserve(1 + a.size() + (b ? 1 + b->size() : 0));
  key.push_back(marker);
  const InterruptContext* c = ctx && ctx->token ? ctx : nullptr;
  key += VIDU_TRY(chunked_copy(a, c));
  if (b) {
    // The zero byte separates key and text: key a with text b under marker 2 is the four bytes 02
    // 61 00 62.
    key.push_back('\0');
    key += *b;
  }
  keys.push_back(std::move(key));
  return {};
}

// The scalar text of a document known to be a scalar.
Result<std::string, SqlError> leaf_text(const JsonValue& v, const CancelToken* token) {
  switch (v.kind()) {
    case JsonKind::Null: return std::string("null");
    case JsonKind::Boolean: return std::string(v.as_bool() ? "true" : "false");
    case JsonKind::String: return json_read_string(v.text(), token);
    default: return v.text();
  }
}

Result<void, SqlError> counted(InterruptContext* ctx) {
  if (ctx) return ctx->poll_counted();
  return {};
}

Result<void, SqlError> direct(InterruptContext* ctx) {
  if (ctx) return ctx->poll();
  return {};
}

bool token_checks_key(const InterruptContext* ctx, std::string_view key) noexcept {
  return ctx && ctx->token && key.size() >= kInterruptChunk;
}

void push_path_key(std::vector<std::string>& keys, std::uint32_t path, std::uint32_t value_hash) {
  // The scalar's hash is mixed in like one more path step. The document null at the root has path
  // 0 and hash 1, so its key is the bytes 01 00 00 00.
  const std::uint32_t k = rotl1(path) ^ value_hash;
  std::string key(4, '\0');
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>(k >> (8 * i));
  keys.push_back(std::move(key));
}

}  // namespace

// The low 32 bits of XXH64 with seed 0. Index entries are built from this value, so a change here
// would stop lookups from matching keys already stored.
std::uint32_t gin_h32(std::string_view bytes) noexcept {
  return static_cast<std::uint32_t>(XXH64(bytes.data(), bytes.size(), 0));
}

// An array or object gives an empty optional, which is not an error.
Result<std::optional<std::string>, SqlError> json_scalar_text(const JsonValue& doc, const CancelToken* token) {
  if (!doc.is_scalar()) return std::optional<std::string>();
  return std::optional<std::string>(VIDU_TRY(leaf_text(doc, token)));
}

Result<void, SqlError> gin_keys_walk_b(const JsonValue& doc, std::vector<std::string>& keys, InterruptContext* ctx) {
  const CancelToken* token = ctx ? ctx->token : nullptr;
  std::vector<const JsonValue*> stack{&doc};
  while (!stack.empty()) {
    const JsonValue* v = stack.back();
    stack.pop_back();
    if (v->kind() == JsonKind::Array) {
      // Pushed in reverse, so containers are popped in document order.
      for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) stack.push_back(&*it);
      for (const JsonValue& e : v->items()) {
        VIDU_TRY(counted(ctx));
        // Nested containers write no key here; they do so when popped. A scalar as the whole
        // document gives no keys at all.
        if (!e.is_scalar()) continue;
        const std::string text = VIDU_TRY(leaf_text(e, token));
        if (token && text.size() >= kInterruptChunk) VIDU_TRY(direct(ctx));
        VIDU_TRY(push_key(keys, '\x03', text, nullptr, ctx));
      }
    } else if (v->kind() == JsonKind::Object) {
      for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) stack.push_back(&it->value);
      for (const JsonMember& m : v->members()) {
        VIDU_TRY(counted(ctx));
        if (token && m.key.size() >= kInterruptChunk) VIDU_TRY(direct(ctx));
        VIDU_TRY(push_key(keys, '\x01', m.key, nullptr, ctx));
        if (!m.value.is_scalar()) continue;
        const std::string text = VIDU_TRY(leaf_text(m.value, token));
        // For {"a":1,"b":[true]} the keys come out as 01 a, then 02 a 00 1, then 01 b, and 03 true
        // once the array is popped.
        VIDU_TRY(push_key(keys, '\x02', m.key, &text, ctx));
      }
    }
  }
  return {};
}

Result<void, SqlError> gin_keys_walk_a(const JsonValue& doc, std::uint32_t path, std::vector<std::string>& keys,
                                       InterruptContext* ctx) {
  const bool token = ctx && ctx->token;
  std::vector<std::pair<const JsonValue*, std::uint32_t>> stack{{&doc, path}};
  while (!stack.empty()) {
    auto [v, p] = stack.back();
    stack.pop_back();
    std::uint32_t h = 0;
    switch (v->kind()) {
      case JsonKind::Array:
        for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) {
          VIDU_TRY(counted(ctx));
          // Elements inherit the array's path unchanged, so [1,2] and [2,1] give the same set of
          // keys. An empty container gives none.
          stack.emplace_back(&*it, p);
        }
        continue;
      case JsonKind::Object:
        for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) {
          VIDU_TRY(counted(ctx));
          if (token && it->key.size() >= kInterruptChunk) VIDU_TRY(direct(ctx));
          // For {"a":null} the path starts at 0, the child's path is the hash of "a", and the
          // final key is that hash rotated by one bit, XOR 1.
          stack.emplace_back(&it->value, rotl1(p) ^ gin_h32(it->key));
        }
        continue;
      // The values 1, 2 and 4 are repeated in the JSONB walk and must stay equal to those there.
      case JsonKind::Null: h = 1; break;
      case JsonKind::Boolean: h = v->as_bool() ? 2 : 4; break;
      case JsonKind::String: h = gin_h32(v->text()); break;
      case JsonKind::Number: h = number_hash(v->text()); break;
    }
    VIDU_TRY(direct(ctx));
    push_path_key(keys, p, h);
  }
  return {};
}

// Returns false when the bytes are not in the form it accepts. `keys` may then hold a partial
// list, which the caller must clear before decoding the document instead.
Result<bool, SqlError> gin_keys_walk_a_jsonb(std::string_view bytes, std::vector<std::string>& keys,
                                             InterruptContext* ctx) {
  struct Frame {
    std::size_t end;  // end of the container's payload
    std::uint32_t path;
    bool object;
    std::string_view last_key;  // the previous member's key (objects)
    // Needed because an empty key is valid and looks like an unset `last_key`: without it a first
    // key "" would be refused.
    bool keyed = false;         // last_key is set
  };
  std::vector<Frame> stack;
  std::size_t pos = 0;
  // One item at `pos` bounded by `end` under `path`: a leaf's key, or a
  // container opened for the loop. False: not the encoder's form.
  auto item = [&](std::size_t end, std::uint32_t path) -> Result<bool, SqlError> {
    VIDU_TRY(counted(ctx));
    JsonbHeader h;
    // Sees only the bytes before `end`, so an item's header is never read from beyond its
    // container.
    if (!jsonb_try_header(bytes.substr(pos, end - pos), h)) return false;
    const std::size_t payload = pos + h.header_size;
    const auto length = static_cast<std::size_t>(h.length);
    std::uint32_t value_hash = 0;
    switch (h.type) {
      case JsonbType::Null: value_hash = 1; break;
      case JsonbType::True: value_hash = 2; break;
      case JsonbType::False: value_hash = 4; break;
      case JsonbType::Integer:
        value_hash = h32_u64(load_le64(bytes.data() + payload));
        break;
      case JsonbType::Real: {
        const std::uint64_t bits = load_le64(bytes.data() + payload);
        double d;
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) return false;
        // Goes through the number's text to share `number_hash`: a real 2.0 then hashes like the
        // integer 2.
        value_hash = number_hash(json_float_text(d));
        break;
      }
      case JsonbType::String: {
        const std::string_view s = bytes.substr(payload, length);
        if (!is_valid_utf8(s)) return false;
        value_hash = gin_h32(s);
        break;
      }
      case JsonbType::Array:
      case JsonbType::Object:
        stack.push_back(Frame{payload + length, path, h.type == JsonbType::Object, {}, false});
        // Only the header is consumed; the loop below reads the contents from here.
        pos = payload;
        return true;
    }
    VIDU_TRY(direct(ctx));
    push_path_key(keys, path, value_hash);
    pos = payload + length;
    return true;
  };
  if (!VIDU_TRY(item(bytes.size(), 0))) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // `pos` already stands behind the last item, so the enclosing container continues from it once
    // this frame is popped.
    if (pos >= f.end) {
      stack.pop_back();
      continue;
    }
    if (!f.object) {
      if (!VIDU_TRY(item(f.end, f.path))) return false;
      continue;
    }
    VIDU_TRY(counted(ctx));
    JsonbHeader kh;
    if (!jsonb_try_header(bytes.substr(pos, f.end - pos), kh) || kh.type != JsonbType::String) return false;
    const std::string_view key = bytes.substr(pos + kh.header_size, static_cast<std::size_t>(kh.length));
    // Keys strictly ascending: no member repeats a key, so the decoded
    // document has exactly these members.
    if (!is_valid_utf8(key) || (f.keyed && !(f.last_key < key))) return false;
    f.last_key = key;
    f.keyed = true;
    pos += kh.header_size + key.size();
    if (token_checks_key(ctx, key)) VIDU_TRY(direct(ctx));
    const std::uint32_t child = rotl1(f.path) ^ gin_h32(key);
    if (!VIDU_TRY(item(f.end, child))) return false;  // may push: `f` is not used after
  }
  // Bytes left over after the top-level item also count as a form not accepted.
  return pos == bytes.size();
}

}  // namespace viduvurar::sql
