// RunView: what a query executor reads besides the statement and the
// catalog: the statement's read view (a read snapshot, or the open write
// transaction with its own changes) and the parameters of the run, which it
// hands to the planner, the scans and the evaluations it starts. Executors
// pass it down by value as they pass the read view; the readers below them
// that take only the view (the scans' tree walks) get the read view it
// extends.
//
// Invariants: borrowed like the read view: the parameters belong to the run
// and outlive every executor the view is handed to; empty for a run without
// parameters (a trigger body). A RunView is made from a read view only with
// the parameters named, so no executor drops them on the way down. The plan
// options are the run's (plan_options.hpp); a view made for a part of a
// statement that plans no top-k of its own may leave them at the defaults.
#pragma once

#include <span>

#include "sql/exec/plan_options.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

struct RunView : storage::ReadView {
  RunView(storage::ReadView view, std::span<const sql::Value> run_params, PlanOptions options = {}) noexcept
      : storage::ReadView(view), params(run_params), plan_options(options) {}

  std::span<const sql::Value> params;
  PlanOptions plan_options;
};

}  // namespace viduvurar::exec
