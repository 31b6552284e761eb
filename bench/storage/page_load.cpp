// The buffer pool's miss path against its floor. A scan of a table larger
// than the cache reads every page through BufferPool::fetch (frame read,
// authentication, decryption, checksum and structure check) and enters it
// into the cache, evicting another. The peer of each benchmark is the part
// of that work no implementation can skip: HMAC-SHA256 over the frame and
// AES-256-CTR of the body, straight on OpenSSL, keyed once, on a frame copy.
//
//   build/bench/bench/bench_page_load
//
// page_open: one frame into a page body (read_page_body), with the file's
// keyed AES contexts / with AES keyed afresh per page (the load path before
// the contexts were kept). page_miss: fetch + cache insert over 4096 leaf
// frames cycling through a 1024-page cache, so every fetch misses and every
// insert evicts. page_miss_batch16: the same misses 16 at a time through
// BufferPool::get_or_load (one lane-wise MAC pass per batch) against 16
// one-page misses (its peer); _one_stream with the lane kernel turned off.
// frames_read16: the reads of one batch, 16 adjacent frames of a data
// file in the OS page cache, copied out of the mapping frame by frame
// (read_page, as the batch load reads) against one preadv of all 16.
// page_load_batch16_mapped: load_pages_from_file over a mapped data file
// larger than the last-level cache (so each batch streams its frames from
// memory), the frames lent by the mapping and copied as they are tagged,
// against the same batches read into private frames first and then tagged
// (the backend declining to lend); the counter hold_us is the time the
// mapping's shared hold is kept per lent batch.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "ratio_reporter.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/random.hpp"
#include "storage/crypto/sha256_x16.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/page/page.hpp"

namespace vs = viduvurar::storage;

namespace {

constexpr vs::PageId kPages = 4096;
constexpr std::size_t kCachePages = 1024;

struct Store {
  viduvurar::SecretKey32 dek = vs::random_key32();
  viduvurar::SecretKey32 mac_key = vs::random_key32();
  vs::PageMacState mac = vs::hmac_sha256_start_u32(mac_key, 1);
  vs::Aes256CtrContexts contexts{dek};
  vs::MemoryPageIo io;

