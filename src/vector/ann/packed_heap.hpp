// PackedHeap: binary heaps over 64-bit words (a search's packed (key, id)
// entries) that make exactly the moves std::push_heap and std::pop_heap make,
// so the array is the same after every step, with the child a sift-down
// follows picked without a branch.
//
// `Before` is the heap's order: Before(a, b) when a sits nearer the front,
// the front being the word no other comes before (LargerFirst: the largest,
// std::less's heap; SmallerFirst: the smallest, std::greater's). The layout
// matters wherever a heap's words are later read in array order: offered to
// a keep-best set, they decide which of several equal keys at its cut stays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace viduvurar::zoziz {

template <class Before>
struct PackedHeap {
  // std::push_heap of a[0 .. n - 1], a[n - 1] the word joining (n >= 1).
  static void push(std::uint64_t* a, std::size_t n) noexcept { sift_up(a, n - 1, a[n - 1]); }

  // std::pop_heap of a[0 .. n - 1]: the front moves to a[n - 1], the rest
  // stays a heap in a[0 .. n - 2].
  static void pop(std::uint64_t* a, std::size_t n) noexcept {
    if (n < 2) return;
    const std::uint64_t value = a[n - 1];
    a[n - 1] = a[0];
    const std::size_t len = n - 1;
    std::size_t hole = 0, child = 0;
    while (child < (len - 1) / 2) {
      child = 2 * (child + 1);
      child -= static_cast<std::size_t>(Before{}(a[child - 1], a[child]));
      a[hole] = a[child];
      hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
      child = 2 * (child + 1);
      a[hole] = a[child - 1];
      hole = child - 1;
    }
    sift_up(a, hole, value);
  }

 private:
  static void sift_up(std::uint64_t* a, std::size_t hole, std::uint64_t value) noexcept {
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!Before{}(value, a[parent])) break;
      a[hole] = a[parent];
      hole = parent;
    }
    a[hole] = value;
  }
};

struct LargerFirst {
  bool operator()(std::uint64_t a, std::uint64_t b) const noexcept { return a > b; }
};
struct SmallerFirst {
  bool operator()(std::uint64_t a, std::uint64_t b) const noexcept { return a < b; }
};

}  // namespace viduvurar::zoziz
