// Loading ahead, in batches, the pages that later reads of many keys will
// need, so that those reads find them in the transaction's page map (where
// every page a snapshot loads stays until it ends) instead of missing one
// page at a time: each leaf is loaded together with the leaves the next
// keys fall in (lane passes of up to 16 pages), as the joins' key lookups
// load theirs.
//
//   load_keys_ahead        the leaves of `count` ascending keys, or index
//                          prefixes, of one tree
//   load_index_rows_ahead  for ascending equality prefixes of an index, the
//                          index leaves, then the table leaves of the rows
//                          they name (as visit_index_prefix_rows reads them,
//                          giving up past `most` rows)
//
// On a view of the write transaction the pages go into its page map
// (get_keys_ahead, write_ahead.hpp), where its later reads find them: the
// leaves of the keys, or the index leaves of the prefixes and then the
// table leaves of their rows; the pages it changed are read from its own
// copies, as every read of it reads them.
//
// A prefetch only: nothing is returned or reported, no read budget is
// charged (the reads that follow charge what they read), and a page that
// fails to load is left to the read that needs it, which reports it. A
// snapshot with an overlay, fewer than two keys or a machine where batches
// do not pay load nothing ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/byte_view.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

void load_keys_ahead(storage::ReadView view, std::string_view tree, std::size_t count,
                     const std::function<ByteView(std::size_t)>& key_at);
void load_index_rows_ahead(storage::ReadView view, const sql::TableSchema& table, const plan::IndexScan& path,
                           std::size_t count, const std::function<ByteView(std::size_t)>& prefix_at,
                           std::uint64_t most);

}  // namespace viduvurar::exec
