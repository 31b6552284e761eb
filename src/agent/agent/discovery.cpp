/*
 * Drives a discovery search by repeating one round until that round yields a termination or an
 * error. A round asks the operator for candidates, drains them through a scoring and repair queue,
 * and passes the accepted improvements to a batch cross-check that mints them. The usage counters,
 * the report and the best minted score per cell live in one Search object and carry over from
 * round to round. Budget tests stand before each round and each score, and after each operator
 * call.
 */
#include "agent/agent/discovery.hpp"

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "agent/agent/guarded_completer.hpp"
#include "agent/agent/trace_recording.hpp"
#include "llm/reply_json.hpp"
#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

// Lets a first accepted score of any finite value count as an improvement, and lets
// isfinite(best_score) tell whether anything was accepted.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// With max_repairs 2, a candidate has 2 repairs left, its repaired form 1, and the repair of that
// 0.
struct QueueItem {
  sql::JsonValue artifact;
  std::uint32_t repairs_left = 0;
};

// An accepted artifact waiting for the round's cross-check; `candidate` is the id of its stored
// candidate atom, to which the verified atom is tied.
struct PendingMint {
  std::string text;
  std::string cell;
  std::uint64_t candidate = 0;
  double score = 0.0;
  bool terminal = false;
};

// The reply a round's last traced call gave, for the barren-round line.
struct LastReply {
  llm::FinishReason finish = llm::FinishReason::Stop;
  std::size_t tool_calls = 0;
  std::string head;
};

// Rate limiting (429), server errors (500-599) and transport failures may pass, so they cost a
// round or a repair instead of ending the search. An operator failure, such as a budget refusal,
// is not transient.
bool is_transient(const ProposalError& e) {
  const llm::LlmError* l = e.llm_error();
  if (!l) return false;
  if (l->kind() == llm::LlmError::Kind::Transport) return true;
  return l->kind() == llm::LlmError::Kind::Http &&
         (l->status() == 429 || (l->status() >= 500 && l->status() <= 599));
}

// The first 200 characters, never cutting a UTF-8 sequence.
std::string text_head(std::string_view text) {
  std::size_t i = 0;
  // Counts decoded characters while `i` advances in bytes: 200 three-byte characters give a
  // 600-byte head.
  for (int chars = 0; chars < 200 && i < text.size(); ++chars) i += sql::decode_utf8_char(text, i).length;
  return std::string(text.substr(0, i));
}

// The artifact's "statement" when it is an object holding a string one, else
// the whole text.
std::string mint_label(const std::string& text) {
  auto parsed = llm::read_reply_json(text);
  if (parsed.ok() && parsed->kind() == sql::JsonKind::Object) {
    if (const sql::JsonValue* s = parsed->find("statement"); s && s->kind() == sql::JsonKind::String)
      return s->text();
  }
  return text;
}

// State of one search. It refers to the agent and the goal, so both must outlive it, and run()
// moves the report out, so an object serves one run.
class Search {
 public:
  Search(Agent& agent, const DiscoveryGoal& goal, DiscoveryLog log)
      : agent_(agent), goal_(goal), graph_(agent.graph()), log_(std::move(log)) {}

  Result<DiscoveryReport, AgentError> run();

