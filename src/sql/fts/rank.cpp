/*
 * Scores how well a text-search vector matches a query, either by summing a score per term or by
 * finding the densest stretch of positions that covers every term. Each method has two paths with
 * the same weights and formulas: an in-place one for queries whose terms could be prepared, and a
 * general one that works from the vector's entry list and the query tree. The raw score then goes
 * through one normalising step driven by a bit mask. The in-place path reuses thread-local lists
 * between rows.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "sql/fts/functions.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/fts/match.hpp"
#include "sql/fts/rank_terms.hpp"

namespace viduvurar::sql {
namespace {

using Kind = TsQueryNode::Kind;

// Indexed by the top two bits of a position word, from class 0 (0.1) to class 3 (1.0); the word
// 0xC005 has class 3.
constexpr double kWeights[4] = {0.1, 0.2, 0.4, 1.0};

std::string type_label(const Value& v) { return fmt_data_type(type_of(v)); }

// The vector's entries live in the caller's lease (no list per row).
struct RankInput {
  // A view into the lease passed to read_input, so the lease must outlive this struct.
  std::span<const TsVectorEntry> entries;
  std::shared_ptr<const TsQueryNode> query;
  std::uint64_t length = 0;
};

Result<RankInput, SqlError> read_input(std::string_view vector, std::string_view query, TsEntryLease& lease,
                                       InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  RankInput in;
  VIDU_TRY(read_tsvector_entries_into(vector, ctx, lease.list()));
  in.entries = lease.list();
  in.query = VIDU_TRY(decode_tsquery_shared(query, ctx));
  for (const auto& e : in.entries) in.length += e.positions.size();
  return in;
}

// The entry of an exact lexeme, or null.
const TsVectorEntry* find_entry(std::span<const TsVectorEntry> entries, std::string_view text) {
  // The binary search relies on entries being sorted by lexeme in string_view order. It finds the
  // first entry not less than the text, so equality must still be tested: a search for "cat" may
  // land on "cats".
  const auto it = std::lower_bound(entries.begin(), entries.end(), text,
                                   [](const TsVectorEntry& e, std::string_view t) { return e.lexeme < t; });
  return it != entries.end() && it->lexeme == text ? &*it : nullptr;
}

// The class in the top two bits selects one filter bit: class 3 tests 8, class 0 tests 1. With
// weights 12, classes 3 and 2 pass. A filter of 0 lets every position through.
bool rank_admitted(std::uint16_t word, std::uint8_t weights) noexcept {
  return weights == 0 || (weights & (1u << (word >> 14))) != 0;
}

// The mask bits combine and are applied in this order; other bits are ignored. The guards keep out
// log(0) and division by zero. Bit 32 comes last because it squeezes the already divided score
// below 1: 0.6 with mask 34 and length 3 becomes 0.2, then 0.2 / 1.2, about 0.167.
double normalise(double score, std::int64_t mask, std::uint64_t len, std::uint64_t uniq) {
  const auto l = static_cast<double>(len), u = static_cast<double>(uniq);
  if ((mask & 1) && len > 1) score /= 1.0 + std::log(l);
  if ((mask & 2) && len > 0) score /= l;
  if ((mask & 8) && uniq > 0) score /= u;
  if ((mask & 16) && uniq > 1) score /= 1.0 + std::log(u);
  if (mask & 32) score /= 1.0 + score;
  return score;
}

// Walks the tree with a sign: each "!" flips positive, and a lexeme scores only while it is true,
// so "!!cat" counts like "cat". The other operators simply add both sides, so AND, OR and phrase
// queries over the same lexemes get the same score.
Result<void, SqlError> basic_walk(const TsQueryNode& n, bool positive, const RankInput& in, double& score,
                                  InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll_counted());
  switch (n.kind) {
    case Kind::Not: return basic_walk(*n.left, !positive, in, score, ctx);
    case Kind::Lexeme: {
      if (!positive) return {};
      if (!n.prefix) {
        // An exact lexeme's admitted positions are its entry's, in order:
        // summed where they lie, as lexeme_positions would list them.
        const TsVectorEntry* e = find_entry(in.entries, n.text);
        if (!e) return {};
        double s = 0;
        std::size_t count = 0;
        for (std::uint16_t w : e->positions) {
          if (ctx) VIDU_TRY(ctx->poll_counted());
          if (!rank_admitted(w, n.weights)) continue;
          if (ctx) VIDU_TRY(ctx->poll_counted());
          s += ts_rank_weight(w);
          ++count;
        }
        if (count > 0) score += ts_rank_term_score(s, count);
        return {};
      }
      // The weight filter is handed over with the call, so the loop below sums without testing
      // rank_admitted.
      const TsPositions p = VIDU_TRY(lexeme_positions(in.entries, n.text, n.weights, n.prefix, ctx));
      if (p.empty()) return {};
      double s = 0;
      for (std::uint16_t w : p) {
        if (ctx) VIDU_TRY(ctx->poll_counted());
        s += ts_rank_weight(w);
      }
      score += ts_rank_term_score(s, p.size());
      return {};
    }
    default:
      VIDU_TRY(basic_walk(*n.left, positive, in, score, ctx));
      return basic_walk(*n.right, positive, in, score, ctx);
  }
}

// Appends one list per lexeme from left to right, and the index of a list becomes its term number.
// Whole subtrees under "!" are skipped, so unlike in basic_walk "!!cat" adds nothing. Empty lists
// are kept, because they tell the caller that a term is missing.
Result<void, SqlError> collect_terms(const TsQueryNode& n, const RankInput& in, std::vector<TsPositions>& lists,
                                     InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll_counted());
  switch (n.kind) {
    case Kind::Not: return {};
    case Kind::Lexeme:
      lists.push_back(VIDU_TRY(lexeme_positions(in.entries, n.text, n.weights, n.prefix, ctx)));
      return {};
    default:
      VIDU_TRY(collect_terms(*n.left, in, lists, ctx));
      return collect_terms(*n.right, in, lists, ctx);
  }
}

// One occurrence of one term. weight holds the class from 0 to 3, an index into kWeights and not
// the weight itself.
struct CoverItem {
  std::uint64_t term = 0;
  std::uint16_t position = 0;
  std::uint8_t weight = 0;
};

CoverItem cover_item(std::size_t term, std::uint16_t word) noexcept {
  return {term, static_cast<std::uint16_t>(word & kTsPositionMask), static_cast<std::uint8_t>(word >> 14)};
}

// The densest cover over items sorted by position: the sliding window of
// every term (`counters` holds one zeroed counter per term).
Result<double, SqlError> best_cover(std::span<const CoverItem> items, std::span<std::uint64_t> counters,
                                    InterruptContext* ctx) {
  // Trace with every weight 0.1: term 0 at 1, term 1 at 4, term 0 at 5. The window 1..4 scores 0.2
  // / 4 = 0.05. Dropping its left item loses term 0, the item at 5 brings it back, and the window
  // 4..5 scores 0.2 / 2 = 0.1, which is returned.
  const std::size_t k = counters.size();
  std::size_t covered = 0, left = 0;
  double best = 0.0;
  double running = 0.0;  // the window's weight sum, kept for long windows
  for (std::size_t right = 0; right < items.size(); ++right) {
    if (ctx) VIDU_TRY(ctx->poll_counted());
    running += kWeights[items[right].weight];
    if (counters[items[right].term]++ == 0) ++covered;
    if (covered != k) continue;
    // Every counter is at least 1 here, so shrinking from the left takes some counter to 0 no
    // later than when the window becomes empty, and the loop ends there.
    while (true) {
      if (ctx) VIDU_TRY(ctx->poll_counted());
      // Short windows are summed left to right, long ones from the running sum.
      double sum = 0;
      // The running sum gathers rounding errors from adding and subtracting, so windows of up to
      // 64 items are summed afresh, which still bounds the cost per step.
      if (right - left < 64) {
        for (std::size_t i = left; i <= right; ++i) sum += kWeights[items[i].weight];
      } else {
        sum = running;
      }
      // Counting both ends means that terms sharing a single position give a span of 1, not a
      // division by zero.
      const double span = static_cast<double>(items[right].position - items[left].position + 1);
      best = std::max(best, sum / span);
      const std::uint64_t term = items[left].term;
      running -= kWeights[items[left].weight];
      ++left;
      if (--counters[term] == 0) break;
    }
    covered = k - 1;
  }
  return best;
}

// The prepared terms of a query without prefix lexemes, or null: a query
// with one, or one that does not decode (the general path reads the vector
// first and so reports the vector's error before the query's).
std::shared_ptr<const RankTerms> prepared_terms(std::string_view query, InterruptContext* ctx) {
  auto terms = rank_terms_of(query, ctx);
  if (!terms.ok() || !(*terms)->in_place) return nullptr;
  return std::move(*terms);
}

// Working lists of the in-place rankers, kept by the thread between rows
// (ranking never runs inside ranking); a list grown past a bound is given
// back after the row.
struct RankScratch {
  std::vector<FoundLexeme> found;
  std::vector<CoverItem> items;
  std::vector<std::uint64_t> counters;
  void trim() {
    constexpr std::size_t kKept = 4096;
    // Swapping with an empty vector releases the memory, which clear() would not. The bound counts
    // elements, not bytes.
    if (found.capacity() > kKept) std::vector<FoundLexeme>().swap(found);
    if (items.capacity() > kKept) std::vector<CoverItem>().swap(items);
    if (counters.capacity() > kKept) std::vector<std::uint64_t>().swap(counters);
  }
};
thread_local RankScratch t_scratch;

// Trims at scope exit, so error returns are covered as well.
struct ScratchTrim {
  ~ScratchTrim() { t_scratch.trim(); }
};

Result<double, SqlError> rank_basic_in_place(std::string_view vector, const RankTerms& terms, std::int64_t mask,
                                             InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  const ScratchTrim trim;
  std::vector<FoundLexeme>& found = t_scratch.found;
  found.resize(terms.lexemes.size());
  const RankDocument doc = VIDU_TRY(find_rank_lexemes(vector, terms, found, ctx));
  double score = 0;
  for (const RankTerm& t : terms.scored) {
    if (ctx) VIDU_TRY(ctx->poll_counted());
    const FoundLexeme& f = found[t.slot];
    if (!f.present) continue;
    // The admitted positions of the entry in stored order, as the general
    // path sums them.
    double s = 0;
    std::size_t count = 0;
    for (std::uint16_t w : f.positions) {
      if (ctx) VIDU_TRY(ctx->poll_counted());
      if (!rank_admitted(w, t.weights)) continue;
      s += ts_rank_weight(w);
      ++count;
    }
    if (count > 0) score += ts_rank_term_score(s, count);
  }
  score = normalise(score, mask, doc.length, doc.distinct);
  if (ctx) VIDU_TRY(ctx->poll());
  return score;
}

Result<double, SqlError> rank_cover_density_in_place(std::string_view vector, const RankTerms& terms,
                                                     std::int64_t mask, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  const ScratchTrim trim;
  std::vector<FoundLexeme>& found = t_scratch.found;
  found.resize(terms.lexemes.size());
  const RankDocument doc = VIDU_TRY(find_rank_lexemes(vector, terms, found, ctx));
  const std::size_t k = terms.covered.size();
  // Reached when the query has no term to cover. The vector has been searched by then, so an error
  // found in it is still returned.
  if (k == 0) return 0.0;
  // Items list by list in collection order, then sorted stably by position.
  std::vector<CoverItem>& items = t_scratch.items;
  // The list may hold items from an earlier row, or be in a moved-from state after a failed sort.
  items.clear();
  for (std::size_t t = 0; t < k; ++t) {
    const FoundLexeme& f = found[terms.covered[t].slot];
    // If the term adds nothing after this mark, because its lexeme is absent or its positions are
    // all filtered out, no window can cover every term and the score is 0.
    const std::size_t before = items.size();
    if (f.present)
      for (std::uint16_t w : f.positions) {
        if (ctx) VIDU_TRY(ctx->poll_counted());
        if (rank_admitted(w, terms.covered[t].weights)) items.push_back(cover_item(t, w));
      }
    if (items.size() == before) return 0.0;  // a term the document lacks
  }
  items = VIDU_TRY(sort_interruptible(std::move(items), ctx ? ctx->token : nullptr,
                                      [](const CoverItem& a, const CoverItem& b) { return a.position <=> b.position; }));
  // assign zeroes what the last row left and sets the length to k, which best_cover takes as the
  // number of terms.
  std::vector<std::uint64_t>& counters = t_scratch.counters;
  counters.assign(k, 0);
  const double best = VIDU_TRY(best_cover(items, counters, ctx));
  const double score = normalise(best, mask, doc.length, doc.distinct);
  if (ctx) VIDU_TRY(ctx->poll());
  return score;
}

// The rankers over the vector's entry list: prefix queries, and queries that
// do not decode (the vector's errors come first).
Result<double, SqlError> rank_basic_general(std::string_view vector, std::string_view query, std::int64_t mask,
                                            InterruptContext* ctx) {
  TsEntryLease lease;
  const RankInput in = VIDU_TRY(read_input(vector, query, lease, ctx));
  double score = 0;
  VIDU_TRY(basic_walk(*in.query, true, in, score, ctx));
  score = normalise(score, mask, in.length, in.entries.size());
  if (ctx) VIDU_TRY(ctx->poll());
  return score;
}

Result<double, SqlError> rank_cover_density_general(std::string_view vector, std::string_view query,
                                                    std::int64_t mask, InterruptContext* ctx) {
  TsEntryLease lease;
  const RankInput in = VIDU_TRY(read_input(vector, query, lease, ctx));
  std::vector<TsPositions> lists;
  VIDU_TRY(collect_terms(*in.query, in, lists, ctx));
  // A query made of negations alone collects no list, so there is nothing to cover.
  if (lists.empty()) return 0.0;
  for (const auto& l : lists)
    if (l.empty()) return 0.0;
  std::vector<CoverItem> items;
  for (std::size_t t = 0; t < lists.size(); ++t)
    for (std::uint16_t w : lists[t]) {
      if (ctx) VIDU_TRY(ctx->poll_counted());
      items.push_back(cover_item(t, w));
    }
  // Stable in every case: the order of equal positions changes the score.
  items = VIDU_TRY(sort_interruptible(std::move(items), ctx ? ctx->token : nullptr,
                                      [](const CoverItem& a, const CoverItem& b) { return a.position <=> b.position; }));
  std::vector<std::uint64_t> counters(lists.size(), 0);
  const double best = VIDU_TRY(best_cover(items, counters, ctx));
  const double score = normalise(best, mask, in.length, in.entries.size());
  if (ctx) VIDU_TRY(ctx->poll());
  return score;
}

}  // namespace

double ts_rank_weight(std::uint16_t position_word) noexcept { return kWeights[position_word >> 14]; }

// Repeats raise the score with the logarithm of their count: two class 0 positions give 0.2 * (1 +
// ln 3), about 0.42.
double ts_rank_term_score(double weight_sum, std::size_t count) noexcept {
  return weight_sum * (1.0 + std::log(1.0 + static_cast<double>(count)));
}

// Folds case for ASCII letters alone and returns the configuration number, 0 or 1. The error shows
// the folded name.
Result<std::uint8_t, SqlError> resolve_text_search_config(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "simple") return std::uint8_t{0};
  if (lower == "english" || lower == "pg_catalog.english") return std::uint8_t{1};
  return Err{SqlError::unsupported(fmt::format("unknown text search configuration: {}", lower))};
}

Result<double, SqlError> rank_basic(std::string_view vector, std::string_view query, std::int64_t mask,
                                    InterruptContext* ctx) {
  if (auto terms = prepared_terms(query, ctx)) return rank_basic_in_place(vector, *terms, mask, ctx);
  return rank_basic_general(vector, query, mask, ctx);
}

Result<double, SqlError> rank_cover_density(std::string_view vector, std::string_view query, std::int64_t mask,
                                            InterruptContext* ctx) {
  if (auto terms = prepared_terms(query, ctx)) return rank_cover_density_in_place(vector, *terms, mask, ctx);
  return rank_cover_density_general(vector, query, mask, ctx);
}

// The bytes are copied beside the terms because the general path needs them when terms is null,
// and so that the result does not depend on the caller's buffer. Preparation runs without a
// context, so it is not polled.
RankQuery prepare_rank_query(std::string_view query) {
  return RankQuery{std::string(query), prepared_terms(query, nullptr)};
}

Result<double, SqlError> rank_basic(std::string_view vector, const RankQuery& query, std::int64_t mask,
                                    InterruptContext* ctx) {
  if (query.terms) return rank_basic_in_place(vector, *query.terms, mask, ctx);
  return rank_basic_general(vector, query.bytes, mask, ctx);
}

Result<double, SqlError> rank_cover_density(std::string_view vector, const RankQuery& query, std::int64_t mask,
                                            InterruptContext* ctx) {
  if (query.terms) return rank_cover_density_in_place(vector, *query.terms, mask, ctx);
  return rank_cover_density_general(vector, query.bytes, mask, ctx);
}

// Nulls are tested before types: a null vector with a second argument of the wrong type gives
// null, not an error. A null norm gives null only after the first two arguments have passed their
// type checks.
Result<Value, SqlError> eval_ts_rank(std::span<const Value> args, bool cover_density, InterruptContext* ctx) {
  const std::string_view name = cover_density ? "ts_rank_cd" : "ts_rank";
  if (args.size() != 2 && args.size() != 3)
    return Err{SqlError::invalid_value(fmt::format("{} requires 2 or 3 arguments", name))};
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  if (!args[0].is(ValueTag::TsVector)) return Err{SqlError::type_mismatch("TSVECTOR", type_label(args[0]))};
  if (!args[1].is(ValueTag::TsQuery)) return Err{SqlError::type_mismatch("TSQUERY", type_label(args[1]))};
  std::int64_t mask = 0;
  if (args.size() == 3) {
    if (args[2].is_null()) return Value::null();
    if (!args[2].is(ValueTag::Integer)) return Err{SqlError::type_mismatch("INTEGER (norm)", type_label(args[2]))};
    mask = args[2].as_int();
  }
  // bytes_unchecked relies on the tag tests above, so those must stay ahead of this call.
  const double score = cover_density
                           ? VIDU_TRY(rank_cover_density(args[0].bytes_unchecked(), args[1].bytes_unchecked(), mask, ctx))
                           : VIDU_TRY(rank_basic(args[0].bytes_unchecked(), args[1].bytes_unchecked(), mask, ctx));
  return Value::real(score);
}

}  // namespace viduvurar::sql
