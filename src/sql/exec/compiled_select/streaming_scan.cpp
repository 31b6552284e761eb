/*
 * Opens a full scan of one table and gives its rows on demand. The opening function plans the
 * statement, opens the table and seeks the cursor, then moves snapshot, plan and cursor into the
 * stream. A call of next loads the cursor's page into the snapshot, reads the entry, steps the
 * cursor and only then decodes, going on until an entry yields a row or the scan ends.
 */
#include "sql/exec/compiled_select/streaming_scan.hpp"

#include "common/bytes.hpp"
#include "sql/eval/run_parameters.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/format.hpp"
#include "storage/page/leaf_node.hpp"

namespace viduvurar::exec {

// Members are initialised in declaration order, so the tally and the token read snapshot_ after
// the argument has been moved into it.
TrivialRowStream::TrivialRowStream(storage::ReadTxn snapshot, ScanPlan plan, storage::Cursor cursor)
    : snapshot_(std::move(snapshot)),
      plan_(std::move(plan)),
      cursor_(std::move(cursor)),
      tally_(snapshot_.attach_read_counters(), snapshot_.manager().entries_read()),
      token_(snapshot_.cancel()) {}

Result<std::optional<plan::Row>, sql::SqlError> TrivialRowStream::next() {
  using storage::ValueType;
  if (finished_) return std::optional<plan::Row>();
  const CancelToken* token = token_.get();
  storage::ReadPageSource source(snapshot_);
  for (;;) {
    if (token && token->is_cancelled()) return Err{sql::SqlError::interrupted()};
    if (!cursor_.on_cell) {
      finished_ = true;
      return std::optional<plan::Row>();
    }
    tally_.count();
    VIDU_TRY(snapshot_.load_page(cursor_.leaf));
    const storage::PageBuf* page = storage::page_map_get(snapshot_.pages(), cursor_.leaf);
    if (page == nullptr) return Err{sql::SqlError(storage::StorageError::page_out_of_bounds(cursor_.leaf))};
    const storage::ConstPageSpan body = page->span();
    const std::size_t count = storage::Page::cell_count(body);
    if (cursor_.index >= count) return Err{sql::SqlError(storage::StorageError::database_corrupted())};
    const storage::LeafCell cell = storage::leaf_cell_at(body, cursor_.index);
    // The page stays in the snapshot's map, so an inline value is read in place.
    ByteView value;
    bool ready = false;
    if (cell.value_type == ValueType::Overflow) {
      if (cell.value.size() < storage::kOverflowRefSize)
        return Err{sql::SqlError(storage::StorageError::corrupt_overflow_chain("overflow reference too short"))};
      // The bytes go into a member because value is only a view and must stay valid beyond this
      // block, up to the decoding below.
      value_ = VIDU_TRY(snapshot_.read_overflow(load_le32(cell.value.data()), load_le32(cell.value.data() + 4)));
      value = value_;
      ready = true;
    } else if (cell.value_type == ValueType::Inline) {
      VIDU_TRY(storage::charge_value_read(snapshot_.budget(), cell.value.size()));
      value = cell.value;
      ready = true;
    }
    // With 3 cells, indexes 0 and 1 step within the leaf and index 2 goes on to the next one.
    if (std::size_t{cursor_.index} + 1 < count) {
      ++cursor_.index;
    } else {
      VIDU_TRY(cursor_.next_leaf(source));
    }
    // Decoding after the step keeps an undecodable entry from failing every later call. An entry
    // that is neither inline nor overflow leaves ready false, and the loop goes on.
    if (ready) return std::optional<plan::Row>(VIDU_TRY(trivial_output_row(plan_, cell.key, value, eval::kNoParameters, token)));
  }
}

Result<TrivialStreamAnswer, sql::SqlError> select_plan_streaming_scan(const SelectPlan& /*plan*/,
                                                                      storage::ReadTxn snapshot,
                                                                      const catalog::Catalog& catalog,
                                                                      const sql::Statement& statement) {
  std::optional<TrivialSelectPlan> trivial = plan_trivial_select(catalog, statement);
  if (!trivial) {
    TrivialStreamAnswer back;
    back.declined.emplace(std::move(snapshot));
    return back;
  }
  if (is_cancelled(snapshot.cancel())) return Err{sql::SqlError::interrupted()};
  const storage::TableEntry entry = VIDU_TRY(snapshot.open_table(trivial->table_name));
  storage::ReadPageSource source(snapshot);
  storage::Cursor cursor = VIDU_TRY(storage::Cursor::seek(source, entry.root, ByteView()));
  // The unchecked dereferences rely on plan_trivial_select having accepted the statement as a
  // single SELECT block, so this must stay below the decline.
  const sql::SelectStmt& block = *statement.as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
  ScanPlan plan = trivial_scan_plan(std::move(*trivial), block);
  TrivialStreamAnswer out;
  // The snapshot moves only now, once the table lookup and the seek through source have finished
  // with it.
  out.stream = std::make_unique<TrivialRowStream>(std::move(snapshot), std::move(plan), std::move(cursor));
  return out;
}

}  // namespace viduvurar::exec
