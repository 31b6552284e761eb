// RANDOM: a per-thread SplitMix64 sequence, seeded once per thread with
// SipHash-1-3 over the time of first use and the thread's identifier.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <pthread.h>

#include <cstring>

#include "sql/eval/builtin_functions.hpp"
#include "sql/eval/statement_context.hpp"

namespace viduvurar::eval {

std::uint64_t siphash13_two_words(std::uint64_t a, std::uint64_t b) {
  unsigned char msg[16];
  // Lays the two words out least significant byte first, a in bytes 0 to 7 and b in bytes 8 to 15,
  // so a = 1 gives msg[0] = 1 and zeros up to msg[7]. Shifting makes the message, and so the hash,
  // independent of the host's byte order.
  for (int i = 0; i < 8; ++i) {
    msg[i] = static_cast<unsigned char>(a >> (8 * i));
    msg[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  }
  unsigned char key[16] = {};
  unsigned char out[8] = {};
  std::size_t out_len = 0;
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 8;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  VIDU_ASSERT(mac != nullptr, "SipHash is not available from the crypto library");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameters hold pointers to size, c_rounds and d_rounds, so those locals must stay alive
  // until EVP_MAC_init has read them.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_end()};
  // The chain stops at the first failure, a null ctx included. The outcome is kept in ok so that
  // both objects are freed before the assertion looks at it.
  const bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                  EVP_MAC_update(ctx, msg, sizeof msg) == 1 &&
                  EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  VIDU_ASSERT(ok, "SipHash-1-3 failed");
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return h;
}

std::int64_t random_int64() {
  thread_local bool seeded = false;
  thread_local std::uint64_t state = 0;
  if (!seeded) {
    const auto now = static_cast<std::uint64_t>(system_time_micros());
    const auto thread = static_cast<std::uint64_t>(pthread_self());
    state = siphash13_two_words(now, thread);
    seeded = true;
  }
  // The step is odd, so the state passes through all 2^64 values before it repeats; the lines
  // below only mix a copy and leave the state alone.
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const auto v = static_cast<std::int64_t>(z);
  // INT64_MIN is folded onto INT64_MAX, so the result can be negated without overflow.
  return v == INT64_MIN ? INT64_MAX : v;
}

}  // namespace viduvurar::eval
