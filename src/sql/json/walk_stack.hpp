// WalkStack: the explicit stack of a walk over a JSON document or JSONB
// bytes. The first N frames live inside the object, so the shallow documents
// nearly every call sees cost neither an allocation nor a thread-local
// lookup; a deeper walk moves its frames to the heap once and stays there
// (documents of any depth stay safe).
//
// Invariant: while `heap_` is empty the frames are local_[0, n_); after the
// move they are *heap_ and `n_` is no longer read.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

namespace viduvurar::sql {

template <class T, std::size_t N = 16>
class WalkStack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "frames are plain data, copied in and out");

 public:
  bool empty() const noexcept { return size() == 0; }
  std::size_t size() const noexcept { return heap_ ? heap_->size() : n_; }
  T& back() noexcept { return heap_ ? heap_->back() : local_[n_ - 1].frame; }
  T& operator[](std::size_t i) noexcept { return heap_ ? (*heap_)[i] : local_[i].frame; }
  void pop_back() noexcept {
    if (heap_) heap_->pop_back();
    else --n_;
  }
  void push_back(const T& frame) {
    if (!heap_) {
      if (n_ < N) {
        local_[n_++].frame = frame;
        return;
      }
      heap_.emplace();
      heap_->reserve(2 * N);
      for (std::size_t i = 0; i < n_; ++i) heap_->push_back(local_[i].frame);
    }
    heap_->push_back(frame);
  }

 private:
  union Slot {  // left unset until pushed: no work per call for unused frames
    Slot() noexcept {}
    T frame;
  };
  Slot local_[N];
  std::size_t n_ = 0;
  std::optional<std::vector<T>> heap_;
};

}  // namespace viduvurar::sql
