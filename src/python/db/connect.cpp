/*
 * Implements the module's connect function. It parses and converts the Python arguments into a
 * ConnectRequest while holding the interpreter lock, runs connect_database through run_engine, and
 * wraps the resulting connection as a database object.
 */
#include "python/db/connect.hpp"

#include <optional>
#include <string>

#include "python/binding/args.hpp"
#include "python/binding/call.hpp"
#include "python/db/database.hpp"
#include "python/db/options.hpp"

namespace viduvurar::python {
namespace {

// The order fixes the indices into `a` in connect, so a new parameter also needs a larger array.
constexpr Param kConnectParams[] = {
    {"path"},
    {"key", true, true},
    {"create", false, true},
    {"region_keys", false, true, "False"},
    {"options", false, true},
};
const Signature kConnectSig{"connect", kConnectParams};

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!parse_args(kConnectSig, args, nargs, kwnames, a)) return nullptr;
  ConnectRequest req;
  std::optional<std::string> path;
  std::optional<bool> create;
  // The chain stops at the first failed conversion, leaving that argument's exception set.
  if (!convert_optional_arg("path", a[0], path, extract_text) ||
      !convert_arg("key", a[1], req.passphrase, extract_secret) ||
      !convert_optional_arg("create", a[2], create, extract_bool) ||
      (a[3] != nullptr && !convert_arg("region_keys", a[3], req.region_keys, extract_bool))) {
    return nullptr;
  }
  // Declared at function scope so that the shared borrow lasts until connect returns, not just
  // while the options are read.
  std::optional<BorrowScope> options_borrow;
  if (a[4] != nullptr && a[4] != Py_None) {
    PyDatabaseOptions* options = database_options_class.unwrap(a[4]);
    if (options == nullptr) {
      add_arg_note("options");
      return nullptr;
    }
    options_borrow.emplace(instance_borrow<PyDatabaseOptions>(a[4]), Borrow::Shared);
    if (!options_borrow->ok()) return options_borrow->raise_conflict();
    req.options = options->options;
  }
  req.path = path.value_or(std::string());
  // None, "" and ":memory:" all select an in-memory database; for None, req.path is an empty
  // string.
  req.in_memory = !path || path->empty() || *path == ":memory:";
  // Stays optional, so None remains distinct from an explicit False.
  req.create = create;
  return guarded([&]() -> PyObject* {
    // The first callback runs with the interpreter lock released and must touch only C++ data; the
    // second creates a Python object and needs the lock back.
    return run_engine(
        Gil::Release, [&] { return connect_database(std::move(req)); },
        [](Connected&& c) { return database_class.wrap(PyDatabase{c.thread, std::move(c.connection), nullptr}); });
  });
}

}  // namespace

const MethodSpec connect_spec = {
    .name = "connect",
    .fn = connect,
    .params = kConnectParams,
    .doc = "Open or create an encrypted database. `path=None` (or `\":memory:\"`) is in-memory;\n`create=None` opens "
           "an existing file else creates a new one. `region_keys=True`\nenables per-region wrap keys (required for "
           "encrypted memory regions). `options`\nis a `DatabaseOptions` of create-time security/durability knobs.",
};

}  // namespace viduvurar::python
