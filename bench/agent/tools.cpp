// The C++ side of the agent tool benchmarks (bench/agent/run.py drives it and
// times the Python peers in the same run):
//
//   bench_agent_tools run_true <n>           run_command "true"
//   bench_agent_tools run_big <n>            run_command "head -c 3145728 /dev/zero" (3 MiB of NUL bytes,
//                                            each written to the result as an escape)
//   bench_agent_tools run_text <n>           run_command "head -c 3145728 text.txt" (3 MiB of ASCII
//                                            lines from the working directory)
//   bench_agent_tools run_timeout <n> <ms>   run_command "sleep 5" under a timeout of <ms>
//   bench_agent_tools read <file> <n>        file_read of the file (its directory is the root)
//   bench_agent_tools list <dir> <n>         list_dir of the directory (the root itself)
//
// Each prints {"seconds_per_op": x, "ops": n} (best of three rounds of n).
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "agent/tools/file_tools.hpp"
#include "agent/tools/run_command.hpp"
#include "llm/reply_json.hpp"

namespace {

using namespace viduvurar;
using namespace viduvurar::agent;

double best_per_op(int n, const std::function<void()>& op) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) op();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, secs / n);
  }
  return best;
}

sql::JsonValue json(const std::string& text) { return llm::read_reply_json(text).value(); }

void must(const Result<std::string, ToolError>& r) {
  if (!r.ok()) {
    std::cerr << r.error().display() << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_agent_tools run_true|run_big|run_timeout|read|list ...\n";
    return 2;
  }
  const std::string cmd = argv[1];
  double secs = 0;
  int n = 0;
  const std::string cwd = std::filesystem::current_path().string();
  if (cmd == "run_true" || cmd == "run_big" || cmd == "run_text" || cmd == "run_timeout") {
    n = std::stoi(argv[2]);
    const std::uint64_t timeout = cmd == "run_timeout" ? std::stoull(argv[3]) : 60000;
    auto tool = RunCommandTool::create({"true", "head", "sleep"}, cwd, timeout).value();
    const sql::JsonValue args = json(cmd == "run_true"   ? R"({"program":"true"})"
                                     : cmd == "run_big"  ? R"({"program":"head","args":["-c","3145728","/dev/zero"]})"
                                     : cmd == "run_text" ? R"({"program":"head","args":["-c","3145728","text.txt"]})"
                                                         : R"({"program":"sleep","args":["5"]})");
    secs = best_per_op(n, [&] { must(tool->call(args)); });
  } else if (cmd == "read") {
    const std::filesystem::path file = argv[2];
    n = std::stoi(argv[3]);
    auto tool = FileReadTool::create({file.parent_path().string()}).value();
    const sql::JsonValue args = json(R"({"path":")" + file.filename().string() + R"("})");
    secs = best_per_op(n, [&] { must(tool->call(args)); });
  } else if (cmd == "list") {
    n = std::stoi(argv[3]);
    auto tool = ListDirTool::create({argv[2]}).value();
    const sql::JsonValue args = json("{}");
    secs = best_per_op(n, [&] { must(tool->call(args)); });
  } else {
    std::cerr << "unknown command " << cmd << "\n";
    return 2;
  }
  fmt::print("{{\"seconds_per_op\": {}, \"ops\": {}}}\n", secs, n);
  return 0;
}
