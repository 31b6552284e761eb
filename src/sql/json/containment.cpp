#include "sql/json/containment.hpp"

#include <algorithm>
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
  bool scalars_built = false;  // the sorted scalars of c at this depth (arrays)
};

// Arrays with fewer elements than this are searched element by element.
constexpr std::size_t kParsedScalarSetMin = 32;

// Scalars ordered by kind, then value (numbers and strings by their text,
// the equality json_equal applies).
bool scalar_less(const JsonValue* a, const JsonValue* b) {
  if (a->kind() != b->kind()) return a->kind() < b->kind();
  switch (a->kind()) {
    case JsonKind::Null: return false;
    case JsonKind::Boolean: return a->as_bool() < b->as_bool();
    default: return a->text() < b->text();
  }
}

bool is_scalar(const JsonValue& v) { return v.kind() != JsonKind::Array && v.kind() != JsonKind::Object; }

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

struct BytesFrame {
  Item c;
  Item d;
  std::size_t d_at = 0;  // offset of the next element / pair of d's payload
  std::size_t c_at = 0;  // offset of the next candidate element of c (arrays)
  // Arrays: whether the sorted encodings of c's scalar elements (the walk's
  // set at this depth) were built, and whether they can answer (every
  // element header of c read).
  bool scalars_built = false;
  bool scalars_usable = false;
  // Objects: where the last member search in c ended, the key it found, and
  // whether every key of c read so far and every key of d came in strictly
  // increasing order (as every encoding this engine writes has them).
  std::size_t c_resume = 0;
  std::string_view last_key{};
  bool ordered = true;
};

// Arrays smaller than this are searched element by element: sorting their
// scalars costs more than it saves.
constexpr std::size_t kScalarSetMinPayload = 512;

// What one comparison gave: an answer, a frame pushed for the loop, or a
// failure (kept in the walk).
enum class Step : std::uint8_t { False, True, Pushed, Failed };

// The first failure of a walk, made into its error only when the walk ends:
// a malformed header (at `at`), a key that is not a string, or the flag set.
enum class Failure : std::uint8_t { None, Header, KeyNotString, Interrupted };

// The walk over JSONB bytes. Its steps answer in plain values and keep the
// first failure aside: the per-row scan test runs this walk for every
// stored row, and results carrying an error through each step cost more
// than the comparisons themselves.
class BytesWalk {
 public:
  explicit BytesWalk(InterruptContext* ctx) : ctx_(ctx) {}

  WalkStack<BytesFrame> stack;

  bool failed() const noexcept { return failure_ != Failure::None; }
  SqlError error() const {
    switch (failure_) {
      case Failure::Header: return jsonb_header_error(failed_at_);
      case Failure::KeyNotString: return SqlError::invalid_value("JSONB object key not string");
      default: return SqlError::interrupted();
    }
  }

  bool poll() {
    if (!ctx_) [[likely]]
      return true;
    return keep(ctx_->poll_counted());
  }

  // The item at the start of `at`.
  bool item(std::string_view at, Item& out) {
    if (!jsonb_try_header(at, out.h)) [[unlikely]]
      return header_failure(at);
    out.bytes = at.substr(0, static_cast<std::size_t>(out.h.item_size()));
    return true;
  }

  bool equal(std::string_view a, std::string_view b, bool& eq) {
    if (!ctx_) [[likely]] {
      eq = a == b;
      return true;
    }
    auto r = bytes_equal_interruptible(a, b, ctx_);
    if (!r) {  // it fails only with the interrupted error
      failure_ = Failure::Interrupted;
      return false;
    }
    eq = *r;
    return true;
  }

