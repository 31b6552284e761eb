#include "mcp/tool/methods.hpp"

namespace viduvurar::mcp {
namespace {

MethodResult unsupported(std::string_view method) {
  return Err{MethodFailure::internal("unsupported: " + std::string(method))};
}

// No tool or resource is built into this server yet: each method is an
// internal failure naming itself, never an invented answer.
class UnbuiltToolMethods final : public ToolMethods {
 public:
  MethodResult tools_list(const ToolContext&) override { return unsupported("tools/list"); }
  MethodResult tools_call(const ToolContext&, const JsonValue&) override { return unsupported("tools/call"); }
  MethodResult resource_templates_list(const ToolContext&) override {
    return unsupported("resources/templates/list");
  }
  MethodResult resources_read(const ToolContext&, std::string_view, const JsonValue&, bool) override {
    return unsupported("resources/read");
  }
};

}  // namespace

ToolMethods& server_tool_methods() {
  static UnbuiltToolMethods methods;
  return methods;
}

}  // namespace viduvurar::mcp
