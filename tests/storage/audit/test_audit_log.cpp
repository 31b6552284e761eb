// Opening, appending to and closing the audit log, as a database drives it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <functional>
#include <limits>

#include "audit_support.hpp"
#include "common/bytes.hpp"

namespace viduvurar::storage {
namespace {

using namespace audit_testing;
using E = std::pair<std::uint64_t, std::uint16_t>;

// Drives the log through real files: start it, append, close it, then reopen or verify what is on
// disk. Several cases change the bytes between a close and the next open to imitate torn writes,
// foreign files or a wrong declared count. Others check that a refused or failed operation leaves
// the directory or file as it was. Sequence numbers must run on without gaps across reopening,
// failed writes and rotated generations, and the expected counts include the opening and closing
// events themselves.
TEST(AuditLog, CreateCloseReopenKeepsOneVerifiedChain) {
  AuditDir d;
  AuditLog created = d.start(AuditEvent::DatabaseCreated);
  EXPECT_EQ(created.version(), 2u);
  AuditDir::stop(created);
  AuditLog reopened = d.start(AuditEvent::DatabaseOpened);
  EXPECT_EQ(reopened.last_sequence(), 3u);

  EXPECT_EQ(entries_of(d.live()), (std::vector<E>{{1, 1}, {2, 3}, {3, 2}}));
  const auto reports = d.verify();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].verification.chain_valid);
  EXPECT_EQ(reports[0].verification.entries_verified, 3u);
  EXPECT_EQ(reports[0].verification.declared_entry_count, 3u);
  // The live file is private to its owner.
  struct stat st;
  ASSERT_EQ(::stat(d.live().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A flipped byte in entry 2 (its time stamp) breaks the chain there.
  std::vector<std::uint8_t> bytes = read_bytes(d.live());
  // The final 8 skips entry 2's marker and length. A changed time stamp leaves the framing valid,
  // so the entry is still recognised and only its tag gives the damage away.
  bytes[kAuditHeaderSize + 62 + 8] ^= 0x40;  // entry 1 is 62 bytes (2-byte detail)
  write_bytes(d.live(), bytes);
  const auto broken = d.verify();
  EXPECT_FALSE(broken[0].verification.chain_valid);
  EXPECT_EQ(broken[0].verification.chain_break_at, 2u);
  // Only the entry before the break counts as verified, although entry 3 behind it was not
  // touched.
  EXPECT_EQ(broken[0].verification.entries_verified, 1u);
  reopened.close();
}

TEST(AuditLog, TornTailsAreCutBackOnOpen) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;
    bool cut;
  };
  std::vector<std::uint8_t> half_entry = encode_audit_entry(audit_test_key(), {}, 1, 9, 2, {}).bytes;
  // Keeps 30 of the 60 bytes, with the marker and length intact, like a write that stopped midway.
  half_entry.resize(30);
  // A tail too short for a marker, or one starting an unfinished entry, is cut off. Ten bytes with
  // no marker are not a torn entry and stay in place.
  const Case cases[] = {
      {"three stray bytes", {1, 2, 3}, true},
      {"half an entry", half_entry, true},
      {"ten bytes without a marker", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, false},
  };
  for (const Case& c : cases) {
    AuditDir d;
    AuditLog first = d.start(AuditEvent::DatabaseCreated);
    AuditDir::stop(first);
    std::vector<std::uint8_t> bytes = read_bytes(d.live());
    const std::size_t clean = bytes.size();
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    write_bytes(d.live(), bytes);

    AuditLog log = d.start(AuditEvent::DatabaseOpened);
    const auto after = read_bytes(d.live());
    // This is the length the file should have after opening, before the new 60-byte entry is
    // added.
    const std::size_t kept = c.cut ? clean : clean + c.tail.size();
    ASSERT_EQ(after.size(), kept + 60) << c.name;  // the tail, then the new entry
    // Everything after the header (whose declared count moves on) is kept.
    EXPECT_TRUE(std::equal(bytes.begin() + kAuditHeaderSize, bytes.begin() + static_cast<long>(kept),
                           after.begin() + kAuditHeaderSize))
        << c.name;
    AuditDir::stop(log);

    const auto reports = d.verify();
    // Bytes left in place between entries are damage that the next entries expose.
    EXPECT_EQ(reports[0].verification.chain_valid, c.cut) << c.name;
    // Two starts and two stops give four entries. Where the stray bytes stay, reading ends at
    // them, after the first two.
    EXPECT_EQ(reports[0].verification.entries_verified, c.cut ? 4u : 2u) << c.name;
    EXPECT_EQ(entries_of(d.live()).size(), c.cut ? 4u : 2u) << c.name;
  }
}

