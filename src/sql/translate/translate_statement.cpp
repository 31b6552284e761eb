/*
 * Turns one parsed statement into the Statement value that the rest of the program works with, or
 * into an SqlError. translate_statement is the way in: it has translate_node pick a translator by
 * node type, then runs check_declared_names over the result. EXPLAIN and trigger bodies call
 * translate_statement again for the statements inside them, so those pass the same two steps. SET
 * TIME ZONE values and EXPLAIN option values have their own parsers at the end, where numeric
 * offsets are computed on decimal digits instead of floating point. Nothing is kept between calls
 * apart from the nesting depth tracked by ExprDepthGuard.
 */
#include "sql/translate/translate_statement.hpp"

#include <fmt/format.h>

#include <charconv>

#include "sql/datetime/zone.hpp"
#include "sql/limits.hpp"
#include "sql/parser/sql_printer.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/translate/translate_query.hpp"

namespace viduvurar::sql {

namespace ps = parser;

namespace {

// The refused statement is printed back from its tree, so the message shows the printer's spelling
// of it.
SqlError statement_type(const ps::Statement& s) {
  return SqlError::unsupported("statement type: " + ps::to_sql(s));
}

// The query is printed to SQL and that text is parsed again, so the stored text is known to read
// back as exactly one SELECT. A materialized view keeps both the text and the parsed query, while
// a plain view keeps only the text and uses the parse as a check.
Result<Statement, SqlError> translate_view(const ps::st::CreateView& v) {
  std::string name = object_name_to_string(v.name);
  std::string text = ps::to_sql(*v.query);
  std::vector<Statement> parsed = VIDU_TRY(parse_script(text, true));
  const char* kind = v.materialized ? "matview" : "view";
  if (parsed.size() != 1) return Err{SqlError::parse(std::string(kind) + " body must be a single SELECT statement")};
  // Points into parsed[0], so parsed has to outlive the move out of *q below.
  SelectQuery* q = parsed[0].as<SelectQuery>();
  if (!q) return Err{SqlError::parse(std::string(kind) + " body must be a SELECT statement")};
  if (v.materialized) {
    CreateMatviewStmt m;
    m.name = std::move(name);
    m.select_sql = std::move(text);
    m.select_parsed = std::move(*q);
    m.with_data = true;
    m.if_not_exists = v.if_not_exists;
    return Statement{std::move(m)};
  }
  CreateViewStmt c;
  c.name = std::move(name);
  c.sql = std::move(text);
  c.column_aliases = lowercase_name_list(v.columns);
  c.or_replace = v.or_replace;
  c.if_not_exists = v.if_not_exists;
  return Statement{std::move(c)};
}

// `whole` is the statement that holds `d`; it is needed only to print the error for object kinds
// with no translation.
Result<Statement, SqlError> translate_drop(const ps::Statement& whole, const ps::st::Drop& d) {
  using O = ps::st::Drop::Object;
  if (d.object == O::Other) return Err{statement_type(whole)};
  if (d.names.size() != 1) {
    // Indexed by the enum value, so the order here must follow the first four enumerators of
    // Object. Other has already returned above and needs no entry.
    static constexpr const char* kMulti[] = {"multi-table DROP", "multi-view DROP", "multi-matview DROP",
                                             "multi-index DROP"};
    return Err{SqlError::unsupported(kMulti[static_cast<int>(d.object)])};
  }
  std::string name = object_name_to_string(d.names[0]);
  switch (d.object) {
    case O::Table: return Statement{DropTableStmt{std::move(name), d.if_exists}};
    case O::View: return Statement{DropViewStmt{std::move(name), d.if_exists}};
    case O::MaterializedView: return Statement{DropMatviewStmt{std::move(name), d.if_exists, d.cascade}};
    case O::Index: return Statement{DropIndexStmt{std::move(name), d.if_exists}};
    case O::Other: break;
  }
  return Err{statement_type(whole)};
}

// TruncateStmt is filled with nothing but table names, so options it could not carry are refused
// instead of being dropped silently. Several tables are accepted here, unlike in DROP, and keep
// their written order.
Result<Statement, SqlError> translate_truncate(const ps::st::Truncate& t) {
  if (t.cascade) return Err{SqlError::unsupported("TRUNCATE CASCADE")};
  if (t.if_exists) return Err{SqlError::unsupported("TRUNCATE IF EXISTS")};
  if (t.partition) return Err{SqlError::unsupported("TRUNCATE PARTITION")};
  if (t.on_cluster) return Err{SqlError::unsupported("TRUNCATE ON CLUSTER")};
  if (t.tables.empty()) return Err{SqlError::parse("TRUNCATE requires at least one table")};
  TruncateStmt out;
  for (const auto& n : t.tables) out.tables.push_back(object_name_to_string(n));
  return Statement{std::move(out)};
}

Result<Statement, SqlError> translate_explain(const ps::st::Explain& e) {
  if (e.verbose) return Err{SqlError::unsupported("EXPLAIN VERBOSE")};
  if (e.query_plan) return Err{SqlError::unsupported("EXPLAIN QUERY PLAN")};
  if (e.estimate) return Err{SqlError::unsupported("EXPLAIN ESTIMATE")};
  if (e.format) return Err{SqlError::unsupported("EXPLAIN " + *e.format)};
  // Starts from the plain ANALYZE keyword; an ANALYZE entry in the option list then replaces it,
  // so a list with ANALYZE false turns it off.
  bool analyze = e.analyze;
  if (e.options) {
    bool seen = false;
    for (const ps::ExplainOption& o : *e.options) {
      if (ascii_lower(o.name.value) != "analyze")
        return Err{SqlError::unsupported("EXPLAIN option " + o.name.value)};
      if (seen) return Err{SqlError::parse("EXPLAIN option ANALYZE was specified more than once")};
      seen = true;
      // An option without a value passes null, which parse_explain_bool reads as true.
      analyze = VIDU_TRY(parse_explain_bool(o.name.value, o.value ? o.value->get() : nullptr));
    }
  }
  // Goes through translate_statement and not translate_node, because check_declared_names has no
  // branch for Explain and would not look at the names inside it.
  Statement inner = VIDU_TRY(translate_statement(*e.inner));
  return Statement{stmt::Explain{std::move(inner), analyze}};
}

}  // namespace

namespace {

// A name a statement declares: the limits of check_declared_name.
Result<void, SqlError> declared(std::string_view kind, std::string_view name) {
  return check_declared_name(kind, name);
}
// An absent name passes; a name that is present gets the full check, so an empty one is not
// treated as absent.
Result<void, SqlError> declared_if(std::string_view kind, const std::optional<std::string>& name) {
  if (name) VIDU_TRY(check_declared_name(kind, *name));
  return {};
}

Result<void, SqlError> column_names(const ColumnSpec& c) {
  VIDU_TRY(declared("column", c.name));
  return declared_if("constraint", c.check_name);
}

// Every name a translated statement is about to store, checked before
// anything runs: no over-long or empty name ever reaches a catalog record
// or a key.
Result<void, SqlError> check_declared_names(const Statement& statement) {
  // The branches exclude each other, and a statement type without a branch passes unchecked. A new
  // statement that declares a name needs a branch here.
  if (const auto* t = statement.as<CreateTableStmt>()) {
    VIDU_TRY(declared("table", t->name));
    for (const ColumnSpec& c : t->columns) VIDU_TRY(column_names(c));
    for (const TableCheckConstraint& c : t->check_constraints) VIDU_TRY(declared_if("constraint", c.name));
    for (const ForeignKeyDef& f : t->foreign_keys) VIDU_TRY(declared_if("constraint", f.name));
    for (const UniqueIndexDef& u : t->unique_indices) VIDU_TRY(declared_if("constraint", u.name));
  } else if (const auto* i = statement.as<CreateIndexStmt>()) {
    VIDU_TRY(declared("index", i->index_name));
  } else if (const auto* v = statement.as<CreateViewStmt>()) {
    VIDU_TRY(declared("view", v->name));
    for (const std::string& c : v->column_aliases) VIDU_TRY(declared("column", c));
  } else if (const auto* m = statement.as<CreateMatviewStmt>()) {
    VIDU_TRY(declared("materialized view", m->name));
  } else if (const auto* tr = statement.as<CreateTriggerStmt>()) {
    VIDU_TRY(declared("trigger", tr->name));
  } else if (const auto* a = statement.as<AlterTableStmt>()) {
    using K = AlterTableOp::Kind;
    // The kind decides which fields of the op are meaningful, so each name is read only under its
    // own kind. An added column can bring three names: its own, its check constraint's and its
    // foreign key's.
    if (a->op.kind == K::AddColumn && a->op.column) {
      VIDU_TRY(column_names(**a->op.column));
      if (a->op.foreign_key) VIDU_TRY(declared_if("constraint", a->op.foreign_key->name));
    }
    if (a->op.kind == K::RenameColumn) VIDU_TRY(declared("column", a->op.new_name));
    if (a->op.kind == K::RenameTable) VIDU_TRY(declared("table", a->op.new_name));
  }
  return {};
}

// Declared ahead because the two functions call each other: translate_statement calls
// translate_node, which comes back through EXPLAIN and trigger bodies.
Result<Statement, SqlError> translate_node(const ps::Statement& s);

}  // namespace

// The name check runs on the translated statement, so it sees names in the form that will be
// stored, after any lowercasing or joining done by the translators.
Result<Statement, SqlError> translate_statement(const ps::Statement& s) {
  Statement out = VIDU_TRY(translate_node(s));
  VIDU_TRY(check_declared_names(out));
  return out;
}

namespace {

Result<Statement, SqlError> translate_node(const ps::Statement& s) {
  // Each nested statement takes one level for as long as its translation runs, so a long chain
  // such as EXPLAIN EXPLAIN ... ends in an error and not in a stack overflow.
  ExprDepthGuard guard(1);
  if (guard.exceeded()) return Err{expr_depth_error()};
  // The branch is chosen per node type at compile time, and the explicit return type lets every
  // branch return its own kind of value or error. Node types without a branch end in the last else
  // and are reported as unsupported.
  return std::visit(
      [&](const auto& n) -> Result<Statement, SqlError> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Box<ps::Query>>) {
          return Statement{VIDU_TRY(translate_select_query(*n))};
        } else if constexpr (std::is_same_v<T, ps::st::Insert>) {
          return translate_insert(n);
        } else if constexpr (std::is_same_v<T, ps::st::Update>) {
          return translate_update(n);
        } else if constexpr (std::is_same_v<T, ps::st::Delete>) {
          return translate_delete(n);
        } else if constexpr (std::is_same_v<T, ps::st::CreateTable>) {
          return translate_create_table(n);
        } else if constexpr (std::is_same_v<T, ps::st::CreateIndex>) {
          return translate_create_index(n);
        } else if constexpr (std::is_same_v<T, ps::st::AlterTable>) {
          return translate_alter_table(n);
        } else if constexpr (std::is_same_v<T, ps::st::CreateTrigger>) {
          return translate_create_trigger(n);
        } else if constexpr (std::is_same_v<T, ps::st::CreateView>) {
          return translate_view(n);
        } else if constexpr (std::is_same_v<T, ps::st::Drop>) {
          return translate_drop(s, n);
        } else if constexpr (std::is_same_v<T, ps::st::DropTrigger>) {
          DropTriggerStmt d;
          d.name = object_name_to_string(n.name);
          if (n.table) d.table = object_name_to_string(*n.table);
          d.if_exists = n.if_exists;
          return Statement{std::move(d)};
        } else if constexpr (std::is_same_v<T, ps::st::Truncate>) {
          return translate_truncate(n);
        } else if constexpr (std::is_same_v<T, ps::st::SetVariable>) {
          // SET with a variable name is accepted for timezone alone, in any letter case. It yields
          // the same SetTimezone statement as the SET TIME ZONE form below.
          if (!ascii_iequals(object_name_to_string(n.name), "timezone")) return Err{statement_type(s)};
          if (n.values.size() != 1) return Err{SqlError::parse("SET TIMEZONE expects exactly one value")};
          return Statement{stmt::SetTimezone{VIDU_TRY(translate_set_time_zone(n.values[0])), n.local}};
        } else if constexpr (std::is_same_v<T, ps::st::SetTimeZone>) {
          return Statement{stmt::SetTimezone{VIDU_TRY(translate_set_time_zone(*n.value)), n.local}};
        } else if constexpr (std::is_same_v<T, ps::st::Begin>) {
          // Stays Default when neither access mode is given. If both are, the later one wins: READ
          // ONLY followed by READ WRITE gives ReadWrite.
          TransactionAccessMode mode = TransactionAccessMode::Default;
          for (const auto& m : n.modes) {
            if (m == "READ ONLY") mode = TransactionAccessMode::ReadOnly;
            if (m == "READ WRITE") mode = TransactionAccessMode::ReadWrite;
          }
          return Statement{stmt::Begin{mode}};
        } else if constexpr (std::is_same_v<T, ps::st::Commit>) {
          if (n.chain) return Err{SqlError::unsupported("COMMIT AND CHAIN")};
          return Statement{stmt::Commit{}};
        } else if constexpr (std::is_same_v<T, ps::st::Rollback>) {
          if (n.chain) return Err{SqlError::unsupported("ROLLBACK AND CHAIN")};
          // Savepoint names are lowercased here, in SAVEPOINT and in RELEASE alike, so SAVEPOINT
          // Sp and ROLLBACK TO SP both carry "sp". The three places must keep folding the same
          // way.
          if (n.savepoint) return Statement{stmt::RollbackTo{ascii_lower(n.savepoint->value)}};
          return Statement{stmt::Rollback{}};
        } else if constexpr (std::is_same_v<T, ps::st::Savepoint>) {
          return Statement{stmt::Savepoint{ascii_lower(n.name.value)}};
        } else if constexpr (std::is_same_v<T, ps::st::Release>) {
          return Statement{stmt::ReleaseSavepoint{ascii_lower(n.name.value)}};
        } else if constexpr (std::is_same_v<T, ps::st::Explain>) {
          return translate_explain(n);
        } else {
          return Err{statement_type(s)};
        }
      },
      s.node);
}

}  // namespace

