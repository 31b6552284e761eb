#include "sql/fts/rank_terms.hpp"

#include <algorithm>

#include "common/prefetch.hpp"

namespace viduvurar::sql {
namespace {

using Kind = TsQueryNode::Kind;

struct PendingTerm {
  std::string_view text;
  std::uint8_t weights;
  bool scored;   // under an even number of NOTs
  bool covered;  // under no NOT
};

// The lexemes in walk order (left before right), with their polarity. An
// explicit stack: trees are at most 64 deep, but the walk need not recurse.
Result<std::vector<PendingTerm>, SqlError> walk_lexemes(const TsQueryNode& root, bool& has_prefix,
                                                        InterruptContext* ctx) {
  struct Frame {
    const TsQueryNode* node;
    std::uint32_t nots;
  };
  std::vector<PendingTerm> out;
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    VIDU_TRY(poll_step(ctx));
    const Frame f = stack.back();
    stack.pop_back();
    const TsQueryNode& n = *f.node;
    switch (n.kind) {
      case Kind::Lexeme:
        if (n.prefix) has_prefix = true;
        out.push_back({n.text, n.weights, f.nots % 2 == 0, f.nots == 0});
        break;
      case Kind::Not: stack.push_back({n.left.get(), f.nots + 1}); break;
      default:
        stack.push_back({n.right.get(), f.nots});
        stack.push_back({n.left.get(), f.nots});
        break;
    }
  }
  return out;
}

Result<std::shared_ptr<const RankTerms>, SqlError> prepare(std::shared_ptr<const TsQueryNode> tree,
                                                           InterruptContext* ctx) {
  auto terms = std::make_shared<RankTerms>();
  bool has_prefix = false;
  const std::vector<PendingTerm> pending = VIDU_TRY(walk_lexemes(*tree, has_prefix, ctx));
  terms->tree = std::move(tree);
  if (has_prefix) return std::shared_ptr<const RankTerms>(std::move(terms));
  for (const PendingTerm& p : pending) terms->lexemes.push_back(p.text);
  std::sort(terms->lexemes.begin(), terms->lexemes.end());
  terms->lexemes.erase(std::unique(terms->lexemes.begin(), terms->lexemes.end()), terms->lexemes.end());
  for (const PendingTerm& p : pending) {
    const auto at = std::lower_bound(terms->lexemes.begin(), terms->lexemes.end(), p.text);
    const RankTerm t{static_cast<std::uint32_t>(at - terms->lexemes.begin()), p.weights};
    if (p.scored) terms->scored.push_back(t);
    if (p.covered) terms->covered.push_back(t);
  }
  terms->in_place = true;
  return std::shared_ptr<const RankTerms>(std::move(terms));
}

// Three-way unsigned byte order of two lexemes, settled by the first bytes
// when they differ (most records of a vector differ from the sought lexeme
// there) and otherwise byte by byte in place: lexemes are short and part
// within a few bytes, where a library call costs more than the compare.
int compare_lexemes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

Result<std::shared_ptr<const RankTerms>, SqlError> rank_terms_of(std::string_view query, InterruptContext* ctx) {
  std::shared_ptr<const TsQueryNode> tree = VIDU_TRY(decode_tsquery_shared(query, ctx));
  thread_local std::shared_ptr<const RankTerms> last;
  if (last && last->tree == tree) return last;
  std::shared_ptr<const RankTerms> terms = VIDU_TRY(prepare(std::move(tree), ctx));
  last = terms;
  return terms;
}

Result<RankDocument, SqlError> find_rank_lexemes(std::string_view vector, const RankTerms& terms,
                                                 std::span<FoundLexeme> found, InterruptContext* ctx) {
  std::fill(found.begin(), found.end(), FoundLexeme{});
  // The walk below reads every record, one after another.
  prefetch_lines(vector);
  auto reader = VIDU_TRY(TsVectorReader::open(vector));
  const std::span<const std::string_view> sought = terms.lexemes;
  std::size_t next = 0;  // the first sought lexeme not yet passed
  // The first byte of sought[next] (-1 when it is empty or all are passed):
  // a record whose lexeme starts below it sorts before it, which settles
  // most records of a vector without a compare.
  auto first_byte = [&]() noexcept {
    if (next == sought.size() || sought[next].empty()) return -1;
    return static_cast<int>(static_cast<unsigned char>(sought[next][0]));
  };
  int first = first_byte();
  std::uint64_t length = 0, distinct = 0;
  auto visit = [&](std::string_view lexeme, TsPositionView positions) {
    ++distinct;
    length += positions.size();
    if (next == sought.size()) return;
    if (!lexeme.empty() && static_cast<int>(static_cast<unsigned char>(lexeme[0])) < first) return;
    while (next < sought.size()) {
      const int c = compare_lexemes(sought[next], lexeme);
      if (c > 0) break;
      if (c == 0) found[next] = {positions, true};
      ++next;
      if (c == 0) break;
    }
    first = first_byte();
  };
  // A poll before every 256th record, and at the end when the count is a
  // multiple of 256, as a record-by-record walk polls.
  constexpr std::uint32_t kRun = 256;
  for (;;) {
    if (ctx) VIDU_TRY(ctx->poll());
    if (VIDU_TRY(reader.next_run(kRun, visit)) < kRun) break;
  }
  return RankDocument{length, distinct};
}

}  // namespace viduvurar::sql
