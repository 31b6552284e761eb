#include "sql/json/containment.hpp"

#include <vector>

#include "sql/json/jsonb.hpp"
#include "sql/json/walk_stack.hpp"

namespace viduvurar::sql {
namespace {
// Scalar equality of parsed values (containers compare structurally).
Result<bool, SqlError> json_equal(const JsonValue& a, const JsonValue& b, InterruptContext* ctx) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null: return true;
    case JsonKind::Boolean: return a.as_bool() == b.as_bool();
    case JsonKind::Number:
    case JsonKind::String: return bytes_equal_interruptible(a.text(), b.text(), ctx);
    default:
      if (ctx) VIDU_TRY(ctx->poll());
      return json_value_eq(a, b);
  }
}

// One pending comparison of two containers of the same kind: array against
// array, or object against object.
struct ParsedFrame {
  const JsonValue* c;
  const JsonValue* d;
  std::size_t di = 0;  // next element / member of d
  std::size_t ci = 0;  // next candidate element of c (arrays)
};

// The immediate answer of a comparison, or none after pushing a frame.
Result<std::optional<bool>, SqlError> start_parsed(const JsonValue& c, const JsonValue& d,
                                                   std::vector<ParsedFrame>& stack, InterruptContext* ctx) {
  VIDU_TRY(poll_step(ctx));
  if (c.kind() == JsonKind::Array) {
    if (d.kind() == JsonKind::Array) {
      if (d.items().empty()) return std::optional<bool>(true);
      if (c.items().empty()) return std::optional<bool>(false);
      stack.push_back({&c, &d});
      return std::optional<bool>();
    }
    if (d.kind() == JsonKind::Object) return std::optional<bool>(false);
    for (const JsonValue& e : c.items()) {
      VIDU_TRY(poll_step(ctx));
      if (VIDU_TRY(json_equal(e, d, ctx))) return std::optional<bool>(true);
    }
    return std::optional<bool>(false);
  }
  if (c.kind() == JsonKind::Object && d.kind() == JsonKind::Object) {
    if (d.members().empty()) return std::optional<bool>(true);
    stack.push_back({&c, &d});
    return std::optional<bool>();
  }
  return std::optional<bool>(VIDU_TRY(json_equal(c, d, ctx)));
}

// The stored JSONB form: item byte ranges (header plus payload).
struct Item {
  std::string_view bytes;  // the full encoding
  JsonbHeader h;
  std::string_view payload() const { return bytes.substr(h.header_size, h.length); }
};

Result<Item, SqlError> read_item(std::string_view at) {
  JsonbHeader h;
  if (!jsonb_try_header(at, h)) [[unlikely]]
    return Err{jsonb_header_error(at)};
  return Item{at.substr(0, static_cast<std::size_t>(h.item_size())), h};
}

// The value of the first member of an object's payload `cp` whose key is
// `key`, or none; the first malformed key or value item (in order) or a key
// that is not a string fails. Members are read header by header, the key
// compared only when its length matches.
Result<std::optional<Item>, SqlError> find_member(std::string_view cp, std::string_view key, InterruptContext* ctx) {
  for (std::size_t at = 0; at < cp.size();) {
    if (ctx) VIDU_TRY(ctx->poll_counted());
    JsonbHeader kh, vh;
    const std::string_view key_at = cp.substr(at);
    if (!jsonb_try_header(key_at, kh)) [[unlikely]]
      return Err{jsonb_header_error(key_at)};
    const std::size_t value_pos = at + static_cast<std::size_t>(kh.item_size());
    const std::string_view value_at = cp.substr(value_pos);
    if (!jsonb_try_header(value_at, vh)) [[unlikely]]
      return Err{jsonb_header_error(value_at)};
    if (kh.type != JsonbType::String) [[unlikely]]
      return Err{SqlError::invalid_value("JSONB object key not string")};
    at = value_pos + static_cast<std::size_t>(vh.item_size());
    if (kh.length != key.size()) continue;
    const std::string_view stored = key_at.substr(kh.header_size, key.size());
    if (ctx ? VIDU_TRY(bytes_equal_interruptible(stored, key, ctx)) : stored == key)
      return std::optional<Item>(Item{value_at.substr(0, static_cast<std::size_t>(vh.item_size())), vh});
  }
  return std::optional<Item>();
}

