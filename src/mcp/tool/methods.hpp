// The four tool and resource methods as the dispatcher calls them:
// "tools/list", "tools/call", "resources/templates/list", "resources/read".
// Each gives the method's result (the object placed under "result" before
// the result metadata), or one of three failures:
//   CallerFault          answered -32602 with the message
//   InternalToolFailure  "vudirozoz-adi: internal tool failure: <message>"
//                        on standard error, answered -32603 "internal server error"
//   Response             a finished error response, sent as it is (a
//                        failed resource read, already mapped)
//
// TableToolMethods serves them from a list of tools and a list of
// resources, each made once per process on first use (under a run-once
// guard, so concurrent first uses wait for the one building) and read
// without locking afterwards:
//
//   tools/list   {"tools":[...]}, one entry per tool in list order:
//                {"annotations":{<each hint that is set>},"description",
//                 "inputSchema","name"[,"outputSchema"]}, both schemas with
//                "$schema" set to the draft 2020-12 meta-schema
//   tools/call   "params"."name" a string ("tools/call requires a tool name"),
//                "arguments" absent ({}) or an object ("tools/call arguments
//                must be an object"), a tool of that exact name ("unknown
//                tool: {}"), all three CallerFaults; then the tool's call:
//                  success   {"content":[{"text":<compact result>,"type":"text"},
//                             <resource links>],"isError":false,"structuredContent":<result>}
//                  Rejected  {"content":[{"text":<message>,"type":"text"}],"isError":true}
//                  Internal  InternalToolFailure
//                call_tool gives the same result with the success's structured
//                content written once (the tool's call_written) and held apart,
//                spliced into both of its places when the line is written
//   resources/templates/list  {"resourceTemplates":[{"description","mimeType","name","uriTemplate"}]}
//   resources/read  the uri offered to each resource in order; the first
//                that handles it decides ({"contents":[{"mimeType","text","uri"}]}
//                or its failure); none: InvalidParams "no resource handles uri: {}"
//
// A failed read is answered (map_resource_failure):
//   NotFound       legacy -32002 message; modern -32602 message, data {"uri"}
//   InvalidParams  -32602 message; data {"uri"} on a modern request
//   Engine         -32603 message
//   Internal       "vudirozoz-adi: internal resource failure: <message>" on
//                  standard error, -32603 "internal resource error"
//
// A schema that is not an object, or a result that does not serialize, is a
// broken invariant (thrown; the dispatcher answers it as an aborted handler).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "mcp/protocol/json_rpc.hpp"
#include "mcp/tool/tool.hpp"

namespace viduvurar::mcp {

inline constexpr std::string_view kJsonSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

struct MethodFailure {
  enum class Kind : std::uint8_t { CallerFault, InternalToolFailure, Response };
  Kind kind;
  std::string message;  // CallerFault, InternalToolFailure
  JsonValue response;   // Response

  static MethodFailure caller_fault(std::string message) { return {Kind::CallerFault, std::move(message), {}}; }
  static MethodFailure internal(std::string message) { return {Kind::InternalToolFailure, std::move(message), {}}; }
  static MethodFailure answer(JsonValue response) { return {Kind::Response, {}, std::move(response)}; }
};

using MethodResult = Result<JsonValue, MethodFailure>;

// A tools/call result. With `written`, `result` is the success object with
// its first content item {"text":"","type":"text"} and "structuredContent"
// null, both standing for `written` (filled in by whole_result, or spliced
// into the line by frame_written_response); without it `result` is whole.
struct ToolCallReply {
  JsonValue result;
  std::optional<WrittenContent> written;
};

// The result with `written` filled in (its text parsed when it holds no value).
JsonValue whole_result(ToolCallReply reply);
// `response` ({"id","jsonrpc","result"} whose result stands for `written` as
// in ToolCallReply) as its line: the bytes whole_result's response would
// frame to, written with the content's text escaped once and its compact
// text copied once; the frame limit's replacement when they do not fit.
std::string frame_written_response(const JsonValue& response, const WrittenContent& written,
                                   std::uint64_t frame_limit);

class ToolMethods {
 public:
  virtual ~ToolMethods() = default;
  // {"tools":[...]}.
  virtual MethodResult tools_list(const ToolContext& context) = 0;
  // The tool-call result object; `message` is the whole request.
  virtual MethodResult tools_call(const ToolContext& context, const JsonValue& message) = 0;
  // The same result as a reply whose structured content may stay written
  // apart (what the server frames); by default tools_call's, whole.
  virtual Result<ToolCallReply, MethodFailure> call_tool(const ToolContext& context, const JsonValue& message);
  // {"resourceTemplates":[...]}.
  virtual MethodResult resource_templates_list(const ToolContext& context) = 0;
  // {"contents":[...]}; `id` and `modern` address a failure's answer.
  virtual MethodResult resources_read(const ToolContext& context, std::string_view uri, const JsonValue& id,
                                      bool modern) = 0;
};

using ToolList = std::vector<std::unique_ptr<McpTool>>;
using ResourceList = std::vector<std::unique_ptr<McpResource>>;

class TableToolMethods final : public ToolMethods {
 public:
  TableToolMethods(std::function<ToolList()> make_tools, std::function<ResourceList()> make_resources);

  MethodResult tools_list(const ToolContext& context) override;
  MethodResult tools_call(const ToolContext& context, const JsonValue& message) override;
  Result<ToolCallReply, MethodFailure> call_tool(const ToolContext& context, const JsonValue& message) override;
  MethodResult resource_templates_list(const ToolContext& context) override;
  MethodResult resources_read(const ToolContext& context, std::string_view uri, const JsonValue& id,
                              bool modern) override;

 private:
  struct ToolTable {
    ToolList owned;
    std::vector<std::string_view> names;
    std::unordered_map<std::string_view, const McpTool*> tools;
  };
  const ToolTable& tool_table();
  const ResourceList& resources();

  std::function<ToolList()> make_tools_;
  std::function<ResourceList()> make_resources_;
  std::once_flag tools_once_;
  std::once_flag resources_once_;
  ToolTable table_;
  ResourceList resources_;
};

// The schema with "$schema" set to the draft 2020-12 meta-schema.
JsonValue stamp_schema(JsonValue schema);
JsonValue write_tool_descriptor(const ToolDescriptor& descriptor);
JsonValue write_content_item(const ContentItem& item);
JsonValue write_tool_call_result(ToolCallResult result);
// The answer of a failed read, with the request's id.
JsonValue map_resource_failure(const ResourceFailure& failure, JsonValue id, std::string_view uri, bool modern);

}  // namespace viduvurar::mcp
