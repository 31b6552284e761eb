/*
 * Brings a caller's constraints into canonical form: each code list is sorted first, then the
 * constraints by attribute, so that repeats of an attribute stand next to each other and merge
 * into one.
 */
#include "vector/ann/filter.hpp"

#include <algorithm>

namespace viduvurar::zoziz {

Filter Filter::create(std::vector<FilterConstraint> constraints) {
  for (FilterConstraint& c : constraints) {
    if (c.allowed.size() <= 1) continue;
    std::sort(c.allowed.begin(), c.allowed.end());
    c.allowed.erase(std::unique(c.allowed.begin(), c.allowed.end()), c.allowed.end());
  }
  if (constraints.size() > 1)
    std::sort(constraints.begin(), constraints.end(),
              [](const FilterConstraint& a, const FilterConstraint& b) { return a.attribute < b.attribute; });
  Filter f;
  f.constraints_.reserve(constraints.size());
  for (FilterConstraint& c : constraints) {
    if (!f.constraints_.empty() && f.constraints_.back().attribute == c.attribute) {
      std::vector<std::uint32_t>& last = f.constraints_.back().allowed;
      std::vector<std::uint32_t> both;
      // Needs both lists ascending and yields an ascending one, so a third constraint on the
      // attribute can merge the same way: {3, 5} and {3, 9} leave {3}.
      std::set_intersection(last.begin(), last.end(), c.allowed.begin(), c.allowed.end(), std::back_inserter(both));
      last = std::move(both);
      continue;
    }
    f.constraints_.push_back(std::move(c));
  }
  return f;
}

}  // namespace viduvurar::zoziz
