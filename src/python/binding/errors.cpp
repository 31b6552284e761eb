/*
 * Creates the module's exception classes on first use, turns failures held as plain C++ data into
 * Python exceptions, and renders exceptions back as text. A PendingError from either builder
 * carries no Python object; raise() later picks its class and sets the exception. Class lookups
 * meet in get_or_create, which fills one global cell per class and creates the base before a class
 * derived from it. Everything except the two builders needs the interpreter lock.
 */
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"

#include <array>
#include <atomic>
#include <mutex>

namespace viduvurar::python {
namespace {

struct ExceptionSpec {
  const char* qualified_name;
  const char* doc;
};

constexpr ExceptionSpec kBase = {"viduvurar.ReduvezError", "Base class for every error raised by Reduvez."};

// exception_type() indexes this table with the numeric value of ErrorKind, so position alone ties
// a kind to its class: the order here must follow the enum.
constexpr std::array<ExceptionSpec, 8> kKinds = {{
    {"viduvurar.EncryptionError",
     "Wrong passphrase/key, failed key unwrap, or access to a forgotten region."},
    {"viduvurar.IntegrityError",
     "Tamper/corruption detected, or a violated SQL constraint (unique/FK/check/not-null)."},
    {"viduvurar.OperationalError",
     "Operation interrupted or failed at runtime (cancellation, lock, I/O, resource limit)."},
    {"viduvurar.ProgrammingError",
     "API misuse: missing object, malformed query, or out-of-order transaction call."},
    {"viduvurar.DataError", "Invalid value, type mismatch, overflow, or out-of-range data."},
    {"viduvurar.NotSupportedError", "Unsupported feature, format version, cipher, or KDF."},
    {"viduvurar.LlmError", "LLM client backend, HTTP, or transport failure."},
    {"viduvurar.AgentError", "Agent loop, proposal, or verification failure."},
}};

// One cell per class object: created once per process, never freed.
struct TypeCell {
  // Null until the class is complete; once set it does not change, so readers need no mutex.
  std::atomic<PyObject*> type{nullptr};
  std::mutex mutex;
};

TypeCell g_base;
std::array<TypeCell, 8> g_kinds;
TypeCell g_panic;

// Ends the process, which is why get_or_create never returns nullptr and its callers don't check.
[[noreturn]] void init_failure() { Py_FatalError("Failed to initialize new exception type."); }

// Creates the class in `cell` once. A thread that finds another one creating
// it waits with the interpreter lock released, so two first raisers cannot
// deadlock on the lock.
PyObject* get_or_create(TypeCell& cell, const char* name, const char* doc, PyObject* (*base)()) {
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished class.
  if (PyObject* t = cell.type.load(std::memory_order_acquire)) return t;
  auto lock = lock_releasing_gil(cell.mutex);
  // Another thread may have filled the cell while this one waited for the mutex; without this
  // second look the class would be made twice.
  if (PyObject* t = cell.type.load(std::memory_order_acquire)) return t;
  // Runs with this cell's mutex held. For a kind it may lock g_base's mutex too, always in the
  // order kind then base, so the two can't deadlock.
  PyObject* base_type = base();
  PyObject* t = PyErr_NewExceptionWithDoc(name, doc, base_type, nullptr);
  if (t == nullptr) init_failure();
  cell.type.store(t, std::memory_order_release);
  return t;
}

PyObject* python_exception() { return PyExc_Exception; }
PyObject* python_base_exception() { return PyExc_BaseException; }

}  // namespace

PendingError raise_kind(ErrorKind kind, std::string message) {
  return PendingError{kind, PendingError::Builtin::None, std::move(message)};
}

PendingError raise_builtin(PendingError::Builtin which, std::string message) {
  // The kind is only a filler: raise() reads it solely when `builtin` is None.
  return PendingError{ErrorKind::Programming, which, std::move(message)};
}

PyObject* base_exception_type() {
  return get_or_create(g_base, kBase.qualified_name, kBase.doc, python_exception);
}

PyObject* exception_type(ErrorKind kind) {
  // A kind of value 2, for example, uses g_kinds[2] and the third table entry, OperationalError.
  const auto i = static_cast<std::size_t>(kind);
  return get_or_create(g_kinds[i], kKinds[i].qualified_name, kKinds[i].doc, base_exception_type);
}

PyObject* panic_exception_type() {
  return get_or_create(g_panic, "viduvurar.PanicException",
                       "An internal invariant of the engine was broken; the operation was abandoned.",
                       python_base_exception);
}

PyObject* raise(PendingError&& pending) {
  PyObject* type = nullptr;
  switch (pending.builtin) {
    case PendingError::Builtin::None: type = exception_type(pending.kind); break;
    case PendingError::Builtin::ValueError: type = PyExc_ValueError; break;
    case PendingError::Builtin::OverflowError: type = PyExc_OverflowError; break;
    case PendingError::Builtin::InterruptedError: type = PyExc_InterruptedError; break;
    case PendingError::Builtin::TypeError: type = PyExc_TypeError; break;
    case PendingError::Builtin::RuntimeError: type = PyExc_RuntimeError; break;
  }
  PyObject* text = PyUnicode_DecodeUTF8(pending.message.data(),
                                        static_cast<Py_ssize_t>(pending.message.size()), "replace");
  // The str has its own copy by now, so the buffer can go; clear() by itself would keep the
  // capacity.
  pending.message.clear();
  pending.message.shrink_to_fit();
  // Decoding with "replace" fails only for want of memory: report that instead.
  if (text == nullptr) return PyErr_NoMemory();
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_panic(const char* message) {
  PyErr_SetString(panic_exception_type(), message);
  return nullptr;
}

std::string pyerr_to_string() {
  // Takes the exception out of the thread state, leaving none pending, and hands over a reference;
  // with nothing raised the result is an empty string.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return {};
  std::string out = exception_display(exc);
  Py_DECREF(exc);
  return out;
}

std::string exception_display(PyObject* exc) {
  std::string out;
  PyObject* qualname = PyType_GetQualName(Py_TYPE(exc));
  if (qualname != nullptr) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(qualname, &n);
    if (s != nullptr) out.assign(s, static_cast<std::size_t>(n));
    Py_DECREF(qualname);
  }
  // Drops an error from reading the type name, since PyObject_Str must not run with an exception
  // set. The name is then simply absent and the text starts with ": ".
  PyErr_Clear();
  PyObject* str = PyObject_Str(exc);
  if (str == nullptr) {
    PyErr_Clear();
    out += ": <exception str() failed>";
  } else {
    // "replace" turns lone surrogates, which strict UTF-8 encoding rejects, into "?".
    // ValueError("bad") comes out as "ValueError: bad".
    PyObject* bytes = PyUnicode_AsEncodedString(str, "utf-8", "replace");
    if (bytes != nullptr) {
      out += ": ";
      out.append(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
      Py_DECREF(bytes);
    } else {
      PyErr_Clear();
      out += ": <exception str() failed>";
    }
    Py_DECREF(str);
  }
  return out;
}

}  // namespace viduvurar::python
