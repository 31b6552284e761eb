/*
 * Classifies expressions by walking their trees without changing them. check_deterministic has
 * find_nondeterminism fill a slot with the first volatile call or time-zone-dependent JSON path,
 * then turns that slot into an error; path arguments reach the path test through text_literal_of.
 * Where a path or an operand type cannot be determined, the time-zone checks lean towards
 * dependent. Aggregates are looked for in two trees: reject_window_or_aggregate reads the parser's
 * and returns an error, expr_contains_aggregate reads the sql one and returns a bool.
 */
#include "sql/translate/classify.hpp"

#include <fmt/format.h>

#include "sql/json/path_parser.hpp"
#include "sql/tree/expr_children.hpp"
#include "sql/tree/volatility.hpp"

namespace viduvurar::sql {

namespace ps = parser;

bool path_may_depend_on_tz(std::string_view path) {
  // Only `.time_tz()` reads the session zone outside the _tz functions; a
  // path that does not parse counts as dependent.
  auto parsed = parse_json_path(path);
  return !parsed || path_uses_time_tz(parsed.value());
}

// The flag is set here but never cleared, so one flag can be carried through several expressions;
// once it is true, later calls return without walking.
void contains_subquery(const Expr& e, bool& found) {
  if (found) return;
  walk_expr(e, [&](const Expr& x) {
    if (x.is<ex::Exists>() || x.is<ex::ScalarSubquery>() || x.is<ex::InSubquery>()) found = true;
    // A quantified comparison counts only when its right side is a subquery, so the node kind
    // alone does not settle it.
    if (const auto* q = x.as<ex::Quantified>(); q && q->right.is_subquery()) found = true;
  });
}

bool contains_subquery(const Expr& e) {
  bool found = false;
  contains_subquery(e, found);
  return found;
}

// None means the type is not known here, not that there is none; the JsonPathMatch case below
// treats it as a possible match. A cast answers with its target type without looking at its
// operand, while COLLATE passes its operand's type through.
std::optional<DataType> expr_result_type(const Expr& e) {
  if (const auto* l = e.as<ex::Literal>()) return type_of(l->value);
  if (const auto* b = e.as<ex::BoundColumn>()) return type_of(b->value);
  if (const auto* c = e.as<ex::Cast>()) return c->data_type;
  if (const auto* c = e.as<ex::Collate>()) return expr_result_type(*c->expr);
  if (const auto* f = e.as<ex::Function>()) {
    if (f->name == "TO_TSVECTOR") return DataType::of(ValueTag::TsVector);
    if (f->name == "TO_TSQUERY" || f->name == "PLAINTO_TSQUERY" || f->name == "PHRASETO_TSQUERY" ||
        f->name == "WEBSEARCH_TO_TSQUERY")
      return DataType::of(ValueTag::TsQuery);
  }
  return std::nullopt;
}

// Looks through COLLATE and casts to TEXT, so '$.a'::text still yields $.a. A cast to another
// type, a column or a parameter yields none, which the path checks read as dependent.
std::optional<std::string> text_literal_of(const Expr& e) {
  if (const auto* l = e.as<ex::Literal>(); l && l->value.is(ValueTag::Text))
    return std::string(l->value.as_text());
  if (const auto* c = e.as<ex::Collate>()) return text_literal_of(*c->expr);
  if (const auto* c = e.as<ex::Cast>(); c && c->data_type.tag == ValueTag::Text)
    return text_literal_of(*c->expr);
  return std::nullopt;
}

bool is_tz_dependent_path_literal(const Expr* e, PathTzTest path_tz) {
  if (!e) return true;
  std::optional<std::string> t = text_literal_of(*e);
  if (!t) return true;
  return path_tz(*t);
}

// Names are compared as given, so the caller must upper-case n first. The _TZ functions listed are
// dependent whatever their path says; for the second group the path decides.
bool is_tz_dependent_json_call(std::string_view n, const std::vector<Expr>& args, PathTzTest path_tz) {
  if (n == "JSONB_PATH_EXISTS_TZ" || n == "JSONB_PATH_MATCH_TZ" || n == "JSONB_PATH_QUERY_TZ" ||
      n == "JSONB_PATH_QUERY_ARRAY_TZ" || n == "JSONB_PATH_QUERY_FIRST_TZ")
    return true;
  // The path is the second argument; a call with fewer passes null instead of reading beyond the
  // vector.
  if (n == "JSON_VALUE" || n == "JSON_QUERY" || n == "JSON_EXISTS" || n == "JSONB_PATH_EXISTS" ||
      n == "JSONB_PATH_MATCH" || n == "JSONB_PATH_QUERY_ARRAY" || n == "JSONB_PATH_QUERY_FIRST")
    return is_tz_dependent_path_literal(args.size() >= 2 ? &args[1] : nullptr, path_tz);
  return false;
}

void find_nondeterminism(const Expr& e, std::optional<Nondeterminism>& slot, PathTzTest path_tz) {
  walk_expr(e, [&](const Expr& x) {
    // Later nodes leave a filled slot alone, so the first find is the one reported, including one
    // left there by an earlier call.
    if (slot) return;
    if (const auto* f = x.as<ex::Function>()) {
      std::string upper = ascii_upper(f->name);
      if (is_volatile_call(upper, f->args)) {
        // Stores the name as written in the expression, not the upper-cased copy, because it is
        // quoted in the error message.
        slot = Nondeterminism{false, f->name};
      } else if (is_tz_dependent_json_call(upper, f->args, path_tz)) {
        slot = Nondeterminism{true, {}};
      }
      return;
    }
    const auto* b = x.as<ex::BinaryOp>();
    if (!b) return;
    if (b->op == BinOp::JsonPathExistsTz || b->op == BinOp::JsonPathMatchTz) {
      slot = Nondeterminism{true, {}};
    } else if (b->op == BinOp::JsonPathExists) {
      if (is_tz_dependent_path_literal(b->right.get(), path_tz)) slot = Nondeterminism{true, {}};
    } else if (b->op == BinOp::JsonPathMatch) {
      // This operator is a path match only if the left side may be JSON and the right side may be
      // text, and an unknown type passes both tests. With TO_TSVECTOR(...) on the left the known
      // TsVector type rules it out, and the path test is not run.
      auto lt = expr_result_type(*b->left);
      auto rt = expr_result_type(*b->right);
      bool left_json = !lt || lt->tag == ValueTag::Json || lt->tag == ValueTag::Jsonb;
      bool right_text = !rt || rt->tag == ValueTag::Text;
      if (left_json && right_text && is_tz_dependent_path_literal(b->right.get(), path_tz))
        slot = Nondeterminism{true, {}};
    }
  });
}

Result<void, SqlError> check_deterministic(const Expr& e, std::string_view context, PathTzTest path_tz) {
  std::optional<Nondeterminism> slot;
  find_nondeterminism(e, slot, path_tz);
  if (!slot) return {};
  if (slot->tz_dependent)
    return Err{SqlError::unsupported(
        fmt::format("session-time-zone-dependent JSON path evaluation not allowed in {}", context))};
  return Err{SqlError::unsupported(
      fmt::format("volatile function {}() not allowed in {}", slot->function, context))};
}

// Recurses by hand over the parser's node kinds, and VIDU_TRY hands the first error straight up,
// so operands after it are not examined.
Result<void, SqlError> reject_window_or_aggregate(const ps::Expr& e, std::string_view clause) {
  static constexpr std::string_view kAggregates[] = {
      "SUM",     "AVG",      "MIN",       "MAX",        "COUNT",       "EVERY",       "BIT_AND",
      "BIT_OR",  "BOOL_AND", "BOOL_OR",   "STDDEV",     "STDDEV_POP",  "STDDEV_SAMP", "VARIANCE",
      "VAR_POP", "VAR_SAMP", "ARRAY_AGG", "STRING_AGG", "GROUP_CONCAT"};
  if (const auto* c = e.as<ps::ex::Chain>()) {
    for (const ps::Expr& o : c->operands) VIDU_TRY(reject_window_or_aggregate(o, clause));
  } else if (const auto* u = e.as<ps::ex::Unary>()) {
    VIDU_TRY(reject_window_or_aggregate(*u->expr, clause));
  } else if (const auto* n = e.as<ps::ex::Nested>()) {
    VIDU_TRY(reject_window_or_aggregate(*n->expr, clause));
  } else if (const auto* c = e.as<ps::ex::Cast>()) {
    VIDU_TRY(reject_window_or_aggregate(*c->expr, clause));
  } else if (const auto* c = e.as<ps::ex::Case>()) {
    for (const ps::Expr& w : c->whens) VIDU_TRY(reject_window_or_aggregate(w, clause));
    if (c->else_result) VIDU_TRY(reject_window_or_aggregate(**c->else_result, clause));
  } else if (const auto* f = e.as<ps::ex::Function>()) {
    const ps::FunctionCall& call = *f->call;
    // Tested before the name, so SUM(x) OVER () is reported as a window function and not as an
    // aggregate.
    if (call.over || call.over_name)
      return Err{SqlError::unsupported(fmt::format("window functions are not allowed in {}", clause))};
    if (!call.name.empty()) {
      // Only the last part of a qualified name is compared, in upper case, so pg_catalog.sum is
      // caught as SUM.
      std::string last = ascii_upper(call.name.back().value);
      for (auto a : kAggregates)
        if (last == a)
          return Err{SqlError::unsupported(fmt::format("aggregate functions are not allowed in {}", clause))};
    }
    if (call.args_kind == ps::FunctionCall::ArgsKind::List) {
      for (const ps::FunctionArg& a : call.args)
        if (!a.name && a.kind == ps::FunctionArg::Kind::Expr)
          VIDU_TRY(reject_window_or_aggregate(**a.value, clause));
    }
  }
  return {};
}

// The argument count separates calls that share a name: MAX(a) is an aggregate, MAX(a, b) is not.
// COUNT, SUM and AVG match with any number of arguments.
bool is_aggregate_call(std::string_view name, size_t nargs) {
  if (name.empty()) return false;
  std::string n = ascii_upper(name);
  if (n == "COUNT" || n == "SUM" || n == "AVG" || n == "JSON_AGG" || n == "JSONB_AGG") return true;
  if (n == "MIN" || n == "MAX") return nargs == 1;
  if (n == "JSON_OBJECT_AGG" || n == "JSONB_OBJECT_AGG") return nargs == 2;
  return false;
}

bool expr_contains_aggregate(const Expr& e, bool count_window_calls) {
  if (e.is<ex::CountStar>()) return true;
  // The caller's flag is the whole answer for a window call; its operands are not searched.
  if (e.is<ex::WindowFunction>()) return count_window_calls;
  if (const auto* f = e.as<ex::Function>(); f && is_aggregate_call(f->name, f->args.size())) return true;
  // Operands only: a nested query's aggregates belong to it.
  bool found = false;
  for_each_expr_child(e, kChildOperand, [&](const Expr& x) {
    // The guard keeps an earlier hit: in SUM(a) + 1 the literal's false would otherwise overwrite
    // the true found for SUM(a).
    if (!found) found = expr_contains_aggregate(x, count_window_calls);
  });
  return found;
}

}  // namespace viduvurar::sql
