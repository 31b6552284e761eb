/*
 * Evaluates a decoded query tree against the sorted entries of a vector. tsvector_matches_tsquery
 * decodes both sides, takes the overflow flag from the vector's first byte and hands them to
 * eval_tsquery, which walks the tree recursively. A lexeme node asks only whether a match exists;
 * below a phrase node, position lists are gathered by lexeme_positions and merged upwards. The
 * searches rely on entries in ascending byte order, the merges on ascending positions. One Stepper
 * is passed down the walk to poll for interrupts.
 */
#include "sql/fts/match.hpp"

#include <algorithm>

#include "sql/fts/lexeme_map.hpp"
#include "sql/interruptible_sort.hpp"

namespace viduvurar::sql {
namespace {

using Kind = TsQueryNode::Kind;

struct Stepper {
  InterruptContext* ctx;
  Result<void, SqlError> step() {
    if (ctx) return ctx->poll_counted();
    return {};
  }
};

// A prefix sorts before its extensions, so the entries it matches form one run from the returned
// index: for car in cab, car, card, cat the index is 1 and the run is car, card.
std::size_t lower_bound_entry(std::span<const TsVectorEntry> entries, std::string_view text) {
  const auto it = std::lower_bound(entries.begin(), entries.end(), text,
                                   [](const TsVectorEntry& e, std::string_view t) { return e.lexeme < t; });
  return static_cast<std::size_t>(it - entries.begin());
}

// The top two bits of the word select a bit of the mask: the word 49,157 has weight 3, so mask 8
// admits it and mask 1 does not.
bool admitted(std::uint16_t word, std::uint8_t weights) noexcept {
  return weights == 0 || (weights & (1u << (word >> 14))) != 0;
}

Result<bool, SqlError> match_query_lexeme(std::span<const TsVectorEntry> entries, const TsQueryNode& q,
                                          Stepper& s) {
  std::size_t i = lower_bound_entry(entries, q.text);
  const auto candidate = [&](std::size_t k) {
    if (k >= entries.size()) return false;
    return q.prefix ? entries[k].lexeme.starts_with(q.text) : entries[k].lexeme == q.text;
  };
  if (!candidate(i)) return false;
  // Without a weight restriction the presence of the lexeme decides, and no positions are read.
  if (q.weights == 0) return true;
  for (; candidate(i); ++i) {
    VIDU_TRY(s.step());
    const TsVectorEntry& e = entries[i];
    if (e.positions.empty()) return true;
    for (std::uint16_t w : e.positions) {
      VIDU_TRY(s.step());
      if (admitted(w, q.weights)) return true;
    }
    // Lexemes are distinct, so an exact query has no second candidate.
    if (!q.prefix) break;
  }
  return false;
}

// Returns the words where the phrase ends, so an enclosing phrase measures its distance from
// there. For (a <1> b) <1> c with a, b, c at 1, 2, 3, the inner phrase gives {2} and the outer one
// {3}.
Result<TsPositions, SqlError> phrase_positions(const TsQueryNode& n, std::span<const TsVectorEntry> entries,
                                               InterruptContext* ctx, Stepper& s) {
  VIDU_TRY(s.step());
  switch (n.kind) {
    case Kind::Lexeme: return lexeme_positions(entries, n.text, n.weights, n.prefix, ctx);
    case Kind::Phrase: {
      const TsPositions l = VIDU_TRY(phrase_positions(*n.left, entries, ctx, s));
      const TsPositions r = VIDU_TRY(phrase_positions(*n.right, entries, ctx, s));
      return phrase_follow(l, r, n.distance, [&] { return s.step(); });
    }
    default: return Err{SqlError::unsupported("tsquery: AND/OR/NOT inside phrase operator not supported")};
  }
}

// Yes-or-no form of phrase_follow for the outermost phrase: it stops at the first hit and builds
// no list. With l {1, 7}, r {3, 8} and distance 1, target 2 is below 3, so i advances; target 8 is
// above 3, so j advances; then 8 equals 8.
bool phrase_distance_match(const TsPositions& l, const TsPositions& r, std::uint16_t distance) {
  std::size_t i = 0, j = 0;
  while (i < l.size() && j < r.size()) {
    const std::uint32_t sum = (l[i] & kTsPositionMask) + static_cast<std::uint32_t>(distance);
    const std::uint32_t c = sum > 0xFFFF ? 0xFFFF : sum;
    const std::uint32_t b = r[j] & kTsPositionMask;
    if (b == c) return true;
    if (b > c) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

Result<bool, SqlError> eval_node(const TsQueryNode& n, std::span<const TsVectorEntry> entries, bool overflow,
                                 InterruptContext* ctx, Stepper& s) {
  VIDU_TRY(s.step());
  switch (n.kind) {
    case Kind::And:
      // A false left side returns before the right is evaluated, so an error the right side would
      // raise does not surface. Swapping the operands could therefore change the outcome.
      if (!VIDU_TRY(eval_node(*n.left, entries, overflow, ctx, s))) return false;
      return eval_node(*n.right, entries, overflow, ctx, s);
    case Kind::Or:
      if (VIDU_TRY(eval_node(*n.left, entries, overflow, ctx, s))) return true;
      return eval_node(*n.right, entries, overflow, ctx, s);
    case Kind::Not: return !VIDU_TRY(eval_node(*n.left, entries, overflow, ctx, s));
    case Kind::Lexeme: return match_query_lexeme(entries, n, s);
    case Kind::Phrase: {
      // The refusal comes before any lookup, so it holds even when the phrase's lexemes are absent
      // from the vector.
      if (overflow) return Err{phrase_overflow_error()};
      const TsPositions l = VIDU_TRY(phrase_positions(*n.left, entries, ctx, s));
      const TsPositions r = VIDU_TRY(phrase_positions(*n.right, entries, ctx, s));
      return phrase_distance_match(l, r, n.distance);
    }
  }
  return false;
}

}  // namespace

Result<TsPositions, SqlError> lexeme_positions(std::span<const TsVectorEntry> entries, std::string_view text,
                                               std::uint8_t weights, bool prefix, InterruptContext* ctx) {
  Stepper s{ctx};
  TsPositions out;
  std::size_t i = lower_bound_entry(entries, text);
  if (!prefix) {
    // One entry's words are stored by position and then weight, so filtering them needs no sort.
    if (i < entries.size() && entries[i].lexeme == text)
      for (std::uint16_t w : entries[i].positions) {
        VIDU_TRY(s.step());
        if (admitted(w, weights)) out.push_back(w);
      }
    return out;
  }
  for (; i < entries.size() && entries[i].lexeme.starts_with(text); ++i)
    for (std::uint16_t w : entries[i].positions) {
      VIDU_TRY(s.step());
      if (admitted(w, weights)) out.push_back(w);
    }
  // Words gathered from several entries are sorted runs laid end to end, while the phrase merges
  // need one ascending run. Entries holding {2, 9} and {2, 5} give {2, 9, 2, 5}, which becomes {2,
  // 2, 5, 9} and then {2, 5, 9}.
  out = VIDU_TRY(sort_interruptible(std::move(out), ctx ? ctx->token : nullptr,
                                    [](std::uint16_t a, std::uint16_t b) { return position_key(a) <=> position_key(b); }));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SqlError phrase_overflow_error() {
  return SqlError::unsupported("tsvector position overflow; phrase queries unreliable");
}

Result<bool, SqlError> eval_tsquery(const TsQueryNode& root, std::span<const TsVectorEntry> entries,
                                    bool position_overflow, InterruptContext* ctx) {
  Stepper s{ctx};
  return eval_node(root, entries, position_overflow, ctx, s);
}

Result<Value, SqlError> tsvector_matches_tsquery(std::string_view vector, std::string_view query,
                                                 InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  const auto root = VIDU_TRY(decode_tsquery_shared(query, ctx));
  TsEntryLease lease;
  VIDU_TRY(read_tsvector_entries_into(vector, ctx, lease.list()));
  // The first byte is read only once the whole vector has decoded without error.
  const bool overflow = (static_cast<std::uint8_t>(vector[0]) & 1) != 0;
  const bool matched = VIDU_TRY(eval_tsquery(*root, lease.list(), overflow, ctx));
  if (ctx) VIDU_TRY(ctx->poll());
  return Value::boolean(matched);
}

}  // namespace viduvurar::sql
