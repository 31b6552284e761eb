/*
 * Adds the agent-side Python classes to the extension module, one after another. Each class object
 * is defined elsewhere and only registered here, and the first failure ends the sequence with its
 * exception still set.
 */
#include "python/agent/classes.hpp"

#include "python/agent/agent_class.hpp"
#include "python/agent/audit_classes.hpp"
#include "python/agent/belief_graph_class.hpp"
#include "python/agent/completer_class.hpp"
#include "python/agent/discovery_values.hpp"
#include "python/agent/graph_nodes.hpp"
#include "python/agent/llm_client.hpp"
#include "python/agent/llm_proposer_class.hpp"
#include "python/agent/prompt_library_class.hpp"
#include "python/agent/tool_registry_class.hpp"
#include "python/agent/trace_eviction.hpp"
#include "python/agent/values.hpp"
#include "python/agent/verified_export.hpp"

namespace viduvurar::python {

// A failure does not undo earlier steps: classes already added stay on the module, so the caller
// has to treat -1 as a failed module setup.
int add_agent_classes(PyObject* module) {
  if (llm_client_class.add_to(module) < 0) return -1;
  // The || chain runs left to right and stops at the first failure, so the order inside this
  // condition is as fixed as that of the separate statements around it.
  if (belief_graph_class.add_to(module) < 0 || goal_class.add_to(module) < 0 || task_class.add_to(module) < 0 ||
      hypothesis_class.add_to(module) < 0 || evidence_class.add_to(module) < 0 ||
      reflection_class.add_to(module) < 0 || self_model_class.add_to(module) < 0 ||
      check_class.add_to(module) < 0 || chain_report_class.add_to(module) < 0 ||
      verified_export_class.add_to(module) < 0 || trace_eviction_policy_class.add_to(module) < 0) {
    return -1;
  }
  if (tool_registry_class.add_to(module) < 0) return -1;
  if (agent_class.add_to(module) < 0) return -1;
  if (agent_config_class.add_to(module) < 0) return -1;
  if (agent_budget_class.add_to(module) < 0) return -1;
  if (llm_proposer_class.add_to(module) < 0) return -1;
  if (completer_class.add_to(module) < 0) return -1;
  if (prompt_library_class.add_to(module) < 0) return -1;
  if (discovery_goal_class.add_to(module) < 0) return -1;
  if (agent_report_class.add_to(module) < 0) return -1;
  if (discovery_report_class.add_to(module) < 0) return -1;
  return 0;
}

}  // namespace viduvurar::python
