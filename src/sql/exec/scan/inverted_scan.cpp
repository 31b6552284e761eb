#include "sql/exec/scan/inverted_scan.hpp"

#include <algorithm>
#include <limits>

#include "sql/catalog/pending_inverted.hpp"
#include "sql/encoding/inverted_entries.hpp"

namespace viduvurar::exec {

bool inverted_index_readable(storage::ReadView view) {
  return view.writer() == nullptr || !catalog::has_deferred_inverted_entries(*view.writer());
}

namespace {

using storage::ScanStep;

// A term with a few entries beside terms with many: the few rows are read
// and each other term is asked for them by a point read of its entry,
// instead of reading every long list whole. Each term's entries are read
// up to kShortTerm; the shortest that ends there gives the candidates, kept
// in its (row-key) order when every other term holds them.
constexpr std::size_t kShortTerm = 256;
// How far each term is read before a bounded collection judges the size of
// the answer from the heads.
constexpr std::size_t kJudgedHead = 1024;

struct Heads {
  std::vector<TermHead> terms;
  bool some_empty = false;  // a term without entries: no candidates
};

Result<Heads, sql::SqlError> read_heads(storage::ReadView txn, const plan::InvertedScan& path, TermRows rows,
                                        std::size_t most) {
  Heads out;
  out.terms.resize(path.lookup_keys.size());
  for (std::size_t i = 0; i < path.lookup_keys.size(); ++i) {
    VIDU_TRY(extend_term_head(txn, path.tree_name, path.lookup_keys[i], rows, most, out.terms[i]));
    if (out.terms[i].complete && out.terms[i].keys.empty()) {
      out.some_empty = true;
      break;
    }
  }
  return out;
}

// The complete head with the fewest keys, if any.
std::optional<std::size_t> shortest_complete(const Heads& heads) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < heads.terms.size(); ++i)
    if (heads.terms[i].complete && (!best || heads.terms[i].keys.size() < heads.terms[*best].keys.size())) best = i;
  return best;
}

// The keys of term `from` (complete) that every other term holds, one point
// read of each other term per key still held, in batches of leaves.
Result<PostingKeys, sql::SqlError> probe_others(storage::ReadView txn, const plan::InvertedScan& path, TermRows rows,
                                                PostingKeys candidates, std::size_t from) {
  const CancelToken* token = txn.cancel().get();
  for (std::size_t i = 0; i < path.lookup_keys.size() && !candidates.empty(); ++i) {
    if (i == from) continue;
    if (sql::token_tripped(token)) return Err{sql::SqlError::interrupted()};
    candidates = VIDU_TRY(keep_rows_holding_term(txn, path.tree_name, path.lookup_keys[i], std::move(candidates), rows));
  }
  return candidates;
}

// Every term read whole (what the heads hold is kept) and intersected.
Result<PostingKeys, sql::SqlError> intersect_whole(storage::ReadView txn, const plan::InvertedScan& path,
                                                   TermRows rows, Heads heads) {
  const CancelToken* token = txn.cancel().get();
  std::vector<PostingKeys> lists;
  lists.reserve(heads.terms.size());
  for (std::size_t i = 0; i < heads.terms.size(); ++i) {
    if (i % 256 == 0 && sql::token_tripped(token)) return Err{sql::SqlError::interrupted()};
    VIDU_TRY(extend_term_head(txn, path.tree_name, path.lookup_keys[i], rows,
                              std::numeric_limits<std::size_t>::max(), heads.terms[i]));
    if (heads.terms[i].keys.empty()) return PostingKeys{};
    lists.push_back(std::move(heads.terms[i].keys));
  }
  return intersect_posting_lists(std::move(lists), token);
}

