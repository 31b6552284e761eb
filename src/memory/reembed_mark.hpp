// Writing the re-embed mark a region carries while it is re-embedded (the
// mark itself and its reader live in region_row.hpp).
//
// The mark is five keys of the region's metadata object; writes render the
// object as compact JSON with its keys in byte order, every other key kept
// with its value as written. States: no mark -> vectors (done_through 0) ->
// vectors (done_through rising, one page per transaction) -> repair (with
// the new provenance, in one statement) -> no mark. A fresh run that
// committed no page puts the prior metadata back: a plain update while the
// operation lock is held (restore), a compare-and-set on all five stored
// fields after it was given up (withdraw). Both run uncancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/region_row.hpp"

namespace viduvurar::memory {

std::string_view reembed_phase_name(ReembedPhase phase) noexcept;
bool reembed_mark_eq(const ReembedMark& a, const ReembedMark& b) noexcept;

// The metadata object with the mark's five keys set.
void merge_reembed_mark(sql::JsonValue& metadata, const ReembedMark& mark);

Result<void, MemError> write_reembed_mark(Connection& c, std::int64_t region_id, const ReembedMark& mark);
// The new provenance (the mark's model, dimension and metric) and the mark
// (phase repair, done_through 0) in one statement.
Result<void, MemError> finalize_reembed(Connection& c, std::int64_t region_id, const ReembedMark& mark);
// Removes the five keys; NULL metadata when nothing else remains.
Result<void, MemError> clear_reembed_mark(Connection& c, std::int64_t region_id);
// Puts `prior` back (NULL when absent), ignoring cancellation.
Result<void, MemError> restore_region_metadata(Connection& c, std::int64_t region_id,
                                               const std::optional<std::string>& prior);
// restore_region_metadata only while the stored mark is still `mark`.
Result<void, MemError> withdraw_reembed_mark(Connection& c, std::int64_t region_id, const ReembedMark& mark,
                                             const std::optional<std::string>& prior);

}  // namespace viduvurar::memory
