/*
 * Runs the two command-line programs as Python functions. Both wrappers work alike: read_argv
 * copies the Python list into C++ strings, run_engine runs the program with the interpreter lock
 * released, and a last callback turns the exit code into a Python int. Argument errors return
 * before the program starts.
 */
#include "python/entries.hpp"

#include <string>
#include <vector>

#include "cli/shell/shell_main.hpp"
#include "mcp/cli_args.hpp"
#include "python/binding/args.hpp"
#include "python/binding/call.hpp"

namespace viduvurar::python {
namespace {

// Both signatures share this table, so a change to it alters the arguments of both functions.
constexpr Param kEntriesParams[] = {{"argv", true}};
const Signature kCliSig{"cli_main", kEntriesParams};
const Signature kMcpSig{"mcp_main", kEntriesParams};

// The argument list as strings, or nullptr with the exception set.
bool read_argv(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::vector<std::string>& out) {
  // One slot for the one parameter in kEntriesParams; the array must grow with the table.
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return false;
  return convert_arg("argv", a[0], out, extract_string_vec);
}

PyObject* cli_main(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<std::string> argv;
  if (!read_argv(kCliSig, args, nargs, kwnames, argv)) return nullptr;
  return guarded([&]() -> PyObject* {
    // The program sees only the C++ strings in `argv`, since Python objects must not be touched
    // while the lock is released. Building the result int needs the lock, which is why it is a
    // separate callback.
    return run_engine(
        Gil::Release, [&] { return cli::shell_main(std::move(argv)); },
        [](std::uint32_t code) { return PyLong_FromUnsignedLong(code); });
  });
}

PyObject* mcp_main(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<std::string> argv;
  if (!read_argv(kMcpSig, args, nargs, kwnames, argv)) return nullptr;
  return guarded([&]() -> PyObject* {
    // The exit code is a signed int here, unlike the shell's unsigned one, so it goes through
    // PyLong_FromLong and a negative code would keep its sign.
    return run_engine(
        Gil::Release, [&] { return mcp::mcp_main(argv); }, [](int code) { return PyLong_FromLong(code); });
  });
}

}  // namespace

const MethodSpec cli_main_spec = {
    .name = "cli_main",
    .fn = cli_main,
    .params = kEntriesParams,
    .doc = "Run the Reduvez CLI with the given argv; returns the process exit code. Backs\nthe `viduvurar` "
           "console-script.",
};

const MethodSpec mcp_main_spec = {
    .name = "mcp_main",
    .fn = mcp_main,
    .params = kEntriesParams,
    .doc = "Run the MCP CLI with `argv`; returns the exit code. Serving blocks until the\nclient closes stdin. "
           "Passphrase from `REDUVEZ_KEY`.",
};

}  // namespace viduvurar::python
