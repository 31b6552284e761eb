// The page and id readers shared by the engine's fetches and the model-free
// ones: one plaintext page (one statement), the sealed page loop (4096 rows a
// page, an id cursor, in-memory payload filtering), and the by-ids readers
// (chunks of 4096 ids, each one statement probing the primary key for its
// ids alone). Each runs on the caller's connection under whatever
// the caller holds (the memory-operation lock for sealed reads, a region use
// or the lock for plaintext ones).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/atoms.hpp"
#include "memory/frame.hpp"
#include "memory/id_lookups.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

inline constexpr std::uint64_t kSealedPageSize = 4096;
inline constexpr std::size_t kIdChunk = kIdsPerStatement;

// `query` for a read whose parameters carry the clock (the live-atom bound,
// new at every call): the statement's result cache is kept out of the run,
// since no later call could read the copy it would keep.
Result<QueryResult, MemError> query_with_clock(Connection& c, std::string_view sql,
                                               std::span<const sql::Value> params);

// One plaintext statement; ascending ids (a newest page reversed).
Result<std::vector<AtomHit>, MemError> fetch_plaintext_page(Connection& c, std::string_view table,
                                                           std::int64_t region_id, const FetchQuery& query,
                                                           const CancelTokenRef& token);

// The sealed page loop. The engine form pages 4096 rows when `newest` or a
// filter is given and binds the page size; its key references are decoded
// and read (read_atom_slots) before any row. The model-free form pages 4096
// rows only with a filter, writes the page size into the text, and reads the
// slots through atom_store_read, failing at a bad row only when it is reached.
// Pages after the first bound the id by the cursor (the last id seen); the
// first page of a walk from an end of the id order has no bound, so that a
// fixed kind reads the rows of that kind alone.
enum class SealedPageMode : std::uint8_t { Engine, Maintenance };
Result<std::vector<AtomHit>, MemError> fetch_sealed_page(storage::Database& db, Connection& c, std::string_view table,
                                                        std::int64_t region_id, const SecretKey32& atom_wrap_key,
                                                        const FetchQuery& query, const CancelTokenRef& token,
                                                        SealedPageMode mode);

// The live atoms of the ids (chunks of 4096), by id. The connection must have
// no transaction open.
Result<std::map<std::int64_t, AtomHit>, MemError> fetch_sealed_by_ids(storage::Database& db, Connection& c,
                                                                     std::string_view table, std::int64_t region_id,
                                                                     const SecretKey32& atom_wrap_key,
                                                                     std::span<const std::int64_t> ids,
                                                                     const CancelTokenRef& token);
Result<std::map<std::int64_t, AtomHit>, MemError> fetch_plaintext_by_ids(Connection& c, std::string_view table,
                                                                        std::int64_t region_id,
                                                                        std::span<const std::int64_t> ids,
                                                                        const CancelTokenRef& token);
// One entry per requested id, taken out of the map.
std::vector<std::optional<AtomHit>> order_by_request(std::map<std::int64_t, AtomHit>& found,
                                                     std::span<const std::int64_t> ids);

}  // namespace viduvurar::memory
