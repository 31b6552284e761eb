/*
 * Ranks atoms for stores that bring no ranking of their own: it gathers whole atoms kind by kind,
 * scores them, and keeps the best k.
 */
#include "agent/graph/graph_store.hpp"

#include "agent/graph/payload_read.hpp"
#include "memory/number_rank.hpp"

namespace viduvurar::agent {

Result<std::vector<ScoredAtom>, GraphError> GraphStore::top_by_score(
    const std::vector<std::string_view>& kinds, std::uint64_t k, std::uint64_t per_kind_limit) {
  std::vector<GraphAtom> atoms;
  for (std::string_view kind : kinds) {
    auto some = VIDU_TRY(fetch_by_kind(kind, nullptr, per_kind_limit));
    if (atoms.empty())
      atoms = std::move(some);
    else
      atoms.insert(atoms.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  std::vector<double> scores(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i)
    scores[i] = finite_number(payload_member(atoms[i].payload, "score")).value_or(0.0);
  std::vector<ScoredAtom> out;
  // The minimum is taken in 64 bits before narrowing, so a huge k just means all atoms: k = 50
  // over 3 atoms keeps 3.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, atoms.size()));
  for (std::size_t at : memory::rank_by_number(scores, keep))
    out.push_back(ScoredAtom{atoms[at].id, std::move(atoms[at].text), scores[at]});
  return out;
}

}  // namespace viduvurar::agent
