/*
 * Checks an audit log's history without changing it. open_audit_snapshot opens every listed
 * generation and records its size, so entries appended later stay outside the check.
 * audit_verify_report runs verify_segment over each open segment, following the tag chain from the
 * header's start value, and then applies the rules that span segments. Broken chains are recorded
 * in the reports, while failed reads and rejected headers come back as errors. verify_segment_file
 * runs the same chain walk on a single path.
 */
#include "storage/audit/verify.hpp"

#include <limits>

#include "storage/audit/file_ops.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();

// chain_valid false and, when the report has no break yet, the break at its first entry.
void mark_invalid(SegmentVerification& v) {
  v.chain_valid = false;
  // A break already found by verify_segment is kept. A segment without entries has no first
  // sequence, so its break stays empty although chain_valid is false.
  if (!v.chain_break_at) v.chain_break_at = v.first_sequence;
}

}  // namespace

Result<SegmentVerification, StorageError> AuditLog::verify_segment(int fd, std::uint64_t size,
                                                                   const AuditSegmentHeader& header,
                                                                   const SecretKey32& audit_key) {
  SegmentVerification v;
  v.header = header;
  v.declared_entry_count = header.declared_entry_count;
  // The tip begins as the chain start, so a segment without entries still has a value for the next
  // newer segment's seed to match.
  v.tip = header.chain_start();
  if (size <= kAuditHeaderSize) return v;

  AuditFileReader reader(fd);
  AuditEntry entry;
  const auto broken_at = [&](std::uint64_t sequence) {
    v.chain_valid = false;
    v.chain_break_at = sequence;
    return v;
  };
  std::uint64_t offset = kAuditHeaderSize;
  while (offset < size) {
    if (VIDU_TRY(read_entry(reader, offset, size, entry))) {
      // Each tag is checked against the tag before it, so the tip may advance only after the check
      // has passed.
      if (!audit_entry_mac(audit_key, v.tip, entry.mac_message, entry.tag)) return broken_at(entry.sequence);
      if (v.first_sequence) {
        const std::uint64_t first = *v.first_sequence;
        // With first 5 and 3 entries verified, the next must be 8. The first comparison keeps that
        // sum from wrapping past the largest 64-bit number.
        if (v.entries_verified > kMaxSequence - first || entry.sequence != first + v.entries_verified) {
          return broken_at(entry.sequence);
        }
      } else {
        v.first_sequence = entry.sequence;
      }
      ++v.entries_verified;
      v.last_sequence = entry.sequence;
      v.tip = entry.tag;
      offset = entry.next_offset;
      continue;
    }
    // Damage: entries after it break the chain; nothing after it is a torn tail.
    std::uint64_t search = offset + 1;
    for (;;) {
      const auto marker = VIDU_TRY(find_next_entry_marker(reader, search, size));
      if (!marker) return v;
      if (VIDU_TRY(read_entry(reader, *marker, size, entry))) {
        // The break is the number expected at the damaged spot: 8 when the last good entry was 7,
        // and 1 when none came before. At the largest number it stays there instead of wrapping.
        if (!v.last_sequence) return broken_at(1);
        return broken_at(*v.last_sequence == kMaxSequence ? kMaxSequence : *v.last_sequence + 1);
      }
      // A marker that does not decode may be chance bytes, so the search resumes one byte after
      // it.
      search = *marker + 1;
    }
  }
  return v;
}

Result<SegmentVerification, StorageError> AuditLog::verify_segment_file(const std::filesystem::path& path,
                                                                        const SecretKey32& audit_key) {
  auto opened = open_regular_file(path, false);
  if (!opened.ok()) return Err{StorageError::io(std::move(opened).error())};
  const UniqueFd fd = std::move(*opened);
  auto size = file_length(fd.get());
  if (!size.ok()) return Err{StorageError::io(std::move(size).error())};
  const AuditSegmentHeader header = VIDU_TRY(read_audit_header(fd.get()));
  VIDU_TRY(header.check());
  return verify_segment(fd.get(), *size, header, audit_key);
}

