/*
 * Turns one queued request into at most one JSON-RPC response. dispatch_response installs the
 * cancellation and budget scopes, then route checks the envelope and metadata, run_method picks
 * the handler by name, and route wraps what comes back as a success or passes on a finished error.
 * The structured content of a tool call travels beside the message through the `written`
 * reference, until dispatch_request joins the two into one value or frame_dispatched frames them
 * together. An exception anywhere on this path ends in the single catch of dispatch_response.
 */
#include "mcp/server/dispatcher.hpp"

#include <algorithm>
#include <limits>

#include "common/panic.hpp"
#include "mcp/protocol/request_meta.hpp"
#include "mcp/protocol/stderr_line.hpp"
#include "mcp/protocol/versions.hpp"
#include "memory/engine.hpp"
#include "memory/read_limits.hpp"
#include "sql/connection/bounded_query.hpp"
#include "storage/db/cancel_scope.hpp"
#include "storage/db/database.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::mcp {
namespace {

using sql::JsonKind;

// Pushes the working budget on the SQL read-budget scope stack for its life.
class SqlBudgetScope {
 public:
  explicit SqlBudgetScope(storage::ReadBudgetRef budget) { connection::push_read_budget_scope(std::move(budget)); }
  // A copy would pop the scope stack a second time for a single push.
  SqlBudgetScope(const SqlBudgetScope&) = delete;
  SqlBudgetScope& operator=(const SqlBudgetScope&) = delete;
  // Destructors are noexcept by default, so an exception from the pop would end the process. With
  // noexcept(false), which the implicit destructor of RequestScopes takes over from this member,
  // it can reach the catch in dispatch_response, provided no other exception is already unwinding.
  ~SqlBudgetScope() noexcept(false) { connection::pop_read_budget_scope(); }
};

// The floor of 1 keeps the budget above zero for tiny limits: 0 and 1 both give 1, and 8192 gives
// 4096.
std::uint64_t half_frame(std::uint64_t frame_limit) { return std::max<std::uint64_t>(frame_limit / 2, 1); }

// The division test comes before the multiplication, so a limit above kMax / 16 saturates instead
// of wrapping around. A limit of 1000 gives 16000. The final max matters only for a limit of 0,
// where 16 * 0 is 0 but half_frame is 1, so the total never falls below the per-item cap.
std::uint64_t working_total(std::uint64_t frame_limit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t sixteen = frame_limit > kMax / 16 ? kMax : frame_limit * 16;
  return std::max(sixteen, half_frame(frame_limit));
}

// The scopes of one request. Members are destroyed in reverse order: the
// SQL budget scope is popped first, then the memory result and working
// scopes, the budgets are released, and the cancellation scope goes last.
class RequestScopes {
 public:
  RequestScopes(const storage::Database& database, CancelTokenRef token, std::uint64_t frame_limit)
      : cancel_(database, std::move(token)),
        result_budget_(std::make_shared<storage::ReadBudget>(half_frame(frame_limit), half_frame(frame_limit))),
        working_budget_(std::make_shared<storage::ReadBudget>(working_total(frame_limit), half_frame(frame_limit))),
        memory_working_(memory::BudgetStack::RowDecoding, working_budget_),
        memory_result_(memory::BudgetStack::Result, result_budget_),
        sql_(working_budget_) {}

