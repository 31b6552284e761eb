// Names of FROM sources: under which names each materialised source of a
// block can be referenced, and the static collations of a query's output.
//
// build_qualifier_names: source i answers to its qualifier (alias, else
// table name, lowercased) and to its table name as well unless that name
// equals its own qualifier or the qualifier or table name of another source
// (ASCII case-insensitively): FROM t AS a JOIN u answers a, t and u; FROM t
// AS a JOIN t AS b answers only a and b.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// One collation per output column of the query, derived statically under
// the named results; all BINARY when the layout cannot be derived or its
// width differs from `expected`.
std::vector<sql::Collation> column_flag_mask(const catalog::Catalog& catalog, const SharedNameMap& named,
                                             const sql::SelectQuery& query, std::size_t expected);

// One source's reference names, its columns (lowercased, with collations)
// and its first position in the joined row.
struct SourceNames {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, sql::Collation>> columns;
  std::size_t offset = 0;
};

struct SourceDescription {
  std::string qualifier;  // alias or table name, as written
  std::string name;       // the table name as written
  const std::vector<sql::ColumnDef>* columns = nullptr;
};

std::vector<SourceNames> build_qualifier_names(std::span<const SourceDescription> sources);
std::vector<SourceNames> register_source_names(std::vector<std::vector<std::string>> names,
                                               std::span<const SourceDescription> sources);

// The next name of [it, end) equal to `name` ASCII case-insensitively.
template <class It>
It name_set_find_nocase(It it, It end, std::string_view name);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

// The owned name when given, else a lowercased copy of the borrowed one.
std::string lowercase_or_take(std::optional<std::string> owned, std::string_view borrowed);

template <class It>
It name_set_find_nocase(It it, It end, std::string_view name) {
  for (; it != end; ++it)
    if (eq_ignore_ascii_case(*it, name)) return it;
  return end;
}

}  // namespace viduvurar::exec
