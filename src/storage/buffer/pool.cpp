#include "storage/buffer/pool.hpp"

#include <array>
#include <memory>
#include <tuple>

#include "storage/buffer/page_bodies.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/sha256_streams.hpp"

namespace viduvurar::storage {

Result<void, StorageError> read_page_body(PageIo& io, PageKeys keys, PageId page, PageSpan out) {
  // Filled whole by the read (or not used at all), so not zeroed first.
  std::array<std::uint8_t, kPageFrameSize> frame;
  VIDU_TRY(io.read_page(page_frame_offset(page), frame));
  if (keys.aes != nullptr) {
    VIDU_TRY(decrypt_page(*keys.aes, keys.mac, page, frame, out));
  } else {
    VIDU_TRY(decrypt_page(keys.dek, keys.mac, page, frame, out));
  }
  if (!Page::checksum_ok(out)) return Err{StorageError::checksum_mismatch(page)};
  return {};
}

Result<SharedPage, StorageError> load_page_from_file(PageIo& io, PageKeys keys, PageId page) {
  SharedPage fresh = new_page();
  VIDU_ASSERT(fresh.use_count() == 1, "a freshly fetched page has no other holder");
  VIDU_TRY(read_page_body(io, keys, page, fresh->span()));
  VIDU_TRY(checked_decode(fresh->span(), page));
  return fresh;
}

namespace {

// Whether page_mac_batch tags `n` frames for less than they cost one at a
// time: in lane passes, or (two or more) in interleaved SHA-NI streams.
bool batch_tags_pay(std::size_t n) noexcept {
  return page_mac_batch_in_lanes(n) || (n >= 2 && sha256_streams_supported());
}

// The frames of one batch load, kept per thread.
std::uint8_t* batch_frames() {
  thread_local std::unique_ptr<std::uint8_t[]> frames(new std::uint8_t[kLoadBatch * kPageFrameSize]);
  return frames.get();
}

// What a batch checks beyond the tag and the checksum.
enum class BatchChecks { Structure, BodyOnly };

// Loads pages (at most kLoadBatch) into out: with the one-page load's
// checks, or (BodyOnly) with read_page_body's.
void load_batch(PageIo& io, PageKeys keys, std::span<const PageId> pages, std::span<SharedPage> out,
                BatchChecks checks) {
  const std::size_t n = pages.size();
  if (!batch_tags_pay(n)) {
    // Tags one frame at a time either way: each page's whole load runs on
    // its own frame while it is hot in the core's cache.
    for (std::size_t i = 0; i < n; ++i) {
      if (checks == BatchChecks::BodyOnly) {
        SharedPage fresh = new_page();
        if (read_page_body(io, keys, pages[i], fresh->span()).ok()) out[i] = std::move(fresh);
      } else if (auto loaded = load_page_from_file(io, keys, pages[i]); loaded.ok()) {
        out[i] = std::move(loaded).value();
      }
    }
    return;
  }
  std::uint8_t* const frames = batch_frames();
  std::array<PageId, kLoadBatch> read_ids;
  std::array<std::uint8_t*, kLoadBatch> read_frames;
  std::array<SharedPage, kLoadBatch> fresh;
  std::array<std::uint8_t*, kLoadBatch> bodies;
  std::array<std::size_t, kLoadBatch> slot;
  std::array<bool, kLoadBatch> opened{};
  std::size_t read = 0;
  // Page i joins the batch with its frame in slot i of the private frames.
  auto join = [&](std::size_t i) {
    read_ids[read] = pages[i];
    read_frames[read] = frames + i * kPageFrameSize;
    fresh[read] = new_page();
    bodies[read] = fresh[read]->body.data();
    slot[read] = i;
    ++read;
  };
  auto batch = [&] {
    return std::tuple(std::span<const PageId>(read_ids.data(), read),
                      std::span<std::uint8_t* const>(read_frames.data(), read),
                      std::span<std::uint8_t* const>(bodies.data(), read), std::span(opened.data(), read));
  };

  // Where the backend lends the frames from its mapping, each is copied
  // into the private frames in the same pass that authenticates it (the
  // frames stream from memory once, not once for a copy and again for the
  // MAC); a frame past the end of the file stays out of the batch.
  std::array<std::uint64_t, kLoadBatch> offsets;
  for (std::size_t i = 0; i < n; ++i) offsets[i] = page_frame_offset(pages[i]);
  auto open_lent = [&](LentFrames mapped) {
    std::array<const std::uint8_t*, kLoadBatch> sources;
    for (std::size_t i = 0; i < n; ++i) {
      if (mapped[i] == nullptr) continue;
      sources[read] = mapped[i];
      join(i);
    }
    const auto [ids, to, body_out, ok] = batch();
    const std::span<const std::uint8_t* const> from(sources.data(), read);
    if (keys.aes != nullptr) {
      open_frames_copying(*keys.aes, keys.mac, ids, from, to, body_out, ok);
    } else {
      open_frames_copying(keys.dek, keys.mac, ids, from, to, body_out, ok);
    }
  };
  static_assert(kLoadBatch <= kMaxLentFrames);
  if (!io.with_mapped_frames(std::span<const std::uint64_t>(offsets.data(), n), open_lent)) {
    for (std::size_t i = 0; i < n; ++i) {
      // One read per frame, so each stays one read_page for the store's
      // wrappers.
      if (!io.read_page(offsets[i], FrameSpan(frames + i * kPageFrameSize, kPageFrameSize)).ok()) continue;
      join(i);
    }
    const auto [ids, to, body_out, ok] = batch();
    const std::span<const std::uint8_t* const> in(const_cast<const std::uint8_t* const*>(to.data()), read);
    if (keys.aes != nullptr) {
      open_frames(*keys.aes, keys.mac, ids, in, body_out, ok);
    } else {
      open_frames(keys.dek, keys.mac, ids, in, body_out, ok);
    }
  }
  // Checksums of the opened bodies together (a failed tag leaves its body
  // unchecked and unused).
  std::array<const std::uint8_t*, kLoadBatch> checked;
  std::array<std::size_t, kLoadBatch> checked_of;
  std::size_t m = 0;
  for (std::size_t r = 0; r < read; ++r) {
    if (!opened[r]) continue;
    checked[m] = bodies[r];
    checked_of[m++] = r;
  }
  std::array<bool, kLoadBatch> sum_ok{};
  Page::checksums_ok(std::span<const std::uint8_t* const>(checked.data(), m), std::span(sum_ok.data(), m));
  for (std::size_t c = 0; c < m; ++c) {
    const std::size_t r = checked_of[c];
    const PageSpan body = fresh[r]->span();
    if (!sum_ok[c] || (checks == BatchChecks::Structure && !checked_decode(body, read_ids[r]).ok())) continue;
    out[slot[r]] = std::move(fresh[r]);
  }
}

// load_batch over pages, kLoadBatch at a time.
void load_in_batches(PageIo& io, PageKeys keys, std::span<const PageId> pages, std::span<SharedPage> out,
                     BatchChecks checks) {
  VIDU_ASSERT(pages.size() == out.size(), "a batch load has one slot per page");
  for (std::size_t at = 0; at < pages.size(); at += kLoadBatch) {
    const std::size_t count = std::min(kLoadBatch, pages.size() - at);
    load_batch(io, keys, pages.subspan(at, count), out.subspan(at, count), checks);
  }
}

}  // namespace

bool batch_loads_pay() noexcept { return batch_tags_pay(kLoadBatch); }

void load_pages_from_file(PageIo& io, PageKeys keys, std::span<const PageId> pages, std::span<SharedPage> out) {
  load_in_batches(io, keys, pages, out, BatchChecks::Structure);
}

void read_page_bodies(PageIo& io, PageKeys keys, std::span<const PageId> pages, std::span<SharedPage> out) {
  load_in_batches(io, keys, pages, out, BatchChecks::BodyOnly);
}

void BufferPool::get_or_load(std::span<const PageId> pages, std::span<SharedPage> out) {
  const std::size_t n = pages.size();
  VIDU_ASSERT(n == out.size() && n <= kLoadBatch, "a cached batch has one slot per page, at most a batch");
  std::array<PageId, kLoadBatch> miss_ids;
  std::array<std::size_t, kLoadBatch> miss_slot;
  std::size_t misses = 0;
  {
    std::lock_guard lock(mu_);
    // The index slots of a scan's pages are rarely in the processor's caches.
    for (std::size_t i = 0; i < n; ++i) cache_.prefetch(pages[i]);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = cache_.get(pages[i]);
      if (!out[i]) {
        miss_ids[misses] = pages[i];
        miss_slot[misses] = i;
        ++misses;
      }
    }
  }
  if (misses == 0) return;
  std::array<SharedPage, kLoadBatch> loaded;
  load_pages_from_file(io_, keys_, std::span<const PageId>(miss_ids.data(), misses), std::span(loaded.data(), misses));
  std::array<SharedPage, kLoadBatch> evicted;  // released once the mutex is free again
  {
    std::lock_guard lock(mu_);
    for (std::size_t m = 0; m < misses; ++m) {
      if (!loaded[m]) continue;
      cache_.insert(miss_ids[m], loaded[m], &evicted[m]);
      out[miss_slot[m]] = std::move(loaded[m]);
    }
  }
  release_evicted(std::span(evicted.data(), misses));
}

void release_evicted(std::span<SharedPage> evicted) noexcept {
  // A page a scan evicts was loaded about a cache's worth of pages ago, so
  // its reference count is no longer in the processor's caches, and each
  // release is a locked decrement that waits for its line before the next
  // one starts. Asking for all the lines first lets those misses overlap.
  // The count sits in the control block allocate_shared puts in front of
  // the page (new_page); the address is only a hint, a prefetch cannot fault.
  for (const SharedPage& page : evicted) {
    if (page) __builtin_prefetch(reinterpret_cast<const char*>(page.get()) - 8, 1);
  }
  for (SharedPage& page : evicted) page.reset();
}

}  // namespace viduvurar::storage
