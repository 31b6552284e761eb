/*
 * Exposes the native mock embedder and reranker as Python classes, and holds the two validators,
 * for a dimension and a metric name, that embedders written in Python pass through as well. A call
 * runs one way: arguments are parsed against a Signature, converted to C++ values, handed to the
 * mock inside with_shared, and the result or error becomes a Python object. Methods that differ
 * only by a cancel token share one body, mock_embed or mock_rerank. The Param, method and getter
 * tables feed the class specs, from which the class objects at the end are built.
 */
#include "python/memory/mock_models.hpp"

#include <string>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/call.hpp"
#include "python/binding/members.hpp"
#include "python/memory/vectors.hpp"
#include "python/sql/cancel_token.hpp"
#include "python/vector/vector_functions.hpp"

namespace viduvurar::python {

bool extract_embedder_dim(PyObject* obj, std::uint64_t& out) {
  // Python's bool is a subclass of int, so PyNumber_Index turns True into 1, which would pass the
  // range test. The flag is taken from the original object and tested after the conversion.
  const bool is_bool = PyBool_Check(obj);
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  const long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // PyLong_AsLongLong returns -1 both for a real -1 and for a failure, and only the pending
  // exception tells them apart. A plain -1 goes on to the range test and its ValueError, while
  // 2**70 leaves here with OverflowError.
  if (v == -1 && PyErr_Occurred()) return false;
  if (is_bool || v < 1 || v > 65535) {
    PyErr_SetString(PyExc_ValueError, "embedder dim must be a positive integer no greater than 65535");
    return false;
  }
  // The range test has ruled out negative values, so the cast to unsigned cannot change the
  // number. On failure `out` is left as it was.
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool parse_embedder_metric(std::string_view name, memory::Metric& out) {
  const std::string lower = ascii_lowered(name);
  const std::optional<Metric> m = metric_from_lowered_name(lower);
  if (!m) {
    PyErr_Format(PyExc_ValueError, "unknown embedding metric '%s' (cosine|l2|inner)", lower.c_str());
    return false;
  }
  // The two enums are matched name by name, so nothing depends on their numeric values agreeing.
  // An enumerator added to the looked-up Metric needs its own case here, because `out` is set only
  // inside the switch.
  switch (*m) {
    case Metric::Cosine: out = memory::Metric::Cosine; break;
    case Metric::L2: out = memory::Metric::L2; break;
    case Metric::Inner: out = memory::Metric::Inner; break;
  }
  return true;
}

namespace {

// The kind of EmbedError is not looked at: a cancelled run and a failed one both surface as an
// Operational error that carries the message.
PyObject* raise_embed_error(const memory::EmbedError& e) {
  return raise(raise_kind(ErrorKind::Operational, e.message()));
}

// The optional `cancel_token` argument: None, or a CancelToken's flag.
bool extract_token_arg(PyObject* obj, CancelTokenRef& out) {
  // An omitted argument arrives as nullptr and an explicit None as Py_None. Both leave `out`
  // untouched, which for the callers here is an empty token.
  if (obj == nullptr || obj == Py_None) return true;
  PyCancelToken* token = cancel_token_class.unwrap(obj);
  if (token == nullptr) return add_arg_note("cancel_token");
  out = token->flag;
  return true;
}

// ---- MockEmbedder ---------------------------------------------------------

constexpr Param kEmbedderNewParams[] = {{"dim", true}, {"metric", false, false, "\"cosine\""}};
constexpr Param kTextsParams[] = {{"texts", true}};
// Parameter order is slot order: texts lands in a[0] and cancel_token in a[1] of mock_embed, so a
// reordering here must be followed there.
constexpr Param kTextsTokenParams[] = {{"texts", true}, {"cancel_token"}};

// The first failing step decides the exception. MockEmbedder(0, "foo") complains about the dim,
// because "foo" is valid text and is looked up as a metric only after the dim has been checked.
PyObject* embedder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"MockEmbedder", kEmbedderNewParams};
  PyObject* a[2];
  if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
  std::string_view metric_text = "cosine";
  // Only an omitted metric keeps the "cosine" default. An explicit None is not nullptr, so it goes
  // to the text conversion like any other value.
  if (a[1] != nullptr && !convert_arg("metric", a[1], metric_text, extract_text_view)) return nullptr;
  std::uint64_t dim = 0;
  if (!extract_embedder_dim(a[0], dim)) return nullptr;
  memory::Metric metric = memory::Metric::Cosine;
  if (!parse_embedder_metric(metric_text, metric)) return nullptr;
  // Allocation can throw, and a C++ exception must not unwind into the interpreter's C frames, so
  // the instance is built inside guarded.
  return guarded([&] {
    return new_instance<PyMockEmbedder>(type,
                                        PyMockEmbedder{std::make_shared<memory::MockEmbedder>(dim, metric)});
  });
}

// The four embedding methods: texts, the optional token, the mock run with
// the lock held.
PyObject* mock_embed(const Signature& sig, bool with_token, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  // Sized for the longer signature. Without a token parameter a[1] has no argument behind it, and
  // `with_token` keeps it from being read.
  PyObject* a[2] = {nullptr, nullptr};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> texts;
  if (!convert_arg("texts", a[0], texts, extract_string_vec)) return nullptr;
  CancelTokenRef token;
  if (with_token && !extract_token_arg(a[1], token)) return nullptr;
  // All conversions are done by now, so with_shared covers only the model run and the building of
  // the result. Without a token the same native call is made with an empty one.
  return with_shared<PyMockEmbedder>(self, [&](PyMockEmbedder& m) -> PyObject* {
    auto vectors = m.embedder->embed_with_cancel(texts, token);
    if (!vectors.ok()) return raise_embed_error(vectors.error());
    return py_list_from_vectors(*vectors);
  });
}

const Signature kEmbedSig{"embed", kTextsParams};
const Signature kEmbedCancelSig{"embed_with_cancel", kTextsTokenParams};
// mock_embed has no query-side branch, so this signature changes only the name used when arguments
// are parsed.
const Signature kEmbedQueriesSig{"embed_queries", kTextsParams};
const Signature kEmbedQueriesCancelSig{"embed_queries_with_cancel", kTextsTokenParams};

PyObject* embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mock_embed(kEmbedSig, false, self, args, nargs, kwnames);
}
PyObject* embed_with_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mock_embed(kEmbedCancelSig, true, self, args, nargs, kwnames);
}
PyObject* embed_queries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mock_embed(kEmbedQueriesSig, false, self, args, nargs, kwnames);
}
PyObject* embed_queries_with_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return mock_embed(kEmbedQueriesCancelSig, true, self, args, nargs, kwnames);
}

