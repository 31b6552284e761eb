/*
 * Serialises access to an audit log that may be absent. Each method takes the mutex, tests whether
 * a log is held and then works on it, so a log cannot be closed between the test and the use. The
 * mutex is not recursive, so a function run by with_log must not call back into these methods.
 * Verification of the whole history is the one job that outlasts its lock, working from a snapshot
 * and a copied key.
 */
#include "storage/audit/guarded_audit_log.hpp"

namespace viduvurar::storage {

namespace {

StorageError not_enabled() {
  return StorageError::io(IoError::make(IoError::Kind::Other, "audit logging is not enabled"));
}

}  // namespace

bool GuardedAuditLog::enabled() const {
  std::lock_guard lock(mutex_);
  return log_.has_value();
}

Result<void, StorageError> GuardedAuditLog::append(AuditEvent event, std::span<const std::uint8_t> detail) {
  std::lock_guard lock(mutex_);
  if (!log_) return {};
  return log_->append(event, detail);
}

Result<bool, StorageError> GuardedAuditLog::upgrade() {
  std::lock_guard lock(mutex_);
  if (!log_) return false;
  return log_->upgrade();
}

std::optional<std::uint64_t> GuardedAuditLog::declared_shortfall() const {
  std::lock_guard lock(mutex_);
  if (!log_) return std::nullopt;
  return log_->declared_shortfall();
}

Result<std::vector<AuditGenerationReport>, StorageError> GuardedAuditLog::verify_history(
    const std::filesystem::path& data_path, std::uint64_t file_id) const {
  std::unique_lock lock(mutex_);
  if (!log_) return Err{not_enabled()};
  // Cloned because close() may destroy the log, and its key with it, once the mutex is released
  // below.
  const SecretKey32 key = log_->audit_key().clone();
  AuditSnapshot snapshot = VIDU_TRY(open_audit_snapshot(data_path));
  // From here on log_ must not be touched; the checks use the snapshot and the copied key.
  lock.unlock();

  const std::vector<SegmentReport> reports = VIDU_TRY(audit_verify_report(snapshot, key, file_id));
  std::vector<AuditGenerationReport> out;
  out.reserve(reports.size());
  for (const SegmentReport& r : reports) {
    const SegmentVerification& v = r.verification;
    out.push_back({r.path, v.chain_break_at, v.entries_verified, v.declared_entry_count, v.chain_valid});
  }
  return out;
}

Result<std::optional<AuditListingStart>, StorageError> GuardedAuditLog::listing_start(
    const std::filesystem::path& data_path) const {
  std::lock_guard lock(mutex_);
  if (!log_) return std::optional<AuditListingStart>();
  // Key, shortfall and snapshot are gathered under one lock, so they all describe the same log.
  AuditListingStart start{log_->audit_key().clone(), log_->declared_shortfall(), {}};
  start.snapshot = VIDU_TRY(open_audit_snapshot(data_path));
  return std::optional<AuditListingStart>(std::move(start));
}

Result<SegmentVerification, StorageError> GuardedAuditLog::verify_live() const {
  std::lock_guard lock(mutex_);
  if (!log_) return Err{not_enabled()};
  VIDU_TRY(ensure_no_pending_audit_recovery(log_->live_path()));
  return AuditLog::verify_segment_file(log_->live_path(), log_->audit_key());
}

void GuardedAuditLog::close() {
  std::lock_guard lock(mutex_);
  if (log_) log_->close();
  log_.reset();
}

}  // namespace viduvurar::storage
