#include "sql/exec/select/parallel_leaf_scan.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <array>

#include "common/pool_handoff.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/txn/overflow.hpp"

namespace viduvurar::exec {

namespace {

using storage::ConstPageSpan;
using storage::LeafCell;
using storage::Page;
using storage::SharedPage;
using storage::ValueType;

inline constexpr std::size_t kCellPoll = 256;

// Where a chunk stands: its states, the first error, and, when a worker
// met an overflow value, the cell the calling thread carries on from.
struct ChunkRun {
  std::vector<AggregateState> states;
  std::vector<std::optional<sql::SqlError>> deferred;
  std::optional<sql::SqlError> error;
  std::size_t page = 0;  // absolute page index of the next cell
  std::size_t cell = 0;
  bool paused = false;
  std::uint64_t cells = 0;
};

// Leaves [first, first + count) of a scan, loaded in one batch by the
// thread scanning them (each slot emptied when its leaf is taken).
struct LeavesAhead {
  std::size_t first = 0;
  std::size_t count = 0;
  std::array<SharedPage, storage::kLoadBatch> pages;
};

// The leaves of one scan, by position: pages the snapshot collected, or
// page ids fetched through the buffer pool by whichever thread scans them
// (bounds, identity and page type checked), which lets pool threads load
// and decrypt leaves side by side.
class LeafSource {
 public:
  LeafSource(storage::ReadTxn& snapshot, std::vector<SharedPage> pages)
      : snapshot_(snapshot), pages_(std::move(pages)), count_(pages_.size()) {}
  LeafSource(storage::ReadTxn& snapshot, std::vector<storage::PageId> ids)
      : snapshot_(snapshot), ids_(std::move(ids)), count_(ids_.size()) {}

  std::size_t size() const noexcept { return count_; }

  Result<SharedPage, storage::StorageError> leaf(std::size_t i) const {
    if (ids_.empty()) return pages_[i];
    const storage::PageId id = ids_[i];
    if (id >= snapshot_.high_water_mark()) return Err{storage::StorageError::page_out_of_bounds(id)};
    return checked_leaf(VIDU_TRY(snapshot_.manager().fetch_page(id)), id);
  }

  // Leaf i, taking the leaves [i, end) of a scanning thread's range into
  // `ahead` a batch at a time (one lane-wise MAC pass for the pool's
  // misses); a leaf the batch did not load is fetched alone, which
  // reports why.
  Result<SharedPage, storage::StorageError> leaf(std::size_t i, std::size_t end, LeavesAhead& ahead) const {
    if (ids_.empty()) return pages_[i];
    if (!storage::batch_loads_pay()) return leaf(i);
    if (i < ahead.first || i >= ahead.first + ahead.count) {
      ahead.first = i;
      ahead.count = 0;
      std::array<storage::PageId, storage::kLoadBatch> ids;
      for (std::size_t k = i; k < end && ahead.count < ids.size(); ++k) {
        if (ids_[k] >= snapshot_.high_water_mark()) break;
        ids[ahead.count++] = ids_[k];
      }
      ahead.pages.fill(nullptr);
      snapshot_.manager().pool().get_or_load(std::span<const storage::PageId>(ids.data(), ahead.count),
                                             std::span(ahead.pages.data(), ahead.count));
    }
    if (i < ahead.first + ahead.count) {
      if (SharedPage page = std::move(ahead.pages[i - ahead.first])) return checked_leaf(std::move(page), ids_[i]);
    }
    return leaf(i);
  }

 private:
  Result<SharedPage, storage::StorageError> checked_leaf(SharedPage page, storage::PageId id) const {
    const ConstPageSpan b = page->span();
    if (!storage::page_identity_ok(b, id, snapshot_.snapshot_txn()))
      return Err{storage::StorageError::database_corrupted()};
    if (Page::page_type(b) != static_cast<std::uint16_t>(storage::PageType::Leaf))
      return Err{storage::StorageError::invalid_page_type(Page::page_type(b), id)};
    return page;
  }