// ------------------------------------------------------------- ALTER TABLE

Result<Statement, SqlError> translate_alter_table(const ps::st::AlterTable& a) {
  AlterTableStmt out;
  out.table = object_name_to_string(a.name);
  // AlterTableStmt holds a single op, so a statement with several cannot be represented; an empty
  // list is refused as well, which makes ops[0] valid.
  if (a.ops.size() != 1) return Err{SqlError::unsupported("ALTER TABLE with multiple operations")};
  const ps::AlterOp& op = a.ops[0];
  using K = ps::AlterOp::Kind;
  using OK = AlterTableOp::Kind;
  switch (op.kind) {
    case K::AddColumn: {
      TranslatedColumn t = VIDU_TRY(translate_column_def(*op.column));
      // A UNIQUE constraint on an added column would not be enforced: refuse it.
      if (t.unique) return Err{SqlError::unsupported("UNIQUE in ALTER TABLE ADD COLUMN")};
      out.op.kind = OK::AddColumn;
      // The column translator returns a REFERENCES constraint apart from the column spec, so both
      // have to be moved into the op.
      out.op.column = std::move(t.spec);
      out.op.foreign_key = std::move(t.foreign_key);
      out.op.if_not_exists = op.if_not_exists;
      break;
    }
    case K::DropColumn:
      if (op.names.size() != 1) return Err{SqlError::unsupported("DROP COLUMN with multiple columns")};
      out.op.kind = OK::DropColumn;
      out.op.name = op.names[0].value;
      out.op.if_exists = op.if_exists;
      break;
    case K::RenameColumn:
      out.op.kind = OK::RenameColumn;
      // Relies on the parser giving a rename at least one entry in names, the old column name.
      out.op.old_name = op.names[0].value;
      out.op.new_name = op.new_name.value;
      break;
    case K::RenameTable:
      out.op.kind = OK::RenameTable;
      out.op.new_name = object_name_to_string(op.new_table);
      break;
    case K::DisableTrigger:
    case K::EnableTrigger: {
      bool enable = op.kind == K::EnableTrigger;
      // ALL in any letter case selects the kinds that cover all triggers of the table, and op.name
      // is then left unset.
      if (ascii_iequals(op.names[0].value, "all")) {
        out.op.kind = enable ? OK::EnableAllTriggers : OK::DisableAllTriggers;
      } else {
        out.op.kind = enable ? OK::EnableTrigger : OK::DisableTrigger;
        out.op.name = ascii_lower(op.names[0].value);
      }
      break;
    }
    default: return Err{SqlError::unsupported("ALTER TABLE operation: " + ps::to_sql(op))};
  }
  return Statement{std::move(out)};
}

