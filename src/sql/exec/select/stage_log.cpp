/*
 * Records one answered stage run, with its row count, in the log of a running EXPLAIN ANALYZE.
 */
#include "sql/exec/select/stage_log.hpp"

#include <fmt/format.h>

#include "sql/exec/analyze_log.hpp"
#include "sql/exec/join/join_helpers.hpp"

namespace viduvurar::exec {

void note_stage_run(std::string_view stage, const sql::SelectStmt& block, const sql::TableSchema& table,
                    std::string_view reads, std::size_t rows) {
  // Tested first, so that an ordinary run builds no text.
  if (!analyze_log_active()) return;
  const std::string relation = analyze_relation_text(table.name, source_qualifier(block.from, block.from_alias));
  // Values pair with names by place; one call is one run.
  note_analyze_node(fmt::format("{} {}{}", stage, relation, reads), {"runs", "rows"},
                    {1u, static_cast<std::uint64_t>(rows)});
}

}  // namespace viduvurar::exec
