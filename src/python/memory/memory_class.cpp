/*
 * Binds the memory engine to the Python class Memory, from region management and writes to recall,
 * edges, forgetting and the ANN index. A method parses its arguments into a zeroed slot array,
 * converts them to C++ values under the interpreter lock, then gives memory_call a work lambda
 * that runs without that lock and a build lambda that runs with it. The two reranker setters
 * differ: they reach the engine directly through with_shared. Slot numbers follow the parameter
 * tables, and the order of conversions decides which error a caller sees, so tables, indexes and
 * C++ defaults have to change together.
 */
#include "python/memory/memory_class.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>


#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/call.hpp"
#include "python/binding/members.hpp"
#include "python/memory/atom_dict.hpp"
#include "python/memory/engine_reads.hpp"
#include "python/memory/erasure_results.hpp"
#include "python/memory/options.hpp"
#include "python/memory/py_models.hpp"
#include "python/memory/recall_calls.hpp"
#include "python/memory/reclassify.hpp"
#include "python/memory/results.hpp"
#include "python/memory/vectors.hpp"
#include "python/sql/json_bridge.hpp"
#include "python/vector/vector_functions.hpp"

namespace viduvurar::python {
namespace {

using memory::MemError;
using memory::MemoryEngine;
using EngineRef = std::shared_ptr<MemoryEngine>;

// Hands out a copy of the shared_ptr, so the operation holds the engine by its own reference while
// the interpreter lock is released and other Python threads may drop the Memory object.
Result<EngineRef, PendingError> engine_of(PyMemory& m) { return m.engine; }

// The call shape of every data method: shared borrow, a new engine
// reference, `work(engine)` with the interpreter lock released, then
// `build(result...)` with it held.
template <class Work, class Build>
PyObject* memory_call(PyObject* self, Work&& work, Build&& build) noexcept {
  // The result pack is empty when the engine call yields no value, which is why drop_region and
  // link pass a build lambda without parameters; otherwise it holds the one result. Work lambdas
  // must not touch Python objects, because the interpreter lock is not held while they run.
  return engine_call<PyMemory>(
      self, Borrow::Shared, Gil::Release, engine_of, [&](EngineRef& engine) { return work(*engine); },
      [&](EngineRef&, auto&&... result) { return build(std::forward<decltype(result)>(result)...); });
}

// Named functions that serve directly as the build step when the result is a single number: signed
// for atom and region ids, unsigned for counts.
PyObject* py_i64(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// ---- parameter tables ------------------------------------------------------

constexpr Param kNameEmbedderParams[] = {{"name", true}, {"embedder", true}};
// In these tables the position of a row is the index of its slot in the method's array `a`. A
// method's array needs as many elements as its table has rows.
constexpr Param kNameParams[] = {{"name", true}};
constexpr Param kNameModelParams[] = {{"name", true}, {"model_id", true}};
constexpr Param kRegionAtomParams[] = {{"region", true}, {"atom", true}};
constexpr Param kRegionAtomKeyParams[] = {{"region", true}, {"atom", true}, {"key", true}};
constexpr Param kRegionEntriesParams[] = {{"region", true}, {"entries", true}};
constexpr Param kRegionAtomsParams[] = {{"region", true}, {"atoms", true}};
// Puts text in a[1], embedding in a[2], k in a[3], kinds in a[4] and options in a[5].
// kProfileParams starts with the same six rows, so recall and profile can pass the same slots to
// recall_arguments.
constexpr Param kRecallParams[] = {{"region", true},           {"text", false, true},
                                   {"embedding", false, true}, {"k", false, true, "10"},
                                   {"kinds", false, true},     {"options", false, true}};
constexpr Param kPreflightMmrParams[] = {{"region", true},
                                         {"k", false, true, "4"},
                                         {"fetch_k", false, true, "20"},
                                         {"lambda_mult", false, true, "0.5"}};
// fetch_k and lambda_mult sit between k and kinds, which moves kinds to a[6] and options to a[7],
// away from their places in kRecallParams.
constexpr Param kRecallMmrParams[] = {
    {"region", true},        {"text", false, true},          {"embedding", false, true},
    {"k", false, true, "4"}, {"fetch_k", false, true, "20"}, {"lambda_mult", false, true, "0.5"},
    {"kinds", false, true},  {"options", false, true}};
// Appends edge_limit to the rows of kRecallParams as a[6]. Keeping it last leaves the shared
// indexes as they are.
constexpr Param kProfileParams[] = {{"region", true},
                                    {"text", false, true},
                                    {"embedding", false, true},
                                    {"k", false, true, "10"},
                                    {"kinds", false, true},
                                    {"options", false, true},
                                    {"edge_limit", false, true, "500"}};
// Has the same row order as the fetch table of MemoryMaintenance, but kind is required here and
// optional there.
constexpr Param kFetchParams[] = {{"region", true},
                                  {"kind", true},
                                  {"payload_filter", false, true},
                                  {"limit", false, true, "100"},
                                  {"newest", false, true, "False"},
                                  {"after_id", false, true}};
constexpr Param kRegionAtomIdParams[] = {{"region", true}, {"atom_id", true}};
constexpr Param kRegionIdsParams[] = {{"region", true}, {"ids", true}};
constexpr Param kRegionKindParams[] = {{"region", true}, {"kind", true}};
// The first four rows match kUnlinkParams, so link_arguments can read both arrays. Weight has to
// stay last for that to hold.
constexpr Param kLinkParams[] = {
    {"region", true}, {"src", true}, {"dst", true}, {"kind", true}, {"weight", false, false, "1.0"}};
constexpr Param kUnlinkParams[] = {{"region", true}, {"src", true}, {"dst", true}, {"kind", true}};
constexpr Param kEvictParams[] = {{"region", true}, {"policy", true}};
constexpr Param kForgetParams[] = {{"region", true},
                                   {"ids", true},
                                   {"force", false, false, "False"},
                                   {"cascade_dependents", false, false, "False"}};
constexpr Param kUpdatePayloadParams[] = {{"region", true}, {"atom_id", true}, {"payload", true}};
constexpr Param kFetchEdgesParams[] = {{"region", true},
                                       {"src", false, true},
                                       {"dst", false, true},
                                       {"kind", false, true},
                                       {"limit", false, true, "1000"}};
constexpr Param kEvolveParams[] = {
    {"region", true}, {"atom_id", true}, {"neighbors", true}, {"max_distance", true}};
constexpr Param kSummarizeParams[] = {
    {"region", true}, {"since_micros", true}, {"after_kind", false, true}, {"limit", false, true, "256"}};
// The inner quotes belong to the default's text, so it reads as a Python string literal. The value
// in effect when the argument is omitted is the local `strategy` in set_reranker.
constexpr Param kSetRerankerParams[] = {
    {"reranker", true}, {"strategy", false, true, "\"rrf\""}, {"rrf_k", false, true, "20.0"}};
constexpr Param kRegionParams[] = {{"region", true}};

// ---- regions ---------------------------------------------------------------

enum class RegionBinding : std::uint8_t { Create, CreateEncrypted, Attach };

// One body for the three methods that take a name and an embedder; `how` selects the engine call.
// The name is converted before the embedder, so a bad name is reported first. The embedder is
// captured by reference and moved into the engine call, so the work lambda can be run only once.
PyObject* bind_region(const Signature& sig, RegionBinding how, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!convert_arg("name", a[0], name, extract_text)) return nullptr;
  std::shared_ptr<memory::Embedder> embedder;
  if (!embedder_from_py(a[1], embedder)) return nullptr;
  return memory_call(
      self,
      [&](MemoryEngine& e) -> Result<std::int64_t, MemError> {
        // Attach leaves the switch because its path needs several statements. There is no default
        // case, so a new enumerator without a case of its own would also end up on the attach path
        // below.
        switch (how) {
          case RegionBinding::Create: return e.create_region(name, std::move(embedder));
          case RegionBinding::CreateEncrypted: return e.create_encrypted_region(name, std::move(embedder));
          case RegionBinding::Attach: break;
        }
        // The attach call takes its cancel token from the caller, unlike the two create calls
        // above. The token is checked once first, so a call that is already cancelled ends before
        // the attachment starts, and the same token is then passed on to the attachment itself.
        const CancelTokenRef token = memory::current_token(*e.database());
        VIDU_TRY(memory::check_cancel(token));
        return e.attach_existing_region(name, std::move(embedder), token, false);
      },
      py_i64);
}

// At namespace scope, unlike the function-local signatures elsewhere, because bind_region receives
// them as an argument. The three share one parameter table and differ in the method name.
const Signature kCreateRegionSig{"create_region", kNameEmbedderParams};
const Signature kCreateEncryptedSig{"create_encrypted_region", kNameEmbedderParams};
const Signature kAttachSig{"attach_existing_region", kNameEmbedderParams};

PyObject* create_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_region(kCreateRegionSig, RegionBinding::Create, self, args, nargs, kwnames);
}
PyObject* create_encrypted_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return bind_region(kCreateEncryptedSig, RegionBinding::CreateEncrypted, self, args, nargs, kwnames);
}
PyObject* attach_existing_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_region(kAttachSig, RegionBinding::Attach, self, args, nargs, kwnames);
}

