/*
 * Wraps finished row sets as shared, immutable results and stores them in a map from name to
 * result. The last two functions present that map as a scope of column names and collations, so
 * that a SELECT body's output collations can be derived without running it.
 */
#include "sql/exec/named_results.hpp"

#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

SharedResult intermediate_result_new(std::vector<std::string> columns, std::vector<Row> rows,
                                     std::vector<sql::Collation> collations) {
  return std::make_shared<const IntermediateResult>(
      IntermediateResult{std::move(columns), std::move(rows), std::move(collations)});
}

SharedResult shared_name_map_insert(SharedNameMap& map, std::string name, SharedResult result) {
  auto it = map.find(std::string_view(name));
  if (it == map.end()) {
    map.emplace(std::move(name), std::move(result));
    return nullptr;
  }
  // The old result is moved out before the slot is overwritten; assigning first would drop the
  // map's reference to it.
  SharedResult old = std::move(it->second);
  it->second = std::move(result);
  return old;
}

SharedResult lookup_by_name(const SharedNameMap& map, std::string_view name) {
  if (map.empty()) return nullptr;
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

bool name_map_has_nocase(const SharedNameMap& map, std::string_view name) {
  // The map's own lookup compares bytes, so a match that ignores case has to walk the keys.
  for (const auto& [key, result] : map)
    if (sql::ascii_iequals(key, name)) return true;
  return false;
}

sql::WithScope with_scope_of(const SharedNameMap& map) {
  sql::WithScope scope;
  for (const auto& [name, result] : map) {
    auto columns = std::make_shared<sql::CteColumns>();
    columns->names = result->columns;
    for (sql::Collation c : result->collations) columns->collations.push_back(static_cast<std::uint8_t>(c));
    scope.emplace(name, std::move(columns));
  }
  return scope;
}

std::vector<sql::Collation> body_output_collations(const sql::SchemaLookup& catalog, const SharedNameMap& map,
                                                  const sql::SelectBody& body, std::size_t expected) {
  std::vector<sql::Collation> out(expected, sql::Collation::Binary);
  const auto columns = sql::derive_body_columns(catalog, with_scope_of(map), body);
  // This check also guards the indexing below: with 3 columns expected and 2 derived, three BINARY
  // entries are returned.
  if (!columns || columns->size() != expected) return out;
  for (std::size_t i = 0; i < expected; ++i) out[i] = (*columns)[i].collation;
  return out;
}

}  // namespace viduvurar::exec
