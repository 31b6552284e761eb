/*
 * Turns the graph's records into JSON payloads and back, and reads a goal and tasks out of a
 * planner's plan. The encoders set members in key order and write null for an empty optional. The
 * decoders go through the shared payload readers, so a missing required member ends the decode
 * with an error while an optional one falls back to its default. The two plan readers are more
 * lenient, because they also accept JSON wrapped in a string and skip elements they cannot use.
 * The functions share no mutable state, so calls need no particular order.
 */
#include "agent/graph/records.hpp"

#include <chrono>
#include <limits>

#include "agent/graph/payload_read.hpp"
#include "llm/reply_json.hpp"

namespace viduvurar::agent {
namespace {

JsonValue str(std::string_view s) { return JsonValue::string(std::string(s)); }

JsonValue string_array(const std::vector<std::string>& items) {
  JsonValue a = JsonValue::array();
  for (const std::string& s : items) a.push(str(s));
  return a;
}

JsonValue optional_text(const std::optional<std::string>& s) { return s ? str(*s) : JsonValue::null(); }

// A string member holding JSON text is read as that JSON; text that does not
// parse keeps the string.
JsonValue json_in_string(const JsonValue& v) {
  // One layer is unwrapped per call: if the parsed value is itself a string, it is returned as it
  // is and not parsed again.
  if (v.kind() != JsonKind::String) return v;
  auto parsed = llm::read_reply_json(v.text());
  if (!parsed.ok()) return v;
  return std::move(parsed).value();
}

// {"confidence": num|null, key: text}
JsonValue text_with_confidence(std::string_view key, std::string_view text, float confidence) {
  // Both keys the callers pass, "insight" and "summary", sort after "confidence", so this order
  // keeps the payload key-ordered. A new key sorting earlier would need to be set first.
  JsonValue p = JsonValue::object();
  p.set("confidence", json_f32(confidence));
  p.set(std::string(key), str(text));
  return p;
}

}  // namespace

bool is_reserved_kind(std::string_view kind) noexcept {
  for (std::string_view k : kReservedKinds)
    if (k == kind) return true;
  return false;
}

std::string_view goal_status_text(GoalStatus s) noexcept {
  switch (s) {
    case GoalStatus::Active: return "active";
    case GoalStatus::Achieved: return "achieved";
    case GoalStatus::Abandoned: return "abandoned";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new status lacks a text.
  return {};
}

std::string_view task_status_text(TaskStatus s) noexcept {
  switch (s) {
    case TaskStatus::Pending: return "pending";
    case TaskStatus::InProgress: return "in_progress";
    case TaskStatus::Done: return "done";
    case TaskStatus::Failed: return "failed";
  }
  return {};
}

std::optional<GoalStatus> parse_goal_status(std::string_view text) noexcept {
  // Parsing compares against goal_status_text, so the written and the read spelling cannot drift
  // apart. A new enumerator must also join this list, or its stored text is rejected as unknown.
  for (GoalStatus s : {GoalStatus::Active, GoalStatus::Achieved, GoalStatus::Abandoned})
    if (goal_status_text(s) == text) return s;
  return std::nullopt;
}

std::optional<TaskStatus> parse_task_status(std::string_view text) noexcept {
  for (TaskStatus s : {TaskStatus::Pending, TaskStatus::InProgress, TaskStatus::Done, TaskStatus::Failed})
    if (task_status_text(s) == text) return s;
  return std::nullopt;
}

std::int64_t now_micros() noexcept {
  // The system clock can be set back, so a later call may return a smaller value; stamps alone do
  // not prove order.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::int64_t>(us);
}

JsonValue goal_payload(const Goal& goal) {
  JsonValue p = JsonValue::object();
  p.set("acceptance_criteria", string_array(goal.acceptance_criteria));
  p.set("constraints", string_array(goal.constraints));
  p.set("prompt", str(goal.prompt));
  // An absent target is written as null, which optional_string reads back as none, so the goal
  // survives a round trip.
  p.set("target", optional_text(goal.target));
  return p;
}

JsonValue goal_status_payload(std::uint64_t goal_id, GoalStatus status, std::int64_t timestamp_micros) {
  JsonValue p = JsonValue::object();
  p.set("goal_ref", json_uint(goal_id));
  p.set("status", str(goal_status_text(status)));
  p.set("timestamp_micros", json_int(timestamp_micros));
  return p;
}

JsonValue task_payload(const Task& task) {
  JsonValue p = JsonValue::object();
  p.set("attempts", json_uint(task.attempts));
  p.set("description", str(task.description));
  p.set("last_error", optional_text(task.last_error));
  p.set("status", str(task_status_text(task.status)));
  return p;
}

JsonValue evidence_payload(const Evidence& evidence) {
  JsonValue p = JsonValue::object();
  p.set("content", str(evidence.content));
  p.set("source", str(evidence.source));
  return p;
}

JsonValue reflection_payload(const Reflection& reflection) {
  return text_with_confidence("insight", reflection.insight, reflection.confidence);
}

JsonValue hypothesis_payload(const Hypothesis& hypothesis) {
  return text_with_confidence("summary", hypothesis.summary, hypothesis.confidence);
}

JsonValue self_model_payload(const SelfModel& self_model) {
  JsonValue p = JsonValue::object();
  p.set("goal_ref", self_model.goal_ref ? json_uint(*self_model.goal_ref) : JsonValue::null());
  p.set("identity", str(self_model.identity));
  return p;
}

Result<Goal, GraphError> decode_goal(const JsonValue& payload) {
  Goal g;
  g.prompt = VIDU_TRY(required_string(payload, kKindGoal, "prompt"));
  // With false, a string that holds an array reads as an empty list here; decode_plan_goal passes
  // true to accept that form.
  g.acceptance_criteria = string_list(payload_member(payload, "acceptance_criteria"), false);
  g.constraints = string_list(payload_member(payload, "constraints"), false);
  g.target = optional_string(payload, "target");
  return g;
}

Result<GoalStatusRecord, GraphError> decode_goal_status(const JsonValue& payload) {
  GoalStatusRecord r;
  r.goal_ref = static_cast<std::uint64_t>(VIDU_TRY(required_integer(payload, kKindGoalStatus, "goal_ref")));
  const std::string text = VIDU_TRY(required_string(payload, kKindGoalStatus, "status"));
  const auto status = parse_goal_status(text);
  // A status that is present but not one of the known texts gets its own error carrying the text,
  // apart from the Malformed error for a missing one.
  if (!status) return Err{GraphError::unknown_value(kKindGoalStatus, "status", text)};
  r.status = *status;
  r.timestamp_micros = optional_integer(payload, "timestamp_micros").value_or(0);
  return r;
}

Result<Task, GraphError> decode_task(const JsonValue& payload) {
  Task t;
  t.description = VIDU_TRY(required_string(payload, kKindTask, "description"));
  const std::string text = VIDU_TRY(required_string(payload, kKindTask, "status"));
  const auto status = parse_task_status(text);
  if (!status) return Err{GraphError::unknown_value(kKindTask, "status", text)};
  t.status = *status;
  // The cast cannot truncate, because the reader turns anything above the 32-bit maximum into 0:
  // 4294967295 is kept, 4294967296 reads as 0 attempts.
  t.attempts = static_cast<std::uint32_t>(
      optional_unsigned(payload, "attempts", std::numeric_limits<std::uint32_t>::max()));
  t.last_error = optional_string(payload, "last_error");
  return t;
}

Result<SelfModel, GraphError> decode_self_model(const JsonValue& payload) {
  SelfModel m;
  m.identity = VIDU_TRY(required_string(payload, kKindSelfModel, "identity"));
  // A null, absent or mistyped goal_ref leaves the field empty instead of failing the decode.
  if (auto ref = optional_integer(payload, "goal_ref")) m.goal_ref = static_cast<std::uint64_t>(*ref);
  return m;
}

Result<Goal, std::string> decode_plan_goal(const JsonValue& plan) {
  const JsonValue* member = payload_member(plan, "goal");
  if (!member) return Err{std::string("plan missing 'goal'")};
  const JsonValue value = json_in_string(*member);
  Goal g;
  // Only a missing "goal" member is an error; one of the wrong type succeeds with an empty goal,
  // so callers that need a prompt must test for it. The target is not read from a plan and stays
  // none.
  if (value.kind() != JsonKind::Object) return g;
  if (const JsonValue* p = value.find("prompt"); p && p->kind() == JsonKind::String) g.prompt = p->text();
  g.acceptance_criteria = string_list(value.find("acceptance_criteria"), true);
  g.constraints = string_list(value.find("constraints"), true);
  return g;
}

std::vector<PlanTask> plan_tasks(const JsonValue& plan) {
  std::vector<PlanTask> out;
  const JsonValue* member = payload_member(plan, "tasks");
  if (!member) return out;
  // The unwrapped value is a named local because the loop below walks references into it.
  const JsonValue tasks = json_in_string(*member);
  if (tasks.kind() != JsonKind::Array) return out;
  for (const JsonValue& item : tasks.items()) {
    if (item.kind() != JsonKind::Object) continue;
    const JsonValue* d = item.find("description");
    // An element without a string description is dropped whole, together with its deps, and the
    // remaining tasks keep their relative order.
    if (!d || d->kind() != JsonKind::String) continue;
    PlanTask t;
    t.description = d->text();
    if (const JsonValue* deps = item.find("deps")) {
      const JsonValue list = json_in_string(*deps);
      if (list.kind() == JsonKind::Array) {
        for (const JsonValue& dep : list.items()) {
          if (dep.kind() != JsonKind::Number) continue;
          // Judged by the number's text: 2 is kept, while -1, 2.5 and 1e3 are dropped without
          // dropping the task. There is no upper bound here, so a user of deps has to check each
          // index against the number of tasks.
          if (auto n = parse_unsigned_text(dep.text(), true)) t.deps.push_back(*n);
        }
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace viduvurar::agent
