// Helpers of the row-set, compound, WITH and view tests: a schema lookup
// without tables and the debug form of result rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/row_set.hpp"
#include "sql/schema/output_columns.hpp"

namespace viduvurar::exec::test {

class NoTables final : public sql::SchemaLookup {
 public:
  const sql::TableSchema* find_table(std::string_view) const override { return nullptr; }
  std::optional<std::string> index_table(std::string_view) const override { return std::nullopt; }
};

// "(v,v)(v)": each row's values in their debug form.
inline std::string render_rows(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    out += "(";
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i) out += ',';
      out += sql::debug_string(r[i]);
    }
    out += ")";
  }
  return out;
}

}  // namespace viduvurar::exec::test
