// Verification of the audit log: one segment's chain, and the whole history
// (every generation, the links between them, the sequence continuity and
// the file id). Verification only reads and reports findings as data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/audit/audit_log.hpp"
#include "storage/error.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::storage {

// One generation as it was when the snapshot was taken. The open file keeps
// it readable even if a later rotation renames it.
struct SegmentSnapshot {
  std::filesystem::path path;
  std::uint32_t generation = 0;
  std::uint64_t size = 0;
  AuditSegmentHeader header;
  UniqueFd file;
};

struct AuditSnapshot {
  std::vector<SegmentSnapshot> segments;  // generation 0 (the live segment) first
  bool malformed = false;
};

// A segment's verification after the cross-generation rules.
struct SegmentReport {
  SegmentVerification verification;
  std::filesystem::path path;
  std::uint32_t generation = 0;
};

// What the database reports per generation.
struct AuditGenerationReport {
  std::filesystem::path path;
  std::optional<std::uint64_t> chain_break_at;
  std::uint64_t entries_verified = 0;
  std::uint64_t declared_entry_count = 0;
  bool chain_valid = true;
};

// Opens every generation of the log of `data_path` read-only (refused while
// a rotation or upgrade recovery is pending, or when no generation exists).
Result<AuditSnapshot, StorageError> open_audit_snapshot(const std::filesystem::path& data_path);

// Verifies every snapshot segment, then marks invalid: a history whose live
// segment is missing or whose listing is malformed (first report), a segment
// whose older neighbour is not the next number or (both version 2) whose
// seed is not that neighbour's tip, a segment whose first sequence number
// does not continue the nearest older segment with entries, and a segment
// of another file id.
Result<std::vector<SegmentReport>, StorageError> audit_verify_report(const AuditSnapshot& snapshot,
                                                                     const SecretKey32& audit_key,
                                                                     std::uint64_t file_id);

}  // namespace viduvurar::storage