  // The value of the first member of an object's payload `cp` whose key is
  // `key` into `out` (`found` false when none); the first malformed key or
  // value item (in order) or a key that is not a string fails. Members are
  // read header by header, the key compared only when its length matches.
  //
  // The search resumes where the last one of the frame ended when that
  // gives the answer a search from the start gives: the keys of c read up to
  // there rose strictly (`f.ordered`), so the last key found is the largest
  // of them, and it is below `key`; then no member before the resume point
  // has `key`, and every header before it was read already. Contained keys
  // come in order too, so the walk over all of d's members is one pass over
  // c's instead of one pass per member.
  bool find_member(BytesFrame& f, std::string_view cp, std::string_view key, Item& out, bool& found) {
    found = false;
    const bool resume = f.ordered && f.c_resume > 0 && f.last_key < key;
    std::string_view previous = resume ? f.last_key : std::string_view();
    bool have_previous = resume;
    bool rising = true;
    for (std::size_t at = resume ? f.c_resume : 0; at < cp.size();) {
      if (ctx_ && !keep(ctx_->poll_counted())) return false;
      JsonbHeader kh, vh;
      const std::string_view key_at = cp.substr(at);
      if (!jsonb_try_header(key_at, kh)) [[unlikely]]
        return header_failure(key_at);
      const std::size_t value_pos = at + static_cast<std::size_t>(kh.item_size());
      const std::string_view value_at = cp.substr(value_pos);
      if (!jsonb_try_header(value_at, vh)) [[unlikely]]
        return header_failure(value_at);
      if (kh.type != JsonbType::String) [[unlikely]] {
        failure_ = Failure::KeyNotString;
        return false;
      }
      at = value_pos + static_cast<std::size_t>(vh.item_size());
      const std::string_view stored_key = key_at.substr(kh.header_size, static_cast<std::size_t>(kh.length));
      if (have_previous && !(previous < stored_key)) rising = false;
      previous = stored_key;
      have_previous = true;
      if (kh.length != key.size()) continue;
      const std::string_view stored = key_at.substr(kh.header_size, key.size());
      bool eq;
      if (ctx_) {
        if (!equal(stored, key, eq)) return false;
      } else {
        eq = json_key_equal(stored, key);
      }
      if (eq) {
        out = Item{value_at.substr(0, static_cast<std::size_t>(vh.item_size())), vh};
        found = true;
        f.ordered = rising;
        f.c_resume = at;
        f.last_key = stored_key;
        return true;
      }
    }
    return true;
  }

  // Whether some scalar element of the array frame `f` (depth `depth`) has
  // exactly the encoding `want`, through the sorted encodings of c's scalar
  // elements, built once per frame. False in `usable` when the set cannot
  // answer (c is small, or a header of c cannot be read: the element-by-
  // element search then meets it where it always did).
  bool scalar_member(BytesFrame& f, std::size_t depth, std::string_view want, bool& usable, bool& found) {
    usable = false;
    if (!f.scalars_built) {
      f.scalars_built = true;
      const std::string_view cp = f.c.payload();
      if (cp.size() < kScalarSetMinPayload) return true;
      if (sets_.size() <= depth) sets_.resize(depth + 1);
      std::vector<std::string_view>& set = sets_[depth];
      set.clear();
      for (std::size_t at = 0; at < cp.size();) {
        if (!poll()) return false;
        JsonbHeader h;
        if (!jsonb_try_header(cp.substr(at), h)) return true;
        const std::string_view e = cp.substr(at, static_cast<std::size_t>(h.item_size()));
        if (h.type != JsonbType::Array && h.type != JsonbType::Object) set.push_back(e);
        at += e.size();
      }
      std::sort(set.begin(), set.end());
      if (!poll()) return false;
      f.scalars_usable = true;
    }
    if (!f.scalars_usable) return true;
    usable = true;
    const std::vector<std::string_view>& set = sets_[depth];
    found = std::binary_search(set.begin(), set.end(), want);
    return true;
  }

  Step start(const Item& c, const Item& d) {
    if (!poll()) return Step::Failed;
    if (c.h.type == JsonbType::Object) {
      if (d.h.type != JsonbType::Object) return Step::False;
      if (d.h.length == 0) return Step::True;
      if (c.h.length == 0) return Step::False;
      return push(c, d);
    }
    if (c.h.type == JsonbType::Array) {
      if (d.h.type == JsonbType::Object) return Step::False;
      if (d.h.type == JsonbType::Array) {
        if (d.h.length == 0) return Step::True;
        if (c.h.length == 0) return Step::False;
        return push(c, d);
      }
      const std::string_view cp = c.payload();
      for (std::size_t at = 0; at < cp.size();) {
        Item e;
        bool eq;
        if (!poll() || !item(cp.substr(at), e) || !equal(e.bytes, d.bytes, eq)) return Step::Failed;
        if (eq) return Step::True;
        at += e.bytes.size();
      }
      return Step::False;
    }
    bool eq;
    if (!equal(c.bytes, d.bytes, eq)) return Step::Failed;
    return eq ? Step::True : Step::False;
  }

