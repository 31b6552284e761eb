// Page cipher throughput against the raw OpenSSL limit, the cost of the
// passphrase KDFs, BLAKE3's SIMD kernels against its portable blocks, and a
// full leaf's Merkle digest against BLAKE3 of its input laid out beforehand. Every benchmark has a peer in the same run; the closing
// table prints our/peer ratios.
//
//   build/bench/bench/bench_cipher
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <argon2.h>
#include <sys/mman.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"
#include "storage/crypto/aes_ctr.hpp"
#include "storage/crypto/blake3.hpp"
#include "storage/crypto/blake3_compress.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/random.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/txn/merkle.hpp"

namespace vs = viduvurar::storage;
using viduvurar::ByteView;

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
void page_seal_open_ours(benchmark::State& state) {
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
void page_seal_open_peer(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, cipher, dek().data(), nullptr, nullptr);
  EVP_EncryptInit_ex2(dec, cipher, dek().data(), nullptr, nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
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

// AES-256-CTR alone over one page body, the IV reset per page. Ours: a keyed
// object (Aes256CtrKeyed, as the commit's sealer holds) or the shared
// contexts of page loads (Aes256CtrContexts); with VAES both run the
// 512-bit kernel. Peer: OpenSSL's EVP AES-256-CTR keyed once, only the IV
// reset per page.
void aes_ctr_page_ours(benchmark::State& state, bool shared) {
  vs::Aes256CtrKeyed keyed(dek());
  const vs::Aes256CtrContexts contexts(dek());
  std::vector<std::uint8_t> body(vs::kPageBodySize, 0x42);
  std::array<std::uint8_t, 16> iv{};
  for (auto _ : state) {
    ++iv[15];
    if (shared) {
      contexts.apply(iv.data(), body.data(), body.data(), body.size());
    } else {
      keyed.apply(iv.data(), body.data(), body.data(), body.size());
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * vs::kPageBodySize);
}

void aes_ctr_page_peer(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, dek().data(), nullptr, nullptr);
  std::vector<std::uint8_t> body(vs::kPageBodySize, 0x42);
  std::array<std::uint8_t, 16> iv{};
  for (auto _ : state) {
    ++iv[15];
    int len = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr);
    EVP_EncryptUpdate(ctx, body.data(), &len, body.data(), static_cast<int>(vs::kPageBodySize));
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * vs::kPageBodySize);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// A commit's batch of pages (kCommitBatchPages): bodies and frames laid out
// as the commit's scratch buffer holds them.
struct SealBatch {
  static constexpr std::size_t kPages = vs::PageSealer::kBatch;
  std::vector<std::uint8_t> bodies = std::vector<std::uint8_t>(kPages * vs::kPageBodySize, 0x42);
  std::vector<std::uint8_t> frames = std::vector<std::uint8_t>(kPages * vs::kPageFrameSize);
  std::vector<vs::PageId> pages;
  std::vector<const std::uint8_t*> body_ptrs;
  std::vector<std::uint8_t*> frame_ptrs;
  SealBatch() {
    for (std::size_t i = 0; i < kPages; ++i) {
      pages.push_back(static_cast<vs::PageId>(i + 1));
      body_ptrs.push_back(bodies.data() + i * vs::kPageBodySize);
      frame_ptrs.push_back(frames.data() + i * vs::kPageFrameSize);
    }
  }
};

// Ours: PageSealer::seal_batch of a commit batch (encrypt all, then the tags
// lane-wise, 16 frames at a time).
void page_seal_batch_ours(benchmark::State& state) {
  const vs::PageMacState mac = vs::hmac_sha256_start_u32(mac_key(), 1);
  vs::PageSealer sealer(dek(), mac);
  SealBatch b;
  for (auto _ : state) {
    sealer.seal_batch(b.pages, b.body_ptrs, b.frame_ptrs);
    benchmark::DoNotOptimize(b.frames.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SealBatch::kPages * vs::kPageBodySize));
}

// Peer: the same batch sealed page by page (PageSealer::seal: AES-256-CTR
// and one SHA-NI HMAC stream per page), as commits did before.
void page_seal_batch_peer(benchmark::State& state) {
  const vs::PageMacState mac = vs::hmac_sha256_start_u32(mac_key(), 1);
  vs::PageSealer sealer(dek(), mac);
  SealBatch b;
  for (auto _ : state) {
    for (std::size_t i = 0; i < SealBatch::kPages; ++i) {
      sealer.seal(b.pages[i], vs::PageBodyIn(b.body_ptrs[i], vs::kPageBodySize),
                  vs::FrameOut(b.frame_ptrs[i], vs::kPageFrameSize));
    }
    benchmark::DoNotOptimize(b.frames.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SealBatch::kPages * vs::kPageBodySize));
}

// The tags alone of `frames` frames (at most 16): page_mac_batch (a lane
// pass for 10 or more, interleaved SHA-NI streams below that) against
// page_mac per frame (the OpenSSL SHA-NI stream).
void page_mac_frames(benchmark::State& state, std::size_t frames, bool batched) {
  const vs::PageMacState mac = vs::hmac_sha256_start_u32(mac_key(), 1);
  constexpr std::size_t kMax = 16;
  std::vector<std::uint8_t> bytes(kMax * vs::kPageFrameSize, 0x5a);
  std::array<vs::PageId, kMax> pages;
  std::array<const std::uint8_t*, kMax> ivs, cts;
  std::array<vs::Tag32, kMax> tags;
  for (std::size_t i = 0; i < kMax; ++i) {
    pages[i] = static_cast<vs::PageId>(i + 1);
    ivs[i] = bytes.data() + i * vs::kPageFrameSize;
    cts[i] = ivs[i] + vs::kFrameBodyOffset;
  }
  for (auto _ : state) {
    if (batched) {
      vs::page_mac_batch(mac, std::span(pages.data(), frames), std::span(ivs.data(), frames),
                         std::span(cts.data(), frames), std::span(tags.data(), frames));
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        tags[i] = vs::page_mac(mac, pages[i], std::span<const std::uint8_t, vs::kIvLen>(ivs[i], vs::kIvLen),
                               std::span<const std::uint8_t, vs::kPageBodySize>(cts[i], vs::kPageBodySize));
      }
    }
    benchmark::DoNotOptimize(tags.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * vs::kPageBodySize));
}

const std::vector<std::uint8_t> kPass = {'p', 'a', 's', 's', 'p', 'h', 'r', 'a', 's', 'e'};
constexpr std::uint64_t kFileId = 42;

// Ours: the whole KeyFile::unlock of a key file made with the given KDF.
void unlock_ours(benchmark::State& state, vs::KdfParams kdf) {
  const vs::KeyFileBytes bytes = vs::KeyFile::create(kPass, kFileId, kdf).value().record.encode();
  for (auto _ : state) {
    auto r = vs::KeyFile::unlock(bytes, kPass, kFileId);
    if (!r.ok()) state.SkipWithError("unlock failed");
  }
}

int map_blocks(std::uint8_t** memory, std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}
void unmap_blocks(std::uint8_t* memory, std::size_t bytes) { munmap(memory, bytes); }

// Peer of an Argon2id unlock: libargon2 called directly with `threads`
// threads and fresh memory per call (as a real unlock, which runs once per
// open, gets). With one thread it is the same work as ours; with as many
// threads as lanes it shows what filling the lanes in parallel would save.
void argon2_peer(benchmark::State& state, vs::KdfParams kdf, std::uint32_t threads) {
  const vs::Salt16 salt = vs::random_salt16();
  std::uint8_t out[32];
  for (auto _ : state) {
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = 32;
    ctx.pwd = const_cast<std::uint8_t*>(kPass.data());
    ctx.pwdlen = static_cast<std::uint32_t>(kPass.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = 16;
    ctx.t_cost = kdf.p2;
    ctx.m_cost = kdf.p1;
    ctx.lanes = kdf.p3;
    ctx.threads = threads;
    ctx.allocate_cbk = map_blocks;
    ctx.free_cbk = unmap_blocks;
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("argon2 failed");
  }
}

// Peer of a PBKDF2 unlock: OpenSSL's PKCS5_PBKDF2_HMAC at the same count.
void pbkdf2_peer(benchmark::State& state, vs::KdfParams kdf) {
  const vs::Salt16 salt = vs::random_salt16();
  std::uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(kPass.data()), static_cast<int>(kPass.size()),
                      salt.data(), 16, static_cast<int>(kdf.p1), EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}

// BLAKE3 of `bytes` (a Merkle leaf's cell input is about 8 KB) with the
// given kernels, as a whole message: ours with all of them, the peer with
// the eight-lane AVX2 kernels only (the single blocks and the root
// portable), and every block portable for reference. `/streaming` is ours
// fed through update() then finalize(), the path a whole message took
// before it was hashed as one (the last chunk kept back, parents one at a
// time).
void blake3_hash(benchmark::State& state, std::size_t bytes, vs::Blake3Simd kernels, bool streamed) {
  std::vector<std::uint8_t> input(bytes);
  RAND_bytes(input.data(), static_cast<int>(input.size()));
  const vs::Blake3Simd before = vs::blake3_simd();
  vs::blake3_use_simd(kernels);
  for (auto _ : state) {
    auto digest = streamed ? vs::Blake3().update(input).finalize() : vs::blake3(input);
    benchmark::DoNotOptimize(digest);
  }
  vs::blake3_use_simd(before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// A leaf filled with the cells a full-text index writes (a term, 0x1F, an
// eight-byte row key; a value of a few position bytes), and the digest's
// input for it laid out by the rule.
struct TermLeaf {
  vs::PageBody body = vs::Page::init(7, vs::PageType::Leaf, 1);
  std::vector<std::uint8_t> input;

  TermLeaf() {
    for (std::size_t i = 0;; ++i) {
      std::string key = fmt::format("term{:03}", i / 40);
      key.push_back('\x1f');
      std::uint8_t row[8] = {0, 0, 0, 0, 0, 0, 0x03, 0};
      row[7] = static_cast<std::uint8_t>(i % 40);
      key.append(reinterpret_cast<const char*>(row), 8);
      const std::uint8_t positions[4] = {1, static_cast<std::uint8_t>(i), 7, 9};
      const ByteView k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
      const std::size_t n = 1 + i % 4;
      if (!vs::leaf_insert_at(body, i, k, vs::ValueType::Inline, ByteView(positions, n))) break;
      std::uint8_t len[4];
      viduvurar::store_le16(len, static_cast<std::uint16_t>(key.size()));
      input.insert(input.end(), len, len + 2);
      input.insert(input.end(), key.begin(), key.end());
      input.push_back(static_cast<std::uint8_t>(vs::ValueType::Inline));
      viduvurar::store_le32(len, static_cast<std::uint32_t>(n));
      input.insert(input.end(), len, len + 4);
      input.insert(input.end(), positions, positions + n);
    }
  }
};

// Ours: the digests of `count` copies of the leaf in turn, as a commit
// computes them; peer: BLAKE3 of the same inputs already laid out (the hash
// alone). One copy stays in the first-level cache; 4,096 copies (32 MB, as
// many leaves as a large commit changes) are read from memory, as at commit.
void leaf_digest(benchmark::State& state, std::size_t count, bool ours) {
  const TermLeaf leaf;
  std::vector<vs::PageBody> bodies(count, leaf.body);
  std::vector<std::vector<std::uint8_t>> inputs(ours ? 0 : count, leaf.input);
  std::size_t next = 0;
  for (auto _ : state) {
    if (ours) {
      auto digest = vs::leaf_node_digest(vs::ConstPageSpan(bodies[next]),
                                         [](vs::PageId) -> viduvurar::Result<vs::MerkleDigest, vs::StorageError> {
                                           return vs::MerkleDigest{};
                                         });
      benchmark::DoNotOptimize(digest);
    } else {
      auto digest = vs::blake3(inputs[next]);
      benchmark::DoNotOptimize(digest);
    }
    next = next + 1 == count ? 0 : next + 1;
  }
  state.counters["cells"] = vs::Page::cell_count(leaf.body);
  state.counters["input_bytes"] = static_cast<double>(leaf.input.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::size_t bytes : {std::size_t{8192}, std::size_t{4096}, std::size_t{1024}, std::size_t{64}}) {
    const std::string name = fmt::format("blake3_{}", bytes);
    benchmark::RegisterBenchmark((name + "/ours").c_str(), blake3_hash, bytes, vs::Blake3Simd::kAll, false)
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/streaming").c_str(), blake3_hash, bytes, vs::Blake3Simd::kAll, true)
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/peer").c_str(), blake3_hash, bytes, vs::Blake3Simd::kChunksOnly,
                                 false)
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/portable").c_str(), blake3_hash, bytes, vs::Blake3Simd::kNone, false)
        ->UseRealTime();
  }
  for (const std::size_t leaves : {std::size_t{1}, std::size_t{4096}}) {
    const std::string name = fmt::format("leaf_digest_{}", leaves);
    benchmark::RegisterBenchmark((name + "/ours").c_str(), leaf_digest, leaves, true)->UseRealTime();
    benchmark::RegisterBenchmark((name + "/peer").c_str(), leaf_digest, leaves, false)->UseRealTime();
  }
  const int all_cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int threads : {1, all_cores}) {
    benchmark::RegisterBenchmark("page_seal_open/ours", page_seal_open_ours)->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("page_seal_open/peer", page_seal_open_peer)->Threads(threads)->UseRealTime();
  }
  benchmark::RegisterBenchmark("aes_ctr_page/ours", aes_ctr_page_ours, false)->UseRealTime();
  benchmark::RegisterBenchmark("aes_ctr_page/peer", aes_ctr_page_peer)->UseRealTime();
  benchmark::RegisterBenchmark("aes_ctr_page_contexts/ours", aes_ctr_page_ours, true)->UseRealTime();
  benchmark::RegisterBenchmark("aes_ctr_page_contexts/peer", aes_ctr_page_peer)->UseRealTime();
  benchmark::RegisterBenchmark("page_mac16/ours", page_mac_frames, 16, true)->UseRealTime();
  benchmark::RegisterBenchmark("page_mac16/peer", page_mac_frames, 16, false)->UseRealTime();
  for (std::size_t frames = 1; frames <= 12; ++frames) {
    const std::string name = fmt::format("page_mac_small_{}", frames);
    benchmark::RegisterBenchmark((name + "/ours").c_str(), page_mac_frames, frames, true)->UseRealTime();
    benchmark::RegisterBenchmark((name + "/peer").c_str(), page_mac_frames, frames, false)->UseRealTime();
  }
  benchmark::RegisterBenchmark("page_seal_batch64/ours", page_seal_batch_ours)->UseRealTime();
  benchmark::RegisterBenchmark("page_seal_batch64/peer", page_seal_batch_peer)->UseRealTime();
  for (const vs::Argon2Profile& p : vs::kArgon2Profiles) {
    const std::string name = fmt::format("unlock_argon2id_{}", p.name);
    benchmark::RegisterBenchmark((name + "/ours").c_str(), unlock_ours, p.params())
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/peer").c_str(), argon2_peer, p.params(), 1u)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/libargon2_threaded").c_str(), argon2_peer, p.params(),
                                 p.parallelism)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->UseRealTime();
  }
  const vs::KdfParams pbkdf2 = vs::pbkdf2_params(vs::kPbkdf2MinIterations);
  benchmark::RegisterBenchmark("unlock_pbkdf2_600000/ours", unlock_ours, pbkdf2)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();
  benchmark::RegisterBenchmark("unlock_pbkdf2_600000/peer", pbkdf2_peer, pbkdf2)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();

  return viduvurar::bench::run_with_ratios(argc, argv);
}
