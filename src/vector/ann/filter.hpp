// Filter: a conjunction of attribute constraints in canonical form, as the
// index search reads it.
//
//   FilterConstraint { attribute (u64), allowed (u32 codes) }
//
// Canonical form (built by `Filter::create`): constraints in strictly
// ascending attribute order, each attribute once, every `allowed` list
// strictly ascending. A point passes when its code of every constrained
// attribute is in that constraint's list; no constraints pass every point,
// an empty list passes none. Attribute numbers are not checked here (the
// index refuses numbers it does not have).
#pragma once

#include <cstdint>
#include <vector>

namespace viduvurar::zoziz {

struct FilterConstraint {
  std::uint64_t attribute = 0;
  std::vector<std::uint32_t> allowed;
  friend bool operator==(const FilterConstraint&, const FilterConstraint&) = default;
};

class Filter {
 public:
  Filter() = default;
  // Any order, repeated codes and repeated attributes: codes sorted and
  // deduplicated, constraints ordered by attribute, those on one attribute
  // intersected (an empty intersection stays as a constraint that allows
  // nothing).
  static Filter create(std::vector<FilterConstraint> constraints);

  const std::vector<FilterConstraint>& constraints() const noexcept { return constraints_; }
  // The number of constrained attributes.
  std::size_t strength() const noexcept { return constraints_.size(); }

 private:
  std::vector<FilterConstraint> constraints_;
};

}  // namespace viduvurar::zoziz
