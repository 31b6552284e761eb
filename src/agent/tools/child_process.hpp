// The command tool's own process layer: one child started from a literal
// argument vector, its two output streams captured, waited for under a
// timeout and killed when it runs over.
//
// Invariants:
// - No shell, ever: the program is an absolute path found beforehand, argv
//   is passed verbatim (argv[0] is the name the caller chose).
// - The child inherits no descriptor but 0 (the null device), 1 and 2 (the
//   capture pipes): the spawn closes everything from 3 up, so the database
//   file with its lock, the key stores and the audit log never reach it. Its
//   signal mask is empty and every signal has its default action (a host
//   that ignores SIGPIPE does not make the child ignore it).
// - Both pipes are read at once by two detached reader threads, each keeping
//   at most `max_output` bytes and draining on past that (spliced into the
//   null device, else read and dropped), so the child never blocks on a full
//   pipe. A reader keeps its stream as the text of a JSON string, each read
//   decoded and escaped as it arrives (JsonStringCapture): the bytes kept
//   are never held raw, nor looked at again once the child has ended.
//   The stdout pipe asks for 1 MiB of capacity (refused: the default
//   stays), so a child writing megabytes runs ahead of its reader, which
//   takes 64 KiB a read (a chunk that stays in the cache while it is
//   escaped). A read interrupted by a signal is retried. The readers share
//   only a reference-counted channel: one that outlives the collection (a
//   grandchild holding the pipe) co-owns it and ends by itself when the
//   pipe closes.
// - The wait is a pidfd polled until the deadline (monotonic; a huge
//   timeout saturates): no SIGCHLD handler, so nothing of a Python host's
//   signal handling is touched. At the deadline only the child is sent
//   SIGKILL (not processes it started), then reaped. Every path that started
//   a child reaps it.
// - After the wait, output is collected for at most 2 more seconds; a
//   stream whose reader has not finished by then is reported empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace viduvurar::agent {

struct ChildSpec {
  std::string executable;         // absolute path of the file to run
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries
  std::string working_dir;
};

struct CapturedOutput {
  // The stream as a quoted, escaped JSON string (json_capture.hpp) of its
  // first `max_output` bytes; "" when the stream's reader did not finish in
  // time.
  std::string json = "\"\"";
  bool truncated = false;
};

struct ChildOutcome {
  std::optional<int> exit_code;  // none when a signal ended the child
  bool timed_out = false;
  bool wait_failed = false;
  CapturedOutput out;
  CapturedOutput err;
};

// How the child could not be run.
struct SpawnFailure {
  enum class Stage : std::uint8_t { Spawn = 0, Reader };
  Stage stage;
  int error;  // errno value
};

Result<ChildOutcome, SpawnFailure> run_child(const ChildSpec& spec, std::chrono::milliseconds timeout,
                                             std::size_t max_output,
                                             std::chrono::milliseconds grace = std::chrono::seconds(2));

// The file `name` names on PATH (at the time of the call), searching only
// absolute entries: an empty or relative entry would name the working
// directory the model writes into. Without PATH, the system default path.
// ENOENT when no entry holds it, EACCES when one holds it but not executable.
Result<std::string, int> find_on_path(std::string_view name);

// The host's environment without the variables a child must not see (see
// run_command.hpp), as "NAME=value" entries in the host's order.
std::vector<std::string> scrubbed_environment();

// Whether a variable of this name is removed from a child's environment.
bool is_scrubbed_variable(std::string_view name);

}  // namespace viduvurar::agent
