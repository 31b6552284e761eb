// AES-256 in counter mode, as the page cipher and sealed blobs use it: the
// initial counter block is the 16-byte IV read as one 128-bit big-endian
// integer, and each following block adds one with the carry running across
// all 128 bits.
//
// Where the CPU has VAES with AVX-512 or AVX2 (and VIDUVURAR_AES_VAES is not
// 0) the calls below run the kernel of aes256_ctr_vaes.hpp on an expanded
// schedule of their own; otherwise they run OpenSSL's EVP AES-256-CTR. Both
// give the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/secret.hpp"
#include "storage/crypto/aes256_ctr_vaes.hpp"

namespace viduvurar::storage {

// out = in xor keystream(key, iv); in and out may be the same buffer. Uses a
// cipher context kept per thread (no allocation per call); after the call it
// holds neither buffered keystream nor the key schedule.
void aes256_ctr(const SecretKey32& key, const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out,
                std::size_t len);

// AES-256-CTR keyed once for a run of messages under the same key (the pages
// of one commit): the key schedule is built by the constructor and each
// apply() only resets the counter block to its IV. The key schedule is wiped
// (and the OpenSSL context freed) when the object goes. Not for use by two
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
  void* ctx_;                // EVP_CIPHER_CTX, or null when schedule_ runs the VAES kernel
  Aes256Schedule schedule_;  // wiped by the destructor
};

// Keyed AES-256-CTR contexts under one key, lent to one thread at a time:
// the page loads of an open file (several threads at once during parallel
// scans) take a context keyed when it was made instead of building and
// wiping the key schedule for every page. A call takes an idle context (or
// keys a new one), applies it and gives it back; at most kMaxIdle idle
// contexts are kept. With the VAES kernel there is instead one schedule,
// expanded by the first call and then only read, shared by every thread
// without a lock; it counts as one idle context. clear() and the destructor
// free every idle context and wipe the schedule; the owner clears while no
// call is running, and a later call keys afresh. The key is borrowed and
// must outlive the object.
class Aes256CtrContexts {
 public:
  static constexpr std::size_t kMaxIdle = 64;

  explicit Aes256CtrContexts(const SecretKey32& key) noexcept : key_(key) {}
  Aes256CtrContexts(const Aes256CtrContexts&) = delete;
  Aes256CtrContexts& operator=(const Aes256CtrContexts&) = delete;
  ~Aes256CtrContexts();

  // out = in xor keystream(key, iv); in and out may be the same buffer.
  // Any number of threads may call it at once.
  void apply(const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out, std::size_t len) const;
  // Frees every idle context.
  void clear() noexcept;
  std::size_t idle_count() const;

 private:
  void key_schedule() const;

  const SecretKey32& key_;
  mutable std::atomic<bool> keyed_{false};  // schedule_ holds key_'s round keys
  mutable Aes256Schedule schedule_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Aes256CtrKeyed>> idle_;
};

}  // namespace viduvurar::storage
