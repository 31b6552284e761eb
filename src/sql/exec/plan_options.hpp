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
//   cache_use   Bypassed: the run neither looks up nor offers its result in
//               a compiled SELECT's result cache and leaves the entry as it
//               was (a caller whose parameters are new at every call, such
//               as its clock, so a copy kept for it could never be read).
//               It changes no plan.
//   ann_rows    an ANN top-k whose select list holds its ORDER BY distance
//               hands its answer's rows to this sink instead of projecting
//               them (ann_row_sink.hpp); the run neither reads nor fills the
//               result cache (its answer has no rows then).
//
// Invariants: the options travel with the run (StatementExecution, RunView,
// ExplainContext), never in per-thread or per-connection state; a result
// kept under a statement's text (the compiled SELECT's result cache) is
// only ever one planned with the defaults, so a run with other options
// neither reads nor writes it.
#pragma once

#include <cstdint>

namespace viduvurar::exec {

class AnnRowSink;

// Whether a run looks up and offers its result (Kept) or does neither.
enum class ResultCacheUse : std::uint8_t { Kept, Bypassed };

struct PlanOptions {
  bool exact_ann = false;
  ResultCacheUse cache_use = ResultCacheUse::Kept;
  AnnRowSink* ann_rows = nullptr;  // not owned; outlives the run

  // Whether the run is planned as SQL's own runs are.
  bool is_default() const noexcept { return !exact_ann && !ann_rows; }
  // Whether the run may read and fill the result cache: planned with the
  // defaults and not bypassing it.
  bool uses_result_cache() const noexcept { return is_default() && cache_use == ResultCacheUse::Kept; }
};

}  // namespace viduvurar::exec
