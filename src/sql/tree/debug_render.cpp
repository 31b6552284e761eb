/*
 * Turns the engine's statement, query, expression and planner-key trees into one line of
 * structural text, appended to a string the caller supplies. One renderer class holds a reference
 * to that string and has an overload of v for each kind of value it can write; the overloads call
 * each other recursively, so a tree is written depth first, in a single pass. Helpers for records,
 * wrapped variants and single payloads supply the braces, parentheses and commas, while generic
 * overloads handle boxes, optionals, vectors and pairs. The free functions at the end build a
 * temporary renderer for each call, so no state outlives a call except the text itself. Two
 * parallel tables give an operator's name and its SQL spelling.
 */
#include "sql/tree/debug_render.hpp"

#include <fmt/format.h>

#include "sql/types/debug_text.hpp"

namespace viduvurar::sql {

namespace {

// Indexed by the numeric value of BinOp, so the entries must stay in the enum's declaration order
// and number kBinOpCount (31). JsonGet, for example, has the value 14 and picks the fifteenth
// entry. An operator inserted in the middle of the enum must go into the same place here, or each
// later operator prints under its neighbour's name.
constexpr const char* kBinOpNames[] = {"Add",
                                       "Sub",
                                       "Mul",
                                       "Div",
                                       "Mod",
                                       "Eq",
                                       "NotEq",
                                       "Lt",
                                       "Gt",
                                       "LtEq",
                                       "GtEq",
                                       "And",
                                       "Or",
                                       "Concat",
                                       "JsonGet",
                                       "JsonGetText",
                                       "JsonPath",
                                       "JsonPathText",
                                       "JsonContains",
                                       "JsonContainedBy",
                                       "JsonHasKey",
                                       "JsonHasAnyKey",
                                       "JsonHasAllKeys",
                                       "JsonDeletePath",
                                       "JsonPathExists",
                                       "JsonPathMatch",
                                       "JsonPathExistsTz",
                                       "JsonPathMatchTz",
                                       "VectorL2",
                                       "VectorInner",
                                       "VectorCosine"};
// Runs parallel to kBinOpNames under the same ordering rule: index 14 is "->" here and "JsonGet"
// there. The two "_tz" entries keep the Tz variants apart from the plain "@?" and "@@".
constexpr const char* kBinOpSql[] = {
    "+",  "-",   "*",  "/",  "%", "=",  "<>", "<",  ">",  "<=", ">=",    "AND",   "OR",  "||",  "->", "->>",
    "#>", "#>>", "@>", "<@", "?", "?|", "?&", "#-", "@?", "@@", "@?_tz", "@@_tz", "<->", "<#>", "<=>"};

// Overload resolution on v selects the format from the static type of the argument. Because member
// bodies are compiled once the class is complete, overloads can call others declared further down,
// which the mutual recursion between expressions and queries depends on. A field whose type has no
// overload fails to compile.
class R {
 public:
  explicit R(std::string& out) : o(out) {}
  // Refers to the caller's string, which must outlive the renderer. Text is only ever appended, so
  // whatever the string held before stays in front.
  std::string& o;

  // ---- primitives
  void v(bool b) { o += b ? "true" : "false"; }
  void v(std::uint64_t n) { o += std::to_string(n); }
  void v(std::int32_t n) { o += std::to_string(n); }
  // std::to_string has no overload for eight-bit integers, so the value is promoted to int and
  // comes out as decimal digits; streaming it would have written a character instead.
  void v(std::uint8_t n) { o += std::to_string(n); }
  // Only a std::string reaches this overload. A string literal passed to v would convert to bool
  // and print "true", so fixed words have to be appended to o directly.
  void v(const std::string& s) { append_debug_string(o, s); }
  void v(const Value& x) { sql::append_debug(o, x); }
  void v(DataType t) { o += debug_string(t); }
  void v(Collation c) { o += debug_string(c); }
  // The enumerator is used as an unchecked index, so op must be one of the declared operators.
  void v(BinOp op) { o += kBinOpNames[static_cast<int>(op)]; }
  void v(UnaryOpKind k) { o += k == UnaryOpKind::Neg ? "Neg" : "Not"; }
  void v(Quantifier q) { o += q == Quantifier::Any ? "Any" : "All"; }
  // A value that is neither Rows nor Range prints as Groups, so a further unit would need its own
  // case here.
  void v(FrameUnits u) { o += u == FrameUnits::Rows ? "Rows" : u == FrameUnits::Range ? "Range" : "Groups"; }
  void v(JoinType t) {
    // Indexed by the enumerator's value: the order of these names must follow the declaration of
    // JoinType. The other local name tables in this class carry the same obligation towards their
    // enums.
    static constexpr const char* k[] = {"Inner", "Cross", "Left", "Right", "FullOuter"};
    o += k[static_cast<int>(t)];
  }
  void v(SetOperator s) {
    static constexpr const char* k[] = {"Union", "Intersect", "Except"};
    o += k[static_cast<int>(s)];
  }
  // Writes the raw bit mask in decimal rather than the family names: kDate (0x01) together with
  // kText (0x10) gives "ConversionFamilies(17)".
  void v(ConversionFamilies f) {
    o += "ConversionFamilies(";
    o += std::to_string(f.bits);
    o += ')';
  }
  // A box leaves no trace in the text; the owned value is written as if it were stored inline.
  template <class T>
  void v(const Box<T>& b) {
    v(*b);
  }
  // Keeps "absent" apart from "present but false": for nulls_first the three states are "None",
  // "Some(false)" and "Some(true)". An optional box prints as Some(...) around the boxed value,
  // since the box itself adds nothing.
  template <class T>
  void v(const std::optional<T>& x) {
    if (!x) {
      o += "None";
      return;
    }
    o += "Some(";
    v(*x);
    o += ')';
  }
  // The separator goes before each element except the first, so an empty vector gives "[]" and a
  // single element has no comma.
  template <class T>
  void v(const std::vector<T>& xs) {
    o += '[';
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) o += ", ";
      v(xs[i]);
    }
    o += ']';
  }
  template <class A, class B>
  void v(const std::pair<A, B>& p) {
    o += '(';
    v(p.first);
    o += ", ";
    v(p.second);
    o += ')';
  }

