// The general parser of SQL/JSON path text (path_parser.hpp), shared by its
// files: path_parser.cpp (expressions, accessors, the entry points),
// path_parser_predicates.cpp (predicates, like_regex) and
// path_parser_literals.cpp (identifiers, strings, numbers and the texts of
// syntax errors). Not for use outside them.
//
// Every rule reads at a text position `p` and answers true with its node
// and the position after it in `end`, or false after noting the failure
// position (`fail`) or a hard failure (`hard`, which ends the parse).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/path_chars.hpp"
#include "sql/json/path_parser.hpp"
#include "sql/json/path_tree.hpp"

namespace re2 {
class RE2;
}

namespace viduvurar::sql::path_parser_detail {

using namespace path_chars;

// The item method keywords, in the order they are tried, and their kinds.
inline constexpr const char* kMethodOrder[] = {"type",    "size",     "double",   "ceiling",      "floor",
                                               "abs",     "keyvalue", "datetime", "timestamp_tz", "timestamp",
                                               "time_tz", "time",     "date",     "decimal",      "bigint",
                                               "boolean", "integer",  "number",   "string"};
inline constexpr MethodKind kMethodKinds[] = {
    MethodKind::Type,        MethodKind::Size,      MethodKind::Double,   MethodKind::Ceiling,
    MethodKind::Floor,       MethodKind::Abs,       MethodKind::Keyvalue, MethodKind::Datetime,
    MethodKind::TimestampTz, MethodKind::Timestamp, MethodKind::TimeTz,   MethodKind::Time,
    MethodKind::Date,        MethodKind::Decimal,   MethodKind::Bigint,   MethodKind::Boolean,
    MethodKind::Integer,     MethodKind::Number,    MethodKind::String};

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

  // ---- literals (path_parser_literals.cpp) ----
  bool identifier(std::size_t p, std::string& out, std::size_t& end);
  bool string_literal(std::size_t p, std::string& out, std::size_t& end);

  // Digits of `base` with single underscores between them; appends the
  // digits (underscores dropped) to `out`. Returns the end, or p when none.
  std::size_t digit_run(std::size_t p, int base, std::string* out) const;

  // An integer literal's value (saturated at UINT64 max through `overflow`).
  bool integer_literal(std::size_t p, std::string& decimal, std::size_t& end);
  static std::int64_t saturate(const std::string& dec, bool negative);
  bool number_literal(std::size_t p, std::string& out, std::size_t& end);

  // ---- expressions (path_parser.cpp) ----

  bool primary(std::size_t p, PathPrimary& out, std::size_t& end);
  bool level(std::size_t p, Level& out, std::size_t& end);
  bool level_clause(std::size_t p, LevelRange& out, std::size_t& end);
  bool signed_integer(std::size_t p, std::int64_t& v, std::size_t& end);
  bool method_args(MethodKind k, std::size_t p, ItemMethod& m, std::size_t& end);
  bool accessor(std::size_t p, AccessorOp& out, std::size_t& end);
  bool subscript(std::size_t p, Subscript& out, std::size_t& end);
  bool unary(std::size_t p, PathExpr& out, std::size_t& end);

  template <class Sub, class OpOf>
  bool chain(std::size_t p, PathExpr& out, std::size_t& end, Sub sub, OpOf op_of);
  bool multiplicative(std::size_t p, PathExpr& out, std::size_t& end);
  bool additive(std::size_t p, PathExpr& out, std::size_t& end);

  // ---- predicates (path_parser_predicates.cpp) ----

  template <class Sub>
  bool pred_chain(std::size_t p, PathPredicate& out, std::size_t& end, Sub sub, std::string_view sym,
                  PathPredicate::Kind kind);
  bool or_predicate(std::size_t p, PathPredicate& out, std::size_t& end);
  bool and_predicate(std::size_t p, PathPredicate& out, std::size_t& end);
  bool compare_op(std::size_t p, CompareOp& op, std::size_t& end);
  bool predicate_primary(std::size_t p, PathPredicate& out, std::size_t& end);
  bool predicate_primary_uncached(std::size_t p, PathPredicate& out, std::size_t& end);

  // The engine pattern: `q` quotes the whole pattern; otherwise `\b` means
  // the backspace character, not a word boundary. Null when the engine
  // refuses the pattern.
  static std::shared_ptr<const re2::RE2> compile_like_regex(const std::string& pattern,
                                                            const std::string& flags);

  // Checks the flag letters and keeps each once, in first-occurrence order.
  bool like_regex_flags(std::size_t p, std::string& flags);
  bool delimited_predicate(std::size_t p, PathPredicate& out, std::size_t& end);

  // ---- error texts (path_parser_literals.cpp) ----
  std::string near_token(std::size_t p) const;
  PathParseError error_at(std::size_t p) const;
  PathParseError failure() const;
};

}  // namespace viduvurar::sql::path_parser_detail
