// The belief graph's records and the payloads they are stored as. Every
// node of the graph is an atom of one memory region; the atom's kind says
// what it is, its payload (a key-ordered JSON object) holds the record:
//
//   kind          text            payload
//   goal          the prompt
//   {"acceptance_criteria":[str..],"constraints":[str..],"prompt":str,"target":str|null} goal_status   status
//   text     {"goal_ref":int,"status":"active"|"achieved"|"abandoned","timestamp_micros":int} task
//   description     {"attempts":int,"description":str,"last_error":str|null,
//                                  "status":"pending"|"in_progress"|"done"|"failed"}
//   evidence      the content     {"content":str,"source":str}
//   reflection    the insight     {"confidence":num|null,"insight":str}
//   hypothesis    the summary     {"confidence":num|null,"summary":str}
//   self_model    the identity    {"goal_ref":int|null,"identity":str}
//
// Confidences are 32-bit floats written in their shortest form (null when
// not finite). Time stamps are wall-clock microseconds since the Unix epoch,
// 0 when the clock reads earlier.
//
// Decoding is lenient for optional members (absent or mistyped read as the
// default) and strict for required ones (GraphError::Malformed).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/graph/error.hpp"
#include "common/result.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

using sql::JsonValue;

// Atom kinds the graph writes and reads. Each is reserved for the agent's
// own records: the agent's memory tools (and the MCP memory tools) refuse to
// store an atom of one of these kinds on a model's behalf.
inline constexpr std::string_view kKindGoal = "goal";
inline constexpr std::string_view kKindGoalStatus = "goal_status";
inline constexpr std::string_view kKindTask = "task";
inline constexpr std::string_view kKindHypothesis = "hypothesis";
inline constexpr std::string_view kKindEvidence = "evidence";
inline constexpr std::string_view kKindReflection = "reflection";
inline constexpr std::string_view kKindSelfModel = "self_model";
inline constexpr std::string_view kKindAudit = "audit";
inline constexpr std::string_view kKindLlmTrace = "llm_trace";
inline constexpr std::string_view kKindCandidate = "candidate";
inline constexpr std::string_view kKindVerifiedConstruction = "verified_construction";
inline constexpr std::string_view kKindVerifiedLemma = "verified_lemma";
inline constexpr std::string_view kKindPrompt = "prompt";

inline constexpr std::array<std::string_view, 10> kReservedKinds = {
    kKindGoal,      kKindGoalStatus,           kKindTask,          kKindSelfModel, kKindAudit, kKindLlmTrace,
    kKindCandidate, kKindVerifiedConstruction, kKindVerifiedLemma, kKindPrompt,
};

// Exact (case-sensitive) membership: the graph reads its kinds exactly.
bool is_reserved_kind(std::string_view kind) noexcept;

enum class GoalStatus : std::uint8_t { Active = 0, Achieved, Abandoned };
enum class TaskStatus : std::uint8_t { Pending = 0, InProgress, Done, Failed };

std::string_view goal_status_text(GoalStatus s) noexcept;
std::string_view task_status_text(TaskStatus s) noexcept;
std::optional<GoalStatus> parse_goal_status(std::string_view text) noexcept;
std::optional<TaskStatus> parse_task_status(std::string_view text) noexcept;

struct Goal {
  std::string prompt;
  std::vector<std::string> acceptance_criteria;
  std::vector<std::string> constraints;
  std::optional<std::string> target;
  bool operator==(const Goal&) const = default;
};

struct Task {
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  bool operator==(const Task&) const = default;
};

struct Evidence {
  std::string source;
  std::string content;
};

struct Hypothesis {
  std::string summary;
  float confidence = 1.0f;
};

struct Reflection {
  std::string insight;
  float confidence = 1.0f;
};

inline constexpr std::string_view kDefaultSelfModelIdentity = "rovoviz-orodo";

struct SelfModel {
  std::string identity = std::string(kDefaultSelfModelIdentity);
  std::optional<std::uint64_t> goal_ref;
  bool operator==(const SelfModel&) const = default;
};

struct GoalStatusRecord {
  std::uint64_t goal_ref = 0;
  GoalStatus status = GoalStatus::Active;
  std::int64_t timestamp_micros = 0;
};

// Wall-clock microseconds since the Unix epoch; 0 before it.
std::int64_t now_micros() noexcept;

JsonValue goal_payload(const Goal& goal);
JsonValue goal_status_payload(std::uint64_t goal_id, GoalStatus status, std::int64_t timestamp_micros);
JsonValue task_payload(const Task& task);
JsonValue evidence_payload(const Evidence& evidence);
JsonValue reflection_payload(const Reflection& reflection);
JsonValue hypothesis_payload(const Hypothesis& hypothesis);
JsonValue self_model_payload(const SelfModel& self_model);

// "prompt" required; both lists arrays of strings (other elements skipped;
// a non-array, a string included, is empty); "target" optional.
Result<Goal, GraphError> decode_goal(const JsonValue& payload);
Result<GoalStatusRecord, GraphError> decode_goal_status(const JsonValue& payload);
// "description" required; "status" a required TaskStatus; "attempts" and
// "last_error" optional.
Result<Task, GraphError> decode_task(const JsonValue& payload);
// "identity" required; "goal_ref" a signed 64-bit integer, else absent.
Result<SelfModel, GraphError> decode_self_model(const JsonValue& payload);

// Plan helpers of the planner's submit_plan call.
//
// The plan's "goal" (a string holding JSON is read as that JSON): an object
// gives its string "prompt" (else "") and its criteria and constraints by
// the lenient list rule (an array, or a string holding one); anything else
// gives an empty goal. A plan without "goal" fails with the message.
Result<Goal, std::string> decode_plan_goal(const JsonValue& plan);

struct PlanTask {
  std::string description;
  std::vector<std::uint64_t> deps;  // indices into the decoded tasks
};
// The plan's "tasks" by the lenient rule; elements that are objects with a
// string "description", in order; "deps" keeps its non-negative integers.
std::vector<PlanTask> plan_tasks(const JsonValue& plan);

}  // namespace viduvurar::agent