PyObject* embedder_dim(PyObject* self, void*) {
  return with_shared<PyMockEmbedder>(
      self, [](PyMockEmbedder& m) { return PyLong_FromUnsignedLongLong(m.embedder->dim()); });
}
PyObject* embedder_metric(PyObject* self, void*) {
  return with_shared<PyMockEmbedder>(
      self, [](PyMockEmbedder& m) { return py_text(memory::metric_name(m.embedder->metric())); });
}
PyObject* embedder_model_id(PyObject* self, void*) {
  // The id is a constant of the native class, so the instance is not read and each MockEmbedder
  // reports the same one, whatever its dim or metric.
  return with_shared<PyMockEmbedder>(self,
                                     [](PyMockEmbedder&) { return py_text(memory::MockEmbedder::kModelId); });
}

// Each entry names the same Param array as the Signature its function parses with. Change both
// together, or the listed parameters and the accepted ones drift apart.
const MethodSpec kEmbedderMethods[] = {
    {.name = "embed", .fn = embed, .params = kTextsParams},
    {.name = "embed_with_cancel", .fn = embed_with_cancel, .params = kTextsTokenParams},
    {.name = "embed_queries",
     .fn = embed_queries,
     .params = kTextsParams,
     .doc = "Query-side embedding (symmetric for the mock: equals `embed`)."},
    {.name = "embed_queries_with_cancel", .fn = embed_queries_with_cancel, .params = kTextsTokenParams},
};

