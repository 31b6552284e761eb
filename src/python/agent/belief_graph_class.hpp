// The Python BeliefGraph class: a read/write view of the belief graph of one
// memory region.
//
// Invariants:
// - An instance holds one engine-side graph over a MemoryGraphStore (a shared
//   reference to the memory engine, which it keeps alive, and the region
//   name exactly as given, neither lower-cased nor looked up) with caches of
//   its own: two instances over one region see the same atoms but not each
//   other's cached self-model head. Nothing changes it after construction;
//   every member takes a shared borrow.
// - Every method converts its arguments with the interpreter lock held, then
//   runs its engine work with the lock released (an audit append holds the
//   region's chain lock while the store embeds, and a Python embedder needs
//   the lock then), then builds its result with the lock held again.
// - Errors of the graph become one exception each: memory-store failures by
//   the memory store's mapping, "belief graph exceeds ..." OperationalError,
//   a chain that is not single-headed IntegrityError, the other refusals
//   ProgrammingError.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "agent/graph/belief_graph.hpp"
#include "agent/graph/memory_graph_store.hpp"
#include "memory/engine.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyBeliefGraph {
  std::shared_ptr<agent::MemoryGraphStore> store;
  std::shared_ptr<agent::BeliefGraph> graph;
};

extern PyClass<PyBeliefGraph> belief_graph_class;

// A new BeliefGraph object over `region` of `engine`, with empty caches (what
// `Agent.graph()` hands out). No engine call is made. A new reference, or
// nullptr with the exception set. Needs the interpreter lock.
PyObject* new_belief_graph(std::shared_ptr<memory::MemoryEngine> engine, std::string region);

}  // namespace viduvurar::python