struct BytesFrame {
  Item c;
  Item d;
  std::size_t d_at = 0;  // offset of the next element / pair of d's payload
  std::size_t c_at = 0;  // offset of the next candidate element of c (arrays)
};

Result<std::optional<bool>, SqlError> start_bytes(const Item& c, const Item& d, WalkStack<BytesFrame>& stack,
                                                  InterruptContext* ctx) {
  VIDU_TRY(poll_step(ctx));
  if (c.h.type == JsonbType::Object) {
    if (d.h.type != JsonbType::Object) return std::optional<bool>(false);
    if (d.h.length == 0) return std::optional<bool>(true);
    if (c.h.length == 0) return std::optional<bool>(false);
    stack.push_back({c, d});
    return std::optional<bool>();
  }
  if (c.h.type == JsonbType::Array) {
    if (d.h.type == JsonbType::Object) return std::optional<bool>(false);
    if (d.h.type == JsonbType::Array) {
      if (d.h.length == 0) return std::optional<bool>(true);
      if (c.h.length == 0) return std::optional<bool>(false);
      stack.push_back({c, d});
      return std::optional<bool>();
    }
    const std::string_view cp = c.payload();
    for (std::size_t at = 0; at < cp.size();) {
      VIDU_TRY(poll_step(ctx));
      const Item e = VIDU_TRY(read_item(cp.substr(at)));
      if (VIDU_TRY(bytes_equal_interruptible(e.bytes, d.bytes, ctx))) return std::optional<bool>(true);
      at += e.bytes.size();
    }
    return std::optional<bool>(false);
  }
  return std::optional<bool>(VIDU_TRY(bytes_equal_interruptible(c.bytes, d.bytes, ctx)));
}

}  // namespace

Result<bool, SqlError> bytes_equal_interruptible(std::string_view a, std::string_view b,
                                                 const InterruptContext* ctx) {
  if (a.size() != b.size()) return false;
  if (!ctx || !ctx->token) return a == b;
  for (std::size_t at = 0; at < a.size(); at += kInterruptChunk) {
    VIDU_TRY(ctx->poll());
    if (a.substr(at, kInterruptChunk) != b.substr(at, kInterruptChunk)) return false;
  }
  return true;
}

Result<bool, SqlError> json_value_contains(const JsonValue& container, const JsonValue& contained,
                                           InterruptContext* ctx) {
  std::vector<ParsedFrame> stack;
  std::optional<bool> r = VIDU_TRY(start_parsed(container, contained, stack, ctx));
  if (r) return *r;
  // `child` is the answer of the comparison the top frame started last.
  std::optional<bool> child;
  while (!stack.empty()) {
    const std::size_t top = stack.size() - 1;
    ParsedFrame f = stack[top];
    const bool is_array = f.c->kind() == JsonKind::Array;
    if (child) {
      if (is_array) {
        if (*child) {
          ++f.di;
          f.ci = 0;
        } else {
          ++f.ci;
        }
      } else if (!*child) {
        stack.pop_back();
        continue;  // child stays false
      } else {
        ++f.di;
      }
      child.reset();
    }
    if (is_array) {
      const auto& ds = f.d->items();
      const auto& cs = f.c->items();
      if (f.di == ds.size()) {
        stack.pop_back();
        child = true;
        continue;
      }
      const JsonValue& d = ds[f.di];
      while (f.ci < cs.size() && cs[f.ci].kind() != d.kind()) {
        VIDU_TRY(poll_step(ctx));
        ++f.ci;
      }
      if (f.ci == cs.size()) {
        stack.pop_back();
        child = false;
        continue;
      }
      stack[top] = f;
      child = VIDU_TRY(start_parsed(cs[f.ci], d, stack, ctx));
    } else {
      const auto& dm = f.d->members();
      if (f.di == dm.size()) {
        stack.pop_back();
        child = true;
        continue;
      }
      VIDU_TRY(poll_step(ctx));
      const JsonValue* cv = f.c->find(dm[f.di].key);
      if (!cv || cv->kind() != dm[f.di].value.kind()) {
        stack.pop_back();
        child = false;
        continue;
      }
      stack[top] = f;
      child = VIDU_TRY(start_parsed(*cv, dm[f.di].value, stack, ctx));
    }
  }
  return *child;
}