// ---------------------------------------------------------- CREATE TRIGGER

Result<Statement, SqlError> translate_create_trigger(const ps::st::CreateTrigger& t) {
  CreateTriggerStmt out;
  out.name = object_name_to_string(t.name);
  out.target = object_name_to_string(t.table);
  using T = ps::st::CreateTrigger::Timing;
  switch (t.timing) {
    case T::Before: out.timing = TriggerTiming::Before; break;
    case T::After: out.timing = TriggerTiming::After; break;
    case T::InsteadOf: out.timing = TriggerTiming::InsteadOf; break;
    // Covers a trigger written without a timing; there is no default to fall back on.
    case T::None: return Err{SqlError::parse("CREATE TRIGGER requires BEFORE, AFTER, or INSTEAD OF")};
  }
  if (t.events.empty())
    return Err{SqlError::parse("CREATE TRIGGER requires at least one event (INSERT/UPDATE/DELETE)")};
  for (const ps::TriggerEvent& e : t.events) {
    switch (e.kind) {
      case ps::TriggerEvent::Kind::Insert: out.events.push_back({TriggerEvent::Kind::Insert, {}}); break;
      case ps::TriggerEvent::Kind::Update:
        // Only UPDATE carries a column list; INSERT and DELETE get an empty one.
        out.events.push_back({TriggerEvent::Kind::Update, lowercase_name_list(e.columns)});
        break;
      case ps::TriggerEvent::Kind::Delete: out.events.push_back({TriggerEvent::Kind::Delete, {}}); break;
      case ps::TriggerEvent::Kind::Truncate:
        return Err{SqlError::unsupported("TRUNCATE triggers are not supported")};
    }
  }
  // Row level is the default, and statement level has to be asked for explicitly.
  out.granularity = TriggerGranularity::ForEachRow;
  if (t.for_each == ps::st::CreateTrigger::ForEach::Statement) {
    if (out.timing == TriggerTiming::InsteadOf)
      return Err{SqlError::unsupported("INSTEAD OF triggers must be FOR EACH ROW")};
    out.granularity = TriggerGranularity::ForEachStatement;
  }
  if (!t.referencing.empty()) {
    TransitionTables tt;
    // The conditional picks which of the two fields is assigned, NEW or OLD. A side that is not
    // mentioned keeps its default value.
    for (const ps::TriggerReferencing& r : t.referencing)
      (r.is_new ? tt.new_table_alias : tt.old_table_alias) = object_name_to_string(r.name);
    out.referencing = std::move(tt);
  }
  if (t.when) {
    // The condition is kept twice, as a translated expression and as SQL text printed from the
    // same tree.
    out.when_expr = VIDU_TRY(translate_expr(**t.when));
    out.when_sql = ps::to_sql(**t.when);
  }
  // The form that executes a function gets the same error as an empty body: only inline statements
  // can be translated.
  if (t.execute || t.body.empty())
    return Err{SqlError::parse("CREATE TRIGGER body must contain BEGIN ... END or one or more statements")};
  // Each body statement gets the full translation, name checks included, and the first failure
  // abandons the whole trigger.
  for (const ps::Statement& b : t.body) out.body.push_back(VIDU_TRY(translate_statement(b)));
  // The separator goes between statements and not after the last, so bodies A and B become "A;B".
  for (size_t i = 0; i < t.body.size(); ++i) {
    if (i) out.body_sql += ';';
    out.body_sql += ps::to_sql(t.body[i]);
  }
  out.if_not_exists = false;
  return Statement{std::move(out)};
}

