// VerifiedExport: one checker-verified artifact read back from the belief
// graph for independent re-checking. A value made only by
// `BeliefGraph.export_verified_artifact`; nothing in it refers back to the
// graph.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/graph/graph_store.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct VerifiedExportRecord {
  std::int64_t atom = 0;
  std::string kind;  // the stored graph kind
  std::string artifact;
  double score = 0.0;
  std::string checker_id;
  std::string checker_version;
  std::int64_t checked_at_micros = 0;
};

extern PyClass<VerifiedExportRecord> verified_export_class;

// The export of a verified atom ("verified_construction" or
// "verified_lemma", exactly); none for an atom of any other kind. Payload
// members that are missing or of another type read as 0.0, "" and 0 (a
// score that is not finite as 0.0).
std::optional<VerifiedExportRecord> verified_export_of(agent::GraphAtom&& atom);

}  // namespace viduvurar::python