bool json_value_contains(const JsonValue& container, const JsonValue& contained) {
  auto r = json_value_contains(container, contained, nullptr);
  return r && *r;  // without a context nothing can fail
}

Result<bool, SqlError> jsonb_bytes_contains(std::string_view container, std::string_view contained,
                                            InterruptContext* ctx) {
  if (ctx && !ctx->token) ctx = nullptr;  // nothing to poll
  const Item c = VIDU_TRY(read_item(container));
  const Item d = VIDU_TRY(read_item(contained));
  WalkStack<BytesFrame> stack;
  std::optional<bool> r = VIDU_TRY(start_bytes(c, d, stack, ctx));
  if (r) return *r;
  std::optional<bool> child;
  while (!stack.empty()) {
    const std::size_t top = stack.size() - 1;
    BytesFrame f = stack[top];
    const bool is_array = f.c.h.type == JsonbType::Array;
    const std::string_view cp = f.c.payload();
    const std::string_view dp = f.d.payload();
    if (child) {
      if (!*child && !is_array) {
        stack.pop_back();
        continue;
      }
      if (is_array) {
        if (*child) {
          const Item done = VIDU_TRY(read_item(dp.substr(f.d_at)));
          f.d_at += done.bytes.size();
          f.c_at = 0;
        } else {
          const Item skipped = VIDU_TRY(read_item(cp.substr(f.c_at)));
          f.c_at += skipped.bytes.size();
        }
      } else {
        const Item key = VIDU_TRY(read_item(dp.substr(f.d_at)));
        const Item value = VIDU_TRY(read_item(dp.substr(f.d_at + key.bytes.size())));
        f.d_at += key.bytes.size() + value.bytes.size();
      }
      child.reset();
    }
    if (f.d_at >= dp.size()) {
      stack.pop_back();
      child = true;
      continue;
    }
    if (is_array) {
      const Item d_el = VIDU_TRY(read_item(dp.substr(f.d_at)));
      std::optional<Item> candidate;
      while (f.c_at < cp.size()) {
        VIDU_TRY(poll_step(ctx));
        const Item c_el = VIDU_TRY(read_item(cp.substr(f.c_at)));
        if (c_el.h.type == d_el.h.type) {
          candidate = c_el;
          break;
        }
        f.c_at += c_el.bytes.size();
      }
      if (!candidate) {
        stack.pop_back();
        child = false;
        continue;
      }
      stack[top] = f;
      child = VIDU_TRY(start_bytes(*candidate, d_el, stack, ctx));
    } else {
      const Item d_key = VIDU_TRY(read_item(dp.substr(f.d_at)));
      const Item d_val = VIDU_TRY(read_item(dp.substr(f.d_at + d_key.bytes.size())));
      if (d_key.h.type != JsonbType::String) return Err{SqlError::invalid_value("JSONB object key not string")};
      const std::optional<Item> c_val = VIDU_TRY(find_member(cp, d_key.payload(), ctx));
      if (!c_val || c_val->h.type != d_val.h.type) {
        stack.pop_back();
        child = false;
        continue;
      }
      stack[top] = f;
      child = VIDU_TRY(start_bytes(*c_val, d_val, stack, ctx));
    }
  }
  return *child;
}

}  // namespace viduvurar::sql