// ------------------------------------------------------------ SET TIME ZONE

Result<void, SqlError> check_utc_offset(std::int32_t seconds) {
  VIDU_TRY(utc_offset_zone(seconds));
  return {};
}

namespace {

// Multiplies a decimal digit string by a small factor.
std::string multiply_digits(std::string_view digits, unsigned factor) {
  // Eight spare places hold the extra digits of any factor up to 100000000; a larger one could run
  // past the front of the buffer.
  std::string out(digits.size() + 8, '0');
  std::uint64_t carry = 0;
  size_t o = out.size();
  for (size_t i = digits.size(); i-- > 0;) {
    std::uint64_t v = static_cast<std::uint64_t>(digits[i] - '0') * factor + carry;
    out[--o] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry) {
    out[--o] = static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  out.erase(0, o);
  // Leading zeros must go because the caller takes the length of the result as its magnitude. A
  // product of zero still returns one digit.
  size_t nz = out.find_first_not_of('0');
  return nz == std::string::npos ? "0" : out.substr(nz);
}

}  // namespace

// Reads a decimal number of hours, with optional sign, fraction and exponent, and returns whole
// seconds. The digits are joined without the point, multiplied by 3600, and the point is then put
// back by cutting or padding. "5.5" gives digits "55" and scale 1, product "198000", and cutting
// one digit leaves 19800 seconds.
Result<TimezoneSpec, SqlError> offset_hours_to_seconds(std::string_view s) {
  auto invalid = [&] {
    return Err{SqlError::invalid_timezone(fmt::format("{}: invalid numeric offset", s))};
  };
  auto out_of_range = [&] {
    return Err{SqlError::invalid_timezone(fmt::format("{}: numeric offset is out of range", s))};
  };
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  std::int64_t exponent = 0;
  size_t epos = rest.find_first_of("eE");
  std::string_view mantissa = rest.substr(0, epos);
  if (epos != std::string_view::npos) {
    std::string_view e = rest.substr(epos + 1);
    std::string_view edigits = e;
    if (!edigits.empty() && (edigits[0] == '+' || edigits[0] == '-')) edigits.remove_prefix(1);
    if (edigits.empty()) return invalid();
    for (char c : edigits)
      if (c < '0' || c > '9') return invalid();
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
    const char* b = e.data() + (e[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, e.data() + e.size(), exponent);
    // The digits were checked above, so a failure here means that the exponent does not fit in 64
    // bits.
    if (ec != std::errc() || p != e.data() + e.size()) return invalid();
  }
  size_t dot = mantissa.find('.');
  std::string_view int_digits = mantissa.substr(0, dot);
  std::string_view frac_digits =
      dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  // One side of the point may be empty, so "5." and ".5" pass while "." alone does not. A second
  // point ends up in the fraction digits and is refused by the loop below.
  if (int_digits.empty() && frac_digits.empty()) return invalid();
  for (char c : int_digits)
    if (c < '0' || c > '9') return invalid();
  for (char c : frac_digits)
    if (c < '0' || c > '9') return invalid();
  std::string digits = std::string(int_digits) + std::string(frac_digits);
  // Zero is settled before scaling. Otherwise "0e99" would ask for 99 appended zeros and be
  // reported as out of range.
  if (digits.find_first_not_of('0') == std::string::npos)
    return TimezoneSpec{TimezoneSpec::Kind::OffsetSeconds, {}, 0};
  // The number of digits to cut from the end of the product; a negative value is the number of
  // zeros to append. "55e-1" has no fraction digits and exponent -1, so its scale is 1, the same
  // as for "5.5". The subtraction can overflow for an exponent near the 64-bit minimum.
  std::int64_t scale = 0;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(frac_digits.size()), exponent, &scale))
    return out_of_range();
  std::string product = multiply_digits(digits, 3600);
  std::string integer_part;
  if (scale < 1) {
    // The negation cannot overflow: the fraction length is never negative, so scale is no lower
    // than minus the 64-bit maximum.
    std::int64_t zeros = -scale;
    // The largest 32-bit value has ten digits, so anything longer is out of range. Testing zeros
    // first keeps the sum small and stops a huge exponent from building a huge string. "1e3"
    // passes with "3600" and three zeros.
    if (zeros > 10 || static_cast<std::int64_t>(product.size()) + zeros > 10) return out_of_range();
    integer_part = product + std::string(static_cast<size_t>(zeros), '0');
  } else {
    // When every digit would be cut, less than one second is left: "0.0001" has product "3600" and
    // scale 4, which is 0.36 seconds, and becomes 0.
    if (static_cast<std::uint64_t>(scale) >= product.size())
      integer_part = "0";
    else
      integer_part = product.substr(0, product.size() - static_cast<size_t>(scale));
  }
  std::int64_t value = 0;
  // In the cutting case the length is not limited beforehand, so this can fail on a value beyond
  // 64 bits.
  auto [p, ec] = std::from_chars(integer_part.data(), integer_part.data() + integer_part.size(), value);
  if (ec != std::errc() || p != integer_part.data() + integer_part.size()) return out_of_range();
  // The sign is applied after cutting, so fractions of a second are dropped toward zero for both
  // signs.
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return out_of_range();
  auto seconds = static_cast<std::int32_t>(value);
  VIDU_TRY(check_utc_offset(seconds));
  return TimezoneSpec{TimezoneSpec::Kind::OffsetSeconds, {}, seconds};
}

