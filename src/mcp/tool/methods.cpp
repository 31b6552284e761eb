/*
 * Builds the JSON results for listing and calling tools and for listing and reading resources,
 * from two tables that are each filled on first use. A request is checked and matched against a
 * table, the tool or resource runs, and its outcome becomes a result object or a MethodFailure. A
 * successful tool call travels in two pieces: a result with empty placeholders, and the compact
 * text that belongs in them. Either whole_result puts the pieces together as a JSON value, or
 * frame_written_response splices them straight into the output line. Both depend on the text item
 * being first in the content, and the splice also needs the content to precede the structured
 * content.
 */
#include "mcp/tool/methods.hpp"

#include <utility>

#include "common/panic.hpp"
#include "mcp/protocol/stderr_line.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::mcp {

using sql::JsonKind;

// Works on its own copy, so the descriptor a schema came from keeps its original members.
JsonValue stamp_schema(JsonValue schema) {
  VIDU_ASSERT(schema.kind() == JsonKind::Object, "tool schemas are JSON objects");
  schema.set("$schema", json_str(kJsonSchemaDraft));
  return schema;
}

JsonValue write_tool_descriptor(const ToolDescriptor& d) {
  JsonValue annotations = JsonValue::object();
  // A hint without a value adds no key, so a client can tell "not stated" from false; with no
  // hints set the annotations are an empty object.
  const auto hint = [&](std::string_view key, const std::optional<bool>& value) {
    if (value) annotations.set(std::string(key), JsonValue::boolean(*value));
  };
  hint("readOnlyHint", d.read_only_hint);
  hint("destructiveHint", d.destructive_hint);
  hint("idempotentHint", d.idempotent_hint);
  hint("openWorldHint", d.open_world_hint);
  JsonValue entry = JsonValue::object();
  entry.set("annotations", std::move(annotations));
  entry.set("description", json_str(d.description));
  entry.set("inputSchema", stamp_schema(d.input_schema));
  entry.set("name", json_str(d.name));
  if (d.output_schema) entry.set("outputSchema", stamp_schema(*d.output_schema));
  return entry;
}

JsonValue write_content_item(const ContentItem& item) {
  // Members appended in their sorted order.
  JsonValue out = JsonValue::object();
  // Pushing straight into the member list leaves the order to this function. For the text item,
  // frame_written_response writes the same "text" then "type" order as literal text, so a change
  // here has to be made there too.
  auto& members = out.members();
  if (item.type == ContentItem::Type::Text) {
    members.reserve(2);
    members.push_back({"text", json_str(item.text)});
    members.push_back({"type", json_str("text")});
    return out;
  }
  // Five is the most a link can have; the description and the MIME type are left out when unset,
  // while name, type and uri are written for each link.
  members.reserve(5);
  if (item.description) members.push_back({"description", json_str(*item.description)});
  if (item.mime_type) members.push_back({"mimeType", json_str(*item.mime_type)});
  members.push_back({"name", json_str(item.name)});
  members.push_back({"type", json_str("resource_link")});
  members.push_back({"uri", json_str(item.uri)});
  return out;
}

JsonValue write_tool_call_result(ToolCallResult result) {
  JsonValue content = JsonValue::array();
  content.items().reserve(result.content.size());
  for (const ContentItem& item : result.content) content.push(write_content_item(item));
  JsonValue out = JsonValue::object();
  out.set("content", std::move(content));
  if (result.is_error) out.set("isError", JsonValue::boolean(*result.is_error));
  // Tests whether the optional is set, not whether the value is null: a JSON null still produces
  // the key, and call_tool relies on that for its placeholder.
  if (result.structured_content) out.set("structuredContent", std::move(*result.structured_content));
  return out;
}

