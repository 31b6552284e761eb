// CREATE TABLE and CREATE INDEX.
#include <fmt/format.h>

#include "sql/fts/functions.hpp"
#include "sql/parser/sql_printer.hpp"
#include "sql/translate/classify.hpp"
#include "sql/translate/translate_statement.hpp"
#include "sql/tree/volatility.hpp"

namespace viduvurar::sql {

namespace ps = parser;

namespace {

// Anything not listed, including a clause that was not written if the parser marks it so, falls to
// NoAction.
ForeignKeyAction map_action(ps::RefAction a) {
  switch (a) {
    case ps::RefAction::Restrict: return ForeignKeyAction::Restrict;
    case ps::RefAction::Cascade: return ForeignKeyAction::Cascade;
    case ps::RefAction::SetNull: return ForeignKeyAction::SetNull;
    case ps::RefAction::SetDefault: return ForeignKeyAction::SetDefault;
    default: return ForeignKeyAction::NoAction;
  }
}

// Shared by column REFERENCES and table FOREIGN KEY. The foreign table and its columns are
// lower-cased here, while `columns` is taken as given, so callers pass it in lower case already.
// An unstated DEFERRABLE or INITIALLY DEFERRED counts as false.
ForeignKeyDef make_foreign_key(std::optional<std::string> name, std::vector<std::string> columns,
                               const ps::ForeignRef& r) {
  ForeignKeyDef fk;
  fk.name = std::move(name);
  fk.columns = std::move(columns);
  fk.foreign_table = ascii_lower(object_name_to_string(r.table));
  fk.referred_columns = lowercase_name_list(r.columns);
  fk.on_delete = map_action(r.on_delete);
  fk.on_update = map_action(r.on_update);
  fk.deferrable = r.deferrable.value_or(false);
  fk.initially_deferred = r.initially_deferred.value_or(false);
  return fk;
}

std::optional<std::string> name_of(const std::optional<ps::Ident>& id) {
  if (!id) return std::nullopt;
  return id->value;
}

// A stored expression (DEFAULT, an index key) must be computable from its
// own row alone: no subquery, aggregate or window call.
Result<void, SqlError> check_row_local(const ps::Expr& parsed, const Expr& translated,
                                       std::string_view what) {
  // `parsed` and `translated` must be the same expression before and after translate_expr: window
  // and aggregate calls are looked for in the first, aggregates and subqueries in the second.
  // `what` only fills the error text.
  VIDU_TRY(reject_window_or_aggregate(parsed, what));
  if (expr_contains_aggregate(translated, true))
    return Err{SqlError::unsupported(fmt::format("aggregate functions are not allowed in {}", what))};
  if (contains_subquery(translated)) return Err{SqlError::unsupported(fmt::format("subquery in {}", what))};
  return {};
}

// Gives null for a qualified name such as `t.a` and also for `(a)`, since parentheses are not
// unwrapped. The pointer leads into `e` and is valid only as long as `e` is.
const ps::Ident* plain_column(const ps::Expr& e) {
  const auto* n = e.as<ps::ex::Name>();
  return (n && n->parts.size() == 1) ? &n->parts[0] : nullptr;
}

}  // namespace

// Works for one column alone: UNIQUE, PRIMARY KEY and REFERENCES are returned beside the spec for
// the caller to merge into table-level lists. Checks that weigh one option against another wait
// until the loop ends, because options may be written in any order.
Result<TranslatedColumn, SqlError> translate_column_def(const ps::ColumnDef& col) {
  TranslatedColumn t;
  ColumnSpec& c = t.spec;
  c.name = col.name.value;
  c.data_type = VIDU_TRY(translate_data_type(col.type));
  std::optional<Collation> collation;
  std::optional<ps::Expr> check_syntax;  // the CHECK conditions written so far, joined with AND
  using K = ps::ColumnOption::Kind;
  for (const ps::ColumnOption& o : col.options) {
    switch (o.kind) {
      case K::Null: c.nullable = true; break;
      case K::NotNull: c.nullable = false; break;
      case K::Default: {
        Expr x = VIDU_TRY(translate_expr(**o.expr));
        VIDU_TRY(check_row_local(**o.expr, x, "DEFAULT expression"));
        // The printed SQL and the translated tree are stored side by side and must come from the
        // same parsed expression; the same holds for CHECK and GENERATED below.
        c.default_sql = ps::to_sql(**o.expr);
        c.default_expr = std::move(x);
        break;
      }
      case K::PrimaryKey:
        c.is_primary_key = true;
        c.nullable = false;
        break;
      case K::Unique:
        if (o.nulls_not_distinct) return Err{SqlError::unsupported("UNIQUE NULLS NOT DISTINCT")};
        t.unique = true;
        break;
      case K::References:
        t.foreign_key = make_foreign_key(name_of(o.constraint_name), {ascii_lower(col.name.value)}, o.ref);
        break;
      case K::Check: {
        // Every CHECK written on the column is kept: a second one joins the
        // first with AND, so both are enforced.
        ps::Expr cond = **o.expr;
        if (check_syntax) {
          ps::ex::Chain both;
          both.level = 10;
          both.ops = {"AND"};
          // Parentheses keep each condition whole when the joined one is printed. `a > 0 OR b > 0`
          // followed by `a < 9` becomes `(a > 0 OR b > 0) AND (a < 9)`; without them AND would
          // bind tighter and change the meaning. An operand already in parentheses is not wrapped
          // twice.
          auto nest = [](ps::Expr e) {
            if (e.as<ps::ex::Nested>()) return e;
            return ps::Expr{ps::ex::Nested{std::move(e)}};
          };
          both.operands.push_back(nest(std::move(*check_syntax)));
          both.operands.push_back(nest(std::move(cond)));
          cond = ps::Expr{std::move(both)};
        }
        // The joined condition is translated afresh for each CHECK, so check_sql and check_expr
        // are overwritten and end up covering all conditions so far.
        Expr x = VIDU_TRY(translate_expr(cond));
        if (contains_subquery(x)) return Err{SqlError::unsupported("subquery in CHECK constraint")};
        c.check_sql = ps::to_sql(cond);
        c.check_expr = std::move(x);
        // The merged constraint has room for one name and keeps the first that was written.
        if (o.constraint_name && !c.check_name) c.check_name = o.constraint_name->value;
        // Moved only now, since the translation and the printing above still read `cond`. The next
        // CHECK picks it up as its left operand.
        check_syntax = std::move(cond);
        break;
      }
      case K::Collate: collation = VIDU_TRY(translate_collation(o.collation)); break;
      case K::Comment:
      case K::OnUpdate: break;
      case K::Generated: {
        // GENERATED without an expression is the identity form, which has nothing to compute.
        if (!o.expr)
          return Err{SqlError::unsupported(
              "identity columns not yet supported; use INTEGER PRIMARY KEY for autoincrement")};
        Expr x = VIDU_TRY(translate_expr(**o.expr));
        VIDU_TRY(reject_window_or_aggregate(**o.expr, "GENERATED"));
        if (contains_subquery(x)) return Err{SqlError::unsupported("subquery in GENERATED expression")};
        // The value has to come out the same whenever it is computed again from the same row, so
        // expressions that can vary are refused.
        VIDU_TRY(check_deterministic(x, "GENERATED expression"));
        c.generated_sql = ps::to_sql(**o.expr);
        c.generated_expr = std::move(x);
        // Virtual is the result for everything but an explicit Stored, so it also covers a column
        // that names no storage.
        c.generated_kind =
            o.storage == ps::ColumnOption::Storage::Stored ? GeneratedKind::Stored : GeneratedKind::Virtual;
        break;
      }
    }
  }
  if (c.generated_expr) {
    if (c.default_expr) return Err{SqlError::unsupported("DEFAULT and GENERATED cannot be combined")};
    if (c.is_primary_key) return Err{SqlError::unsupported("GENERATED column cannot be PRIMARY KEY")};
  }
  // Interval columns have a fixed collation of their own. `collation` is optional so that a
  // written COLLATE differs from none: on an interval even COLLATE BINARY is refused, while on
  // other types leaving it out means Binary.
  if (c.data_type.tag == ValueTag::Interval) {
    if (collation)
      return Err{SqlError::unsupported(
          fmt::format("collations are not supported by type {}", fmt_data_type(c.data_type)))};
    c.collation = Collation::IntervalLength;
  } else {
    c.collation = collation.value_or(Collation::Binary);
  }
  t.primary_key = c.is_primary_key;
  return t;
}

// Columns come first and table constraints second, because a table-level PRIMARY KEY goes back to
// mark columns already in out.columns. Unique constraints from either place land in
// unique_indices, and foreign keys in foreign_keys.
Result<Statement, SqlError> translate_create_table(const ps::st::CreateTable& s) {
  CreateTableStmt out;
  out.name = object_name_to_string(s.name);
  for (const ps::ColumnDef& def : s.columns) {
    TranslatedColumn t = VIDU_TRY(translate_column_def(def));
    if (t.primary_key) out.primary_key.push_back(t.spec.name);
    if (t.foreign_key) out.foreign_keys.push_back(std::move(*t.foreign_key));
    // A column that is both UNIQUE and PRIMARY KEY gets no separate unique index, as the key
    // already makes it unique.
    if (t.unique && !t.primary_key) out.unique_indices.push_back({std::nullopt, {ascii_lower(t.spec.name)}});
    // The spec is moved last because the lines above still read its name.
    out.columns.push_back(std::move(t.spec));
  }
  using K = ps::TableConstraint::Kind;
  for (const ps::TableConstraint& c : s.constraints) {
    switch (c.kind) {
      case K::PrimaryKey:
        for (const ps::Expr& part : c.parts) {
          const ps::Ident* id = plain_column(part);
          if (!id) return Err{SqlError::unsupported("PRIMARY KEY on an expression: " + ps::to_sql(part))};
          out.primary_key.push_back(id->value);
          // Brings the columns in line with what translate_column_def sets for an inline PRIMARY
          // KEY: part of the key and not nullable.
          for (ColumnSpec& col : out.columns) {
            if (col.name == id->value) {
              col.nullable = false;
              col.is_primary_key = true;
              break;
            }
          }
        }
        break;
      case K::Unique: {
        if (c.nulls_not_distinct) return Err{SqlError::unsupported("UNIQUE NULLS NOT DISTINCT")};
        std::vector<std::string> cols;
        for (const ps::Expr& part : c.parts) {
          const ps::Ident* id = plain_column(part);
          if (!id) return Err{SqlError::unsupported("UNIQUE on an expression: " + ps::to_sql(part))};
          cols.push_back(ascii_lower(id->value));
        }
        if (!cols.empty()) out.unique_indices.push_back({name_of(c.name), std::move(cols)});
        break;
      }
      case K::ForeignKey:
        out.foreign_keys.push_back(make_foreign_key(name_of(c.name), lowercase_name_list(c.columns), c.ref));
        break;
      // Unlike the CHECKs written on one column, which are merged, each table-level CHECK stays an
      // entry of its own with its own optional name.
      case K::Check: {
        std::string sql = ps::to_sql(**c.check);
        Expr x = VIDU_TRY(translate_expr(**c.check));
        if (contains_subquery(x)) return Err{SqlError::unsupported("subquery in CHECK constraint")};
        out.check_constraints.push_back({name_of(c.name), std::move(x), std::move(sql)});
        break;
      }
    }
  }
  out.if_not_exists = s.if_not_exists;
  out.strict = s.strict;
  out.temporary = s.temporary;
  return Statement{std::move(out)};
}

// ------------------------------------------------------------ CREATE INDEX

std::vector<std::string> split_filter_list(std::string_view text) {
  // Splits at commas, trims and lower-cases each piece and drops empty ones. `Price, ,Tag,` gives
  // `price` and `tag`: after the last comma start is 12, equal to the size, so the loop runs once
  // more on an empty piece and then stops for want of a comma.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = 0, e = piece.size();
    while (b < e && (piece[b] == ' ' || (piece[b] >= '\t' && piece[b] <= '\r'))) ++b;
    while (e > b && (piece[e - 1] == ' ' || (piece[e - 1] >= '\t' && piece[e - 1] <= '\r'))) --e;
    if (e > b) out.push_back(ascii_lower(piece.substr(b, e - b)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::uint8_t, SqlError> text_search_config(std::string_view name) {
  return resolve_text_search_config(name);
}

namespace {

// `value` points into the option expression it was read from, so a pair must not outlive the
// options vector.
struct OptionPair {
  std::string key;  // folded
  const ps::Expr* value = nullptr;
};

// key = value, with a plain identifier as key.
Result<OptionPair, SqlError> read_option(const ps::Expr& opt, std::string_view method) {
  // A single `=` means exactly two operands, which makes operands[0] and operands[1] valid below.
  // A chain with more operators is refused, not cut short.
  const auto* chain = opt.as<ps::ex::Chain>();
  if (!chain || chain->ops.size() != 1 || chain->ops[0] != "=")
    return Err{SqlError::unsupported(
        fmt::format("{} WITH option must be `key = value`, got: {}", method, ps::to_sql(opt)))};
  const ps::Ident* key = plain_column(chain->operands[0]);
  if (!key)
    return Err{
        SqlError::unsupported(fmt::format("{} WITH option key: {}", method, ps::to_sql(chain->operands[0])))};
  return OptionPair{ascii_lower(key->value), &chain->operands[1]};
}

// An identifier's text or a quoted string's content.
std::optional<std::string> option_text(const ps::Expr& v) {
  // Lets `ops = jsonb_ops` and `ops = 'jsonb_ops'` mean the same. Numbers, qualified names and
  // other expressions give nullopt, which callers turn into an error.
  if (const ps::Ident* id = plain_column(v)) return id->value;
  if (const auto* l = v.as<ps::ex::Lit>(); l && l->value.kind == ps::Literal::Kind::String)
    return l->value.text;
  return std::nullopt;
}

}  // namespace

// Without options the class is JsonbOps. The value is compared in lower case, so its spelling may
// use either case.
Result<GinOpClass, SqlError> parse_gin_options(const std::vector<ps::Expr>& options) {
  std::optional<std::string> ops;
  for (const ps::Expr& o : options) {
    OptionPair p = VIDU_TRY(read_option(o, "GIN"));
    if (p.key != "ops")
      return Err{SqlError::unsupported(
          fmt::format("GIN WITH option: unknown key '{}' (only 'ops' supported)", p.key))};
    ops = option_text(*p.value);
    if (!ops)
      return Err{SqlError::parse("GIN ops value must be a string literal, got: " + ps::to_sql(*p.value))};
  }
  if (!ops) return GinOpClass::JsonbOps;
  std::string v = ascii_lower(*ops);
  if (v == "jsonb_ops") return GinOpClass::JsonbOps;
  if (v == "jsonb_path_ops") return GinOpClass::JsonbPathOps;
  return Err{SqlError::unsupported(fmt::format("GIN opclass '{}'; supported: jsonb_ops, jsonb_path_ops", v))};
}

Result<std::uint8_t, SqlError> parse_fts_options(const std::vector<ps::Expr>& options) {
  std::optional<std::string> config;
  for (const ps::Expr& o : options) {
    OptionPair p = VIDU_TRY(read_option(o, "FTS"));
    if (p.key != "config")
      return Err{SqlError::unsupported(
          fmt::format("FTS WITH option: unknown key '{}' (only 'config' supported)", p.key))};
    config = option_text(*p.value);
    if (!config)
      return Err{SqlError::parse("FTS config value must be a string literal, got: " + ps::to_sql(*p.value))};
  }
  // An index without a config option uses `english`; whether a given name exists is decided by the
  // text search resolver.
  return text_search_config(config.value_or("english"));
}

Result<std::pair<AnnMetric, std::vector<std::string>>, SqlError> parse_ann_options(
    const std::vector<ps::Expr>& options) {
  std::optional<std::string> metric;
  std::vector<std::string> filters;
  for (const ps::Expr& o : options) {
    OptionPair p = VIDU_TRY(read_option(o, "ANN"));
    // The value is checked before the key, so an option with an unknown key and a numeric value
    // fails on the value.
    std::optional<std::string> v = option_text(*p.value);
    if (!v)
      return Err{SqlError::parse(
          fmt::format("ANN '{}' value must be a string literal, got: {}", p.key, ps::to_sql(*p.value)))};
    if (p.key == "metric")
      metric = std::move(v);
    else if (p.key == "filters")
      filters = split_filter_list(*v);
    else
      return Err{SqlError::unsupported(
          fmt::format("ANN WITH option: unknown key '{}' (supported: metric, filters)", p.key))};
  }
  // L2 holds when no metric is given. `ip`, `inner` and `inner_product` are three spellings of one
  // metric.
  AnnMetric m = AnnMetric::L2;
  if (metric) {
    std::string v = ascii_lower(*metric);
    if (v == "l2")
      m = AnnMetric::L2;
    else if (v == "ip" || v == "inner" || v == "inner_product")
      m = AnnMetric::Inner;
    else if (v == "cosine")
      m = AnnMetric::Cosine;
    else
      return Err{SqlError::unsupported(fmt::format("ANN metric '{}'; supported: l2, inner, cosine", v))};
  }
  return std::pair{m, std::move(filters)};
}

// Names the first forbidden construct met in the walk, or nullopt when there is none. The text
// completes the caller's "cannot contain" message, so it has to stay a plural noun phrase.
std::optional<std::string> partial_predicate_violation(const Expr& predicate) {
  std::optional<std::string> reason;
  walk_expr(predicate, [&](const Expr& e) {
    // The walk itself is not stopped; this test keeps later nodes from replacing the first reason.
    if (reason) return;
    if (e.is<ex::QualifiedColumn>()) {
      reason = "cross-table references";
    } else if (const auto* f = e.as<ex::Function>()) {
      // Name and argument count decide together, so a function is refused as an aggregate only in
      // a form that is one. Volatility is asked about next, with the name in upper case.
      if (is_aggregate_call(f->name, f->args.size())) {
        reason = "aggregates";
      } else if (is_volatile_call(ascii_upper(f->name), f->args)) {
        reason = "non-deterministic functions";
      }
    } else if (e.is<ex::CountStar>()) {
      reason = "aggregates";
    } else if (e.is<ex::InSubquery>() || e.is<ex::Exists>() || e.is<ex::ScalarSubquery>()) {
      reason = "subqueries";
    } else if (const auto* q = e.as<ex::Quantified>(); q && q->right.is_subquery()) {
      // Only a quantified comparison against a subquery is refused; other right-hand sides pass.
      reason = "subqueries";
    } else if (e.is<ex::Parameter>()) {
      // A bound value belongs to one execution, while the predicate is kept with the index.
      reason = "bound parameters";
    } else if (e.is<ex::WindowFunction>()) {
      reason = "window functions";
    }
  });
  return reason;
}

// columns, key_exprs and collations run in parallel: each key part adds one entry to all three,
// and a new branch must do the same or later parts shift. A plain column has no key expression; an
// expression key carries its tree and SQL, with that SQL standing in for the column name.
Result<Statement, SqlError> translate_create_index(const ps::st::CreateIndex& s) {
  if (s.nulls_not_distinct) return Err{SqlError::unsupported("UNIQUE NULLS NOT DISTINCT")};
  if (!s.name) return Err{SqlError::parse("index name required")};
  CreateIndexStmt out;
  out.index_name = object_name_to_string(*s.name);
  out.table_name = object_name_to_string(s.table);
  for (const ps::IndexPart& part : s.parts) {
    // Outer parentheses are peeled off first, so `((a))` is indexed as the plain column `a` and
    // not as an expression.
    const ps::Expr* e = part.expr.get();
    while (const auto* n = e->as<ps::ex::Nested>()) e = n->expr.get();
    std::optional<Collation> collation;
    if (const ps::Ident* id = plain_column(*e)) {
      out.columns.push_back(id->value);
      out.key_exprs.push_back(std::nullopt);
      out.collations.push_back(std::nullopt);
      continue;
    }
    if (const auto* c = e->as<ps::ex::Collate>()) {
      Collation coll = VIDU_TRY(translate_collation(c->collation));
      if (const ps::Ident* id = plain_column(*c->expr)) {
        out.columns.push_back(id->value);
        out.key_exprs.push_back(std::nullopt);
        out.collations.push_back(coll);
        continue;
      }
      // A plain column may take any collation translate_collation accepts, an expression only
      // Binary. The COLLATE wrapper is then dropped, so the stored SQL is that of the inner
      // expression.
      if (coll != Collation::Binary)
        return Err{SqlError::unsupported("expression index keys require BINARY collation")};
      collation = Collation::Binary;
      e = c->expr.get();
    }
    std::string sql = ps::to_sql(*e);
    Expr x = VIDU_TRY(translate_expr(*e));
    VIDU_TRY(check_deterministic(x, "index expression"));
    VIDU_TRY(check_row_local(*e, x, "index expression"));
    // Copies `sql` before the next line moves it; swapping the two would leave the column entry
    // without its text.
    out.columns.push_back(sql);
    out.key_exprs.push_back(std::pair{std::move(x), std::move(sql)});
    out.collations.push_back(collation);
  }
  if (out.columns.empty()) return Err{SqlError::parse("index must have at least one column")};
  if (s.where) {
    Expr x = VIDU_TRY(translate_expr(**s.where));
    if (auto reason = partial_predicate_violation(x))
      return Err{SqlError::unsupported("partial index predicate cannot contain " + *reason)};
    // A second search after partial_predicate_violation, this one also telling apart JSON path
    // evaluation that depends on the session time zone. Rows would otherwise fall in or out of the
    // index depending on when or in which session they are tested.
    std::optional<Nondeterminism> slot;
    find_nondeterminism(x, slot);
    if (slot) {
      return Err{
          SqlError::unsupported(std::string("partial index predicate cannot contain ") +
                                (slot->tz_dependent ? "session-time-zone-dependent JSON path evaluation"
                                                    : "non-deterministic functions"))};
    }
    out.predicate_sql = ps::to_sql(**s.where);
    out.predicate_expr = std::move(x);
  }
  // No USING clause gives an empty method, which is handled as btree.
  std::string method = s.using_ ? s.using_->value : "";
  if (method.empty() || ascii_iequals(method, "btree")) {
    out.kind.inverted = false;
  } else if (ascii_iequals(method, "gin")) {
    out.kind.inverted = true;
    out.kind.inv.kind = InvertedKind::Kind::Gin;
    out.kind.inv.gin = VIDU_TRY(parse_gin_options(s.with));
  } else if (ascii_iequals(method, "fts")) {
    out.kind.inverted = true;
    out.kind.inv.kind = InvertedKind::Kind::Fts;
    out.kind.inv.config_id = VIDU_TRY(parse_fts_options(s.with));
  } else if (ascii_iequals(method, "ann")) {
    out.kind.inverted = true;
    out.kind.inv.kind = InvertedKind::Kind::Ann;
    auto [metric, filters] = VIDU_TRY(parse_ann_options(s.with));
    out.kind.inv.metric = metric;
    // The metric is stored in the index kind, but the filter columns go on the statement itself.
    out.ann_filter_cols = std::move(filters);
  } else {
    // Dereferencing using_ is valid here: an absent one gave an empty method and took the btree
    // branch.
    return Err{SqlError::unsupported(
        fmt::format("index method {}; supported: BTREE, GIN, FTS, ANN", ps::to_sql(*s.using_)))};
  }
  out.unique = s.unique;
  out.if_not_exists = s.if_not_exists;
  out.concurrently = s.concurrently;
  return Statement{std::move(out)};
}

}  // namespace viduvurar::sql
