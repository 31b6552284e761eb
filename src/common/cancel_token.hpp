// A one-shot, thread-safe cancellation flag shared by Python, the engine,
// embedders and rerankers. Once tripped it stays tripped; the engine only
// tests it (row loops every 256 rows, value loops every 256 steps).
#pragma once

#include <atomic>
#include <memory>

namespace viduvurar {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel() noexcept { tripped_.store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return tripped_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> tripped_{false};
};

using CancelTokenRef = std::shared_ptr<CancelToken>;

inline bool is_cancelled(const CancelTokenRef& token) noexcept { return token && token->is_cancelled(); }

}  // namespace viduvurar