// The form of the value decides its meaning: a single identifier or a string names a zone, a
// number counts hours, and an interval gives the offset directly. Zone names are passed on without
// being looked up here.
Result<TimezoneSpec, SqlError> translate_set_time_zone(const ps::Expr& value) {
  using K = TimezoneSpec::Kind;
  if (const auto* n = value.as<ps::ex::Name>(); n && n->parts.size() == 1) {
    const ps::Ident& id = n->parts[0];
    // DEFAULT and LOCAL are keywords only when unquoted; in quotes they are taken as zone names
    // like any other identifier.
    if (id.quote == 0 && ascii_iequals(id.value, "default")) return TimezoneSpec{K::Default, {}, 0};
    if (id.quote == 0 && ascii_iequals(id.value, "local")) return TimezoneSpec{K::Local, {}, 0};
    return TimezoneSpec{K::Named, id.value, 0};
  }
  if (const auto* l = value.as<ps::ex::Lit>()) {
    if (l->value.kind == ps::Literal::Kind::String) return TimezoneSpec{K::Named, l->value.text, 0};
    if (l->value.kind == ps::Literal::Kind::Number) return offset_hours_to_seconds(l->value.text);
    return TimezoneSpec{K::Named, ps::to_sql(l->value), 0};
  }
  if (const auto* u = value.as<ps::ex::Unary>()) {
    const auto* num = u->expr->as<ps::ex::Lit>();
    if (num && num->value.kind == ps::Literal::Kind::Number) {
      if (u->op == "+") return offset_hours_to_seconds(num->value.text);
      // The parser holds the sign as a separate operator, so it is put back in front of the
      // digits: minus applied to 5.5 becomes "-5.5" and then -19800 seconds.
      if (u->op == "-") return offset_hours_to_seconds("-" + num->value.text);
      return Err{SqlError::parse("SET TIME ZONE expects a signed numeric offset, got: " + num->value.text)};
    }
    return Err{SqlError::parse(fmt::format("SET TIME ZONE expects a numeric offset after {}, got: {}", u->op,
                                           ps::to_sql(*u->expr)))};
  }
  if (const auto* iv = value.as<ps::ex::Interval>()) {
    Expr lit = VIDU_TRY(translate_interval_literal(*iv));
    // Depends on translate_interval_literal returning a literal expression that holds an interval;
    // the pointer is not tested.
    Interval v = lit.as<ex::Literal>()->value.as_interval();
    // Months and days have no fixed length in seconds, so they cannot form an offset.
    if (v.months != 0 || v.days != 0)
      return Err{SqlError::invalid_timezone("time zone intervals cannot contain months or days")};
    // Microseconds to seconds, dropping any fraction toward zero: 5 hours 30 minutes is
    // 19800000000 and gives 19800. The range test has to come before the narrowing casts below.
    std::int64_t secs = v.micros / 1000000;
    if (secs < std::numeric_limits<std::int32_t>::min() || secs > std::numeric_limits<std::int32_t>::max())
      return Err{SqlError::invalid_timezone("time zone interval is out of range")};
    VIDU_TRY(check_utc_offset(static_cast<std::int32_t>(secs)));
    return TimezoneSpec{K::OffsetSeconds, {}, static_cast<std::int32_t>(secs)};
  }
  return Err{SqlError::parse(
      "SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: " + ps::to_sql(value))};
}

