// One entry walk driven by a visitor that answers true (go on), false (stop)
// or an error: the error is set aside and stops the walk; a failure of the
// walk itself wins over a visitor error set aside.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "storage/buffer/cursor.hpp"
#include "storage/error.hpp"

namespace viduvurar::exec {

// `walk(step)` runs the storage walk with a step of (key, value) -> ScanStep.
template <class Walk, class Visitor>
Result<void, sql::SqlError> visit_entries(Walk&& walk, Visitor&& visitor) {
  std::optional<sql::SqlError> failed;
  Result<void, storage::StorageError> walked = walk([&](ByteView key, ByteView value) {
    Result<bool, sql::SqlError> r = visitor(key, value);
    if (!r.ok()) {
      failed = std::move(r).error();
      return storage::ScanStep::Stop;
    }
    return *r ? storage::ScanStep::Continue : storage::ScanStep::Stop;
  });
  if (!walked.ok()) return Err{sql::SqlError(std::move(walked).error())};
  if (failed) return Err{std::move(*failed)};
  return {};
}

}  // namespace viduvurar::exec
