/*
 * Implements the Python vector functions: distances, inner product and normalisation over float32
 * arrays. The four two-argument functions go through two_vectors, which parses the arguments,
 * views and copies both arrays, checks their lengths and calls the kernel passed in;
 * vector_normalize follows the same path for one array and returns a new one. Metric names pass
 * through ascii_lowered and metric_from_lowered_name, joined by parse_metric. The method table at
 * the end is what other code gets, through vector_function_specs.
 */
#include "python/vector/vector_functions.hpp"

#include <string>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/members.hpp"
#include "python/vector/numpy_bridge.hpp"

namespace viduvurar::python {

// Changes only the bytes A to Z, whatever the locale, so the bytes of non-ASCII UTF-8 characters
// pass through untouched.
std::string ascii_lowered(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Expects a name already in lower case: "L2" finds nothing here, while parse_metric accepts it.
// Unknown names give an empty result, leaving the error to the caller.
std::optional<Metric> metric_from_lowered_name(std::string_view lower) {
  if (lower == "l2" || lower == "euclidean") return Metric::L2;
  if (lower == "inner" || lower == "ip" || lower == "dot" || lower == "inner_product") return Metric::Inner;
  if (lower == "cos" || lower == "cosine") return Metric::Cosine;
  return std::nullopt;
}

// "Cosine" is lowered to "cosine" and accepted. Spaces are not trimmed, so " l2" is an error, and
// the message quotes the lowered name, not the spelling that was passed.
Result<Metric, PendingError> parse_metric(std::string_view name) {
  const std::string lower = ascii_lowered(name);
  if (auto m = metric_from_lowered_name(lower)) return *m;
  return Err{raise_builtin(PendingError::Builtin::ValueError, "unknown metric '" + lower + "' (l2|inner|cosine)")};
}

namespace {

constexpr Param kPairParams[] = {{"a", true}, {"b", true}};
// The "l2" text must agree with the Metric::L2 that two_vectors starts from, which is the value
// used when the argument is left out.
constexpr Param kDistanceParams[] = {{"a", true}, {"b", true}, {"metric", false, false, "\"l2\""}};
constexpr Param kNormalizeParams[] = {{"v", true}};

// Steps shared by the two-vector functions: the arrays, the metric (already
// settled by the caller), the copies of a then b, the length check.
template <class Kernel>
PyObject* two_vectors(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      Kernel kernel) {
  // Three slots fit the longest signature used here; a new signature with more parameters needs a
  // larger array.
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    F32View va, vb;
    // Both array types are checked before the metric, and the metric before contents and lengths.
    // This order decides which error a caller sees when several arguments are wrong.
    if (!extract_f32_vector_arg("a", a[0], va) || !extract_f32_vector_arg("b", a[1], vb)) return nullptr;
    Metric metric = Metric::L2;
    // Signatures with two parameters skip this and pass L2 on to kernels that ignore it. An
    // omitted metric leaves the slot null, but an explicit None is not null and goes to the text
    // conversion.
    if (sig.params.size() == 3 && a[2] != nullptr) {
      std::string name;
      if (!convert_arg("metric", a[2], name, extract_text)) return nullptr;
      auto parsed = parse_metric(name);
      if (!parsed.ok()) return raise(std::move(parsed).error());
      metric = parsed.value();
    }
    // The kernel works on these owned copies, so it depends on neither the arrays' memory nor
    // their strides.
    auto ca = copy_vector_arg(va, "a");
    if (!ca.ok()) return raise(std::move(ca).error());
    auto cb = copy_vector_arg(vb, "b");
    if (!cb.ok()) return raise(std::move(cb).error());
    // The kernels get two separate spans, and this is the one place where their sizes are
    // compared. Two empty vectors pass and reach the kernel.
    if (ca->size() != cb->size()) {
      return raise(raise_builtin(PendingError::Builtin::ValueError, "length mismatch: " + std::to_string(ca->size()) +
                                                                        " vs " + std::to_string(cb->size())));
    }
    return PyFloat_FromDouble(static_cast<double>(kernel(metric, *ca, *cb)));
  });
}

// Each signature supplies parse_args with the function's name and parameters, and its parameter
// count switches the metric step in two_vectors. The same tables appear in kFunctions, so a
// changed parameter list has to suit both.
const Signature kL2Sig{"vector_l2_squared", kPairParams};
const Signature kInnerSig{"vector_inner_product", kPairParams};
const Signature kCosineSig{"vector_cosine", kPairParams};
const Signature kDistanceSig{"vector_distance", kDistanceParams};
const Signature kNormalizeSig{"vector_normalize", kNormalizeParams};

PyObject* vector_l2_squared(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return two_vectors(kL2Sig, args, nargs, kwnames,
                     [](Metric, std::span<const float> a, std::span<const float> b) { return l2_squared(a, b); });
}
PyObject* vector_inner_product(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return two_vectors(kInnerSig, args, nargs, kwnames, [](Metric, std::span<const float> a, std::span<const float> b) {
    return inner_product(a, b);
  });
}
PyObject* vector_cosine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return two_vectors(kCosineSig, args, nargs, kwnames, [](Metric, std::span<const float> a, std::span<const float> b) {
    return cosine_distance(a, b);
  });
}
PyObject* vector_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return two_vectors(kDistanceSig, args, nargs, kwnames,
                     [](Metric m, std::span<const float> a, std::span<const float> b) {
                       // As the doc strings below state, "inner" means the negated dot product
                       // here: for [1, 2] and [3, 4] the result is -11, while vector_inner_product
                       // gives 11.
                       return metric_distance(m, a, b);
                     });
}

PyObject* vector_normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v = nullptr;
  if (!parse_args(kNormalizeSig, args, nargs, kwnames, &v)) return nullptr;
  return guarded([&]() -> PyObject* {
    F32View view;
    if (!extract_f32_vector_arg("v", v, view)) return nullptr;
    auto copy = copy_vector_arg(view, "v");
    if (!copy.ok()) return raise(std::move(copy).error());
    // Works in place on the private copy, so the caller's array keeps its values.
    normalize(*copy);
    // Hands the same buffer to the new array, so the elements are copied once in the whole call.
    return f32_array_from_vec(std::move(copy).value());
  });
}

const MethodSpec kFunctions[] = {
    {.name = "vector_l2_squared",
     .fn = vector_l2_squared,
     .params = kPairParams,
     .doc = "Squared L2 distance between two equal-length float32 vectors."},
    {.name = "vector_inner_product",
     .fn = vector_inner_product,
     .params = kPairParams,
     .doc = "Inner product (dot) between two equal-length float32 vectors."},
    {.name = "vector_cosine",
     .fn = vector_cosine,
     .params = kPairParams,
     .doc = "Cosine distance `1 - cos(a, b)` between two equal-length float32 vectors."},
    {.name = "vector_distance",
     .fn = vector_distance,
     .params = kDistanceParams,
     .doc = "Distance under the named metric (`l2` = squared L2, `inner` = -dot, `cosine` = 1-cos)."},
    {.name = "vector_normalize",
     .fn = vector_normalize,
     .params = kNormalizeParams,
     .doc = "L2-normalized copy of `v` as a numpy float32 array."},
};

}  // namespace

// The span refers to a static table, so it stays valid after the call.
std::span<const MethodSpec> vector_function_specs() { return kFunctions; }

}  // namespace viduvurar::python