TEST(AuditLog, NewLogVersionFollowsTheKeyFileAndTheDataFile) {
  struct Case {
    std::uint16_t flags;
    bool v1_required;
    std::uint32_t version;
  };
  // Flag value 1 alone still gives version 1: it takes both bits, or v1_required, to get version
  // 2.
  for (const Case c : {Case{0, false, 1}, Case{1, false, 1}, Case{3, false, 2}, Case{0, true, 2}}) {
    AuditDir d;
    AuditLog log = d.start(AuditEvent::DatabaseCreated, {}, c.flags, c.v1_required);
    EXPECT_EQ(log.version(), c.version) << c.flags << c.v1_required;
    UniqueFd fd = open_regular_file(d.live(), false).value();
    // The version is read from disk as well, so the object and the header cannot disagree
    // unnoticed.
    EXPECT_EQ(read_audit_header(fd.get())->version, c.version);
  }
}

TEST(AuditLog, OpenRefusals) {
  struct Case {
    const char* name;
    std::function<void(const AuditDir&)> setup;
    std::uint16_t flags;
    std::string message;
  };
  // Each setup leaves one inconsistent state, and the exact message shows which check refused it.
  const Case cases[] = {
      {"retained generation without a live segment",
       [](const AuditDir& d) { write_segment(d.gen(1), header_v(2), {1}, d.key()); }, kBothKeyFileFlags,
       "I/O error: cannot create a new audit log while retained or malformed rotated generations remain"},
      {"version 1 where version 2 is required",
       [](const AuditDir& d) { write_segment(d.live(), header_v(1), {1}, d.key()); }, kBothKeyFileFlags,
       "I/O error: audit-log downgrade detected: this database requires a v2 audit header"},
      {"another database's log",
       [](const AuditDir& d) { write_segment(d.live(), header_v(2, {}, 7), {1}, d.key()); },
       kBothKeyFileFlags, "key file does not match data file (file_id mismatch)"},
      {"short live segment",
       [](const AuditDir& d) {
         write_bytes(d.live(), {1, 2, 3});
       },
       kBothKeyFileFlags, "I/O error: failed to fill whole buffer"},
      {"bad magic",
       [](const AuditDir& d) {
         AuditSegmentHeader h = header_v(2);
         // One above the real magic, so the smallest difference is enough for a refusal.
         h.magic = 0x41554455;
         write_segment(d.live(), h, {}, d.key());
       },
       kBothKeyFileFlags, "invalid magic number: expected 0x41554454, found 0x41554455"},
      {"image without a live segment",
       [](const AuditDir& d) {
         write_segment(d.live(), header_v(1), {1}, d.key());
         // Renaming leaves the upgrade image as the sole file, with no live segment beside it.
         std::filesystem::rename(d.live(), audit_upgrade_image_path(d.live()));
       },
       kBothKeyFileFlags, "I/O error: an incomplete audit upgrade exists beside the new audit path"},
  };
  for (const Case& c : cases) {
    AuditDir d;
    c.setup(d);
    // Names are compared, not contents: a refusal must neither create, remove nor rename a file.
    const auto before = d.dir().names();
    auto r = d.try_open({}, c.flags);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(d.dir().names(), before) << c.name;  // nothing was touched
  }
}

TEST(AuditLog, AnUnwoundOpenLeavesNoLogBehind) {
  AuditDir d;
  {
    // The inner scope destroys the opened log without an append, which is the event under test.
    auto opened = d.try_open();
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE((*opened)->created_by_open());
    // The first entry never arrives (the database failed to come up).
  }
  EXPECT_TRUE(d.dir().names().empty());

  // Once the first entry is in, closing keeps the log.
  AuditLog log = d.start(AuditEvent::DatabaseCreated);
  log.close();
  // The log file is the only name left, so opening and closing leave no helper files behind.
  EXPECT_EQ(d.dir().names(), std::vector<std::string>{"app.db.reduvez-audit"});
}

TEST(AuditLog, AppendLimitsAndTheDeclaredCount) {
  AuditDir d;
  AuditLog log = d.start(AuditEvent::DatabaseCreated);
  // 65535 is the most the 16-bit detail length can express; the next size up must be refused.
  const std::vector<std::uint8_t> largest(65535, 'p');
  ASSERT_TRUE(log.append(AuditEvent::BackupCreated, largest).ok());
  const auto size = read_bytes(d.live()).size();
  const std::vector<std::uint8_t> too_large(65536, 'p');
  auto refused = log.append(AuditEvent::BackupCreated, too_large);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "I/O error: audit entry detail exceeds 65535 bytes");
  // The refusal comes before any lasting write, and it uses up no sequence number.
  EXPECT_EQ(read_bytes(d.live()).size(), size);
  EXPECT_EQ(log.last_sequence(), 2u);

  // The header's declared count follows the entries; a reopen notes a shortfall.
  const auto bytes = read_bytes(d.live());
  EXPECT_EQ(load_le64(bytes.data() + kAuditHeaderDeclaredCountOffset), 2u);
  // The log is closed before its header is patched, so the open object cannot overwrite the new
  // count.
  log.close();
  auto patched = read_bytes(d.live());
  store_le64(patched.data() + kAuditHeaderDeclaredCountOffset, 7);
  write_bytes(d.live(), patched);
  AuditLog again = d.start(AuditEvent::DatabaseOpened);
  // The header claims 7 entries and 2 are found, so 5 are missing. The figure is taken on opening,
  // since the event appended afterwards does not reduce it to 4.
  EXPECT_EQ(again.declared_shortfall(), 5u);
  EXPECT_EQ(again.last_sequence(), 3u);
}