  Store() { seal_leaves(io, kPages); }
  // Writes pages 1..count into `to`, each an empty leaf sealed as its id.
  void seal_leaves(vs::PageIo& to, vs::PageId count) const {
    vs::PageBody body{};
    std::vector<std::uint8_t> frame(vs::kPageFrameSize);
    for (vs::PageId id = 1; id <= count; ++id) {
      body.fill(0);
      vs::Page::init_into(body, id, vs::PageType::Leaf, 1);
      vs::Page::store_checksum(body);
      vs::encrypt_page(dek, mac, id, vs::PageBodyIn(body), vs::FrameOut(frame.data(), vs::kPageFrameSize));
      if (!to.write_page(vs::page_frame_offset(id), vs::ConstFrameSpan(frame.data(), vs::kPageFrameSize)).ok())
        std::abort();
    }
  }
  vs::PageKeys keys(bool keyed) const { return vs::PageKeys{dek, mac, keyed ? &contexts : nullptr}; }
};

Store& store() {
  static Store s;
  return s;
}

void page_open(benchmark::State& state, bool keyed) {
  Store& s = store();
  vs::PageBody body;
  vs::PageId id = 1;
  for (auto _ : state) {
    if (!vs::read_page_body(s.io, s.keys(keyed), id, body).ok()) state.SkipWithError("page did not open");
    benchmark::DoNotOptimize(body.data());
    id = id == kPages ? 1 : id + 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * vs::kPageFrameSize);
}

void page_miss(benchmark::State& state) {
  Store& s = store();
  vs::BufferPool pool(kCachePages, s.io, s.keys(true));
  vs::PageId id = 1;
  for (auto _ : state) {
    auto page = pool.fetch(id);
    if (!page.ok()) state.SkipWithError("page did not load");
    pool.insert(id, *page);
    benchmark::DoNotOptimize(page->get());
    id = id == kPages ? 1 : id + 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * vs::kPageFrameSize);
}

constexpr std::size_t kBatch = vs::kLoadBatch;

// Ids first, first + 1, ... of a batch, wrapping within [1, kPages].
std::array<vs::PageId, kBatch> batch_ids(vs::PageId first) {
  std::array<vs::PageId, kBatch> ids;
  for (std::size_t i = 0; i < kBatch; ++i) ids[i] = static_cast<vs::PageId>((first - 1 + i) % kPages + 1);
  return ids;
}

void page_miss_batch(benchmark::State& state, bool lanes) {
  Store& s = store();
  vs::sha256_x16_set_disabled(!lanes);
  vs::BufferPool pool(kCachePages, s.io, s.keys(true));
  vs::PageId first = 1;
  std::array<vs::SharedPage, kBatch> out;
  for (auto _ : state) {
    const auto ids = batch_ids(first);
    pool.get_or_load(ids, out);
    for (const vs::SharedPage& p : out) {
      if (!p) state.SkipWithError("page did not load");
    }
    benchmark::DoNotOptimize(out[0].get());
    out.fill(nullptr);
    first = ids.back() % kPages + 1;
  }
  vs::sha256_x16_set_disabled(false);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// The same misses one page at a time.
void page_miss_singly(benchmark::State& state) {
  Store& s = store();
  vs::BufferPool pool(kCachePages, s.io, s.keys(true));
  vs::PageId first = 1;
  for (auto _ : state) {
    const auto ids = batch_ids(first);
    for (vs::PageId id : ids) {
      auto page = pool.fetch(id);
      if (!page.ok()) state.SkipWithError("page did not load");
      pool.insert(id, *page);
      benchmark::DoNotOptimize(page->get());
    }
    first = ids.back() % kPages + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// A new, empty data file at `path`, mapped.
std::unique_ptr<vs::MmapPageIo> new_mapped_file(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  auto opened = vs::open_data_file(path, true);
  if (!opened.ok()) std::abort();
  auto mapped = vs::MmapPageIo::open(std::move(*opened));
  if (!mapped.ok()) std::abort();
  return std::move(*mapped);
}

// A data file of kPages frames (copied from the memory store), mapped.
struct FileStore {
  std::filesystem::path path = std::filesystem::temp_directory_path() / "vidu_bench_page_load.db";
  std::unique_ptr<vs::MmapPageIo> io;
  int fd = -1;

  FileStore() {
    io = new_mapped_file(path);
    std::vector<std::uint8_t> frame(vs::kPageFrameSize);
    for (vs::PageId id = 1; id <= kPages; ++id) {
      if (!store().io.read_page(vs::page_frame_offset(id), vs::FrameSpan(frame.data(), vs::kPageFrameSize)).ok() ||
          !io->write_page(vs::page_frame_offset(id), vs::ConstFrameSpan(frame.data(), vs::kPageFrameSize)).ok())
        std::abort();
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~FileStore() {
    ::close(fd);
    io.reset();
    std::filesystem::remove(path);
  }
};

FileStore& file_store() {
  static FileStore f;
  return f;
}

void frames_read16_mapped(benchmark::State& state) {
  FileStore& f = file_store();
  std::vector<std::uint8_t> buf(kBatch * vs::kPageFrameSize);
  vs::PageId first = 1;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      if (!f.io->read_page(vs::page_frame_offset(first + static_cast<vs::PageId>(i)),
                           vs::FrameSpan(buf.data() + i * vs::kPageFrameSize, vs::kPageFrameSize))
               .ok())
        state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buf.data());
    first = first + kBatch > kPages ? 1 : first + static_cast<vs::PageId>(kBatch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void frames_read16_preadv(benchmark::State& state) {
  FileStore& f = file_store();
  std::vector<std::uint8_t> buf(kBatch * vs::kPageFrameSize);
  std::array<iovec, kBatch> iov;
  for (std::size_t i = 0; i < kBatch; ++i) iov[i] = {buf.data() + i * vs::kPageFrameSize, vs::kPageFrameSize};
  vs::PageId first = 1;
  for (auto _ : state) {
    const ssize_t got = ::preadv(f.fd, iov.data(), static_cast<int>(kBatch),
                                 static_cast<off_t>(vs::page_frame_offset(first)));
    if (got != static_cast<ssize_t>(kBatch * vs::kPageFrameSize)) state.SkipWithError("preadv failed");
    benchmark::DoNotOptimize(buf.data());
    first = first + kBatch > kPages ? 1 : first + static_cast<vs::PageId>(kBatch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// A data file of kBigPages sealed pages, mapped: 538 MB, past the last-level
// cache, so a scan over it reads every frame from memory.
constexpr vs::PageId kBigPages = 65536;

struct BigFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() / "vidu_bench_page_load_big.db";
  std::unique_ptr<vs::MmapPageIo> io;

  BigFile() {
    io = new_mapped_file(path);
    if (!io->set_len(vs::page_frame_offset(kBigPages + 1)).ok()) std::abort();
    store().seal_leaves(*io, kBigPages);
  }
  ~BigFile() {
    io.reset();
    std::filesystem::remove(path);
  }
};

BigFile& big_file() {
  static BigFile f;
  return f;
}

// Reads and lends through the mapped file, or declines to lend (the
// read-then-open path); times every lend.
class LendingIo final : public vs::PageIoBase {
 public:
  LendingIo(vs::MmapPageIo& inner, bool lend) : inner_(inner), lend_(lend) {}
  std::uint64_t lent_ns = 0;
  std::uint64_t lends = 0;

  viduvurar::Result<void, vs::StorageError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return inner_.read_at(offset, out);
  }
  viduvurar::Result<void, vs::StorageError> sync() override { return inner_.sync(); }
  viduvurar::Result<std::uint64_t, vs::StorageError> len() override { return inner_.len(); }
  viduvurar::Result<void, vs::StorageError> set_len(std::uint64_t) override { std::abort(); }
  bool with_mapped_frames(std::span<const std::uint64_t> offsets, vs::LentFramesUse use) override {
    if (!lend_) return false;
    const auto start = std::chrono::steady_clock::now();
    const bool lent = inner_.with_mapped_frames(offsets, use);
    lent_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    ++lends;
    return lent;
  }

 private:
  viduvurar::Result<void, vs::StorageError> apply_write(std::uint64_t, std::span<const WriteSegment>) override {
    std::abort();
  }
  vs::MmapPageIo& inner_;
  bool lend_;
};

void page_load_batch_mapped(benchmark::State& state, bool lend) {
  Store& s = store();
  LendingIo io(*big_file().io, lend);
  vs::PageId first = 1;
  std::array<vs::PageId, kBatch> ids;
  std::array<vs::SharedPage, kBatch> out;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) ids[i] = first + static_cast<vs::PageId>(i);
    vs::load_pages_from_file(io, s.keys(true), ids, out);
    for (const vs::SharedPage& p : out) {
      if (!p) state.SkipWithError("page did not load");
    }
    benchmark::DoNotOptimize(out[0].get());
    out.fill(nullptr);
    first = first + 2 * kBatch > kBigPages ? 1 : first + static_cast<vs::PageId>(kBatch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  if (io.lends > 0) state.counters["hold_us"] = static_cast<double>(io.lent_ns) / static_cast<double>(io.lends) / 1e3;
}

// The floor: copy the frame out of the store, HMAC it from a prepared state,
// compare, decrypt with a context keyed once.
void page_floor(benchmark::State& state) {
  Store& s = store();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(dec, cipher, s.dek.data(), nullptr, nullptr);
  std::vector<std::uint8_t> frame(vs::kPageFrameSize);
  vs::PageBody body;
  vs::PageId id = 1;
  for (auto _ : state) {
    if (!s.io.read_page(vs::page_frame_offset(id), vs::FrameSpan(frame.data(), vs::kPageFrameSize)).ok())
      state.SkipWithError("read failed");
    vs::HmacSha256 h = s.mac;
    h.update_u32_le(id);
    h.update(std::span<const std::uint8_t>(frame.data(), vs::kFrameTagOffset));
    const vs::Tag32 tag = h.finish();
    if (CRYPTO_memcmp(tag.data(), frame.data() + vs::kFrameTagOffset, 32) != 0) state.SkipWithError("tag");
    int len = 0;
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, frame.data(), nullptr);
    EVP_DecryptUpdate(dec, body.data(), &len, frame.data() + vs::kFrameBodyOffset,
                      static_cast<int>(vs::kPageBodySize));
    benchmark::DoNotOptimize(body.data());
    id = id == kPages ? 1 : id + 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * vs::kPageFrameSize);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("page_open/ours", page_open, true);
  benchmark::RegisterBenchmark("page_open_rekeyed/ours", page_open, false);
  benchmark::RegisterBenchmark("page_miss/ours", page_miss);
  benchmark::RegisterBenchmark("page_miss_batch16/ours", page_miss_batch, true);
  benchmark::RegisterBenchmark("page_miss_batch16/peer", page_miss_singly);
  benchmark::RegisterBenchmark("page_miss_batch16_one_stream/ours", page_miss_batch, false);
  benchmark::RegisterBenchmark("page_miss_batch16_one_stream/peer", page_miss_singly);
  benchmark::RegisterBenchmark("frames_read16/ours", frames_read16_mapped);
  benchmark::RegisterBenchmark("frames_read16/peer", frames_read16_preadv);
  benchmark::RegisterBenchmark("page_load_batch16_mapped/ours", page_load_batch_mapped, true);
  benchmark::RegisterBenchmark("page_load_batch16_mapped/peer", page_load_batch_mapped, false);
  for (const char* name : {"page_open/peer", "page_open_rekeyed/peer", "page_miss/peer"})
    benchmark::RegisterBenchmark(name, page_floor);
  return viduvurar::bench::run_with_ratios(argc, argv);
}