PyObject* regions(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  // Takes no arguments but is still given the counts, so stray positional or keyword arguments can
  // be refused.
  if (!parse_no_args("regions", nargs, kwnames)) return nullptr;
  // Uses live_region_identities instead of an engine method. One encrypted region whose key is no
  // longer live makes the whole call fail; it is not silently left out of the list.
  return memory_call(
      self, [](MemoryEngine& e) { return live_region_identities(e); },
      [](std::vector<memory::RegionIdentity>&& ids) { return region_identities_to_py_list(std::move(ids)); });
}

PyObject* region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"region", kNameParams};
  PyObject* a[1] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!convert_arg("name", a[0], name, extract_text)) return nullptr;
  // An empty optional becomes None, so a caller tests the return value to learn whether the region
  // was found. Engine failures travel through the Result instead.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.region(name); },
      [](std::optional<memory::RegionIdentity>&& id) -> PyObject* {
        if (!id) Py_RETURN_NONE;
        return region_identity_class.wrap(std::move(*id));
      });
}

PyObject* drop_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"drop_region", kNameParams};
  PyObject* a[1] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!convert_arg("name", a[0], name, extract_text)) return nullptr;
  // The engine returns no value on success, so the build step takes nothing and returns None.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.drop_region(name); }, []() { Py_RETURN_NONE; });
}

// Takes the model id as plain text, not an embedder, so no model object is needed to correct the
// record. The work is done by reclassify_region_model, which receives the engine, instead of by a
// method of the engine.
PyObject* reclassify_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"reclassify_region", kNameModelParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string name, model_id;
  if (!convert_arg("name", a[0], name, extract_text) ||
      !convert_arg("model_id", a[1], model_id, extract_text)) {
    return nullptr;
  }
  return memory_call(
      self, [&](MemoryEngine& e) { return reclassify_region_model(e, name, model_id); },
      []() { Py_RETURN_NONE; });
}

// Differs from reclassify_region in needing a live embedder, because new vectors must be computed.
// The embedder is moved into the engine call, and the report comes back as a wrapped object of its
// own.
PyObject* reembed_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"reembed_region", kNameEmbedderParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!convert_arg("name", a[0], name, extract_text)) return nullptr;
  std::shared_ptr<memory::Embedder> embedder;
  if (!embedder_from_py(a[1], embedder)) return nullptr;
  return memory_call(
      self, [&](MemoryEngine& e) { return e.reembed_region(name, std::move(embedder)); },
      [](memory::ReembedReport&& report) { return reembed_report_class.wrap(std::move(report)); });
}

// ---- writes ------------------------------------------------------------------

// `region`, then the dict `atom` (no note inside the dict's conversion).
bool region_and_atom(PyObject* const* a, std::string& region, memory::NewAtom& atom, PyObject* key_obj,
                     std::string* key) {
  // Fixes the order in which faults are reported: a bad region, an atom that is not a dict, a bad
  // key, and last whatever is wrong inside the dict. For this the dict check is kept apart from
  // parse_atom_dict. `remember` passes null for `key`, which skips the key step, and then
  // `key_obj` is not read.
  if (!convert_arg("region", a[0], region, extract_text) || !require_dict_arg("atom", a[1])) return false;
  if (key != nullptr && !convert_arg("key", key_obj, *key, extract_text)) return false;
  return parse_atom_dict(a[1], atom);
}

