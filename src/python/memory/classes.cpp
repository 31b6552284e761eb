/*
 * Registers the memory classes on the Python module through one chain of add_to calls, each class
 * being defined elsewhere as a global object.
 */
#include "python/memory/classes.hpp"

#include "python/memory/erasure_results.hpp"
#include "python/memory/maintenance_class.hpp"
#include "python/memory/memory_class.hpp"
#include "python/memory/mock_models.hpp"
#include "python/memory/options.hpp"
#include "python/memory/results.hpp"

namespace viduvurar::python {

int add_memory_classes(PyObject* module) {
  // The chain runs left to right and stops at the first negative result, so the written order is
  // the order of registration. Classes added before a failure are not removed here; the caller
  // gets -1 and should treat the module as unusable.
  if (memory_class.add_to(module) < 0 || recall_options_class.add_to(module) < 0 ||
      mock_embedder_class.add_to(module) < 0 || atom_hit_class.add_to(module) < 0 ||
      remember_outcome_class.add_to(module) < 0 || memory_maintenance_class.add_to(module) < 0 ||
      region_info_class.add_to(module) < 0 || region_inventory_class.add_to(module) < 0 ||
      eviction_policy_class.add_to(module) < 0 || erasure_receipt_class.add_to(module) < 0 ||
      reembed_report_class.add_to(module) < 0 || region_identity_class.add_to(module) < 0 ||
      slot_erasure_class.add_to(module) < 0 || atom_attestation_class.add_to(module) < 0 ||
      mock_reranker_class.add_to(module) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace viduvurar::python
