#include "sql/json/path_parser.hpp"

#include "sql/json/path_chars.hpp"
#include "sql/json/path_parser_simple.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <limits>

namespace viduvurar::sql {

namespace {

using namespace path_chars;

int digit_value(char c, int base) {
  int v = -1;
  if (is_digit(c)) v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// Decimal digit string times `base` plus `add` (big-endian digits).
void mul_add(std::string& dec, int base, int add) {
  int carry = add;
  for (auto it = dec.rbegin(); it != dec.rend(); ++it) {
    int v = (*it - '0') * base + carry;
    *it = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    dec.insert(dec.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

// Writes digits scaled by 10^exp10 as a plain decimal with scale max(0, -exp10).
std::string plain_decimal(std::string digits, long long exp10) {
  std::size_t scale = 0;
  if (exp10 >= 0) {
    digits.append(static_cast<std::size_t>(exp10), '0');
  } else {
    scale = static_cast<std::size_t>(-exp10);
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  }
  std::string ip = digits.substr(0, digits.size() - scale);
  std::size_t nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  if (scale == 0) return ip;
  return ip + "." + digits.substr(digits.size() - scale);
}

const char* const kMethodOrder[] = {"type",      "size",    "double", "ceiling", "floor",   "abs",    "keyvalue",
                                    "datetime",  "timestamp_tz", "timestamp", "time_tz", "time", "date",
                                    "decimal",   "bigint",  "boolean", "integer", "number",  "string"};
const MethodKind kMethodKinds[] = {MethodKind::Type,     MethodKind::Size,        MethodKind::Double,
                                   MethodKind::Ceiling,  MethodKind::Floor,       MethodKind::Abs,
                                   MethodKind::Keyvalue, MethodKind::Datetime,    MethodKind::TimestampTz,
                                   MethodKind::Timestamp, MethodKind::TimeTz,     MethodKind::Time,
                                   MethodKind::Date,     MethodKind::Decimal,     MethodKind::Bigint,
                                   MethodKind::Boolean,  MethodKind::Integer,     MethodKind::Number,
                                   MethodKind::String};

struct DepthGuard {
  int& depth;
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
};

template <class T>
struct Memo {
  bool ok = false;
  T node;
  std::size_t end = 0;  // success: position after; failure: failure position
};

// Memo entries of one rule by text position (a flat index: lookups are
// frequent and texts short).
template <class T>
class MemoTable {
 public:
  const Memo<T>* find(std::size_t p) const {
    if (p >= slot_.size() || slot_[p] < 0) return nullptr;
    return &entries_[static_cast<std::size_t>(slot_[p])];
  }
  void put(std::size_t p, std::size_t text_size, Memo<T> m) {
    if (slot_.empty()) slot_.assign(text_size + 1, -1);
    slot_[p] = static_cast<std::int32_t>(entries_.size());
    entries_.push_back(std::move(m));
  }

 private:
  std::vector<std::int32_t> slot_;
  std::vector<Memo<T>> entries_;
};

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t), nodes_(std::make_shared<PathNodeArena>()) {}

  std::string_view t_;
  // Every node this parse builds, kept or not (failed alternatives and memo
  // entries included): handed to the result.
  std::shared_ptr<PathNodeArena> nodes_;
  std::size_t fail_ = 0;
  bool hard_ = false;
  std::string hard_msg_;  // empty: a syntax error at fail_
  int depth_ = 0;
  MemoTable<PathExpr> memo_additive_;
  MemoTable<PathPredicate> memo_or_;
  MemoTable<PathPredicate> memo_primary_;

  char at(std::size_t p) const { return p < t_.size() ? t_[p] : '\0'; }
  std::size_t ws(std::size_t p) const {
    while (p < t_.size() && is_ws(t_[p])) ++p;
    return p;
  }
  bool fail(std::size_t p) {
    fail_ = p;
    return false;
  }
  bool hard(std::size_t p, std::string msg = {}) {
    hard_ = true;
    fail_ = p;
    hard_msg_ = std::move(msg);
    return false;
  }
  bool lit(std::size_t p, std::string_view s, std::size_t& end) {
    if (t_.substr(p, s.size()) != s) return fail(p);
    end = p + s.size();
    return true;
  }
  bool kw(std::size_t p, std::string_view s, std::size_t& end) {
    if (p + s.size() > t_.size()) return fail(p);
    for (std::size_t i = 0; i < s.size(); ++i)
      if (lower(t_[p + i]) != s[i]) return fail(p);
    end = p + s.size();
    return true;
  }
  // Guards one more nesting level opened at p.
  bool open(std::size_t p) {
    if (depth_ >= kMaxPathNesting)
      return hard(p, fmt::format("jsonpath nesting exceeds {} levels", kMaxPathNesting));
    return true;
  }

  bool identifier(std::size_t p, std::string& out, std::size_t& end) {
    std::size_t q = p;
    while (q < t_.size() && is_ident(t_[q])) ++q;
    if (q == p) return fail(p);
    out.assign(t_.substr(p, q - p));
    end = q;
    return true;
  }

  bool string_literal(std::size_t p, std::string& out, std::size_t& end) {
    if (at(p) != '"') return fail(p);
    out.clear();
    std::size_t q = p + 1;
    for (;;) {
      if (q >= t_.size()) return hard(q);
      char c = t_[q];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return hard(q);
      if (c == '\\') {
        char e = at(q + 1);
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: return hard(q);
        }
        q += 2;
        continue;
      }
      out += c;
      ++q;
    }
    end = q + 1;
    return true;
  }

  // Digits of `base` with single underscores between them; appends the
  // digits (underscores dropped) to `out`. Returns the end, or p when none.
  std::size_t digit_run(std::size_t p, int base, std::string* out) const {
    std::size_t q = p;
    if (digit_value(at(q), base) < 0) return p;
    for (;;) {
      if (out) out->push_back(at(q));
      ++q;
      if (digit_value(at(q), base) >= 0) continue;
      if (at(q) == '_' && digit_value(at(q + 1), base) >= 0) {
        ++q;
        continue;
      }
      return q;
    }
  }

  // An integer literal's value (saturated at UINT64 max through `overflow`).
  bool integer_literal(std::size_t p, std::string& decimal, std::size_t& end) {
    int base = 10;
    std::size_t q = p;
    if (at(p) == '0') {
      char b = lower(at(p + 1));
      base = b == 'b' ? 2 : b == 'o' ? 8 : b == 'x' ? 16 : 10;
      if (base == 10) {
        decimal.assign(1, '0');
        end = p + 1;
        return true;
      }
      q = p + 2;
    } else if (!(at(p) >= '1' && at(p) <= '9')) {
      return fail(p);
    }
    std::string digits;
    std::size_t e = digit_run(q, base, &digits);
    if (e == q) return fail(p);
    decimal.assign(1, '0');
    for (char c : digits) mul_add(decimal, base, digit_value(c, base));
    std::size_t nz = decimal.find_first_not_of('0');
    decimal = nz == std::string::npos ? "0" : decimal.substr(nz);
    end = e;
    return true;
  }

  static std::int64_t saturate(const std::string& dec, bool negative) {
    const std::string maxs = negative ? "9223372036854775808" : "9223372036854775807";
    if (dec.size() > maxs.size() || (dec.size() == maxs.size() && dec > maxs))
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (negative && dec == maxs) return std::numeric_limits<std::int64_t>::min();
    std::int64_t v = std::stoll(dec);
    return negative ? -v : v;
  }

  bool number_literal(std::size_t p, std::string& out, std::size_t& end) {
    if (at(p) == '0') {
      char b = lower(at(p + 1));
      if (b == 'b' || b == 'o' || b == 'x') return integer_literal(p, out, end);
    }
    std::string digits;
    std::size_t q = p;
    if (at(p) >= '1' && at(p) <= '9') {
      q = digit_run(p, 10, &digits);
    } else if (at(p) == '0') {
      digits = "0";
      q = p + 1;
    } else if (at(p) != '.') {
      return fail(p);
    }
    long long frac = 0;
    if (at(q) == '.') {
      if (is_digit(at(q + 1))) {
        std::size_t before = digits.size();
        q = digit_run(q + 1, 10, &digits);
        frac = static_cast<long long>(digits.size() - before);
      } else {
        if (q == p) return fail(p);
        ++q;
      }
    }
    long long exp = 0;
    if (at(q) == 'e' || at(q) == 'E') {
      std::size_t r = q + 1;
      bool neg = false;
      if (at(r) == '+' || at(r) == '-') neg = at(r++) == '-';
      std::string ed;
      std::size_t e = digit_run(r, 10, &ed);
      if (e == r) return fail(p);
      std::size_t nz = ed.find_first_not_of('0');
      ed = nz == std::string::npos ? "0" : ed.substr(nz);
      if (ed.size() > 6) return fail(p);  // beyond the numeric type's exponent range
      exp = std::stoll(ed);
      if (neg) exp = -exp;
      q = e;
    }
    long long exp10 = exp - frac;
    if (exp10 > 131072 || exp10 < -16383) return fail(p);
    out = plain_decimal(std::move(digits), exp10);
    end = q;
    return true;
  }

  // ---- expressions ----

  bool primary(std::size_t p, PathPrimary& out, std::size_t& end) {
    out = PathPrimary{};
    std::size_t e = 0;
    auto value = [&](PathValue::Kind k) {
      out.kind = PathPrimary::Kind::Value;
      out.value.kind = k;
    };
    if (lit(p, "null", e)) { value(PathValue::Kind::Null); end = e; return true; }
    if (lit(p, "true", e)) { value(PathValue::Kind::Boolean); out.value.boolean = true; end = e; return true; }
    if (lit(p, "false", e)) { value(PathValue::Kind::Boolean); end = e; return true; }
    std::string s;
    if (number_literal(p, s, e)) { value(PathValue::Kind::Number); out.value.text = nodes_->text(s); end = e; return true; }
    if (string_literal(p, s, e)) { value(PathValue::Kind::String); out.value.text = nodes_->text(s); end = e; return true; }
    if (hard_) return false;
    if (at(p) == '$' && identifier(p + 1, s, e)) {
      value(PathValue::Kind::Variable);
      out.value.text = nodes_->text(s);
      end = e;
      return true;
    }
    if (at(p) == '$') { out.kind = PathPrimary::Kind::Root; end = p + 1; return true; }
    if (at(p) == '@') { out.kind = PathPrimary::Kind::Current; end = p + 1; return true; }
    if (kw(p, "last", e)) { out.kind = PathPrimary::Kind::Last; end = e; return true; }
    if (at(p) != '(') return fail(p);
    if (!open(p)) return false;
    DepthGuard guard(depth_);
    std::size_t q = ws(p + 1);
    ExprOrPredicate inner;
    PathPredicate pred;
    PathExpr expr;
    if (or_predicate(q, pred, e)) {
      inner.is_predicate = true;
      inner.predicate = nodes_->box(std::move(pred));
    } else if (hard_) {
      return false;
    } else if (additive(q, expr, e)) {
      inner.expr = nodes_->box(std::move(expr));
    } else {
      return false;
    }
    q = ws(e);
    if (at(q) != ')') return fail(q);
    out.kind = PathPrimary::Kind::Parenthesized;
    out.inner = nodes_->box(std::move(inner));
    end = q + 1;
    return true;
  }

  bool level(std::size_t p, Level& out, std::size_t& end) {
    std::size_t e = 0;
    if (kw(p, "last", e)) {
      out = Level{true, 0};
      end = e;
      return true;
    }
    std::size_t q = p;
    std::uint64_t v = 0;
    while (is_digit(at(q))) {
      v = v * 10 + static_cast<std::uint64_t>(at(q) - '0');
      if (v > 4294967295ULL) return fail(p);
      ++q;
    }
    if (q == p) return fail(p);
    out = Level{false, static_cast<std::uint32_t>(v)};
    end = q;
    return true;
  }

  bool level_clause(std::size_t p, LevelRange& out, std::size_t& end) {
    if (at(p) != '{') return fail(p);
    Level a, b;
    std::size_t e = 0;
    std::size_t q = ws(p + 1);
    if (!level(q, a, e)) return false;
    q = ws(e);
    std::size_t r = 0;
    if (kw(q, "to", r)) {
      std::size_t s = ws(r);
      if (level(s, b, e)) {
        s = ws(e);
        if (at(s) == '}') {
          out.kind = a == b ? LevelRange::Kind::Single : LevelRange::Kind::Range;
          out.from = a;
          out.to = b;
          end = s + 1;
          return true;
        }
      }
    }
    if (at(q) != '}') return fail(q);
    out.kind = LevelRange::Kind::Single;
    out.from = a;
    end = q + 1;
    return true;
  }

  bool signed_integer(std::size_t p, std::int64_t& v, std::size_t& end) {
    bool neg = false;
    std::size_t q = p;
    if (at(q) == '+' || at(q) == '-') {
      neg = at(q) == '-';
      q = ws(q + 1);
    }
    std::string dec;
    if (!integer_literal(q, dec, end)) return fail(p);
    v = saturate(dec, neg);
    return true;
  }

  bool method_args(MethodKind k, std::size_t p, ItemMethod& m, std::size_t& end) {
    std::size_t q = ws(p);
    std::size_t e = 0;
    switch (k) {
      case MethodKind::Datetime: {
        std::string s;
        if (string_literal(q, s, e)) {
          m.template_text = std::move(s);
          q = e;
        } else if (hard_) {
          return false;
        }
        break;
      }
      case MethodKind::Decimal: {
        std::int64_t v = 0;
        if (signed_integer(q, v, e)) {
          m.precision = v;
          q = e;
        }
        q = ws(q);
        if (at(q) == ',') {
          std::size_t r = ws(q + 1);
          if (!signed_integer(r, v, e)) return hard(r);
          m.scale = v;
          q = e;
        }
        break;
      }
      case MethodKind::Time:
      case MethodKind::TimeTz:
      case MethodKind::Timestamp:
      case MethodKind::TimestampTz: {
        std::string dec;
        if (integer_literal(q, dec, e)) {
          m.precision = saturate(dec, false);
          q = e;
        }
        break;
      }
      default:
        break;
    }
    q = ws(q);
    if (at(q) != ')') return fail(q);
    end = q + 1;
    return true;
  }

  bool accessor(std::size_t p, AccessorOp& out, std::size_t& end) {
    out = AccessorOp{};
    std::size_t e = 0;
    if (t_.substr(p, 3) == ".**") {
      out.kind = AccessorOp::Kind::AnyLevel;
      AccessorDetail d;
      if (level_clause(p + 3, d.levels, e)) {
        end = e;
      } else {
        d.levels = LevelRange{};
        end = p + 3;
      }
      out.detail = nodes_->box(std::move(d));
      return true;
    }
    if (t_.substr(p, 2) == ".*") {
      out.kind = AccessorOp::Kind::AnyMember;
      end = p + 2;
      return true;
    }
    if (at(p) == '[') {
      std::size_t q = ws(p + 1);
      if (at(q) == '*') {
        q = ws(q + 1);
        if (at(q) == ']') {
          out.kind = AccessorOp::Kind::AnyElement;
          end = q + 1;
          return true;
        }
      }
    }
    if (at(p) == '.') {
      std::size_t q = ws(p + 1);
      for (std::size_t i = 0; i < std::size(kMethodOrder); ++i) {
        if (!kw(q, kMethodOrder[i], e)) continue;
        std::size_t r = ws(e);
        if (at(r) != '(') break;
        ItemMethod m;
        m.kind = kMethodKinds[i];
        if (method_args(m.kind, r + 1, m, e)) {
          out.kind = AccessorOp::Kind::Method;
          AccessorDetail d;
          d.method = std::move(m);
          out.detail = nodes_->box(std::move(d));
          end = e;
          return true;
        }
        if (hard_) return false;
        break;
      }
      std::string key;
      if (string_literal(q, key, e) || (!hard_ && identifier(q, key, e))) {
        out.kind = AccessorOp::Kind::Member;
        out.key = nodes_->text(key);
        end = e;
        return true;
      }
      if (hard_) return false;
    }
    if (at(p) == '[') {
      if (!open(p)) return false;
    DepthGuard guard(depth_);
      std::size_t q = p + 1;
      AccessorDetail d;
      for (;;) {
        Subscript s;
        if (!subscript(q, s, e)) return false;
        d.subscripts.push_back(std::move(s));
        if (at(e) == ',') {
          q = e + 1;
          continue;
        }
        if (at(e) != ']') return fail(e);
        break;
      }
      out.kind = AccessorOp::Kind::Subscripts;
      out.detail = nodes_->box(std::move(d));
      end = e + 1;
      return true;
    }
    if (at(p) == '?') {
      std::size_t q = ws(p + 1);
      if (at(q) != '(') return fail(q);
      if (!open(q)) return false;
    DepthGuard guard(depth_);
      PathPredicate pred;
      if (!or_predicate(ws(q + 1), pred, e)) return false;
      q = ws(e);
      if (at(q) != ')') return fail(q);
      out.kind = AccessorOp::Kind::PathFilter;
      out.predicate = nodes_->box(std::move(pred));
      end = q + 1;
      return true;
    }
    return fail(p);
  }

  bool subscript(std::size_t p, Subscript& out, std::size_t& end) {
    std::size_t q = ws(p);
    PathExpr from;
    std::size_t e = 0;
    if (!additive(q, from, e)) return false;
    std::size_t r = ws(e);
    std::size_t k = 0;
    PathExpr to;
    if (kw(r, "to", k) && additive(ws(k), to, e)) {
      out.is_range = true;
      out.from = nodes_->box(std::move(from));
      out.to = nodes_->box(std::move(to));
      end = ws(e);
      return true;
    }
    if (hard_) return false;
    out.is_range = false;
    out.from = nodes_->box(std::move(from));
    end = r;
    return true;
  }

  bool unary(std::size_t p, PathExpr& out, std::size_t& end) {
    PathPrimary prim;
    std::size_t e = 0;
    if (primary(p, prim, e)) {
      // A parenthesized primary stands for itself.
      while (prim.kind == PathPrimary::Kind::Parenthesized && !prim.inner->is_predicate &&
             prim.inner->expr->kind == PathExpr::Kind::Primary) {
        PathPrimary inner = prim.inner->expr->primary;
        prim = std::move(inner);
      }
      PathExpr cur;
      cur.kind = PathExpr::Kind::Primary;
      cur.primary = std::move(prim);
      for (;;) {
        AccessorOp op;
        std::size_t a = 0;
        if (!accessor(ws(e), op, a)) {
          if (hard_) return false;
          break;
        }
        PathExpr next;
        next.kind = PathExpr::Kind::Accessor;
        next.accessor = std::move(op);
        next.left = nodes_->box(std::move(cur));
        cur = std::move(next);
        e = a;
      }
      out = std::move(cur);
      end = e;
      return true;
    }
    if (hard_) return false;
    if (at(p) == '+' || at(p) == '-') {
      bool minus = at(p) == '-';
      PathExpr operand;
      if (!unary(ws(p + 1), operand, e)) return false;
      if (!minus && operand.kind == PathExpr::Kind::Primary &&
          operand.primary.kind == PathPrimary::Kind::Value &&
          operand.primary.value.kind == PathValue::Kind::Number) {
        out = std::move(operand);
      } else {
        out = PathExpr{};
        out.kind = PathExpr::Kind::Unary;
        out.unary_op = minus ? PathUnaryOp::Minus : PathUnaryOp::Plus;
        out.left = nodes_->box(std::move(operand));
      }
      end = e;
      return true;
    }
    return fail(p);
  }

  template <class Sub, class OpOf>
  bool chain(std::size_t p, PathExpr& out, std::size_t& end, Sub sub, OpOf op_of) {
    PathExpr cur;
    std::size_t e = 0;
    if (!(this->*sub)(p, cur, e)) return false;
    for (;;) {
      std::size_t q = ws(e);
      PathBinaryOp op;
      if (!op_of(at(q), op)) break;
      PathExpr rhs;
      std::size_t r = 0;
      if (!(this->*sub)(ws(q + 1), rhs, r)) {
        if (hard_) return false;
        break;
      }
      PathExpr next;
      next.kind = PathExpr::Kind::Infix;
      next.binary_op = op;
      next.left = nodes_->box(std::move(cur));
      next.right = nodes_->box(std::move(rhs));
      cur = std::move(next);
      e = r;
    }
    out = std::move(cur);
    end = e;
    return true;
  }

  bool multiplicative(std::size_t p, PathExpr& out, std::size_t& end) {
    return chain(p, out, end, &Parser::unary, [](char c, PathBinaryOp& op) {
      if (c == '*') op = PathBinaryOp::Mul;
      else if (c == '/') op = PathBinaryOp::Div;
      else if (c == '%') op = PathBinaryOp::Mod;
      else return false;
      return true;
    });
  }

  bool additive(std::size_t p, PathExpr& out, std::size_t& end) {
    if (const auto* m = memo_additive_.find(p)) {
      if (!m->ok) return fail(m->end);
      out = m->node;
      end = m->end;
      return true;
    }
    bool ok = chain(p, out, end, &Parser::multiplicative, [](char c, PathBinaryOp& op) {
      if (c == '+') op = PathBinaryOp::Add;
      else if (c == '-') op = PathBinaryOp::Sub;
      else return false;
      return true;
    });
    if (hard_) return false;
    memo_additive_.put(p, t_.size(), ok ? Memo<PathExpr>{true, out, end} : Memo<PathExpr>{false, {}, fail_});
    return ok;
  }

  // ---- predicates ----

  template <class Sub>
  bool pred_chain(std::size_t p, PathPredicate& out, std::size_t& end, Sub sub, std::string_view sym,
                  PathPredicate::Kind kind) {
    PathPredicate cur;
    std::size_t e = 0;
    if (!(this->*sub)(p, cur, e)) return false;
    for (;;) {
      std::size_t q = ws(e);
      if (t_.substr(q, 2) != sym) break;
      PathPredicate rhs;
      std::size_t r = 0;
      if (!(this->*sub)(ws(q + 2), rhs, r)) {
        if (hard_) return false;
        break;
      }
      PathPredicate next;
      next.kind = kind;
      next.first = nodes_->box(std::move(cur));
      next.second = nodes_->box(std::move(rhs));
      cur = std::move(next);
      e = r;
    }
    out = std::move(cur);
    end = e;
    return true;
  }

  bool or_predicate(std::size_t p, PathPredicate& out, std::size_t& end) {
    if (const auto* m = memo_or_.find(p)) {
      if (!m->ok) return fail(m->end);
      out = m->node;
      end = m->end;
      return true;
    }
    bool ok = pred_chain(p, out, end, &Parser::and_predicate, "||", PathPredicate::Kind::Or);
    if (hard_) return false;
    memo_or_.put(p, t_.size(), ok ? Memo<PathPredicate>{true, out, end} : Memo<PathPredicate>{false, {}, fail_});
    return ok;
  }

  bool and_predicate(std::size_t p, PathPredicate& out, std::size_t& end) {
    return pred_chain(p, out, end, &Parser::predicate_primary, "&&", PathPredicate::Kind::And);
  }

  bool compare_op(std::size_t p, CompareOp& op, std::size_t& end) {
    if (compare_op_at(t_, p, op, end)) return true;
    return fail(p);
  }

  bool predicate_primary(std::size_t p, PathPredicate& out, std::size_t& end) {
    if (const auto* m = memo_primary_.find(p)) {
      if (!m->ok) return fail(m->end);
      out = m->node;
      end = m->end;
      return true;
    }
    bool ok = predicate_primary_uncached(p, out, end);
    if (hard_) return false;
    memo_primary_.put(p, t_.size(), ok ? Memo<PathPredicate>{true, out, end} : Memo<PathPredicate>{false, {}, fail_});
    return ok;
  }

  bool predicate_primary_uncached(std::size_t p, PathPredicate& out, std::size_t& end) {
    out = PathPredicate{};
    PathExpr left;
    std::size_t e = 0;
    std::size_t k = 0;
    // 1. comparison
    if (additive(p, left, e)) {
      std::size_t q = ws(e);
      CompareOp op;
      PathExpr right;
      if (compare_op(q, op, k) && additive(ws(k), right, e)) {
        out.kind = PathPredicate::Kind::Compare;
        out.op = op;
        out.left = nodes_->box(left);
        out.right = nodes_->box(std::move(right));
        end = e;
        return true;
      }
    }
    if (hard_) return false;
    // 2. ( predicate ) is unknown
    if (at(p) == '(') {
      if (!open(p)) return false;
      DepthGuard guard(depth_);
      PathPredicate inner;
      bool got = or_predicate(ws(p + 1), inner, e);
      if (hard_) return false;
      if (got) {
        std::size_t q = ws(e);
        if (at(q) == ')' && kw(ws(q + 1), "is", k) && kw(ws(k), "unknown", e)) {
          out.kind = PathPredicate::Kind::IsUnknown;
          out.first = nodes_->box(std::move(inner));
          end = e;
          return true;
        }
      }
    }
    // 3. starts with, 4. like_regex
    if (additive(p, left, e)) {
      std::size_t q = ws(e);
      if (kw(q, "starts", k) && kw(ws(k), "with", k)) {
        std::size_t r = ws(k);
        std::string s;
        if (string_literal(r, s, e)) {
          out.kind = PathPredicate::Kind::StartsWith;
          out.left = nodes_->box(left);
          out.prefix.kind = PathValue::Kind::String;
          out.prefix.text = nodes_->text(s);
          end = e;
          return true;
        }
        if (hard_) return false;
        if (at(r) == '$' && identifier(r + 1, s, e)) {
          out.kind = PathPredicate::Kind::StartsWith;
          out.left = nodes_->box(left);
          out.prefix.kind = PathValue::Kind::Variable;
          out.prefix.text = nodes_->text(s);
          end = e;
          return true;
        }
      }
      if (kw(q, "like_regex", k)) {
        std::string pattern;
        if (string_literal(ws(k), pattern, e)) {
          std::string flags;
          std::size_t f = 0;
          if (kw(ws(e), "flag", f) && string_literal(ws(f), flags, f)) {
            e = f;
          } else if (hard_) {
            return false;
          } else {
            flags.clear();
          }
          if (!like_regex_flags(p, flags)) return false;
          PathRegex like;
          like.regex = compile_like_regex(pattern, flags);
          if (!like.regex) return hard(p);
          out.kind = PathPredicate::Kind::LikeRegex;
          out.left = nodes_->box(std::move(left));
          like.pattern = std::move(pattern);
          like.flags = std::move(flags);
          out.like = nodes_->box(std::move(like));
          end = e;
          return true;
        }
        if (hard_) return false;
      }
    }
    if (hard_) return false;
    // 5. ! delimited, 6. delimited
    if (at(p) == '!') {
      PathPredicate inner;
      if (delimited_predicate(ws(p + 1), inner, e)) {
        out.kind = PathPredicate::Kind::Not;
        out.first = nodes_->box(std::move(inner));
        end = e;
        return true;
      }
      if (hard_) return false;
    }
    return delimited_predicate(p, out, end);
  }

  // The engine pattern: `q` quotes the whole pattern; otherwise `\b` means
  // the backspace character, not a word boundary. Null when the engine
  // refuses the pattern.
  static std::shared_ptr<const re2::RE2> compile_like_regex(const std::string& pattern, const std::string& flags) {
    std::string engine;
    if (flags.find('q') != std::string::npos) {
      engine = re2::RE2::QuoteMeta(pattern);
    } else {
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
          if (pattern[i + 1] == 'b') engine += "\\x08";
          else engine.append(pattern, i, 2);
          ++i;
          continue;
        }
        engine += pattern[i];
      }
    }
    if (flags.find('m') != std::string::npos) engine = "(?m)" + engine;
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_case_sensitive(flags.find('i') == std::string::npos);
    opts.set_dot_nl(flags.find('s') != std::string::npos);
    auto re = std::make_shared<const re2::RE2>(engine, opts);
    if (!re->ok()) return nullptr;
    return re;
  }

