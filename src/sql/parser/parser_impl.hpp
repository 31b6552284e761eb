// Internal: the parser class shared by the parser's translation units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/parser.hpp"

namespace viduvurar::sql::parser::detail {

template <class T>
using PResult = Result<T, ParserError>;

class Parser {
 public:
  Parser(std::string_view src, std::vector<Token> toks, Dialect d)
      : src_(src), toks_(std::move(toks)), d_(d) {}

  PResult<std::vector<Statement>> parse_statements();
  PResult<Statement> parse_statement();
  PResult<Expr> parse_expr(int min_prec = 0);
  PResult<Box<Query>> parse_query();
  PResult<ObjectName> parse_object_name();
  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }

 private:
  friend struct DepthGuard;
  // ---- token helpers
  const Token& peek(size_t k = 0) const {
    size_t i = pos_ + k;
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  std::string_view text(const Token& t) const { return src_.substr(t.offset, t.len); }
  bool is_kw(Kw k, size_t at = 0) const { return peek(at).kind == Tok::Word && peek(at).kw == k; }
  bool eat_kw(Kw k) {
    if (!is_kw(k)) return false;
    next();
    return true;
  }
  bool eat_kws(Kw a, Kw b) {
    if (!is_kw(a) || !is_kw(b, 1)) return false;
    next();
    next();
    return true;
  }
  bool is(Tok k, size_t at = 0) const { return peek(at).kind == k; }
  bool eat(Tok k) {
    if (!is(k)) return false;
    next();
    return true;
  }
  bool is_op(std::string_view op, size_t at = 0) const {
    return peek(at).kind == Tok::Op && text(peek(at)) == op;
  }
  bool eat_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  // A word whose text equals `w` (ASCII case-insensitive), keyword or not.
  // Inline: the parser asks this of most tokens it looks at.
  bool is_word(std::string_view w, size_t at = 0) const {
    const Token& t = peek(at);
    if (t.kind != Tok::Word || t.len != w.size()) return false;
    const char* s = src_.data() + t.offset;
    for (size_t i = 0; i < w.size(); ++i) {
      char a = s[i], b = w[i];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
      if (a != b) return false;
    }
    return true;
  }
  bool eat_word(std::string_view w) {
    if (!is_word(w)) return false;
    next();
    return true;
  }

  ParserError expected(std::string_view what) const;
  // An optimizer-hint comment (/*+ ... */) between token `at` and the next token.
  std::optional<std::string> hint_after(size_t at) const;
  // The canonical texts of the tokens up to a closing parenthesis at depth 0,
  // a semicolon or the end, joined with spaces.
  std::string capture_tokens();
  ParserError error_here(std::string_view message) const;
  PResult<void> expect_kw(Kw k);
  PResult<void> expect(Tok k, std::string_view what);

  // ---- identifiers
  bool at_identifier() const { return is(Tok::Word) || is(Tok::QuotedIdent); }
  bool at_identifier_at(size_t k) const { return is(Tok::Word, k) || is(Tok::QuotedIdent, k); }
  Ident ident_of(const Token& t) const;
  PResult<Ident> parse_ident();
  // A name being declared, for a column (CREATE TABLE, ADD COLUMN, RENAME
  // COLUMN ... TO, the column lists of views and CTEs) or for a relation
  // (CREATE TABLE, VIEW, a CTE, RENAME TO): a bare word that a query could
  // not read back in that place is refused, naming the quoted form.
  PResult<Ident> parse_declared_column();
  PResult<ObjectName> parse_declared_relation();
  PResult<std::vector<Ident>> parse_paren_ident_list();
  std::optional<Ident> parse_optional_alias(bool allow_implicit);
  PResult<std::optional<TableAlias>> parse_table_alias();

  // ---- expressions
  PResult<Expr> parse_prefix();
  PResult<Expr> parse_word_prefix();
  PResult<Expr> parse_paren_prefix();
  PResult<Expr> parse_function_call(ObjectName name);
  PResult<std::vector<FunctionArg>> parse_function_args(bool& is_subquery, std::optional<Box<Query>>& sub);
  PResult<WindowSpec> parse_window_spec();
  PResult<FrameBound> parse_frame_bound();
  PResult<Expr> parse_case();
  // { or MAP { at the cursor (MAP already consumed when `map`).
  PResult<Expr> parse_dictionary(bool map);
  // The steps of a semi-structured path after its first key: .key and [index].
  PResult<std::vector<JsonPathStep>> parse_json_path_steps();
  PResult<Expr> parse_interval();
  PResult<Expr> parse_special_call(Kw kw);
  PResult<Literal> parse_literal_token();
  PResult<TypeName> parse_type();
  PResult<OrderByExpr> parse_order_by_expr();
  PResult<std::vector<OrderByExpr>> parse_order_by_list();
  PResult<std::vector<Expr>> parse_expr_list();
  // The infix operator at the cursor: its precedence (0 when none) and, for
  // chain operators, its canonical text and token count.
  // `op` views static text or the source; OPERATOR(schema.op) sets
  // `operator_form` instead, its text built from its tokens.
  struct Infix {
    int prec = 0;
    bool chain = false;
    std::string_view op;
    int ntok = 1;
    bool operator_form = false;
  };
  Infix infix_at() const;
  // The canonical text of a chain operator, read before its tokens are consumed.
  std::string infix_text(const Infix& in) const;
  // Does the token at `k` start the right operand of a word operator (XOR,
  // DIV)? Tokens that may follow an implicit alias or an index operator
  // class (clause words, NULLS, ',', ')', ...) do not, so `SELECT a xor FROM t`
  // keeps xor as the alias.
  bool operand_after_word_op(size_t k) const;

  // ---- queries
  PResult<Box<SetExpr>> parse_set_expr(int min_prec);
  PResult<Box<SetExpr>> parse_set_primary();
  // Reads a SELECT block into `s`, a default Select.
  PResult<void> parse_select(Select& s);
  PResult<void> parse_select_tail(Select& s);
  PResult<std::vector<WildcardOption>> parse_wildcard_options();
  // The operand of a wildcard option or of EXCLUDE: a parenthesised list as
  // canonical token text, or one name.
  PResult<std::string> parse_option_operand();
  // EXCLUDE after a select item, followed by its list or a name: the
  // exclusion of the SELECT clause, not an alias.
  bool at_select_exclude() const;
  PResult<SelectItem> parse_select_item();
  PResult<std::vector<SelectItem>> parse_select_items();
  PResult<TableWithJoins> parse_table_with_joins();
  // The in-place forms fill a default node (the table factors are large).
  PResult<void> parse_table_with_joins(TableWithJoins& twj);
  PResult<void> parse_table_factor(TableFactor& f);
  PResult<void> parse_table_factor_inner(TableFactor& out);
  // PIVOT / UNPIVOT / MATCH_RECOGNIZE ( at the cursor.
  bool at_relation_operator() const;
  PResult<std::vector<JsonTableColumn>> parse_json_table_columns();
  PResult<With> parse_with();
  // After a WITH item's closing parenthesis: is FROM name the item's own FROM
  // name rather than the start of a FROM-first body? Only where the body
  // reading cannot continue: another WITH item follows, a body that is not a
  // FROM-first block follows (INSERT INTO, UPDATE t SET, DELETE FROM, VALUES),
  // or a SELECT whose list is followed by a FROM clause of its own.
  bool at_cte_from() const;
  bool at_cte_head(size_t k) const;
  PResult<std::vector<Expr>> parse_group_by_items();
  bool at_query_start(size_t at = 0) const;
  // The (+) outer-join marker at the cursor.
  bool at_outer_join_marker() const { return is(Tok::LParen) && is_op("+", 1) && is(Tok::RParen, 2); }
  // Inside parentheses just opened: does a query fill them? A query that
  // begins with its own parenthesis, as in ((SELECT 1) + 1) or
  // f((SELECT 1), 2), is read as a query only when the parenthesised part is
  // followed by the closing parenthesis or by a clause that continues a
  // query; `closed_is_query` decides the reading of ((SELECT 1)) itself.
  bool query_fills_parens(bool closed_is_query) const;
  // Whether a clause that continues a query (a set operation, ORDER BY,
  // LIMIT, OFFSET, FETCH) starts at offset k.
  bool continues_query(size_t k) const;
  // At a run of opening parentheses that ends in a query: whether each
  // parenthesis of the run but the first holds a query that reaches the
  // enclosing parenthesis or continues there, as in ((SELECT 1) UNION ...).
  bool inner_parens_hold_query() const;
  // The offset just past the parenthesis that closes the one at offset `at`
  // (the offset of the end of input when it is not closed).
  size_t after_paren_group(size_t at) const;

  // ---- statements
  PResult<Statement> parse_insert(bool replace_into);
  PResult<Statement> parse_update();
  PResult<Statement> parse_delete();
  PResult<std::vector<Assignment>> parse_assignments();
  PResult<Statement> parse_create();
  PResult<Statement> parse_create_table(bool or_replace, bool temporary);
  PResult<ColumnDef> parse_column_def();
  PResult<bool> parse_column_option(ColumnDef& col);
  PResult<ForeignRef> parse_foreign_ref();
  PResult<TableConstraint> parse_table_constraint(std::optional<Ident> name);
  PResult<Statement> parse_create_index(bool unique);
  PResult<Statement> parse_create_view(bool or_replace, bool temporary, bool materialized);
  PResult<Statement> parse_create_trigger(bool or_replace);
  PResult<Statement> parse_drop();
  PResult<Statement> parse_truncate();
  PResult<Statement> parse_alter();
  PResult<AlterOp> parse_alter_op();
  PResult<Statement> parse_begin(bool start);
  PResult<Statement> parse_set();
  PResult<Statement> parse_explain();
  PResult<Statement> parse_other();
  PResult<ConflictPolicy> parse_or_policy();

  std::string_view src_;
  std::vector<Token> toks_;
  Dialect d_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool in_column_def_ = false;
  // Nonzero inside array subscripts and map keys, where ':' is not the
  // semi-structured access a:b.
  int colon_access_off_ = 0;
  friend struct ColonAccessOff;
};

struct ColonAccessOff {
  explicit ColonAccessOff(Parser& p) : p_(p) { ++p_.colon_access_off_; }
  ~ColonAccessOff() { --p_.colon_access_off_; }
  Parser& p_;
};

struct DepthGuard {
  explicit DepthGuard(Parser& p) : p_(p) { ++p_.depth_; }
  ~DepthGuard() { --p_.depth_; }
  bool exceeded() const { return p_.depth_ > kMaxNesting; }
  Parser& p_;
};

#define VIDU_PARSER_DEPTH()                      \
  DepthGuard vidu_depth_guard_(*this);           \
  if (vidu_depth_guard_.exceeded()) return Err { \
      ParserError::recursion_limit()             \
    }

std::string upper_ascii(std::string_view s);

// The expression parser's precedence levels, lowest first; calls and window
// frames parse their operands from a chosen level.
inline constexpr int kOr = 5, kXor = 7, kAnd = 10, kNot = 15, kIs = 17, kCmp = 20, kPredicate = 25,
                     kOther = 30, kAdd = 40, kMul = 50, kPow = 60, kAtTz = 70, kCollate = 80, kSubscript = 90,
                     kUnary = 95, kCast = 100;

// A node wrapped as an expression.
inline Expr make(Expr::Node n) { return Expr{std::move(n)}; }

// Whether an upper-case word is the name of a built-in data type.
bool is_builtin_type_word(std::string_view u);

// Whether an upper-case word is read as a call without parentheses
// (CURRENT_DATE, USER, ...).
bool is_niladic_function(std::string_view u);

// Whether an expression reads the token (of source text `text`) as a bare
// column name: quoted names always, words unless reserved, EXISTS, INTERVAL
// or a call without parentheses. A column is declared under such a name
// only, so that every column a table has can be selected.
bool reads_as_column_name(const Token& t, std::string_view text);

}  // namespace viduvurar::sql::parser::detail
