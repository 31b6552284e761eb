// A caller's Python object as the agent's deterministic verifier.
//
// Installing (`verifier_from_py`, the lock held): `checker_id` and
// `checker_version` are read once; a failing lookup or None counts as
// absent. When both are present they must be str (else TypeError) and form
// the attestation; otherwise the verifier has none (a discovery search
// refuses it). No method is looked up then, and any object, None included,
// is accepted.
//
// Calling (engine thread, lock normally released): every operation but
// `attestation` takes the interpreter lock for its own duration only and
// gives it back on every path. Each call hands the object a new dict:
//   "kind"        "constraint" | "acceptance" | "rank"
//   "goal"        {"prompt", "acceptance_criteria", "constraints", "target"}
//   "tool_calls"  [{"id", "name", "arguments"}, ...]
//   "evidence"    [(source, content), ...]
// Answers: `verify` a bool (NumPy bools too; ints refused) or a dict
// {"satisfied": bool, "reason": str?}; `score`, when the object has a
// non-None `score`, a dict {"satisfied", "score", "reason"?, "cell"?,
// "terminal"?}, and otherwise the `verify` answer scored 1.0 or 0.0;
// `cross_check`, when present and not None, a bool, else every candidate
// passes. A key holding None counts as missing.
//
// Failures never raise into Python: an exception of the object or of a
// conversion becomes the text "{qualified type}: {message}"; the protocol's
// own refusals read "ValueError: {message}". While the interpreter
// finalizes, nothing is called and every operation answers a failure.
//
// Immutable after installation; the object is only called, never replaced,
// and its reference is given back without taking the lock (py_ref.hpp).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "agent/agent/verifier.hpp"
#include "python/binding/py_ref.hpp"

namespace viduvurar::python {

class PyVerifier final : public agent::Verifier {
 public:
  PyVerifier(PyRef object, std::optional<agent::Attestation> attestation)
      : object_(std::move(object)), attestation_(std::move(attestation)) {}

  Result<agent::VerifyResult, agent::VerifierError> verify(const agent::VerifierRequest& request) override;
  Result<agent::ScoreResult, agent::VerifierError> score(const agent::VerifierRequest& request) override;
  std::optional<agent::Attestation> attestation() override { return attestation_; }
  Result<bool, agent::VerifierError> cross_check(const agent::VerifierRequest& request) override;

 private:
  PyRef object_;
  const std::optional<agent::Attestation> attestation_;
};

// The verifier wrapping `obj`; false with the exception set.
bool verifier_from_py(PyObject* obj, std::shared_ptr<agent::Verifier>& out);

}  // namespace viduvurar::python
