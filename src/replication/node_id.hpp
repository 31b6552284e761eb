// The replica node id: a random 64-bit identifier a database draws the first
// time it takes part in replication and keeps for its life, as exactly 8
// big-endian bytes under the key "__reduvez_node_id" of the default tree
// (not a named table, so no table listing shows it). Every patch a database
// sends carries it.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "storage/db/database.hpp"
#include "storage/error.hpp"

namespace viduvurar::replication {

inline constexpr std::string_view kNodeIdKey = "__reduvez_node_id";

// The node id, drawn and committed when absent. A stored value of any length
// but 8 is DatabaseCorrupted. The write transaction is taken only when the
// id is absent, and the key is looked up again inside it, so two callers
// cannot both store one; while another writer is active this fails at once
// with its refusal.
Result<std::uint64_t, storage::StorageError> ensure_node_id(storage::Database& database);

// 16 lower-case hexadecimal digits, zero-padded.
std::string format_node_id(std::uint64_t id);

}  // namespace viduvurar::replication