PyObject* remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"remember", kRegionAtomParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  memory::NewAtom atom;
  if (!region_and_atom(a, region, atom, nullptr, nullptr)) return nullptr;
  // The atom is moved into the engine, so the local is spent once the work lambda has run.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.remember(region, std::move(atom)); }, py_i64);
}

PyObject* remember_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"remember_batch", kRegionAtomsParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<memory::NewAtom> atoms;
  // The whole list is converted before the engine is called. If the third of five atoms is
  // malformed, the method returns here and none of the five is stored.
  if (!convert_arg("region", a[0], region, extract_text) || !extract_atoms_arg(a[1], atoms)) return nullptr;
  return memory_call(
      self, [&](MemoryEngine& e) { return e.remember_batch(region, std::move(atoms)); },
      [](std::vector<std::int64_t>&& ids) { return ids_to_py_list(ids); });
}

PyObject* remember_if_absent_keyed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const Signature sig{"remember_if_absent_keyed", kRegionAtomKeyParams};
  PyObject* a[3] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region, key;
  memory::NewAtom atom;
  if (!region_and_atom(a, region, atom, a[2], &key)) return nullptr;
  // Returns the outcome object, not just the id, because the caller has to tell a fresh insert
  // from a replay of the same key.
  return memory_call(
      self,
      [&](MemoryEngine& e) {
        return e.remember_if_absent_keyed(region, std::move(atom), {}, std::nullopt, key);
      },
      [](memory::RememberOutcome o) { return remember_outcome_class.wrap(o); });
}

PyObject* remember_if_absent_keyed_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static const Signature sig{"remember_if_absent_keyed_batch", kRegionEntriesParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<std::pair<memory::NewAtom, std::string>> entries;
  if (!convert_arg("region", a[0], region, extract_text) || !extract_keyed_entries_arg(a[1], entries))
    return nullptr;
  // One outcome per result entry, wrapped as a list. As in remember_batch, a malformed entry is
  // found during conversion, before the engine sees the first pair.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.remember_if_absent_keyed_batch(region, std::move(entries)); },
      [](std::vector<memory::RememberOutcome>&& outcomes) { return remember_outcomes_to_py_list(outcomes); });
}

PyObject* remember_replacing_keyed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const Signature sig{"remember_replacing_keyed", kRegionAtomKeyParams};
  PyObject* a[3] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region, key;
  memory::NewAtom atom;
  if (!region_and_atom(a, region, atom, a[2], &key)) return nullptr;
  // Reduces the outcome to its id, so Python gets a plain integer where remember_if_absent_keyed
  // gives an object. The rest of the outcome is dropped here.
  return memory_call(
      self,
      [&](MemoryEngine& e) { return e.remember_replacing_keyed(region, std::move(atom), std::move(key)); },
      [](memory::RememberOutcome o) { return py_i64(o.id); });
}

PyObject* remember_replacing_keyed_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static const Signature sig{"remember_replacing_keyed_batch", kRegionEntriesParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<std::pair<memory::NewAtom, std::string>> entries;
  if (!convert_arg("region", a[0], region, extract_text) || !extract_keyed_entries_arg(a[1], entries))
    return nullptr;
  return memory_call(
      self, [&](MemoryEngine& e) { return e.remember_replacing_keyed_batch(region, std::move(entries)); },
      [](std::vector<memory::RememberOutcome>&& outcomes) {
        // Keeps the ids alone, in the order of the outcomes: outcomes with ids 7 and 9 give [7,
        // 9]. The method thus returns the same shape as remember_batch.
        std::vector<std::int64_t> ids;
        ids.reserve(outcomes.size());
        for (const memory::RememberOutcome& o : outcomes) ids.push_back(o.id);
        return ids_to_py_list(ids);
      });
}

PyObject* update_atom_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"update_atom_payload", kUpdatePayloadParams};
  PyObject* a[3] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::int64_t atom_id = 0;
  sql::JsonValue payload;
  // The payload goes to py_json_to_value without a test for None, unlike the optional
  // payload_filter of fetch. None is therefore converted as a value and not treated as an omitted
  // argument.
  if (!convert_arg("region", a[0], region, extract_text) ||
      !convert_arg("atom_id", a[1], atom_id, extract_i64) || !py_json_to_value(a[2], payload)) {
    return nullptr;
  }
  // Returns the engine's flag, so False means that the stored payload was already the same; it
  // does not signal an error.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.update_atom_payload(region, atom_id, payload); },
      [](bool changed) { return PyBool_FromLong(changed); });
}

// ---- recall ------------------------------------------------------------------

// The recall-style arguments, converted in the order text, embedding,
// `before_k()`, the query's count (`k_name`, default `default_k`),
// `after_k()`, kinds, options; then checked.
template <class Before, class After>
bool recall_arguments(PyObject* text, PyObject* embedding, Before&& before_k, const char* k_name, PyObject* k,
                      std::uint64_t default_k, After&& after_k, PyObject* kinds, PyObject* options,
                      RecallArgs& out) {
  // The values are collected in locals and reach `out` only through recall_args_from, after the
  // conversions have succeeded. Empty optionals keep an omitted text, embedding, kinds or options
  // distinct from an empty one.
  std::optional<std::string> t;
  std::optional<std::vector<float>> e;
  std::uint64_t count = default_k;
  std::optional<std::vector<std::string>> kind_list;
  std::optional<RecallOptionsRecord> opts;
  // The chain stops at the first false, so a hook that returns false must have set the Python
  // error itself, as convert_arg does. The hooks exist for recall_mmr, which has one more argument
  // on each side of the count; recall and profile pass `nothing` for both.
  if (!convert_optional_arg("text", text, t, extract_text) ||
      !convert_optional_arg("embedding", embedding, e, extract_f32_vector) || !before_k() ||
      (k != nullptr && !convert_arg(k_name, k, count, extract_u64)) || !after_k() ||
      !convert_optional_arg("kinds", kinds, kind_list, extract_string_vec) ||
      !extract_recall_options_arg(options, opts)) {
    return false;
  }
  // The combined checks run last, when each argument has its C++ type. A false result here is
  // treated by the callers like a failed conversion.
  return recall_args_from(std::move(t), std::move(e), count, std::move(kind_list), std::move(opts), out);
}

