/*
 * Works out a query's output columns from its tree, without running it. derive_output_columns
 * builds a scope of CTE columns and hands the body to derive_body_columns, which collects the
 * columns of the FROM items through resolve_from_item_columns and maps the select list over them
 * with project. Derived tables recurse back into derive_output_columns. Source columns carry names
 * of the form "qualifier.column" while a SELECT body is resolved, and source_column_name strips
 * that form when a result becomes a source itself. An absent result means the columns could not be
 * derived.
 */
#include "sql/schema/output_columns.hpp"

#include "sql/tree/expr_sql.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

namespace {

// Column positions are 16-bit; 65535 columns use positions 0 to 65534, so the casts below this
// limit lose nothing.
constexpr size_t kMaxColumns = 65535;

// The collation of the first explicit COLLATE among an expression's operands.
std::optional<Collation> explicit_collation(const Expr& e) {
  // The outermost COLLATE on a path wins, and in a binary operation the left operand is searched
  // before the right.
  if (const auto* c = e.as<ex::Collate>()) return c->collation;
  if (const auto* c = e.as<ex::Cast>()) return explicit_collation(*c->expr);
  if (const auto* b = e.as<ex::BinaryOp>()) {
    if (auto l = explicit_collation(*b->left)) return l;
    return explicit_collation(*b->right);
  }
  if (const auto* u = e.as<ex::UnaryOp>()) return explicit_collation(*u->expr);
  return std::nullopt;
}

// The declared collation of the source column an expression names, through casts.
std::optional<Collation> column_collation(const Expr& e, const OutputColumns& sources) {
  if (const auto* c = e.as<ex::Cast>()) return column_collation(*c->expr, sources);
  std::string qualified;
  std::string bare;
  if (const auto* c = e.as<ex::Column>()) {
    bare = ascii_lower(c->name);
  } else if (const auto* q = e.as<ex::QualifiedColumn>()) {
    qualified = ascii_lower(q->table) + "." + ascii_lower(q->column);
  } else {
    return std::nullopt;
  }
  // The first match in source order wins. A qualified name must equal the whole source name, while
  // a bare one is compared with the part after the last dot: `Name` matches the source "t.name",
  // and also a source with no qualifier.
  for (const ColumnDef& col : sources) {
    std::string name = ascii_lower(col.name);
    if (!qualified.empty()) {
      if (name == qualified) return col.collation;
      continue;
    }
    size_t dot = name.rfind('.');
    if ((dot == std::string::npos ? name : name.substr(dot + 1)) == bare) return col.collation;
  }
  return std::nullopt;
}

std::optional<OutputColumns> project(const std::vector<SelectItem>& items, OutputColumns sources) {
  for (size_t i = 0; i < sources.size(); ++i) sources[i].position = static_cast<std::uint16_t>(i);
  OutputColumns out;
  for (const SelectItem& item : items) {
    if (item.kind != SelectItem::Kind::Expr) {
      for (const ColumnDef& c : sources) out.push_back(c);
    } else {
      ColumnDef c;
      // Without an alias the name is the expression's SQL text, so an item `t.c` is named "t.c"
      // until source_column_name shortens it. The Null type below stands for a type that is not
      // known.
      c.name = item.alias ? *item.alias : expr_to_sql(**item.expr);
      c.data_type = DataType::of(ValueTag::Null);
      c.nullable = true;
      // An explicit COLLATE takes precedence over the collation of the named source column, and
      // Binary is the fallback.
      c.collation = explicit_collation(**item.expr)
                        .value_or(column_collation(**item.expr, sources).value_or(Collation::Binary));
      out.push_back(std::move(c));
    }
    // Checked after each item because every expansion adds all sources: two over 40000 columns
    // would make 80000.
    if (out.size() > kMaxColumns) return std::nullopt;
  }
  // Expanded columns still carry their source positions. For `SELECT b, *` over (a, b), the copies
  // hold 0 and 1 and become 1 and 2.
  for (size_t i = 0; i < out.size(); ++i) out[i].position = static_cast<std::uint16_t>(i);
  return out;
}

// Unlike schema_from_columns, this keeps the types and nullability already derived. Keys, indexes
// and the physical lists stay empty, so the result serves name resolution, not row decoding.
TableSchema schema_of_columns(std::string_view name, const OutputColumns& cols) {
  TableSchema t;
  t.name = std::string(name);
  t.columns = cols;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    t.columns[i].position = static_cast<std::uint16_t>(i);
    t.columns[i].name = source_column_name(t.columns[i].name);
  }
  return t;
}

}  // namespace

