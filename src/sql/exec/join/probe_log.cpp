/*
 * Labels a planned index probe and counts, under that label, whether each run took it.
 */
#include "sql/exec/join/probe_log.hpp"

#include <fmt/format.h>

namespace viduvurar::exec {

std::string probe_node_text(const sql::TableSchema& right, std::string_view qualifier, const ProbePlan& planned) {
  const std::string shown = analyze_relation_text(right.name, qualifier);
  const std::string& column = right.columns[planned.right].name;
  // Tests that an index is present, not its value, so position 0 still names an index.
  if (planned.index) return fmt::format("INDEX PROBE {} USING INDEX {} ({})", shown,
                                        right.indexes[*planned.index].name, column);
  return fmt::format("INDEX PROBE {} USING PRIMARY KEY{} ({})", shown, planned.key_prefix ? " PREFIX" : "", column);
}

void note_probe_run(const sql::TableSchema& right, std::string_view qualifier, const ProbePlan& planned,
                    bool probed) {
  // Leaves before the label is formatted, sparing unlogged runs that work.
  if (!analyze_log_active()) return;
  // The counts pair with the names by position: a declined run passes {0, 1}.
  note_analyze_node(probe_node_text(right, qualifier, planned), {"probed", "declined"},
                    {probed ? 1u : 0u, probed ? 0u : 1u});
}

}  // namespace viduvurar::exec
