// LoadAheadThread: a thread of one scan's own that loads the scan's next
// batch of pages through the buffer pool while the scan reads the current
// one, so that a scan past the cache authenticates and decrypts on two
// processors.
//
// A posted batch is cut into groups of at most kGroup ids, or of at most
// kLoadBatch where the lane-wise MAC is on and SHA-NI streams are missing
// (a group of kGroup is too few frames for a lane pass; one of kLoadBatch
// is one pass), split evenly, so the claim word's group count and the
// batch's id count give every group's ids. The thread and the owner
// (the scan's thread, when it needs the batch: settle) both take groups
// until none is left, so the owner never waits idle for work it could do,
// and a late or busy thread never stalls a scan: whatever is not taken up,
// the owner loads. Claims go through one word holding the batch's number,
// its group count and the next group, so a claim of a batch that was
// settled and replaced fails instead of reading the new batch's fields
// half-written; the owner rewrites a batch only after every claimed group
// is done.
//
// Invariants:
// - at most one batch is posted; its ids are chosen by the owner, which
//   alone decides what is worth loading: the thread reads nothing of the
//   snapshot, only the pool, the batch's ids and the pages it loads;
// - every group of a batch is loaded exactly once;
// - the loaded pages are a prefetch, loaded as BufferPool::get_or_load
//   loads them (authenticated, decrypted, checksummed, structure-checked,
//   entered in the cache); a failed load leaves its slot empty, and the
//   owner's one-page path reports why. Nothing is served without the
//   owner's own identity check; nothing here charges a read budget or
//   reads a cancellation token;
// - the owner takes the pages (settle) or drops them (abandon) before it
//   posts again; the destructor drops a posted batch (waiting for groups in
//   progress), then stops and joins the thread;
// - the thread waits awake for a while between batches (a batch takes tens
//   of microseconds, and waking a sleeping thread costs as much), then
//   asleep until the next post or the stop.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "storage/buffer/pool.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::storage {

using HeldPages = std::vector<std::pair<PageId, SharedPage>>;

// Loads `ids` (at most kLoadBatch) through `pool` into `out` (pages whose
// load failed left out), then, level by level, the pages the loaded
// overflow pages link to that `wanted` accepts (never one already in `out`
// or twice in a level), until `out` holds `max_pages`.
template <class Wanted>
void load_chain_levels(BufferPool& pool, std::span<const PageId> ids, HeldPages& out, std::size_t max_pages,
                       const Wanted& wanted) {
  std::array<PageId, kLoadBatch> level{};
  std::size_t count = std::min(ids.size(), kLoadBatch);
  std::copy_n(ids.begin(), count, level.begin());
  std::array<SharedPage, kLoadBatch> loaded;
  while (count > 0 && out.size() < max_pages) {
    count = std::min(count, max_pages - out.size());
    for (std::size_t k = 0; k < count; ++k) loaded[k] = nullptr;
    pool.get_or_load(std::span<const PageId>(level.data(), count), std::span(loaded.data(), count));
    std::array<PageId, kLoadBatch> next{};
    std::size_t next_count = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (!loaded[k]) continue;
      const ConstPageSpan b = loaded[k]->span();
      const PageId link = Page::link(b);
      out.emplace_back(level[k], std::move(loaded[k]));
      if (Page::page_type(b) != static_cast<std::uint16_t>(PageType::Overflow)) continue;
      if (next_count == next.size() || !wanted(link)) continue;
      const auto end = next.begin() + static_cast<std::ptrdiff_t>(next_count);
      const bool held = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == link; });
      if (!held && std::find(next.begin(), end, link) == end) next[next_count++] = link;
    }
    level = next;
    count = next_count;
  }
}

class LoadAheadThread {
 public:
  using Held = HeldPages;
  // Ids a batch names at most, ids a group loads together (the SHA-NI
  // page MAC tags frames in streams of three) unless the groups of
  // kLoadBatch above apply, and the pages a group holds at most, the pages
  // its chains link to included. kMaxGroups counts groups of kGroup.
  static constexpr std::size_t kMaxIds = 2 * kLoadBatch;
  static constexpr std::size_t kGroup = 6;
  static constexpr std::size_t kMaxGroups = (kMaxIds + kGroup - 1) / kGroup;
  static constexpr std::size_t kGroupMaxPages = 32;

  // Whether a scan may load ahead on a thread of its own: two processors
  // or more to run on, and the switch on (tests and timing turn it off for
  // the process; VIDUVURAR_LOAD_AHEAD_THREAD=0 in the environment does so
  // for good).
  static bool available() noexcept;
  static void set_disabled(bool disabled) noexcept;
  // `loader`, started now if it was not yet; null when no thread can be had.
  static LoadAheadThread* started(std::unique_ptr<LoadAheadThread>& loader) noexcept;

  LoadAheadThread();  // throws std::system_error when no thread can be had
  ~LoadAheadThread();
  LoadAheadThread(const LoadAheadThread&) = delete;
  LoadAheadThread& operator=(const LoadAheadThread&) = delete;

  bool posted() const noexcept { return posted_; }
  // The posted batch's tag (the owner's, to know the batch again).
  std::uint64_t tag() const noexcept { return tag_; }

  // Posts `ids` (at most kMaxIds; none posted): each loaded through
  // `pool`; with `follow_links` also the pages that loaded overflow pages
  // link to, level by level, below `high_water_mark`, up to kGroupMaxPages
  // a group.
  void post(BufferPool& pool, std::span<const PageId> ids, bool follow_links, PageId high_water_mark,
            std::uint64_t tag) noexcept;
  // The posted batch's pages, the owner loading what is left, swapped into
  // `out` (its old contents dropped): without `follow_links` one entry per
  // id in order, empty where the load failed; with it the pages loaded.
  void settle(Held& out) noexcept;
  // Drops the posted batch, if any: groups not taken up are not loaded.
  void abandon() noexcept;

 private:
  // The claim word: batch number (32 bits), group count (16), next group (16).
  static constexpr std::uint64_t claim_word(std::uint32_t batch, std::size_t groups, std::size_t next) noexcept {
    return (std::uint64_t{batch} << 32) | (std::uint64_t(groups) << 16) | std::uint64_t(next);
  }
  // A group of the current batch, or -1 when none is left.
  int claim() noexcept;
  void load_group(std::size_t group) noexcept;
  // The owner: no more claims of the posted batch; waits for the claimed
  // groups to be done.
  void close_and_wait() noexcept;
  void run() noexcept;

  // The batch: written by the owner before its claim word is published,
  // read by claimers of that word's groups.
  BufferPool* pool_ = nullptr;
  std::array<PageId, kMaxIds> ids_{};
  std::size_t count_ = 0;
  bool follow_links_ = false;
  PageId high_water_mark_ = 0;
  std::array<Held, kMaxGroups> group_pages_;  // each written by its group's claimer

  // The owner's.
  bool posted_ = false;
  std::uint64_t tag_ = 0;
  std::uint32_t batch_ = 0;

  std::atomic<std::uint64_t> claim_{0};
  std::atomic<std::uint32_t> done_{0};   // groups of the current batch done
  std::atomic<std::uint32_t> posts_{0};  // bumped by each post and by the stop
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace viduvurar::storage
