#include "sql/exec/select/parallel_leaf_scan.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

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

// Scans pages [run.page, end) from run.cell. Without `overflow` (a pool
// worker) an overflow cell pauses the run at that cell.
template <class ReadOverflow>
void scan_pages(std::span<const SharedPage> pages, std::size_t end, const StoredRowArguments& args,
                const CancelTokenRef& cancel, const storage::ReadBudgetRef& budget, ChunkRun& run,
                ReadOverflow* overflow) {
  run.paused = false;
  for (; run.page < end; ++run.page, run.cell = 0) {
    if (run.cell == 0 && is_cancelled(cancel)) {
      run.error = sql::SqlError::interrupted();
      return;
    }
    const ConstPageSpan b = pages[run.page]->span();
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
        if (auto charged = storage::charge_value_read(budget, cell.value.size()); !charged.ok()) {
          run.error = sql::SqlError::storage(std::move(charged).error());
          return;
        }
        folded = update_group_aggregates(args, cell.key, cell.value, run.states, run.deferred);
      } else {
        VIDU_ASSERT(cell.value.size() >= storage::kOverflowRefSize, "an overflow reference holds at least 8 bytes");
        const std::vector<std::uint8_t> key(cell.key.begin(), cell.key.end());
        auto value = (*overflow)(load_le32(cell.value.data()), load_le32(cell.value.data() + 4));
        if (!value.ok()) {
          run.error = sql::SqlError::storage(std::move(value).error());
          return;
        }
        folded = update_group_aggregates(args, ByteView(key), ByteView(value.value()), run.states, run.deferred);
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
  const std::vector<SharedPage> pages = VIDU_TRY(snapshot.collect_tree_pages(tree));
  storage::ScanTally tally(snapshot.attach_read_counters(), snapshot.manager().entries_read());
  const StoredRowArguments args = plan.stored_arguments();
  auto read_overflow = [&](storage::PageId first, std::uint32_t length) {
    return storage::read_overflow_value([&](storage::PageId id) { return snapshot.load_page(id); },
                                        [&](storage::PageId id) { return storage::page_map_get(snapshot.pages(), id); },
                                        first, length, cancel, budget);
  };
  using Overflow = decltype(read_overflow);

  const bool parallel = pages.size() >= kParallelMinLeaves && oneapi::tbb::this_task_arena::max_concurrency() >= 2;
  const std::size_t chunk_pages = kLeavesPerChunk;
  const std::size_t chunk_count = parallel ? (pages.size() + chunk_pages - 1) / chunk_pages : 1;
  std::vector<ChunkRun> runs(chunk_count);
  for (std::size_t c = 0; c < chunk_count; ++c) {
    runs[c].states = init_aggregate_states(plan.specs);
    runs[c].deferred.resize(plan.specs.size());
    runs[c].page = parallel ? c * chunk_pages : 0;
  }
  auto chunk_end = [&](std::size_t c) { return parallel ? std::min(pages.size(), (c + 1) * chunk_pages) : pages.size(); };
  if (parallel) {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, chunk_count, 1),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t c = r.begin(); c != r.end(); ++c)
                                  scan_pages<Overflow>(pages, chunk_end(c), args, cancel, budget, runs[c], nullptr);
                              });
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