 private:
  void line(std::string text) {
    if (log_) {
      log_(text);
      return;
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  Result<void, AgentError> record(std::shared_ptr<CallSink>& sink, std::optional<LastReply>* last);
  // The round; a set termination ends the search after it.
  Result<std::optional<Termination>, AgentError> round();
  Result<std::optional<Termination>, AgentError> work_queue(std::deque<QueueItem>& queue,
                                                            std::vector<PendingMint>& pending);
  Result<bool, AgentError> cross_check(const std::vector<PendingMint>& pending);
  // Scoring and cross-check both build their request here, so the second check judges the very
  // text that was scored.
  VerifierRequest rank_request(const std::string& text) const {
    return VerifierRequest{VerifierRequestKind::Rank, goal_.goal, {}, {{"candidate", text}}};
  }

  Agent& agent_;
  const DiscoveryGoal& goal_;
  BeliefGraph& graph_;
  DiscoveryLog log_;
  RunUsage usage_;
  Attestation attestation_;
  ResolvedPrompt prompt_;
  ProposalContext context_;
  DiscoveryReport report_;
  // Set by a new best accepted score, not by a mint; reset at the start of each round.
  bool improved_ = false;
  std::uint32_t idle_ = 0;
  // Highest-scoring mint and its atom id; on equal scores the earlier one stays.
  std::optional<std::pair<double, std::uint64_t>> verified_;
  // Best minted score per cell; a cell without an entry is held to the goal's baseline_score.
  std::map<std::string, double> cells_;
};

// Empties the sink and hands its calls on for recording. The last reply has to be read first,
// because the records are then moved away.
Result<void, AgentError> Search::record(std::shared_ptr<CallSink>& sink, std::optional<LastReply>* last) {
  std::vector<LlmCallRecord> records = sink->take();
  if (last && !records.empty() && records.back().outcome.ok()) {
    const llm::CompletionResponse& r = records.back().outcome.value();
    *last = LastReply{r.finish_reason, r.tool_calls.size(), text_head(r.content)};
  }
  return record_llm_calls(usage_, graph_, std::move(records), prompt_);
}

// Budget test, archive refresh, proposal, work queue, cross-check, idle count, in that order. An
// empty result means another round follows.
Result<std::optional<Termination>, AgentError> Search::round() {
  if (auto stop = transition_budget_check(agent_.budget(), usage_)) return stop;
  improved_ = false;
  context_.archive.clear();
  const auto archive = VIDU_TRY(graph_.top_scored(
      {kKindVerifiedConstruction, kKindVerifiedLemma, kKindCandidate}, goal_.archive_width));
  for (const auto& entry : archive) {
    auto parsed = llm::read_reply_json(entry.text);
    // Text that does not parse still takes its place in the archive, as JSON null with its id and
    // score.
    context_.archive.push_back(ArchiveEntry{parsed.ok() ? std::move(parsed).value() : sql::JsonValue::null(),
                                            entry.id, entry.score});
  }
  // Counted before the call, so rounds that fail or yield nothing also use up the proposal budget.
  const std::uint32_t number = ++usage_.proposals;
  auto sink = std::make_shared<CallSink>();
  GuardedCompleter completer(agent_.budget(), usage_, agent_.client(), sink);
  auto proposed = agent_.config().proposal_operator->propose(context_, completer);
  std::optional<LastReply> last;
  // Recorded before `proposed` is examined, so the calls of a failed proposal are kept as well.
  VIDU_TRY(record(sink, &last));
  // A budget crossed during the proposal discards its candidates unscored.
  if (auto after = completion_budget_check(agent_.budget(), usage_); !after.ok())
    return std::optional<Termination>(termination_of(after.error()));

  std::deque<QueueItem> queue;
  if (proposed.ok()) {
    for (Candidate& c : *proposed)
      queue.push_back(QueueItem{std::move(c.artifact), agent_.config().max_repairs});
    if (queue.empty()) {
      if (last)
        line(fmt::format(
            "[discovery] barren round {}: 0 candidates (finish={}, tool_calls={}, text head: {})", number,
            finish_reason_trace_name(last->finish), last->tool_calls, escape_control_characters(last->head)));
      else
        line(fmt::format("[discovery] barren round {}: operator yielded 0 candidates without an LLM reply",
                         number));
      ++report_.barren_rounds;
    }
  } else if (is_transient(proposed.error())) {
    line(fmt::format("[discovery] round {}: proposer LLM unreachable (transient: {}); idle round, continuing",
                     number, escape_control_characters(proposed.error().display())));
    // Control goes on with an empty queue, so the round adds to idle_ and a lasting outage ends
    // the search through max_idle_rounds.
    ++report_.barren_rounds;
  } else {
    return Err{AgentError::message("proposer: " + proposed.error().display())};
  }

  std::vector<PendingMint> pending;
  // A budget stop is held back, not returned at once, so that candidates accepted before it can
  // still be minted. It then outranks a terminal mint as the reported ending.
  const auto stopped = VIDU_TRY(work_queue(queue, pending));
  const bool terminal = VIDU_TRY(cross_check(pending));
  if (stopped) return stopped;
  if (terminal) return std::optional<Termination>(Termination{TerminatedBy::Success, {}});
  idle_ = improved_ ? 0 : idle_ + 1;
  line(fmt::format("[discovery] round {}: valid {}, minted {}, best {:.3f}, idle {}/{}", number,
                   report_.valid_candidates, report_.minted.size(), report_.best_score, idle_,
                   goal_.max_idle_rounds));
  // With max_idle_rounds 5, the fifth round in a row without a new best ends the search. It counts
  // as success if any candidate was accepted, even if none was minted.
  if (!improved_ && idle_ >= goal_.max_idle_rounds)
    return std::optional<Termination>(Termination{
        std::isfinite(report_.best_score) ? TerminatedBy::Success : TerminatedBy::Incomplete, {}});
  return std::optional<Termination>();
}

// First in, first out: repaired artifacts join the back, so the round's own proposals are scored
// before them.
Result<std::optional<Termination>, AgentError> Search::work_queue(std::deque<QueueItem>& queue,
                                                                  std::vector<PendingMint>& pending) {
  Verifier& verifier = *agent_.config().verifier;
  while (!queue.empty()) {
    // Tested before every score; on a stop, the items still queued are dropped.
    if (auto stop = transition_budget_check(agent_.budget(), usage_)) return stop;
    QueueItem item = std::move(queue.front());
    queue.pop_front();
    ++usage_.checker_calls;
    const std::string text = sql::compact_json(item.artifact);
    auto scored = verifier.score(rank_request(text));
    // A verifier that cannot score ends the search; a rejection is an ordinary result and leads to
    // repair.
    if (!scored.ok()) return Err{AgentError::message("verifier: " + scored.error().display())};
    const ScoreResult& s = *scored;
    // Valid and accepted are separate: a finite score above 0 counts as valid even if not
    // satisfied. The sample reason is the first one from a score that is not valid.
    if (std::isfinite(s.score) && s.score > 0) {
      ++report_.valid_candidates;
      report_.best_valid_score = std::max(report_.best_valid_score, s.score);
    } else if (!report_.sample_reject_reason) {
      report_.sample_reject_reason = s.reason;
    }
    // A satisfied result with an infinite or NaN score is treated as rejected, which keeps such
    // values out of best_score and the cells.
    if (std::isfinite(s.score) && s.satisfied) {
      const std::uint64_t candidate = VIDU_TRY(graph_.add_candidate(text, s.score));
      if (s.score > report_.best_score) {
        report_.best_score = s.score;
        report_.best_artifact = item.artifact;
        improved_ = true;
      }
      const auto cell = cells_.find(s.cell);
      // cells_ does not change while the queue runs, so several candidates for one cell may wait
      // together; cross_check compares them again.
      if (s.score > (cell == cells_.end() ? goal_.baseline_score : cell->second))
        pending.push_back(PendingMint{text, s.cell, candidate, s.score, s.terminal});
      continue;
    }
    if (item.repairs_left == 0) continue;
    auto sink = std::make_shared<CallSink>();
    GuardedCompleter completer(agent_.budget(), usage_, agent_.client(), sink);
    auto repaired = agent_.config().proposal_operator->repair(
        context_, RejectedCandidate{s.reason, item.artifact}, completer);
    VIDU_TRY(record(sink, nullptr));
    if (auto after = completion_budget_check(agent_.budget(), usage_); !after.ok())
      return std::optional<Termination>(termination_of(after.error()));
    if (repaired.ok()) {
      // The zero test above keeps this unsigned subtraction from wrapping.
      for (Candidate& c : *repaired) queue.push_back(QueueItem{std::move(c.artifact), item.repairs_left - 1});
    } else if (!is_transient(repaired.error())) {
      return Err{AgentError::message("repair: " + repaired.error().display())};
    }
  }
  return std::optional<Termination>();
}

// Returns whether a terminal artifact was minted. One batch covers all pending items, and verdict
// i belongs to item i.
Result<bool, AgentError> Search::cross_check(const std::vector<PendingMint>& pending) {
  if (pending.empty()) return false;
  std::vector<VerifierRequest> requests;
  requests.reserve(pending.size());
  for (const PendingMint& p : pending) requests.push_back(rank_request(p.text));
  auto verdicts = agent_.config().verifier->cross_check_batch(requests);
  if (!verdicts.ok()) return Err{AgentError::message("cross-check: " + verdicts.error().display())};
  // Guards the indexing below, which relies on equal lengths.
  if (verdicts->size() != pending.size())
    return Err{AgentError::message("cross-check batch verdict count mismatch")};
  bool terminal = false;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const PendingMint& p = pending[i];
    const auto cell = cells_.find(p.cell);
    // Repeated because earlier items may have raised the cell. With baseline 0 and scores 3, 5, 4
    // in one cell, all confirmed, 3 and 5 are minted and 4 is skipped.
    if ((cell == cells_.end() ? goal_.baseline_score : cell->second) >= p.score) continue;
    if (report_.minted.size() >= goal_.max_mints) continue;
    if (!(*verdicts)[i]) {
      ++report_.cross_check_failures;
      continue;
    }
    // Raised only after a positive verdict, so a refused high score does not block a lower one
    // behind it.
    cells_[p.cell] = p.score;
    const std::uint64_t id = VIDU_TRY(
        graph_.add_verified_artifact(p.candidate, verified_atom_kind(goal_.kind), attestation_.checker_id,
                                     attestation_.checker_version, p.score));
    report_.minted.push_back(id);
    line(fmt::format("[discovery] minted {} (score {:.3f}): {}", id, p.score,
                     escape_control_characters(mint_label(p.text))));
    terminal = terminal || p.terminal;
    if (!verified_ || p.score > verified_->first) verified_ = {p.score, id};
  }
  return terminal;
}

// Checks the configuration, prepares the context, loops over rounds and completes the report.
// Configuration errors return before any round and carry no usage.
Result<DiscoveryReport, AgentError> Search::run() {
  const AgentConfig& config = agent_.config();
  if (!config.proposal_operator)
    return Err{AgentError::message("run_discovery requires a proposal_operator")};
  if (!config.verifier) return Err{AgentError::message("run_discovery requires a verifier")};
  // Taken once, so all mints of a search bear the same checker id and version.
  auto attestation = config.verifier->attestation();
  if (!attestation)
    return Err{
        AgentError::message("run_discovery verifier must be a deterministic checker (attestation is None)")};
  attestation_ = std::move(*attestation);
  prompt_ = config.prompts.resolve(PromptId::Proposer);
  context_.goal = goal_.goal;
  context_.prompt = prompt_;
  report_.best_score = kNegInf;
  // Errors from the rounds or the chain check carry the usage so far, with the wall time brought
  // up to date.
  const auto fail = [&](AgentError e) {
    usage_.refresh_wall();
    e.set_usage(usage_);
    return Err{std::move(e)};
  };
  while (true) {
    auto ended = round();
    if (!ended.ok()) return fail(std::move(ended).error());
    if (*ended) {
      report_.terminated = **ended;
      break;
    }
  }
  auto chain = graph_.verify_chain();
  if (!chain.ok()) return fail(AgentError(std::move(chain).error()));
  // A chain found invalid is reported here and is not an error; only a failure to run the check
  // is.
  report_.chain_valid = chain->valid;
  report_.proposals = usage_.proposals;
  report_.checker_calls = usage_.checker_calls;
  if (verified_) report_.verified = verified_->second;
  return std::move(report_);
}

}  // namespace

std::string_view verified_atom_kind(VerifiedKind k) noexcept {
  return k == VerifiedKind::Lemma ? kKindVerifiedLemma : kKindVerifiedConstruction;
}

// The match is exact, so "Lemma" is refused.
Result<VerifiedKind, std::string> parse_verified_kind(std::string_view text) {
  if (text == "construction") return VerifiedKind::Construction;
  if (text == "lemma") return VerifiedKind::Lemma;
  return Err{fmt::format("unknown verified kind '{}' (construction|lemma)", text)};
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const sql::Utf8Char c = sql::decode_utf8_char(text, i);
    const char32_t cp = c.code_point;
    // Malformed sequences fail the `valid` test and are copied byte for byte.
    if (c.valid && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) {
      switch (cp) {
        case U'\n': out += "\\n"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\0': out += "\\0"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      }
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

Result<DiscoveryReport, AgentError> run_discovery(Agent& agent, const DiscoveryGoal& goal, DiscoveryLog log) {
  return Search(agent, goal, std::move(log)).run();
}

}  // namespace viduvurar::agent