  // Checks the flag letters and keeps each once, in first-occurrence order.
  bool like_regex_flags(std::size_t p, std::string& flags) {
    std::string kept;
    for (char c : flags) {
      if (c == 'x') return hard(p, "XQuery \"x\" flag (expanded regular expressions) is not implemented");
      if (c != 'i' && c != 'm' && c != 's' && c != 'q')
        return hard(p, fmt::format("Unrecognized flag character \"{}\" in LIKE_REGEX predicate.", c));
      if (kept.find(c) == std::string::npos) kept += c;
    }
    flags = std::move(kept);
    return true;
  }

  bool delimited_predicate(std::size_t p, PathPredicate& out, std::size_t& end) {
    std::size_t e = 0;
    if (at(p) == '(') {
      if (!open(p)) return false;
    DepthGuard guard(depth_);
      PathPredicate inner;
      if (or_predicate(ws(p + 1), inner, e)) {
        std::size_t q = ws(e);
        if (at(q) == ')') {
          out = std::move(inner);
          end = q + 1;
          return true;
        }
      }
      if (hard_) return false;
    }
    std::size_t k = 0;
    if (!kw(p, "exists", k)) return false;
    std::size_t q = ws(k);
    if (at(q) != '(') return fail(q);
    if (!open(q)) return false;
    DepthGuard guard(depth_);
    PathExpr inner;
    if (!additive(ws(q + 1), inner, e)) return false;
    q = ws(e);
    if (at(q) != ')') return fail(q);
    out = PathPredicate{};
    out.kind = PathPredicate::Kind::Exists;
    out.left = nodes_->box(std::move(inner));
    end = q + 1;
    return true;
  }

