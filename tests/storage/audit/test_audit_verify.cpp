// Verification of one segment and of the whole history.
#include <gtest/gtest.h>

#include <functional>

#include "audit_support.hpp"
#include "storage/audit/guarded_audit_log.hpp"

namespace viduvurar::storage {
namespace {

using namespace audit_testing;

constexpr std::size_t kEntry = 60;  // an entry without detail

// break_at is the sequence number where the chain fails, and verified counts the entries accepted
// before that point.
struct Outcome {
  bool valid;
  std::optional<std::uint64_t> break_at;
  std::uint64_t verified;
};

// A broken chain is a result and not an error, so the call has to succeed for each damaged file
// used here.
Outcome verify_file(const AuditDir& d) {
  auto v = AuditLog::verify_segment_file(d.live(), d.key());
  EXPECT_TRUE(v.ok()) << v.error().message();
  return {v->chain_valid, v->chain_break_at, v->entries_verified};
}

TEST(AuditVerify, OneSegment) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    Outcome expected;
  };
  // Entries are counted from 1 and have a fixed size, so at(3) is 64 + 2 * 60 = 184, the first
  // byte of entry 3.
  const auto at = [](int entry) { return kAuditHeaderSize + kEntry * static_cast<std::size_t>(entry - 1); };
  // With entry 3 removed the next readable entry is number 4, and that number is reported. Where
  // garbage hides the entry, the expected number is reported instead, 3 or 1. A torn last entry,
  // 53 of its 60 bytes, is what an interrupted append leaves, so the chain stays valid with one
  // entry fewer.
  const Case cases[] = {
      {"intact", [](auto&) {}, {true, std::nullopt, 5}},
      {"a bit of entry 3 flipped", [&](auto& b) { b[at(3) + 9] ^= 0x01; }, {false, 3, 2}},
      {"entry 3 removed",
       [&](auto& b) { b.erase(b.begin() + static_cast<long>(at(3)), b.begin() + static_cast<long>(at(4))); },
       {false, 4, 2}},
      {"last entry torn", [](auto& b) { b.erase(b.end() - 7, b.end()); }, {true, std::nullopt, 4}},
      {"ten garbage bytes after entry 2",
       [&](auto& b) { b.insert(b.begin() + static_cast<long>(at(3)), 10, std::uint8_t{0x33}); },
       {false, 3, 2}},
      {"garbage before entry 1",
       [](auto& b) { b.insert(b.begin() + kAuditHeaderSize, 3, std::uint8_t{1}); },
       {false, 1, 0}},
  };
  for (const Case& c : cases) {
    AuditDir d;
    // Writes a fresh segment for each case, so the damage of one does not reach the next.
    write_segment(d.live(), header_v(2), {1, 2, 3, 4, 5}, d.key());
    auto bytes = read_bytes(d.live());
    c.damage(bytes);
    write_bytes(d.live(), bytes);
    const Outcome o = verify_file(d);
    EXPECT_EQ(o.valid, c.expected.valid) << c.name;
    EXPECT_EQ(o.break_at, c.expected.break_at) << c.name;
    EXPECT_EQ(o.verified, c.expected.verified) << c.name;
  }

  // The declared count is not authenticated; in version 1 neither is the seed.
  AuditDir d;
  write_segment(d.live(), header_v(1), {1, 2}, d.key());
  auto bytes = read_bytes(d.live());
  // Declares 40 entries where the file holds 2. The chain is still reported as valid, so the field
  // can serve as a hint but not as proof that entries are missing.
  bytes[kAuditHeaderDeclaredCountOffset] = 40;
  bytes[kAuditHeaderSeedOffset] = 1;
  write_bytes(d.live(), bytes);
  EXPECT_TRUE(verify_file(d).valid);
  // In version 2 the seed starts the chain.
  bytes[4] = 2;
  write_bytes(d.live(), bytes);
  // The bytes are the same except for the version. The seed is now part of the chain, and the
  // entries were not written with this one, so the very first entry fails.
  EXPECT_EQ(verify_file(d).break_at, 1u);
}

