// The row keys an inverted-index scan fetches: the posting list of every
// lookup key of an InvertedScan path, intersected shortest first.
//
// A term without entries ends the collection at once (later terms are not
// read). The lists are ordered by length with the cancellable stable sort
// and intersected in that order, byte by byte with a proper prefix first;
// an empty intersection ends early. The result is in row-key byte order.
// The caller (scan_index_keys) fetches each row, rechecking the path's
// filter when the path asks for it, and passes over a key without a row.
#pragma once

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/scan/posting_lists.hpp"
#include "sql/plan/access_path.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

// Whether the view's inverted index trees hold the entry of every row it
// sees: always on a read snapshot; inside a write transaction once no
// entries queued by its INSERTs wait to be written (catalog/pending_inverted.hpp).
bool inverted_index_readable(storage::ReadView view);

Result<PostingKeys, sql::SqlError> inverted_scan_candidates(storage::ReadView txn, const plan::InvertedScan& path);

}  // namespace viduvurar::exec