  std::string near_token(std::size_t p) const {
    while (p > 0 && (static_cast<unsigned char>(t_[p]) & 0xC0) == 0x80) --p;
    std::size_t start = p;
    char c = t_[p];
    bool numeric = false;
    if (c == '.' && p > 0 && is_digit(t_[p - 1])) {
      while (start > 0 && (is_digit(t_[start - 1]) || t_[start - 1] == '_')) --start;
      numeric = true;
    }
    if (numeric || is_digit(c)) {
      std::size_t q = start;
      while (q < t_.size()) {
        char d = t_[q];
        if (is_alpha(d) || is_digit(d) || d == '.' || d == '_' ||
            ((d == '+' || d == '-') && q > start && (t_[q - 1] == 'e' || t_[q - 1] == 'E'))) {
          ++q;
          continue;
        }
        break;
      }
      return std::string(t_.substr(start, q - start));
    }
    if (is_ident(c)) {
      std::size_t q = p;
      while (q < t_.size() && is_ident(t_[q])) ++q;
      return std::string(t_.substr(p, q - p));
    }
    std::size_t len = 1;
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0xF0) len = 4;
    else if (u >= 0xE0) len = 3;
    else if (u >= 0xC0) len = 2;
    return std::string(t_.substr(p, len));
  }

