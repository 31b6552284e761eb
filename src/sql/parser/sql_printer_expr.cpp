// The canonical text of expressions: operators, calls with their own syntax,
// function calls with FILTER and OVER, window definitions and frames.
#include "sql/parser/sql_printer_impl.hpp"

namespace viduvurar::sql::parser::detail {

// Turns expression trees into SQL text by recursive descent, appending to the string shared
// through o_. expr dispatches on the node type and calls itself for operands, call for functions
// and query for subqueries; call in turn uses the helpers for arguments, ordering and windows. No
// parentheses are added for operator precedence: grouping appears only where the tree holds a node
// that prints it, or where the syntax itself demands brackets. Optional parts print nothing when
// unset, so a default stays distinct from the same choice spelled out.
void Printer::exprs(const std::vector<Expr>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o_ += ", ";
    expr(v[i]);
  }
}

// Direction and null placement have three states: unset prints nothing, otherwise the flag picks
// the word. With asc false and nulls_first unset, x becomes x DESC. The fill bounds are looked at
// only when with_fill is set.
void Printer::order_by(const std::vector<OrderByExpr>& v) {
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

// A missing offset stands for UNBOUNDED, so Preceding without one gives UNBOUNDED PRECEDING and
// with offset 2 gives 2 PRECEDING. CurrentRow returns first and ignores any offset.
void Printer::frame_bound(const FrameBound& b) {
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

void Printer::window(const WindowSpec& w) {
  o_ += '(';
  bool sp = false;
  // Called before each part that is present. The first call only sets the flag and later ones
  // write a blank, so no combination of parts leaves a stray space after the opening parenthesis,
  // and an empty spec prints as ().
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
    // Without an end bound the short form is kept, as in ROWS 1 PRECEDING. It is not widened to
    // BETWEEN ... AND CURRENT ROW, because that would come back from a parse as a frame with an
    // end.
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

void Printer::function_arg(const FunctionArg& a) {
  switch (a.kind) {
    case FunctionArg::Kind::Wildcard: o_ += '*'; return;
    case FunctionArg::Kind::QualifiedWildcard:
      name(a.qualifier);
      o_ += ".*";
      return;
    case FunctionArg::Kind::Expr:
      // A named argument keeps the operator it was stored with, so name a, operator => and value 1
      // print as a => 1. The value must be set for this kind, as it is dereferenced without a
      // test.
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

void Printer::function_args(const std::vector<FunctionArg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) o_ += ", ";
    function_arg(args[i]);
  }
}

void Printer::call(const FunctionCall& c) {
  name(c.name);
  // A call without an argument list prints as a bare name, and nothing after this point is printed
  // for it, including FILTER and OVER. An empty list is a different case and still gets its
  // parentheses, as in f().
  if (c.args_kind == FunctionCall::ArgsKind::None) return;
  // Parameters form a separate list in front of the arguments: name f, parameter 0.5 and argument
  // x give f(0.5)(x).
  if (c.parameters) {
    o_ += '(';
    function_args(*c.parameters);
    o_ += ')';
  }
  o_ += '(';
  if (c.distinct) o_ += "DISTINCT ";
  if (c.all) o_ += "ALL ";
  // The subquery takes the place of the argument list and shares the call's own parentheses,
  // giving f(SELECT 1), since query adds none.
  if (c.args_kind == FunctionCall::ArgsKind::Subquery) {
    query(**c.subquery);
  } else {
    function_args(c.args);
  }
  if (c.to_field) o_ += " TO " + *c.to_field;
  // These clauses belong inside the parentheses and keep their stored order. Kinds that
  // dereference value or type need that member set; OnOverflow is the one that tests value first.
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
  // This null treatment follows the closing parenthesis and is separate from the IgnoreNulls and
  // RespectNulls clauses inside it. Keeping two places in the tree lets f(x IGNORE NULLS) and f(x)
  // IGNORE NULLS each print in their own form.
  if (c.null_treatment == FunctionCall::NullTreatment::Ignore) o_ += " IGNORE NULLS";
  if (c.null_treatment == FunctionCall::NullTreatment::Respect) o_ += " RESPECT NULLS";
  // A window name prints bare, as in OVER w, whereas window always writes parentheses, as in OVER
  // (w). If both members were set, the name would win.
  if (c.over_name) {
    o_ += " OVER ";
    ident(*c.over_name);
  } else if (c.over) {
    o_ += " OVER ";
    window(*c.over);
  }
}

// Prints the steps from position from onward, so a caller can write the leading steps itself:
// JsonAccess passes 1 after printing the first key, and a table factor passes 0. An index step
// becomes [expr] and a key step becomes .key.
void Printer::json_path_steps(const std::vector<JsonPathStep>& steps, size_t from) {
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

// Visits the node with one lambda per alternative. There is no catch-all, so a node type added to
// the variant without a lambda here fails to compile. Lambdas may append to o_ freely, but must
// not keep pointers into it across nested calls, since growth can move its buffer.
void Printer::expr(const Expr& e) {
  std::visit(Overload{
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
                   // The qualifiers nest: a precision or a last field is printed only if the
                   // leading field is present, and the fractional precision only with a last
                   // field. Value '1', DAY, precision 3, SECOND and precision 2 give INTERVAL '1'
                   // DAY(3) TO SECOND(2).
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
                   // A chain is kept flat, with ops[i - 1] standing between operands i - 1 and i,
                   // so there must be at least one operator fewer than operands. Operands a, b, c
                   // with operators + and - give a + b - c.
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
                   // The operand's first character is known only once it has been printed, so its
                   // start is remembered as an index and a blank is inserted there afterwards if
                   // needed. An index stays valid when the string reallocates.
                   size_t mark = o_.size();
                   expr(*u.expr);
                   // Keep the operator apart from an operand that starts with an
                   // operator character, a word or a quote of the same kind.
                   char first = mark < o_.size() ? o_[mark] : ' ';
                   bool word_op = !u.op.empty() &&
                                  ((u.op[0] >= 'A' && u.op[0] <= 'Z') || (u.op[0] >= 'a' && u.op[0] <= 'z'));
                   bool digit = first >= '0' && first <= '9';
                   // A symbol operator stays attached to a digit, letter, underscore, quote or
                   // opening parenthesis, so - with 5 gives -5. With the operand -5 the first
                   // character is -, and the blank gives - -5; without it the text would start a
                   // -- comment. Word operators get the blank in all cases, as in NOT a.
                   if (word_op ||
                       !(digit || first == '(' || first == '\'' || first == '"' ||
                         (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
                     o_.insert(mark, 1, ' ');
                 },
                 [&](const ex::IsTest& t) {
                   expr(*t.expr);
                   using K = ex::IsTest::Kind;
                   // Indexed by the numeric value of the enum, so the entries must stay in the
                   // order of ex::IsTest::Kind, and a new kind needs its text at the matching
                   // position.
                   static constexpr const char* kText[] = {
                       " IS NULL",       " IS NOT NULL",      " IS TRUE",    " IS NOT TRUE",
                       " IS FALSE",      " IS NOT FALSE",     " IS UNKNOWN", " IS NOT UNKNOWN",
                       " IS NORMALIZED", " IS NOT NORMALIZED"};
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
                   // query writes no parentheses around itself, so each construct that embeds one
                   // supplies them, here as part of the IN text.
                   query(*s.query);
                   o_ += ')';
                 },
                 [&](const ex::Like& l) {
                   expr(*l.expr);
                   if (l.negated) o_ += " NOT";
                   // The order must follow the kind enum, which serves as the index. The leading
                   // blank also separates the word from a NOT printed just before, giving a NOT
                   // LIKE b.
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
                   // A Subquery node would print its own parentheses, so its query is printed
                   // directly inside the ones already opened: = ANY (SELECT 1), not = ANY ((SELECT
                   // 1)). Other operands, such as an array, go through expr.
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
                   // Conditions and results alternate in one flat vector: a, 1, b, 2 prints WHEN a
                   // THEN 1 WHEN b THEN 2. The bound i + 1 < size keeps the access to the result
                   // in range and passes over an unpaired last element.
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
                   // The two spellings of a cast stay apart, so x::INT is not turned into CAST(x
                   // AS INT). This form returns early and has no place for a FORMAT clause.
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
                   // The comma form needs from to be set, because its position gives it meaning.
                   // In the keyword form either part may be absent, so SUBSTRING(s FOR 3) is
                   // possible.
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
                   // The keyword form writes FROM even when neither a side nor a trim string is
                   // given. Side Both, string 'x' and source s give TRIM(BOTH 'x' FROM s); the
                   // other form lists the source first, as in TRIM(s, 'x').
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
                   // The colon depends on slice and not on the bounds, so open ends survive:
                   // a[1:], a[:3] and a[:] differ from the plain index a[1].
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
                   // Parentheses around a single expression are a node of their own. This is what
                   // preserves grouping such as (a + b) * c, as chains add none.
                   o_ += '(';
                   expr(*n.expr);
                   o_ += ')';
                 },
                 [&](const ex::Refused& r) {
                   // The stored text is copied without any quoting or spacing changes, after the
                   // left operand if there is one.
                   if (r.left) {
                     expr(**r.left);
                     o_ += ' ';
                   }
                   o_ += r.text;
                 },
                 [&](const ex::JsonAccess& a) {
                   expr(*a.base);
                   o_ += ':';
                   // The first step is introduced by a colon and must be a key, and the list must
                   // not be empty. Keys b and c followed by index 0 on base a give a:b.c[0].
                   ident(a.steps[0].key);
                   json_path_steps(a.steps, 1);
                 },
                 [&](const ex::Dictionary& d) {
                   o_ += d.map ? "MAP {" : "{";
                   // Keys and values alternate in one vector, as in Case. Since i moves by two,
                   // the separator test still holds only from the second pair on: k, 1, m, 2 gives
                   // {k: 1, m: 2}.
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
                   // Each set gets its own parentheses even with a single column, so sets of a and
                   // of b, c print as ROLLUP ((a), (b, c)). An empty set becomes (), which in
                   // GROUPING SETS denotes the grand total.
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

}  // namespace viduvurar::sql::parser::detail
