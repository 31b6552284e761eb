#include "sql/exec/join/probe_log.hpp"

#include <fmt/format.h>

#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// The log of the statement EXPLAIN ANALYZE runs on this thread, or null.
thread_local ProbeLog* tl_probe_log = nullptr;

}  // namespace

void ProbeLog::note(std::string node, bool probed) {
  for (ProbeNodeRuns& n : nodes_)
    if (n.node == node) {
      ++(probed ? n.probed : n.declined);
      return;
    }
  ProbeNodeRuns& added = nodes_.emplace_back();
  added.node = std::move(node);
  ++(probed ? added.probed : added.declined);
}

std::vector<std::string> ProbeLog::lines() const {
  std::vector<std::string> out;
  out.reserve(nodes_.size());
  for (const ProbeNodeRuns& n : nodes_)
    out.push_back(fmt::format("{} (probed={} declined={})", n.node, n.probed, n.declined));
  return out;
}

ProbeLogScope::ProbeLogScope(ProbeLog& log) noexcept : replaced_(tl_probe_log) { tl_probe_log = &log; }

ProbeLogScope::~ProbeLogScope() { tl_probe_log = replaced_; }

std::string probe_node_text(const sql::TableSchema& right, std::string_view qualifier, const ProbePlan& planned) {
  const std::string table = sql::ascii_lower(right.name);
  const std::string shown = qualifier == table ? std::string() : fmt::format(" AS {}", qualifier);
  const std::string& column = right.columns[planned.right].name;
  if (planned.index) return fmt::format("INDEX PROBE {}{} USING INDEX {} ({})", table, shown,
                                        right.indexes[*planned.index].name, column);
  return fmt::format("INDEX PROBE {}{} USING PRIMARY KEY{} ({})", table, shown,
                     planned.key_prefix ? " PREFIX" : "", column);
}

bool probe_log_active() noexcept { return tl_probe_log != nullptr; }

void note_probe_run(const sql::TableSchema& right, std::string_view qualifier, const ProbePlan& planned,
                    bool probed) {
  if (tl_probe_log) tl_probe_log->note(probe_node_text(right, qualifier, planned), probed);
}

}  // namespace viduvurar::exec
