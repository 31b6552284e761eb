#include "python/agent/classes.hpp"

#include "python/agent/agent_class.hpp"
#include "python/agent/llm_client.hpp"
#include "python/agent/prompt_library_class.hpp"
#include "python/agent/tool_registry_class.hpp"
#include "python/agent/values.hpp"

namespace viduvurar::python {

int add_agent_classes(PyObject* module) {
  if (llm_client_class.add_to(module) < 0) return -1;
  if (tool_registry_class.add_to(module) < 0) return -1;
  if (agent_class.add_to(module) < 0) return -1;
  if (agent_config_class.add_to(module) < 0) return -1;
  if (agent_budget_class.add_to(module) < 0) return -1;
  if (prompt_library_class.add_to(module) < 0) return -1;
  if (agent_report_class.add_to(module) < 0) return -1;
  return 0;
}

}  // namespace viduvurar::python
