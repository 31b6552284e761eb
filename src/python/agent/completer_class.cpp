#include "python/agent/completer_class.hpp"

#include "python/agent/llm_dicts.hpp"
#include "python/agent/py_llm.hpp"
#include "python/binding/call.hpp"
#include "python/binding/members.hpp"

namespace viduvurar::python {
namespace {

constexpr Param kCompleteParams[] = {{"request", true}};
const Signature kCompleteSig{"Completer.complete", kCompleteParams};

PyObject* completer_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kCompleteSig, args, nargs, kwnames, a)) return nullptr;
  return with_pinned<CompleterChannel>(self, Borrow::Exclusive, [&](CompleterChannel& c) -> PyObject* {
    if (c.channel == nullptr) {
      return raise(raise_kind(ErrorKind::Programming,
                              "completer is valid only during propose(); it cannot be used afterward"));
    }
    llm::CompletionRequest request;
    if (!parse_llm_request(a[0], request)) return nullptr;
    agent::Completer& channel = *c.channel;
    // A Python model behind the channel that raises: its exception is
    // raised here (as LlmError, the exception its cause), also when the
    // failed call has made the usage unknown and the channel answers with
    // the budget's refusal instead.
    ModelFailureCapture capture;
    auto response = run_without_gil([&] { return channel.complete(request); });
    if (capture.has_failure()) return capture.raise_kept();
    if (response.ok()) return llm_response_to_py(*response);
    const agent::ProposalError& e = response.error();
    return raise(raise_kind(e.is_llm() ? ErrorKind::Llm : ErrorKind::Agent, e.display()));
  });
}

const MethodSpec kCompleterMethods[] = {
    {.name = "complete",
     .fn = completer_complete,
     .params = kCompleteParams,
     .doc = "Run one completion. `request` is a dict (messages/tools/...); returns a dict\n"
            "(content/tool_calls/usage/finish_reason)."},
};

const ClassSpec kCompleterSpec = {
    .name = "Completer",
    .doc = "LLM channel for a Python proposal operator; valid only during one `propose`\ncall. The bridge clears it "
           "after, so a stashed handle raises (no untracked calls).",
    .methods = kCompleterMethods,
};

}  // namespace

PyClass<Pinned<CompleterChannel>> completer_class{kCompleterSpec};

PyObject* new_completer(agent::Completer& channel) { return completer_class.wrap(CompleterChannel{&channel}); }

void detach_completer(PyObject* completer) noexcept {
  // Pinned to this thread and no call of it in progress here (the operator
  // has returned), so nothing else can hold its borrow: take it for form's
  // sake and clear the channel either way, since the channel dies next.
  BorrowScope borrow(instance_borrow<Pinned<CompleterChannel>>(completer), Borrow::Exclusive);
  instance_value<Pinned<CompleterChannel>>(completer).value.channel = nullptr;
}

}  // namespace viduvurar::python
