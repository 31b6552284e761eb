/*
 * Puts search candidates and related lists in order by handing each list to sort_interruptible
 * with a matching comparator. Lists are taken by value and moved through the sort, so the ordered
 * list comes back as the result, and an interrupted sort returns only the error. Candidate
 * comparators add a tie-break after the distance, which keeps the result from depending on input
 * order where the second field is unique.
 */
#include "sql/sort/search_orders.hpp"

#include <algorithm>

namespace viduvurar::sort {

std::weak_ordering compare_vector_candidates(const VectorTopKCandidate& a,
                                             const VectorTopKCandidate& b) noexcept {
  const std::weak_ordering c = compare_distances(a.distance, b.distance);
  // seq decides only between equal distances: candidates (0.5, seq 7) and (0.5, seq 2) come out
  // with seq 2 first.
  return c != 0 ? c : a.seq <=> b.seq;
}

std::weak_ordering compare_ann_candidates(const AnnCandidate& a, const AnnCandidate& b) noexcept {
  const std::weak_ordering c = compare_distances(a.distance, b.distance);
  return c != 0 ? c : a.row_id <=> b.row_id;
}

Result<std::vector<VectorTopKCandidate>, SqlError> sort_vector_candidates(std::vector<VectorTopKCandidate> c,
                                                                          const CancelToken* token) {
  return sort_interruptible(std::move(c), token, compare_vector_candidates);
}

Result<std::vector<AnnCandidate>, SqlError> sort_ann_candidates(std::vector<AnnCandidate> c,
                                                                const CancelToken* token) {
  return sort_interruptible(std::move(c), token, compare_ann_candidates);
}

Result<std::vector<FilterDictionaryEntry>, SqlError> sort_filter_dictionary(
    std::vector<FilterDictionaryEntry> e, const CancelToken* token) {
  return sort_interruptible(std::move(e), token, compare_dictionary_codes);
}

Result<std::vector<CoverPosition>, SqlError> sort_cover_positions(std::vector<CoverPosition> r,
                                                                  const CancelToken* token) {
  return sort_interruptible(std::move(r), token, compare_cover_positions);
}

Result<std::vector<std::uint16_t>, SqlError> sorted_unique_position_words(std::vector<std::uint16_t> words,
                                                                          const CancelToken* token) {
  std::vector<std::uint16_t> sorted =
      VIDU_TRY(sort_interruptible(std::move(words), token, compare_position_words));
  // std::unique drops only neighbouring repeats, so the sort has to come first: of 5, 2, 5 one 5
  // goes only once the two stand side by side. It leaves the surplus at the tail, which erase
  // removes.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

}  // namespace viduvurar::sort