// The hook for callers without extra arguments: it converts nothing and reports success.
bool nothing() { return true; }

PyObject* recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"recall", kRecallParams};
  PyObject* a[6] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  RecallArgs query;
  // The literal 10 is the k in effect when a[3] is null; the "10" in kRecallParams is its text
  // counterpart. With k=3 given, the count becomes 3 and the literal is ignored.
  if (!convert_arg("region", a[0], region, extract_text) ||
      !recall_arguments(a[1], a[2], nothing, "k", a[3], 10, nothing, a[4], a[5], query)) {
    return nullptr;
  }
  // Built here, with the interpreter lock held, so the work lambda is left with a finished C++
  // query that it moves into the engine.
  memory::RecallQuery q = build_recall_query(std::move(query));
  return memory_call(
      self, [&](MemoryEngine& e) { return e.recall(region, std::move(q)); },
      [](std::vector<memory::AtomHit>&& hits) { return atom_hits_to_py_list(std::move(hits)); });
}

PyObject* preflight_mmr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"preflight_mmr", kPreflightMmrParams};
  PyObject* a[4] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  // The same defaults as in recall_mmr, so a preflight without arguments checks the limits that a
  // recall_mmr without arguments would use.
  std::uint64_t k = 4, fetch_k = 20;
  float lambda = 0.5f;
  if (!convert_arg("region", a[0], region, extract_text) ||
      (a[1] && !convert_arg("k", a[1], k, extract_u64)) ||
      (a[2] && !convert_arg("fetch_k", a[2], fetch_k, extract_u64)) ||
      (a[3] && !convert_arg("lambda_mult", a[3], lambda, extract_f32))) {
    return nullptr;
  }
  // Success returns None and a refusal arrives as an exception, so the caller has no return value
  // to inspect.
  return memory_call(
      self, [&](MemoryEngine& e) { return preflight_mmr_checked(e, region, k, fetch_k, lambda); },
      []() { Py_RETURN_NONE; });
}

PyObject* recall_mmr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"recall_mmr", kRecallMmrParams};
  PyObject* a[8] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  // Here k and lambda are real targets of the conversions, but fetch_k serves as the default for
  // the query's count. It stays 20 even when the caller passes another value; the converted number
  // travels inside `query`.
  std::uint64_t k = 4, fetch_k = 20;
  float lambda = 0.5f;
  RecallArgs query;
  // Passed as the hooks around the count, so errors come in the order k, fetch_k, lambda_mult. A
  // null slot counts as success and leaves the default in place.
  const auto convert_k = [&] { return !a[3] || convert_arg("k", a[3], k, extract_u64); };
  const auto convert_lambda = [&] { return !a[5] || convert_arg("lambda_mult", a[5], lambda, extract_f32); };
  if (!convert_arg("region", a[0], region, extract_text) ||
      !recall_arguments(a[1], a[2], convert_k, "fetch_k", a[4], fetch_k, convert_lambda, a[6], a[7], query)) {
    return nullptr;
  }
  memory::RecallQuery q = build_recall_query(std::move(query));
  // Two different counts are in play. With the defaults, the query asks for 20 candidates, and k =
  // 4 with lambda 0.5 goes separately to recall_mmr_checked for the final selection. Passing k as
  // the query's count would leave the selection nothing to choose from.
  return memory_call(
      self, [&](MemoryEngine& e) { return recall_mmr_checked(e, region, std::move(q), k, lambda); },
      [](std::vector<memory::AtomHit>&& hits) { return atom_hits_to_py_list(std::move(hits)); });
}

PyObject* profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"profile", kProfileParams};
  PyObject* a[7] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  RecallArgs query;
  std::uint64_t edge_limit = 500;
  // The edge limit is converted after the recall arguments and after their combined checks, so a
  // bad edge_limit is reported last. When omitted it stays 500.
  if (!convert_arg("region", a[0], region, extract_text) ||
      !recall_arguments(a[1], a[2], nothing, "k", a[3], 10, nothing, a[4], a[5], query) ||
      (a[6] && !convert_arg("edge_limit", a[6], edge_limit, extract_u64))) {
    return nullptr;
  }
  memory::RecallQuery q = build_recall_query(std::move(query));
  return memory_call(
      self, [&](MemoryEngine& e) { return e.profile(region, std::move(q), edge_limit); },
      [](memory::RecallProfile&& p) -> PyObject* {
        // The edge list is made first, so a failure returns before the atoms are converted. The
        // edges are read in place, while the atoms are moved out of the profile. The reference in
        // `edges` is then handed to the builder and is not released here.
        PyObject* edges = edges_to_py_list(p.edges);
        if (edges == nullptr) return nullptr;
        return DictBuilder()
            .object("atoms", atom_hits_to_py_list(std::move(p.atoms)))
            .object("edges", edges)
            .boolean("edges_truncated", p.edges_truncated)
            .finish();
      });
}

// ---- reads ---------------------------------------------------------------------

PyObject* fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fetch", kFetchParams};
  PyObject* a[6] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region, kind;
  memory::FetchQuery query;
  // Kind is converted right after region and is required, so a fetch across all kinds is not
  // offered here; MemoryMaintenance.fetch has it as optional. Omitted limit and newest keep the
  // defaults of FetchQuery, not values written in this function.
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("kind", a[1], kind, extract_text) ||
      (a[3] && !convert_arg("limit", a[3], query.limit, extract_u64)) ||
      (a[4] && !convert_arg("newest", a[4], query.newest, extract_bool)) ||
      !convert_optional_arg("after_id", a[5], query.after_id, extract_i64)) {
    return nullptr;
  }
  // The query's kind is optional in the struct, but it is set on every path that reaches the
  // engine from here.
  query.kind = std::move(kind);
  // None and an omitted argument both leave the filter unset. This conversion comes after the
  // others, so a bad after_id is reported before a bad filter.
  if (a[2] != nullptr && a[2] != Py_None) {
    sql::JsonValue filter;
    if (!py_json_to_value(a[2], filter)) return nullptr;
    query.payload_filter = std::move(filter);
  }
  return memory_call(
      self, [&](MemoryEngine& e) { return e.fetch(region, query); },
      [](std::vector<memory::AtomHit>&& hits) { return atom_hits_to_py_list(std::move(hits)); });
}

