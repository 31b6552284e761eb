// RowsAhead: what a stage tells the provider of its input slots (an
// eval::InputSlotProvider that also implements this) before it evaluates a
// run of rows, every one of them, in order: the provider may read ahead
// what those rows' slots will need, so that the reads of many rows load
// their pages together instead of one miss per row.
//
// Invariant: a hint only. It must not change any value, error or side
// effect of the evaluations that follow, nor their order; a provider that
// ignores it is correct.
#pragma once

#include <span>
#include <vector>

#include "sql/types/value.hpp"

namespace viduvurar::exec {

class RowsAhead {
 public:
  virtual ~RowsAhead() = default;
  virtual void rows_ahead(std::span<const std::vector<sql::Value>> rows) = 0;
};

}  // namespace viduvurar::exec
