// What EXPLAIN ANALYZE records of the run at the nodes whose taking depends
// on the data the run meets, which EXPLAIN does not read: the index-probe
// joins (probed or declined, join/probe_log.hpp) and the fused stages that
// print as the route they feed (the projection and DISTINCT stages, the
// full-text stages; select/stage_log.hpp). Each node is a line of text with
// two named counts; EXPLAIN ANALYZE prints one line per node after the
// plan's lines, "{node} ({first}={n} {second}={m})", in the order the nodes
// first ran.
//
// The log is installed for the thread running the explained statement by an
// AnalyzeLogScope (as the scan counter of the same EXPLAIN ANALYZE is),
// which puts back the log it replaced; without one, noting costs one pointer
// test and records nothing. A node is told apart by its text (its kind,
// table, alias and what it reads), so the runs of one node inside a
// subquery or a view add up. The names of the counts are static texts, fixed
// per kind of node: the same text always comes with the same names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace viduvurar::exec {

// The names of a node's two counts ("probed", "declined"; "runs", "rows").
using AnalyzeCountNames = std::array<const char*, 2>;

struct AnalyzeNode {
  std::string node;
  AnalyzeCountNames names{};
  std::array<std::uint64_t, 2> counts{};
};

class AnalyzeLog {
 public:
  // Adds `counts` to the node of this text, appended at its first run.
  void note(std::string node, AnalyzeCountNames names, std::array<std::uint64_t, 2> counts);
  const std::vector<AnalyzeNode>& nodes() const noexcept { return nodes_; }
  // The lines EXPLAIN ANALYZE appends, one per node.
  std::vector<std::string> lines() const;

 private:
  std::vector<AnalyzeNode> nodes_;
};

class AnalyzeLogScope {
 public:
  explicit AnalyzeLogScope(AnalyzeLog& log) noexcept;
  ~AnalyzeLogScope();
  AnalyzeLogScope(const AnalyzeLogScope&) = delete;
  AnalyzeLogScope& operator=(const AnalyzeLogScope&) = delete;

 private:
  AnalyzeLog* replaced_;
};

// Whether the thread has a log (an EXPLAIN ANALYZE is running).
bool analyze_log_active() noexcept;

// Notes one run of a node in the thread's log, when there is one.
void note_analyze_node(std::string node, AnalyzeCountNames names, std::array<std::uint64_t, 2> counts);

// How a node names the relation it reads: the table's lowercased name, then
// " AS {qualifier}" when the qualifier the statement reads it under differs.
std::string analyze_relation_text(std::string_view table, std::string_view qualifier);

}  // namespace viduvurar::exec
