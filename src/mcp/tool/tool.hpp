// The interfaces of the MCP server's tools and resources, and the records
// they hand back. A tool or resource object holds no data of its own: all
// state lives in the memory store reached through the ToolContext.
//
// Written forms (members in ascending byte order of their names):
//   text item           {"text":<text>,"type":"text"}
//   resource link       {["description":<text>,]["mimeType":<text>,]"name":<text>,"type":"resource_link","uri":<text>}
//   tool-call result    {"content":[<items>],["isError":<bool>,]["structuredContent":<value>]}
//   resource template   {"description","mimeType","name","uriTemplate"}
//   resource contents   {"mimeType","text","uri"}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "mcp/protocol/json_rpc.hpp"

namespace viduvurar::memory {
class MemoryEngine;
}

namespace viduvurar::mcp {

// What every tool call and resource read is given: the memory engine, the
// configured region (the only one the tools work on) and the erasure opt-in
// of the server.
struct ToolContext {
  std::shared_ptr<memory::MemoryEngine> engine;
  std::string_view region;
  bool allow_protected_memory_erasure = false;
};

struct ToolDescriptor {
  JsonValue input_schema;                  // a JSON Schema object
  std::optional<JsonValue> output_schema;  // a JSON Schema object
  std::string name;
  std::string description;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

// A failed call. Rejected reaches the client as a tool result marked as an
// error whose one text item is the message (bad arguments, or a store
// refusal the client can act on); Internal only as -32603 "internal server
// error", the message going to standard error.
struct McpToolError {
  enum class Kind : std::uint8_t { Rejected, Internal };
  Kind kind;
  std::string message;

  static McpToolError rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }
  static McpToolError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
};

struct ContentItem {
  enum class Type : std::uint8_t { Text, ResourceLink };
  Type type = Type::Text;
  std::string text;  // Text
  std::string uri;   // ResourceLink
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

struct ToolCallResult {
  std::vector<ContentItem> content;
  std::optional<JsonValue> structured_content;
  std::optional<bool> is_error;
};

// A tool's structured result held as its compact text: the text item's text
// and the "structuredContent" of a framed response are the same bytes,
// written once. With `parsed`, `value` is the same result as a value; a tool
// that writes its result straight to text leaves it null and `parsed` false.
struct WrittenContent {
  std::string text;
  JsonValue value;
  bool parsed = true;
};

// A successful call written out, with the resource links made from it.
struct WrittenCall {
  WrittenContent content;
  std::vector<ContentItem> links;
};

class McpTool {
 public:
  virtual ~McpTool() = default;
  virtual std::string_view name() const = 0;
  virtual ToolDescriptor descriptor() const = 0;
  // The structured result (a JSON object), or a failure.
  virtual Result<JsonValue, McpToolError> call(const ToolContext& context, const JsonValue& arguments) const = 0;
  // Resource links derived from a successful structured result.
  virtual std::vector<ContentItem> resource_links(const ToolContext& context, const JsonValue& result) const = 0;
  // The call as the server frames it: by default call's result written out
  // and resource_links over it. A tool may override it to write the same
  // bytes and links without building the value.
  virtual Result<WrittenCall, McpToolError> call_written(const ToolContext& context, const JsonValue& arguments) const;
};

struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::string description;
  std::string mime_type;
};

struct ResourceContents {
  std::string uri;
  std::string mime_type;
  std::string text;
};

struct ResourceFailure {
  enum class Kind : std::uint8_t {
    NotFound,       // the uri names nothing that exists
    InvalidParams,  // malformed for this resource, or no resource handles it
    Engine,         // the store failed with a message meant for the caller
    Internal,       // the message goes only to standard error
  };
  Kind kind;
  std::string message;
};

class McpResource {
 public:
  virtual ~McpResource() = default;
  virtual ResourceTemplate resource_template() const = 0;
  // None when the uri does not belong to this resource.
  virtual std::optional<Result<std::vector<ResourceContents>, ResourceFailure>> read(const ToolContext& context,
                                                                                     std::string_view uri) const = 0;
};

}  // namespace viduvurar::mcp
