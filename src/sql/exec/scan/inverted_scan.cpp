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
    candidates = VIDU_TRY(keep_rows_holding_term(txn, path.tree_name, path.lookup_keys[i], candidates, rows));
  }
  return candidates;
}

// A term this many times denser than the candidates over the stretch its
// head covers is asked for the candidates one point read each (its leaves
// in batches, each key found by a search inside its leaf) rather than read
// whole: its leaves are loaded either way, but only the candidates' entries
// are looked at.
constexpr std::size_t kSeekDensity = 8;

// The term whose head reaches least far per key read: a complete head with
// the fewest keys, else the head whose last key is the greatest.
std::size_t sparsest_head(const Heads& heads) {
  if (const std::optional<std::size_t> complete = shortest_complete(heads)) return *complete;
  std::size_t best = 0;
  for (std::size_t i = 1; i < heads.terms.size(); ++i)
    if (row_key_bytes_before(heads.terms[best].keys.back(), heads.terms[i].keys.back())) best = i;
  return best;
}

// Whether the incomplete head of a term holds kSeekDensity times the
// candidates at or below its last key.
bool denser_than(const TermHead& head, const PostingKeys& candidates) {
  const auto reach = std::upper_bound(candidates.begin(), candidates.end(), head.keys.back(), row_key_bytes_before);
  const auto within = static_cast<std::size_t>(reach - candidates.begin());
  return head.keys.size() >= kSeekDensity * std::max<std::size_t>(within, 1);
}

// The intersection with the sparsest term read whole and each other term
// either asked for its candidates (denser_than) or read whole and merged.
// Every head holds at least one key and is complete or at least kShortTerm
// keys long.
Result<PostingKeys, sql::SqlError> intersect_from_sparsest(storage::ReadView txn, const plan::InvertedScan& path,
                                                           TermRows rows, Heads heads) {
  const CancelToken* token = txn.cancel().get();
  const std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  const std::size_t from = sparsest_head(heads);
  VIDU_TRY(extend_term_head(txn, path.tree_name, path.lookup_keys[from], rows, unbounded, heads.terms[from]));
  PostingKeys candidates = std::move(heads.terms[from].keys);
  for (std::size_t i = 0; i < heads.terms.size() && !candidates.empty(); ++i) {
    if (i == from) continue;
    if (sql::token_tripped(token)) return Err{sql::SqlError::interrupted()};
    TermHead& head = heads.terms[i];
    if (!head.complete && denser_than(head, candidates)) {
      candidates =
          VIDU_TRY(keep_rows_holding_term(txn, path.tree_name, path.lookup_keys[i], candidates, rows));
      continue;
    }
    VIDU_TRY(extend_term_head(txn, path.tree_name, path.lookup_keys[i], rows, unbounded, head));
    candidates = VIDU_TRY(intersect_ascending(candidates, head.keys, token));
  }
  return candidates;
}

// How many keys of the (incomplete, ascending) heads every head holds: the
// candidates up to the smallest last key of the heads, each of which lies
// in every head.
std::size_t common_keys(const Heads& heads) {
  std::size_t count = 0;
  for (const ByteView key : heads.terms.front().keys) {
    bool all = true;
    for (std::size_t i = 1; i < heads.terms.size() && all; ++i)
      all = std::binary_search(heads.terms[i].keys.begin(), heads.terms[i].keys.end(), key, row_key_bytes_before);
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
  ByteView reach = heads.terms.front().keys.back();
  for (const TermHead& h : heads.terms)
    if (row_key_bytes_before(h.keys.back(), reach)) reach = h.keys.back();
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
  const double share = share_at_or_below(*first, *last, reach);
  return static_cast<double>(common) > share * static_cast<double>(most);
}

// Without a bound, the candidates whatever their number.
struct Bound {
  std::string_view table;
  std::size_t most = 0;
};

// `term_empty` is set when the candidates are none because a term has no
// entries.
Result<std::optional<PostingKeys>, sql::SqlError> collect_candidates(storage::ReadView txn,
                                                                     const plan::InvertedScan& path,
                                                                     std::optional<Bound> bound, bool& term_empty) {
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
    term_empty = head.keys.empty();
    return Out(std::move(head.keys));
  }
  Heads heads = VIDU_TRY(read_heads(txn, path, rows, kShortTerm));
  if (heads.some_empty) {
    term_empty = true;
    return Out(PostingKeys{});
  }
  if (const std::optional<std::size_t> from = shortest_complete(heads))
    return Out(VIDU_TRY(probe_others(txn, path, rows, std::move(heads.terms[*from].keys), *from)));
  const std::size_t judged = bound ? std::max(kShortTerm, std::min(bound->most, kJudgedHead)) : kJudgedHead;
  for (std::size_t i = 0; i < heads.terms.size(); ++i)
    VIDU_TRY(extend_term_head(txn, path.tree_name, path.lookup_keys[i], rows, judged, heads.terms[i]));
  if (bound) {
    // A complete head bounds the answer by its keys, at most `most`.
    const bool bounded = std::any_of(heads.terms.begin(), heads.terms.end(),
                                     [](const TermHead& h) { return h.complete; });
    if (!bounded && VIDU_TRY(judged_too_many(txn, bound->table, heads, bound->most))) return Out();
  }
  PostingKeys keys = VIDU_TRY(intersect_from_sparsest(txn, path, rows, std::move(heads)));
  if (bound && keys.size() > bound->most) return Out();
  return Out(std::move(keys));
}

}  // namespace

Result<PostingKeys, sql::SqlError> inverted_scan_candidates(storage::ReadView txn, const plan::InvertedScan& path) {
  bool term_empty = false;
  std::optional<PostingKeys> keys = VIDU_TRY(collect_candidates(txn, path, std::nullopt, term_empty));
  VIDU_ASSERT(keys.has_value(), "an unbounded collection gives the candidates");
  return std::move(*keys);
}

Result<std::optional<PostingKeys>, sql::SqlError> inverted_scan_candidates_of_terms(storage::ReadView txn,
                                                                                    const plan::InvertedScan& path) {
  bool term_empty = false;
  std::optional<PostingKeys> keys = VIDU_TRY(collect_candidates(txn, path, std::nullopt, term_empty));
  VIDU_ASSERT(keys.has_value(), "an unbounded collection gives the candidates");
  if (term_empty) return std::optional<PostingKeys>();
  return keys;
}

Result<std::optional<PostingKeys>, sql::SqlError> inverted_scan_candidates_up_to(storage::ReadView txn,
                                                                                 const plan::InvertedScan& path,
                                                                                 std::string_view table,
                                                                                 std::size_t most) {
  bool term_empty = false;
  return collect_candidates(txn, path, Bound{table, std::max(most, kShortTerm)}, term_empty);
}

}  // namespace viduvurar::exec
