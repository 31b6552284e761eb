// Rotation of the live segment, the generation listing, the recovery of an
// interrupted rotation from every state a crash can leave, and the rotation
// record's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "audit_support.hpp"
#include "common/bytes.hpp"
#include "storage/crypto/hmac.hpp"

namespace viduvurar::storage {
namespace {

using namespace audit_testing;

// A size threshold of 0 is reached by any segment that holds an entry, so every append after the
// first one rotates. The 3 is the number of older generations kept beside the live segment.
constexpr AuditSettings kRotateEveryEntry{0, 3};

std::uint64_t total_verified(const std::vector<SegmentReport>& reports) {
  std::uint64_t n = 0;
  for (const auto& r : reports) n += r.verification.entries_verified;
  return n;
}

// Uses EXPECT rather than ASSERT so that one broken segment does not hide the state of the others.
// A segment can be invalid without a break position, for example when it is empty and its seed is
// wrong, and such a segment prints as 0.
void expect_all_valid(const std::vector<SegmentReport>& reports) {
  for (const auto& r : reports) {
    EXPECT_TRUE(r.verification.chain_valid)
        << r.path << " breaks at " << r.verification.chain_break_at.value_or(0);
  }
}

// Each of the seven sessions writes two entries, one in start and one in stop, which gives
// sequence numbers 1 to 14. With one entry per segment and three generations kept, 11 to 14
// survive and 1 to 10 leave with the dropped segments.
TEST(AuditRotation, CyclesKeepTheConfiguredGenerations) {
  AuditDir d;
  AuditLog log = d.start(AuditEvent::DatabaseCreated, kRotateEveryEntry);
  AuditDir::stop(log);
  for (int cycle = 0; cycle < 6; ++cycle) {
    AuditLog again = d.start(AuditEvent::DatabaseOpened, kRotateEveryEntry);
    AuditDir::stop(again);
  }
  // 14 entries, one per segment; the live segment and 3 generations remain.
  EXPECT_EQ(d.dir().names(), (std::vector<std::string>{"app.db.reduvez-audit", "app.db.reduvez-audit.1",
                                                       "app.db.reduvez-audit.2", "app.db.reduvez-audit.3"}));
  const auto reports = d.verify();
  ASSERT_EQ(reports.size(), 4u);
  expect_all_valid(reports);
  // Reports run from newest to oldest, so index 0 is the live segment with entry 14 and index 3 is
  // generation 3 with entry 11.
  for (std::size_t g = 0; g < 4; ++g) {
    EXPECT_EQ(reports[g].verification.first_sequence, 14 - g);
    EXPECT_EQ(reports[g].verification.entries_verified, 1u);
  }
  // The version-2 chain links the generations: each seed is the older tip.
  EXPECT_EQ(reports[0].verification.header.seed, reports[1].verification.tip);
}

TEST(AuditRotation, ASegmentRotatesOnlyOnceItHoldsAnEntryAndReachedItsSize) {
  AuditDir d;
  // One entry of 62 bytes after the 64-byte header: exactly 126 bytes.
  AuditLog log = d.start(AuditEvent::DatabaseCreated, {126, 3});
  ASSERT_EQ(read_bytes(d.live()).size(), 126u);
  // The segment is exactly as large as the threshold, and that is enough: the old segment is moved
  // aside before this entry is written. A test for "larger than" would have put entry 2 in the
  // same file as entry 1.
  ASSERT_TRUE(log.append(AuditEvent::PassphraseChanged).ok());
  // Pairs of sequence number and event code. The live segment holds only the second entry, so the
  // numbering runs on across the rotation instead of starting again at 1.
  EXPECT_EQ(entries_of(d.live()), (std::vector<std::pair<std::uint64_t, std::uint16_t>>{{2, 4}}));
  EXPECT_EQ(entries_of(d.gen(1)).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(d.work()));
  EXPECT_EQ(log.last_sequence(), 2u);
}

// The generation listing has to be well formed before a rotation renames files by number. Each
// case plants one extra name beside a healthy log and states whether the next append must refuse
// it.
TEST(AuditRotation, MalformedOrMissingGenerationsStopARotation) {
  struct Case {
    const char* name;
    // Runs after generation 1 has been made by a real rotation, so a planted generation 3 leaves 2
    // as the hole in 0, 1, 3.
    std::function<void(const AuditDir&)> plant;
    bool refused;
  };
  const Case cases[] = {
      {"directory named like a generation",
       [](const AuditDir& d) { std::filesystem::create_directory(d.gen(2)); }, true},
      {"symbolic link named like a generation",
       [](const AuditDir& d) { std::filesystem::create_symlink("elsewhere", d.gen(2)); }, true},
      {"leading zero", [](const AuditDir& d) { write_file(d.live().native() + ".02", ""); }, true},
      {"generation zero by name", [](const AuditDir& d) { write_file(d.live().native() + ".0", ""); }, true},
      {"a gap", [](const AuditDir& d) { write_segment(d.gen(3), header_v(2), {}, d.key()); }, true},
      {"other names are ignored",
       [](const AuditDir& d) {
         // Neither suffix is a plain number, so the listing passes over both files, even though
         // the second name begins like generation 1.
         write_file(d.live().native() + ".tmp", "");
         write_file(d.live().native() + ".1.bak", "");
       },
       false},
  };
  for (const Case& c : cases) {
    AuditDir d;
    // The zero threshold makes the append after the planting try to rotate, which is what brings
    // the listing check into play.
    AuditLog log = d.start(AuditEvent::DatabaseCreated, {0, 3});
    ASSERT_TRUE(log.append(AuditEvent::PassphraseChanged).ok()) << c.name;  // generation 1 now exists
    c.plant(d);
    // Taken after the planting, so the later comparison covers the planted name as well as the
    // log's own files.
    const auto before = d.dir().names();
    auto r = log.append(AuditEvent::PassphraseChanged);
    if (!c.refused) {
      EXPECT_TRUE(r.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "I/O error: audit generations are missing, malformed, or non-contiguous")
        << c.name;
    // Equal names show that the refusal came before any file was parked and that no work directory
    // was left behind.
    EXPECT_EQ(d.dir().names(), before) << c.name;
    // The writer stays unavailable until the database is reopened.
    EXPECT_EQ(
        log.append(AuditEvent::PassphraseChanged).error().message(),
        "I/O error: audit writer is unavailable after an incomplete append or rotation; reopen the database");
  }
}

// A log of three one-entry segments (sequence numbers 3, 2 and 1, generation
// 2 the oldest, two generations kept) with an empty rotation work directory,
// ready to be given the state a crash during its next rotation leaves.
struct RotationScene {
  // The zero threshold gives each of the three entries its own segment. The log is closed with
  // close() and not AuditDir::stop, because stop appends an entry, which would cause another
  // rotation.
  RotationScene() {
    AuditLog log = d.start(AuditEvent::DatabaseCreated, {0, 2});
    EXPECT_TRUE(log.append(AuditEvent::PassphraseChanged).ok());
    EXPECT_TRUE(log.append(AuditEvent::PassphraseChanged).ok());
    log.close();
    // Indexed by generation number: before[0] is the live segment, before[1] and before[2] are the
    // older ones. The tests compare against these bytes after recovery.
    before = {read_bytes(d.live()), read_bytes(d.gen(1)), read_bytes(d.gen(2))};
    std::filesystem::create_directory(d.work());
    // The id and the time are arbitrary. The retention and the generation list are not: they
    // describe the files just created, and recovery compares them with what it finds on disk.
    record.rotation_id = 99;
    record.created_ns = 5;
    record.retention = 2;
    record.generations = {0, 1, 2};
  }
  // Parked files keep the number they had before the rotation. A committed rotation therefore
  // publishes staged(0) as generation 1 and staged(1) as generation 2.
  std::filesystem::path staged(std::uint32_t g) const {
    return d.work() / ("generation-" + std::to_string(g));
  }
  // The file name and the tag are separate arguments so that a case can store a record under the
  // wrong name. The record is authenticated with the log's own key, so a failure comes from the
  // planted state and not from a bad MAC.
  void write_record(const char* name, std::string_view tag, const RotationRecord& r) const {
    EXPECT_TRUE(write_rotation_record(d.work() / name, tag, r, d.key()).ok());
  }
  // Stands in for the successor that a rotation prepares: a version-2 header with no entries yet.
  void new_segment(const std::filesystem::path& at) const { write_segment(at, header_v(2), {}, d.key()); }
  // The crash came after every generation was parked.
  void park_all() const {
    // Generation 0 is the live segment, so after this loop no segment is left outside the work
    // directory.
    for (std::uint32_t g = 0; g < 3; ++g) std::filesystem::rename(d.gen(g), staged(g));
  }
  // Compares whole files, so it also notices a segment that came back under the wrong number. A
  // test that appends after the recovery has to update before[0] first.
  void expect_rolled_back() const {
    EXPECT_FALSE(std::filesystem::exists(d.work()));
    EXPECT_EQ(read_bytes(d.live()), before[0]);
    EXPECT_EQ(read_bytes(d.gen(1)), before[1]);
    EXPECT_EQ(read_bytes(d.gen(2)), before[2]);
  }

  AuditDir d;
  std::vector<std::vector<std::uint8_t>> before;
  RotationRecord record;
};

// The crash came between two renames: generations 0 and 1 are parked while generation 2 is still
// in its place. Roll-back must restore the first two and leave the third alone.
TEST(InterruptedRotation, PreparedWithTheNewSegmentStillInTheWorkDirectoryRollsBack) {
  RotationScene t;
  t.write_record("prepared", kAuditRecordPreparedTag, t.record);
  t.new_segment(t.d.work() / "new");
  std::filesystem::rename(t.d.live(), t.staged(0));  // parked before the crash
  std::filesystem::rename(t.d.gen(1), t.staged(1));
  // Opening the log runs the recovery first and then appends its own entry to the restored live
  // segment.
  AuditLog log = t.d.start(AuditEvent::DatabaseOpened);
  log.close();
  // The original live segment is back, with the reopen's entry after its own.
  const auto live = read_bytes(t.d.live());
  // The reopen adds one entry without detail, which takes 60 bytes. The comparison below skips the
  // header because the declared entry count stored there may change with an append.
  ASSERT_EQ(live.size(), t.before[0].size() + 60);
  EXPECT_TRUE(
      std::equal(t.before[0].begin() + kAuditHeaderSize, t.before[0].end(), live.begin() + kAuditHeaderSize));
  // The live segment has legitimately grown, so its new content becomes the expected one. The call
  // below then checks the two older generations and the removal of the work directory.
  t.before[0] = live;
  t.expect_rolled_back();
  const auto reports = t.d.verify();
  expect_all_valid(reports);
  // Three original entries plus the one written by the reopen.
  EXPECT_EQ(total_verified(reports), 4u);
}

// Here the path of generation 1 holds the former live segment while the real generation 1 is still
// parked. Roll-back has to take the new segment off the live path, move the old one back to it,
// and only then can generation 1 return to its own path.
TEST(InterruptedRotation, PreparedWithTheNewSegmentPublishedRollsBack) {
  RotationScene t;
  t.write_record("prepared", kAuditRecordPreparedTag, t.record);
  t.park_all();
  t.new_segment(t.d.live());
  std::filesystem::rename(t.staged(0), t.d.gen(1));  // partly published
  // Calling the recovery directly, without an open, adds no entry, so all three files can be
  // compared byte for byte.
  ASSERT_TRUE(AuditLog::recover_rotation(t.d.live(), t.d.key()).ok());
  t.expect_rolled_back();
}

// Once the committed record exists, recovery goes forward even though the prepared record is still
// there. Only the former generation 2 remains parked, the one that a retention of 2 drops.
TEST(InterruptedRotation, CommittedRotationIsFinished) {
  RotationScene t;
  t.write_record("prepared", kAuditRecordPreparedTag, t.record);
  t.park_all();
  t.new_segment(t.d.live());
  std::filesystem::rename(t.staged(0), t.d.gen(1));
  std::filesystem::rename(t.staged(1), t.d.gen(2));
  t.write_record("committed", kAuditRecordCommittedTag, t.record);
  ASSERT_TRUE(AuditLog::recover_rotation(t.d.live(), t.d.key()).ok());
  EXPECT_FALSE(std::filesystem::exists(t.d.work()));  // the parked generation 2 went with it
  // Each segment has moved up by one number: the former live segment is generation 1 and the
  // former generation 1 is generation 2.
  EXPECT_EQ(read_bytes(t.d.gen(1)), t.before[0]);
  EXPECT_EQ(read_bytes(t.d.gen(2)), t.before[1]);
  EXPECT_FALSE(std::filesystem::exists(t.d.gen(3)));
}

TEST(InterruptedRotation, OnlyTheCommitMarkerLeftIsFinished) {
  // The layout already is the committed one; the clean-up stopped before the marker went.
  RotationScene t;
  // The record lists generations 0, 1 and 2 with a retention of 2. Rotating that set yields the
  // same three numbers again, so the files on disk match the record.
  t.write_record("committed", kAuditRecordCommittedTag, t.record);
  ASSERT_TRUE(AuditLog::recover_rotation(t.d.live(), t.d.key()).ok());
  EXPECT_FALSE(std::filesystem::exists(t.d.work()));
  t.expect_rolled_back();  // nothing else moved
}

// Each case is a state that no interrupted rotation explains, or whose outcome cannot be decided.
// Recovery must then report the exact reason and leave the files for inspection instead of
// guessing a direction.
TEST(InterruptedRotation, UnsettleableStatesFailAndTouchNothing) {
  struct Case {
    const char* name;
    std::function<void(RotationScene&)> setup;
    // The text {work} is replaced at run time, because each scene lives in its own directory.
    std::string message;
  };
  const Case cases[] = {
      {"stray file without records", [](RotationScene& t) { write_file(t.d.work() / "stray", "x"); },
       "I/O error: unexpected audit rotation artifact: {work}/stray"},
      {"records that disagree",
       [](RotationScene& t) {
         // Both records are authentic on their own and differ only in retention, 2 against 3. They
         // must describe the same rotation, otherwise neither can be followed.
         t.write_record("prepared", kAuditRecordPreparedTag, t.record);
         RotationRecord other = t.record;
         other.retention = 3;
         t.write_record("committed", kAuditRecordCommittedTag, other);
       },
       "I/O error: audit rotation prepared and committed records disagree"},
      {"a record under the other name",
       [](RotationScene& t) { t.write_record("committed", kAuditRecordPreparedTag, t.record); },
       "I/O error: audit rotation record has invalid magic"},
      {"a record of 67 bytes",
       [](RotationScene& t) { write_file(t.d.work() / "prepared", std::string(67, 'A')); },
       "I/O error: audit rotation record is truncated"},
      {"parked and in place at once",
       [](RotationScene& t) {
         // With the successor still in the work directory nothing has been published yet, so
         // generation 1 may be parked or in place but not both. Choosing one copy could lose the
         // real segment.
         t.write_record("prepared", kAuditRecordPreparedTag, t.record);
         t.new_segment(t.d.work() / "new");
         write_file(t.staged(1), "copy");
       },
       "I/O error: ambiguous audit rotation staging state for generation 1"},
      {"work directory without the live log", [](RotationScene& t) { std::filesystem::remove(t.d.live()); },
       "I/O error: audit rotation work exists but the live log is missing"},
      {"committed record of another layout",
       [](RotationScene& t) {
         // Rotating a log that had only a live segment would leave generations 0 and 1, but the
         // disk holds 0, 1 and 2.
         RotationRecord other = t.record;
         other.generations = {0};
         t.write_record("committed", kAuditRecordCommittedTag, other);
       },
       "I/O error: committed audit generations do not match the authenticated rotation record"},
      {"committed with a generation still parked",
       [](RotationScene& t) {
         // After a commit only the generation being dropped may still be parked, here number 2. A
         // parked generation 1 should already have been published as generation 2.
         t.write_record("committed", kAuditRecordCommittedTag, t.record);
         write_file(t.staged(1), "copy");
       },
       "I/O error: committed audit generation 1 was not published"},
      {"prepared, successor gone",
       [](RotationScene& t) {
         // The successor is neither in the work directory nor on the live path, so this roll-back
         // has nothing to move aside and reports the loss.
         t.write_record("prepared", kAuditRecordPreparedTag, t.record);
         std::filesystem::rename(t.d.live(), t.staged(0));
         std::filesystem::rename(t.d.gen(1), t.staged(1));
       },
       "I/O error: published audit successor is missing during rollback"},
      {"committed without its successor",
       [](RotationScene& t) {
         // The committed record is written after the successor has reached the live path, so
         // finding it still in the work directory contradicts the record.
         t.write_record("committed", kAuditRecordCommittedTag, t.record);
         t.new_segment(t.d.work() / "new");
       },
       "I/O error: committed audit rotation is missing its live successor"},
  };
  for (const Case& c : cases) {
    RotationScene t;
    c.setup(t);
    const auto names = t.d.dir().names();
    // Goes through a normal open to show that an unsettled rotation also keeps the database's log
    // from opening.
    auto r = t.d.try_open({0, 2});
    ASSERT_FALSE(r.ok()) << c.name;
    std::string expected = c.message;
    if (auto at = expected.find("{work}"); at != std::string::npos)
      expected.replace(at, 6, t.d.work().native());
    EXPECT_EQ(r.error().message(), expected) << c.name;
    EXPECT_EQ(t.d.dir().names(), names) << c.name;
    // Generation 2 is the one segment that none of the setups moves or deletes, so it can be
    // compared in each case.
    EXPECT_EQ(read_bytes(t.d.gen(2)), t.before[2]) << c.name;
  }
}

// Roll-backs that fail part-way keep the prepared record, so a later
// recovery tries again; once the stray file is dealt with, it succeeds.
TEST(InterruptedRotation, FailedRollBackKeepsThePreparedRecord) {
  {
    RotationScene t;
    t.write_record("prepared", kAuditRecordPreparedTag, t.record);
    std::filesystem::rename(t.d.live(), t.staged(0));
    std::filesystem::rename(t.d.gen(2), t.staged(2));  // parked; generation 1 never was
    // Generation 1 is not parked and no successor waits in the work directory, so recovery takes
    // it as already published under number 2. That path is empty, hence the number in the message.
    auto r = AuditLog::recover_rotation(t.d.live(), t.d.key());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: missing published audit generation 2");
    EXPECT_TRUE(std::filesystem::exists(t.d.work() / "prepared"));
  }
  RotationScene t;
  t.write_record("prepared", kAuditRecordPreparedTag, t.record);
  std::filesystem::rename(t.d.live(), t.staged(0));
  std::filesystem::rename(t.d.gen(1), t.staged(1));
  std::filesystem::copy_file(t.d.gen(2), t.staged(2));  // a stray copy beside generation 2
  t.new_segment(t.d.live());
  // Restoring generation 2 would overwrite the file already at that path. The recovery refuses
  // this instead of choosing between the two copies.
  auto r = AuditLog::recover_rotation(t.d.live(), t.d.key());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: cannot restore audit generation 2");
  EXPECT_TRUE(std::filesystem::exists(t.d.work() / "prepared"));
  // The new segment was moved back into the work directory; the next
  // attempt finds it there and puts the parked generations back.
  EXPECT_TRUE(std::filesystem::exists(t.d.work() / "new"));
  // Only the stray copy goes; the real generation 2 never left its place, so the second attempt
  // has no conflict left.
  std::filesystem::remove(t.staged(2));
  ASSERT_TRUE(AuditLog::recover_rotation(t.d.live(), t.d.key()).ok());
  t.expect_rolled_back();
}

TEST(AuditRotation, WorkPathThatIsNotADirectory) {
  AuditDir d;
  AuditLog log = d.start(AuditEvent::DatabaseCreated);
  write_file(d.work(), "");
  auto r = log.append(AuditEvent::PassphraseChanged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: audit rotation work path is not a directory");
  // The failed append marks the writer unavailable. The upgrade below reports that state and not
  // the obstacle at the work path, so it looks at the writer's state first.
  EXPECT_TRUE(log.unavailable());
  EXPECT_EQ(log.upgrade().error().message(),
            "I/O error: audit writer is unavailable; reopen the database before upgrading");

  // A live path without a file name cannot be listed.
  EXPECT_EQ(AuditLog::list_generations(d.dir() / "").error().message(),
            "I/O error: audit log path has no file name");
}

// The expected messages pin the order of the checks: file type and size bound, shortest length,
// tag, version, count, then the MAC, and the retention only after the MAC.
TEST(AuditRotationRecord, ReadChecksInOrder) {
  TempDir dir;
  const SecretKey32 key = audit_test_key();
  const auto path = dir / "prepared";
  // Writes a correctly authenticated record with id 1 and time 2. The writer accepts an empty
  // list, a gap or zero retention, so the cases can show that it is the reader that refuses them.
  const auto with = [&](std::uint32_t retention, std::vector<std::uint32_t> gens) {
    RotationRecord r{1, 2, retention, std::move(gens)};
    std::filesystem::remove(path);
    EXPECT_TRUE(write_rotation_record(path, kAuditRecordPreparedTag, r, key).ok());
  };
  const auto read_error = [&]() -> std::string {
    auto r = read_rotation_record(path, kAuditRecordPreparedTag, key);
    return r.ok() ? "" : r.error().message();
  };
  // Changes bytes without renewing the MAC. An edited record that still gets a more specific
  // message was therefore stopped by a check that runs before authentication.
  const auto edit = [&](std::function<void(std::vector<std::uint8_t>&)> f) {
    auto b = read_bytes(path);
    f(b);
    write_bytes(path, b);
  };

  EXPECT_EQ(read_rotation_record(path, kAuditRecordPreparedTag, key).value(), std::nullopt);  // absent
  with(3, {0, 1, 2});
  auto ok = read_rotation_record(path, kAuditRecordPreparedTag, key);
  ASSERT_TRUE(ok.ok() && ok->has_value());
  {
    // Field by field: tag, version, id, time, retention, count, list, then the
    // MAC over everything before it.
    const auto b = read_bytes(path);
    // 36 bytes of fixed fields, 4 bytes for each of the three generations and 32 bytes of MAC make
    // 80.
    ASSERT_EQ(b.size(), 68u + 12u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "AUDROT01");
    EXPECT_EQ(load_le32(b.data() + 8), 1u);
    EXPECT_EQ(load_le64(b.data() + 12), 1u);
    EXPECT_EQ(load_le64(b.data() + 20), 2u);
    EXPECT_EQ(load_le32(b.data() + 28), 3u);
    EXPECT_EQ(load_le32(b.data() + 32), 3u);
    EXPECT_EQ(load_le32(b.data() + 36), 0u);
    EXPECT_EQ(load_le32(b.data() + 40), 1u);
    EXPECT_EQ(load_le32(b.data() + 44), 2u);
    // The MAC covers the first 48 bytes, the 36 fixed ones and the 12 of the list, and so starts
    // at offset 48.
    const Tag32 mac = hmac_sha256(key.span(), std::span<const std::uint8_t>(b.data(), 48));
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), b.begin() + 48));
  }
  EXPECT_EQ((**ok).generations, (std::vector<std::uint32_t>{0, 1, 2}));
  // The smallest valid record: a log with only its live segment and a retention of 1.
  with(1, {0});
  EXPECT_EQ(read_error(), "");

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  const Case cases[] = {
      {"67 bytes", [&] { write_file(path, std::string(67, 'Q')); }, "audit rotation record is truncated"},
      {"no generations", [&] { with(3, {}); }, "audit rotation record has an invalid generation list"},
      {"gap",
       [&] {
         // Generation numbers must run from 0 without a hole, so both this list and one that
         // starts at 1 are refused.
         with(3, {0, 2});
       },
       "audit rotation record has an invalid generation list"},
      {"no live segment",
       [&] {
         with(3, {1, 2});
       },
       "audit rotation record has an invalid generation list"},
      {"zero retention", [&] { with(0, {0}); }, "audit rotation record has zero retention"},
      {"zero retention, wrong MAC",
       [&] {
         // The record has two faults, and the MAC failure is the one reported: the retention is
         // judged only once the record is known to be authentic.
         with(0, {0});
         edit([](auto& b) { b.back() ^= 1; });
       },
       "audit rotation record authentication failed"},
      {"version 2",
       [&] {
         with(3, {0});
         edit([](auto& b) { store_le32(b.data() + 8, 2); });
       },
       "audit rotation record has unknown version"},
      {"count disagrees",
       [&] {
         // The list has one number but the count says two. That would need 76 bytes and the file
         // has 72, so the reader can tell from the length alone.
         with(3, {0});
         edit([](auto& b) { store_le32(b.data() + 32, 2); });
       },
       "audit rotation record has inconsistent generation count"},
      {"wrong tag",
       [&] {
         with(3, {0});
         edit([](auto& b) { b[7] = '2'; });
       },
       "audit rotation record has invalid magic"},
      {"one byte past the bound", [&] { write_file(path, std::string(kAuditRecordMaxSize + 1, 'A')); },
       "audit rotation record is not a bounded regular file"},
      {"exactly the bound", [&] { write_file(path, std::string(kAuditRecordMaxSize, 'A')); },
       "audit rotation record has invalid magic"},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(read_error(), c.message) << c.name;
  }

  // A symbolic link is an error, not an absent record.
  std::filesystem::remove(path);
  // The link points to nothing, so a reader that followed it would find no file and take the
  // record for absent.
  std::filesystem::create_symlink("nowhere", path);
  EXPECT_FALSE(read_rotation_record(path, kAuditRecordPreparedTag, key).ok());

  // A leftover temporary file stops the write before the final file changes.
  std::filesystem::remove(path);
  with(3, {0});
  const auto kept = read_bytes(path);
  write_file(dir / "prepared.tmp", "");
  // All fields differ from the stored record, so the byte comparison below would notice even a
  // partial replacement.
  auto w = write_rotation_record(path, kAuditRecordPreparedTag, RotationRecord{7, 7, 7, {0, 1}}, key);
  ASSERT_FALSE(w.ok());
  // EEXIST shows that the temporary file is created exclusively and a leftover one is not reused.
  EXPECT_EQ(w.error().os_code(), EEXIST);
  EXPECT_EQ(read_bytes(path), kept);
}

}  // namespace
}  // namespace viduvurar::storage