 private:
  // Members are initialized in declaration order, whatever the initializer list says. The budgets
  // must therefore stay above the scopes that take them, and moving a line also changes the order
  // in which the scopes are popped.
  storage::ScopedCancelToken cancel_;
  storage::ReadBudgetRef result_budget_;
  storage::ReadBudgetRef working_budget_;
  memory::ReadBudgetScope memory_working_;
  memory::ReadBudgetScope memory_result_;
  SqlBudgetScope sql_;
};

// Accepts null, so the result of a find can be passed straight in; an absent member counts as not
// a string.
bool is_string(const JsonValue* v) { return v && v->kind() == JsonKind::String; }

JsonValue method_not_found(const JsonValue& id, std::string_view method) {
  return error_response(id, kMethodNotFound, "method not found: " + std::string(method));
}

JsonValue discover_result() {
  JsonValue versions = JsonValue::array();
  for (std::string_view v : kSupportedProtocolVersions) versions.push(json_str(v));
  JsonValue result = JsonValue::object();
  result.members().push_back({"capabilities", server_capabilities()});
  result.members().push_back({"instructions", json_str(kServerInstructions)});
  result.members().push_back({"supportedVersions", std::move(versions)});
  return result;
}

// The answer to a failed tool or resource method.
JsonValue method_failure(const JsonValue& id, MethodFailure failure) {
  // Only a caller's fault sends its message to the client. The text of an internal failure goes to
  // standard error, and the client sees a generic message. A Response failure already holds a
  // complete error response and is forwarded as it is.
  switch (failure.kind) {
    case MethodFailure::Kind::CallerFault: return error_response(id, kInvalidParams, failure.message);
    case MethodFailure::Kind::InternalToolFailure:
      print_stderr_line("internal tool failure: " + failure.message);
      return error_response(id, kInternalError, "internal server error");
    case MethodFailure::Kind::Response: break;
  }
  return std::move(failure.response);
}

// The result of a method, or its finished error response.
// A tool call's structured content, written apart, goes to `written`.
Result<JsonValue, JsonValue> run_method(const ServerContext& context, const JsonValue& message,
                                        std::string_view method, const JsonValue& id, bool modern,
                                        std::optional<WrittenContent>& written) {
  const ToolContext tools{context.engine, context.region, context.allow_protected_memory_erasure};
  const auto from_methods = [&](MethodResult r) -> Result<JsonValue, JsonValue> {
    if (r) return std::move(r).value();
    return Err{method_failure(id, std::move(r).error())};
  };
  // An empty failure text means the parameters passed, which becomes nullopt here; otherwise the
  // error response is ready to return.
  const auto list_params_failure = [&]() -> std::optional<JsonValue> {
    const std::string_view failure = check_list_params(message);
    if (failure.empty()) return std::nullopt;
    return error_response(id, kInvalidParams, failure);
  };

  if (method == "ping") {
    if (modern) return Err{method_not_found(id, method)};
    return JsonValue::object();
  }
  if (method == "initialize") {
    // The modern test comes before the parameter check, so a modern "initialize" gets "method not
    // found" even when its parameters are also wrong.
    if (modern) return Err{method_not_found(id, method)};
    auto requested = check_initialize_params(message);
    if (!requested) return Err{error_response(id, kInvalidParams, requested.error())};
    return initialize_result(negotiate_protocol_version(requested.value()));
  }
  if (method == "tools/list") {
    if (auto failure = list_params_failure()) return Err{std::move(*failure)};
    return from_methods(context.methods->tools_list(tools));
  }
  if (method == "tools/call") {
    auto reply = context.methods->call_tool(tools, message);
    if (!reply) return Err{method_failure(id, std::move(reply).error())};
    // `written` is filled only once the call has succeeded, so an error response never comes with
    // structured content.
    written = std::move(reply.value().written);
    return std::move(reply.value().result);
  }
  if (method == "resources/list") {
    if (auto failure = list_params_failure()) return Err{std::move(*failure)};
    JsonValue result = JsonValue::object();
    result.members().push_back({"resources", JsonValue::array()});
    return result;
  }
  if (method == "resources/templates/list") {
    if (auto failure = list_params_failure()) return Err{std::move(*failure)};
    return from_methods(context.methods->resource_templates_list(tools));
  }
  if (method == "resources/read") {
    const JsonValue* params = message.find("params");
    // No kind check is needed before this find: route has already refused "params" that are
    // present but not an object.
    const JsonValue* uri = params ? params->find("uri") : nullptr;
    if (!is_string(uri)) return Err{error_response(id, kInvalidParams, "resources/read requires a uri")};
    return from_methods(context.methods->resources_read(tools, uri->text(), id, modern));
  }
  if (method == "server/discover") return discover_result();
  return Err{method_not_found(id, method)};
}

std::optional<JsonValue> route(const ServerContext& context, const JsonValue& message,
                               std::optional<WrittenContent>& written) {
  if (message.kind() != JsonKind::Object)
    return error_response(JsonValue::null(), kInvalidRequest, "invalid request: expected an object");
  const JsonValue* raw_id = message.find("id");
  // The validity of the id is settled before the other checks, so that their errors can carry it.
  // A message without an id that fails one of them is still answered, with a null id:
  // {"jsonrpc":"1.0"} gets an error, not silence.
  const bool id_valid = raw_id && RequestId::from_value(*raw_id);
  const JsonValue early_id = id_valid ? *raw_id : JsonValue::null();
  const JsonValue* jsonrpc = message.find("jsonrpc");
  if (!is_string(jsonrpc) || jsonrpc->text() != "2.0")
    return error_response(early_id, kInvalidRequest, "invalid request: jsonrpc must be 2.0");
  const JsonValue* method_value = message.find("method");
  if (!is_string(method_value)) return error_response(early_id, kInvalidRequest, "invalid request: missing method");
  const JsonValue* params = message.find("params");
  if (params && params->kind() != JsonKind::Object)
    return error_response(early_id, kInvalidRequest, "invalid request: params must be an object");
  // This comes before the method is looked at, so a "tools/call" sent without an id runs no tool.
  if (!raw_id) return std::nullopt;  // a notification
  if (!id_valid)
    return error_response(JsonValue::null(), kInvalidRequest, "invalid request: id must be a string or integer");

  const JsonValue& id = *raw_id;
  const std::string_view method = method_value->text();
  RequestMetaOutcome meta = check_request_meta(message, method, id);
  if (meta.kind == RequestMetaOutcome::Kind::Failed) return std::move(meta.response);
  const bool modern = meta.kind == RequestMetaOutcome::Kind::Modern;
  if (const std::string_view failure = check_request_state(message, method, modern); !failure.empty())
    return error_response(id, kInvalidParams, failure);

  auto outcome = run_method(context, message, method, id, modern, written);
  if (!outcome) return std::move(outcome).error();
  JsonValue result = std::move(outcome).value();
  // Error outcomes have already returned above, so only successful results receive metadata.
  add_result_metadata(result, method, modern);
  return success_response(id, std::move(result));
}

}  // namespace