  // A record: name { f1: v1, f2: v2 }.
  struct Rec {
    // Both members serve the chained calls: the reference reaches the shared output, and the flag
    // tells the first field, which takes no comma, from later ones.
    R& r;
    bool first = true;
    // Writes the opening part at construction, while the destructor writes the closing brace. Used
    // as an unnamed temporary, the record therefore closes at the semicolon that ends the chain of
    // f calls. A Rec kept in a named variable would stay open until the end of its scope, and text
    // written in between would land inside the braces.
    Rec(R& r_, const char* name) : r(r_) {
      r.o += name;
      r.o += " { ";
    }
    template <class T>
    Rec& f(const char* field, const T& value) {
      // The comma is written before the value is rendered, and a nested record is opened and
      // closed entirely within r.v(value), so inner and outer braces cannot interleave.
      if (!first) r.o += ", ";
      first = false;
      r.o += field;
      r.o += ": ";
      r.v(value);
      // Returning the same object by reference keeps the chain on one Rec; returning a copy would
      // run the destructor, and so write the closing brace, more than once.
      return *this;
    }
    ~Rec() { r.o += " }"; }
  };
  // A variant around a record: name(Record { ... }).
  template <class F>
  void wrap(const char* name, F&& record) {
    // The callable has to write the record itself, and it runs between the two parentheses. This
    // suits types that have no overload of v: a drop of a table becomes "DropTable(DropTableStmt {
    // name: ..., if_exists: true })".
    o += name;
    o += '(';
    record();
    o += ')';
  }
  // A variant with unnamed payload: name(payload).
  template <class T>
  void tuple(const char* name, const T& payload) {
    // The payload goes back through v, so its own type decides its format; Parameter with index 2
    // becomes "Parameter(2)".
    o += name;
    o += '(';
    v(payload);
    o += ')';
  }

