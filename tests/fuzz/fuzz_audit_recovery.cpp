// Fuzz target: what the audit log finds beside a data file after a crash:
// a leftover upgrade image, a rotation work directory with its journal
// records and staged segments, rotated generations, and a live segment that
// may still be version 1. Input format in audit_recovery.hpp.
//
// Run: check_audit_upgrade_image, AuditLog::recover_rotation, then
// open_segments, upgrade (a version-1 log to version 2), an append, and the
// verification of the history (open_audit_snapshot, audit_verify_report).
//
// Oracles: a settled upgrade image is gone and the live segment is as it
// was; a settled rotation leaves no work directory and no pending recovery.
// When every segment file of the input (live, rotated, staged) verifies
// whole (header, unbroken chain, nothing after the last entry), the recovery
// succeeds; when besides the settled generations have no gaps and form one
// history with the live segment (one file id, each seed the older tip), the
// open succeeds and leaves a live segment that still verifies whole
// after the upgrade and the append, its last entry the writer's last
// sequence, and the history opens for verification; an upgrade keeps every
// entry of the version-1 segment. (A live segment that verifies whole after
// the recovery is enough for the checks of the live segment.)
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "audit_recovery.hpp"
#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/audit/audit_log.hpp"
#include "storage/audit/format.hpp"
#include "storage/audit/verify.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::storage {
namespace {

namespace fs = std::filesystem;

const SecretKey32& audit_key() {
  static const SecretKey32 k{std::span<const std::uint8_t, 32>(fuzz::kAuditKey)};
  return k;
}

// The segment at `path` verifies whole: its header checks, its chain is
// unbroken and its entries end where the file ends. The verification, when so.
std::optional<SegmentVerification> verify_whole(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = fuzz::read_file(path);
  if (bytes.size() < kAuditHeaderSize) return std::nullopt;
  const AuditSegmentHeader header =
      AuditSegmentHeader::decode(std::span<const std::uint8_t, kAuditHeaderSize>(bytes.data(), kAuditHeaderSize));
  if (!header.check().ok()) return std::nullopt;
  const auto verified = AuditLog::verify_segment_file(path, audit_key());
  if (!verified.ok() || !verified->chain_valid) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FUZZ_CHECK(fd.get() >= 0);
  AuditFileReader reader(fd.get());
  AuditEntry entry;
  std::uint64_t offset = kAuditHeaderSize;
  std::uint64_t count = 0;
  for (;;) {
    const auto read = AuditLog::read_entry(reader, offset, bytes.size(), entry);
    if (!read.ok() || !read.value()) break;
    offset = entry.next_offset;
    ++count;
  }
  if (offset != bytes.size() || count != verified->entries_verified) return std::nullopt;
  return verified.value();
}

// The settled segments (the live one first, then the rotated generations,
// newest first) form one history: every one carries `file_id`, and a
// version-2 segment's seed is the tip of the older version-2 segment below
// it. An empty live segment resumes its numbering from the generations below
// it, and the open refuses a predecessor of another file or with another tip.
bool one_history(const GenerationListing& listing, std::uint64_t file_id) {
  std::optional<AuditSegmentHeader> newer;
  for (const AuditGeneration& g : listing.generations) {
    const auto v = AuditLog::verify_segment_file(g.path, audit_key());
    if (!v.ok() || v->header.file_id != file_id) return false;
    if (newer && newer->version == kAuditVersion2 && v->header.version == kAuditVersion2 && newer->seed != v->tip)
      return false;
    newer = v->header;
  }
  return true;
}

bool on_disk(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void run(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t control = in.u8();
  const fs::path& dir = fuzz::fresh_scratch_dir();
  const fs::path data_path = dir / "db";
  const fs::path live = audit_log_path(data_path);
  const fs::path work = audit_rotation_work_path(live);

  bool any_work = (control & 1) != 0;
  std::array<bool, fuzz::kRecoverySlots> present{};
  while (!in.empty()) {
    const std::size_t slot = in.u8() % fuzz::kRecoverySlots;
    const auto bytes = in.bytes(in.u16());
    if (slot >= fuzz::kFirstWorkSlot && !any_work) any_work = true;
    if (any_work) fs::create_directories(work);
    fuzz::write_file(fuzz::recovery_slot_path(live, slot), bytes);
    present[slot] = true;
  }
  if (any_work) fs::create_directories(work);

  // Every segment file verifies whole (records and the image are not segments).
  bool clean = present[0];
  for (std::size_t slot : {0, 1, 2, 3, 7, 8, 9}) {
    if (present[slot] && !verify_whole(fuzz::recovery_slot_path(live, slot))) clean = false;
  }
  std::uint64_t file_id = 0;
  if (present[0]) {
    const auto bytes = fuzz::read_file(live);
    if (bytes.size() >= kAuditHeaderSize) {
      file_id = AuditSegmentHeader::decode(
                    std::span<const std::uint8_t, kAuditHeaderSize>(bytes.data(), kAuditHeaderSize))
                    .file_id;
    }
  }

  // The upgrade image.
  const auto live_before = present[0] ? fuzz::read_file(live) : std::vector<std::uint8_t>{};
  const auto image_settled = check_audit_upgrade_image(live);
  if (image_settled.ok()) {
    FUZZ_CHECK(!on_disk(audit_upgrade_image_path(live)));
    if (present[0]) FUZZ_CHECK(fuzz::read_file(live) == live_before);
  }

  // The rotation work directory.
  const auto recovered = AuditLog::recover_rotation(live, audit_key());
  const bool work_empty = std::none_of(present.begin() + fuzz::kFirstWorkSlot, present.end(), [](bool b) { return b; });
  if (clean && work_empty) FUZZ_CHECK(recovered.ok());
  if (!recovered.ok() || !image_settled.ok()) return;
  FUZZ_CHECK(!on_disk(work));
  FUZZ_CHECK(ensure_no_pending_audit_recovery(live).ok());
  if (!on_disk(live)) return;
  const auto live_clean = verify_whole(live);
  // Gaps in the rotated generations are refused at open, rightly, and so
  // are generations of another file or another chain.
  const auto listing = AuditLog::list_generations(live);
  const bool complete = listing.ok() && listing->complete() && one_history(*listing, file_id);

  AuditSettings settings;
  if (control & 2) settings.segment_bytes = kAuditHeaderSize + 1;
  auto opened = AuditLog::open_segments(live, file_id, audit_key(), settings, false);
  // A damaged rotated generation may be refused at open (an empty live
  // segment resumes its sequence from the newest one).
  const bool history_clean = clean && complete;
  if (!opened.ok() && history_clean) std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
  if (history_clean) FUZZ_CHECK(opened.ok());
  if (!opened.ok()) return;
  AuditLog log = std::move(opened).value();
  if (log.version() == kAuditVersion1) {
    const std::uint64_t entries = log.live_entry_count();
    const auto upgraded = log.upgrade();
    if (live_clean) FUZZ_CHECK(upgraded.ok() && upgraded.value());
    if (upgraded.ok()) {
      FUZZ_CHECK(log.version() == kAuditVersion2);
      FUZZ_CHECK(!on_disk(audit_upgrade_image_path(live)));
      const auto after = verify_whole(live);
      if (live_clean) FUZZ_CHECK(after && after->entries_verified == entries);
    }
  }
  const auto appended = log.append(AuditEvent::DatabaseOpened);
  const std::uint64_t last = log.last_sequence();
  log.close();
  if (!live_clean || !appended.ok()) return;
  const auto after = verify_whole(live);
  FUZZ_CHECK(after.has_value());
  FUZZ_CHECK(after->last_sequence.has_value() && *after->last_sequence == last);
  if (!clean || !complete) return;  // a damaged or missing generation may make the history unreadable
  const auto snapshot = open_audit_snapshot(data_path);
  if (!snapshot.ok()) std::fprintf(stderr, "snapshot: %s\n", snapshot.error().message().c_str());
  FUZZ_CHECK(snapshot.ok());
  const auto reports = audit_verify_report(snapshot.value(), audit_key(), file_id);
  FUZZ_CHECK(reports.ok() && !reports->empty());
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  viduvurar::storage::run(data, size);
  return 0;
}
