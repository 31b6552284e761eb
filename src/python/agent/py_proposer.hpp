// A caller's Python object as the discovery search's proposal operator,
// and the choice `AgentConfig.set_proposal_operator` makes between it and
// the built-in language-model operator.
//
// `propose` (the search's thread, lock normally released) takes the
// interpreter lock for the whole call and gives it back on every path. It
// calls `obj.propose(ctx, llm)` with a new dict
//   "goal"    {"prompt", "acceptance_criteria", "constraints", "target"}
//   "elites"  [{"atom": int, "artifact": JSON value, "score": float}, ...]
//             best first
//   "system"  the resolved "proposer" prompt text
// and a new Completer over the search's completion channel, which is
// detached as soon as `propose` returns, so a kept handle cannot make calls
// the budget does not see. The answer must be a list or a tuple (a str, a
// generator or anything else is refused with "propose() must return a list
// of candidate artifacts"); each element goes through the json module and
// becomes one candidate labelled "python-proposed" (None is JSON null); the
// first element that cannot fails the whole proposal.
//
// Failures never raise into Python: they reach the search as the operator
// failure "{qualified type}: {message}". `repair` never calls Python and
// yields no candidate. While the interpreter finalizes, `propose` calls
// nothing and answers a failure.
#pragma once

#include <Python.h>

#include <memory>

#include "agent/agent/proposal_operator.hpp"
#include "python/binding/py_ref.hpp"

namespace viduvurar::python {

class PyProposer final : public agent::ProposalOperator {
 public:
  explicit PyProposer(PyRef object) : object_(std::move(object)) {}

  Result<std::vector<agent::Candidate>, agent::ProposalError> propose(const agent::ProposalContext& context,
                                                                      agent::Completer& completer) override;
  Result<std::vector<agent::Candidate>, agent::ProposalError> repair(const agent::ProposalContext& context,
                                                                     const agent::RejectedCandidate& rejected,
                                                                     agent::Completer& completer) override;

 private:
  PyRef object_;
};

// The operator for `obj`: an LlmProposer (or a subclass instance) gives the
// built-in operator over a copy of its settings (the artifact schema
// {"type": "object"} when it has none); any other object, None included,
// is wrapped as it is. False with the exception set.
bool proposal_operator_from_py(PyObject* obj, std::shared_ptr<agent::ProposalOperator>& out);

}  // namespace viduvurar::python
