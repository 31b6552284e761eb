// Region content keys: making an encrypted region's key with its row,
// proving that a region still has its key, and opening it.
//
// An encrypted region is created in three stages: its id is reserved in a
// transaction of its own (consumed whatever happens next); its random
// content key is written Live, wrapped under the database's region wrap key,
// to a fresh slot of the region key store, guarded by a PendingRegionSlot;
// the row naming the slot and generation and the sealed shape table commit
// together, which disarms the guard. A failure of the last stage tombstones
// the slot (twice at most); a slot left Live anyway is named by no row and
// is tombstoned by the region-key sweep of the next open.
#include "memory/engine.hpp"
#include "memory/schema.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/random.hpp"

namespace viduvurar::memory {

namespace {

// A freshly written region key slot whose row has not committed yet.
class PendingRegionSlot {
 public:
  PendingRegionSlot(storage::Database& db, OperationGuard& guard, std::int64_t region_id, std::uint32_t slot,
                    std::uint64_t generation)
      : db_(db), guard_(guard), region_id_(region_id), slot_(slot), generation_(generation) {}
  PendingRegionSlot(const PendingRegionSlot&) = delete;
  PendingRegionSlot& operator=(const PendingRegionSlot&) = delete;
  ~PendingRegionSlot() {
    if (armed_) (void)forget();
  }

  // The row transaction's outcome: success disarms; a failure tombstones the
  // slot and is returned, joined with the tombstone's own failure if any.
  Result<void, MemError> finish(Result<void, MemError> result) {
    VIDU_ASSERT(armed_, "pending region slot is armed until finish succeeds");
    if (result.ok()) {
      armed_ = false;
      return result;
    }
    auto tombstoned = forget();
    if (tombstoned.ok()) {
      armed_ = false;
      return result;
    }
    return Err{MemError::msg("{}; additionally failed to tombstone pending region key: {}", result.error().message(),
                             tombstoned.error().message())};
  }

 private:
  Result<void, storage::StorageError> forget() {
    return db_.forget_region_key(guard_.pending(), slot_, static_cast<std::uint64_t>(region_id_), generation_);
  }

  storage::Database& db_;
  OperationGuard& guard_;
  std::int64_t region_id_;
  std::uint32_t slot_;
  std::uint64_t generation_;
  bool armed_ = true;
};

RegionContentKey derive_content_keys(const SecretKey32& content_key) {
  return RegionContentKey{std::make_shared<const SecretKey32>(storage::derive_atom_wrap_key(content_key)),
                          std::make_shared<const SecretKey32>(storage::derive_identity_mac_key(content_key))};
}

// Zeroes a wrapped key when the scope ends.
struct WrappedKeyWipe {
  storage::WrappedKey& key;
  ~WrappedKeyWipe() { secure_zero(key.data(), key.size()); }
};

Result<void, MemError> insert_encrypted_region_row(Connection& c, std::int64_t id, std::string_view name,
                                                   std::uint16_t dim, Metric metric, std::string_view model_id,
                                                   std::uint32_t slot, std::uint64_t generation) {
  VIDU_TRY(begin(c));
  Result<void, MemError> done = [&]() -> Result<void, MemError> {
    const sql::Value params[] = {sql::Value::integer(id),
                                 sql::Value::text(name),
                                 sql::Value::integer(dim),
                                 sql::Value::text(metric_name(metric)),
                                 sql::Value::text(model_id),
                                 sql::Value::integer(slot),
                                 sql::Value::integer(static_cast<std::int64_t>(generation))};
    VIDU_TRY(execute(c,
                     "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, "
                     "rsk_slot, rsk_gen, created_at, metadata) VALUES ($1, $2, $3, $4, $5, 1, $6, $7, "
                     "CURRENT_TIMESTAMP, NULL)",
                     params));
    return ensure_shape_table(c, dim, metric, true);
  }();
  if (!done.ok()) {
    rollback_quietly(c);
    return done;
  }
  return commit_or_rollback(c);
}

Result<std::int64_t, MemError> reserve_region_id(Connection& c) { return next_id_committed(c, "next_region_id"); }

}  // namespace

Result<std::pair<std::int64_t, RegionContentKey>, MemError> MemoryEngine::insert_encrypted_region(
    Connection& c, OperationGuard& guard, const Preamble& request) {
  const std::int64_t id = VIDU_TRY(reserve_region_id(c));
  const SecretKey32 content_key = storage::random_key32();
  if (!database_->region_keys_enabled()) return Err{MemError(storage::StorageError::region_keys_disabled())};
  auto wrapped_result = database_->wrap_region_key(content_key);
  if (!wrapped_result.ok()) return Err{MemError(std::move(wrapped_result).error())};
  storage::WrappedKey wrapped = *wrapped_result;
  secure_zero(wrapped_result->data(), wrapped_result->size());
  WrappedKeyWipe wipe_wrapped{wrapped};
  if (id < 0) return Err{MemError::msg("allocated region id {} is out of range", id)};

  auto created = database_->create_region_key(static_cast<std::uint64_t>(id), wrapped);
  if (!created.ok()) return Err{MemError(std::move(created).error())};
  const auto [slot, generation] = *created;
  PendingRegionSlot pending(*database_, guard, id, slot, generation);
  if (generation >= (std::uint64_t{1} << 63)) {
    VIDU_TRY(pending.finish(
        Err{MemError::msg("{} key generation {} cannot be represented in SQL metadata", "region", generation)}));
  }
  VIDU_TRY(pending.finish(insert_encrypted_region_row(c, id, request.name, request.dim, request.metric,
                                                      request.model_id, slot, generation)));
  return std::pair{id, derive_content_keys(content_key)};
}

Result<storage::SlotRecord, MemError> MemoryEngine::check_region_key(std::string_view name, const RegionRow& row) {
  return check_region_key_slot(*database_, name, row);
}

Result<RegionContentKey, MemError> MemoryEngine::open_region_key(std::string_view name, const RegionRow& row) {
  storage::SlotRecord record = VIDU_TRY(check_region_key(name, row));
  auto content_key = database_->unwrap_region_key(record.wrapped_key);
  secure_zero(record.wrapped_key.data(), record.wrapped_key.size());
  if (!content_key.ok()) return Err{MemError(std::move(content_key).error())};
  return derive_content_keys(*content_key);
}

}  // namespace viduvurar::memory
