/*
 * Answers three read-only questions about the memory store: which regions exist, how many
 * unexpired atoms of a kind a region holds, and whether the schema has the expected columns. Each
 * function takes the current cancel token once and checks it at the start and again before a
 * successful return, with further checks inside the longer loops. Errors pass to the caller as
 * MemError values.
 */
#include "python/memory/engine_reads.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "memory/atom_rows.hpp"
#include "memory/frame.hpp"
#include "memory/read_frame.hpp"
#include "memory/read_limits.hpp"
#include "memory/region_row.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::python {

using memory::MemError;

// One unreadable row or failed key check fails the whole call, so the caller gets the complete
// list or an error, not a partial list.
Result<std::vector<memory::RegionIdentity>, MemError> live_region_identities(memory::MemoryEngine& engine) {
  const std::shared_ptr<storage::Database>& db = engine.database();
  const CancelTokenRef token = memory::current_token(*db);
  VIDU_TRY(memory::check_cancel(token));
  std::vector<memory::RegionIdentity> out;
  {
    // The block limits the guard and the connection to the query and the work on its rows; both
    // are gone before the result is charged below.
    memory::OperationGuard guard(db);
    memory::ConnectionPtr c = VIDU_TRY(memory::open_connection(db));
    memory::QueryResult rows =
        VIDU_TRY(memory::query(*c,
                               "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, "
                               "rsk_slot, rsk_gen FROM memory_regions"));
    out.reserve(rows.rows.size());
    for (const auto& row : rows.rows) {
      VIDU_TRY(memory::check_cancel(token));
      std::string name = VIDU_TRY(memory::expect_text(row.at(0)));
      // The name was read from column 0, so the span starts at `id` and the columns after the name
      // must stay in the order parse_region_row expects.
      const memory::RegionRow parsed =
          VIDU_TRY(memory::parse_region_row(std::span<const sql::Value>(row).subspan(1)));
      if (parsed.encrypted) {
        // Only the outcome of the check matters for the listing, so the wrapped key in the
        // returned record is wiped at once.
        storage::SlotRecord record = VIDU_TRY(memory::check_region_key_slot(*db, name, parsed));
        secure_zero(record.wrapped_key.data(), record.wrapped_key.size());
      }
      out.push_back(memory::RegionIdentity{std::move(name), parsed.embedding_dim, parsed.embedding_metric,
                                           parsed.encrypted, parsed.model_id});
    }
    // The query has no ORDER BY, so the order by name comes from this sort.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    VIDU_TRY(memory::check_cancel(token));
  }
  for (const memory::RegionIdentity& r : out) {
    // Charges the text of each identity, its name and model id, to the result budget; going over
    // it fails the call even though the list is built.
    VIDU_TRY(memory::charge_bytes(memory::BudgetStack::Result, r.name.size()));
    VIDU_TRY(memory::charge_bytes(memory::BudgetStack::Result, r.model_id.size()));
  }
  return out;
}

// A plain region can let SQL count the rows. In an encrypted region a row counts only if its key
// is still usable, so the rows are fetched and their keys examined one by one.
Result<std::uint64_t, MemError> count_atoms_of_kind(memory::MemoryEngine& engine, std::string_view region,
                                                    std::string_view kind) {
  storage::Database& db = *engine.database();
  const CancelTokenRef token = memory::current_token(db);
  VIDU_TRY(memory::check_cancel(token));
  const std::string name = memory::lower_name(region);
  const memory::AttachedRegion handle = VIDU_TRY(engine.attached_region(name));
  // The order fixes the placeholders of both queries: $1 is the region id, $2 the kind and $3 the
  // current time.
  const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::text(std::string(kind)),
                               sql::Value::timestamp(memory::now_micros())};
  // The comparison is strict, so an atom whose expires_at equals the current time is already
  // expired and not counted. A null expires_at means it does not expire.
  constexpr std::string_view kExpiry = " AND (expires_at IS NULL OR expires_at > $3)";
  const std::uint64_t count = VIDU_TRY(memory::read_in_frame(
      engine, name, handle, [&](memory::Connection& c) -> Result<std::uint64_t, MemError> {
        if (handle.encrypted()) {
          memory::QueryResult rows = VIDU_TRY(memory::query(
              c,
              fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND kind = $2{}",
                          handle.table(), kExpiry),
              params));
          if (rows.rows.empty()) return std::uint64_t{0};
          // The 1 and 2 are the positions of key_slot and key_gen in the SELECT above and must
          // change with it.
          const std::vector<memory::KeyEntry> keys = VIDU_TRY(memory::load_atom_keys(db, rows.rows, 1, 2));
          std::uint64_t n = 0;
          for (const memory::KeyEntry& key : keys) {
            VIDU_TRY(memory::check_cancel(token));
            if (key.usable) ++n;
          }
          return n;
        }
        memory::QueryResult rows =
            VIDU_TRY(memory::query(c,
                                   fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND kind = $2{}",
                                               handle.table(), kExpiry),
                                   params));
        // COUNT should give one row with one integer; anything else is reported as an error and
        // not taken as zero.
        if (rows.rows.empty() || rows.rows.front().empty()) {
          return Err{MemError::message("COUNT returned no integer: None")};
        }
        const sql::Value& v = rows.rows.front().front();
        if (!v.is(sql::ValueTag::Integer)) {
          return Err{MemError::msg("COUNT returned no integer: {}", sql::debug_string(v))};
        }
        return static_cast<std::uint64_t>(v.as_int());
      }));
  VIDU_TRY(memory::check_cancel(token));
  return count;
}

// Looks only at memory_regions and only at column names: extra columns are accepted and types are
// not compared. The error names the first missing column in the order of kColumns.
Result<void, MemError> check_memory_schema(const std::shared_ptr<storage::Database>& database) {
  const CancelTokenRef token = memory::current_token(*database);
  VIDU_TRY(memory::check_cancel(token));
  memory::ConnectionPtr c = VIDU_TRY(memory::open_connection(database));
  const std::optional<sql::TableSchema> schema = c->table_schema("memory_regions");
  if (!schema) return Err{MemError::message("memory schema is not present")};
  static constexpr std::string_view kColumns[] = {
      "id",        "name",     "embedding_dim", "embedding_metric", "model_id",
      "encrypted", "rsk_slot", "rsk_gen",       "metadata"};
  for (std::string_view column : kColumns) {
    const bool found = std::any_of(schema->columns.begin(), schema->columns.end(),
                                   [&](const sql::ColumnDef& col) { return col.name == column; });
    if (!found) return Err{MemError::msg("incompatible memory schema: memory_regions lacks '{}'", column)};
  }
  VIDU_TRY(memory::check_cancel(token));
  return {};
}

}  // namespace viduvurar::python
