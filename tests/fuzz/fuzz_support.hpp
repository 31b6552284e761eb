// Shared helpers of the fuzz targets: an oracle check that stops the run with
// a message, and a cursor that hands out the input bytes front to back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

// An oracle that does not hold is a finding: print it and abort, which both
// libFuzzer and the corpus replay report as a failure with the input's name.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace viduvurar::fuzz {

// Reads the input from the front. Past the end every number reads as 0 and
// every byte run is empty, so a short input still drives a whole run.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const noexcept { return size_ - pos_; }
  bool empty() const noexcept { return pos_ == size_; }

  std::uint8_t u8() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() noexcept { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
  std::uint64_t u64() noexcept { return u32() | (static_cast<std::uint64_t>(u32()) << 32); }

  // Up to n bytes (fewer when the input runs out).
  std::span<const std::uint8_t> bytes(std::size_t n) noexcept {
    const std::size_t take = std::min(n, remaining());
    const std::span<const std::uint8_t> out(data_ + pos_, take);
    pos_ += take;
    return out;
  }
  std::span<const std::uint8_t> rest() noexcept { return bytes(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace viduvurar::fuzz