  // ---- expressions
  void v(const OrderByItem& x) {
    Rec(*this, "OrderByItem")
        .f("expr", x.expr)
        .f("output_name", x.output_name)
        .f("output_ordinal", x.output_ordinal)
        .f("descending", x.descending)
        .f("nulls_first", x.nulls_first);
  }
  // The offset is dereferenced without a test for the Preceding and Following kinds, so it must be
  // set for them. Dereferencing here also means that it prints bare, without the "Some(...)" an
  // optional would get. The other three kinds never read it.
  void v(const FrameBound& b) {
    switch (b.kind) {
      case FrameBound::Kind::UnboundedPreceding: o += "UnboundedPreceding"; break;
      case FrameBound::Kind::Preceding: tuple("Preceding", *b.offset); break;
      case FrameBound::Kind::CurrentRow: o += "CurrentRow"; break;
      case FrameBound::Kind::Following: tuple("Following", *b.offset); break;
      case FrameBound::Kind::UnboundedFollowing: o += "UnboundedFollowing"; break;
    }
  }
  void v(const WindowFrame& f) {
    // A frame of rows from parameter 1 preceding up to the current row reads "WindowFrame { units:
    // Rows, start: Preceding(Parameter(1)), end: CurrentRow }".
    Rec(*this, "WindowFrame").f("units", f.units).f("start", f.start).f("end", f.end);
  }
  void v(const WindowSpec& w) {
    Rec(*this, "WindowSpec").f("partition_by", w.partition_by).f("order_by", w.order_by).f("frame", w.frame);
  }
  // Regroups the flat list of alternating conditions and results into pairs: four elements c0 to
  // c3 give "[(c0, c1), (c2, c3)]".
  void case_conditions(const std::vector<Expr>& c) {
    o += '[';
    // Testing i + 1 rather than subtracting from size() avoids unsigned wrap-around on an empty
    // vector. The test also keeps c[i + 1] in range: an unpaired last element is not visited.
    for (size_t i = 0; i + 1 < c.size(); i += 2) {
      if (i) o += ", ";
      o += '(';
      v(c[i]);
      o += ", ";
      v(c[i + 1]);
      o += ')';
    }
    o += ']';
  }
  // The visitor is instantiated once per node type, and if constexpr discards the branches that do
  // not match, which is why each branch may name members that only its own type has. The chain has
  // no final else: a node type added to Expr::Node without a branch here would still compile and
  // would write nothing. Recursion is as deep as the tree is nested.
  void v(const Expr& e) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ex::Literal>) {
            tuple("Literal", n.value);
          } else if constexpr (std::is_same_v<T, ex::BoundColumn>) {
            Rec(*this, "BoundColumn").f("value", n.value).f("collation", n.collation);
          } else if constexpr (std::is_same_v<T, ex::InputRef>) {
            Rec(*this, "InputRef").f("index", n.index).f("collation", n.collation);
          } else if constexpr (std::is_same_v<T, ex::Column>) {
            tuple("Column", n.name);
          } else if constexpr (std::is_same_v<T, ex::QualifiedColumn>) {
            Rec(*this, "QualifiedColumn").f("table", n.table).f("column", n.column);
          } else if constexpr (std::is_same_v<T, ex::BinaryOp>) {
            // No precedence parentheses are needed, because the nesting of the records shows the
            // structure. Adding parameters 1 and 2 gives "BinaryOp { left: Parameter(1), op: Add,
            // right: Parameter(2) }".
            Rec(*this, "BinaryOp").f("left", n.left).f("op", n.op).f("right", n.right);
          } else if constexpr (std::is_same_v<T, ex::UnaryOp>) {
            Rec(*this, "UnaryOp").f("op", n.op).f("expr", n.expr);
          } else if constexpr (std::is_same_v<T, ex::IsNull>) {
            // The operand is the only payload, so it is written unnamed. Negating such a test on
            // parameter 1 gives "UnaryOp { op: Not, expr: IsNull(Parameter(1)) }".
            tuple("IsNull", n.expr);
          } else if constexpr (std::is_same_v<T, ex::IsNotNull>) {
            tuple("IsNotNull", n.expr);
          } else if constexpr (std::is_same_v<T, ex::Function>) {
            // The aggregate filter is an optional box, so a call without one shows "filter: None"
            // instead of leaving the field out.
            Rec(*this, "Function")
                .f("name", n.name)
                .f("args", n.args)
                .f("distinct", n.distinct)
                .f("filter", n.filter);
          } else if constexpr (std::is_same_v<T, ex::CountStar>) {
            o += "CountStar";
          } else if constexpr (std::is_same_v<T, ex::InSubquery>) {
            Rec(*this, "InSubquery").f("expr", n.expr).f("subquery", n.subquery).f("negated", n.negated);
          } else if constexpr (std::is_same_v<T, ex::InList>) {
            Rec(*this, "InList").f("expr", n.expr).f("list", n.list).f("negated", n.negated);
          } else if constexpr (std::is_same_v<T, ex::Exists>) {
            Rec(*this, "Exists").f("subquery", n.subquery).f("negated", n.negated);
          } else if constexpr (std::is_same_v<T, ex::ScalarSubquery>) {
            tuple("ScalarSubquery", n.subquery);
          } else if constexpr (std::is_same_v<T, ex::InSet>) {
            // Written by hand because the members appear as a set in braces, where the vector
            // overload would use square brackets. The separators must therefore match what Rec
            // produces elsewhere.
            o += "InSet { expr: ";
            v(n.expr);
            o += ", values: {";
            for (size_t i = 0; i < n.values.size(); ++i) {
              if (i) o += ", ";
              // Members come out in the index order of values(), with no sorting here, so the text
              // follows the order in which the set holds them.
              v(n.values.values()[i]);
            }
            o += "}, families: ";
            v(n.families);
            o += ", has_null: ";
            v(n.has_null);
            o += ", negated: ";
            v(n.negated);
            o += ", collation: ";
            v(n.collation);
            o += " }";
          } else if constexpr (std::is_same_v<T, ex::Between>) {
            Rec(*this, "Between").f("expr", n.expr).f("low", n.low).f("high", n.high).f("negated", n.negated);
          } else if constexpr (std::is_same_v<T, ex::IsDistinctFrom>) {
            Rec(*this, "IsDistinctFrom").f("left", n.left).f("right", n.right).f("negated", n.negated);
          } else if constexpr (std::is_same_v<T, ex::Like>) {
            Rec(*this, "Like")
                .f("expr", n.expr)
                .f("pattern", n.pattern)
                .f("escape", n.escape)
                .f("negated", n.negated);
          } else if constexpr (std::is_same_v<T, ex::Case>) {
            // Spelled out instead of using Rec, because the conditions need the pairing done by
            // case_conditions; passing the vector to f would print one flat list and lose the link
            // between a condition and its result.
            o += "Case { operand: ";
            v(n.operand);
            o += ", conditions: ";
            case_conditions(n.conditions);
            o += ", else_result: ";
            v(n.else_result);
            o += " }";
          } else if constexpr (std::is_same_v<T, ex::Coalesce>) {
            tuple("Coalesce", n.args);
          } else if constexpr (std::is_same_v<T, ex::Cast>) {
            Rec(*this, "Cast").f("expr", n.expr).f("data_type", n.data_type);
          } else if constexpr (std::is_same_v<T, ex::Parameter>) {
            tuple("Parameter", n.index);
          } else if constexpr (std::is_same_v<T, ex::WindowFunction>) {
            Rec(*this, "WindowFunction").f("name", n.name).f("args", n.args).f("spec", n.spec);
          } else if constexpr (std::is_same_v<T, ex::Collate>) {
            Rec(*this, "Collate").f("expr", n.expr).f("collation", n.collation);
          } else if constexpr (std::is_same_v<T, ex::TypedNullRecord>) {
            tuple("TypedNullRecord", n.type_name);
          } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
            tuple("ArrayLiteral", n.elements);
          } else if constexpr (std::is_same_v<T, ex::Quantified>) {
            Rec(*this, "Quantified")
                .f("left", n.left)
                .f("op", n.op)
                .f("quantifier", n.quantifier)
                .f("right", n.right);
          }
        },
        e.node);
  }
  // The variant has two alternatives, so whatever is not a subquery is taken as the boxed
  // expression. "Array" labels the operand's role: the expression inside can be of any node type,
  // not just an ArrayLiteral.
  void v(const ex::QuantifiedOperand& q) {
    if (const auto* s = std::get_if<Box<SelectStmt>>(&q.node))
      tuple("Subquery", *s);
    else
      tuple("Array", std::get<Box<Expr>>(q.node));
  }

  // ---- queries
  void v(const SelectItem& s) {
    switch (s.kind) {
      case SelectItem::Kind::AllColumns: o += "AllColumns"; break;
      case SelectItem::Kind::AllFromOld: o += "AllFromOld"; break;
      case SelectItem::Kind::AllFromNew: o += "AllFromNew"; break;
      // The double dereference needs s.expr to hold an expression whenever the kind is Expr; the
      // three star forms never touch it.
      case SelectItem::Kind::Expr: Rec(*this, "Expr").f("expr", **s.expr).f("alias", s.alias); break;
    }
  }
  void v(const TableRef& t) {
    Rec(*this, "TableRef").f("name", t.name).f("alias", t.alias).f("args", t.args);
  }
  void v(const DerivedTable& d) {
    Rec(*this, "DerivedTable").f("query", d.query).f("lateral", d.lateral).f("alias", d.alias);
  }
  void v(const JoinClause& j) {
    Rec(*this, "JoinClause")
        .f("join_type", j.join_type)
        .f("table", j.table)
        .f("subquery", j.subquery)
        .f("on_clause", j.on_clause);
  }
  void v(const JsonTableColumn& c) {
    // Each kind prints only the fields that belong to it, so a Nested column shows no name. Its
    // own columns go back through this overload, which handles nesting to any depth.
    switch (c.kind) {
      case JsonTableColumn::Kind::Ordinality: Rec(*this, "Ordinality").f("name", c.name); break;
      case JsonTableColumn::Kind::Named:
        Rec(*this, "Named").f("name", c.name).f("ty", c.ty).f("path", c.path).f("exists", c.exists);
        break;
      case JsonTableColumn::Kind::Nested:
        Rec(*this, "Nested").f("path", c.path).f("columns", c.columns);
        break;
    }
  }
  void v(const JsonTableSpec& j) {
    Rec(*this, "JsonTableSpec").f("source", j.source).f("root_path", j.root_path).f("columns", j.columns);
  }
  void v(const SelectStmt& s) {
    // Field names and their order are part of the text. A subquery inside an expression is
    // rendered through here, so adding, renaming or moving a field can change how two operands
    // compare when the planner orders them by their text.
    Rec(*this, "SelectStmt")
        .f("columns", s.columns)
        .f("from", s.from)
        .f("from_alias", s.from_alias)
        .f("from_subquery", s.from_subquery)
        .f("from_args", s.from_args)
        .f("from_json_table", s.from_json_table)
        .f("joins", s.joins)
        .f("distinct", s.distinct)
        .f("where_clause", s.where_clause)
        .f("order_by", s.order_by)
        .f("limit", s.limit)
        .f("offset", s.offset)
        .f("group_by", s.group_by)
        .f("having", s.having);
  }
  void v(const CompoundSelect& c) {
    // Either side may itself hold a compound, so a chain of set operations prints as nested
    // records that show how it was grouped.
    Rec(*this, "CompoundSelect")
        .f("op", c.op)
        .f("all", c.all)
        .f("left", c.left)
        .f("right", c.right)
        .f("order_by", c.order_by)
        .f("limit", c.limit)
        .f("offset", c.offset);
  }
  void v(const SelectBody& b) {
    // The alternatives are pointer-like, so the type is taken from *n while n itself is passed on.
    // The tests are independent ifs, yet at most one can match, because T is a single type for
    // each instantiation.
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(*n)>;
          if constexpr (std::is_same_v<T, SelectStmt>) tuple("Select", n);
          if constexpr (std::is_same_v<T, CompoundSelect>) tuple("Compound", n);
          if constexpr (std::is_same_v<T, InsertStmt>) tuple("Insert", n);
          if constexpr (std::is_same_v<T, UpdateStmt>) tuple("Update", n);
          if constexpr (std::is_same_v<T, DeleteStmt>) tuple("Delete", n);
        },
        b.node);
  }
  void v(const CteDefinition& c) {
    Rec(*this, "CteDefinition").f("name", c.name).f("column_aliases", c.column_aliases).f("body", c.body);
  }
  void v(const SelectQuery& q) {
    Rec(*this, "SelectQuery").f("ctes", q.ctes).f("recursive", q.recursive).f("body", q.body);
  }
  void v(const Assignment& a) {
    // Has the shape the pair overload gives, "(column, value)", without field names.
    o += '(';
    v(a.column);
    o += ", ";
    v(a.value);
    o += ')';
  }
  void v(const InsertSource& s) {
    // values() doubles as the test: a null result means the source is a query, and query() is then
    // dereferenced without a check, so one of the two must be present.
    if (const auto* rows = s.values())
      tuple("Values", *rows);
    else
      tuple("Select", *s.query());
  }
  void v(const ConflictTarget& t) {
    // Only the member selected by kind is printed; whatever the other one holds does not show.
    if (t.kind == ConflictTarget::Kind::Columns)
      tuple("Columns", t.columns);
    else
      tuple("Constraint", t.constraint);
  }
  void v(const ConflictAction& a) {
    // Returns before assignments and where_clause are looked at, so leftover values in them do not
    // affect the text.
    if (a.do_nothing) {
      o += "DoNothing";
      return;
    }
    Rec(*this, "DoUpdate").f("assignments", a.assignments).f("where_clause", a.where_clause);
  }
  void v(const OnConflictClause& c) {
    Rec(*this, "OnConflictClause").f("target", c.target).f("action", c.action);
  }
  void v(const InsertStmt& s) {
    Rec(*this, "InsertStmt")
        .f("table", s.table)
        .f("columns", s.columns)
        .f("source", s.source)
        .f("on_conflict", s.on_conflict)
        .f("returning", s.returning);
  }
  void v(const UpdateStmt& s) {
    Rec(*this, "UpdateStmt")
        .f("table", s.table)
        .f("assignments", s.assignments)
        .f("where_clause", s.where_clause)
        .f("returning", s.returning);
  }
  void v(const DeleteStmt& s) {
    Rec(*this, "DeleteStmt")
        .f("table", s.table)
        .f("where_clause", s.where_clause)
        .f("returning", s.returning);
  }

  // ---- statements
  void v(GeneratedKind k) { o += k == GeneratedKind::Stored ? "Stored" : "Virtual"; }
  void v(ForeignKeyAction a) {
    static constexpr const char* k[] = {"NoAction", "Restrict", "Cascade", "SetNull", "SetDefault"};
    o += k[static_cast<int>(a)];
  }
  void v(TriggerTiming t) {
    static constexpr const char* k[] = {"Before", "After", "InsteadOf"};
    o += k[static_cast<int>(t)];
  }
  void v(TriggerGranularity g) {
    o += g == TriggerGranularity::ForEachRow ? "ForEachRow" : "ForEachStatement";
  }
  void v(TransactionAccessMode m) {
    static constexpr const char* k[] = {"Default", "ReadWrite", "ReadOnly"};
    o += k[static_cast<int>(m)];
  }
  void v(const TimezoneSpec& z) {
    // The name and the seconds are each read for one kind only, so two specs of kind Local print
    // alike whatever their other members contain.
    switch (z.kind) {
      case TimezoneSpec::Kind::Default: o += "Default"; break;
      case TimezoneSpec::Kind::Local: o += "Local"; break;
      case TimezoneSpec::Kind::Named: tuple("Named", z.name); break;
      case TimezoneSpec::Kind::OffsetSeconds: tuple("OffsetSeconds", z.seconds); break;
    }
  }
  void v(const ReindexTarget& t) {
    switch (t.kind) {
      case ReindexTarget::Kind::All: o += "All"; break;
      case ReindexTarget::Kind::Table: tuple("Table", t.name); break;
      case ReindexTarget::Kind::Index: tuple("Index", t.name); break;
      case ReindexTarget::Kind::TableOrIndex: tuple("TableOrIndex", t.name); break;
    }
  }
  void v(const ColumnSpec& c) {
    // Default, check and generated expressions appear twice, as a tree and as SQL text, so columns
    // that differ only in the stored text still print differently.
    Rec(*this, "ColumnSpec")
        .f("name", c.name)
        .f("data_type", c.data_type)
        .f("nullable", c.nullable)
        .f("is_primary_key", c.is_primary_key)
        .f("default_expr", c.default_expr)
        .f("default_sql", c.default_sql)
        .f("check_expr", c.check_expr)
        .f("check_sql", c.check_sql)
        .f("check_name", c.check_name)
        .f("generated_expr", c.generated_expr)
        .f("generated_sql", c.generated_sql)
        .f("generated_kind", c.generated_kind)
        .f("collation", c.collation);
  }
  void v(const ForeignKeyDef& f) {
    Rec(*this, "ForeignKeyDef")
        .f("name", f.name)
        .f("columns", f.columns)
        .f("foreign_table", f.foreign_table)
        .f("referred_columns", f.referred_columns)
        .f("on_delete", f.on_delete)
        .f("on_update", f.on_update)
        .f("deferrable", f.deferrable)
        .f("initially_deferred", f.initially_deferred);
  }
  void v(const UniqueIndexDef& u) { Rec(*this, "UniqueIndexDef").f("name", u.name).f("columns", u.columns); }
  void v(const TableCheckConstraint& c) {
    Rec(*this, "TableCheckConstraint").f("name", c.name).f("expr", c.expr).f("sql", c.sql);
  }
  void v(const CreateTableStmt& s) {
    Rec(*this, "CreateTableStmt")
        .f("name", s.name)
        .f("columns", s.columns)
        .f("primary_key", s.primary_key)
        .f("if_not_exists", s.if_not_exists)
        .f("check_constraints", s.check_constraints)
        .f("foreign_keys", s.foreign_keys)
        .f("unique_indices", s.unique_indices)
        .f("strict", s.strict)
        .f("temporary", s.temporary);
  }
  // The inverted flag is tested first, and k.inv is read only when it is set. The results nest, as
  // in "BTree", "Inverted(Gin(JsonbOps))" and "Inverted(Ann { metric: L2 })".
  void v(const IndexKind& k) {
    if (!k.inverted) {
      o += "BTree";
      return;
    }
    o += "Inverted(";
    switch (k.inv.kind) {
      case InvertedKind::Kind::Gin:
        o += k.inv.gin == GinOpClass::JsonbOps ? "Gin(JsonbOps)" : "Gin(JsonbPathOps)";
        break;
      // The temporary record closes at this statement's semicolon, so its brace comes before the
      // parenthesis that ends "Inverted(".
      case InvertedKind::Kind::Fts: Rec(*this, "Fts").f("config_id", k.inv.config_id); break;
      case InvertedKind::Kind::Ann: {
        // Order must match the AnnMetric enumerators, since the metric's value is the index.
        static constexpr const char* m[] = {"L2", "Inner", "Cosine"};
        o += "Ann { metric: ";
        o += m[static_cast<int>(k.inv.metric)];
        o += " }";
        break;
      }
    }
    o += ')';
  }
  void v(const CreateIndexStmt& s) {
    Rec(*this, "CreateIndexStmt")
        .f("index_name", s.index_name)
        .f("table_name", s.table_name)
        .f("columns", s.columns)
        .f("key_exprs", s.key_exprs)
        .f("unique", s.unique)
        .f("if_not_exists", s.if_not_exists)
        .f("predicate_sql", s.predicate_sql)
        .f("predicate_expr", s.predicate_expr)
        .f("collations", s.collations)
        .f("kind", s.kind)
        .f("ann_filter_cols", s.ann_filter_cols)
        .f("concurrently", s.concurrently);
  }
  void v(const AlterTableOp& op) {
    using K = AlterTableOp::Kind;
    // One struct serves all the operations, and the kind decides which members have meaning. The
    // switch prints just those, so members unused by an operation never reach the text.
    switch (op.kind) {
      case K::AddColumn:
        Rec(*this, "AddColumn")
            .f("column", op.column)
            .f("foreign_key", op.foreign_key)
            .f("if_not_exists", op.if_not_exists);
        break;
      case K::DropColumn: Rec(*this, "DropColumn").f("name", op.name).f("if_exists", op.if_exists); break;
      case K::RenameColumn:
        Rec(*this, "RenameColumn").f("old_name", op.old_name).f("new_name", op.new_name);
        break;
      case K::RenameTable: Rec(*this, "RenameTable").f("new_name", op.new_name); break;
      case K::DisableTrigger: Rec(*this, "DisableTrigger").f("name", op.name); break;
      case K::EnableTrigger: Rec(*this, "EnableTrigger").f("name", op.name); break;
      case K::DisableAllTriggers: o += "DisableAllTriggers"; break;
      case K::EnableAllTriggers: o += "EnableAllTriggers"; break;
    }
  }
  void v(const AlterTableStmt& s) { Rec(*this, "AlterTableStmt").f("table", s.table).f("op", s.op); }
  void v(const CreateViewStmt& s) {
    Rec(*this, "CreateViewStmt")
        .f("name", s.name)
        .f("sql", s.sql)
        .f("column_aliases", s.column_aliases)
        .f("or_replace", s.or_replace)
        .f("if_not_exists", s.if_not_exists);
  }
  void v(const CreateMatviewStmt& s) {
    Rec(*this, "CreateMatviewStmt")
        .f("name", s.name)
        .f("select_sql", s.select_sql)
        .f("select_parsed", s.select_parsed)
        .f("with_data", s.with_data)
        .f("if_not_exists", s.if_not_exists);
  }
  void v(const TriggerEvent& e) {
    switch (e.kind) {
      case TriggerEvent::Kind::Insert: o += "Insert"; break;
      // Only an update event carries columns; for the other events the member is ignored.
      case TriggerEvent::Kind::Update: tuple("Update", e.columns); break;
      case TriggerEvent::Kind::Delete: o += "Delete"; break;
    }
  }
  void v(const TransitionTables& t) {
    Rec(*this, "TransitionTables")
        .f("new_table_alias", t.new_table_alias)
        .f("old_table_alias", t.old_table_alias);
  }
  void v(const CreateTriggerStmt& s) {
    Rec(*this, "CreateTriggerStmt")
        .f("name", s.name)
        .f("timing", s.timing)
        .f("events", s.events)
        .f("target", s.target)
        .f("granularity", s.granularity)
        .f("referencing", s.referencing)
        .f("when_sql", s.when_sql)
        .f("when_expr", s.when_expr)
        .f("body_sql", s.body_sql)
        .f("body", s.body)
        .f("if_not_exists", s.if_not_exists);
  }
  void v(const Statement& s) {
    // Three forms occur. Types with their own overload go through tuple, drops and similar small
    // records are written in place through wrap, and transaction and session statements print
    // without an inner struct name. The outer label is the variant's name and can differ from the
    // struct's, as in "CreateMaterializedView(CreateMatviewStmt { ... })". As with expressions, a
    // type that has no branch compiles and prints nothing.
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, CreateTableStmt>)
            tuple("CreateTable", n);
          else if constexpr (std::is_same_v<T, DropTableStmt>)
            wrap("DropTable",
                 [&] { Rec(*this, "DropTableStmt").f("name", n.name).f("if_exists", n.if_exists); });
          else if constexpr (std::is_same_v<T, CreateIndexStmt>)
            tuple("CreateIndex", n);
          else if constexpr (std::is_same_v<T, DropIndexStmt>)
            wrap("DropIndex", [&] {
              Rec(*this, "DropIndexStmt").f("index_name", n.index_name).f("if_exists", n.if_exists);
            });
          else if constexpr (std::is_same_v<T, CreateViewStmt>)
            tuple("CreateView", n);
          else if constexpr (std::is_same_v<T, DropViewStmt>)
            wrap("DropView",
                 [&] { Rec(*this, "DropViewStmt").f("name", n.name).f("if_exists", n.if_exists); });
          else if constexpr (std::is_same_v<T, CreateMatviewStmt>)
            tuple("CreateMaterializedView", n);
          else if constexpr (std::is_same_v<T, RefreshMatviewStmt>)
            wrap("RefreshMaterializedView", [&] {
              Rec(*this, "RefreshMatviewStmt").f("name", n.name).f("concurrently", n.concurrently).f("with_data", n.with_data);
            });
          else if constexpr (std::is_same_v<T, DropMatviewStmt>)
            wrap("DropMaterializedView", [&] {
              Rec(*this, "DropMatviewStmt")
                  .f("name", n.name)
                  .f("if_exists", n.if_exists)
                  .f("cascade", n.cascade);
            });
          else if constexpr (std::is_same_v<T, ReindexTarget>)
            tuple("Reindex", n);
          else if constexpr (std::is_same_v<T, CreateTriggerStmt>)
            tuple("CreateTrigger", n);
          else if constexpr (std::is_same_v<T, DropTriggerStmt>)
            wrap("DropTrigger", [&] {
              Rec(*this, "DropTriggerStmt").f("name", n.name).f("table", n.table).f("if_exists", n.if_exists);
            });
          else if constexpr (std::is_same_v<T, AlterTableStmt>)
            tuple("AlterTable", n);
          else if constexpr (std::is_same_v<T, InsertStmt>)
            tuple("Insert", n);
          else if constexpr (std::is_same_v<T, SelectQuery>)
            tuple("Select", n);
          else if constexpr (std::is_same_v<T, UpdateStmt>)
            tuple("Update", n);
          else if constexpr (std::is_same_v<T, DeleteStmt>)
            tuple("Delete", n);
          else if constexpr (std::is_same_v<T, TruncateStmt>)
            wrap("Truncate", [&] { Rec(*this, "TruncateStmt").f("tables", n.tables); });
          else if constexpr (std::is_same_v<T, stmt::Begin>)
            Rec(*this, "Begin").f("access_mode", n.access_mode);
          else if constexpr (std::is_same_v<T, stmt::Commit>)
            o += "Commit";
          else if constexpr (std::is_same_v<T, stmt::Rollback>)
            o += "Rollback";
          else if constexpr (std::is_same_v<T, stmt::Savepoint>)
            tuple("Savepoint", n.name);
          else if constexpr (std::is_same_v<T, stmt::ReleaseSavepoint>)
            tuple("ReleaseSavepoint", n.name);
          else if constexpr (std::is_same_v<T, stmt::RollbackTo>)
            tuple("RollbackTo", n.name);
          else if constexpr (std::is_same_v<T, stmt::SetTimezone>)
            Rec(*this, "SetTimezone").f("zone", n.zone).f("local", n.local);
          else if constexpr (std::is_same_v<T, stmt::Explain>)
            Rec(*this, "Explain").f("inner", n.inner).f("analyze", n.analyze);
        },
        s.node);
  }

  // Renders the planner's normalised form, whose labels partly coincide with those for Expr
  // although the layout differs: a BinaryOp key lists its operands in one vector, in stored order,
  // instead of as left and right.
  void v(const ExprKey& k) {
    switch (k.kind) {
      case ExprKey::Kind::Literal: tuple("Literal", k.text); break;
      case ExprKey::Kind::Column: tuple("Column", k.text); break;
      case ExprKey::Kind::Function: Rec(*this, "Function").f("name", k.text).f("args", k.operands); break;
      case ExprKey::Kind::BinaryOp: Rec(*this, "BinaryOp").f("op", k.op).f("operands", k.operands); break;
      case ExprKey::Kind::UnaryOp:
        // Kinds with a single operand read it with at(0), which throws std::out_of_range if the
        // key was built without one; the Function and BinaryOp kinds print the whole vector and
        // accept an empty one.
        Rec(*this, "UnaryOp").f("op", k.unary).f("operand", k.operands.at(0));
        break;
      case ExprKey::Kind::Cast:
        Rec(*this, "Cast").f("expr", k.operands.at(0)).f("data_type", k.data_type);
        break;
      case ExprKey::Kind::Collate:
        Rec(*this, "Collate").f("expr", k.operands.at(0)).f("collation", k.collation);
        break;
      case ExprKey::Kind::Other: tuple("Other", k.text); break;
    }
  }
};

}  // namespace

