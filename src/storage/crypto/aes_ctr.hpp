// AES-256 in counter mode, as the page cipher and sealed blobs use it: the
// initial counter block is the 16-byte IV read as one 128-bit big-endian
// integer, and each following block adds one with the carry running across
// all 128 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/secret.hpp"

namespace viduvurar::storage {

// out = in xor keystream(key, iv); in and out may be the same buffer. Uses a
// cipher context kept per thread (no allocation per call); after the call it
// holds neither buffered keystream nor the key schedule.
void aes256_ctr(const SecretKey32& key, const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out,
                std::size_t len);

// AES-256-CTR keyed once for a run of messages under the same key (the pages
// of one commit): the key schedule is built by the constructor and each
// apply() only resets the counter block to its IV. The context is freed, and
// with it the key schedule wiped, when the object goes. Not for use by two
// threads at once.
class Aes256CtrKeyed {
 public:
  explicit Aes256CtrKeyed(const SecretKey32& key);
  ~Aes256CtrKeyed();
  Aes256CtrKeyed(const Aes256CtrKeyed&) = delete;
  Aes256CtrKeyed& operator=(const Aes256CtrKeyed&) = delete;

  // out = in xor keystream(key, iv); in and out may be the same buffer.
  void apply(const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out, std::size_t len);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};

// Keyed AES-256-CTR contexts under one key, lent to one thread at a time:
// the page loads of an open file (several threads at once during parallel
// scans) take a context keyed when it was made instead of building and
// wiping the key schedule for every page. A call takes an idle context (or
// keys a new one), applies it and gives it back; at most kMaxIdle idle
// contexts are kept. clear() and the destructor free every idle context,
// which wipes its key schedule; the owner clears while no call is running.
// The key is borrowed and must outlive the object.
class Aes256CtrContexts {
 public:
  static constexpr std::size_t kMaxIdle = 64;

  explicit Aes256CtrContexts(const SecretKey32& key) noexcept : key_(key) {}
  Aes256CtrContexts(const Aes256CtrContexts&) = delete;
  Aes256CtrContexts& operator=(const Aes256CtrContexts&) = delete;
  ~Aes256CtrContexts() = default;

  // out = in xor keystream(key, iv); in and out may be the same buffer.
  // Any number of threads may call it at once.
  void apply(const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out, std::size_t len) const;
  // Frees every idle context.
  void clear() noexcept;
  std::size_t idle_count() const;

 private:
  const SecretKey32& key_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Aes256CtrKeyed>> idle_;
};

}  // namespace viduvurar::storage
