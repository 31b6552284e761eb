/*
 * Binds FROM items to a table definition and rows, then derives layouts and reference names from
 * the bound list. bind_apply_source draws on a derived query, a named result or the caller's
 * opener, and its paths meet in make_bound_source, which lowercases the names. The layout and
 * naming functions read the bound sources in order, so that order fixes the column positions.
 */
#include "sql/exec/select/apply_sources.hpp"

#include "sql/exec/source_names.hpp"

namespace viduvurar::exec {

using sql::SqlError;

namespace {

// Works byte by byte without a locale, so the bytes of non-ASCII UTF-8 characters pass through
// unchanged.
std::string fold_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Pairs source i with reference name i, so `reference_names` must be at least as long as
// `sources`. The descriptions point at the sources' columns instead of copying them.
std::vector<SourceNames> names_of(std::span<const BoundSource> sources, std::span<const std::string> reference_names) {
  std::vector<SourceDescription> d;
  d.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i)
    d.push_back(SourceDescription{sources[i].qualifier, reference_names[i], &sources[i].table.columns});
  return build_qualifier_names(d);
}

}  // namespace

BoundSource make_bound_source(std::string_view qualifier, std::string_view name, sql::TableSchema table,
                              std::vector<Row> rows) {
  return BoundSource{fold_ascii(qualifier), fold_ascii(name), std::move(table), std::move(rows)};
}

Result<BoundSource, SqlError> bind_derived_result(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                  const sql::DerivedTable& derived, QueryResult result) {
  // Has to come before the names are moved out below, because the mask is sized by their count.
  const std::vector<sql::Collation> mask = column_flag_mask(catalog, named, *derived.query, result.names.size());
  sql::CteColumns cols;
  cols.names = std::move(result.names);
  for (sql::Collation c : mask) cols.collations.push_back(static_cast<std::uint8_t>(c));
  sql::TableSchema table = VIDU_TRY(sql::schema_from_columns(derived.alias, cols));
  return make_bound_source(derived.alias, derived.alias, std::move(table), std::move(result.rows));
}

Result<BoundSource, SqlError> bind_apply_source(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                const sql::DerivedTable* derived, std::string_view name,
                                                const std::optional<std::string>& alias,
                                                const ApplyQueryRunner& run_query, const ApplySourceOpener& open_source,
                                                const CancelToken* token) {
  // A derived table takes precedence: `name` and `alias` are not read in that case, and a failure
  // of its query is returned before anything is bound.
  if (derived) return bind_derived_result(catalog, named, *derived, VIDU_TRY(run_query(*derived->query)));
  const std::string_view qualifier = alias ? std::string_view(*alias) : name;
  // Looked up by the lowercased name and ahead of the opener, so a named result hides a stored
  // table of the same name.
  if (SharedResult r = lookup_by_name(named, fold_ascii(name))) {
    sql::TableSchema table = VIDU_TRY(schema_of_result(name, *r));
    // The result is shared with other readers, so its rows are cloned and not moved.
    return make_bound_source(qualifier, name, std::move(table), VIDU_TRY(clone_rows(r->rows, token)));
  }
  LoadedSource loaded = VIDU_TRY(open_source(name));
  return make_bound_source(qualifier, name, std::move(loaded.table), std::move(loaded.rows));
}

std::vector<std::string> name_derived_columns(const sql::SelectBody& body, std::vector<std::string> names) {
  const sql::SelectBody* b = &body;
  while (const auto* c = b->as<sql::CompoundSelect>()) b = c->left.get();
  const sql::SelectStmt* s = b->as<sql::SelectStmt>();
  // When the leftmost body is no SELECT block there are no items to name columns by, and the names
  // go back unchanged.
  if (!s) return names;
  const std::size_t n = s->columns.size();
  std::size_t e = 0;
  for (const sql::SelectItem& item : s->columns)
    if (item.kind == sql::SelectItem::Kind::Expr) ++e;
  const std::size_t m = names.size();
  // For `SELECT *, t.c` with 4 result columns, n = 2, e = 1 and m = 4, so the wildcard spans (4 -
  // 1) / (2 - 1) = 3 columns and t.c is column 3. The guard avoids a division by zero and an
  // unsigned wrap when m < e.
  const std::size_t wildcard_width = (n == e || m < e) ? 0 : (m - e) / (n - e);
  std::size_t counter = 0;
  for (const sql::SelectItem& item : s->columns) {
    if (item.kind != sql::SelectItem::Kind::Expr) {
      counter += wildcard_width;
      continue;
    }
    // An aliased item keeps the name it came with, and the bound on `counter` keeps the write
    // inside `names`.
    if (!item.alias && item.expr && counter < m)
      if (const auto* q = (*item.expr)->as<sql::ex::QualifiedColumn>()) names[counter] = q->column;
    ++counter;
  }
  return names;
}

OutputColumns combined_source_layout(std::span<const BoundSource> sources) {
  OutputColumns layout;
  for (const BoundSource& s : sources) sql::append_qualified_columns(layout, s.qualifier, s.table);
  return layout;
}

std::vector<SourceNames> register_source_qualifiers(std::span<const BoundSource> sources, const BoundSource* joining) {
  std::span<const BoundSource> view = sources;
  if (joining) {
    // The one more source being joined is described beside the others.
    std::vector<SourceDescription> d;
    for (const BoundSource& s : sources) d.push_back(SourceDescription{s.qualifier, s.name, &s.table.columns});
    d.push_back(SourceDescription{joining->qualifier, joining->name, &joining->table.columns});
    return build_qualifier_names(d);
  }
  std::vector<std::string> names;
  for (const BoundSource& s : view) names.push_back(s.name);
  return names_of(view, names);
}

std::vector<SourceNames> query_step_source_names(const sql::SelectStmt& block, std::span<const BoundSource> sources) {
  std::vector<std::string> refs;
  if (!block.from.empty() && !block.from_subquery) refs.push_back(block.from);
  for (const sql::JoinClause& j : block.joins) refs.push_back(j.table.name);
  // Cut to the shorter list: `a JOIN b JOIN c` with two sources bound so far describes a and b.
  const std::size_t n = std::min(refs.size(), sources.size());
  return names_of(sources.first(n), std::span<const std::string>(refs).first(n));
}

}  // namespace viduvurar::exec