// Checks the links between segments: sequence numbers, generation numbers, database id and, in
// version 2, the seed. A faulty link is charged to one segment, and its neighbours keep their own
// result.
TEST(AuditVerify, WholeHistory) {
  struct Report {
    std::uint32_t generation;
    bool valid;
    // Absent for a valid segment, and also for an invalid one that has no entry to point at.
    std::optional<std::uint64_t> break_at;
  };
  struct Case {
    const char* name;
    std::function<void(const AuditDir&)> build;
    std::vector<Report> expected;
  };
  const Case cases[] = {
      {"linked history",
       [](const AuditDir& d) {
         // Each call returns the tip of the segment it wrote, which becomes the seed of the next
         // newer one. The segment in the middle is empty, so the chain and the numbering must
         // carry through it from entry 2 to entry 3.
         const Tag32 t2 = write_segment(d.gen(2), header_v(2), {1, 2}, d.key());
         const Tag32 t1 = write_segment(d.gen(1), header_v(2, t2), {}, d.key());
         write_segment(d.live(), header_v(2, t1), {3, 4}, d.key());
       },
       {{0, true, std::nullopt}, {1, true, std::nullopt}, {2, true, std::nullopt}}},
      {"a gap in the numbering",
       [](const AuditDir& d) {
         // Version 1 has no seed link, so only the jump from 10 to 12 shows the loss. It is
         // reported at 12, the first entry after the hole, and the older segment stays valid.
         write_segment(d.gen(1), header_v(1), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, d.key());
         write_segment(d.live(), header_v(1), {12}, d.key());
       },
       {{0, false, 12}, {1, true, std::nullopt}}},
      {"generation 2 missing",
       [](const AuditDir& d) {
         // The sequence numbers 1, 2 and 3 are complete, so only the jump from generation 1 to 3
         // reveals the gap. The break is put on the newer side, at entry 2.
         write_segment(d.gen(3), header_v(1), {1}, d.key());
         write_segment(d.gen(1), header_v(1), {2}, d.key());
         write_segment(d.live(), header_v(1), {3}, d.key());
       },
       {{0, true, std::nullopt}, {1, false, 2}, {3, true, std::nullopt}}},
      {"live segment deleted",
       [](const AuditDir& d) {
         // No report exists for the missing live segment. The newest one that remains, generation
         // 1, carries the break at its first entry.
         write_segment(d.gen(2), header_v(1), {1}, d.key());
         write_segment(d.gen(1), header_v(1), {2}, d.key());
       },
       {{1, false, 2}, {2, true, std::nullopt}}},
      {"a generation of another database",
       [](const AuditDir& d) {
         // The third argument gives the header a different database id. The foreign segment itself
         // is marked from its first entry on, and the live one stays valid.
         write_segment(d.gen(1), header_v(1, {}, 99), {1}, d.key());
         write_segment(d.live(), header_v(1), {2}, d.key());
       },
       {{0, true, std::nullopt}, {1, false, 1}}},
      {"live seed is not the older tip",
       [](const AuditDir& d) {
         // Both segments are intact on their own and the numbering fits. Only the comparison of
         // the live seed with the older tip finds the fault.
         write_segment(d.gen(1), header_v(2), {1}, d.key());
         write_segment(d.live(), header_v(2), {2}, d.key());
       },
       {{0, false, 2}, {1, true, std::nullopt}}},
      {"empty live segment with a wrong seed has no break position",
       [](const AuditDir& d) {
         write_segment(d.gen(1), header_v(2), {1}, d.key());
         write_segment(d.live(), header_v(2), {}, d.key());
       },
       {{0, false, std::nullopt}, {1, true, std::nullopt}}},
  };
  for (const Case& c : cases) {
    AuditDir d;
    c.build(d);
    const auto reports = d.verify();
    // Stops the test on a different count, because the loop below indexes both lists together.
    ASSERT_EQ(reports.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].generation, c.expected[i].generation) << c.name << " #" << i;
      EXPECT_EQ(reports[i].verification.chain_valid, c.expected[i].valid) << c.name << " #" << i;
      EXPECT_EQ(reports[i].verification.chain_break_at, c.expected[i].break_at) << c.name << " #" << i;
    }
  }
}

TEST(AuditVerify, DatabaseLevelChecks) {
  AuditDir d;
  // A guard without a log accepts appends and drops them, so callers need no check of their own.
  // Verification must not do the same: success would suggest a history that was checked.
  GuardedAuditLog none;
  EXPECT_TRUE(none.append(AuditEvent::BackupCreated).ok());  // nothing to write to
  EXPECT_EQ(none.verify_history(d.data(), kFileId).error().message(),
            "I/O error: audit logging is not enabled");
  EXPECT_FALSE(none.declared_shortfall().has_value());

  GuardedAuditLog guarded(d.start(AuditEvent::DatabaseCreated));
  ASSERT_TRUE(guarded.append(AuditEvent::IntegrityCheckPerformed, integrity_detail(3)).ok());
  auto history = guarded.verify_history(d.data(), kFileId);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].path, d.live());
  EXPECT_EQ((*history)[0].entries_verified, 2u);
  EXPECT_TRUE((*history)[0].chain_valid);
  // Zero means that the file holds as many entries as its header declares, while the guard without
  // a log has no value at all.
  EXPECT_EQ(guarded.declared_shortfall(), 0u);

  // Pending recovery stops both checks.
  std::filesystem::create_directory(d.work());
  // A rotation in progress may have moved segments to the work directory, so a verification now
  // could report missing generations that recovery would put back.
  const std::string pending =
      "I/O error: audit rotation recovery is pending; reopen the database before verification";
  EXPECT_EQ(guarded.verify_live().error().message(), pending);
  EXPECT_EQ(guarded.verify_history(d.data(), kFileId).error().message(), pending);
  std::filesystem::remove(d.work());
  // The refusal leaves the log usable: the check succeeds as soon as the work directory is gone,
  // without a reopen.
  const auto live = guarded.verify_live();
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->entries_verified, 2u);

  // A history whose every file is gone.
  guarded.close();
  std::filesystem::remove(d.live());
  // An empty listing is an error of its own and not an empty history, otherwise deleting the whole
  // log would look like success.
  EXPECT_EQ(open_audit_snapshot(d.data()).error().message(),
            "I/O error: audit history is missing; no live or retained generation remains");
  // Three bytes cannot hold the 64-byte header, so the snapshot fails instead of treating the file
  // as a segment without entries.
  write_bytes(d.live(), {1, 2, 3});
  EXPECT_EQ(open_audit_snapshot(d.data()).error().message(),
            "I/O error: audit file is shorter than its header");
}

}  // namespace
}  // namespace viduvurar::storage
