// The environment switch of the optional CPU kernels (VAES, the lane-wise
// and interleaved SHA-256) and of a scan's loader thread: a variable set to
// "0" turns one off for the process, so that one build can be timed with
// and without it and a host can opt out. Each reads its variable once, at
// its first use.
#pragma once

#include <cstdlib>
#include <cstring>

namespace viduvurar::storage {

// True when `variable` is set to exactly "0".
inline bool kernel_switched_off(const char* variable) noexcept {
  const char* setting = std::getenv(variable);
  return setting != nullptr && std::strcmp(setting, "0") == 0;
}

}  // namespace viduvurar::storage