PyObject* fetch_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fetch_one", kRegionAtomIdParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::int64_t atom_id = 0;
  if (!convert_arg("region", a[0], region, extract_text) ||
      !convert_arg("atom_id", a[1], atom_id, extract_i64)) {
    return nullptr;
  }
  // A single optional result: fetch_by_ids is the list form of the same lookup.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.fetch_one(region, atom_id); },
      [](std::optional<memory::AtomHit>&& hit) { return optional_hit_to_py(std::move(hit)); });
}

PyObject* fetch_by_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fetch_by_ids", kRegionIdsParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("ids", a[1], ids, extract_int_vec)) {
    return nullptr;
  }
  // The entries are optional so that a missing atom can hold its position. For ids [5, 6, 7] with
  // 6 missing, the caller gets an atom, None and an atom, and can still match results to ids by
  // index.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.fetch_by_ids(region, ids); },
      [](std::vector<std::optional<memory::AtomHit>>&& hits) {
        return optional_hits_to_py_list(std::move(hits));
      });
}

PyObject* fetch_last(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fetch_last", kRegionKindParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region, kind;
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("kind", a[1], kind, extract_text)) {
    return nullptr;
  }
  // Takes text for the kind where fetch_one takes an id, but produces the same single optional
  // hit.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.fetch_last(region, kind); },
      [](std::optional<memory::AtomHit>&& hit) { return optional_hit_to_py(std::move(hit)); });
}

PyObject* count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"count", kRegionKindParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region, kind;
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("kind", a[1], kind, extract_text)) {
    return nullptr;
  }
  // Goes to count_atoms_of_kind, the bindings' own count, because the number wanted is for one
  // kind. MemoryMaintenance.count takes no kind and counts the whole region.
  return memory_call(
      self, [&](MemoryEngine& e) { return count_atoms_of_kind(e, region, kind); }, py_u64);
}

PyObject* summarize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"summarize", kSummarizeParams};
  PyObject* a[4] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::int64_t since = 0;
  std::optional<std::string> after_kind;
  std::uint64_t limit = 256;
  // since_micros is required and has no default, although the local starts at 0. An omitted
  // after_kind stays empty and starts at the first page; an omitted limit gives pages of 256
  // kinds.
  if (!convert_arg("region", a[0], region, extract_text) ||
      !convert_arg("since_micros", a[1], since, extract_i64) ||
      !convert_optional_arg("after_kind", a[2], after_kind, extract_text) ||
      (a[3] && !convert_arg("limit", a[3], limit, extract_u64))) {
    return nullptr;
  }
  // Results come in pages. The next_after_kind of one page is passed as after_kind in the
  // following call, and None in that entry means there is nothing to continue from.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.summarize(region, since, after_kind, limit); },
      [](memory::SummaryPage&& page) -> PyObject* {
        // One dict per kind is collected in a vector that holds the new references until
        // py_list_from_objects takes them.
        std::vector<PyObject*> kinds;
        kinds.reserve(page.kinds.size());
        for (const memory::KindSummary& k : page.kinds) {
          kinds.push_back(DictBuilder()
                              .text("kind", k.kind)
                              .u64("count", k.count)
                              .i64("earliest", k.earliest)
                              .i64("latest", k.latest)
                              .f32("avg_importance", k.avg_importance)
                              .f32("avg_confidence", k.avg_confidence)
                              .finish());
        }
        // The total is taken from the page as the engine reported it; it is not summed from the
        // kinds listed here.
        return DictBuilder()
            .u64("total", page.total)
            .object("kinds", py_list_from_objects(std::move(kinds)))
            .optional_text("next_after_kind", page.next_after_kind)
            .finish();
      });
}

// ---- links -------------------------------------------------------------------

struct LinkArgs {
  std::string region;
  std::int64_t src = 0;
  std::int64_t dst = 0;
  // Value-initialised as a placeholder. link_arguments overwrites it from the kind's name before
  // it reports success.
  memory::EdgeKind kind{};
  // The weight that link uses when the argument is omitted. unlink neither fills nor reads it.
  float weight = 1.0f;
};

// Serves link and unlink, whose first four slots agree. `with_weight` must be false for unlink:
// its array has four elements, so a[4] would lie beyond the end. The kind is first converted as
// text and its name looked up last, so a bad weight is reported before an unknown kind.
bool link_arguments(PyObject* const* a, bool with_weight, LinkArgs& out) {
  std::string kind;
  if (!convert_arg("region", a[0], out.region, extract_text) ||
      !convert_arg("src", a[1], out.src, extract_i64) || !convert_arg("dst", a[2], out.dst, extract_i64) ||
      !convert_arg("kind", a[3], kind, extract_text) ||
      (with_weight && a[4] && !convert_arg("weight", a[4], out.weight, extract_f32))) {
    return false;
  }
  return edge_kind_from_str(kind, out.kind);
}

PyObject* link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"link", kLinkParams};
  PyObject* a[5] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  LinkArgs link;
  if (!link_arguments(a, true, link)) return nullptr;
  // The engine takes the weight before the kind, while the Python signature has kind before
  // weight.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.link(link.region, link.src, link.dst, link.weight, link.kind); },
      []() { Py_RETURN_NONE; });
}

PyObject* unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"unlink", kUnlinkParams};
  PyObject* a[4] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  LinkArgs link;
  if (!link_arguments(a, false, link)) return nullptr;
  // Removing an edge that does not exist is a normal result: it returns False and raises nothing.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.unlink(link.region, link.src, link.dst, link.kind); },
      [](bool removed) { return PyBool_FromLong(removed); });
}

