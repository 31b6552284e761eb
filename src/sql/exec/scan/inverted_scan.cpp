#include "sql/exec/scan/inverted_scan.hpp"

#include "sql/catalog/pending_inverted.hpp"

namespace viduvurar::exec {

bool inverted_index_readable(storage::ReadView view) {
  return view.writer() == nullptr || !catalog::has_deferred_inverted_entries(*view.writer());
}

namespace {

// A term with a few entries beside terms with many: the few rows are read
// and each other term is asked for them by a point read of its entry,
// instead of reading every long list whole. Each term's entries are read
// up to kShortTerm; the shortest that ends there gives the candidates, kept
// in its (row-key) order when every other term holds them. None when no
// term is that short (the lists are then read whole and intersected).
constexpr std::size_t kShortTerm = 256;

Result<std::optional<PostingKeys>, sql::SqlError> probe_from_short_term(storage::ReadView txn,
                                                                        const plan::InvertedScan& path,
                                                                        TermRows rows) {
  const CancelToken* token = txn.cancel().get();
  std::optional<PostingKeys> shortest;
  std::size_t from = 0;
  for (std::size_t i = 0; i < path.lookup_keys.size(); ++i) {
    auto keys = VIDU_TRY(collect_term_keys_up_to(txn, path.tree_name, path.lookup_keys[i], rows, kShortTerm));
    if (!keys) continue;
    if (keys->empty()) return std::optional<PostingKeys>(PostingKeys{});
    if (!shortest || keys->size() < shortest->size()) {
      shortest = std::move(keys);
      from = i;
    }
  }
  if (!shortest) return std::optional<PostingKeys>();
  PostingKeys out;
  for (std::size_t k = 0; k < shortest->size(); ++k) {
    if (k % 64 == 0 && sql::token_tripped(token)) return Err{sql::SqlError::interrupted()};
    bool all = true;
    for (std::size_t i = 0; i < path.lookup_keys.size() && all; ++i)
      if (i != from) all = VIDU_TRY(term_holds_row(txn, path.tree_name, path.lookup_keys[i], (*shortest)[k], rows));
    if (all) out.push_back(std::move((*shortest)[k]));
  }
  return std::optional<PostingKeys>(std::move(out));
}

}  // namespace

Result<PostingKeys, sql::SqlError> inverted_scan_candidates(storage::ReadView txn, const plan::InvertedScan& path) {
  const CancelToken* token = txn.cancel().get();
  if (sql::token_tripped(token)) return Err{sql::SqlError::interrupted()};
  VIDU_ASSERT(!path.lookup_keys.empty(), "an inverted scan has lookup keys");
  // Without a recheck the keys decide alone, as the row's vector would.
  const TermRows rows = path.needs_recheck ? TermRows::AnyEntry : TermRows::InVector;
  if (path.lookup_keys.size() > 1)
    if (auto probed = VIDU_TRY(probe_from_short_term(txn, path, rows))) return std::move(*probed);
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
