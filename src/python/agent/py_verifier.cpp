/*
 * Runs a Python object's verify, score and cross_check for the engine and checks the shape of the
 * answers. Each operation enters through with_python, builds a fresh request dict, makes the call
 * and reads the answer into an engine value. Failures are of two kinds, a pending Python exception
 * whose text is taken and an answer of the wrong shape with a fixed message, and both end as a
 * VerifierError. score and cross_check are optional and looked up at each call, while
 * verifier_from_py reads the identity attributes once, when it makes the wrapper.
 */
#include "python/agent/py_verifier.hpp"

#include <string>

#include "python/agent/callback_guard.hpp"
#include "python/agent/goal_dict.hpp"
#include "python/agent/graph_nodes.hpp"
#include "python/agent/llm_dicts.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/errors.hpp"

namespace viduvurar::python {
namespace {

using agent::ScoreResult;
using agent::VerifierError;
using agent::VerifierRequest;
using agent::VerifyResult;

// Texts for answers of the wrong shape. They go through protocol_failure, which only builds a
// string, so no Python exception is created or needs clearing on those paths.
constexpr const char* kVerifyShape = "verify() must return a bool or {satisfied, reason}";
constexpr const char* kVerifyMissing = "verify() result missing 'satisfied'";
constexpr const char* kScoreShape = "score() must return {satisfied, score, reason?, cell?, terminal?}";
constexpr const char* kScoreMissingSatisfied = "score() result missing 'satisfied'";
constexpr const char* kScoreMissingScore = "score() result missing 'score'";

// The pending Python exception as the engine's failure text (cleared).
VerifierError verifier_python_failure() { return VerifierError{take_python_failure().text}; }
// One of the protocol's own refusals, rendered as the ValueError it stands for.
VerifierError protocol_failure(const char* message) { return VerifierError{std::string("ValueError: ") + message}; }

// Runs `call` with the interpreter lock held; a failure while the
// interpreter finalizes.
template <class T, class Call>
Result<T, VerifierError> with_python(Call&& call) {
  return guarded_callback(std::forward<Call>(call), []() -> Result<T, VerifierError> {
    return Err{VerifierError{"the Python interpreter is finalizing; the verifier cannot be called"}};
  });
}

// The request dict, or nullptr with the exception set.
PyObject* request_to_py(const VerifierRequest& request) {
  return DictBuilder()
      .text("kind", agent::verifier_request_kind_name(request.kind))
      .object("goal", goal_to_py_dict(request.goal))
      .object("tool_calls", tool_calls_to_py(request.tool_calls))
      .object("evidence", text_pairs_to_py(request.evidence))
      .finish();
}

// Calls `fn(dict)` (a new reference is returned, or nullptr with the error set).
PyObject* call_with_request(PyObject* fn, const VerifierRequest& request) {
  PyObject* dict = request_to_py(request);
  if (dict == nullptr) return nullptr;
  PyObject* result = PyObject_CallOneArg(fn, dict);
  Py_DECREF(dict);
  return result;
}

PyObject* call_method_with_request(PyObject* obj, const char* method, const VerifierRequest& request) {
  PyObject* fn = PyObject_GetAttrString(obj, method);
  // Unlike in optional_attr, a missing method is an error: the AttributeError stays pending and
  // becomes the failure text. An object without verify is therefore accepted at installation and
  // fails only when verify is called.
  if (fn == nullptr) return nullptr;
  PyObject* result = call_with_request(fn, request);
  Py_DECREF(fn);
  return result;
}

// An optional attribute: a new reference, or nullptr when the lookup fails
// (the exception is discarded) or the value is None.
PyObject* optional_attr(PyObject* obj, const char* name) {
  // Any exception counts as absence, not just AttributeError, so a `score` property that raises
  // makes the object look as if it had no scoring.
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (value == Py_None) {
    Py_DECREF(value);
    return nullptr;
  }
  return value;
}

// Reads an optional dict entry with `convert`; a missing entry leaves `out`.
template <class T, class F>
bool read_optional(PyObject* dict, const char* key, T& out, F convert) {
  PyObject* value = nullptr;
  // False means the lookup itself failed, with an exception set; a missing key is a success that
  // leaves `out` at the default its owner gave it.
  if (!py_dict_get(dict, key, value)) return false;
  return value == nullptr || convert(value, out);
}

// The answer of `verify`; takes over `answer`.
Result<VerifyResult, VerifierError> read_verify_answer(PyObject* answer) {
  VerifyResult out;
  // The plain verdict is tried first, by attempting the conversion instead of testing the type, so
  // whatever extract_bool accepts is a valid answer.
  if (extract_bool(answer, out.satisfied)) {
    Py_DECREF(answer);
    return out;
  }
  // For a dict the failed attempt is expected, and its exception must not stay pending while the
  // dict is read. An int answer such as 1 thus ends with the shape message and not with the
  // conversion's own error.
  PyErr_Clear();
  const bool is_dict = PyDict_Check(answer);
  Result<VerifyResult, VerifierError> result = [&]() -> Result<VerifyResult, VerifierError> {
    if (!is_dict) return Err{protocol_failure(kVerifyShape)};
    PyObject* satisfied = nullptr;
    if (!py_dict_get(answer, "satisfied", satisfied)) return Err{verifier_python_failure()};
    if (satisfied == nullptr) return Err{protocol_failure(kVerifyMissing)};
    // Inside the dict a value that is not a bool is reported with the conversion's exception:
    // {"satisfied": 1} does not give the shape message.
    if (!extract_bool(satisfied, out.satisfied)) return Err{verifier_python_failure()};
    if (!read_optional(answer, "reason", out.reason, extract_text)) return Err{verifier_python_failure()};
    return out;
  }();
  // The values looked up above are borrowed from `answer`, so it is released only after the lambda
  // has copied them into `out`.
  Py_DECREF(answer);
  return result;
}

// Takes no lock itself; verify and score both call it from inside with_python.
Result<VerifyResult, VerifierError> call_verify(PyObject* obj, const VerifierRequest& request) {
  PyObject* answer = call_method_with_request(obj, "verify", request);
  if (answer == nullptr) return Err{verifier_python_failure()};
  return read_verify_answer(answer);
}

// The answer of `score`; takes over `answer`.
Result<ScoreResult, VerifierError> read_score_answer(PyObject* answer) {
  auto result = [&]() -> Result<ScoreResult, VerifierError> {
    // A bare bool is refused here although verify accepts one, because a score answer has to carry
    // a number as well.
    if (!PyDict_Check(answer)) return Err{protocol_failure(kScoreShape)};
    ScoreResult out;
    PyObject* value = nullptr;
    if (!py_dict_get(answer, "satisfied", value)) return Err{verifier_python_failure()};
    if (value == nullptr) return Err{protocol_failure(kScoreMissingSatisfied)};
    if (!extract_bool(value, out.satisfied)) return Err{verifier_python_failure()};
    if (!py_dict_get(answer, "score", value)) return Err{verifier_python_failure()};
    if (value == nullptr) return Err{protocol_failure(kScoreMissingScore)};
    if (!extract_f64(value, out.score)) return Err{verifier_python_failure()};
    // Stops at the first entry that cannot be read, so its exception is the one reported. Missing
    // keys keep the defaults of ScoreResult.
    if (!read_optional(answer, "reason", out.reason, extract_text) ||
        !read_optional(answer, "cell", out.cell, extract_text) ||
        !read_optional(answer, "terminal", out.terminal, extract_bool)) {
      return Err{verifier_python_failure()};
    }
    return out;
  }();
  Py_DECREF(answer);
  return result;
}

}  // namespace

Result<VerifyResult, VerifierError> PyVerifier::verify(const VerifierRequest& request) {
  return with_python<VerifyResult>([&] { return call_verify(object_.get(), request); });
}

Result<ScoreResult, VerifierError> PyVerifier::score(const VerifierRequest& request) {
  return with_python<ScoreResult>([&]() -> Result<ScoreResult, VerifierError> {
    // Looked up on every call, so a `score` set on the object after installation is used from the
    // next call on.
    PyObject* fn = optional_attr(object_.get(), "score");
    if (fn == nullptr) {
      // No scoring of its own: the verdict scored 1.0 or 0.0.
      VerifyResult v = VIDU_TRY(call_verify(object_.get(), request));
      // A verify answer of {"satisfied": False, "reason": "no output"} gives score 0.0 with that
      // reason, an empty cell and terminal false.
      return ScoreResult{v.satisfied, v.satisfied ? 1.0 : 0.0, std::move(v.reason), {}, false};
    }
    PyObject* answer = call_with_request(fn, request);
    Py_DECREF(fn);
    if (answer == nullptr) return Err{verifier_python_failure()};
    return read_score_answer(answer);
  });
}

Result<bool, VerifierError> PyVerifier::cross_check(const VerifierRequest& request) {
  return with_python<bool>([&]() -> Result<bool, VerifierError> {
    PyObject* fn = optional_attr(object_.get(), "cross_check");
    if (fn == nullptr) return true;
    PyObject* answer = call_with_request(fn, request);
    Py_DECREF(fn);
    if (answer == nullptr) return Err{verifier_python_failure()};
    bool passed = false;
    const bool ok = extract_bool(answer, passed);
    Py_DECREF(answer);
    // An answer that is not a bool is an error, not a failed check: returning None does not count
    // as false.
    if (!ok) return Err{verifier_python_failure()};
    return passed;
  });
}

bool verifier_from_py(PyObject* obj, std::shared_ptr<agent::Verifier>& out) {
  PyObject* id = optional_attr(obj, "checker_id");
  PyObject* version = optional_attr(obj, "checker_version");
  std::optional<agent::Attestation> attestation;
  // Both attributes or none: with only checker_id present the object is still installed, without
  // an attestation and without an error.
  if (id != nullptr && version != nullptr) {
    agent::Attestation a;
    // Stops at the first value that is not a str, so a single exception is left pending for the
    // caller.
    const bool ok = extract_text(id, a.checker_id) && extract_text(version, a.checker_version);
    if (ok) attestation = std::move(a);
    // Both references are dropped before the early return, so the failing path releases them too
    // and leaves the caller's `out` untouched.
    Py_DECREF(id);
    Py_DECREF(version);
    if (!ok) return false;
  } else {
    // At least one of the two is null here; the other may still hold a reference that has to be
    // released.
    Py_XDECREF(id);
    Py_XDECREF(version);
  }
  out = std::make_shared<PyVerifier>(PyRef::borrow(obj), std::move(attestation));
  return true;
}

}  // namespace viduvurar::python
