// PlanOptions: what the caller that runs a statement asks of the planner
// beyond the statement's text. Only internal callers set one (the memory
// store, for the statements it prepares); no SQL syntax and no session
// setting does, so a statement run from SQL is planned with the defaults.
//
//   exact_ann   an ANN top-k measures every indexed point its attribute
//               filters admit (one pass over the index's cached vectors)
//               instead of walking the graph: the true nearest rows of a
//               table large enough to have a graph. EXPLAIN shows the mode
//               on the ANN top-k line.
//
// Invariants: the options travel with the run (StatementExecution, RunView,
// ExplainContext), never in per-thread or per-connection state; a result
// kept under a statement's text (the compiled SELECT's result cache) is
// only ever one planned with the defaults, so a run with other options
// neither reads nor writes it.
#pragma once

namespace viduvurar::exec {

struct PlanOptions {
  bool exact_ann = false;

  bool is_default() const noexcept { return !exact_ann; }
};

}  // namespace viduvurar::exec
