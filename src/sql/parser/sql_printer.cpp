#include "sql/parser/sql_printer.hpp"

#include <type_traits>

namespace viduvurar::sql::parser {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

class Printer {
 public:
  explicit Printer(std::string& out) : o_(out) {}

  void ident(const Ident& i) {
    if (i.quote == 0) {
      o_ += i.value;
      return;
    }
    o_ += i.quote;
    for (char c : i.value) {
      o_ += c;
      if (c == i.quote) o_ += c;
    }
    o_ += i.quote;
  }
  void name(const ObjectName& n) {
    for (size_t i = 0; i < n.size(); ++i) {
      if (i) o_ += '.';
      ident(n[i]);
    }
  }
  void idents(const std::vector<Ident>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) o_ += ", ";
      ident(v[i]);
    }
  }
  void literal(const Literal& l) {
    switch (l.kind) {
      case Literal::Kind::String:
        o_ += '\'';
        for (char c : l.text) {
          o_ += c;
          if (c == '\'') o_ += '\'';
        }
        o_ += '\'';
        break;
      case Literal::Kind::DollarString:
        o_ += l.tag;
        o_ += l.text;
        o_ += l.tag;
        break;
      default: o_ += l.text;
    }
  }
  void type(const TypeName& t) {
    if (!t.builtin.empty())
      o_ += t.builtin;
    else
      name(t.name);
    if (!t.modifiers.empty()) {
      o_ += '(';
      for (size_t i = 0; i < t.modifiers.size(); ++i) {
        if (i) o_ += ", ";
        o_ += t.modifiers[i];
      }
      o_ += ')';
    }
    if (t.zone == TypeName::Zone::With) o_ += " WITH TIME ZONE";
    if (t.zone == TypeName::Zone::Without) o_ += " WITHOUT TIME ZONE";
    for (int i = 0; i < t.array_dims; ++i) o_ += "[]";
  }
  void exprs(const std::vector<Expr>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) o_ += ", ";
      expr(v[i]);
    }
  }
  void order_by(const std::vector<OrderByExpr>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) o_ += ", ";
      expr(*v[i].expr);
      if (v[i].asc) o_ += *v[i].asc ? " ASC" : " DESC";
      if (v[i].nulls_first) o_ += *v[i].nulls_first ? " NULLS FIRST" : " NULLS LAST";
      if (v[i].with_fill) {
        o_ += " WITH FILL";
        if (v[i].fill_from) {
          o_ += " FROM ";
          expr(**v[i].fill_from);
        }
        if (v[i].fill_to) {
          o_ += " TO ";
          expr(**v[i].fill_to);
        }
        if (v[i].fill_step) {
          o_ += " STEP ";
          expr(**v[i].fill_step);
        }
      }
    }
  }
  void frame_bound(const FrameBound& b) {
    if (b.kind == FrameBound::Kind::CurrentRow) {
      o_ += "CURRENT ROW";
      return;
    }
    if (b.offset)
      expr(**b.offset);
    else
      o_ += "UNBOUNDED";
    o_ += b.kind == FrameBound::Kind::Preceding ? " PRECEDING" : " FOLLOWING";
  }
  void window(const WindowSpec& w) {
    o_ += '(';
    bool sp = false;
    auto space = [&] {
      if (sp) o_ += ' ';
      sp = true;
    };
    if (w.base) {
      space();
      ident(*w.base);
    }
    if (!w.partition_by.empty()) {
      space();
      o_ += "PARTITION BY ";
      exprs(w.partition_by);
    }
    if (!w.order_by.empty()) {
      space();
      o_ += "ORDER BY ";
      order_by(w.order_by);
    }
    if (w.frame) {
      space();
      const WindowFrame& f = *w.frame;
      o_ += f.units == WindowFrame::Units::Rows    ? "ROWS "
            : f.units == WindowFrame::Units::Range ? "RANGE "
                                                   : "GROUPS ";
      if (f.end) {
        o_ += "BETWEEN ";
        frame_bound(f.start);
        o_ += " AND ";
        frame_bound(*f.end);
      } else {
        frame_bound(f.start);
      }
    }
    o_ += ')';
  }
  void function_arg(const FunctionArg& a) {
    switch (a.kind) {
      case FunctionArg::Kind::Wildcard: o_ += '*'; return;
      case FunctionArg::Kind::QualifiedWildcard:
        name(a.qualifier);
        o_ += ".*";
        return;
      case FunctionArg::Kind::Expr:
        if (a.name) {
          ident(*a.name);
          o_ += ' ';
          o_ += a.named_op;
          o_ += ' ';
        }
        expr(**a.value);
        return;
    }
  }
  void function_args(const std::vector<FunctionArg>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) o_ += ", ";
      function_arg(args[i]);
    }
  }
  void call(const FunctionCall& c) {
    name(c.name);
    if (c.args_kind == FunctionCall::ArgsKind::None) return;
    if (c.parameters) {
      o_ += '(';
      function_args(*c.parameters);
      o_ += ')';
    }
    o_ += '(';
    if (c.distinct) o_ += "DISTINCT ";
    if (c.all) o_ += "ALL ";
    if (c.args_kind == FunctionCall::ArgsKind::Subquery) {
      query(**c.subquery);
    } else {
      function_args(c.args);
    }
    if (c.to_field) o_ += " TO " + *c.to_field;
    for (const ArgClause& cl : c.clauses) {
      switch (cl.kind) {
        case ArgClause::Kind::OrderBy:
          o_ += " ORDER BY ";
          order_by(cl.order_by);
          break;
        case ArgClause::Kind::Limit:
          o_ += " LIMIT ";
          expr(**cl.value);
          break;
        case ArgClause::Kind::IgnoreNulls: o_ += " IGNORE NULLS"; break;
        case ArgClause::Kind::RespectNulls: o_ += " RESPECT NULLS"; break;
        case ArgClause::Kind::Separator:
          o_ += " SEPARATOR ";
          expr(**cl.value);
          break;
        case ArgClause::Kind::OnOverflow:
          o_ += " ON OVERFLOW " + cl.word;
          if (cl.value) {
            o_ += ' ';
            expr(**cl.value);
          }
          if (!cl.tail.empty()) o_ += " " + cl.tail;
          break;
        case ArgClause::Kind::Having:
          o_ += " HAVING " + cl.word + " ";
          expr(**cl.value);
          break;
        case ArgClause::Kind::JsonNull: o_ += " " + cl.word + " ON NULL"; break;
        case ArgClause::Kind::Returning:
          o_ += " RETURNING ";
          type(*cl.type);
          break;
        case ArgClause::Kind::Using: o_ += " USING " + cl.word; break;
      }
    }
    o_ += ')';
    if (c.within_group) {
      o_ += " WITHIN GROUP (ORDER BY ";
      order_by(*c.within_group);
      o_ += ')';
    }
    if (c.filter) {
      o_ += " FILTER (WHERE ";
      expr(**c.filter);
      o_ += ')';
    }
    if (c.null_treatment == FunctionCall::NullTreatment::Ignore) o_ += " IGNORE NULLS";
    if (c.null_treatment == FunctionCall::NullTreatment::Respect) o_ += " RESPECT NULLS";
    if (c.over_name) {
      o_ += " OVER ";
      ident(*c.over_name);
    } else if (c.over) {
      o_ += " OVER ";
      window(*c.over);
    }
  }

  void json_path_steps(const std::vector<JsonPathStep>& steps, size_t from) {
    for (size_t i = from; i < steps.size(); ++i) {
      if (steps[i].index) {
        o_ += '[';
        expr(**steps[i].index);
        o_ += ']';
      } else {
        o_ += '.';
        ident(steps[i].key);
      }
    }
  }

  void expr(const Expr& e) {
    std::visit(
        Overload{
            [&](const ex::Name& n) { name(n.parts); },
            [&](const ex::Lit& l) { literal(l.value); },
            [&](const ex::TypedString& t) {
              type(*t.type);
              o_ += ' ';
              literal(t.value);
            },
            [&](const ex::Interval& iv) {
              o_ += "INTERVAL ";
              expr(*iv.value);
              if (!iv.leading_field.empty()) {
                o_ += ' ';
                o_ += iv.leading_field;
                if (iv.leading_precision) {
                  o_ += '(';
                  o_ += std::to_string(*iv.leading_precision);
                  o_ += ')';
                }
                if (!iv.last_field.empty()) {
                  o_ += " TO ";
                  o_ += iv.last_field;
                  if (iv.fractional_precision) {
                    o_ += '(';
                    o_ += std::to_string(*iv.fractional_precision);
                    o_ += ')';
                  }
                }
              }
            },
            [&](const ex::Chain& c) {
              for (size_t i = 0; i < c.operands.size(); ++i) {
                if (i) {
                  o_ += ' ';
                  o_ += c.ops[i - 1];
                  o_ += ' ';
                }
                expr(c.operands[i]);
              }
            },
            [&](const ex::Unary& u) {
              o_ += u.op;
              size_t mark = o_.size();
              expr(*u.expr);
              // Keep the operator apart from an operand that starts with an
              // operator character, a word or a quote of the same kind.
              char first = mark < o_.size() ? o_[mark] : ' ';
              bool word_op =
                  !u.op.empty() && ((u.op[0] >= 'A' && u.op[0] <= 'Z') || (u.op[0] >= 'a' && u.op[0] <= 'z'));
              bool digit = first >= '0' && first <= '9';
              if (word_op ||
                  !(digit || first == '(' || first == '\'' || first == '"' ||
                    (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
                o_.insert(mark, 1, ' ');
            },
            [&](const ex::IsTest& t) {
              expr(*t.expr);
              using K = ex::IsTest::Kind;
              static constexpr const char* kText[] = {
                  " IS NULL",      " IS NOT NULL", " IS TRUE",        " IS NOT TRUE",   " IS FALSE",
                  " IS NOT FALSE", " IS UNKNOWN",  " IS NOT UNKNOWN", " IS NORMALIZED", " IS NOT NORMALIZED"};
              o_ += kText[static_cast<int>(t.kind)];
              (void)sizeof(K);
            },
            [&](const ex::IsDistinct& d) {
              expr(*d.left);
              o_ += d.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ";
              expr(*d.right);
            },
            [&](const ex::Between& b) {
              expr(*b.expr);
              o_ += b.negated ? " NOT BETWEEN " : " BETWEEN ";
              expr(*b.low);
              o_ += " AND ";
              expr(*b.high);
            },
            [&](const ex::InList& l) {
              expr(*l.expr);
              o_ += l.negated ? " NOT IN (" : " IN (";
              exprs(l.list);
              o_ += ')';
            },
            [&](const ex::InSubquery& s) {
              expr(*s.expr);
              o_ += s.negated ? " NOT IN (" : " IN (";
              query(*s.query);
              o_ += ')';
            },
            [&](const ex::Like& l) {
              expr(*l.expr);
              if (l.negated) o_ += " NOT";
              static constexpr const char* kLike[] = {" LIKE ", " ILIKE ", " SIMILAR TO ", " REGEXP ",
                                                      " RLIKE "};
              o_ += kLike[static_cast<int>(l.kind)];
              if (l.any) o_ += "ANY ";
              expr(*l.pattern);
              if (l.escape) {
                o_ += " ESCAPE ";
                expr(**l.escape);
              }
            },
            [&](const ex::Quantified& q) {
              expr(*q.left);
              o_ += ' ';
              o_ += q.op;
              o_ += q.quant == ex::Quantified::Quant::Any    ? " ANY ("
                    : q.quant == ex::Quantified::Quant::Some ? " SOME ("
                                                             : " ALL (";
              if (const auto* sq = q.right->as<ex::Subquery>())
                query(*sq->query);
              else
                expr(*q.right);
              o_ += ')';
            },
            [&](const ex::Exists& x) {
              o_ += x.negated ? "NOT EXISTS (" : "EXISTS (";
              query(*x.query);
              o_ += ')';
            },
            [&](const ex::Subquery& s) {
              o_ += '(';
              query(*s.query);
              o_ += ')';
            },
            [&](const ex::Case& c) {
              o_ += "CASE";
              if (c.operand) {
                o_ += ' ';
                expr(**c.operand);
              }
              for (size_t i = 0; i + 1 < c.whens.size(); i += 2) {
                o_ += " WHEN ";
                expr(c.whens[i]);
                o_ += " THEN ";
                expr(c.whens[i + 1]);
              }
              if (c.else_result) {
                o_ += " ELSE ";
                expr(**c.else_result);
              }
              o_ += " END";
            },
            [&](const ex::Cast& c) {
              if (c.kind == ex::Cast::Kind::DoubleColon) {
                expr(*c.expr);
                o_ += "::";
                type(*c.type);
                return;
              }
              o_ += c.kind == ex::Cast::Kind::Cast ? "CAST(" : "TRY_CAST(";
              expr(*c.expr);
              o_ += " AS ";
              type(*c.type);
              if (c.format) {
                o_ += " FORMAT ";
                expr(**c.format);
              }
              o_ += ')';
            },
            [&](const ex::Extract& x) {
              o_ += "EXTRACT(";
              o_ += x.field;
              o_ += " FROM ";
              expr(*x.expr);
              o_ += ')';
            },
            [&](const ex::Position& p) {
              o_ += "POSITION(";
              expr(*p.needle);
              o_ += " IN ";
              expr(*p.haystack);
              o_ += ')';
            },
            [&](const ex::Substring& s) {
              o_ += "SUBSTRING(";
              expr(*s.expr);
              if (s.comma_form) {
                o_ += ", ";
                expr(**s.from);
                if (s.for_) {
                  o_ += ", ";
                  expr(**s.for_);
                }
              } else {
                if (s.from) {
                  o_ += " FROM ";
                  expr(**s.from);
                }
                if (s.for_) {
                  o_ += " FOR ";
                  expr(**s.for_);
                }
              }
              o_ += ')';
            },
            [&](const ex::Trim& t) {
              o_ += "TRIM(";
              if (t.from_form) {
                if (t.where == ex::Trim::Where::Both) o_ += "BOTH ";
                if (t.where == ex::Trim::Where::Leading) o_ += "LEADING ";
                if (t.where == ex::Trim::Where::Trailing) o_ += "TRAILING ";
                if (t.what) {
                  expr(**t.what);
                  o_ += ' ';
                }
                o_ += "FROM ";
                expr(*t.expr);
              } else {
                expr(*t.expr);
                for (const Expr& a : t.comma_args) {
                  o_ += ", ";
                  expr(a);
                }
              }
              o_ += ')';
            },
            [&](const ex::Overlay& v) {
              o_ += "OVERLAY(";
              expr(*v.expr);
              o_ += " PLACING ";
              expr(*v.what);
              o_ += " FROM ";
              expr(*v.from);
              if (v.for_) {
                o_ += " FOR ";
                expr(**v.for_);
              }
              o_ += ')';
            },
            [&](const ex::AtTimeZone& a) {
              expr(*a.ts);
              o_ += " AT TIME ZONE ";
              expr(*a.zone);
            },
            [&](const ex::Collate& c) {
              expr(*c.expr);
              o_ += " COLLATE ";
              name(c.collation);
            },
            [&](const ex::Function& f) { call(*f.call); },
            [&](const ex::Array& a) {
              o_ += a.keyword ? "ARRAY[" : "[";
              exprs(a.elems);
              o_ += ']';
            },
            [&](const ex::Subscript& s) {
              expr(*s.expr);
              o_ += '[';
              if (s.lower) expr(**s.lower);
              if (s.slice) {
                o_ += ':';
                if (s.upper) expr(**s.upper);
              }
              o_ += ']';
            },
            [&](const ex::FieldAccess& f) {
              expr(*f.expr);
              o_ += '.';
              ident(f.field);
            },
            [&](const ex::Tuple& t) {
              o_ += '(';
              exprs(t.items);
              o_ += ')';
            },
            [&](const ex::Nested& n) {
              o_ += '(';
              expr(*n.expr);
              o_ += ')';
            },
            [&](const ex::Refused& r) {
              if (r.left) {
                expr(**r.left);
                o_ += ' ';
              }
              o_ += r.text;
            },
            [&](const ex::JsonAccess& a) {
              expr(*a.base);
              o_ += ':';
              ident(a.steps[0].key);
              json_path_steps(a.steps, 1);
            },
            [&](const ex::Dictionary& d) {
              o_ += d.map ? "MAP {" : "{";
              for (size_t i = 0; i + 1 < d.entries.size(); i += 2) {
                if (i) o_ += ", ";
                expr(d.entries[i]);
                o_ += ": ";
                expr(d.entries[i + 1]);
              }
              o_ += '}';
            },
            [&](const ex::Lambda& l) {
              o_ += "LAMBDA ";
              idents(l.params);
              o_ += ": ";
              expr(*l.body);
            },
            [&](const ex::Grouping& g) {
              o_ += g.kind == ex::Grouping::Kind::Sets   ? "GROUPING SETS ("
                    : g.kind == ex::Grouping::Kind::Cube ? "CUBE ("
                                                         : "ROLLUP (";
              for (size_t i = 0; i < g.sets.size(); ++i) {
                if (i) o_ += ", ";
                o_ += '(';
                exprs(g.sets[i]);
                o_ += ')';
              }
              o_ += ')';
            },
        },
        e.node);
  }

  void wildcard_options(const std::vector<WildcardOption>& opts) {
    for (const WildcardOption& w : opts) {
      o_ += ' ';
      o_ += w.word;
      o_ += ' ';
      o_ += w.operand;
    }
  }

  void select_items(const std::vector<SelectItem>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) o_ += ", ";
      const SelectItem& it = items[i];
      switch (it.kind) {
        case SelectItem::Kind::Wildcard:
          o_ += '*';
          wildcard_options(it.wildcard_options);
          break;
        case SelectItem::Kind::QualifiedWildcard:
          name(it.qualifier);
          o_ += ".*";
          wildcard_options(it.wildcard_options);
          break;
        case SelectItem::Kind::ExprWildcard:
          expr(**it.expr);
          o_ += ".*";
          wildcard_options(it.wildcard_options);
          break;
        case SelectItem::Kind::Expr:
          expr(**it.expr);
          if (it.alias) {
            o_ += " AS ";
            ident(*it.alias);
          }
          break;
      }
    }
  }

  void alias(const std::optional<TableAlias>& a) {
    if (!a) return;
    o_ += " AS ";
    ident(a->name);
    if (!a->columns.empty()) {
      o_ += " (";
      idents(a->columns);
      o_ += ')';
    }
  }

  void json_columns(const std::vector<JsonTableColumn>& cols) {
    o_ += '(';
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) o_ += ", ";
      const JsonTableColumn& c = cols[i];
      switch (c.kind) {
        case JsonTableColumn::Kind::Ordinality:
          ident(c.name);
          o_ += " FOR ORDINALITY";
          break;
        case JsonTableColumn::Kind::Named:
          ident(c.name);
          o_ += ' ';
          type(c.type);
          if (c.exists) o_ += " EXISTS";
          o_ += " PATH ";
          literal(c.path);
          break;
        case JsonTableColumn::Kind::Nested:
          o_ += "NESTED PATH ";
          literal(c.path);
          o_ += " COLUMNS ";
          json_columns(c.columns);
          break;
      }
    }
    o_ += ')';
  }

  void factor(const TableFactor& f) {
    std::visit(Overload{
                   [&](const tf::Table& t) {
                     if (t.lateral) o_ += "LATERAL ";
                     if (t.only) o_ += "ONLY ";
                     name(t.name);
                     json_path_steps(t.json_path, 0);
                     if (t.args) {
                       o_ += '(';
                       function_args(*t.args);
                       if (t.settings) {
                         o_ += t.args->empty() ? "SETTINGS " : ", SETTINGS ";
                         exprs(*t.settings);
                       }
                       o_ += ')';
                     }
                     if (t.partitions) o_ += " PARTITION (" + *t.partitions + ")";
                     if (t.version) {
                       o_ += " FOR SYSTEM_TIME AS OF ";
                       expr(**t.version);
                     }
                     if (t.with_ordinality) o_ += " WITH ORDINALITY";
                     alias(t.alias);
                     for (const std::string& h : t.index_hints) o_ += " " + h;
                     if (t.hints) o_ += " WITH (" + *t.hints + ")";
                     if (t.tablesample) o_ += " TABLESAMPLE " + *t.tablesample + " (0)";
                   },
                   [&](const tf::Derived& d) {
                     if (d.lateral) o_ += "LATERAL ";
                     o_ += '(';
                     query(*d.query);
                     o_ += ')';
                     alias(d.alias);
                   },
                   [&](const tf::JsonTable& j) {
                     o_ += "JSON_TABLE(";
                     expr(*j.source);
                     o_ += ", ";
                     literal(j.path);
                     o_ += " COLUMNS ";
                     json_columns(j.columns);
                     o_ += ')';
                     alias(j.alias);
                   },
                   [&](const tf::NestedJoin& n) {
                     o_ += '(';
                     table_with_joins(*n.inner);
                     o_ += ')';
                     alias(n.alias);
                   },
                   [&](const tf::Other& x) {
                     if (x.base) {
                       factor(**x.base);
                       o_ += ' ';
                     }
                     o_ += x.text;
                     alias(x.alias);
                   },
                   [&](const tf::Unnest& u) {
                     o_ += "UNNEST(";
                     exprs(u.args);
                     o_ += ')';
                     if (u.with_ordinality) o_ += " WITH ORDINALITY";
                     alias(u.alias);
                   },
               },
               f.node);
  }

  void table_with_joins(const TableWithJoins& t) {
    factor(t.relation);
    for (const Join& j : t.joins) {
      o_ += ' ';
      if (j.global) o_ += "GLOBAL ";
      if (j.constraint == Join::Constraint::Natural) o_ += "NATURAL ";
      switch (j.op) {
        case Join::Op::Inner: o_ += "JOIN "; break;
        case Join::Op::Left: o_ += "LEFT JOIN "; break;
        case Join::Op::Right: o_ += "RIGHT JOIN "; break;
        case Join::Op::Full: o_ += "FULL JOIN "; break;
        case Join::Op::Cross: o_ += "CROSS JOIN "; break;
        case Join::Op::Other:
          o_ += j.other_op;
          o_ += ' ';
          break;
      }
      factor(j.relation);
      if (j.constraint == Join::Constraint::On) {
        o_ += " ON ";
        expr(**j.on);
      } else if (j.constraint == Join::Constraint::Using) {
        o_ += " USING (";
        idents(j.using_columns);
        o_ += ')';
      }
    }
  }

  void from_list(const std::vector<TableWithJoins>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) o_ += ", ";
      table_with_joins(v[i]);
    }
  }

  void select(const Select& s) {
    if (s.from_first) {
      o_ += "FROM ";
      from_list(s.from);
      if (s.no_select) {
        select_tail(s);
        return;
      }
      o_ += ' ';
    }
    o_ += "SELECT";
    if (s.hint) o_ += " " + *s.hint;
    switch (s.distinct) {
      case Select::Distinct::None: break;
      case Select::Distinct::All: o_ += " ALL"; break;
      case Select::Distinct::Distinct: o_ += " DISTINCT"; break;
      case Select::Distinct::On:
        o_ += " DISTINCT ON (";
        exprs(s.distinct_on);
        o_ += ')';
        break;
    }
    for (const std::string& m : s.modifiers) o_ += " " + m;
    if (s.top) {
      o_ += " TOP ";
      expr(**s.top);
    }
    if (s.value_mode) o_ += " AS " + *s.value_mode;
    if (!s.projection.empty()) {
      o_ += ' ';
      select_items(s.projection);
    }
    if (s.exclude) o_ += " EXCLUDE " + *s.exclude;
    if (s.into) {
      o_ += " INTO ";
      name(*s.into);
    }
    if (!s.from_first && !s.from.empty()) {
      o_ += " FROM ";
      from_list(s.from);
    }
    select_tail(s);
  }

  void select_tail(const Select& s) {
    for (const LateralView& v : s.lateral_views) {
      o_ += v.outer ? " LATERAL VIEW OUTER " : " LATERAL VIEW ";
      expr(*v.expr);
      if (v.table_alias) {
        o_ += ' ';
        ident(*v.table_alias);
      }
      for (size_t i = 0; i < v.columns.size(); ++i) {
        o_ += i ? ", " : " AS ";
        ident(v.columns[i]);
      }
    }
    if (s.prewhere) {
      o_ += " PREWHERE ";
      expr(**s.prewhere);
    }
    if (s.where) {
      o_ += " WHERE ";
      expr(**s.where);
    }
    if (s.start_with) {
      o_ += " START WITH ";
      expr(**s.start_with);
    }
    if (s.connect_by) {
      o_ += " CONNECT BY ";
      expr(**s.connect_by);
    }
    if (s.group_by_all) o_ += " GROUP BY ALL";
    if (!s.group_by.empty()) {
      o_ += " GROUP BY ";
      exprs(s.group_by);
    }
    for (const std::string& m : s.group_by_modifiers) o_ += " " + m;
    if (s.having) {
      o_ += " HAVING ";
      expr(**s.having);
    }
    if (!s.cluster_by.empty()) {
      o_ += " CLUSTER BY ";
      exprs(s.cluster_by);
    }
    if (!s.distribute_by.empty()) {
      o_ += " DISTRIBUTE BY ";
      exprs(s.distribute_by);
    }
    if (!s.sort_by.empty()) {
      o_ += " SORT BY ";
      order_by(s.sort_by);
    }
    if (!s.windows.empty()) {
      o_ += " WINDOW ";
      for (size_t i = 0; i < s.windows.size(); ++i) {
        if (i) o_ += ", ";
        ident(s.windows[i].name);
        o_ += " AS ";
        window(s.windows[i].spec);
      }
    }
    if (s.qualify) {
      o_ += " QUALIFY ";
      expr(**s.qualify);
    }
  }

  void set_expr(const SetExpr& s) {
    std::visit(Overload{
                   [&](const Select& x) { select(x); },
                   [&](const se::SetOp& x) {
                     set_expr(*x.left);
                     static constexpr const char* kOps[] = {" UNION", " INTERSECT", " EXCEPT", " MINUS"};
                     o_ += kOps[static_cast<int>(x.op)];
                     if (x.quant == se::SetOp::Quant::All) o_ += " ALL";
                     if (x.quant == se::SetOp::Quant::Distinct) o_ += " DISTINCT";
                     if (x.by_name) o_ += " BY NAME";
                     o_ += ' ';
                     set_expr(*x.right);
                   },
                   [&](const Box<Query>& q) {
                     o_ += '(';
                     query(*q);
                     o_ += ')';
                   },
                   [&](const se::Values& v) {
                     o_ += "VALUES ";
                     for (size_t i = 0; i < v.rows.size(); ++i) {
                       if (i) o_ += ", ";
                       o_ += '(';
                       exprs(v.rows[i]);
                       o_ += ')';
                     }
                   },
                   [&](const se::Table& t) {
                     o_ += "TABLE ";
                     name(t.name);
                   },
                   [&](const Box<Statement>& st) { statement(*st); },
               },
               s.node);
  }

  void query(const Query& q) {
    if (q.with) {
      o_ += "WITH ";
      if (q.with->recursive) o_ += "RECURSIVE ";
      for (size_t i = 0; i < q.with->ctes.size(); ++i) {
        if (i) o_ += ", ";
        const Cte& c = q.with->ctes[i];
        ident(c.name);
        if (!c.columns.empty()) {
          o_ += " (";
          idents(c.columns);
          o_ += ')';
        }
        o_ += " AS ";
        if (c.materialized) o_ += *c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ";
        o_ += '(';
        query(*c.query);
        o_ += ')';
        if (c.from) {
          o_ += " FROM ";
          ident(*c.from);
        }
      }
      o_ += ' ';
    }
    set_expr(*q.body);
    if (q.order_by_all) o_ += " ORDER BY ALL";
    if (!q.order_by.empty()) {
      o_ += " ORDER BY ";
      order_by(q.order_by);
    }
    if (q.interpolate) o_ += " INTERPOLATE " + *q.interpolate;
    if (q.limit_comma) {
      o_ += " LIMIT ";
      expr(**q.offset);
      o_ += ", ";
      expr(**q.limit);
    } else {
      if (q.limit_all) o_ += " LIMIT ALL";
      if (q.limit) {
        o_ += " LIMIT ";
        expr(**q.limit);
        if (!q.limit_by.empty()) {
          o_ += " BY ";
          exprs(q.limit_by);
        }
      }
      if (q.offset) {
        o_ += " OFFSET ";
        expr(**q.offset);
      }
    }
    if (q.fetch) {
      o_ += " FETCH FIRST ";
      if (q.fetch->quantity) {
        expr(**q.fetch->quantity);
        o_ += ' ';
      }
      o_ += q.fetch->with_ties ? "ROWS WITH TIES" : "ROWS ONLY";
    }
    for (const LockClause& l : q.locks) {
      static constexpr const char* kStrength[] = {" FOR UPDATE", " FOR NO KEY UPDATE", " FOR SHARE",
                                                  " FOR KEY SHARE"};
      o_ += kStrength[static_cast<int>(l.strength)];
      if (!l.of.empty()) {
        o_ += " OF ";
        for (size_t i = 0; i < l.of.size(); ++i) {
          if (i) o_ += ", ";
          name(l.of[i]);
        }
      }
      if (l.wait == LockClause::Wait::Nowait) o_ += " NOWAIT";
      if (l.wait == LockClause::Wait::SkipLocked) o_ += " SKIP LOCKED";
    }
    if (q.for_clause) o_ += " FOR " + *q.for_clause;
    if (q.settings) {
      o_ += " SETTINGS ";
      exprs(*q.settings);
    }
    if (q.format) {
      o_ += " FORMAT ";
      ident(*q.format);
    }
    for (const std::string& p : q.pipes) o_ += " |> " + p;
  }

  void assignments(const std::vector<Assignment>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) o_ += ", ";
      const Assignment& a = v[i];
      if (a.tuple) o_ += '(';
      for (size_t k = 0; k < a.targets.size(); ++k) {
        if (k) o_ += ", ";
        name(a.targets[k]);
      }
      if (a.tuple) o_ += ')';
      o_ += " = ";
      expr(*a.value);
    }
  }

  void or_policy(ConflictPolicy p) {
    static constexpr const char* kText[] = {"",          " OR REPLACE", " OR IGNORE",
                                            " OR ABORT", " OR FAIL",    " OR ROLLBACK"};
    o_ += kText[static_cast<int>(p)];
  }

  void returning(const std::optional<std::vector<SelectItem>>& r) {
    if (!r) return;
    o_ += " RETURNING ";
    select_items(*r);
  }

  void ref_action(const char* what, RefAction a) {
    static constexpr const char* kText[] = {"",        "NO ACTION", "RESTRICT",
                                            "CASCADE", "SET NULL",  "SET DEFAULT"};
    if (a == RefAction::None) return;
    o_ += what;
    o_ += kText[static_cast<int>(a)];
  }

  void foreign_ref(const ForeignRef& r) {
    name(r.table);
    if (!r.columns.empty()) {
      o_ += " (";
      idents(r.columns);
      o_ += ')';
    }
    ref_action(" ON DELETE ", r.on_delete);
    ref_action(" ON UPDATE ", r.on_update);
    if (r.deferrable) o_ += *r.deferrable ? " DEFERRABLE" : " NOT DEFERRABLE";
    if (r.initially_deferred) o_ += *r.initially_deferred ? " INITIALLY DEFERRED" : " INITIALLY IMMEDIATE";
  }

  void column_def(const ColumnDef& c) {
    ident(c.name);
    o_ += ' ';
    type(c.type);
    for (const ColumnOption& op : c.options) {
      o_ += ' ';
      if (op.constraint_name) {
        o_ += "CONSTRAINT ";
        ident(*op.constraint_name);
        o_ += ' ';
      }
      using K = ColumnOption::Kind;
      switch (op.kind) {
        case K::Null: o_ += "NULL"; break;
        case K::NotNull: o_ += "NOT NULL"; break;
        case K::Default:
          o_ += "DEFAULT ";
          expr(**op.expr);
          break;
        case K::PrimaryKey: o_ += "PRIMARY KEY"; break;
        case K::Unique: o_ += op.nulls_not_distinct ? "UNIQUE NULLS NOT DISTINCT" : "UNIQUE"; break;
        case K::References:
          o_ += "REFERENCES ";
          foreign_ref(op.ref);
          break;
        case K::Check:
          o_ += "CHECK (";
          expr(**op.expr);
          o_ += ')';
          break;
        case K::Collate:
          o_ += "COLLATE ";
          name(op.collation);
          break;
        case K::Comment:
          o_ += "COMMENT ";
          expr(**op.expr);
          break;
        case K::OnUpdate:
          o_ += "ON UPDATE ";
          expr(**op.expr);
          break;
        case K::Generated:
          o_ += op.generated_always ? "GENERATED ALWAYS AS " : "GENERATED BY DEFAULT AS ";
          if (!op.expr) {
            o_ += "IDENTITY";
            break;
          }
          o_ += '(';
          expr(**op.expr);
          o_ += ')';
          if (op.storage == ColumnOption::Storage::Stored) o_ += " STORED";
          if (op.storage == ColumnOption::Storage::Virtual) o_ += " VIRTUAL";
          break;
      }
    }
  }

  void table_constraint(const TableConstraint& c) {
    if (c.name) {
      o_ += "CONSTRAINT ";
      ident(*c.name);
      o_ += ' ';
    }
    switch (c.kind) {
      case TableConstraint::Kind::PrimaryKey:
        o_ += "PRIMARY KEY (";
        exprs(c.parts);
        o_ += ')';
        break;
      case TableConstraint::Kind::Unique:
        o_ += c.nulls_not_distinct ? "UNIQUE NULLS NOT DISTINCT (" : "UNIQUE (";
        exprs(c.parts);
        o_ += ')';
        break;
      case TableConstraint::Kind::ForeignKey:
        o_ += "FOREIGN KEY (";
        idents(c.columns);
        o_ += ") REFERENCES ";
        foreign_ref(c.ref);
        break;
      case TableConstraint::Kind::Check:
        o_ += "CHECK (";
        expr(**c.check);
        o_ += ')';
        break;
    }
  }

  void alter_op(const AlterOp& op) {
    using K = AlterOp::Kind;
    switch (op.kind) {
      case K::AddColumn:
        o_ += op.if_not_exists ? "ADD COLUMN IF NOT EXISTS " : "ADD COLUMN ";
        column_def(*op.column);
        break;
      case K::DropColumn:
        o_ += op.if_exists ? "DROP COLUMN IF EXISTS " : "DROP COLUMN ";
        idents(op.names);
        if (op.cascade) o_ += " CASCADE";
        break;
      case K::RenameColumn:
        o_ += "RENAME COLUMN ";
        ident(op.names[0]);
        o_ += " TO ";
        ident(op.new_name);
        break;
      case K::RenameTable:
        o_ += "RENAME TO ";
        name(op.new_table);
        break;
      case K::DisableTrigger:
        o_ += "DISABLE TRIGGER ";
        ident(op.names[0]);
        break;
      case K::EnableTrigger:
        o_ += "ENABLE TRIGGER ";
        ident(op.names[0]);
        break;
      case K::EnableAlwaysTrigger:
        o_ += "ENABLE ALWAYS TRIGGER ";
        ident(op.names[0]);
        break;
      case K::EnableReplicaTrigger:
        o_ += "ENABLE REPLICA TRIGGER ";
        ident(op.names[0]);
        break;
      case K::AddConstraint:
        o_ += "ADD ";
        table_constraint(*op.constraint);
        break;
      case K::DropConstraint:
        o_ += op.if_exists ? "DROP CONSTRAINT IF EXISTS " : "DROP CONSTRAINT ";
        ident(op.names[0]);
        if (op.cascade) o_ += " CASCADE";
        break;
      case K::AlterColumnSetNotNull:
        o_ += "ALTER COLUMN ";
        ident(op.names[0]);
        o_ += " SET NOT NULL";
        break;
      case K::AlterColumnDropNotNull:
        o_ += "ALTER COLUMN ";
        ident(op.names[0]);
        o_ += " DROP NOT NULL";
        break;
      case K::AlterColumnSetDefault:
        o_ += "ALTER COLUMN ";
        ident(op.names[0]);
        o_ += " SET DEFAULT ";
        expr(**op.expr);
        break;
      case K::AlterColumnDropDefault:
        o_ += "ALTER COLUMN ";
        ident(op.names[0]);
        o_ += " DROP DEFAULT";
        break;
      case K::AlterColumnType:
        o_ += "ALTER COLUMN ";
        ident(op.names[0]);
        o_ += " TYPE ";
        type(*op.type);
        break;
    }
  }

  void statement(const Statement& s) {
    std::visit(Overload{
                   [&](const Box<Query>& q) { query(*q); },
                   [&](const st::Insert& x) {
                     o_ += x.replace_into ? "REPLACE" : "INSERT";
                     if (x.hint) o_ += " " + *x.hint;
                     if (x.priority) o_ += " " + *x.priority;
                     if (!x.replace_into) or_policy(x.or_policy);
                     if (x.ignore) o_ += " IGNORE";
                     o_ += x.overwrite ? " OVERWRITE TABLE " : " INTO ";
                     if (x.table_function_args) o_ += "TABLE FUNCTION ";
                     name(x.table);
                     if (x.table_function_args) {
                       o_ += '(';
                       function_args(*x.table_function_args);
                       o_ += ')';
                     }
                     if (x.alias) {
                       o_ += " AS ";
                       ident(*x.alias);
                     }
                     if (x.partition) {
                       o_ += " PARTITION (";
                       exprs(*x.partition);
                       o_ += ')';
                     }
                     if (!x.columns.empty()) {
                       o_ += " (";
                       idents(x.columns);
                       o_ += ')';
                     }
                     if (x.settings) {
                       o_ += " SETTINGS ";
                       exprs(*x.settings);
                     }
                     if (x.format) {
                       o_ += " FORMAT ";
                       ident(*x.format);
                     } else if (x.source) {
                       o_ += ' ';
                       query(**x.source);
                       if (x.row_alias) {
                         o_ += " AS ";
                         ident(*x.row_alias);
                       }
                     } else if (x.set) {
                       o_ += " SET ";
                       assignments(*x.set);
                     } else {
                       o_ += " DEFAULT VALUES";
                     }
                     if (x.on_conflict) {
                       const OnConflict& oc = *x.on_conflict;
                       o_ += " ON CONFLICT";
                       if (oc.target == OnConflict::Target::Columns) {
                         o_ += " (";
                         idents(oc.columns);
                         o_ += ')';
                       } else if (oc.target == OnConflict::Target::Constraint) {
                         o_ += " ON CONSTRAINT ";
                         name(oc.constraint);
                       }
                       if (oc.do_nothing) {
                         o_ += " DO NOTHING";
                       } else {
                         o_ += " DO UPDATE SET ";
                         assignments(oc.assignments);
                         if (oc.where) {
                           o_ += " WHERE ";
                           expr(**oc.where);
                         }
                       }
                     }
                     if (x.on_duplicate) {
                       o_ += " ON DUPLICATE KEY UPDATE ";
                       assignments(*x.on_duplicate);
                     }
                     returning(x.returning);
                   },
                   [&](const st::Update& x) {
                     o_ += "UPDATE";
                     if (x.hint) o_ += " " + *x.hint;
                     or_policy(x.or_policy);
                     o_ += ' ';
                     table_with_joins(x.table);
                     o_ += " SET ";
                     assignments(x.assignments);
                     if (x.from) {
                       o_ += " FROM ";
                       from_list(*x.from);
                     }
                     if (x.where) {
                       o_ += " WHERE ";
                       expr(**x.where);
                     }
                     returning(x.returning);
                     if (x.limit) {
                       o_ += " LIMIT ";
                       expr(**x.limit);
                     }
                   },
                   [&](const st::Delete& x) {
                     o_ += "DELETE ";
                     if (x.hint) o_ += *x.hint + " ";
                     for (size_t i = 0; i < x.targets.size(); ++i) {
                       o_ += i ? ", " : "";
                       name(x.targets[i]);
                     }
                     if (!x.targets.empty()) o_ += ' ';
                     o_ += "FROM ";
                     from_list(x.from);
                     if (x.using_) {
                       o_ += " USING ";
                       from_list(*x.using_);
                     }
                     if (x.where) {
                       o_ += " WHERE ";
                       expr(**x.where);
                     }
                     returning(x.returning);
                     if (!x.order_by.empty()) {
                       o_ += " ORDER BY ";
                       order_by(x.order_by);
                     }
                     if (x.limit) {
                       o_ += " LIMIT ";
                       expr(**x.limit);
                     }
                   },
                   [&](const st::CreateTable& x) {
                     o_ += "CREATE ";
                     if (x.or_replace) o_ += "OR REPLACE ";
                     if (x.temporary) o_ += "TEMPORARY ";
                     o_ += "TABLE ";
                     if (x.if_not_exists) o_ += "IF NOT EXISTS ";
                     name(x.name);
                     if (x.as_query) {
                       o_ += " AS ";
                       query(**x.as_query);
                       return;
                     }
                     o_ += " (";
                     bool first = true;
                     for (const ColumnDef& c : x.columns) {
                       if (!first) o_ += ", ";
                       first = false;
                       column_def(c);
                     }
                     for (const TableConstraint& c : x.constraints) {
                       if (!first) o_ += ", ";
                       first = false;
                       table_constraint(c);
                     }
                     o_ += ')';
                     if (x.strict) o_ += " STRICT";
                     if (x.without_rowid) o_ += x.strict ? ", WITHOUT ROWID" : " WITHOUT ROWID";
                   },
                   [&](const st::CreateIndex& x) {
                     o_ += x.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
                     if (x.concurrently) o_ += "CONCURRENTLY ";
                     if (x.if_not_exists) o_ += "IF NOT EXISTS ";
                     if (x.name) {
                       name(*x.name);
                       o_ += ' ';
                     }
                     o_ += "ON ";
                     name(x.table);
                     if (x.using_) {
                       o_ += " USING ";
                       ident(*x.using_);
                     }
                     o_ += " (";
                     for (size_t i = 0; i < x.parts.size(); ++i) {
                       if (i) o_ += ", ";
                       const IndexPart& p = x.parts[i];
                       expr(*p.expr);
                       if (p.opclass) {
                         o_ += ' ';
                         name(*p.opclass);
                       }
                       if (p.asc) o_ += *p.asc ? " ASC" : " DESC";
                       if (p.nulls_first) o_ += *p.nulls_first ? " NULLS FIRST" : " NULLS LAST";
                     }
                     o_ += ')';
                     if (!x.include.empty()) {
                       o_ += " INCLUDE (";
                       idents(x.include);
                       o_ += ')';
                     }
                     if (x.nulls_not_distinct) o_ += " NULLS NOT DISTINCT";
                     if (!x.with.empty()) {
                       o_ += " WITH (";
                       exprs(x.with);
                       o_ += ')';
                     }
                     if (x.where) {
                       o_ += " WHERE ";
                       expr(**x.where);
                     }
                   },
                   [&](const st::CreateView& x) {
                     o_ += "CREATE ";
                     if (x.or_replace) o_ += "OR REPLACE ";
                     if (x.temporary) o_ += "TEMPORARY ";
                     if (x.materialized) o_ += "MATERIALIZED ";
                     o_ += "VIEW ";
                     if (x.if_not_exists) o_ += "IF NOT EXISTS ";
                     name(x.name);
                     if (!x.columns.empty()) {
                       o_ += " (";
                       idents(x.columns);
                       o_ += ')';
                     }
                     o_ += " AS ";
                     query(*x.query);
                   },
                   [&](const st::Drop& x) {
                     static constexpr const char* kObj[] = {
                         "DROP TABLE ", "DROP VIEW ", "DROP MATERIALIZED VIEW ", "DROP INDEX ", "DROP "};
                     o_ += kObj[static_cast<int>(x.object)];
                     if (x.object == st::Drop::Object::Other) o_ += x.other + " ";
                     if (x.if_exists) o_ += "IF EXISTS ";
                     for (size_t i = 0; i < x.names.size(); ++i) {
                       if (i) o_ += ", ";
                       name(x.names[i]);
                     }
                     if (x.cascade) o_ += " CASCADE";
                     if (x.restrict) o_ += " RESTRICT";
                   },
                   [&](const st::DropTrigger& x) {
                     o_ += "DROP TRIGGER ";
                     if (x.if_exists) o_ += "IF EXISTS ";
                     name(x.name);
                     if (x.table) {
                       o_ += " ON ";
                       name(*x.table);
                     }
                     if (x.cascade) o_ += " CASCADE";
                     if (x.restrict) o_ += " RESTRICT";
                   },
                   [&](const st::Truncate& x) {
                     o_ += "TRUNCATE TABLE";
                     if (x.if_exists) o_ += " IF EXISTS";
                     if (x.only) o_ += " ONLY";
                     for (size_t i = 0; i < x.tables.size(); ++i) {
                       o_ += i ? ", " : " ";
                       name(x.tables[i]);
                     }
                     if (x.partition) {
                       o_ += " PARTITION (";
                       exprs(*x.partition);
                       o_ += ')';
                     }
                     if (x.on_cluster) {
                       o_ += " ON CLUSTER ";
                       ident(*x.on_cluster);
                     }
                     if (x.identity == st::Truncate::Identity::Restart) o_ += " RESTART IDENTITY";
                     if (x.identity == st::Truncate::Identity::Continue) o_ += " CONTINUE IDENTITY";
                     if (x.cascade) o_ += " CASCADE";
                     if (x.restrict) o_ += " RESTRICT";
                   },
                   [&](const st::AlterTable& x) {
                     o_ += "ALTER TABLE ";
                     if (x.if_exists) o_ += "IF EXISTS ";
                     if (x.only) o_ += "ONLY ";
                     name(x.name);
                     for (size_t i = 0; i < x.ops.size(); ++i) {
                       o_ += i ? ", " : " ";
                       alter_op(x.ops[i]);
                     }
                   },
                   [&](const st::CreateTrigger& x) {
                     o_ += x.or_replace ? "CREATE OR REPLACE TRIGGER " : "CREATE TRIGGER ";
                     name(x.name);
                     using T = st::CreateTrigger::Timing;
                     if (x.timing == T::Before) o_ += " BEFORE";
                     if (x.timing == T::After) o_ += " AFTER";
                     if (x.timing == T::InsteadOf) o_ += " INSTEAD OF";
                     for (size_t i = 0; i < x.events.size(); ++i) {
                       o_ += i ? " OR " : " ";
                       const TriggerEvent& e = x.events[i];
                       static constexpr const char* kEv[] = {"INSERT", "UPDATE", "DELETE", "TRUNCATE"};
                       o_ += kEv[static_cast<int>(e.kind)];
                       if (!e.columns.empty()) {
                         o_ += " OF ";
                         idents(e.columns);
                       }
                     }
                     o_ += " ON ";
                     name(x.table);
                     if (!x.referencing.empty()) {
                       o_ += " REFERENCING";
                       for (const TriggerReferencing& r : x.referencing) {
                         o_ += r.is_new ? " NEW TABLE AS " : " OLD TABLE AS ";
                         name(r.name);
                       }
                     }
                     if (x.for_each == st::CreateTrigger::ForEach::Row) o_ += " FOR EACH ROW";
                     if (x.for_each == st::CreateTrigger::ForEach::Statement) o_ += " FOR EACH STATEMENT";
                     if (x.when) {
                       o_ += " WHEN ";
                       expr(**x.when);
                     }
                     if (x.execute) {
                       o_ += " EXECUTE FUNCTION ";
                       call(*x.execute);
                     } else {
                       o_ += " BEGIN ";
                       for (const Statement& b : x.body) {
                         statement(b);
                         o_ += "; ";
                       }
                       o_ += "END";
                     }
                   },
                   [&](const st::Begin& x) {
                     if (x.start_transaction) {
                       o_ += "START TRANSACTION";
                     } else {
                       static constexpr const char* kMod[] = {"BEGIN", "BEGIN DEFERRED", "BEGIN IMMEDIATE",
                                                              "BEGIN EXCLUSIVE"};
                       o_ += kMod[static_cast<int>(x.modifier)];
                       o_ += " TRANSACTION";
                     }
                     for (size_t i = 0; i < x.modes.size(); ++i) {
                       o_ += i ? ", " : " ";
                       o_ += x.modes[i];
                     }
                   },
                   [&](const st::Commit& x) { o_ += x.chain ? "COMMIT AND CHAIN" : "COMMIT"; },
                   [&](const st::Rollback& x) {
                     o_ += x.chain ? "ROLLBACK AND CHAIN" : "ROLLBACK";
                     if (x.savepoint) {
                       o_ += " TO SAVEPOINT ";
                       ident(*x.savepoint);
                     }
                   },
                   [&](const st::Savepoint& x) {
                     o_ += "SAVEPOINT ";
                     ident(x.name);
                   },
                   [&](const st::Release& x) {
                     o_ += "RELEASE SAVEPOINT ";
                     ident(x.name);
                   },
                   [&](const st::SetVariable& x) {
                     o_ += "SET ";
                     if (x.local) o_ += "LOCAL ";
                     if (x.session) o_ += "SESSION ";
                     name(x.name);
                     o_ += " = ";
                     exprs(x.values);
                   },
                   [&](const st::SetTimeZone& x) {
                     o_ += x.local ? "SET LOCAL TIME ZONE " : "SET TIME ZONE ";
                     expr(*x.value);
                   },
                   [&](const st::Explain& x) {
                     static constexpr const char* kWord[] = {"EXPLAIN", "DESCRIBE", "DESC"};
                     o_ += kWord[static_cast<int>(x.word)];
                     if (x.options) {
                       o_ += " (";
                       for (size_t i = 0; i < x.options->size(); ++i) {
                         if (i) o_ += ", ";
                         ident((*x.options)[i].name);
                         if ((*x.options)[i].value) {
                           o_ += ' ';
                           expr(**(*x.options)[i].value);
                         }
                       }
                       o_ += ')';
                     }
                     if (x.analyze) o_ += " ANALYZE";
                     if (x.verbose) o_ += " VERBOSE";
                     if (x.query_plan) o_ += " QUERY PLAN";
                     if (x.estimate) o_ += " ESTIMATE";
                     if (x.format) o_ += " " + *x.format;
                     o_ += ' ';
                     statement(*x.inner);
                   },
                   [&](const st::Other& x) {
                     for (size_t i = 0; i < x.tokens.size(); ++i) {
                       if (i) o_ += ' ';
                       o_ += x.tokens[i];
                     }
                   },
               },
               s.node);
  }

 private:
  std::string& o_;
};

}  // namespace

