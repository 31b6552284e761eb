/*
 * Turns Python arguments into the option values that recall and eviction work with. The
 * RecallOptions constructor converts its modifiers into one record, while the static methods of
 * EvictionPolicy each build one variant and wrap it through make_policy. Methods that accept such
 * objects copy the record back out with the extract functions, and recall_args_from joins the
 * recall options with the query parts and fills in missing weights. Failure is reported the same
 * way throughout: false or nullptr, with a Python exception set.
 */
#include "python/memory/options.hpp"

#include <cmath>

#include "python/binding/args.hpp"
#include "python/binding/members.hpp"
#include "python/sql/json_bridge.hpp"
#include "python/vector/vector_functions.hpp"

namespace viduvurar::python {
namespace {

// The result is false in all cases, so a caller can return the call itself. Three weights instead
// of four give "expected tuple of length 4, but got tuple of length 3".
bool value_error_tuple_length(std::size_t expected, Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "expected tuple of length %zu, but got tuple of length %zd", expected, got);
  return false;
}

// A tuple of exactly `n` items, else the wrong-type or length error.
bool require_tuple(PyObject* obj, std::size_t n) {
  // This test must come first, because PyTuple_GET_SIZE here and PyTuple_GET_ITEM in the callers
  // do no type check of their own. A list of the right length is refused too.
  if (!PyTuple_Check(obj)) return raise_wrong_type(obj, "tuple");
  if (static_cast<std::size_t>(PyTuple_GET_SIZE(obj)) != n)
    return value_error_tuple_length(n, PyTuple_GET_SIZE(obj));
  return true;
}

bool extract_weights(PyObject* obj, std::array<float, 4>& out) {
  if (!require_tuple(obj, 4)) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // PyTuple_GET_ITEM only lends its reference, so nothing is released. A failure at item 2
    // leaves items 0 and 1 already written, which is harmless as the constructor then drops the
    // whole record.
    if (!extract_f32(PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(i)), out[i])) return false;
  }
  return true;
}

// The graph_expand tuple as read, with edge kinds still as names: (2, ["causes"]) gives depth 2
// and kinds {"causes"}. The names are resolved later in recall_options_new, so an unknown one is
// raised outside convert_optional_arg.
struct GraphArg {
  std::uint64_t depth = 0;
  std::vector<std::string> kinds;
};

bool extract_graph(PyObject* obj, GraphArg& out) {
  if (!require_tuple(obj, 2)) return false;
  return extract_u64(PyTuple_GET_ITEM(obj, 0), out.depth) &&
         extract_string_vec(PyTuple_GET_ITEM(obj, 1), out.kinds);
}

// ---- RecallOptions ---------------------------------------------------------

constexpr Param kRecallOptionsParams[] = {
    {"payload_filter", false, true},
    {"weights", false, true},
    {"as_of_micros", false, true},
    {"graph_expand", false, true},
    {"include_superseded", false, true, "False"},
};

// The slots follow kRecallOptionsParams, but conversion runs in another order: slots 1 to 4, then
// the payload filter, then the edge names. With both bad weights and a bad filter, the weights are
// reported.
PyObject* recall_options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"RecallOptions", kRecallOptionsParams};
  PyObject* a[5] = {};
  if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
  RecallOptionsRecord r;
  std::optional<GraphArg> graph;
  bool include_superseded = false;
  // include_superseded is a plain bool with a default, not an optional: omitted it stays false,
  // while an explicit None is handed to extract_bool.
  if (!convert_optional_arg("weights", a[1], r.weights, extract_weights) ||
      !convert_optional_arg("as_of_micros", a[2], r.as_of_micros, extract_i64) ||
      !convert_optional_arg("graph_expand", a[3], graph, extract_graph) ||
      (a[4] != nullptr && !convert_arg("include_superseded", a[4], include_superseded, extract_bool))) {
    return nullptr;
  }
  r.include_superseded = include_superseded;
  // None means no filter, so a JSON null cannot be given as the filter. An empty dict is not None
  // and does set one.
  if (a[0] != nullptr && a[0] != Py_None) {
    sql::JsonValue filter;
    if (!py_json_to_value(a[0], filter)) return nullptr;
    r.payload_filter = std::move(filter);
  }
  if (graph) {
    // The budget is not assigned, so it keeps its default of 10000; no Python parameter reaches
    // it.
    RecallOptionsRecord::Graph g;
    g.depth = graph->depth;
    g.edge_kinds.reserve(graph->kinds.size());
    for (const std::string& name : graph->kinds) {
      memory::EdgeKind kind{};
      // The first unknown name ends the constructor with edge_kind_from_str's ValueError, before
      // any instance has been made.
      if (!edge_kind_from_str(name, kind)) return nullptr;
      g.edge_kinds.push_back(kind);
    }
    r.graph_expand = std::move(g);
  }
  return guarded([&] { return new_instance<RecallOptionsRecord>(type, std::move(r)); });
}

