/*
 * Builds trace eviction policies for Python and carries them out against a memory region. Each
 * static factory converts one number and wraps it as one alternative of the rule variant. Choosing
 * and deleting are kept apart: trace_victims is a computation over traces it is given, with the
 * current time passed in, while evict_traces reads the traces, calls it and deletes the result.
 * The selection relies on the traces being in ascending id order, so that the front of the vector
 * is the oldest.
 */
#include "python/agent/trace_eviction.hpp"

#include <cmath>
#include <limits>

#include "agent/graph/belief_graph.hpp"
#include "agent/graph/payload_read.hpp"
#include "agent/graph/records.hpp"
#include "memory/frame.hpp"
#include "python/binding/args.hpp"

namespace viduvurar::python {

namespace {

// Subtraction that stops at the range's ends. Only a negative `b` can push the result above the
// maximum and only a positive one below the minimum, so the sign of `b` picks the end: 1000 minus
// the smallest int64 gives the largest, and -2 minus the largest gives the smallest.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Wraps a rule into a new policy object, or nullptr with the error set.
template <class Rule>
PyObject* make_policy(Rule rule) {
  return trace_eviction_policy_class.wrap(TraceEvictionPolicyRecord{rule});
}

constexpr Param kNParams[] = {{.name = "n", .required = true}};
const Signature kNSig{"keep_last_n", kNParams};
PyObject* policy_keep_last_n(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kNSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t n = 0;
  if (!convert_arg("n", a[0], n, extract_u64)) return nullptr;
  return make_policy(trace_eviction::KeepLastN{n});
}

constexpr Param kAgeParams[] = {{.name = "older_than_micros", .required = true}};
const Signature kAgeSig{"by_age", kAgeParams};
PyObject* policy_by_age(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kAgeSig, args, nargs, kwnames, a)) return nullptr;
  std::int64_t older = 0;
  if (!convert_arg("older_than_micros", a[0], older, extract_i64)) return nullptr;
  return make_policy(trace_eviction::ByAge{older});
}

constexpr Param kCostParams[] = {{.name = "max_cost_usd", .required = true}};
const Signature kCostSig{"by_total_cost", kCostParams};
PyObject* policy_by_total_cost(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kCostSig, args, nargs, kwnames, a)) return nullptr;
  double cost = 0;
  if (!convert_arg("max_cost_usd", a[0], cost, extract_f64)) return nullptr;
  return make_policy(trace_eviction::ByTotalCost{cost});
}

const MethodSpec kTraceEvictionMethods[] = {
    {.name = "keep_last_n",
     .fn = policy_keep_last_n,
     .params = kNParams,
     .doc = "Keep the `n` newest traces; delete the rest.",
     .is_static = true},
    {.name = "by_age",
     .fn = policy_by_age,
     .params = kAgeParams,
     .doc = "Delete traces older than `older_than_micros`.",
     .is_static = true},
    {.name = "by_total_cost",
     .fn = policy_by_total_cost,
     .params = kCostParams,
     .doc = "Keep newest traces within cumulative `max_cost_usd`; delete the rest.",
     .is_static = true},
};

const ClassSpec kTraceEvictionSpec = {
    .name = "TraceEvictionPolicy",
    .doc = "How `BeliefGraph.evict_traces` selects `llm_trace` atoms to forget.",
    .methods = kTraceEvictionMethods,
};

// Takes the first `count` ids, that is the oldest ones. `count` must not exceed the number of
// traces, as the loop indexes without a check; both callers pass the size less what they keep.
std::vector<std::int64_t> ids_of(const std::vector<agent::GraphAtom>& traces, std::size_t count) {
  std::vector<std::int64_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::int64_t>(traces[i].id));
  return out;
}

}  // namespace

PyClass<TraceEvictionPolicyRecord> trace_eviction_policy_class{kTraceEvictionSpec};

std::vector<std::int64_t> trace_victims(const std::vector<agent::GraphAtom>& traces,
                                        const TraceEvictionPolicyRecord& policy, std::int64_t now_micros) {
  using namespace trace_eviction;
  if (const auto* keep = std::get_if<KeepLastN>(&policy.rule)) {
    // The size is compared first because the subtraction is unsigned and would wrap when `n` is
    // larger. With 5 traces and n = 2 the first 3 ids are returned; with n = 5 or more, none.
    return traces.size() > keep->n ? ids_of(traces, traces.size() - keep->n) : std::vector<std::int64_t>{};
  }
  if (const auto* age = std::get_if<ByAge>(&policy.rule)) {
    const std::int64_t cutoff = saturating_sub(now_micros, age->older_than_micros);
    std::vector<std::int64_t> out;
    for (const agent::GraphAtom& t : traces) {
      // The comparison is strict: with now = 1000 and an age of 300 the cutoff is 700, so a stamp
      // of 699 is chosen and 700 is kept.
      if (agent::optional_integer(t.payload, "recorded_at_micros").value_or(0) < cutoff) {
        out.push_back(static_cast<std::int64_t>(t.id));
      }
    }
    return out;
  }
  const double limit = std::get<ByTotalCost>(policy.rule).max_cost_usd;
  double sum = 0.0;
  std::size_t kept = 0;  // counted from the newest
  for (auto it = traces.rbegin(); it != traces.rend(); ++it) {
    sum += agent::finite_number(agent::payload_member(it->payload, "cost_usd")).value_or(0.0);
    // Written as a negated `>=` so that a NaN limit stops at the newest trace and keeps nothing.
    // With costs 0.5, 0.75, 0.25 from oldest to newest and a limit of 1.0, the sums are 0.25, 1.0
    // and 1.5: two traces are kept and the oldest is returned.
    if (!(limit >= sum)) break;
    ++kept;
  }
  return ids_of(traces, traces.size() - kept);
}

Result<std::uint64_t, agent::GraphError> evict_traces(agent::MemoryGraphStore& store,
                                                      const TraceEvictionPolicyRecord& policy) {
  // Asks for one more than the limit, so a region holding exactly the limit can be told from one
  // that holds more.
  const auto traces = VIDU_TRY(store.fetch_by_kind(agent::kKindLlmTrace, nullptr, agent::kTraceLimit + 1));
  if (traces.size() > agent::kTraceLimit) return Err{agent::GraphError::too_large(agent::kTraceLimit, agent::kKindLlmTrace)};
  const std::vector<std::int64_t> victims = trace_victims(traces, policy, agent::now_micros());
  // Returning here means that a run with nothing to delete never looks up the attached region.
  if (victims.empty()) return std::uint64_t{0};
  memory::MemoryEngine& engine = *store.engine();
  const CancelTokenRef token = memory::current_token(*engine.database());
  // Checked after the victims are chosen and before the region is looked up; the same token also
  // goes to the delete call.
  if (auto c = memory::check_cancel(token); !c.ok()) return Err{agent::graph_error_of(c.error())};
  const std::string name = memory::lower_name(store.region());
  auto handle = engine.attached_region(name);
  if (!handle.ok()) return Err{agent::graph_error_of(handle.error())};
  auto deleted = engine.force_delete_atoms(name, *handle, victims, token);
  if (!deleted.ok()) {
    if (deleted.error().is(memory::MemError::Kind::RegionNotFound)) {
      (void)engine.detach_region(name, true, handle->region_id);
    }
    return Err{agent::graph_error_of(deleted.error())};
  }
  return deleted->first;
}

}  // namespace viduvurar::python
