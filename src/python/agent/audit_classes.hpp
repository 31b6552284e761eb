// The audit chain's Python values: CoInstantiationCheck (one check, filled
// in by the caller, its verdict derived at construction) and ChainReport
// (what replaying the chain found).
//
// Invariants:
// - A CoInstantiationCheck never changes: it keeps version 1, time 0 and
//   empty hashes for its whole life; recording it stamps only the stored
//   copy (read back through `export_audit_trail`).
// - ChainReport is made only by `verify_chain`; `valid` holds exactly when
//   there is no breach, and `breaches` is a new list on every read.
#pragma once

#include <Python.h>

#include <vector>

#include "agent/graph/audit_check.hpp"
#include "agent/graph/belief_graph.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyCheck {
  agent::CoInstantiationCheck check;
};
struct PyChainReport {
  agent::ChainReport report;
};

extern PyClass<PyCheck> check_class;
extern PyClass<PyChainReport> chain_report_class;

// A list of new CoInstantiationCheck objects, in order; nullptr with the error set.
PyObject* checks_to_py(std::vector<agent::CoInstantiationCheck>&& checks);

}  // namespace viduvurar::python
