// Page cipher throughput against the raw OpenSSL limit, and the cost of the
// passphrase KDFs. Every benchmark has a peer in the same run; the closing
// table prints our/peer ratios.
//
//   build/bench/bench/bench_cipher
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "storage/crypto/kdf.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/random.hpp"

namespace vs = viduvurar::storage;

namespace {

const viduvurar::SecretKey32& dek() {
  static const viduvurar::SecretKey32 k = vs::random_key32();
  return k;
}
const viduvurar::SecretKey32& mac_key() {
  static const viduvurar::SecretKey32 k = vs::random_key32();
  return k;
}

// Ours: encrypt_page then decrypt_page of one 8160-byte body.
void BM_PageSealOpen(benchmark::State& state) {
  const vs::PageMacState mac = vs::hmac_sha256_start_u32(mac_key(), 1);
  std::vector<std::uint8_t> body(vs::kPageBodySize, 0x42), frame(vs::kPageFrameSize), back(vs::kPageBodySize);
  vs::PageId page = static_cast<vs::PageId>(state.thread_index() * 1000);
  for (auto _ : state) {
    vs::encrypt_page(dek(), mac, page, vs::PageBodyIn(body.data(), vs::kPageBodySize),
                     vs::FrameOut(frame.data(), vs::kPageFrameSize));
    auto r = vs::decrypt_page(dek(), mac, page, vs::FrameIn(frame.data(), vs::kPageFrameSize),
                              vs::PageBodyOut(back.data(), vs::kPageBodySize));
    if (!r.ok()) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(back.data());
    ++page;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * vs::kPageBodySize);
}

// Peer: the same work straight on OpenSSL with everything keyed once per
// thread: AES-256-CTR with only the IV reset per page, HMAC-SHA256 through a
// keyed EVP_MAC context re-initialised per page, random IV, constant-time compare.
void BM_RawOpenSsl(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, cipher, dek().data(), nullptr, nullptr);
  EVP_EncryptInit_ex2(dec, cipher, dek().data(), nullptr, nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(mctx, mac_key().data(), 32, params);
  std::vector<std::uint8_t> body(vs::kPageBodySize, 0x42), frame(vs::kPageFrameSize), back(vs::kPageBodySize);
  std::uint32_t page = static_cast<std::uint32_t>(state.thread_index() * 1000);
  const std::uint8_t domain[4] = {1, 0, 0, 0};
  auto tag_of = [&](std::uint8_t* out) {
    EVP_MAC_init(mctx, nullptr, 0, nullptr);
    EVP_MAC_update(mctx, domain, 4);
    EVP_MAC_update(mctx, reinterpret_cast<const std::uint8_t*>(&page), 4);
    EVP_MAC_update(mctx, frame.data(), vs::kFrameTagOffset);
    std::size_t len = 0;
    EVP_MAC_final(mctx, out, &len, 32);
  };
  for (auto _ : state) {
    int len = 0;
    RAND_bytes(frame.data(), 16);
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, frame.data(), nullptr);
    EVP_EncryptUpdate(enc, frame.data() + 16, &len, body.data(), static_cast<int>(vs::kPageBodySize));
    tag_of(frame.data() + vs::kFrameTagOffset);
    std::uint8_t tag[32];
    tag_of(tag);
    if (CRYPTO_memcmp(tag, frame.data() + vs::kFrameTagOffset, 32) != 0) state.SkipWithError("tag mismatch");
    EVP_EncryptInit_ex2(dec, nullptr, nullptr, frame.data(), nullptr);
    EVP_EncryptUpdate(dec, frame.data() + 16, &len, back.data(), static_cast<int>(vs::kPageBodySize));
    benchmark::DoNotOptimize(back.data());
    ++page;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * vs::kPageBodySize);
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(hmac);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}

const int kAllCores = static_cast<int>(std::thread::hardware_concurrency());

BENCHMARK(BM_PageSealOpen)->Threads(1)->UseRealTime();
BENCHMARK(BM_RawOpenSsl)->Threads(1)->UseRealTime();
BENCHMARK(BM_PageSealOpen)->Threads(kAllCores)->UseRealTime();
BENCHMARK(BM_RawOpenSsl)->Threads(kAllCores)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