std::string index_owner_table(const SchemaLookup& catalog, std::string_view name) {
  // A table of that name wins over an index of that name.
  if (catalog.find_table(name)) return std::string(name);
  if (auto t = catalog.index_table(ascii_lower(name))) return *t;
  return std::string(name);
}

std::string source_column_name(std::string_view name) {
  const auto word = [](std::string_view w) {
    if (w.empty() || (w[0] >= '0' && w[0] <= '9')) return false;
    for (char ch : w)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$' ||
            static_cast<unsigned char>(ch) >= 0x80))
        return false;
    return true;
  };
  // Splitting at the first dot and requiring a word on both sides leaves other text whole: "t.c"
  // becomes "c", but "a.b.c", "1.5" and "t.c + 1" are kept. Bytes from 0x80 up count as word
  // characters, which admits non-ASCII UTF-8 names.
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos && word(name.substr(0, dot)) && word(name.substr(dot + 1)))
    return std::string(name.substr(dot + 1));
  return std::string(name);
}

Result<TableSchema, SqlError> schema_from_columns(std::string_view name, const CteColumns& cte) {
  if (cte.names.size() > kMaxColumns)
    return Err{SqlError::invalid_value("schema exceeds 65535 logical columns")};
  TableSchema t;
  t.name = std::string(name);
  for (size_t i = 0; i < cte.names.size(); ++i) {
    ColumnDef c;
    c.name = source_column_name(cte.names[i]);
    c.data_type = DataType::of(ValueTag::Null);
    c.nullable = true;
    c.position = static_cast<std::uint16_t>(i);
    // The collation list may be shorter than the names; with three names and two collations, the
    // third column gets Binary.
    c.collation = i < cte.collations.size() ? static_cast<Collation>(cte.collations[i]) : Collation::Binary;
    t.columns.push_back(std::move(c));
  }
  return t;
}

void append_qualified_columns(OutputColumns& layout, std::string_view qualifier, const TableSchema& table) {
  std::string q = ascii_lower(qualifier);
  for (const ColumnDef& c : table.columns) {
    ColumnDef out;
    out.name = q + "." + c.name;
    out.data_type = c.data_type;
    out.nullable = c.nullable;
    out.collation = c.collation;
    // The size is read before the push, so numbering continues across FROM items: after two
    // existing columns, the next table starts at position 2.
    out.position = static_cast<std::uint16_t>(layout.size());
    layout.push_back(std::move(out));
  }
}

std::optional<OutputColumns> resolve_from_item_columns(const SchemaLookup& catalog, const WithScope& scope,
                                                       const SelectQuery* derived, std::string_view name,
                                                       std::string_view qualifier) {
  OutputColumns layout;
  if (derived) {
    auto cols = derive_output_columns(catalog, scope, *derived);
    if (!cols) return std::nullopt;
    append_qualified_columns(layout, qualifier, schema_of_columns(qualifier, *cols));
    return layout;
  }
  // A CTE hides a table of the same name because the scope is searched before the catalog. The
  // qualifier, not the CTE's name, prefixes the columns, so an alias takes effect.
  auto it = scope.find(ascii_lower(name));
  if (it != scope.end()) {
    auto t = schema_from_columns(qualifier, *it->second);
    if (!t.ok()) return std::nullopt;
    append_qualified_columns(layout, qualifier, *t);
    return layout;
  }
  const TableSchema* table = catalog.find_table(index_owner_table(catalog, name));
  if (!table) return std::nullopt;
  append_qualified_columns(layout, qualifier, *table);
  return layout;
}

