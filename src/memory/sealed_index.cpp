/*
 * Decides whether a cached index entry can serve a recall at a given epoch, stamp and largest atom
 * id, and gives the kind codes and metric values the index works with.
 */
#include "memory/sealed_index.hpp"

namespace viduvurar::memory {

viduvurar::Metric index_metric(Metric metric) noexcept {
  switch (metric) {
    case Metric::Cosine: return viduvurar::Metric::Cosine;
    case Metric::L2: return viduvurar::Metric::L2;
    case Metric::Inner: return viduvurar::Metric::Inner;
  }
  return viduvurar::Metric::Cosine;
}

std::uint32_t kind_code(KindDictionary& kinds, std::string_view kind) {
  // The size is read before the insertion, so a third distinct kind gets code 2, while a known
  // kind keeps its code.
  auto [it, inserted] = kinds.try_emplace(std::string(kind), static_cast<std::uint32_t>(kinds.size()));
  return it->second;
}

bool SealedIndexEntry::holds_any_atom(const std::unordered_set<std::int64_t>& ids) const {
  const std::unordered_set<std::int64_t>& smaller = ids;
  for (std::int64_t id : smaller) {
    if (metadata.contains(id)) return true;
  }
  return false;
}

bool SealedIndexEntry::fresh(std::uint64_t at_epoch, const AtomTableStamp& at_stamp) const noexcept {
  return epoch == at_epoch && stamp == at_stamp;
}

bool SealedIndexEntry::usable(std::uint64_t at_epoch, const AtomTableStamp& at_stamp,
                              std::int64_t max_atom_id) const noexcept {
  if (!fresh(at_epoch, at_stamp)) return false;
  // Clamped first, since a negative id cast to unsigned would become a huge gap.
  const std::uint64_t known = max_atom_id > 0 ? static_cast<std::uint64_t>(max_atom_id) : 0;
  const std::uint64_t indexed = index.max_row_id();
  const std::uint64_t gap = known > indexed ? known - indexed : 0;
  // With 400 indexed atoms a gap of 100 passes and 101 fails; below 4 atoms the division gives 0,
  // so any newer id makes the entry unusable.
  return gap <= kSealedGapLimit && gap <= index.len() / 4;
}

}  // namespace viduvurar::memory
