// Parallel loops of an index build on the process-wide oneTBB pool: each
// item writes only its own slot, results are read in item order afterwards
// (so they do not depend on the number of threads), the first failing
// item's error is kept and a shared stop flag ends the remaining work.
// Which error wins when several items fail at once is not fixed.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>

#include "common/pool_handoff.hpp"
#include "common/result.hpp"
#include "vector/ann/error.hpp"

namespace viduvurar::zoziz {

// Runs f(i) for i in [0, n); f returns Result<void, ZozizError>.
template <class F>
Result<void, ZozizError> parallel_items(std::size_t n, F&& f, std::size_t grain = 1) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<ZozizError> first;
  pool_handoff_release(&stop);
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              pool_handoff_acquire(&stop);
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                if (stop.load(std::memory_order_relaxed)) break;
                                auto res = f(i);
                                if (!res.ok()) {
                                  std::lock_guard<std::mutex> g(mu);
                                  if (!first) first.emplace(std::move(res).error());
                                  stop.store(true, std::memory_order_relaxed);
                                  break;
                                }
                              }
                              pool_handoff_release(&stop);
                            });
  pool_handoff_acquire(&stop);
  if (first) return Err{std::move(*first)};
  return {};
}

}  // namespace viduvurar::zoziz