std::optional<OutputColumns> derive_body_columns(const SchemaLookup& catalog, const WithScope& scope,
                                                 const SelectBody& body) {
  // A compound query takes its columns from its left operand alone, recursively down to the
  // leftmost body.
  if (const auto* c = body.as<CompoundSelect>()) return derive_body_columns(catalog, scope, *c->left);
  auto dml = [&](const std::string& table,
                 const std::optional<std::vector<SelectItem>>& returning) -> std::optional<OutputColumns> {
    if (!returning) return std::nullopt;
    OutputColumns sources;
    // An unknown table leaves the sources empty rather than failing, so RETURNING expressions
    // still get names.
    if (const TableSchema* t = catalog.find_table(table)) sources = t->columns;
    return project(*returning, std::move(sources));
  };
  if (const auto* i = body.as<InsertStmt>()) return dml(i->table, i->returning);
  if (const auto* u = body.as<UpdateStmt>()) return dml(u->table, u->returning);
  if (const auto* d = body.as<DeleteStmt>()) return dml(d->table, d->returning);
  const SelectStmt& s = *body.as<SelectStmt>();
  if (s.from_args || s.from_json_table) return std::nullopt;
  OutputColumns sources;
  auto add = [&](const SelectQuery* derived, const std::string& name,
                 const std::optional<std::string>& alias) {
    auto cols = resolve_from_item_columns(catalog, scope, derived, name, alias ? *alias : name);
    if (!cols) return false;
    for (ColumnDef& c : *cols) sources.push_back(std::move(c));
    // The sources were already appended when the limit is tested; false makes the caller abandon
    // the whole derivation.
    return sources.size() <= kMaxColumns;
  };
  // An empty FROM adds no sources, so `SELECT 1` still projects one column. Joins follow in
  // written order, which fixes both the order of an expansion and which source a bare name matches
  // first.
  if (!s.from.empty()) {
    const SelectQuery* derived = s.from_subquery ? (*s.from_subquery)->query.get() : nullptr;
    if (!add(derived, s.from, s.from_alias)) return std::nullopt;
  }
  for (const JoinClause& j : s.joins) {
    const SelectQuery* derived = j.subquery ? (*j.subquery)->query.get() : nullptr;
    if (!add(derived, j.table.name, j.table.alias)) return std::nullopt;
  }
  return project(s.columns, std::move(sources));
}

std::optional<OutputColumns> derive_output_columns(const SchemaLookup& catalog, const WithScope& outer,
                                                   const SelectQuery& q) {
  if (q.ctes.empty()) return derive_body_columns(catalog, outer, q.body);
  // The scope is copied so that these CTEs stay invisible to the enclosing query. Each entry is
  // added after its body is derived, so later CTEs see earlier ones. For `SELECT 1 UNION ALL
  // SELECT n + 1 FROM c` as the body of c, the left operand suffices and c need not be in scope.
  WithScope scope = outer;
  for (const CteDefinition& c : q.ctes) {
    auto cols = derive_body_columns(catalog, scope, c.body);
    if (!cols) continue;
    auto entry = std::make_shared<CteColumns>();
    for (const ColumnDef& col : *cols) {
      entry->names.push_back(col.name);
      entry->collations.push_back(static_cast<std::uint8_t>(col.collation));
    }
    // Aliases replace the names only; collations still match by index.
    if (!c.column_aliases.empty()) entry->names = c.column_aliases;
    scope[c.name] = std::move(entry);
  }
  return derive_body_columns(catalog, scope, q.body);
}

std::vector<std::uint8_t> query_output_collations(const SchemaLookup& catalog, const WithScope& scope,
                                                  const SelectQuery& q, size_t expected) {
  auto cols = derive_output_columns(catalog, scope, q);
  std::vector<std::uint8_t> out(expected, 0);
  // A count mismatch discards everything derived: with three expected and two found, the answer is
  // three zeros, so the result always has the expected length.
  if (!cols || cols->size() != expected) return out;
  for (size_t i = 0; i < expected; ++i) out[i] = static_cast<std::uint8_t>((*cols)[i].collation);
  return out;
}

}  // namespace viduvurar::sql
