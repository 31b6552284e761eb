// Shared pieces of the audit tests: a database directory with an audit key
// and file id, the open/append/close sequence a database runs, and segment
// files written entry by entry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/audit/audit_log.hpp"
#include "storage/audit/verify.hpp"
#include "storage/io/fs.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::storage::audit_testing {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Builds audit logs in a temporary directory in two ways: through the real open, append and close
// calls, or as hand-made segment files with chosen headers and sequence numbers. Both ways share
// one file id and one key, so a hand-made segment can be opened and verified like a real one. A
// segment writer returns its last tag, which is the seed the next newer segment needs. Reading
// entries back checks their framing alone, while whole-history verification also checks the chain.
inline constexpr std::uint64_t kFileId = 0xF11E1D;
// Both low bits are set. A new log then gets version 2, whereas 0 or 1 gives version 1 unless
// v1_required is passed.
inline constexpr std::uint16_t kBothKeyFileFlags = 3;

// Byte i is 0xA0 + i + salt, cut to 8 bits: salt 0 gives 0xA0 to 0xBF, and another salt gives a
// different key.
inline SecretKey32 audit_test_key(std::uint8_t salt = 0) {
  SecretKey32 k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i + salt);
  return k;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  const std::string s = read_file(p);
  return {s.begin(), s.end()};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  write_file(p, std::string(b.begin(), b.end()));
}

// Writes a segment holding entries with the given sequence numbers, chained
// from the header's start; returns the segment's tip.
inline Tag32 write_segment(const std::filesystem::path& path, const AuditSegmentHeader& header,
                           const std::vector<std::uint64_t>& sequences, const SecretKey32& key) {
  const auto head = header.encode();
  std::vector<std::uint8_t> bytes(head.begin(), head.end());
  // With no sequence numbers this start is also the tip returned, so an empty segment passes its
  // predecessor's tip on.
  Tag32 tip = header.chain_start();
  for (std::uint64_t seq : sequences) {
    // Sequence numbers are taken as given, so a caller can write gaps or the largest value. With
    // no detail, an entry takes 60 bytes.
    const auto e = encode_audit_entry(key, tip, 1000 + seq, seq, 2, {});
    bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    tip = e.tag;
  }
  write_bytes(path, bytes);
  return tip;
}

// The magic and the declared entry count keep their defaults; a caller that wants a bad magic
// changes it afterwards.
inline AuditSegmentHeader header_v(std::uint32_t version, const Tag32& seed = {},
                                   std::uint64_t file_id = kFileId) {
  AuditSegmentHeader h;
  h.version = version;
  h.file_id = file_id;
  h.created_ns = 1;
  h.seed = seed;
  return h;
}

// Owns the directory and key that a test's log lives under. Two objects have separate directories
// but equal keys and file ids, so a test can set up several independent logs.
class AuditDir {
 public:
  std::filesystem::path data() const { return dir_ / "app.db"; }
  std::filesystem::path live() const { return audit_log_path(data()); }
  std::filesystem::path gen(std::uint32_t g) const { return generation_path(live(), g); }
  std::filesystem::path work() const { return audit_rotation_work_path(live()); }
  const TempDir& dir() const { return dir_; }
  const SecretKey32& key() const { return key_; }

  AuditOpenRequest request(AuditSettings settings = {}, std::uint16_t flags = kBothKeyFileFlags,
                           bool v1_required = false) const {
    AuditOpenRequest r;
    r.data_path = data();
    r.settings = settings;
    r.file_id = kFileId;
    r.key_file_flags = flags;
    r.v1_required = v1_required;
    return r;
  }

  Result<std::optional<AuditLog>, StorageError> try_open(AuditSettings settings = {},
                                                         std::uint16_t flags = kBothKeyFileFlags,
                                                         bool v1_required = false) const {
    return AuditLog::open_for_database(request(settings, flags, v1_required), key_);
  }

  // What a database does: open the log, append its first event, mark it written.
  AuditLog start(AuditEvent first, AuditSettings settings = {}, std::uint16_t flags = kBothKeyFileFlags,
                 bool v1_required = false) const {
    auto opened = try_open(settings, flags, v1_required);
    // EXPECT is used because ASSERT returns without a value and this method returns the log. The
    // message is evaluated only on failure, when there is an error to read.
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    // One dereference unwraps the Result and the other the optional, so the settings passed must
    // be ones that yield a log.
    AuditLog log = std::move(**opened);
    const auto detail = created_detail(0);
    // Only the creation event carries a detail here, two bytes long, which makes its entry 62
    // bytes instead of 60.
    auto appended = first == AuditEvent::DatabaseCreated ? log.append(first, detail) : log.append(first);
    EXPECT_TRUE(appended.ok()) << appended.error().message();
    // The mark follows the append because a newly created log that is dropped before its first
    // entry removes its file.
    log.first_entry_written();
    return log;
  }

  // What dropping a database does.
  static void stop(AuditLog& log) {
    // The closing event takes a sequence number of its own, so one start and stop leave two
    // entries.
    EXPECT_TRUE(log.append(AuditEvent::DatabaseClosed).ok());
    log.close();
  }

  // The whole-history check with this directory's key and file id.
  std::vector<SegmentReport> verify() const {
    auto snapshot = open_audit_snapshot(data());
    EXPECT_TRUE(snapshot.ok()) << snapshot.error().message();
    auto reports = audit_verify_report(*snapshot, key_, kFileId);
    // A broken chain is not an error here: the call succeeds and the damage shows in the report's
    // chain_valid.
    EXPECT_TRUE(reports.ok());
    return std::move(reports).value();
  }

 private:
  TempDir dir_;
  SecretKey32 key_ = audit_test_key();
};

// The (sequence, event) pairs of every entry of one segment file.
inline std::vector<std::pair<std::uint64_t, std::uint16_t>> entries_of(const std::filesystem::path& path) {
  std::vector<std::pair<std::uint64_t, std::uint16_t>> out;
  UniqueFd fd = open_regular_file(path, false).value();
  const std::uint64_t size = file_length(fd.get()).value();
  AuditFileReader reader(fd.get());
  AuditEntry e;
  std::uint64_t offset = kAuditHeaderSize;
  // The walk ends at the first bytes that are not an entry, so entries behind stray bytes are not
  // returned. No key is involved, so a wrong tag goes unnoticed.
  while (offset < size && AuditLog::read_entry(reader, offset, size, e).value()) {
    out.emplace_back(e.sequence, e.event);
    offset = e.next_offset;
  }
  return out;
}

}  // namespace viduvurar::storage::audit_testing
