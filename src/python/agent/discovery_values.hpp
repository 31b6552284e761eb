// The discovery search's value classes: DiscoveryGoal (what a search is
// asked to do) and DiscoveryReport (what it did), and the parse of a
// verified kind's name that the graph's minting method shares.
//
// Invariants:
// - Both are plain values: nothing in them refers to an agent, a graph or
//   a database; a search copies its DiscoveryGoal first.
// - DiscoveryGoal's constructor converts `goal` (a Goal, copied), `kind`
//   (a str), `baseline_score` (a float conversion), `archive_width`
//   (0 ..= 2^64-1), `max_idle_rounds` and `max_mints` (0 ..= 2^32-1) in
//   that order, and parses `kind` only after all of them, so a numeric
//   error wins over a bad kind. Its `goal` attribute is a new Goal on every
//   read.
// - DiscoveryReport is made only by `Agent.run_discovery`; its list and JSON
//   attributes are new objects on every read.
#pragma once

#include <Python.h>

#include <string_view>

#include "agent/agent/discovery.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyDiscoveryGoal {
  agent::DiscoveryGoal goal;
};

struct PyDiscoveryReport {
  agent::DiscoveryReport report;
};

extern PyClass<PyDiscoveryGoal> discovery_goal_class;
extern PyClass<PyDiscoveryReport> discovery_report_class;

// ASCII letters lower-cased, then "construction" or "lemma"; else
// ValueError "unknown verified kind '{}' (construction|lemma)" with the
// lowered text. False with the exception set.
bool verified_kind_from_str(std::string_view text, agent::VerifiedKind& out);

}  // namespace viduvurar::python
