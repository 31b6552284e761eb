/*
 * Supplies the text of each agent prompt, either built in or replaced from the store.
 * load_prompt_library reads prompt atoms, maps their names to ids with parse_prompt_id and keeps
 * one override per id through set. resolve later picks the override or the shipped text and adds a
 * digest of the text it picked. Prompt ids double as indices into the override table.
 */
#include "agent/agent/prompts.hpp"

#include <fmt/format.h>

#include "agent/graph/payload_read.hpp"
#include "agent/graph/records.hpp"
#include "llm/hex.hpp"
#include "storage/crypto/blake3.hpp"

namespace viduvurar::agent {
namespace {

// Names the tool submit_plan in its text, so it must stay in step with the tool spec that
// handle_plan offers and forces.
constexpr std::string_view kPlanner =
    "You are a planner. Call submit_plan with the goal (prompt, acceptance criteria, constraints) and the "
    "FEWEST "
    "subtasks that, once done, satisfy the acceptance criteria. Decompose backward from the desired end "
    "state: a "
    "single well-scoped change is one subtask, and you add another only when it changes the end state or a "
    "later "
    "subtask depends on it. Give each subtask its dependency indices. Do not add bookkeeping subtasks "
    "(documentation, cleanup, or re-verification) that do not change the outcome - acceptance is verified "
    "separately.";

constexpr std::string_view kExecute =
    "You are executing one subtask. Call tools as needed, or reply with the final result text.";

constexpr std::string_view kReflect =
    "You are a critic. Reflect briefly on what is blocking progress and how the plan should adapt.";

// The word verdict must match the tool name that parse_verdict looks for, since calls under
// another name are skipped.
constexpr std::string_view kConstraintCritic =
    "Judge whether the dispatched tools comply with the goal's constraints. Call verdict.";

// The build tool of the code under test named here is ctest, whose summary
// line for a passing run reads "100% tests passed, 0 tests failed out of N".
constexpr std::string_view kAcceptanceCritic =
    "You are a strict acceptance critic. Decide whether the gathered evidence shows the goal's acceptance "
    "criteria are met, then call verdict with satisfied set accordingly. When the goal is verified by "
    "running "
    "tests, treat the criteria as met only if the agent's most recent test run reports success (for ctest: "
    "exit "
    "code 0 and a \"100% tests passed\" line with 0 failed). If the evidence is missing, stale, or shows any "
    "failure, set satisfied false.";

constexpr std::string_view kProposer =
    "You are a discovery proposal operator. Given a goal and the best-known artifacts, propose new candidate "
    "artifacts that may score higher. Call the propose tool once per candidate. If you cannot call a tool, "
    "reply "
    "with ONLY a JSON array of artifacts and no prose or code fences; each artifact is a complete solution "
    "object "
    "an external checker can validate.";

// parse_prompt_id searches this list, so an id left out of it could be named and resolved but not
// loaded from the store.
constexpr std::array<PromptId, kPromptCount> kAll = {PromptId::Planner,          PromptId::Execute,
                                                     PromptId::Reflect,          PromptId::ConstraintCritic,
                                                     PromptId::AcceptanceCritic, PromptId::Proposer};

}  // namespace

std::string_view prompt_id_name(PromptId id) noexcept {
  switch (id) {
    case PromptId::Planner: return "planner";
    case PromptId::Execute: return "execute";
    case PromptId::Reflect: return "reflect";
    case PromptId::ConstraintCritic: return "constraint_critic";
    case PromptId::AcceptanceCritic: return "acceptance_critic";
    case PromptId::Proposer: return "proposer";
  }
  // Reached only for a value outside the enumerators; the empty view stands for no name.
  return {};
}

Result<PromptId, std::string> parse_prompt_id(std::string_view text) {
  // Compares against prompt_id_name, so printing and parsing share one spelling. The match is
  // exact, including case: "Planner" is refused. The names in the error text are written out by
  // hand and need the same update as the switch.
  for (PromptId id : kAll)
    if (prompt_id_name(id) == text) return id;
  return Err{fmt::format(
      "unknown prompt id '{}' (planner|execute|reflect|constraint_critic|acceptance_critic|proposer)", text)};
}

std::string_view shipped_prompt(PromptId id) noexcept {
  switch (id) {
    case PromptId::Planner: return kPlanner;
    case PromptId::Execute: return kExecute;
    case PromptId::Reflect: return kReflect;
    case PromptId::ConstraintCritic: return kConstraintCritic;
    case PromptId::AcceptanceCritic: return kAcceptanceCritic;
    case PromptId::Proposer: return kProposer;
  }
  return {};
}

// Hashes the bytes as given, without trimming or normalising, so a change in whitespace alone
// gives another digest.
std::string blake3_hex(std::string_view bytes) {
  storage::Blake3 h;
  h.update(bytes);
  const auto digest = h.finalize();
  return llm::lower_hex(digest);
}

void PromptLibrary::set(PromptId id, std::uint32_t version, std::string text) {
  // Replaces any earlier override whatever its version; the choice between versions is made by
  // load_prompt_library before it calls this.
  overrides_[static_cast<std::size_t>(id)] = Override{std::move(text), version};
}

bool PromptLibrary::empty() const noexcept {
  for (const auto& o : overrides_)
    if (o) return false;
  return true;
}

ResolvedPrompt PromptLibrary::resolve(PromptId id) const {
  ResolvedPrompt r;
  r.id = id;
  // An override wins even when its text equals the shipped one, and is then still reported as
  // overridden.
  if (const auto& o = overrides_[static_cast<std::size_t>(id)]) {
    r.text = o->text;
    r.version = o->version;
    r.overridden = true;
  } else {
    r.text = std::string(shipped_prompt(id));
    // Shipped texts report version 1 whatever their wording, so after an edit to one of them it is
    // the digest that shows the change.
    r.version = 1;
    r.overridden = false;
  }
  // Computed after the choice above, so it covers the text that will be sent.
  r.digest = blake3_hex(r.text);
  return r;
}

Result<PromptLibrary, GraphError> load_prompt_library(GraphStore& store) {
  constexpr std::uint64_t kPromptAtomLimit = 1024;
  // Reads at most 1024 prompt atoms; a store error ends the load, whereas an unusable atom is only
  // skipped.
  const auto atoms = VIDU_TRY(store.fetch_by_kind(kKindPrompt, nullptr, kPromptAtomLimit));
  PromptLibrary library;
  for (const GraphAtom& atom : atoms) {  // ascending id: a later atom wins a tie
    const auto name = optional_string(atom.payload, "name");
    if (!name) continue;
    auto id = parse_prompt_id(*name);
    // An unknown name does not fail the load, so one stray atom cannot block the other prompts.
    if (!id.ok()) continue;
    const auto version =
        static_cast<std::uint32_t>(optional_unsigned(atom.payload, "version", 0xFFFFFFFFu));
    const auto& held = library.get(*id);
    // Keeps the highest version for each id. For atoms with versions 2, 5, 5 and 3 in id order,
    // the first 5 replaces 2, the second replaces the first because 5 > 5 is false, and 3 is
    // skipped.
    if (held && held->version > version) continue;
    library.set(*id, version, atom.text);
  }
  return library;
}

}  // namespace viduvurar::agent