std::optional<DispatchedResponse> dispatch_response(const ServerContext& context, const QueuedRequest& request,
                                                    std::uint64_t frame_limit, const JsonValue& fallback_id) {
  try {
    CancelTokenRef token = request.in_flight ? request.in_flight->entry->token : std::make_shared<CancelToken>();
    const RequestScopes scopes(*context.engine->database(), std::move(token), frame_limit);
    std::optional<WrittenContent> written;
    std::optional<JsonValue> message = route(context, request.message, written);
    if (!message) return std::nullopt;
    return DispatchedResponse{std::move(*message), std::move(written)};
  } catch (...) {
    // The scopes are gone by now: unwinding popped them in order.
  }
  // Reached only through the catch. Whatever the handler had produced is gone, so the answer is
  // built from the fallback id alone.
  print_stderr_line("request handler panicked");
  return DispatchedResponse{error_response(fallback_id, kInternalError, "internal server error"), std::nullopt};
}

std::optional<JsonValue> dispatch_request(const ServerContext& context, const QueuedRequest& request,
                                          std::uint64_t frame_limit, const JsonValue& fallback_id) {
  std::optional<DispatchedResponse> response = dispatch_response(context, request, frame_limit, fallback_id);
  if (!response) return std::nullopt;
  if (!response->written) return std::move(response->message);
  // Since `written` is set only by a successful tool call, the message is a success response here.
  // Its "result" is moved out, joined with the content and put back in place, leaving the other
  // members untouched.
  for (sql::JsonMember& m : response->message.members())
    if (m.key == "result") m.value = whole_result(ToolCallReply{std::move(m.value), std::move(response->written)});
  return std::move(response->message);
}

std::string frame_dispatched(const DispatchedResponse& response, std::uint64_t frame_limit) {
  if (response.written) return frame_written_response(response.message, *response.written, frame_limit);
  return frame_response(response.message, frame_limit);
}

}  // namespace viduvurar::mcp