// A reply without a written part is already complete and passes through unchanged.
JsonValue whole_result(ToolCallReply reply) {
  if (!reply.written) return std::move(reply.result);
  WrittenContent& written = *reply.written;
  // Parsing has to come before the loop below, which moves the text away into the content item.
  if (!written.parsed) {
    auto parsed = sql::parse_json_source_numbers(written.text);
    VIDU_ASSERT(parsed.ok(), "a written tool result is compact JSON");
    written.value = std::move(parsed).value();
  }
  for (sql::JsonMember& m : reply.result.members()) {
    if (m.key == "content") {
      VIDU_ASSERT(!m.value.items().empty(), "a written tool result starts its content with the text item");
      m.value.items().front().set("text", JsonValue::string(std::move(written.text)));
    } else if (m.key == "structuredContent") {
      m.value = std::move(written.value);
    }
  }
  return std::move(reply.result);
}

namespace {

// Appends `"key":` (a member's key and the colon).
void write_member_key(std::string_view key, std::string& out) {
  sql::write_json_string(key, out);
  out.push_back(':');
}

}  // namespace

// Example: id 1 and the text {"a":1} give parts[0] =
// {"id":1,"jsonrpc":"2.0","result":{"content":[{"text": and parts[1] =
// ,"type":"text"}],"isError":false,"structuredContent": and parts[2] = }}. The line is then
// parts[0], the text as a quoted string, parts[1], the text as it is, parts[2]: 53 + 11 + 53 + 7 +
// 2 = 126 bytes.
std::string frame_written_response(const JsonValue& response, const WrittenContent& written,
                                   std::uint64_t frame_limit) {
  // The line in three parts: up to the text item's quoted text, from there
  // up to the structured content, and the rest.
  std::string parts[3];
  // Points at the part being filled and only moves forward, so the assertions can use it to tell
  // which of the two places have been passed.
  std::string* out = &parts[0];
  out->push_back('{');
  bool first = true;
  for (const sql::JsonMember& m : response.members()) {
    if (!std::exchange(first, false)) out->push_back(',');
    write_member_key(m.key, *out);
    if (m.key != "result") {
      sql::write_json_value(m.value, *out);
      continue;
    }
    out->push_back('{');
    bool first_member = true;
    for (const sql::JsonMember& r : m.value.members()) {
      if (!std::exchange(first_member, false)) out->push_back(',');
      write_member_key(r.key, *out);
      if (r.key == "content") {
        const auto& items = r.value.items();
        VIDU_ASSERT(!items.empty() && out == &parts[0], "a written tool result starts its content with the text item");
        out->append(R"([{"text":)");
        out = &parts[1];
        // The placeholder item is closed with literal text and its stored members are not read,
        // which is why the loop below starts at the second item.
        out->append(R"(,"type":"text"})");
        for (std::size_t i = 1; i < items.size(); ++i) {
          out->push_back(',');
          sql::write_json_value(items[i], *out);
        }
        out->push_back(']');
      } else if (r.key == "structuredContent") {
        VIDU_ASSERT(out == &parts[1], "a written tool result's content comes before its structured content");
        // The key and its colon are already at the end of parts[1]; the placeholder null is not
        // written, and whatever follows goes to parts[2].
        out = &parts[2];
      } else {
        sql::write_json_value(r.value, *out);
      }
    }
    out->push_back('}');
  }
  out->push_back('}');
  // Also catches a response without a "result" member, for which the pointer would never have left
  // parts[0].
  VIDU_ASSERT(out == &parts[2], "a written tool response holds both places of its content");

  const std::size_t quoted = sql::json_string_size(written.text);
  // The first operand makes the whole sum 64-bit. The text counts twice, once quoted and escaped
  // and once plain.
  const std::uint64_t size = std::uint64_t{parts[0].size()} + quoted + parts[1].size() + written.text.size() +
                             parts[2].size();
  // Decided before the line is built, so an oversized result costs no large allocation. A line of
  // exactly the limit still passes.
  if (size > frame_limit) return frame_replacement(response, frame_limit);
  std::string line;
  line.reserve(size + 8);  // the escaping writer's slack
  line.append(parts[0]);
  sql::write_json_string(written.text, line);
  line.append(parts[1]);
  line.append(written.text);
  line.append(parts[2]);
  return line;
}

