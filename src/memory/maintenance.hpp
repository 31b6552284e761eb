// MemoryMaintenance: the model-free capability over a database's memory
// store. It works on the stored rows alone (no Embedder, no attached
// handles), so an operator can list, count, fetch, verify and erase memory
// data without the model, and even after a region's content key is gone.
//
// regions() takes no lock and reads no key store; inventory() holds the
// memory-operation lock for its whole pass; the per-region operations hold
// it from the region lookup to the end, plaintext regions included (no
// region use). Listings are sorted by region name in byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/atoms.hpp"
#include "memory/erasure.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/metric.hpp"
#include "memory/region_row.hpp"
#include "memory/verify.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

struct MemoryRegionInfo {
  std::string name;
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;
  bool encrypted = false;
  std::string model_id;
};

// One region of an inventory: exactly one of live_atoms and unavailable.
struct MemoryRegionInventory {
  MemoryRegionInfo region;
  std::optional<std::uint64_t> live_atoms;
  std::optional<std::string> unavailable;
};

class MemoryMaintenance {
 public:
  explicit MemoryMaintenance(std::shared_ptr<storage::Database> database) : database_(std::move(database)) {}

  const std::shared_ptr<storage::Database>& database() const noexcept { return database_; }

  // Every region row, forgotten ones included.
  Result<std::vector<MemoryRegionInfo>, MemError> regions();
  // Every region with its live-atom count, or why it could not be counted.
  Result<std::vector<MemoryRegionInventory>, MemError> inventory();
  // The live, unexpired atoms of one region (RegionForgotten when its key is gone).
  Result<std::uint64_t, MemError> count(std::string_view region);
  // The engine's fetch over the stored rows (kind optional).
  Result<std::vector<AtomHit>, MemError> fetch(std::string_view region, const FetchQuery& query);
  Result<std::vector<std::optional<AtomHit>>, MemError> fetch_by_ids(std::string_view region,
                                                                    std::span<const std::int64_t> ids);
  // The engine's forget from the region row alone; the tables and columns it
  // touches are checked first.
  Result<ErasureReceipt, MemError> forget(std::string_view region, std::span<const std::int64_t> ids, bool force);
  // The engine's verify from the region row alone (the lock held throughout).
  Result<std::vector<AtomAttestation>, MemError> verify(std::string_view region, std::span<const std::int64_t> ids);

 private:
  std::shared_ptr<storage::Database> database_;
};

// The live atoms of a region's shape table at the reference time (sealed:
// only rows whose key is usable, 4096 rows a page).
Result<std::uint64_t, MemError> count_live_atoms(storage::Database& db, Connection& c, std::string_view table,
                                                 std::int64_t region_id, bool encrypted, const CancelTokenRef& token);

// Whether `table` exists with every column of `columns` (exact names):
// "memory maintenance cannot safely erase atoms: required table '{}' is
// missing", "... table '{}' lacks {}"; an optional table may be absent (false).
Result<bool, MemError> check_required_tables(Connection& c, std::string_view table,
                                             std::span<const std::string_view> columns, bool optional);
// The model-free forget on the caller's connection, inside its frame.
Result<ErasureReceipt, MemError> maintenance_forget(storage::Database& db, Connection& c, std::int64_t region_id,
                                                    bool encrypted, std::string_view table,
                                                    std::span<const std::int64_t> ids, bool force,
                                                    const CancelTokenRef& token, OperationGuard& guard);

// The atom-wrap key of an encrypted region, opened for one call.
Result<SecretKey32, MemError> maintenance_open_region_key(storage::Database& db, std::string_view name,
                                                          const RegionRow& row);

}  // namespace viduvurar::memory
