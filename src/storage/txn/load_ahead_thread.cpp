#include "storage/txn/load_ahead_thread.hpp"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>

#include "storage/crypto/kernel_switch.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/sha256_streams.hpp"


namespace viduvurar::storage {

namespace {

std::atomic<bool> disabled{false};

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `done(value)` holds for `word`: awake for a while, then
// asleep until the word changes.
template <class T, class Done>
T wait_until(const std::atomic<T>& word, const Done& done) noexcept {
  for (int spin = 0; spin < 8192; ++spin) {
    const T seen = word.load(std::memory_order_acquire);
    if (done(seen)) return seen;
    relax();
  }
  for (;;) {
    const T seen = word.load(std::memory_order_acquire);
    if (done(seen)) return seen;
    word.wait(seen, std::memory_order_acquire);
  }
}

// The ids one group of a batch posted now loads together, at most: kGroup,
// a multiple of the interleaved SHA-NI streams; where those are missing
// and the lane-wise MAC is on, a full load batch, which that MAC tags in
// one pass (a group of kGroup, too few for a pass, would tag its frames
// one at a time).
std::size_t group_size_for_post() noexcept {
  if (!sha256_streams_supported() && page_mac_batch_in_lanes(kLoadBatch)) return kLoadBatch;
  return LoadAheadThread::kGroup;
}

// The groups of a posted batch split its `count` ids evenly: group `g` of
// `groups` starts at g * span and holds up to `span` ids, span being the
// count over the groups rounded up (never more than the size the post
// chose, so each group fits a load batch).
std::size_t group_span(std::size_t count, std::size_t groups) noexcept {
  return groups == 0 ? 0 : (count + groups - 1) / groups;
}

}  // namespace

bool LoadAheadThread::available() noexcept {
  // The pool's view of the processors honours the process's affinity.
  static const bool several = oneapi::tbb::this_task_arena::max_concurrency() >= 2;
  static const bool off = kernel_switched_off("VIDUVURAR_LOAD_AHEAD_THREAD");
  return several && !off && !disabled.load(std::memory_order_relaxed);
}

void LoadAheadThread::set_disabled(bool off) noexcept { disabled.store(off, std::memory_order_relaxed); }

LoadAheadThread* LoadAheadThread::started(std::unique_ptr<LoadAheadThread>& loader) noexcept {
  if (!loader) {
    try {
      loader = std::make_unique<LoadAheadThread>();
    } catch (...) {
      return nullptr;  // no thread to be had: the scan loads on its own
    }
  }
  return loader.get();
}

LoadAheadThread::LoadAheadThread() : thread_([this] { run(); }) {
  for (Held& held : group_pages_) held.reserve(kGroupMaxPages);
}

LoadAheadThread::~LoadAheadThread() {
  abandon();
  stop_.store(true, std::memory_order_release);
  posts_.fetch_add(1, std::memory_order_release);
  posts_.notify_one();
  thread_.join();
}

void LoadAheadThread::post(BufferPool& pool, std::span<const PageId> ids, bool follow_links,
                           PageId high_water_mark, std::uint64_t tag) noexcept {
  pool_ = &pool;
  count_ = std::min(ids.size(), kMaxIds);
  std::copy_n(ids.begin(), count_, ids_.begin());
  follow_links_ = follow_links;
  high_water_mark_ = high_water_mark;
  tag_ = tag;
  posted_ = true;
  done_.store(0, std::memory_order_relaxed);
  const std::size_t group = group_size_for_post();
  claim_.store(claim_word(++batch_, (count_ + group - 1) / group, 0), std::memory_order_release);
  posts_.fetch_add(1, std::memory_order_release);
  posts_.notify_one();
}

int LoadAheadThread::claim() noexcept {
  std::uint64_t word = claim_.load(std::memory_order_acquire);
  for (;;) {
    const std::size_t groups = (word >> 16) & 0xffff;
    const std::size_t next = word & 0xffff;
    if (next >= groups) return -1;
    if (claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
      return static_cast<int>(next);
  }
}

void LoadAheadThread::load_group(std::size_t group) noexcept {
  Held& out = group_pages_[group];
  out.clear();
  try {
    // The claim word keeps its group count until the batch is settled or
    // dropped, which waits for this group.
    const std::size_t span = group_span(count_, (claim_.load(std::memory_order_acquire) >> 16) & 0xffff);
    const std::size_t first = group * span;
    if (first >= count_) return;
    const std::span<const PageId> ids(ids_.data() + first, std::min(span, count_ - first));
    if (!follow_links_) {
      std::array<SharedPage, kLoadBatch> loaded;
      pool_->get_or_load(ids, std::span(loaded.data(), ids.size()));
      for (std::size_t k = 0; k < ids.size(); ++k) out.emplace_back(ids[k], std::move(loaded[k]));
      return;
    }
    load_chain_levels(*pool_, ids, out, kGroupMaxPages,
                      [&](PageId id) { return id != 0 && id < high_water_mark_; });
  } catch (...) {
    // A prefetch: what it could not load, the owner loads itself.
    out.clear();
  }
}

void LoadAheadThread::close_and_wait() noexcept {
  std::uint64_t word = claim_.load(std::memory_order_acquire);
  std::size_t claimed = 0;
  for (;;) {
    const std::size_t groups = (word >> 16) & 0xffff;
    claimed = word & 0xffff;
    if (claimed >= groups) break;
    // No group left to take: the rest are not loaded.
    if (claim_.compare_exchange_weak(word, (word & ~std::uint64_t{0xffff}) | groups, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      break;
  }
  const auto wanted = static_cast<std::uint32_t>(std::min(claimed, (word >> 16) & 0xffff));
  wait_until(done_, [&](std::uint32_t done) { return done >= wanted; });
}

void LoadAheadThread::settle(Held& out) noexcept {
  out.clear();
  if (!posted_) return;
  // Whatever the thread has not taken up, loaded here.
  for (int group = claim(); group >= 0; group = claim()) {
    load_group(static_cast<std::size_t>(group));
    done_.fetch_add(1, std::memory_order_release);
  }
  close_and_wait();
  const std::size_t groups = (claim_.load(std::memory_order_acquire) >> 16) & 0xffff;
  for (std::size_t g = 0; g < groups; ++g) {
    for (auto& entry : group_pages_[g]) out.push_back(std::move(entry));
    group_pages_[g].clear();
  }
  posted_ = false;
}

void LoadAheadThread::abandon() noexcept {
  if (!posted_) return;
  close_and_wait();
  for (Held& held : group_pages_) held.clear();
  posted_ = false;
}

void LoadAheadThread::run() noexcept {
  std::uint32_t seen = 0;
  for (;;) {
    seen = wait_until(posts_, [&](std::uint32_t posts) { return posts != seen; });
    if (stop_.load(std::memory_order_acquire)) return;
    for (int group = claim(); group >= 0; group = claim()) {
      load_group(static_cast<std::size_t>(group));
      done_.fetch_add(1, std::memory_order_release);
      done_.notify_one();
    }
  }
}

}  // namespace viduvurar::storage
