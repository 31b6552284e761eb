#include "sql/translate/classify.hpp"

#include <fmt/format.h>

#include "sql/tree/volatility.hpp"

namespace viduvurar::sql {

namespace ps = parser;

namespace {

bool default_path_tz_test(std::string_view path) {
  // Conservative stand-in: a path that mentions a datetime item, or holds
  // nothing, may depend on the session time zone.
  bool blank = true;
  for (char c : path)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) blank = false;
  if (blank) return true;
  std::string lower;
  for (char c : path) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return lower.find("datetime") != std::string::npos || lower.find("date(") != std::string::npos ||
         lower.find("time(") != std::string::npos || lower.find("timestamp") != std::string::npos ||
         lower.find("time_tz") != std::string::npos;
}

PathTzTest g_path_tz_test = &default_path_tz_test;

void walk_select_items(const std::vector<SelectItem>& items, const ExprVisitor& visit) {
  for (const SelectItem& s : items)
    if (s.expr) visit(**s.expr);
}

template <class T>
void opt(const std::optional<T>& x, const ExprVisitor& visit) {
  if (x) visit(**x);
}

}  // namespace

void set_path_tz_test(PathTzTest test) { g_path_tz_test = test ? test : &default_path_tz_test; }

void walk_select_exprs(const SelectStmt& s, const ExprVisitor& visit) {
  if (s.from_subquery) walk_query_exprs(*(*s.from_subquery)->query, visit);
  if (s.from_args)
    for (const Expr& a : *s.from_args) visit(a);
  if (s.from_json_table) visit(*(*s.from_json_table)->source);
  walk_select_items(s.columns, visit);
  for (const JoinClause& j : s.joins) {
    if (j.subquery) walk_query_exprs(*(*j.subquery)->query, visit);
    if (j.table.args)
      for (const Expr& a : *j.table.args) visit(a);
    opt(j.on_clause, visit);
  }
  opt(s.where_clause, visit);
  for (const OrderByItem& o : s.order_by) visit(*o.expr);
  opt(s.limit, visit);
  opt(s.offset, visit);
  for (const Expr& g : s.group_by) visit(g);
  opt(s.having, visit);
}

void walk_body_exprs(const SelectBody& b, const ExprVisitor& visit) {
  if (const auto* s = b.as<SelectStmt>()) {
    walk_select_exprs(*s, visit);
  } else if (const auto* c = b.as<CompoundSelect>()) {
    walk_body_exprs(*c->left, visit);
    walk_body_exprs(*c->right, visit);
    for (const OrderByItem& o : c->order_by) visit(*o.expr);
    opt(c->limit, visit);
    opt(c->offset, visit);
  } else if (const auto* i = b.as<InsertStmt>()) {
    if (i->returning) walk_select_items(*i->returning, visit);
    if (const auto* q = i->source.query()) {
      walk_query_exprs(*q, visit);
    } else {
      for (const auto& row : *i->source.values())
        for (const Expr& e : row) visit(e);
    }
    if (i->on_conflict && !i->on_conflict->action.do_nothing) {
      for (const Assignment& a : i->on_conflict->action.assignments) visit(a.value);
      opt(i->on_conflict->action.where_clause, visit);
    }
  } else if (const auto* u = b.as<UpdateStmt>()) {
    if (u->returning) walk_select_items(*u->returning, visit);
    for (const Assignment& a : u->assignments) visit(a.value);
    opt(u->where_clause, visit);
  } else if (const auto* d = b.as<DeleteStmt>()) {
    if (d->returning) walk_select_items(*d->returning, visit);
    opt(d->where_clause, visit);
  }
}

void walk_query_exprs(const SelectQuery& q, const ExprVisitor& visit) {
  for (const CteDefinition& c : q.ctes) walk_body_exprs(c.body, visit);
  walk_body_exprs(q.body, visit);
}