const ClassSpec kRecallOptionsSpec = {
    .name = "RecallOptions",
    .doc =
        "Advanced `recall` modifiers (all optional): `payload_filter`, fusion\n`weights`, `as_of_micros` "
        "recency "
        "anchor, and `graph_expand`.",
    .constructor = recall_options_new,
    .constructor_params = kRecallOptionsParams,
};

// ---- EvictionPolicy --------------------------------------------------------

PyObject* make_policy(EvictionPolicyRecord&& r) { return eviction_policy_class.wrap(std::move(r)); }

constexpr Param kStaleParams[] = {{"older_than_micros", true}};
constexpr Param kLruParams[] = {{"keep_fraction", true}};
constexpr Param kLowImportanceParams[] = {{"importance_threshold", true}, {"confidence_threshold", true}};
constexpr Param kPredicateParams[] = {{"predicate", true}};

// A static method has no instance to work on, so the first parameter is left unnamed, here and in
// the other policy makers.
PyObject* policy_stale(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"stale", kStaleParams};
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  eviction::Stale p;
  if (!convert_arg("older_than_micros", a[0], p.older_than_micros, extract_i64)) return nullptr;
  // The braces build an EvictionPolicyRecord whose policy holds the Stale alternative; the type of
  // `p` alone selects the variant.
  return make_policy({p});
}
PyObject* policy_lru(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"lru", kLruParams};
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  eviction::Lru p;
  // Only the type is converted here: lru(1.5) still makes a policy object, and the range matters
  // once the store uses it.
  if (!convert_arg("keep_fraction", a[0], p.keep_fraction, extract_f32)) return nullptr;
  return make_policy({p});
}
PyObject* policy_expired(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("expired", nargs, kwnames)) return nullptr;
  return make_policy({eviction::Expired{}});
}
PyObject* policy_low_importance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"low_importance", kLowImportanceParams};
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  eviction::LowImportance p;
  if (!convert_arg("importance_threshold", a[0], p.importance_threshold, extract_f32) ||
      !convert_arg("confidence_threshold", a[1], p.confidence_threshold, extract_f32)) {
    return nullptr;
  }
  return make_policy({p});
}
PyObject* policy_purge_region(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("purge_region", nargs, kwnames)) return nullptr;
  return make_policy({eviction::PurgeRegion{}});
}
PyObject* policy_predicate_match(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"predicate_match", kPredicateParams};
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  eviction::PredicateMatch p;
  // The JSON conversion is called directly, not through convert_arg, so its error gets no argument
  // note from there. None has no special meaning here, unlike for payload_filter, and is passed on
  // as a value.
  if (!py_json_to_value(a[0], p.predicate)) return nullptr;
  return make_policy({std::move(p)});
}