TEST(AuditLog, NoSequenceNumberBeyondTheLargest) {
  AuditDir d;
  write_segment(d.live(), header_v(2), {std::numeric_limits<std::uint64_t>::max()}, d.key());
  const auto before = read_bytes(d.live());
  // Opened without the start helper, because that one expects its first append to succeed.
  auto opened = d.try_open();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  AuditLog log = std::move(**opened);
  auto r = log.append(AuditEvent::DatabaseOpened);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: audit sequence number overflow");
  // Running out of numbers refuses the append but does not put the log out of service.
  EXPECT_FALSE(log.unavailable());
  log.close();
  // The segment existed before the open, so closing without a first entry keeps it, byte for byte.
  EXPECT_EQ(read_bytes(d.live()), before);
}

// Makes writes past `limit` bytes of any file fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  // The limit applies to the whole process, so the object should live just around the write that
  // has to fail.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ ends the process by default. It is ignored before the limit drops, so that an
    // oversized write returns EFBIG instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved_;
    // Only the soft limit is lowered; with the hard limit unchanged, an unprivileged process can
    // raise it again.
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  // Undoes the steps in reverse: the limit goes back first, so the signal is never live while the
  // low limit is in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(AuditLog, AFailedWriteIsRolledBackAndTheSequenceHasNoGap) {
  AuditDir d;
  AuditLog log = d.start(AuditEvent::DatabaseCreated);
  const auto before = read_bytes(d.live());
  {
    // Room for half of the next entry only.
    FileSizeLimit limit(before.size() + 30);
    auto failed = log.append(AuditEvent::PassphraseChanged);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().io_error()->os_code(), EFBIG);
  }
  EXPECT_FALSE(log.unavailable());
  // The partial entry is gone and the header is unchanged, so the log can go on from the same
  // point.
  EXPECT_EQ(read_bytes(d.live()), before);
  // The limit ended with the scope above, and the same event now takes number 2, which the failed
  // attempt did not use up.
  ASSERT_TRUE(log.append(AuditEvent::PassphraseChanged).ok());
  EXPECT_EQ(log.last_sequence(), 2u);
  log.close();
  EXPECT_EQ(entries_of(d.live()), (std::vector<E>{{1, 1}, {2, 4}}));
}

TEST(AuditLog, EmptyLiveSegmentResumesFromTheNewestGeneration) {
  AuditDir d;
  // Higher generation numbers are older, so the chain runs from 2 through 1 to the live file, each
  // seeded with the tip before it.
  const Tag32 tip2 = write_segment(d.gen(2), header_v(2), {1, 2, 3}, d.key());
  const Tag32 tip1 = write_segment(d.gen(1), header_v(2, tip2), {}, d.key());  // empty, passed over
  write_segment(d.live(), header_v(2, tip1), {}, d.key());
  AuditLog log = d.start(AuditEvent::DatabaseOpened);
  // The newest entry is number 3 in generation 2, so the opening event becomes 4.
  EXPECT_EQ(log.last_sequence(), 4u);
  log.close();
  const auto reports = d.verify();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) EXPECT_TRUE(r.verification.chain_valid) << r.generation;

  // A live seed that is not the predecessor's tip is refused.
  AuditDir bad;
  write_segment(bad.gen(1), header_v(2), {1}, bad.key());
  // The live seed is left at zero, while generation 1 ends in the tag of its entry.
  write_segment(bad.live(), header_v(2), {}, bad.key());
  auto r = bad.try_open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: audit predecessor seed does not match the older segment tip");

  // A predecessor with a broken chain cannot continue the numbering.
  AuditDir broken;
  // The tags link correctly, so the jump from 1 to 3 is what makes this chain invalid. Version 1
  // ignores the seed, which keeps the seed check from refusing first.
  write_segment(broken.gen(1), header_v(1), {1, 3}, broken.key());
  write_segment(broken.live(), header_v(1), {}, broken.key());
  // Flags of 0 permit a version 1 log; with both bits set it would be refused as a downgrade
  // before the numbering is looked at.
  r = broken.try_open({}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: cannot resume sequence from an invalid audit predecessor");
}

}  // namespace
}  // namespace viduvurar::storage