Result<AuditSnapshot, StorageError> open_audit_snapshot(const std::filesystem::path& data_path) {
  const std::filesystem::path live = audit_log_path(data_path);
  VIDU_TRY(ensure_no_pending_audit_recovery(live));
  const GenerationListing listing = VIDU_TRY(AuditLog::list_generations(live));
  if (listing.generations.empty()) {
    return Err{
        audit_fs::invalid_data_error("audit history is missing; no live or retained generation remains")};
  }
  AuditSnapshot snapshot;
  snapshot.malformed = listing.malformed;
  for (const AuditGeneration& g : listing.generations) {
    auto opened = open_regular_file(g.path, false);
    if (!opened.ok()) return Err{StorageError::io(std::move(opened).error())};
    SegmentSnapshot seg{g.path, g.number, 0, {}, std::move(*opened)};
    auto size = file_length(seg.file.get());
    if (!size.ok()) return Err{StorageError::io(std::move(size).error())};
    seg.size = *size;
    if (seg.size < kAuditHeaderSize)
      return Err{audit_fs::invalid_data_error("audit file is shorter than its header")};
    seg.header = VIDU_TRY(read_audit_header(seg.file.get()));
    VIDU_TRY(seg.header.check());
    snapshot.segments.push_back(std::move(seg));
  }
  return snapshot;
}

Result<std::vector<SegmentReport>, StorageError> audit_verify_report(const AuditSnapshot& snapshot,
                                                                     const SecretKey32& audit_key,
                                                                     std::uint64_t file_id) {
  std::vector<SegmentReport> reports;
  for (const SegmentSnapshot& seg : snapshot.segments) {
    SegmentVerification v =
        VIDU_TRY(AuditLog::verify_segment(seg.file.get(), seg.size, seg.header, audit_key));
    reports.push_back({std::move(v), seg.path, seg.generation});
  }
  if (reports.empty()) return reports;

  // 1. The live segment must come first, from a well-formed listing.
  if (reports.front().generation != 0 || snapshot.malformed) mark_invalid(reports.front().verification);

  // 2. Neighbours must be consecutive generations, and version-2 segments must link up.
  for (std::size_t j = 1; j < reports.size(); ++j) {
    SegmentReport& newer = reports[j - 1];
    const SegmentReport& older = reports[j];
    // The limit test keeps the addition from wrapping to 0, which would make generation 0 the
    // neighbour of 4294967295.
    const bool consecutive = newer.generation != std::numeric_limits<std::uint32_t>::max() &&
                             older.generation == newer.generation + 1;
    // The mark goes to the newer segment, which later passes of this loop do not read, so one bad
    // link does not affect the check of the next. Seeds are compared only when both chains held,
    // since a broken chain's tip is merely the last tag that verified.
    if (!consecutive) {
      mark_invalid(newer.verification);
    } else if (newer.verification.chain_valid && older.verification.chain_valid &&
               newer.verification.header.version == kAuditVersion2 &&
               older.verification.header.version == kAuditVersion2 &&
               newer.verification.header.seed != older.verification.tip) {
      mark_invalid(newer.verification);
    }
  }

  // 3. Sequence numbers continue from the nearest older valid segment with entries.
  bool carrying = false;
  std::uint64_t carried = 0;
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    // The reverse walk goes from oldest to newest. If one segment ends at 40 and an empty one
    // follows, the next with entries must start at 41. An invalid segment clears the carried
    // number, so its newer neighbour is not judged by it.
    SegmentVerification& v = it->verification;
    if (!v.chain_valid) {
      carrying = false;
      continue;
    }
    if (!v.first_sequence) continue;
    if (carrying && (carried == kMaxSequence || *v.first_sequence != carried + 1)) {
      mark_invalid(v);
      carrying = false;
      continue;
    }
    carrying = true;
    carried = *v.last_sequence;
  }

  // 4. Every segment belongs to this database.
  for (SegmentReport& r : reports) {
    // Running last, this mark does not influence the link and sequence checks above.
    if (r.verification.header.file_id != file_id) mark_invalid(r.verification);
  }
  return reports;
}

}  // namespace viduvurar::storage