 private:
  bool header_failure(std::string_view at) {
    failure_ = Failure::Header;
    failed_at_ = at;
    return false;
  }
  // Polls fail only with the interrupted error.
  bool keep(const Result<void, SqlError>& r) {
    if (r) return true;
    failure_ = Failure::Interrupted;
    return false;
  }
  Step push(const Item& c, const Item& d) {
    stack.push_back({c, d});
    return Step::Pushed;
  }

  InterruptContext* ctx_;
  Failure failure_ = Failure::None;
  std::string_view failed_at_;
  std::vector<std::vector<std::string_view>> sets_;  // scalar_member's sets, by frame depth
};

// The answer of one comparison of the parsed walk: not yet known, or known.
enum class Answer : unsigned char { Open, False, True };

Answer answer_of(std::optional<bool> r) {
  if (!r) return Answer::Open;
  return *r ? Answer::True : Answer::False;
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
  std::vector<std::vector<const JsonValue*>> sets;  // the frames' sorted scalars, by depth
  std::optional<bool> r = VIDU_TRY(start_parsed(container, contained, stack, ctx));
  if (r) return *r;
  // `child` is the answer of the comparison the top frame started last
  // (a tri-state rather than an optional<bool>, on which GCC 12 warns falsely).
  Answer child = Answer::Open;
  while (!stack.empty()) {
    const std::size_t top = stack.size() - 1;
    ParsedFrame f = stack[top];
    const bool is_array = f.c->kind() == JsonKind::Array;
    if (child != Answer::Open) {
      if (is_array) {
        if (child == Answer::True) {
          ++f.di;
          f.ci = 0;
        } else {
          ++f.ci;
        }
      } else if (child == Answer::False) {
        stack.pop_back();
        continue;  // child stays false
      } else {
        ++f.di;
      }
      child = Answer::Open;
    }
    if (is_array) {
      const auto& ds = f.d->items();
      const auto& cs = f.c->items();
      if (f.di == ds.size()) {
        stack.pop_back();
        child = Answer::True;
        continue;
      }
      const JsonValue& d = ds[f.di];
      if (f.ci == 0 && is_scalar(d) && cs.size() >= kParsedScalarSetMin) {
        // A scalar is contained when an element equals it: one lookup in
        // c's scalars, sorted once for the frame.
        if (sets.size() <= top) sets.resize(top + 1);
        std::vector<const JsonValue*>& set = sets[top];
        if (!f.scalars_built) {
          f.scalars_built = true;
          set.clear();
          for (const JsonValue& e : cs) {
            VIDU_TRY(poll_step(ctx));
            if (is_scalar(e)) set.push_back(&e);
          }
          std::sort(set.begin(), set.end(), scalar_less);
          VIDU_TRY(poll_step(ctx));
        }
        stack[top] = f;
        if (!std::binary_search(set.begin(), set.end(), &d, scalar_less)) {
          stack.pop_back();
          child = Answer::False;
          continue;
        }
        ++stack[top].di;
        continue;
      }
      while (f.ci < cs.size() && cs[f.ci].kind() != d.kind()) {
        VIDU_TRY(poll_step(ctx));
        ++f.ci;
      }
      if (f.ci == cs.size()) {
        stack.pop_back();
        child = Answer::False;
        continue;
      }
      stack[top] = f;
      child = answer_of(VIDU_TRY(start_parsed(cs[f.ci], d, stack, ctx)));
    } else {
      const auto& dm = f.d->members();
      if (f.di == dm.size()) {
        stack.pop_back();
        child = Answer::True;
        continue;
      }
      VIDU_TRY(poll_step(ctx));
      const JsonValue* cv = f.c->find(dm[f.di].key);
      if (!cv || cv->kind() != dm[f.di].value.kind()) {
        stack.pop_back();
        child = Answer::False;
        continue;
      }
      stack[top] = f;
      child = answer_of(VIDU_TRY(start_parsed(*cv, dm[f.di].value, stack, ctx)));
    }
  }
  return child == Answer::True;
}