JsonValue map_resource_failure(const ResourceFailure& failure, JsonValue id, std::string_view uri, bool modern) {
  // Gives the error's data member for a modern request and nothing for a legacy one, so callers
  // can pass it on without testing again.
  const auto uri_data = [&]() -> std::optional<JsonValue> {
    if (!modern) return std::nullopt;
    JsonValue data = JsonValue::object();
    data.set("uri", json_str(uri));
    return data;
  };
  switch (failure.kind) {
    case ResourceFailure::Kind::NotFound:
      if (modern) return error_response(std::move(id), kInvalidParams, failure.message, uri_data());
      return error_response(std::move(id), kResourceNotFound, failure.message);
    case ResourceFailure::Kind::InvalidParams:
      return error_response(std::move(id), kInvalidParams, failure.message, uri_data());
    case ResourceFailure::Kind::Engine: return error_response(std::move(id), kInternalError, failure.message);
    case ResourceFailure::Kind::Internal: break;
  }
  // The detail goes to standard error only; the client gets a fixed message.
  print_stderr_line("internal resource failure: " + failure.message);
  return error_response(std::move(id), kInternalError, "internal resource error");
}

// Only stores the two factories; neither runs until a method first needs its table.
TableToolMethods::TableToolMethods(std::function<ToolList()> make_tools, std::function<ResourceList()> make_resources)
    : make_tools_(std::move(make_tools)), make_resources_(std::move(make_resources)) {}

// The names and the map's keys are views, and the map holds plain pointers into the owned list, so
// the tools must stay in place for as long as the table is used.
const TableToolMethods::ToolTable& TableToolMethods::tool_table() {
  std::call_once(tools_once_, [this] {
    table_.owned = make_tools_();
    for (const auto& tool : table_.owned) {
      table_.names.push_back(tool->name());
      table_.tools[tool->name()] = tool.get();  // a later tool of the same name replaces an earlier one
    }
  });
  return table_;
}

const ResourceList& TableToolMethods::resources() {
  // If the factory throws, std::call_once leaves the flag unset and the next caller tries again.
  std::call_once(resources_once_, [this] { resources_ = make_resources_(); });
  return resources_;
}

MethodResult TableToolMethods::tools_list(const ToolContext&) {
  const ToolTable& table = tool_table();
  JsonValue tools = JsonValue::array();
  for (std::string_view name : table.names) {
    // Looking each name up in the map makes the listing describe the same tool that a call by that
    // name would reach.
    const auto it = table.tools.find(name);
    VIDU_ASSERT(it != table.tools.end(), "every listed tool is in the tool map");
    tools.push(write_tool_descriptor(it->second->descriptor()));
  }
  JsonValue result = JsonValue::object();
  result.set("tools", std::move(tools));
  return result;
}

Result<WrittenCall, McpToolError> McpTool::call_written(const ToolContext& context, const JsonValue& arguments) const {
  WrittenCall out;
  // An error from the call returns here, before any text is written or links are asked for.
  out.content.value = VIDU_TRY(call(context, arguments));
  sql::write_json_value(out.content.value, out.content.text);
  out.links = resource_links(context, out.content.value);
  return out;
}

// Default for classes that only produce whole results: with no written part, whole_result has
// nothing to fill in.
Result<ToolCallReply, MethodFailure> ToolMethods::call_tool(const ToolContext& context, const JsonValue& message) {
  return ToolCallReply{VIDU_TRY(tools_call(context, message)), std::nullopt};
}

// Runs through call_tool, the reverse of the base class, whose call_tool runs through tools_call.
// The override of call_tool below is therefore required: without it the two would call each other
// endlessly.
MethodResult TableToolMethods::tools_call(const ToolContext& context, const JsonValue& message) {
  return whole_result(VIDU_TRY(call_tool(context, message)));
}

