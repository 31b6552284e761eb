/*
 * Rewrites the model id in a region's row and, when the id really changed, tells the region's
 * listeners. The token and the new id are checked before the operation guard is taken; the lookup,
 * the refusals and the UPDATE then run under it. The connection is closed before the guard is
 * released, on success and on failure alike.
 */
#include "python/memory/reclassify.hpp"

#include <optional>
#include <string>

#include "memory/frame.hpp"
#include "memory/region_row.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::python {

using memory::MemError;

Result<void, MemError> reclassify_region_model(memory::MemoryEngine& engine, std::string_view name,
                                               std::string_view model_id) {
  const std::shared_ptr<storage::Database>& db = engine.database();
  const CancelTokenRef token = memory::current_token(*db);
  VIDU_TRY(memory::check_cancel(token));
  const std::string lowered = memory::lower_name(name);
  const std::string new_model = VIDU_TRY(memory::check_model_id(model_id));
  memory::OperationGuard guard(db);
  memory::ConnectionPtr c;
  // The lambda catches the early returns of VIDU_TRY, so a failed step still reaches the reset and
  // release below.
  Result<void, MemError> result = [&]() -> Result<void, MemError> {
    c = VIDU_TRY(memory::open_connection(db));
    const std::optional<memory::RegionRow> row = VIDU_TRY(memory::find_region_row(*c, lowered));
    if (!row) return Err{MemError::region_not_found(lowered)};
    const auto region_id = static_cast<std::uint64_t>(row->id);
    if (db->region_in_use(region_id)) return Err{MemError(storage::StorageError::region_in_use(region_id))};
    if (const std::optional<memory::ReembedMark> mark = VIDU_TRY(memory::read_reembed_mark(*c, row->id))) {
      return Err{
          MemError::msg("region '{}' is part-way through a re-embed to '{}'; finish or resume that with "
                        "reembed_region before "
                        "relabelling it",
                        lowered, mark->to_model)};
    }
    VIDU_TRY(memory::check_cancel(token));
    const sql::Value params[] = {sql::Value::text(new_model), sql::Value::integer(row->id)};
    VIDU_TRY(memory::execute(*c, "UPDATE memory_regions SET model_id = $1 WHERE id = $2", params));
    // The UPDATE runs even for an equal id, but only a different one detaches handles. The
    // listener results go to the guard's pending list, whose borrow ends with this block, before
    // the release.
    if (new_model != row->model_id) {
      std::vector<storage::ListenerResult> detached = db->notify_region_listeners(region_id);
      auto borrow = guard.pending().borrow();
      borrow.append(std::move(detached));
    }
    return {};
  }();
  c.reset();
  guard.release();
  return result;
}

}  // namespace viduvurar::python
