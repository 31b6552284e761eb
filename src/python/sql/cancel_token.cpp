/*
 * Lets Python code trip and query a cancellation flag that it shares with the engine. An instance
 * holds only a counted reference, so wrapping a flag or taking it out again passes on the same
 * flag, and a cancel on one side is seen on the other. The members pass through engine_call in
 * three steps: token_flag fetches the reference, a lambda works on the flag, and a last one makes
 * the Python result.
 */
#include "python/sql/cancel_token.hpp"

#include "python/binding/args.hpp"
#include "python/binding/call.hpp"
#include "python/binding/members.hpp"

namespace viduvurar::python {
namespace {

using PreparedToken = Result<CancelTokenRef, PendingError>;

// Every member reads the flag under a shared borrow; none touches the engine.
PreparedToken token_flag(PyCancelToken& t) { return t.flag; }

// The signature has no parameters, so token_new passes nullptr for the place where parsed values
// would go.
const Signature kNewSig{"CancelToken", {}};

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!parse_tuple_args(kNewSig, args, kwargs, nullptr)) return nullptr;
  return guarded(
      [&] { return new_instance<PyCancelToken>(type, PyCancelToken{std::make_shared<CancelToken>()}); });
}

PyObject* token_cancel(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("CancelToken.cancel", nargs, kwnames)) return nullptr;
  // A shared borrow is enough although this changes state: the change is in the flag pointed to,
  // while the instance keeps the same reference.
  return engine_call<PyCancelToken>(
      self, Borrow::Shared, Gil::Hold, token_flag, [](CancelTokenRef& flag) { flag->cancel(); },
      [](CancelTokenRef&) { Py_RETURN_NONE; });
}

PyObject* token_check(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("CancelToken.check", nargs, kwnames)) return nullptr;
  return engine_call<PyCancelToken>(
      self, Borrow::Shared, Gil::Hold, token_flag,
      [](CancelTokenRef& flag) -> Result<void, PendingError> {
        // A tripped flag becomes a Python InterruptedError, so a loop can call check() on each
        // pass and be ended by the exception; otherwise the call returns None.
        if (flag->is_cancelled()) {
          return Err{raise_builtin(PendingError::Builtin::InterruptedError, "operation interrupted")};
        }
        return {};
      },
      [](CancelTokenRef&) { Py_RETURN_NONE; });
}

// Reports the state as a bool, where check raises.
PyObject* token_is_cancelled(PyObject* self, void*) {
  return engine_call<PyCancelToken>(
      self, Borrow::Shared, Gil::Hold, token_flag, [](CancelTokenRef& flag) { return flag->is_cancelled(); },
      [](CancelTokenRef&, bool cancelled) { return bool_object(cancelled); });
}

PyObject* token_repr(PyObject* self) {
  return engine_call<PyCancelToken>(
      self, Borrow::Shared, Gil::Hold, token_flag, [](CancelTokenRef& flag) { return flag->is_cancelled(); },
      [](CancelTokenRef&, bool cancelled) {
        return PyUnicode_FromString(cancelled ? "CancelToken(cancelled=true)" : "CancelToken(cancelled=false)");
      });
}

const MethodSpec kCancelTokenMethods[] = {
    {.name = "cancel", .fn = token_cancel},
    {.name = "check", .fn = token_check},
};

const GetterSpec kCancelTokenGetters[] = {
    {.name = "is_cancelled", .get = token_is_cancelled},
};

const ClassSpec kCancelTokenSpec = {
    .name = "CancelToken",
    .doc = "A one-shot cancellation flag that can be tripped from another Python thread.",
    .constructor = token_new,
    .repr = token_repr,
    .methods = kCancelTokenMethods,
    .getters = kCancelTokenGetters,
};

}  // namespace

// Built from the spec above, which must stay defined before it.
PyClass<PyCancelToken> cancel_token_class{kCancelTokenSpec};

PyObject* wrap_cancel_token(CancelTokenRef flag) { return cancel_token_class.wrap(PyCancelToken{std::move(flag)}); }

// The returned reference shares ownership, so the flag stays alive even if the Python object is
// collected while the caller still uses it.
CancelTokenRef cancel_token_flag(PyObject* obj) {
  PyCancelToken* token = cancel_token_class.unwrap(obj);
  return token ? token->flag : nullptr;
}

}  // namespace viduvurar::python