void walk_expr(const Expr& e, const ExprVisitor& visit, bool enter_queries) {
  visit(e);
  auto sub = [&](const SelectStmt& s) {
    if (enter_queries) walk_select_exprs(s, [&](const Expr& x) { walk_expr(x, visit, enter_queries); });
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ex::BinaryOp>) {
          walk_expr(*n.left, visit, enter_queries);
          walk_expr(*n.right, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::IsDistinctFrom>) {
          walk_expr(*n.left, visit, enter_queries);
          walk_expr(*n.right, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::UnaryOp> || std::is_same_v<T, ex::Cast> ||
                             std::is_same_v<T, ex::Collate>) {
          walk_expr(*n.expr, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::IsNull> || std::is_same_v<T, ex::IsNotNull>) {
          walk_expr(*n.expr, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::Function>) {
          for (const Expr& a : n.args) walk_expr(a, visit, enter_queries);
          if (n.filter) walk_expr(**n.filter, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::InSubquery>) {
          walk_expr(*n.expr, visit, enter_queries);
          sub(*n.subquery);
        } else if constexpr (std::is_same_v<T, ex::InList>) {
          walk_expr(*n.expr, visit, enter_queries);
          for (const Expr& a : n.list) walk_expr(a, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::Exists> || std::is_same_v<T, ex::ScalarSubquery>) {
          sub(*n.subquery);
        } else if constexpr (std::is_same_v<T, ex::InSet>) {
          walk_expr(*n.expr, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::Between>) {
          walk_expr(*n.expr, visit, enter_queries);
          walk_expr(*n.low, visit, enter_queries);
          walk_expr(*n.high, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::Like>) {
          walk_expr(*n.expr, visit, enter_queries);
          walk_expr(*n.pattern, visit, enter_queries);
          if (n.escape) walk_expr(**n.escape, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          if (n.operand) walk_expr(**n.operand, visit, enter_queries);
          for (const Expr& c : n.conditions) walk_expr(c, visit, enter_queries);
          if (n.else_result) walk_expr(**n.else_result, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::Coalesce>) {
          for (const Expr& a : n.args) walk_expr(a, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
          for (const Expr& a : n.elements) walk_expr(a, visit, enter_queries);
        } else if constexpr (std::is_same_v<T, ex::WindowFunction>) {
          for (const Expr& a : n.args) walk_expr(a, visit, enter_queries);
          for (const Expr& a : n.spec->partition_by) walk_expr(a, visit, enter_queries);
          for (const OrderByItem& o : n.spec->order_by) walk_expr(*o.expr, visit, enter_queries);
          if (n.spec->frame) {
            if (n.spec->frame->start.offset) walk_expr(**n.spec->frame->start.offset, visit, enter_queries);
            if (n.spec->frame->end.offset) walk_expr(**n.spec->frame->end.offset, visit, enter_queries);
          }
        } else if constexpr (std::is_same_v<T, ex::Quantified>) {
          walk_expr(*n.left, visit, enter_queries);
          if (const auto* s = std::get_if<Box<SelectStmt>>(&n.right.node))
            sub(**s);
          else
            walk_expr(*std::get<Box<Expr>>(n.right.node), visit, enter_queries);
        }
      },
      e.node);
}

void contains_subquery(const Expr& e, bool& found) {
  if (found) return;
  walk_expr(e, [&](const Expr& x) {
    if (x.is<ex::Exists>() || x.is<ex::ScalarSubquery>() || x.is<ex::InSubquery>()) found = true;
    if (const auto* q = x.as<ex::Quantified>(); q && q->right.is_subquery()) found = true;
  });
}

bool contains_subquery(const Expr& e) {
  bool found = false;
  contains_subquery(e, found);
  return found;
}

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

std::optional<std::string> text_literal_of(const Expr& e) {
  if (const auto* l = e.as<ex::Literal>(); l && l->value.is(ValueTag::Text))
    return std::string(l->value.as_text());
  if (const auto* c = e.as<ex::Collate>()) return text_literal_of(*c->expr);
  if (const auto* c = e.as<ex::Cast>(); c && c->data_type.tag == ValueTag::Text)
    return text_literal_of(*c->expr);
  return std::nullopt;
}

bool is_tz_dependent_path_literal(const Expr* e) {
  if (!e) return true;
  std::optional<std::string> t = text_literal_of(*e);
  if (!t) return true;
  return g_path_tz_test(*t);
}

bool is_tz_dependent_json_call(std::string_view n, const std::vector<Expr>& args) {
  if (n == "JSONB_PATH_EXISTS_TZ" || n == "JSONB_PATH_MATCH_TZ" || n == "JSONB_PATH_QUERY_TZ" ||
      n == "JSONB_PATH_QUERY_ARRAY_TZ" || n == "JSONB_PATH_QUERY_FIRST_TZ")
    return true;
  if (n == "JSON_VALUE" || n == "JSON_QUERY" || n == "JSON_EXISTS" || n == "JSONB_PATH_EXISTS" ||
      n == "JSONB_PATH_MATCH" || n == "JSONB_PATH_QUERY_ARRAY" || n == "JSONB_PATH_QUERY_FIRST")
    return is_tz_dependent_path_literal(args.size() >= 2 ? &args[1] : nullptr);
  return false;
}

void find_nondeterminism(const Expr& e, std::optional<Nondeterminism>& slot) {
  walk_expr(e, [&](const Expr& x) {
    if (slot) return;
    if (const auto* f = x.as<ex::Function>()) {
      std::string upper = ascii_upper(f->name);
      if (is_volatile_call(upper, f->args)) {
        slot = Nondeterminism{false, f->name};
      } else if (is_tz_dependent_json_call(upper, f->args)) {
        slot = Nondeterminism{true, {}};
      }
      return;
    }
    const auto* b = x.as<ex::BinaryOp>();
    if (!b) return;
    if (b->op == BinOp::JsonPathExistsTz || b->op == BinOp::JsonPathMatchTz) {
      slot = Nondeterminism{true, {}};
    } else if (b->op == BinOp::JsonPathExists) {
      if (is_tz_dependent_path_literal(b->right.get())) slot = Nondeterminism{true, {}};
    } else if (b->op == BinOp::JsonPathMatch) {
      auto lt = expr_result_type(*b->left);
      auto rt = expr_result_type(*b->right);
      bool left_json = !lt || lt->tag == ValueTag::Json || lt->tag == ValueTag::Jsonb;
      bool right_text = !rt || rt->tag == ValueTag::Text;
      if (left_json && right_text && is_tz_dependent_path_literal(b->right.get()))
        slot = Nondeterminism{true, {}};
    }
  });
}

Result<void, SqlError> check_deterministic(const Expr& e, std::string_view context) {
  std::optional<Nondeterminism> slot;
  find_nondeterminism(e, slot);
  if (!slot) return {};
  if (slot->tz_dependent)
    return Err{SqlError::unsupported(
        fmt::format("session-time-zone-dependent JSON path evaluation not allowed in {}", context))};
  return Err{SqlError::unsupported(
      fmt::format("volatile function {}() not allowed in {}", slot->function, context))};
}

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
    if (call.over || call.over_name)
      return Err{SqlError::unsupported(fmt::format("window functions are not allowed in {}", clause))};
    if (!call.name.empty()) {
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

bool is_aggregate_call(std::string_view name, size_t nargs) {
  if (name.empty()) return false;
  std::string n = ascii_upper(name);
  if (n == "COUNT" || n == "SUM" || n == "AVG" || n == "JSON_AGG" || n == "JSONB_AGG") return true;
  if (n == "MIN" || n == "MAX") return nargs == 1;
  if (n == "JSON_OBJECT_AGG" || n == "JSONB_OBJECT_AGG") return nargs == 2;
  return false;
}

bool expr_contains_aggregate(const Expr& e, bool count_window_calls) {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        auto any = [&](const std::vector<Expr>& xs) {
          for (const Expr& x : xs)
            if (expr_contains_aggregate(x, count_window_calls)) return true;
          return false;
        };
        auto one = [&](const Expr& x) { return expr_contains_aggregate(x, count_window_calls); };
        if constexpr (std::is_same_v<T, ex::CountStar>) {
          return true;
        } else if constexpr (std::is_same_v<T, ex::Function>) {
          return is_aggregate_call(n.name, n.args.size()) || any(n.args);
        } else if constexpr (std::is_same_v<T, ex::WindowFunction>) {
          return count_window_calls;
        } else if constexpr (std::is_same_v<T, ex::BinaryOp> || std::is_same_v<T, ex::IsDistinctFrom>) {
          return one(*n.left) || one(*n.right);
        } else if constexpr (std::is_same_v<T, ex::UnaryOp> || std::is_same_v<T, ex::IsNull> ||
                             std::is_same_v<T, ex::IsNotNull> || std::is_same_v<T, ex::Cast> ||
                             std::is_same_v<T, ex::Collate> || std::is_same_v<T, ex::InSubquery> ||
                             std::is_same_v<T, ex::InSet>) {
          return one(*n.expr);
        } else if constexpr (std::is_same_v<T, ex::InList>) {
          return one(*n.expr) || any(n.list);
        } else if constexpr (std::is_same_v<T, ex::Between>) {
          return one(*n.expr) || one(*n.low) || one(*n.high);
        } else if constexpr (std::is_same_v<T, ex::Like>) {
          return one(*n.expr) || one(*n.pattern) || (n.escape && one(**n.escape));
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          return (n.operand && one(**n.operand)) || any(n.conditions) ||
                 (n.else_result && one(**n.else_result));
        } else if constexpr (std::is_same_v<T, ex::Coalesce>) {
          return any(n.args);
        } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
          return any(n.elements);
        } else if constexpr (std::is_same_v<T, ex::Quantified>) {
          if (one(*n.left)) return true;
          if (const auto* r = std::get_if<Box<Expr>>(&n.right.node)) return one(**r);
          return false;
        } else {
          return false;
        }
      },
      e.node);
}

}  // namespace viduvurar::sql