void write_sql(std::string& out, const Statement& s) { Printer(out).statement(s); }
void write_sql(std::string& out, const Query& q) { Printer(out).query(q); }
void write_sql(std::string& out, const Expr& e) { Printer(out).expr(e); }

std::string to_sql(const Statement& s) {
  std::string o;
  write_sql(o, s);
  return o;
}
std::string to_sql(const Query& q) {
  std::string o;
  write_sql(o, q);
  return o;
}
std::string to_sql(const Expr& e) {
  std::string o;
  write_sql(o, e);
  return o;
}
std::string to_sql(const TypeName& t) {
  std::string o;
  Printer(o).type(t);
  return o;
}
std::string to_sql(const Literal& l) {
  std::string o;
  Printer(o).literal(l);
  return o;
}
std::string to_sql(const ObjectName& n) {
  std::string o;
  Printer(o).name(n);
  return o;
}
std::string to_sql(const Ident& i) {
  std::string o;
  Printer(o).ident(i);
  return o;
}
std::string to_sql(const AlterOp& op) {
  std::string o;
  Printer(o).alter_op(op);
  return o;
}
std::string to_sql(const FunctionArg& a) {
  std::string o;
  Printer(o).function_arg(a);
  return o;
}

}  // namespace viduvurar::sql::parser