bool json_value_contains(const JsonValue& container, const JsonValue& contained) {
  auto r = json_value_contains(container, contained, nullptr);
  return r && *r;  // without a context nothing can fail
}

Result<bool, SqlError> jsonb_bytes_contains(std::string_view container, std::string_view contained,
                                            InterruptContext* ctx) {
  if (ctx && !ctx->token) ctx = nullptr;  // nothing to poll
  BytesWalk w(ctx);
  Item c, d;
  if (!w.item(container, c) || !w.item(contained, d)) return Err{w.error()};
  Step child = w.start(c, d);
  // `child` is the answer of the comparison the top frame started last.
  while (child != Step::Failed && !w.stack.empty()) {
    const std::size_t top = w.stack.size() - 1;
    BytesFrame f = w.stack[top];
    const bool is_array = f.c.h.type == JsonbType::Array;
    const std::string_view cp = f.c.payload();
    const std::string_view dp = f.d.payload();
    if (child != Step::Pushed) {
      if (child == Step::False && !is_array) {
        w.stack.pop_back();
        continue;  // child stays false
      }
      if (is_array) {
        Item passed;
        if (child == Step::True) {
          if (!w.item(dp.substr(f.d_at), passed)) break;
          f.d_at += passed.bytes.size();
          f.c_at = 0;
        } else {
          if (!w.item(cp.substr(f.c_at), passed)) break;
          f.c_at += passed.bytes.size();
        }
      } else {
        Item key, value;
        if (!w.item(dp.substr(f.d_at), key) || !w.item(dp.substr(f.d_at + key.bytes.size()), value)) break;
        f.d_at += key.bytes.size() + value.bytes.size();
      }
    }
    if (f.d_at >= dp.size()) {
      w.stack.pop_back();
      child = Step::True;
      continue;
    }
    if (is_array) {
      Item d_el, candidate;
      if (!w.item(dp.substr(f.d_at), d_el)) break;
      if (d_el.h.type != JsonbType::Array && d_el.h.type != JsonbType::Object && f.c_at == 0) {
        // A scalar is contained when an element has its very encoding.
        bool usable = false, hit = false;
        if (!w.scalar_member(f, top, d_el.bytes, usable, hit)) break;
        w.stack[top] = f;  // the set's flags
        if (usable) {
          if (!hit) {
            w.stack.pop_back();
            child = Step::False;
            continue;
          }
          // This element is answered: on to the next, nothing to fold in.
          w.stack[top].d_at += d_el.bytes.size();
          child = Step::Pushed;
          continue;
        }
      }
      bool found = false;
      while (f.c_at < cp.size()) {
        if (!w.poll() || !w.item(cp.substr(f.c_at), candidate)) break;
        if (candidate.h.type == d_el.h.type) {
          found = true;
          break;
        }
        f.c_at += candidate.bytes.size();
      }
      if (w.failed()) break;
      if (!found) {
        w.stack.pop_back();
        child = Step::False;
        continue;
      }
      w.stack[top] = f;
      child = w.start(candidate, d_el);
    } else {
      Item d_key, d_val, c_val;
      if (!w.item(dp.substr(f.d_at), d_key) || !w.item(dp.substr(f.d_at + d_key.bytes.size()), d_val)) break;
      if (d_key.h.type != JsonbType::String)
        return Err{SqlError::invalid_value("JSONB object key not string")};
      bool found;
      if (!w.find_member(f, cp, d_key.payload(), c_val, found)) break;
      if (!found || c_val.h.type != d_val.h.type) {
        w.stack.pop_back();
        child = Step::False;
        continue;
      }
      w.stack[top] = f;
      child = w.start(c_val, d_val);
    }
  }
  if (w.failed()) return Err{w.error()};
  return child == Step::True;
}

}  // namespace viduvurar::sql