// Accepts a boolean literal, the numbers 1 and 0, or the words on, yes, true, off, no and false in
// any letter case. A missing value means true, as when ANALYZE is listed alone.
Result<bool, SqlError> parse_explain_bool(std::string_view option, const ps::Expr* value) {
  if (!value) return true;
  std::string text;
  if (const auto* l = value->as<ps::ex::Lit>()) {
    if (l->value.kind == ps::Literal::Kind::Boolean) return l->value.text == "TRUE";
    // Numbers are compared as text, so a spelling such as 1.0 does not match and ends in the error
    // below.
    if (l->value.kind == ps::Literal::Kind::Number && l->value.text == "1") return true;
    if (l->value.kind == ps::Literal::Kind::Number && l->value.text == "0") return false;
  }
  // A plain identifier is taken by its value, without the quotes that printing might add; every
  // other expression is printed, which also gives the error its text.
  if (const auto* n = value->as<ps::ex::Name>(); n && n->parts.size() == 1)
    text = n->parts[0].value;
  else
    text = ps::to_sql(*value);
  std::string lower = ascii_lower(text);
  if (lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "off" || lower == "no" || lower == "false") return false;
  return Err{SqlError::parse(fmt::format("EXPLAIN option {} expects a boolean, got {}", option, text))};
}

}  // namespace viduvurar::sql