// The checks run in the order name, arguments, lookup, so a request with both bad arguments and an
// unknown tool is told about the arguments.
Result<ToolCallReply, MethodFailure> TableToolMethods::call_tool(const ToolContext& context,
                                                                 const JsonValue& message) {
  const JsonValue* params = message.find("params");
  const JsonValue* name = params ? params->find("name") : nullptr;
  if (!name || name->kind() != JsonKind::String)
    return Err{MethodFailure::caller_fault("tools/call requires a tool name")};
  const JsonValue* arguments = params->find("arguments");
  if (arguments && arguments->kind() != JsonKind::Object)
    return Err{MethodFailure::caller_fault("tools/call arguments must be an object")};
  const ToolTable& table = tool_table();
  const auto it = table.tools.find(name->text());
  if (it == table.tools.end()) return Err{MethodFailure::caller_fault("unknown tool: " + name->text())};
  const McpTool& tool = *it->second;

  // One shared empty object stands in for absent arguments.
  static const JsonValue kNoArguments = JsonValue::object();
  auto called = tool.call_written(context, arguments ? *arguments : kNoArguments);
  ToolCallResult result;
  if (!called) {
    McpToolError error = std::move(called).error();
    // Only an internal error fails the method. Other tool errors become an ordinary result with
    // isError true and the message as its text, without structured content.
    if (error.kind == McpToolError::Kind::Internal) return Err{MethodFailure::internal(std::move(error.message))};
    result.content.push_back(ContentItem{ContentItem::Type::Text, std::move(error.message), {}, {}, {}, {}});
    result.is_error = true;
    return ToolCallReply{write_tool_call_result(std::move(result)), std::nullopt};
  }
  WrittenCall written = std::move(called).value();
  // The text item and the structured content stand empty for the written text.
  result.content.reserve(1 + written.links.size());
  // Must be pushed before the links, since the written text is later put into the first item.
  result.content.push_back(ContentItem{ContentItem::Type::Text, {}, {}, {}, {}, {}});
  for (ContentItem& link : written.links) result.content.push_back(std::move(link));
  // A JSON null rather than an unset optional, so that the "structuredContent" key exists for the
  // text to be spliced in after it.
  result.structured_content = JsonValue::null();
  result.is_error = false;
  return ToolCallReply{write_tool_call_result(std::move(result)), std::move(written.content)};
}

MethodResult TableToolMethods::resource_templates_list(const ToolContext&) {
  JsonValue templates = JsonValue::array();
  for (const auto& resource : resources()) {
    const ResourceTemplate t = resource->resource_template();
    JsonValue entry = JsonValue::object();
    entry.set("description", json_str(t.description));
    entry.set("mimeType", json_str(t.mime_type));
    entry.set("name", json_str(t.name));
    entry.set("uriTemplate", json_str(t.uri_template));
    templates.push(std::move(entry));
  }
  JsonValue result = JsonValue::object();
  result.set("resourceTemplates", std::move(templates));
  return result;
}

// Each read has three outcomes: empty means the resource does not handle this uri and the next one
// is asked, while a failure or contents end the search at once.
MethodResult TableToolMethods::resources_read(const ToolContext& context, std::string_view uri, const JsonValue& id,
                                              bool modern) {
  for (const auto& resource : resources()) {
    auto outcome = resource->read(context, uri);
    if (!outcome) continue;
    if (!*outcome) return Err{MethodFailure::answer(map_resource_failure(outcome->error(), id, uri, modern))};
    JsonValue contents = JsonValue::array();
    for (const ResourceContents& c : outcome->value()) {
      JsonValue entry = JsonValue::object();
      entry.set("mimeType", json_str(c.mime_type));
      entry.set("text", json_str(c.text));
      entry.set("uri", json_str(c.uri));
      contents.push(std::move(entry));
    }
    JsonValue result = JsonValue::object();
    result.set("contents", std::move(contents));
    return result;
  }
  // Reached when no resource took the uri, or when the list is empty. Going through
  // map_resource_failure gives this answer the same legacy and modern forms as a resource's own
  // failure.
  const ResourceFailure none{ResourceFailure::Kind::InvalidParams, "no resource handles uri: " + std::string(uri)};
  return Err{MethodFailure::answer(map_resource_failure(none, id, uri, modern))};
}

}  // namespace viduvurar::mcp
