/*
 * Works out the lowercased names, columns and row offsets by which the sources of a block are
 * referenced. build_qualifier_names chooses the names of each source and hands them to
 * register_source_names, which adds the columns and a running offset, so the sources must come in
 * the order of the joined row. column_flag_mask stands apart and derives output collations.
 */
#include "sql/exec/source_names.hpp"

#include "sql/catalog/schema_lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

std::vector<sql::Collation> column_flag_mask(const catalog::Catalog& catalog, const SharedNameMap& named,
                                             const sql::SelectQuery& query, std::size_t expected) {
  const catalog::CatalogSchemaLookup lookup(catalog);
  const std::optional<sql::OutputColumns> cols = sql::derive_output_columns(lookup, with_scope_of(named), query);
  // Filled up front so that each return path gives exactly `expected` entries.
  std::vector<sql::Collation> out(expected, sql::Collation::Binary);
  if (!cols || cols->size() != expected) return out;
  for (std::size_t i = 0; i < expected; ++i) out[i] = (*cols)[i].collation;
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept { return sql::ascii_iequals(a, b); }

std::string lowercase_or_take(std::optional<std::string> owned, std::string_view borrowed) {
  if (owned) return std::move(*owned);
  return eval::to_ascii_lowercase(borrowed);
}

std::vector<SourceNames> register_source_names(std::vector<std::vector<std::string>> names,
                                               std::span<const SourceDescription> sources) {
  std::vector<SourceNames> out;
  out.reserve(sources.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SourceNames s;
    // `names` needs an entry for each source, since names[i] is read without a bounds check.
    for (std::string& n : names[i]) s.names.push_back(eval::to_ascii_lowercase(n));
    for (const sql::ColumnDef& c : *sources[i].columns)
      s.columns.emplace_back(eval::to_ascii_lowercase(c.name), c.collation);
    // Sources of 3, 2 and 4 columns get the offsets 0, 3 and 5.
    s.offset = offset;
    offset += sources[i].columns->size();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SourceNames> build_qualifier_names(std::span<const SourceDescription> sources) {
  std::vector<std::vector<std::string>> names;
  names.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::vector<std::string> own{eval::to_ascii_lowercase(sources[i].qualifier)};
    const std::string_view table = sources[i].name;
    // An empty table name counts as a clash, which keeps it from being registered.
    bool clash = table.empty() || eq_ignore_ascii_case(table, sources[i].qualifier);
    for (std::size_t j = 0; j < sources.size() && !clash; ++j) {
      if (j == i) continue;
      // In FROM t AS a JOIN u AS t the first source answers only to a, because t is the qualifier
      // of the second.
      clash = eq_ignore_ascii_case(table, sources[j].qualifier) || eq_ignore_ascii_case(table, sources[j].name);
    }
    if (!clash) own.push_back(eval::to_ascii_lowercase(table));
    names.push_back(std::move(own));
  }
  return register_source_names(std::move(names), sources);
}

}  // namespace viduvurar::exec