PyObject* fetch_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fetch_edges", kFetchEdgesParams};
  PyObject* a[5] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::optional<std::int64_t> src, dst;
  std::optional<std::string> kind_name;
  std::uint64_t limit = 1000;
  // Source, destination and kind may each be left out, and each one given narrows the result. The
  // kind is converted as text here and resolved to an edge kind further down, after the limit.
  if (!convert_arg("region", a[0], region, extract_text) ||
      !convert_optional_arg("src", a[1], src, extract_i64) ||
      !convert_optional_arg("dst", a[2], dst, extract_i64) ||
      !convert_optional_arg("kind", a[3], kind_name, extract_text) ||
      (a[4] && !convert_arg("limit", a[4], limit, extract_u64))) {
    return nullptr;
  }
  // An end that was not given keeps EdgeQuery's own default. The tests ask whether a value is
  // present, so an atom id of 0 still acts as a filter. The limit is assigned in any case, which
  // makes the 1000 above the default in effect.
  memory::EdgeQuery query;
  if (src) query.src = *src;
  if (dst) query.dst = *dst;
  query.limit = limit;
  if (kind_name) {
    // Resolved through a local, so an unknown name returns null with the query's kind still unset.
    memory::EdgeKind kind{};
    if (!edge_kind_from_str(*kind_name, kind)) return nullptr;
    query.kind = kind;
  }
  return memory_call(
      self, [&](MemoryEngine& e) { return e.fetch_edges(region, query); },
      [](std::vector<memory::MemoryEdge>&& edges) { return edges_to_py_list(edges); });
}

PyObject* evolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"evolve", kEvolveParams};
  PyObject* a[4] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::int64_t atom_id = 0;
  std::uint64_t neighbors = 0;
  float max_distance = 0;
  // All four arguments are required, so there are no tests for null slots, and the zeros above are
  // mere initial values.
  if (!convert_arg("region", a[0], region, extract_text) ||
      !convert_arg("atom_id", a[1], atom_id, extract_i64) ||
      !convert_arg("neighbors", a[2], neighbors, extract_u64) ||
      !convert_arg("max_distance", a[3], max_distance, extract_f32)) {
    return nullptr;
  }
  return memory_call(
      self, [&](MemoryEngine& e) { return e.evolve(region, atom_id, neighbors, max_distance); },
      [](memory::EvolveOutcome o) {
        return DictBuilder().u64("links_added", o.links_added).f32("importance", o.importance).finish();
      });
}

// ---- forgetting --------------------------------------------------------------

PyObject* evict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"evict", kEvictParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  EvictionPolicyRecord policy;
  // The policy is turned into a C++ record here, so the eviction itself runs without looking at
  // the Python object again.
  if (!convert_arg("region", a[0], region, extract_text) || !extract_eviction_policy_arg(a[1], policy))
    return nullptr;
  // Passes on just the inner policy of the record; the count of removed atoms becomes the return
  // value.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.evict(region, policy.policy); }, py_u64);
}

PyObject* forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"forget", kForgetParams};
  PyObject* a[4] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  bool force = false, cascade = false;
  // Both flags stay false when omitted. The ids are converted as a whole first, so one bad id
  // stops the call before an atom is forgotten.
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("ids", a[1], ids, extract_int_vec) ||
      (a[2] && !convert_arg("force", a[2], force, extract_bool)) ||
      (a[3] && !convert_arg("cascade_dependents", a[3], cascade, extract_bool))) {
    return nullptr;
  }
  return memory_call(
      self,
      [&](MemoryEngine& e) {
        // Both branches take the same arguments and yield the same receipt type, so the choice can
        // be one expression with one build step. With cascade_dependents=True and ids [4], atoms
        // that depend on 4 are included as well; without it, 4 is the one atom requested.
        return cascade ? e.forget_with_dependents(region, ids, force) : e.forget(region, ids, force);
      },
      [](memory::ErasureReceipt&& receipt) { return erasure_receipt_to_py(std::move(receipt)); });
}

PyObject* verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"verify", kRegionIdsParams};
  PyObject* a[2] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  if (!convert_arg("region", a[0], region, extract_text) || !convert_arg("ids", a[1], ids, extract_int_vec)) {
    return nullptr;
  }
  // The attestations are moved into their Python objects, so the engine's result vector is used up
  // by the build step.
  return memory_call(
      self, [&](MemoryEngine& e) { return e.verify(region, ids); },
      [](std::vector<memory::AtomAttestation>&& a) { return attestations_to_py_list(std::move(a)); });
}

// ---- reranker and ANN index ----------------------------------------------------

PyObject* set_reranker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"set_reranker", kSetRerankerParams};
  PyObject* a[3] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string strategy = "rrf";
  double rrf_k = 20.0;
  // The strategy and the damping value are converted before the reranker, although the reranker is
  // the first parameter. The strategy's name is checked after all three, so a bad reranker is
  // reported before an unknown strategy.
  if ((a[1] && !convert_arg("strategy", a[1], strategy, extract_text)) ||
      (a[2] && !convert_arg("rrf_k", a[2], rrf_k, extract_f64))) {
    return nullptr;
  }
  std::shared_ptr<memory::Reranker> reranker;
  if (!reranker_from_py(a[0], reranker)) return nullptr;
  // Narrowed before the range check on purpose, because the engine receives the float. A double
  // such as 1e-60 is positive but becomes 0 as a float and is then refused; 1e300 has no finite
  // float and is refused too.
  const auto k = static_cast<float>(rrf_k);
  // Makes the strategy name case-insensitive for ASCII letters: "RRF" and "rrf" select the same
  // strategy. The error message below shows the lowered form, not the caller's spelling.
  const std::string lowered = ascii_lowered(strategy);
  if (lowered == "rrf") {
    // Written as a negated condition so that NaN is refused along with zero, negative and infinite
    // values. With "replace" the damping value is not checked.
    if (!(std::isfinite(k) && k > 0.0f)) {
      PyErr_SetString(PyExc_ValueError, "rrf_k must be finite and greater than zero");
      return nullptr;
    }
  } else if (lowered != "replace") {
    PyErr_Format(PyExc_ValueError, "unknown rerank strategy '%s' (replace|rrf)", lowered.c_str());
    return nullptr;
  }
  // The checks above leave two possible names, so whatever is not "rrf" must be "replace" here.
  const auto strategy_value =
      lowered == "rrf" ? memory::RerankStrategy::Rrf : memory::RerankStrategy::Replace;
  // The slot's lock is held for the swap alone; the interpreter lock stays held.
  return with_shared<PyMemory>(self, [&](PyMemory& m) -> PyObject* {
    m.engine->set_reranker(std::move(reranker), strategy_value, k);
    Py_RETURN_NONE;
  });
}

