// The row keys an inverted-index scan fetches: the posting list of every
// lookup key of an InvertedScan path, intersected shortest first.
//
// A term without entries ends the collection at once (later terms are not
// read); a term with few entries beside longer ones gives the candidates,
// each looked up in the other terms by a point read. The lists are ordered by length with the cancellable stable sort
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
// The same, but none when a term has no entries (the candidates are then
// none too), for a caller that answers that case apart.
Result<std::optional<PostingKeys>, sql::SqlError> inverted_scan_candidates_of_terms(storage::ReadView txn,
                                                                                    const plan::InvertedScan& path);

// The same when they are at most `most` (at least 256); none, for a caller
// that then reads `table` instead, when they are known or judged to be
// more. A single term is read up to its `most` + 1-th entry. With more
// terms and none short, the first entries of each (up to 1,024, at most
// `most`) decide before the rest is read: every candidate up to the
// smallest last key of those heads lies in all of them, so their common
// keys are the candidates of that stretch of the table, whose share of the
// table's rows is judged from where that key lies between the table's first
// and last keys. Candidates that would be more than `most` at the stretch's
// density give none; otherwise the lists are read whole and intersected,
// none when the result exceeds `most`. The judgement is only ever a
// choice of route: what it gives is always the exact candidates.
Result<std::optional<PostingKeys>, sql::SqlError> inverted_scan_candidates_up_to(storage::ReadView txn,
                                                                                 const plan::InvertedScan& path,
                                                                                 std::string_view table,
                                                                                 std::size_t most);

}  // namespace viduvurar::exec