// Each entry sets is_static, which must match functions that ignore their first argument.
const MethodSpec kPolicyMethods[] = {
    {.name = "stale",
     .fn = policy_stale,
     .params = kStaleParams,
     .doc = "Never-accessed atoms older than `older_than_micros`.",
     .is_static = true},
    {.name = "lru",
     .fn = policy_lru,
     .params = kLruParams,
     .doc = "Keep the top `keep_fraction` (0.0..=1.0) by recency; drop the rest.",
     .is_static = true},
    {.name = "expired",
     .fn = policy_expired,
     .doc = "Atoms whose `expires_at` TTL has lapsed.",
     .is_static = true},
    {.name = "low_importance",
     .fn = policy_low_importance,
     .params = kLowImportanceParams,
     .doc = "Atoms below both thresholds.",
     .is_static = true},
    {.name = "purge_region",
     .fn = policy_purge_region,
     .doc = "Wipe the whole region (including immutable atoms).",
     .is_static = true},
    {.name = "predicate_match",
     .fn = policy_predicate_match,
     .params = kPredicateParams,
     .doc = "Atoms whose payload contains `predicate` (JSONB containment).",
     .is_static = true},
};

// No constructor is named; the static methods are what create instances.
const ClassSpec kPolicySpec = {
    .name = "EvictionPolicy",
    .doc = "A selective-forgetting policy for `Memory.evict`.",
    .methods = kPolicyMethods,
};

}  // namespace

// Kept outside the unnamed namespace to match the extern declarations in the header, through which
// make_policy above already refers to eviction_policy_class.
PyClass<RecallOptionsRecord> recall_options_class{kRecallOptionsSpec};
PyClass<EvictionPolicyRecord> eviction_policy_class{kPolicySpec};

bool edge_kind_from_str(std::string_view name, memory::EdgeKind& out) {
  const std::string lower = ascii_lowered(name);
  if (auto kind = memory::edge_kind_from_name(lower)) {
    out = *kind;
    return true;
  }
  // The list of names is typed out by hand and not linked to edge_kind_from_name, so a new edge
  // kind must be added to this text as well.
  PyErr_Format(PyExc_ValueError,
               "unknown edge kind '%s' "
               "(causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to)",
               lower.c_str());
  return false;
}

bool extract_recall_options_arg(PyObject* obj, std::optional<RecallOptionsRecord>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  RecallOptionsRecord* r = recall_options_class.unwrap(obj);
  if (r == nullptr) return add_arg_note("options");
  // unwrap has already proved the type, which instance_borrow relies on. The shared borrow lasts
  // until the function returns and so covers the copy below; a refused borrow becomes a Python
  // exception.
  BorrowScope borrow(instance_borrow<RecallOptionsRecord>(obj), Borrow::Shared);
  if (!borrow.ok()) {
    borrow.raise_conflict();
    return false;
  }
  out = *r;
  return true;
}

bool extract_eviction_policy_arg(PyObject* obj, EvictionPolicyRecord& out) {
  // There is no None case as there is for the options: None goes to unwrap like any other object.
  EvictionPolicyRecord* r = eviction_policy_class.unwrap(obj);
  if (r == nullptr) return add_arg_note("policy");
  out = *r;
  return true;
}

bool recall_args_from(std::optional<std::string> text, std::optional<std::vector<float>> embedding,
                      std::uint64_t k, std::optional<std::vector<std::string>> kinds,
                      std::optional<RecallOptionsRecord> options, RecallArgs& out) {
  if (embedding) {
    for (float v : *embedding) {
      if (!std::isfinite(v)) {
        PyErr_SetString(PyExc_ValueError, "embedding contains non-finite values (NaN or inf)");
        return false;
      }
    }
  }
  // Presence is tested, not content: an empty string or an empty vector counts as given.
  if (!embedding && !text) {
    PyErr_SetString(PyExc_ValueError, "text= or embedding= is required");
    return false;
  }
  RecallArgs args;
  args.text = std::move(text);
  args.embedding = std::move(embedding);
  args.k = k;
  if (kinds) args.kinds = std::move(*kinds);
  if (options) args.options = std::move(*options);
  // Must follow the move of the options, which would overwrite it. RecallOptions(as_of_micros=5)
  // ends up with 0.45, 0.20, 0.20 and 0.15, while explicit weights such as (1, 0, 0, 0) are kept.
  if (!args.options.weights) args.options.weights = kDefaultFusionWeights;
  out = std::move(args);
  return true;
}

}  // namespace viduvurar::python
