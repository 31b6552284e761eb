// BufferPool: the cache of decrypted, verified pages of one data file, and
// the load path that fills it. A page enters the cache only after its frame
// was authenticated, decrypted, checksummed and structure-checked; a hit
// costs no I/O, AES or HMAC.
//
// The pool mutex is held only around single cache calls, never during file
// I/O or decryption. Callers follow one pattern: get under the mutex; on a
// miss fetch without it; then insert a second reference and use the page.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/buffer/sieve.hpp"
#include "storage/crypto/aes_ctr.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/error.hpp"
#include "storage/io/page_io.hpp"

namespace viduvurar::storage {

// The page keys of an open data file: the DEK and the prepared page-MAC
// state, and AES contexts keyed with the DEK when the owner keeps them (an
// open file's manager does; without them each page keys AES afresh).
struct PageKeys {
  const SecretKey32& dek;
  const PageMacState& mac;
  const Aes256CtrContexts* aes = nullptr;
};

// Reads frame `page` through `io`, authenticates and decrypts it into a
// fresh page, and checks its checksum and structure: the I/O error,
// PageTampered, ChecksumMismatch or a page-decoding error, in that order.
Result<SharedPage, StorageError> load_page_from_file(PageIo& io, PageKeys keys, PageId page);

// Reads and decrypts frame `page` into `out` and checks the checksum, but
// not the structure (the verified chain reader and the copies of the file
// check what they need themselves).
Result<void, StorageError> read_page_body(PageIo& io, PageKeys keys, PageId page, PageSpan out);

// Pages loaded at most this many at a time by one batch: their frames are
// read into one per-thread buffer (kLoadBatch frames, 131 KiB, kept for the
// thread's life) and authenticated in one pass.
inline constexpr std::size_t kLoadBatch = 16;

// Whether loading pages ahead in batches pays on this host: a full batch
// is tagged in lane passes or interleaved SHA-NI streams. Without either a
// batch costs what its pages cost one by one, and pages loaded ahead only
// leave the core's cache before they are read: scans load page by page.
bool batch_loads_pay() noexcept;

// The batch form of load_page_from_file, a prefetch: out[i] is page
// pages[i] read, authenticated, decrypted and checked exactly as the
// one-page load does, or empty when any of that failed (its read, tag,
// checksum or structure). Errors are not reported here: a caller takes
// the one-page load for an empty slot, which reports them. Each frame is
// one read_page of `io`. A batch the MAC tags no cheaper than page by page
// (one page; a CPU without lanes or SHA-NI) is loaded page by page. pages
// and out have the same size (any; kLoadBatch pages at a time).
void load_pages_from_file(PageIo& io, PageKeys keys, std::span<const PageId> pages, std::span<SharedPage> out);

// Drops the handles of pages just evicted, their reference counts fetched
// together first (see pool.cpp).
void release_evicted(std::span<SharedPage> evicted) noexcept;

class BufferPool {
 public:
  BufferPool(std::size_t capacity, PageIo& io, PageKeys keys) : cache_(capacity), io_(io), keys_(keys) {}

  SharedPage get(PageId page) {
    std::lock_guard lock(mu_);
    return cache_.get(page);
  }
  void insert(PageId page, SharedPage handle) {
    SharedPage evicted;  // released once the mutex is free again
    std::lock_guard lock(mu_);
    cache_.insert(page, std::move(handle), &evicted);
  }
  void remove(PageId page) {
    std::lock_guard lock(mu_);
    cache_.remove(page);
  }
  // Runs f(cache) under the pool mutex (several cache calls in one hold).
  template <class F>
  decltype(auto) with_cache(F&& f) {
    std::lock_guard lock(mu_);
    return f(cache_);
  }

  // Pages through the cache, a prefetch: out[i] is the cached page
  // pages[i] (all looked up under one hold), else the page batch-loaded
  // and then inserted (as fetch + insert would), else empty (its load
  // failed; the one-page path reports why). At most kLoadBatch ids.
  void get_or_load(std::span<const PageId> pages, std::span<SharedPage> out);

  // Reads, verifies and decrypts one page; does not touch the cache.
  Result<SharedPage, StorageError> fetch(PageId page) const { return load_page_from_file(io_, keys_, page); }

  std::size_t capacity() const noexcept { return cache_.capacity(); }

  // While alive, pages the cache evicts stay reachable through it, up to
  // `limit` of them (SieveCache::hold_evicted); they are dropped with the
  // last hold. For an operation that reads pages and then rewrites them.
  class EvictionHold {
   public:
    EvictionHold(BufferPool& pool, std::size_t limit) : pool_(&pool) {
      pool_->with_cache([&](SieveCache& cache) { cache.hold_evicted(limit); });
    }
    EvictionHold(const EvictionHold&) = delete;
    EvictionHold& operator=(const EvictionHold&) = delete;
    ~EvictionHold() { release(); }
    // Ends the hold (idempotent); the kept pages go outside the pool mutex.
    void release() {
      if (pool_ == nullptr) return;
      std::vector<SharedPage> kept;
      pool_->with_cache([&](SieveCache& cache) { cache.release_evicted_hold(kept); });
      pool_ = nullptr;
    }

   private:
    BufferPool* pool_;
  };

 private:
  std::mutex mu_;
  SieveCache cache_;
  PageIo& io_;
  PageKeys keys_;
};

}  // namespace viduvurar::storage
