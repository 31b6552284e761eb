// The database's optional audit log behind its audit mutex: appends are
// serialised and never interleave within a segment; a database without an
// audit log (in memory, or opened with the audit off) appends nothing and
// succeeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "storage/audit/audit_log.hpp"
#include "storage/audit/verify.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

// What a listing of the whole history starts from, taken under the mutex:
// the audit key (a copy), the entries found missing when the log was opened,
// and every generation opened for reading.
struct AuditListingStart {
  SecretKey32 key;
  std::uint64_t shortfall = 0;
  AuditSnapshot snapshot;
};

class GuardedAuditLog {
 public:
  GuardedAuditLog() = default;
  explicit GuardedAuditLog(std::optional<AuditLog> log) : log_(std::move(log)) {}
  GuardedAuditLog(const GuardedAuditLog&) = delete;
  GuardedAuditLog& operator=(const GuardedAuditLog&) = delete;

  bool enabled() const;

  // AuditLog::append under the mutex; success without effect when there is no log.
  Result<void, StorageError> append(AuditEvent event, std::span<const std::uint8_t> detail = {});

  // AuditLog::upgrade under the mutex; false when there is no log.
  Result<bool, StorageError> upgrade();

  // The writer's declared-count shortfall, or none without a log.
  std::optional<std::uint64_t> declared_shortfall() const;

  // The whole-history check: the snapshot is taken under the mutex (appends
  // may continue while it is verified). Io (other) "audit logging is not
  // enabled" without a log.
  Result<std::vector<AuditGenerationReport>, StorageError> verify_history(
      const std::filesystem::path& data_path, std::uint64_t file_id) const;

  // The start of a listing, or none without a log; the snapshot's failure
  // is the error.
  Result<std::optional<AuditListingStart>, StorageError> listing_start(const std::filesystem::path& data_path) const;

  // The live segment alone, under the mutex throughout; no file-id check.
  Result<SegmentVerification, StorageError> verify_live() const;

  // Runs `f` on the log (or on none) with the mutex held.
  template <class F>
  decltype(auto) with_log(F&& f) {
    std::lock_guard lock(mutex_);
    return f(log_ ? &*log_ : nullptr);
  }

  // Closes the log (see AuditLog::close) and forgets it.
  void close();

 private:
  mutable std::mutex mutex_;
  std::optional<AuditLog> log_;
};

}  // namespace viduvurar::storage