PyObject* clear_reranker(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("clear_reranker", nargs, kwnames)) return nullptr;
  // Takes the same direct path as set_reranker: a borrow of the Memory object and one engine call,
  // without engine_call and without releasing the interpreter lock.
  return with_shared<PyMemory>(self, [](PyMemory& m) -> PyObject* {
    m.engine->clear_reranker();
    Py_RETURN_NONE;
  });
}

PyObject* persist_ann_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"persist_ann_index", kRegionParams};
  PyObject* a[1] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  if (!convert_arg("region", a[0], region, extract_text)) return nullptr;
  // The region is the sole input; the segment's manifest is turned into a dict by
  // ann_manifest_to_py once the lock is held again.
  return memory_call(
      self, [&](MemoryEngine& e) { return persist_region_ann_index(e, region); },
      [](exec::AnnSegmentManifest&& m) { return ann_manifest_to_py(m); });
}
PyObject* ann_cache_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"ann_cache_status", kRegionParams};
  PyObject* a[1] = {};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string region;
  if (!convert_arg("region", a[0], region, extract_text)) return nullptr;
  return memory_call(
      self, [&](MemoryEngine& e) { return e.ann_cache_status(region); },
      [](std::optional<memory::SealedAnnSource>&& source) -> PyObject* {
        // Distinguishes three states: no cached index gives None, and a cached one gives a dict
        // whose "source" says how it came about. The other key of the dict depends on that source,
        // so a caller has to look at "source" first.
        if (!source) Py_RETURN_NONE;
        // Loaded is the one kind tested by name. Any other value is reported as "built", which
        // includes a kind that might be added to the enum later.
        if (source->kind == memory::SealedAnnSource::Kind::Loaded) {
          return DictBuilder().text("source", "loaded").bytes("segment_b3", source->segment_b3).finish();
        }
        // An index built without a recorded refusal has the key "refusal" with the value None, so
        // the key is present in both cases.
        return DictBuilder().text("source", "built").optional_text("refusal", source->refusal).finish();
      });
}

// ---- the class -----------------------------------------------------------------

