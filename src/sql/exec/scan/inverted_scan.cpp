#include "sql/exec/scan/inverted_scan.hpp"

#include "sql/catalog/pending_inverted.hpp"

namespace viduvurar::exec {

bool inverted_index_readable(storage::ReadView view) {
  return view.writer() == nullptr || !catalog::has_deferred_inverted_entries(*view.writer());
}

Result<PostingKeys, sql::SqlError> inverted_scan_candidates(storage::ReadView txn, const plan::InvertedScan& path) {
  const CancelToken* token = txn.cancel().get();
  if (sql::token_tripped(token)) return Err{sql::SqlError::interrupted()};
  VIDU_ASSERT(!path.lookup_keys.empty(), "an inverted scan has lookup keys");
  // Without a recheck the keys decide alone, as the row's vector would.
  const TermRows rows = path.needs_recheck ? TermRows::AnyEntry : TermRows::InVector;
  std::vector<PostingKeys> lists;
  lists.reserve(path.lookup_keys.size());
  for (std::size_t i = 0; i < path.lookup_keys.size(); ++i) {
    if (i % 256 == 0 && sql::token_tripped(token)) return Err{sql::SqlError::interrupted()};
    PostingKeys keys = VIDU_TRY(collect_term_keys(txn, path.tree_name, path.lookup_keys[i], rows));
    if (keys.empty()) return PostingKeys{};
    lists.push_back(std::move(keys));
  }
  return intersect_posting_lists(std::move(lists), token);
}

}  // namespace viduvurar::exec