// Returns a pointer to a string literal with static storage, so callers neither free it nor worry
// about its lifetime. The index is not range-checked.
const char* binop_name(BinOp op) noexcept { return kBinOpNames[static_cast<int>(op)]; }
const char* binop_sql(BinOp op) noexcept { return kBinOpSql[static_cast<int>(op)]; }

// The temporary renderer lives until the end of the statement, which covers the whole recursive
// walk. The string is not cleared first, so a caller can put a message prefix in it and append the
// tree after it.
void fmt_statement_debug(std::string& out, const Statement& s) { R(out).v(s); }
void append_debug(std::string& out, const Expr& e) { R(out).v(e); }
void append_debug(std::string& out, const SelectStmt& s) { R(out).v(s); }
void append_debug(std::string& out, const SelectQuery& q) { R(out).v(q); }
void append_debug(std::string& out, const ExprKey& k) { R(out).v(k); }

// Starts from an empty string, so the result holds the rendering alone, the same text the
// appending form would add.
std::string debug_string(const Statement& s) {
  std::string o;
  fmt_statement_debug(o, s);
  return o;
}
std::string debug_string(const Expr& e) {
  std::string o;
  append_debug(o, e);
  return o;
}
std::string debug_string(const SelectStmt& s) {
  std::string o;
  append_debug(o, s);
  return o;
}
std::string debug_string(const SelectQuery& q) {
  std::string o;
  append_debug(o, q);
  return o;
}
std::string debug_string(const ExprKey& k) {
  std::string o;
  append_debug(o, k);
  return o;
}
// Copies the static name into a new string, giving operators the same return type as the tree
// overloads.
std::string debug_string(BinOp op) { return binop_name(op); }

}  // namespace viduvurar::sql