bool key_before(const ByteBuffer& a, const ByteBuffer& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// How many keys of the (incomplete, ascending) heads every head holds: the
// candidates up to the smallest last key of the heads, each of which lies
// in every head.
std::size_t common_keys(const Heads& heads) {
  std::size_t count = 0;
  for (const ByteBuffer& key : heads.terms.front().keys) {
    bool all = true;
    for (std::size_t i = 1; i < heads.terms.size() && all; ++i)
      all = std::binary_search(heads.terms[i].keys.begin(), heads.terms[i].keys.end(), key, key_before);
    count += all ? 1 : 0;
  }
  return count;
}

// Eight bytes of `key` from `at` as a big-endian number, zeros past its end.
double key_word(ByteView key, std::size_t at) {
  double w = 0;
  for (std::size_t i = 0; i < 8; ++i) w = w * 256 + (at + i < key.size() ? key[at + i] : 0);
  return w;
}

// The share of a table's keys from `first` to `last` that lie at or below
// `key`, judged as though they spread evenly between the two: over the
// integers of a table keyed by one INTEGER column (whose keys have lengths
// of their own), else over the key bytes after those `first` and `last`
// share.
double share_at_or_below(ByteView first, ByteView last, ByteView key) {
  double lo, hi, at;
  auto a = sql::decode_integer_key(first), b = sql::decode_integer_key(last), k = sql::decode_integer_key(key);
  if (a && b && k) {
    lo = static_cast<double>(*a);
    hi = static_cast<double>(*b);
    at = static_cast<double>(*k);
  } else {
    std::size_t common = 0;
    while (common < first.size() && common < last.size() && first[common] == last[common]) ++common;
    lo = key_word(first, common);
    hi = key_word(last, common);
    at = key_word(key, common);
  }
  if (!(hi > lo)) return 1.0;
  return std::clamp((at - lo) / (hi - lo), 0.0, 1.0);
}

// Whether the candidates of the heads' stretch, at its density over the
// whole table, would be more than `most`.
Result<bool, sql::SqlError> judged_too_many(storage::ReadView txn, std::string_view table, const Heads& heads,
                                            std::size_t most) {
  const std::size_t common = common_keys(heads);
  if (common > most) return true;
  if (common == 0) return false;
  const ByteBuffer* reach = &heads.terms.front().keys.back();
  for (const TermHead& h : heads.terms)
    if (key_before(h.keys.back(), *reach)) reach = &h.keys.back();
  std::optional<ByteBuffer> first, last;
  const auto take = [](std::optional<ByteBuffer>& into) {
    return [&into](ByteView key, ByteView) -> Result<ScanStep, sql::SqlError> {
      into.emplace(key.begin(), key.end());
      return ScanStep::Stop;
    };
  };
  VIDU_TRY(txn.for_each_from<sql::SqlError>(table, ByteView(), take(first)));
  VIDU_TRY(txn.for_each_back<sql::SqlError>(table, storage::BackwardStart::at_end(), take(last)));
  if (!first || !last) return false;
  const double share = share_at_or_below(*first, *last, *reach);
  return static_cast<double>(common) > share * static_cast<double>(most);
}

// Without a bound, the candidates whatever their number.
struct Bound {
  std::string_view table;
  std::size_t most = 0;
};

Result<std::optional<PostingKeys>, sql::SqlError> collect_candidates(storage::ReadView txn,
                                                                     const plan::InvertedScan& path,
                                                                     std::optional<Bound> bound) {
  using Out = std::optional<PostingKeys>;
  const CancelToken* token = txn.cancel().get();
  if (sql::token_tripped(token)) return Err{sql::SqlError::interrupted()};
  VIDU_ASSERT(!path.lookup_keys.empty(), "an inverted scan has lookup keys");
  // Without a recheck the keys decide alone, as the row's vector would.
  const TermRows rows = path.needs_recheck ? TermRows::AnyEntry : TermRows::InVector;
  const std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  if (path.lookup_keys.size() == 1) {
    TermHead head;
    VIDU_TRY(extend_term_head(txn, path.tree_name, path.lookup_keys[0], rows, bound ? bound->most : unbounded, head));
    if (!head.complete) return Out();
    return Out(std::move(head.keys));
  }
  Heads heads = VIDU_TRY(read_heads(txn, path, rows, kShortTerm));
  if (heads.some_empty) return Out(PostingKeys{});
  if (const std::optional<std::size_t> from = shortest_complete(heads))
    return Out(VIDU_TRY(probe_others(txn, path, rows, std::move(heads.terms[*from].keys), *from)));
  if (bound) {
    const std::size_t judged = std::max(kShortTerm, std::min(bound->most, kJudgedHead));
    for (std::size_t i = 0; i < heads.terms.size(); ++i)
      VIDU_TRY(extend_term_head(txn, path.tree_name, path.lookup_keys[i], rows, judged, heads.terms[i]));
    // A complete head bounds the answer by its keys, at most `most`.
    const bool bounded = std::any_of(heads.terms.begin(), heads.terms.end(),
                                     [](const TermHead& h) { return h.complete; });
    if (!bounded && VIDU_TRY(judged_too_many(txn, bound->table, heads, bound->most))) return Out();
  }
  PostingKeys keys = VIDU_TRY(intersect_whole(txn, path, rows, std::move(heads)));
  if (bound && keys.size() > bound->most) return Out();
  return Out(std::move(keys));
}

}  // namespace

Result<PostingKeys, sql::SqlError> inverted_scan_candidates(storage::ReadView txn, const plan::InvertedScan& path) {
  std::optional<PostingKeys> keys = VIDU_TRY(collect_candidates(txn, path, std::nullopt));
  VIDU_ASSERT(keys.has_value(), "an unbounded collection gives the candidates");
  return std::move(*keys);
}

Result<std::optional<PostingKeys>, sql::SqlError> inverted_scan_candidates_up_to(storage::ReadView txn,
                                                                                 const plan::InvertedScan& path,
                                                                                 std::string_view table,
                                                                                 std::size_t most) {
  return collect_candidates(txn, path, Bound{table, std::max(most, kShortTerm)});
}

}  // namespace viduvurar::exec