const GetterSpec kEmbedderGetters[] = {
    {.name = "dim", .get = embedder_dim},
    {.name = "metric", .get = embedder_metric},
    {.name = "model_id", .get = embedder_model_id},
};

const ClassSpec kEmbedderSpec = {
    .name = "MockEmbedder",
    .doc =
        "Deterministic hashed bag-of-words embedder (no models, no network); satisfies\nthe embedder "
        "protocol for "
        "tests and quickstarts.",
    .constructor = embedder_new,
    .constructor_params = kEmbedderNewParams,
    .methods = kEmbedderMethods,
    .getters = kEmbedderGetters,
};

// ---- MockReranker ---------------------------------------------------------

constexpr Param kRerankParams[] = {{"query", true}, {"passages", true}};
constexpr Param kRerankTokenParams[] = {{"query", true}, {"passages", true}, {"cancel_token"}};

PyObject* reranker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // With no parameters there are no slots to fill, so nullptr takes the place of the slot array.
  static const Signature sig{"MockReranker", {}};
  if (!parse_tuple_args(sig, args, kwargs, nullptr)) return nullptr;
  return guarded([&] { return new_instance<PyMockReranker>(type, PyMockReranker{}); });
}

PyObject* mock_rerank(const Signature& sig, bool with_token, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string_view query;
  std::vector<std::string> passages;
  // The || stops at the first failure: when the query is bad, passages is not converted and the
  // query's exception stays the one raised.
  if (!convert_arg("query", a[0], query, extract_text_view) ||
      !convert_arg("passages", a[1], passages, extract_string_vec)) {
    return nullptr;
  }
  CancelTokenRef token;
  if (with_token && !extract_token_arg(a[2], token)) return nullptr;
  return with_shared<PyMockReranker>(self, [&](PyMockReranker&) -> PyObject* {
    // The Python object carries no state, so a fresh native reranker per call loses nothing.
    // `query` is still a view here and must not be kept beyond this call.
    memory::MockReranker reranker;
    auto scores = reranker.rerank_with_cancel(query, passages, token);
    if (!scores.ok()) return raise_embed_error(scores.error());
    return py_list_from_floats(*scores);
  });
}

const Signature kRerankSig{"rerank", kRerankParams};
const Signature kRerankCancelSig{"rerank_with_cancel", kRerankTokenParams};

PyObject* rerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mock_rerank(kRerankSig, false, self, args, nargs, kwnames);
}
PyObject* rerank_with_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mock_rerank(kRerankCancelSig, true, self, args, nargs, kwnames);
}

PyObject* reranker_model_id(PyObject* self, void*) {
  return with_shared<PyMockReranker>(self,
                                     [](PyMockReranker&) { return py_text(memory::MockReranker::kModelId); });
}

const MethodSpec kRerankerMethods[] = {
    {.name = "rerank", .fn = rerank, .params = kRerankParams},
    {.name = "rerank_with_cancel", .fn = rerank_with_cancel, .params = kRerankTokenParams},
};

const GetterSpec kRerankerGetters[] = {
    {.name = "model_id", .get = reranker_model_id},
};

const ClassSpec kRerankerSpec = {
    .name = "MockReranker",
    .doc =
        "Deterministic hashed cross-encoder (no models, no network); for tests and\nquickstarts. Plugs into "
        "`Memory.set_reranker`.",
    .constructor = reranker_new,
    .methods = kRerankerMethods,
    .getters = kRerankerGetters,
};

}  // namespace

// Initialization within one source file follows definition order, so these must stay below the
// specs they are built from. They sit outside the unnamed namespace because py_models.cpp uses
// them to recognise the mocks.
PyClass<PyMockEmbedder> mock_embedder_class{kEmbedderSpec};
PyClass<PyMockReranker> mock_reranker_class{kRerankerSpec};

}  // namespace viduvurar::python
