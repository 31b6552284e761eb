/*
 * Reads a region row and its re-embed mark from a single result row, then derives the names of the
 * tables that may hold its atoms. The column order of the query is a contract: the region fields
 * come first and the metadata text is last, at index 7, where the mark parser looks for it.
 */
#include "memory/marked_region.hpp"

#include "memory/schema.hpp"

namespace viduvurar::memory {

Result<std::optional<MarkedRegionRow>, MemError> find_marked_region_row(Connection& c, std::string_view name) {
  const sql::Value param = sql::Value::text(name);
  QueryResult rows = VIDU_TRY(query(c,
                                    "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, "
                                    "rsk_gen, CAST(metadata AS TEXT) FROM memory_regions WHERE name = $1",
                                    {&param, 1}));
  // An unknown name is a success holding no value, so callers must tell it apart from an error.
  if (rows.rows.empty()) return std::optional<MarkedRegionRow>{};
  const std::vector<sql::Value>& values = rows.rows.front();
  MarkedRegionRow found{VIDU_TRY(parse_region_row(values)), std::nullopt};
  found.mark = VIDU_TRY(parse_row_mark(values, found.row.id));
  return std::optional<MarkedRegionRow>(std::move(found));
}

std::optional<std::string> metadata_text(const sql::Value& v) {
  if (!v.is(sql::ValueTag::Text)) return std::nullopt;
  return std::string(v.as_text());
}

Result<std::optional<ReembedMark>, MemError> parse_row_mark(std::span<const sql::Value> values,
                                                            std::int64_t region_id) {
  // A row read without the eighth value is treated like NULL metadata and does not fail.
  return parse_reembed_mark(values.size() > 7 ? metadata_text(values[7]) : std::nullopt, region_id);
}

Result<std::vector<std::string>, MemError> region_shape_tables(const RegionRow& row,
                                                               const std::optional<ReembedMark>& mark) {
  std::vector<std::string> tables{atoms_table_name(row.embedding_dim, row.embedding_metric, row.encrypted)};
  if (mark) {
    const Metric metric = VIDU_TRY(parse_metric(mark->to_metric));
    std::string target = atoms_table_name(mark->to_dim, metric, row.encrypted);
    // A mark whose target gives the same table name adds nothing, so the list holds one or two
    // distinct names, the region's own first.
    if (target != tables.front()) tables.push_back(std::move(target));
  }
  return tables;
}

}  // namespace viduvurar::memory
