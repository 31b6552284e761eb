// Fuzz target: an audit log segment (64-byte header, chained entries) as the
// database finds it beside its data file.
//
// Input: u8 control, then the live segment's bytes. Control bit 0 asks the
// open for a version-2 log; bit 1 makes the segment size tiny, so that the
// append after opening rotates the segment first.
//
// The segment is checked twice: read through a memory file descriptor by
// the header codec, the entry reader and verify_segment; and as a real live
// segment in a scratch directory, opened by AuditLog::open_segments (which
// cuts a torn tail), appended to and verified again.
//
// Oracles: the header re-encodes byte for byte; every entry verify_segment
// counts re-encodes (encode_audit_entry under the fixtures' audit key,
// chained to the one before) to exactly the bytes it was read from; after an
// open and an append to a segment whose whole content verified, the history
// still verifies with one more entry, the new one continuing the sequence.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/audit/audit_log.hpp"
#include "storage/audit/format.hpp"
#include "storage/audit/verify.hpp"
#include "storage/format.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::storage {
namespace {

UniqueFd memory_file(std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::memfd_create("audit-segment", MFD_CLOEXEC));
  FUZZ_CHECK(fd.get() >= 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// What the pure readers make of the segment; the verification when its header checks.
std::optional<SegmentVerification> check_readers(std::span<const std::uint8_t> bytes,
                                                 const SecretKey32& key) {
  std::array<std::uint8_t, kAuditHeaderSize> head{};
  std::memcpy(head.data(), bytes.data(), std::min(bytes.size(), head.size()));
  const AuditSegmentHeader header = AuditSegmentHeader::decode(head);
  FUZZ_CHECK(header.encode() == head);
  if (!header.check().ok() || bytes.size() < kAuditHeaderSize) return std::nullopt;

  const UniqueFd fd = memory_file(bytes);
  const auto verified = AuditLog::verify_segment(fd.get(), bytes.size(), header, key);
  FUZZ_CHECK(verified.ok());
  const SegmentVerification& v = verified.value();

  // Walk the verified entries again and re-encode each one.
  AuditFileReader reader(fd.get());
  AuditEntry entry;
  Tag32 previous = header.chain_start();
  std::uint64_t offset = kAuditHeaderSize;
  for (std::uint64_t i = 0; i < v.entries_verified; ++i) {
    const auto read = AuditLog::read_entry(reader, offset, bytes.size(), entry);
    FUZZ_CHECK(read.ok() && read.value());
    const EncodedAuditEntry again =
        encode_audit_entry(key, previous, entry.timestamp_ns, entry.sequence, entry.event, entry.detail);
    FUZZ_CHECK(entry.next_offset - offset == again.bytes.size());
    FUZZ_CHECK(std::equal(again.bytes.begin(), again.bytes.end(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
    FUZZ_CHECK(again.tag == entry.tag);
    FUZZ_CHECK(entry.sequence == *v.first_sequence + i);
    (void)decode_audit_detail(entry.event, entry.detail).display();
    FUZZ_CHECK(!audit_event_name(entry.event).empty());
    previous = entry.tag;
    offset = entry.next_offset;
  }
  FUZZ_CHECK(previous == v.tip);
  if (v.entries_verified > 0) FUZZ_CHECK(*v.last_sequence == *v.first_sequence + v.entries_verified - 1);
  if (!v.chain_valid) FUZZ_CHECK(v.chain_break_at.has_value());
  return v;
}

void check_open_and_append(std::span<const std::uint8_t> bytes, std::uint8_t control, const SecretKey32& key,
                           const std::optional<SegmentVerification>& before) {
  const auto& dir = fuzz::fresh_scratch_dir();
  const auto data_path = dir / "db";
  const auto live = audit_log_path(data_path);
  fuzz::write_file(live, bytes);
  std::array<std::uint8_t, kAuditHeaderSize> head{};
  std::memcpy(head.data(), bytes.data(), std::min(bytes.size(), head.size()));
  const std::uint64_t file_id = AuditSegmentHeader::decode(head).file_id;

  AuditSettings settings;
  if (control & 2) settings.segment_bytes = kAuditHeaderSize + 1;
  auto opened = AuditLog::open_segments(live, file_id, key, settings, (control & 1) != 0);
  if (!opened.ok()) return;
  AuditLog log = std::move(opened).value();
  FUZZ_CHECK(!log.created_by_open() && log.file_id() == file_id);
  const std::uint64_t last = log.last_sequence();
  const auto appended = log.append(AuditEvent::DatabaseOpened);
  log.close();
  if (!appended.ok() || !before) return;

  // The whole content verified before (no damage, no torn tail): so must the
  // history now, with the new entry continuing the sequence.
  const bool clean = before->chain_valid && bytes.size() == kAuditHeaderSize + [&] {
    std::uint64_t n = 0;
    const UniqueFd fd = memory_file(bytes);
    AuditFileReader reader(fd.get());
    AuditEntry e;
    std::uint64_t off = kAuditHeaderSize;
    while (AuditLog::read_entry(reader, off, bytes.size(), e).value()) {
      n += e.next_offset - off;
      off = e.next_offset;
    }
    return n;
  }();
  if (!clean) return;
  const auto snapshot = open_audit_snapshot(data_path);
  FUZZ_CHECK(snapshot.ok());
  const auto reports = audit_verify_report(snapshot.value(), key, file_id);
  FUZZ_CHECK(reports.ok() && !reports->empty());
  for (const SegmentReport& r : reports.value()) FUZZ_CHECK(r.verification.chain_valid);
  const SegmentVerification& newest = reports->front().verification;
  FUZZ_CHECK(newest.last_sequence.has_value() && *newest.last_sequence == last + 1);
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  using namespace viduvurar::storage;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const SecretKey32 key{std::span<const std::uint8_t, 32>(fuzz::kAuditKey)};
  const auto before = check_readers(bytes, key);
  check_open_and_append(bytes, control, key, before);
  return 0;
}
