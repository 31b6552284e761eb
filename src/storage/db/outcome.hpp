// The result of an operation whose effect already stands when its directory
// flush or its audit entry fails: the effect is reported as done, naming
// what could not be confirmed or recorded.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

// Success; AuditFailureAfterOperation; DurabilityFailureAfterOperation; or
// DurabilityAndAuditFailureAfterOperation, by which of the two failed.
inline Result<void, StorageError> finish_with_audit(const char* operation, std::optional<IoError> durability,
                                                    Result<void, StorageError> audit) {
  if (!durability) {
    if (audit.ok()) return {};
    return Err{StorageError::audit_failure_after_operation(operation, std::move(audit).error())};
  }
  if (audit.ok())
    return Err{StorageError::durability_failure_after_operation(operation, std::move(*durability))};
  return Err{StorageError::durability_and_audit_failure_after_operation(operation, std::move(*durability),
                                                                        std::move(audit).error())};
}

}  // namespace viduvurar::storage
