// The child process of the crash suite: it opens a file database and commits
// numbered records one transaction at a time, reporting each acknowledged
// commit on a pipe, until its parent kills it.
#pragma once

#include <string_view>

namespace viduvurar::durability {

inline constexpr std::string_view kCrashChildFlag = "--crash-child";

// argv: program, flag, database path, variant name, report descriptor.
int crash_child_main(int argc, char** argv);

}  // namespace viduvurar::durability
