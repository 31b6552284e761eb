/*
 * Collects counted lines for EXPLAIN ANALYZE. A scope object points a thread-local pointer at a
 * log, code running on that thread adds counts through the free function, and the log turns its
 * nodes into text when asked. No lock is taken, because each thread sees only its own pointer.
 */
#include "sql/exec/analyze_log.hpp"

#include <fmt/format.h>

#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// The log of the statement EXPLAIN ANALYZE runs on this thread, or null.
thread_local AnalyzeLog* tl_analyze_log = nullptr;

}  // namespace

void AnalyzeLog::note(std::string node, AnalyzeCountNames names, std::array<std::uint64_t, 2> counts) {
  // A linear search that keeps nodes in first-run order: noting {3, 1} and then {2, 0} under one
  // text leaves one node with {5, 1}.
  for (AnalyzeNode& n : nodes_)
    if (n.node == node) {
      n.counts[0] += counts[0];
      n.counts[1] += counts[1];
      return;
    }
  nodes_.push_back(AnalyzeNode{std::move(node), names, counts});
}

std::vector<std::string> AnalyzeLog::lines() const {
  std::vector<std::string> out;
  out.reserve(nodes_.size());
  for (const AnalyzeNode& n : nodes_)
    out.push_back(fmt::format("{} ({}={} {}={})", n.node, n.names[0], n.counts[0], n.names[1], n.counts[1]));
  return out;
}

AnalyzeLogScope::AnalyzeLogScope(AnalyzeLog& log) noexcept : replaced_(tl_analyze_log) { tl_analyze_log = &log; }

// Nested scopes must end in reverse order of creation, since each restores the pointer it found.
AnalyzeLogScope::~AnalyzeLogScope() { tl_analyze_log = replaced_; }

bool analyze_log_active() noexcept { return tl_analyze_log != nullptr; }

void note_analyze_node(std::string node, AnalyzeCountNames names, std::array<std::uint64_t, 2> counts) {
  if (tl_analyze_log) tl_analyze_log->note(std::move(node), names, counts);
}

std::string analyze_relation_text(std::string_view table, std::string_view qualifier) {
  std::string out = sql::ascii_lower(table);
  // Compared with the lowercased name, so table Users read as users prints no alias, while
  // qualifier Users prints one.
  if (qualifier != out) out += fmt::format(" AS {}", qualifier);
  return out;
}

}  // namespace viduvurar::exec