  storage::ReadTxn& snapshot_;
  std::vector<SharedPage> pages_;
  std::vector<storage::PageId> ids_;
  std::size_t count_;
};

// The leaf page ids of a tree in key order, reading only its branch pages:
// leaves all lie at the depth of the leftmost one.
Result<std::vector<storage::PageId>, storage::StorageError> leaf_page_ids(storage::ReadTxn& snapshot,
                                                                          std::string_view tree) {
  const storage::TableEntry entry = VIDU_TRY(snapshot.open_table(tree));
  std::size_t depth = 0;
  for (storage::PageId id = entry.root;; ++depth) {
    if (is_cancelled(snapshot.cancel())) return Err{storage::StorageError::interrupted()};
    if (depth > 64) return Err{storage::StorageError::database_corrupted()};
    const SharedPage page = VIDU_TRY(snapshot.page_bytes(id));
    const std::uint16_t type = Page::page_type(page->span());
    if (type == static_cast<std::uint16_t>(storage::PageType::Leaf)) break;
    if (type != static_cast<std::uint16_t>(storage::PageType::Branch))
      return Err{storage::StorageError::invalid_page_type(type, id)};
    id = storage::branch_child_at(page->span(), 0);
  }
  std::vector<storage::PageId> leaves;
  std::vector<std::pair<storage::PageId, std::size_t>> stack{{entry.root, 0}};
  storage::PageBitSet visited;
  while (!stack.empty()) {
    const auto [id, level] = stack.back();
    stack.pop_back();
    if (!visited.insert(id)) return Err{storage::StorageError::database_corrupted()};
    if (level == depth) {
      leaves.push_back(id);
      continue;
    }
    if (is_cancelled(snapshot.cancel())) return Err{storage::StorageError::interrupted()};
    const SharedPage page = VIDU_TRY(snapshot.page_bytes(id));
    const ConstPageSpan b = page->span();
    if (Page::page_type(b) != static_cast<std::uint16_t>(storage::PageType::Branch))
      return Err{storage::StorageError::invalid_page_type(Page::page_type(b), id)};
    stack.emplace_back(Page::link(b), level + 1);
    for (std::size_t i = Page::cell_count(b); i-- > 0;) stack.emplace_back(storage::branch_child_at(b, i), level + 1);
  }
  return leaves;
}

// Scans leaves [run.page, end) from run.cell. Without `overflow` (a pool
// worker) an overflow cell pauses the run at that cell.
template <class ReadOverflow>
void scan_pages(const LeafSource& leaves, std::size_t end, const StoredRowArguments& args,
                const CancelTokenRef& cancel, const storage::ReadBudgetRef& budget, ChunkRun& run,
                ReadOverflow* overflow) {
  run.paused = false;
  LeavesAhead ahead;
  for (; run.page < end; ++run.page, run.cell = 0) {
    if (run.cell == 0 && is_cancelled(cancel)) {
      run.error = sql::SqlError::interrupted();
      return;
    }
    auto fetched = leaves.leaf(run.page, end, ahead);
    if (!fetched.ok()) {
      run.error = sql::SqlError::storage(std::move(fetched).error());
      return;
    }
    const SharedPage page = std::move(fetched).value();
    const ConstPageSpan b = page->span();
    // A pool worker charges the shared budget once per leaf (each value
    // still checked against the per-value limit), so that the workers do
    // not contend on its counter for every cell.
    std::uint64_t pending = 0;
    auto settle = [&]() -> Result<void, storage::StorageError> {
      const std::uint64_t n = std::exchange(pending, 0);
      return n == 0 ? Result<void, storage::StorageError>() : storage::charge_value_read(budget, n);
    };
    auto charge = [&](std::uint64_t size) -> Result<void, storage::StorageError> {
      if (overflow || !budget) return storage::charge_value_read(budget, size);
      if (size > budget->max_value())
        return Err{storage::StorageError::read_budget_exceeded(size, budget->max_value(), budget->remaining())};
      pending += size;
      return {};
    };
    struct Settle {
      decltype(settle)& f;
      ChunkRun& run;
      ~Settle() {
        if (auto r = f(); !r.ok() && !run.error) run.error = sql::SqlError::storage(std::move(r).error());
      }
    } settle_at_exit{settle, run};
    const std::size_t n = Page::cell_count(b);
    for (; run.cell < n; ++run.cell) {
      const LeafCell cell = storage::leaf_cell_at(b, run.cell);
      if (cell.value_type == ValueType::Overflow && !overflow) {
        run.paused = true;
        return;
      }
      ++run.cells;
      if ((run.cells % kCellPoll) == 0 && is_cancelled(cancel)) {
        run.error = sql::SqlError::interrupted();
        return;
      }
      if (cell.value_type == ValueType::Tombstone) continue;
      Result<void, sql::SqlError> folded;
      if (cell.value_type == ValueType::Inline) {
        if (auto charged = charge(cell.value.size()); !charged.ok()) {
          run.error = sql::SqlError::storage(std::move(charged).error());
          return;
        }
        folded = update_group_aggregates(args, cell.key, cell.value, run.states, run.deferred);
      } else {
        VIDU_ASSERT(cell.value.size() >= storage::kOverflowRefSize, "an overflow reference holds at least 8 bytes");
        auto value = (*overflow)(b, run.cell);
        if (!value.ok()) {
          run.error = sql::SqlError::storage(std::move(value).error());
          return;
        }
        folded = update_group_aggregates(args, value->key, value->value, run.states, run.deferred);
      }
      if (!folded.ok()) {
        ++run.cell;
        run.error = std::move(folded).error();
        return;
      }
    }
  }
}

}  // namespace

Result<ChunkedStates, sql::SqlError> parallel_aggregate_scan(storage::ReadTxn& snapshot, std::string_view tree,
                                                             const AggregateScanPlan& plan) {
  const CancelTokenRef cancel = snapshot.cancel();
  const storage::ReadBudgetRef budget = snapshot.budget();
  // A read view of an uncommitted writer reads through its own page map.
  const LeafSource pages = snapshot.has_overlay() ? LeafSource(snapshot, VIDU_TRY(snapshot.collect_tree_pages(tree)))
                                                  : LeafSource(snapshot, VIDU_TRY(leaf_page_ids(snapshot, tree)));
  storage::ScanTally tally(snapshot.attach_read_counters(), snapshot.manager().entries_read());
  const StoredRowArguments args = plan.stored_arguments();
  // Overflow values are read on the calling thread, through the page map,
  // the chains of a leaf's next values loaded ahead in batches.
  // The key and value are gathered into buffers reused from entry to entry
  // (the answer views them until the next call).
  storage::ReadPageSource chains(snapshot);
  storage::OverflowScratch scratch;
  struct Entry {
    ByteView key, value;
  };
  auto read_overflow = [&](ConstPageSpan leaf, std::size_t cell) -> Result<Entry, storage::StorageError> {
    scratch.done_with_entry();
    const LeafCell at = storage::leaf_cell_at(leaf, cell);
    scratch.key.assign(at.key.begin(), at.key.end());
    chains.load_chains_ahead(leaf, cell);
    VIDU_TRY(storage::read_overflow_value_into([&](storage::PageId id) { return chains.load(id); },
                                               [&](storage::PageId id) { return chains.get(id); },
                                               load_le32(at.value.data()), load_le32(at.value.data() + 4), cancel,
                                               budget, scratch.value));
    return Entry{ByteView(scratch.key), ByteView(scratch.value)};
  };
  using Overflow = decltype(read_overflow);

  const bool parallel = pages.size() >= kParallelMinLeaves && oneapi::tbb::this_task_arena::max_concurrency() >= 2;
  const std::size_t chunk_pages = kLeavesPerChunk;
  const std::size_t chunk_count = parallel ? (pages.size() + chunk_pages - 1) / chunk_pages : 1;
  auto fresh_run = [&](std::size_t c) {
    ChunkRun run;
    run.states = init_aggregate_states(plan.specs);
    run.deferred.resize(plan.specs.size());
    run.page = parallel ? c * chunk_pages : 0;
    return run;
  };
  std::vector<ChunkRun> runs(chunk_count);
  if (!parallel) runs.front() = fresh_run(0);
  auto chunk_end = [&](std::size_t c) { return parallel ? std::min(pages.size(), (c + 1) * chunk_pages) : pages.size(); };
  if (parallel) {
    pool_handoff_release(&runs);
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, chunk_count, 1),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                pool_handoff_acquire(&runs);
                                for (std::size_t c = r.begin(); c != r.end(); ++c) {
                                  // Built on the worker, written back once: no two threads
                                  // update neighbouring memory per row.
                                  ChunkRun run = fresh_run(c);
                                  scan_pages<Overflow>(pages, chunk_end(c), args, cancel, budget, run, nullptr);
                                  runs[c] = std::move(run);
                                }
                                pool_handoff_release(&runs);
                              });
    pool_handoff_acquire(&runs);
  }
  std::uint64_t cells = 0;
  std::optional<sql::SqlError> failure;
  for (std::size_t c = 0; c < chunk_count && !failure; ++c) {
    ChunkRun& run = runs[c];
    if (!parallel || run.paused) scan_pages(pages, chunk_end(c), args, cancel, budget, run, &read_overflow);
    if (run.error) failure = std::move(run.error);
  }
  for (const ChunkRun& run : runs) cells += run.cells;
  for (std::uint64_t i = 0; i < cells; ++i) tally.count();
  if (failure) return Err{std::move(*failure)};
  ChunkedStates merged{std::move(runs.front().states), std::move(runs.front().deferred)};
  for (std::size_t c = 1; c < chunk_count; ++c)
    for (std::size_t i = 0; i < merged.states.size(); ++i) {
      if (merged.errors[i]) continue;
      if (runs[c].deferred[i]) {
        merged.errors[i] = std::move(runs[c].deferred[i]);
        continue;
      }
      merge_aggregate_state(merged.states[i], std::move(runs[c].states[i]));
    }
  return merged;
}

}  // namespace viduvurar::exec
