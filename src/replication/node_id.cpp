/*
 * Gives a database its replication node id, reading the stored one or drawing and committing a new
 * one. ensure_node_id looks in a read snapshot first and repeats the lookup inside a write
 * transaction before it stores 8 random bytes. A value found by either lookup goes through
 * stored_id, which checks its length and decodes it.
 */
#include "replication/node_id.hpp"

#include <fmt/format.h>

#include <array>

#include "common/bytes.hpp"
#include "storage/crypto/random.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::replication {

namespace {

using storage::StorageError;

Result<std::uint64_t, StorageError> stored_id(const std::vector<std::uint8_t>& value) {
  if (value.size() != 8) return Err{StorageError::database_corrupted()};
  return load_be<std::uint64_t>(value.data());
}

}  // namespace

Result<std::uint64_t, StorageError> ensure_node_id(storage::Database& database) {
  const ByteView key = as_bytes_of(kNodeIdKey);
  {
    storage::ReadTxn snapshot = database.begin_read();
    if (is_cancelled(snapshot.cancel())) return Err{StorageError::interrupted()};
    const std::optional<std::vector<std::uint8_t>> found =
        VIDU_TRY(snapshot.lookup_from_root(snapshot.snapshot().root, key));
    if (found) {
      const std::uint64_t id = VIDU_TRY(stored_id(*found));
      // Checked again after the lookup, so a cancellation raised meanwhile yields interrupted
      // instead of an id.
      if (is_cancelled(snapshot.cancel())) return Err{StorageError::interrupted()};
      return id;
    }
  }
  storage::WriteTxn txn = VIDU_TRY(database.begin_write());
  VIDU_TRY(txn.entry_check());
  std::vector<std::uint8_t> value;
  const bool present = VIDU_TRY(txn.lookup_into(txn.default_tree().root, key, value));
  if (present) return stored_id(value);  // dropped uncommitted
  std::array<std::uint8_t, 8> bytes;
  storage::random_bytes(bytes);
  // Decoded big-endian from the same bytes handed to store_node_id, matching how stored_id reads
  // them on later calls.
  const std::uint64_t id = load_be<std::uint64_t>(bytes.data());
  VIDU_TRY(txn.store_node_id(std::span<const std::uint8_t, 8>(bytes)));
  VIDU_TRY(txn.commit());
  return id;
}

std::string format_node_id(std::uint64_t id) { return fmt::format("{:016x}", id); }

}  // namespace viduvurar::replication