const MethodSpec kMemoryMethods[] = {
    {.name = "create_region",
     .fn = create_region,
     .params = kNameEmbedderParams,
     .doc = "Create a plaintext region bound to `embedder`."},
    {.name = "create_encrypted_region",
     .fn = create_encrypted_region,
     .params = kNameEmbedderParams,
     .doc = "Create an encrypted region (per-atom sealing + crypto-erasure). Requires the\ndatabase to have "
            "been opened "
            "with `region_keys=True`."},
    {.name = "regions",
     .fn = regions,
     .doc = "Identities for operational regions whose persisted key state is live.\n\nNo embedder or "
            "attachment is "
            "needed, but encrypted rows still authenticate\ntheir region-key binding. Use "
            "`Database.memory_maintenance().regions()` to\ninventory rows whose content key may already be "
            "unavailable."},
    {.name = "region",
     .fn = region,
     .params = kNameParams,
     .doc = "One operational region identity, including its live key-state check."},
    {.name = "attach_existing_region",
     .fn = attach_existing_region,
     .params = kNameEmbedderParams,
     .doc = "Attach an existing region bound to `embedder`."},
    {.name = "drop_region", .fn = drop_region, .params = kNameParams},
    {.name = "reclassify_region",
     .fn = reclassify_region,
     .params = kNameModelParams,
     .doc = "Correct persisted model provenance without changing vectors. Use only when\nthe vectors are "
            "already "
            "correct and `model_id` is wrong."},
    {.name = "reembed_region",
     .fn = reembed_region,
     .params = kNameEmbedderParams,
     .doc =
         "Recompute a region's vectors with a different model, from the stored text.\n\nFor a store whose "
         "vectors "
         "are wrong, which is the opposite fault to\n`reclassify_region`. Atom ids are preserved, so edges, "
         "idempotency\nrecords, TTLs, confidence, scores and access counts all survive; only the\nvectors "
         "change, and the `SimilarTo` web is rebuilt over them.\n\nRefuses rather than converting a region "
         "holding atoms that carry a vector\nbut no text, since no new vector can be computed for those."},
    {.name = "remember",
     .fn = remember,
     .params = kRegionAtomParams,
     .doc = "Remember one atom (a dict with `kind` + `text`, optional `embedding`,\n`payload`, `score`, "
            "`confidence`, `created_at`, `expires_at`, `immutable`).\nA supplied embedding skips passage "
            "embedding "
            "but is still validated against\nthe region's dimension and finite-value rules. Returns the atom "
            "id."},
    {.name = "remember_if_absent_keyed",
     .fn = remember_if_absent_keyed,
     .params = kRegionAtomKeyParams,
     .doc = "Remember one atom under a non-replacing idempotency key. An identical\nretry returns the "
            "original id "
            "with `inserted = false`; changed reuse of\na live key fails without modifying the stored atom."},
    {.name = "remember_if_absent_keyed_batch",
     .fn = remember_if_absent_keyed_batch,
     .params = kRegionEntriesParams,
     .doc = "Store `(atom, key)` pairs atomically without replacing any live key.\nOutcomes preserve input "
            "order and "
            "distinguish inserts from exact replays."},
    {.name = "remember_replacing_keyed",
     .fn = remember_replacing_keyed,
     .params = kRegionAtomKeyParams,
     .doc =
         "Remember one atom as the sole occupant of `key`, superseding whatever atom\nthat key named before. "
         "Insert, rebind and the old row's delete commit\ntogether, so concurrent writers to one key "
         "serialize "
         "instead of each\ninserting. Returns the atom's id; an identical retry returns the stored\none "
         "untouched. Keys are scoped to `(region, kind)`."},
    {.name = "remember_replacing_keyed_batch",
     .fn = remember_replacing_keyed_batch,
     .params = kRegionEntriesParams,
     .doc =
         "`remember_replacing_keyed` over `(atom, key)` pairs in one transaction,\nwhich keeps bulk ingest "
         "at one "
         "fsync for the batch rather than one per\natom. Returns their ids, in order. Keys must be distinct "
         "within a batch."},
    {.name = "remember_batch",
     .fn = remember_batch,
     .params = kRegionAtomsParams,
     .doc = "Remember a list of atom dicts in one transaction. Returns their ids."},
    {.name = "recall",
     .fn = recall,
     .params = kRecallParams,
     .doc =
         "Hybrid recall by `text` (embedded + keyword-ranked) and/or a precomputed\n`embedding`; returns the "
         "top `k` "
         "atoms by fused relevance. `options` carries the\nadvanced `RecallQuery` modifiers (payload filter, "
         "weights, recency, graph)."},
    {.name = "preflight_mmr",
     .fn = preflight_mmr,
     .params = kPreflightMmrParams,
     .doc = "Validate MMR limits and the attached region without embedding or reading atoms."},
    {.name = "recall_mmr",
     .fn = recall_mmr,
     .params = kRecallMmrParams,
     .doc = "Recall `fetch_k` candidates from a cosine region, then return `k` selected\nby maximal marginal "
            "relevance. Graph expansion is not supported."},
    {.name = "profile",
     .fn = profile,
     .params = kProfileParams,
     .doc = "Recall atoms and return their induced region-local edge subgraph."},
    {.name = "fetch",
     .fn = fetch,
     .params = kFetchParams,
     .doc = "Non-semantic fetch of a `kind`, optionally narrowed by a JSONB `payload_filter`.\n\nAlways "
            "id-ascending; "
            "`newest` takes the last `limit` rows, `after_id` pages."},
    {.name = "fetch_one", .fn = fetch_one, .params = kRegionAtomIdParams},
    {.name = "fetch_by_ids",
     .fn = fetch_by_ids,
     .params = kRegionIdsParams,
     .doc = "Fetch requested atoms in input order; missing atoms are returned as `None`."},
    {.name = "count", .fn = count, .params = kRegionKindParams},
    {.name = "link",
     .fn = link,
     .params = kLinkParams,
     .doc = "Link two atoms with a typed edge (causes/contradicts/refines/precedes/\nsupersedes/derived_from/"
            "depends_on/similar_to)."},
    {.name = "unlink",
     .fn = unlink,
     .params = kUnlinkParams,
     .doc = "Remove one exact typed edge. Returns false when it does not exist."},
    {.name = "evict",
     .fn = evict,
     .params = kEvictParams,
     .doc = "Evict atoms by policy; returns the number removed."},
    {.name = "forget",
     .fn = forget,
     .params = kForgetParams,
     .doc = "Forget atoms, optionally including their transitive provenance dependents.\n\nEncrypted regions "
            "use "
            "cryptographic erasure and return its receipt."},
    {.name = "verify",
     .fn = verify,
     .params = kRegionIdsParams,
     .doc = "Attest the integrity/origin of atoms (encrypted regions)."},
    {.name = "update_atom_payload",
     .fn = update_atom_payload,
     .params = kUpdatePayloadParams,
     .doc = "Replace an atom's JSON payload; returns false for an exact no-op."},
    {.name = "fetch_last",
     .fn = fetch_last,
     .params = kRegionKindParams,
     .doc = "The most recently created atom of `kind`, if any."},
    {.name = "fetch_edges",
     .fn = fetch_edges,
     .params = kFetchEdgesParams,
     .doc =
         "Read at most `limit` live region-local edges, optionally filtered by\n`src`/`dst`/`kind`; each is "
         "`{src, dst, kind, weight, evidence}`."},
    {.name = "evolve",
     .fn = evolve,
     .params = kEvolveParams,
     .doc = "Recompute an atom's `similar_to` links by ANN search; returns\n`{links_added, importance}`."},
    {.name = "summarize",
     .fn = summarize,
     .params = kSummarizeParams,
     .doc = "One bounded kind-summary page since `since_micros`."},
    {.name = "set_reranker",
     .fn = set_reranker,
     .params = kSetRerankerParams,
     .doc =
         "Attach a cross-encoder reranker applied in `recall` before truncation.\n`reranker` is a built-in "
         "`MockReranker`/`CrossEncoder` or any object with\n`model_id` + `rerank_with_cancel(query, "
         "passages, "
         "cancel_token)`. `strategy`\nis \"rrf\" (reciprocal-rank fusion, damping `rrf_k`) or \"replace\"."},
    {.name = "clear_reranker",
     .fn = clear_reranker,
     .doc = "Detach the reranker so later `recall`s use linear fusion only (the default)."},
    {.name = "persist_ann_index",
     .fn = persist_ann_index,
     .params = kRegionParams,
     .doc =
         "Freeze the region's ANN index into a persisted segment so a later cold\nreopen LOADs it instead of "
         "paying the full ZOZIZ rebuild (encrypted regions\nseal it under an erasable key). Returns the "
         "segment "
         "manifest dict."},
    {.name = "ann_cache_status",
     .fn = ann_cache_status,
     .params = kRegionParams,
     .doc = "How this region's recall is served: `None` if nothing is cached yet, else\n`{\"source\": "
            "\"loaded\", "
            "\"segment_b3\": bytes}` or `{\"source\": \"built\",\n\"refusal\": str|None}`."},
};

// Has methods and no getters: the state of a Memory object is reachable from Python through calls
// alone. The method table above has static storage, so the spec can refer to it for the life of
// the process.
const ClassSpec kMemorySpec = {
    .name = "Memory",
    .doc =
        "The memory engine over a `Database`. Obtain via `db.memory()`.\n\nShares the engine's database "
        "reference "
        "and remains usable after the originating\nPython `Database` handle closes.",
    .methods = kMemoryMethods,
};

}  // namespace

// Comes after the spec because initialisation within a source file follows definition order.
// Objects in other source files have no fixed order relative to it and should not use it while
// they are being initialised.
PyClass<PyMemory> memory_class{kMemorySpec};

}  // namespace viduvurar::python