  PathParseError error_at(std::size_t p) const {
    if (p >= t_.size()) return {"syntax error at end of jsonpath input", t_.size()};
    return {fmt::format("syntax error at or near \"{}\" of jsonpath input", near_token(p)), p};
  }
  PathParseError failure() const {
    if (hard_ && !hard_msg_.empty()) return {hard_msg_, fail_};
    return error_at(fail_);
  }
};

bool only_unicode_space(std::string_view t) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(t.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(t.data()), i, n, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

}  // namespace

const char* method_keyword(MethodKind m) {
  for (std::size_t i = 0; i < std::size(kMethodKinds); ++i)
    if (kMethodKinds[i] == m) return kMethodOrder[i];
  return "";
}

std::string format_path_parse_error(const PathParseError& e) {
  return fmt::format("at position {}, {}", e.position, e.message);
}

namespace {

// The placement check, applied to the tree of either route.
Result<ParsedPath, PathParseError> placed(ParsedPath out) {
  const PathPlacement check = check_path_placement(out.root);
  if (check.error) return Err{PathParseError{check.error, 0}};
  out.calls_keyvalue = check.calls_keyvalue;
  return out;
}

}  // namespace

Result<ParsedPath, PathParseError> parse_json_path(std::string_view text) {
  SimpleRouteNotes notes;
  if (auto simple = parse_simple_json_path(text, &notes)) {
    // The simple route has no subscripts and notes `@` outside filters
    // itself: only then is the placement walk needed (for its error).
    if (notes.current_at_root) return placed(std::move(*simple));
    simple->calls_keyvalue = notes.calls_keyvalue;
    return std::move(*simple);
  }
  return parse_json_path_general(text);
}

Result<ParsedPath, PathParseError> parse_json_path_general(std::string_view text) {
  if (only_unicode_space(text)) return Err{PathParseError{"empty jsonpath", 0}};
  Parser ps(text);
  ParsedPath out;
  out.nodes = ps.nodes_;
  std::size_t p = ps.ws(0);
  std::size_t e = 0;
  if (ps.kw(p, "strict", e)) {
    out.mode = PathMode::Strict;
    p = e;
  } else if (ps.kw(p, "lax", e)) {
    p = e;
  }
  p = ps.ws(p);
  PathPredicate pred;
  if (ps.or_predicate(p, pred, e) && ps.ws(e) == text.size()) {
    out.root.is_predicate = true;
    out.root.predicate = ps.nodes_->box(std::move(pred));
  } else {
    if (ps.hard_) return Err{ps.failure()};
    PathExpr expr;
    if (!ps.additive(p, expr, e)) return Err{ps.failure()};
    std::size_t rest = ps.ws(e);
    if (rest != text.size()) return Err{ps.error_at(rest)};
    out.root.expr = ps.nodes_->box(std::move(expr));
  }
  return placed(std::move(out));
}

}  // namespace viduvurar::sql
