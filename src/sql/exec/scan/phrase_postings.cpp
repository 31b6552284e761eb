/*
 * Answers phrase queries from an index's posting lists and the word positions stored in them,
 * without reading rows. The query tree is compiled into a PhraseNode program whose leaves are
 * slots in a list of distinct lexemes, and one posting list is read per slot. Documents present in
 * every list are found by merging, and the program is then run on their positions.
 * phrase_match_ids does this for integer row ids, phrase_match_keys for byte keys. Both need a
 * query that is_pure_phrase_query accepts, and both stop with an interrupted error when the token
 * trips.
 */
#include "sql/exec/scan/phrase_postings.hpp"

#include <algorithm>

#include "common/panic.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/match.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using Kind = sql::TsQueryNode::Kind;
using Words = std::span<const std::uint16_t>;

// Applied per lexeme and document when the rule has text_column set: a run of 300 positions keeps
// its first 255.
constexpr std::size_t kVectorMaxPositions = 255;

// Polls the token on steps 0, 256, 512 and so on. The counter belongs to the caller and runs on
// across documents, so many short documents reach a poll just as one long one does.
Result<void, SqlError> step(const CancelToken* token, std::uint64_t& steps) {
  if ((steps++ & 0xFF) == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
  return {};
}

Result<void, SqlError> poll_every_256(const CancelToken* token, std::size_t i) {
  if (i % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
  return {};
}

// Whether a TEXT document's words of a phrase lexeme include one past its
// 16,383rd word (position 0, first in vector order). A phrase found before
// that word is a match; one not found might stand past it, where the
// document's vector holds no words: a match over the row refuses the phrase
// then, and so does the index rather than answer without the row.
bool past_vector(Words words, PhrasePositionRule rule) noexcept {
  return rule.text_column && !words.empty() && (words.front() & sql::kTsPositionMask) == 0;
}

// The words of one document that take part in phrases (vector order puts
// the position-0 words first).
Words phrase_words(Words words, PhrasePositionRule rule) noexcept {
  // Positions 0, 0, 3, 7 become 3, 7. The zero words have to go before the cut to the maximum, or
  // they would use up places in it.
  std::size_t first = 0;
  while (first < words.size() && (words[first] & sql::kTsPositionMask) == 0) ++first;
  words = words.subspan(first);
  if (rule.text_column && words.size() > kVectorMaxPositions) words = words.first(kVectorMaxPositions);
  return words;
}

// Whether some right word stands `distance` after some left word.
Result<bool, SqlError> pair_at_distance(Words left, Words right, std::uint16_t distance, const CancelToken* token,
                                        std::uint64_t& steps) {
  // Both runs must ascend by position, as each word is passed only once. With left 2, 9, right 4,
  // 12 and distance 3, the targets are 5 and 12: 4 is too small, 12 is past 5, and then 12 meets
  // 12.
  std::size_t i = 0, k = 0;
  while (i < left.size() && k < right.size()) {
    VIDU_TRY(step(token, steps));
    // The mask drops the bits that are not position, and the 32-bit sum cannot wrap as a 16-bit
    // one could.
    const std::uint32_t a = (left[i] & sql::kTsPositionMask) + static_cast<std::uint32_t>(distance);
    const std::uint32_t b = right[k] & sql::kTsPositionMask;
    if (a == b) return true;
    if (b < a) {
      ++k;
    } else {
      ++i;
    }
  }
  return false;
}

bool is_two_leaf_phrase(const PhraseNode& p) noexcept {
  return !p.is_leaf() && p.left->is_leaf() && p.right->is_leaf();
}

// Keeps first occurrences in order, so leaves a, b, a give a, b and the repeated lexeme has its
// posting list read only once.
std::vector<std::string> distinct_in_order(const std::vector<std::string>& lexemes) {
  std::vector<std::string> out;
  for (const std::string& l : lexemes)
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  return out;
}

ByteView term_of(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void collect_leaves(const sql::TsQueryNode& n, std::vector<std::string>& out) {
  if (n.kind == Kind::Lexeme) {
    out.push_back(n.text);
    return;
  }
  if (n.left) collect_leaves(*n.left, out);
  if (n.right) collect_leaves(*n.right, out);
}

}  // namespace

bool is_pure_phrase_query(const sql::TsQueryNode& node) noexcept {
  switch (node.kind) {
    // A prefix or a weight restriction makes the lexeme impure: the program matches on exact
    // lexemes and positions alone and has no place for either.
    case Kind::Lexeme: return !node.prefix && node.weights == 0;
    case Kind::Phrase: return is_pure_phrase_query(*node.left) && is_pure_phrase_query(*node.right);
    default: return false;
  }
}

std::vector<std::string> phrase_leaf_lexemes(const sql::TsQueryNode& node) {
  std::vector<std::string> out;
  collect_leaves(node, out);
  return out;
}

// Every leaf of the tree must be in `lexemes`, which is asserted. With the list a, b, the phrase
// over a, b, a gets leaf slots 0, 1, 0.
PhraseNode build_phrase_program(const sql::TsQueryNode& node, const std::vector<std::string>& lexemes) {
  PhraseNode p;
  if (node.kind == Kind::Lexeme) {
    const auto at = std::find(lexemes.begin(), lexemes.end(), node.text);
    VIDU_ASSERT(at != lexemes.end(), "phrase lexeme not in list");
    p.slot = static_cast<std::size_t>(at - lexemes.begin());
    return p;
  }
  VIDU_ASSERT(node.kind == Kind::Phrase, "pure-phrase AST only");
  p.distance = node.distance;
  p.left = std::make_unique<PhraseNode>(build_phrase_program(*node.left, lexemes));
  p.right = std::make_unique<PhraseNode>(build_phrase_program(*node.right, lexemes));
  return p;
}

// Returns the positions at which the phrase matches within one document, working up from the
// leaves. An empty result means no match.
Result<std::vector<std::uint16_t>, SqlError> eval_phrase_program(
    const PhraseNode& program, const std::vector<std::vector<std::uint16_t>>& slots, const CancelToken* token,
    std::uint64_t& steps) {
  if (program.is_leaf()) {
    const std::vector<std::uint16_t>& words = slots.at(program.slot);
    if (!token) return words;
    std::vector<std::uint16_t> out;
    out.reserve(words.size());
    // With a token the copy goes in blocks, with a poll before each: 600 words are copied as 256,
    // 256 and 88.
    for (std::size_t at = 0; at < words.size(); at += 256) {
      if (token->is_cancelled()) return Err{SqlError::interrupted()};
      const std::size_t n = std::min<std::size_t>(256, words.size() - at);
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(at),
                 words.begin() + static_cast<std::ptrdiff_t>(at + n));
      steps += n;
    }
    return out;
  }
  const std::vector<std::uint16_t> left = VIDU_TRY(eval_phrase_program(*program.left, slots, token, steps));
  // A side without positions settles the phrase, so the right subtree is not evaluated when the
  // left is empty.
  if (left.empty()) return std::vector<std::uint16_t>{};
  const std::vector<std::uint16_t> right = VIDU_TRY(eval_phrase_program(*program.right, slots, token, steps));
  if (right.empty()) return std::vector<std::uint16_t>{};
  return sql::phrase_follow(left, right, program.distance, [&]() -> Result<void, SqlError> {
    if (token) return step(token, steps);
    ++steps;
    return {};
  });
}

Result<std::optional<std::vector<std::int64_t>>, SqlError> phrase_match_ids(storage::ReadView txn, std::string_view tree,
                                                             const sql::TsQueryNode& query, PhrasePositionRule rule) {
  const CancelToken* token = txn.cancel().get();
  const std::vector<std::string> lexemes = distinct_in_order(phrase_leaf_lexemes(query));
  const PhraseNode program = build_phrase_program(query, lexemes);
  std::vector<PostingList> lists;
  lists.reserve(lexemes.size());
  for (std::size_t i = 0; i < lexemes.size(); ++i) {
    VIDU_TRY(poll_every_256(token, i));
    lists.push_back(VIDU_TRY(collect_posting_positions(txn, tree, term_of(lexemes[i]))));
    // A lexeme without postings rules out every document. This returns an empty optional, whereas
    // a full search that finds nothing returns a vector with no ids, so the two can be told apart.
    if (lists.back().size() == 0) return std::optional<std::vector<std::int64_t>>();
  }
  // A match must appear in every list, so walking the shortest one gives the fewest documents to
  // check.
  const std::size_t driver = shortest_posting_list(lists);
  // Each cursor only moves forward, which relies on ids ascending in every list. A list skipped
  // after an earlier mismatch catches up at a later id.
  std::vector<std::size_t> cursor(lists.size(), 0);
  std::vector<Words> runs(lists.size());
  std::vector<std::vector<std::uint16_t>> slots(lists.size());
  const bool two_leaves = is_two_leaf_phrase(program);
  std::vector<std::int64_t> out;
  std::uint64_t steps = 0;
  const PostingList& drive = lists[driver];
  for (std::size_t p = 0; p < drive.size(); ++p) {
    VIDU_TRY(poll_every_256(token, p));
    const std::int64_t d = drive.ids[p];
    bool all = true, exhausted = false;
    for (std::size_t j = 0; j < lists.size() && all; ++j) {
      if (j == driver) continue;
      const PostingList& l = lists[j];
      std::size_t& c = cursor[j];
      while (c < l.size() && l.ids[c] < d) ++c;
      if (c == l.size()) exhausted = true;
      all = c < l.size() && l.ids[c] == d;
    }
    // Once a list has run out, no later driver id can be in it. With driver ids 5, 9 and another
    // list 3, 5, 7, id 5 is checked and id 9 ends the loop.
    if (exhausted) break;
    if (!all) continue;
    bool past = false;
    for (std::size_t j = 0; j < lists.size(); ++j) {
      // The driver's own entry is p, as its cursor is never moved.
      const Words words = lists[j].positions_of(j == driver ? p : cursor[j]);
      past = past || past_vector(words, rule);
      runs[j] = phrase_words(words, rule);
    }
    bool matched = false;
    // The common case of two lexemes is answered from the spans directly and stops at the first
    // pair, without copying positions into slots.
    if (two_leaves) {
      matched = VIDU_TRY(pair_at_distance(runs[program.left->slot], runs[program.right->slot], program.distance,
                                          token, steps));
    } else {
      for (std::size_t j = 0; j < lists.size(); ++j) slots[j].assign(runs[j].begin(), runs[j].end());
      matched = !VIDU_TRY(eval_phrase_program(program, slots, token, steps)).empty();
    }
    // Ids are added in driver order, so the result ascends.
    if (matched) out.push_back(d);
    else if (past) return Err{sql::phrase_overflow_error()};
  }
  return std::optional<std::vector<std::int64_t>>(std::move(out));
}

Result<std::optional<PostingKeys>, SqlError> phrase_match_keys(storage::ReadView txn, std::string_view tree,
                                                const sql::TsQueryNode& query, PhrasePositionRule rule) {
  const CancelToken* token = txn.cancel().get();
  const std::vector<std::string> lexemes = distinct_in_order(phrase_leaf_lexemes(query));
  const PhraseNode program = build_phrase_program(query, lexemes);
  // One lexeme's postings, together with its index in `lexemes`. The sort below reorders the
  // lists, and without the slot the positions could no longer be tied to the program's leaves.
  struct Scanned {
    std::size_t slot = 0;
    std::vector<KeyedPositions> entries;
    std::size_t size() const noexcept { return entries.size(); }
  };
  std::vector<Scanned> lists;
  for (std::size_t i = 0; i < lexemes.size(); ++i) {
    VIDU_TRY(poll_every_256(token, i));
    auto entries = VIDU_TRY(collect_posting_keys_positions(txn, tree, term_of(lexemes[i])));
    Scanned s{i, std::move(entries)};
    if (s.entries.empty()) return std::optional<PostingKeys>();
    lists.push_back(std::move(s));
  }
  lists = VIDU_TRY(sort_posting_lists(std::move(lists), token));
  // A document still in the running, with the positions gathered so far. Slots of lists not yet
  // merged are empty, and only a candidate found in every list has been given words for all of
  // them.
  struct Candidate {
    ByteBuffer key;
    std::vector<std::vector<std::uint16_t>> slots;
    bool past_vector = false;  // some lexeme's words reach past the vector
  };
  const auto take_words = [&](const KeyedPositions& e, Candidate& c, std::size_t slot) {
    c.past_vector = c.past_vector || past_vector(e.positions, rule);
    const Words w = phrase_words(e.positions, rule);
    c.slots[slot].assign(w.begin(), w.end());
  };
  std::vector<Candidate> candidates;
  candidates.reserve(lists.front().size());
  // The first list after the sort supplies the candidates, and the others can only remove some. A
  // pure phrase query has at least one lexeme, so this list exists.
  for (KeyedPositions& e : lists.front().entries) {
    Candidate c{std::move(e.key), std::vector<std::vector<std::uint16_t>>(lexemes.size())};
    take_words(e, c, lists.front().slot);
    candidates.push_back(std::move(c));
  }
  for (std::size_t li = 1; li < lists.size() && !candidates.empty(); ++li) {
    VIDU_TRY(poll_every_256(token, li));
    const Scanned& l = lists[li];
    std::vector<Candidate> kept;
    kept.reserve(std::min(candidates.size(), l.size()));
    std::size_t i = 0, j = 0;
    std::uint64_t merge_steps = 0;
    // Merges two key-ordered sequences. With candidates A, C, D and entries B, C, A is dropped, B
    // is skipped, C is kept, and D is dropped when the entries run out.
    while (i < candidates.size() && j < l.size()) {
      VIDU_TRY(step(token, merge_steps));
      if (candidates[i].key < l.entries[j].key) {
        ++i;
      } else if (l.entries[j].key < candidates[i].key) {
        ++j;
      } else {
        // The words must be stored before the candidate is moved into `kept`.
        take_words(l.entries[j], candidates[i], l.slot);
        kept.push_back(std::move(candidates[i]));
        ++i;
        ++j;
      }
    }
    candidates = std::move(kept);
  }
  PostingKeys out;
  std::uint64_t steps = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    VIDU_TRY(poll_every_256(token, i));
    // The phrase is evaluated only after all lists are merged, as the program may read any slot.
    // Kept candidates are still in key order, so the resulting keys are too.
    if (!VIDU_TRY(eval_phrase_program(program, candidates[i].slots, token, steps)).empty())
      out.push_back(candidates[i].key);
    else if (candidates[i].past_vector)
      return Err{sql::phrase_overflow_error()};
  }
  return std::optional<PostingKeys>(std::move(out));
}

}  // namespace viduvurar::exec
