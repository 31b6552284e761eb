// The one-way upgrade of a version-1 log to version 2 and the settling of a
// leftover upgrade image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "audit_support.hpp"
#include "common/bytes.hpp"

namespace viduvurar::storage {
namespace {

using namespace audit_testing;

// A new database without the key file flags gets a version-1 log, the starting point for each
// upgrade here.
constexpr std::uint16_t kNoFlags = 0;

// The mask drops the file type and keeps the permission bits together with set-user-ID,
// set-group-ID and sticky.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AuditUpgrade, VersionOneSegmentBecomesVersionTwo) {
  AuditDir d;
  AuditLog log = d.start(AuditEvent::DatabaseCreated, {}, kNoFlags);
  ASSERT_EQ(log.version(), 1u);
  ASSERT_TRUE(log.append(AuditEvent::PassphraseChanged).ok());
  // The upgrade writes a new image and puts it in place of the live file, so the permissions have
  // to be carried over. An unusual mode makes a loss visible.
  ASSERT_EQ(::chmod(d.live().c_str(), 0640), 0);
  const auto before = read_bytes(d.live());

  auto upgraded = log.upgrade();
  ASSERT_TRUE(upgraded.ok()) << upgraded.error().message();
  EXPECT_TRUE(*upgraded);
  EXPECT_EQ(log.version(), 2u);
  EXPECT_FALSE(std::filesystem::exists(audit_upgrade_image_path(d.live())));
  const auto after = read_bytes(d.live());
  // Both versions use a header of the same size, so the upgrade changes header fields only and the
  // entries keep their offsets.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(load_le32(after.data() + 4), 2u);
  EXPECT_EQ(load_le64(after.data() + 16), load_le64(before.data() + 16));  // creation time kept
  EXPECT_EQ(load_le64(after.data() + kAuditHeaderDeclaredCountOffset), 2u);
  // Version 1 does not use the seed, while version 2 starts its chain from it. A zero seed is what
  // lets the existing entries verify without being rewritten.
  EXPECT_TRUE(std::all_of(after.begin() + kAuditHeaderSeedOffset, after.begin() + kAuditHeaderSize,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(before.begin() + kAuditHeaderSize, before.end(), after.begin() + kAuditHeaderSize));
  EXPECT_EQ(mode_of(d.live()), 0640u);

  // The chain continues unchanged, and a second upgrade writes nothing.
  ASSERT_TRUE(log.append(AuditEvent::PassphraseChanged).ok());
  EXPECT_EQ(log.last_sequence(), 3u);
  // False means there was nothing to upgrade, which is not an error.
  EXPECT_FALSE(log.upgrade().value());
  AuditDir::stop(log);
  const auto reports = d.verify();
  EXPECT_TRUE(reports[0].verification.chain_valid);
  // Two entries before the upgrade, one after it and the one that stop appends.
  EXPECT_EQ(reports[0].verification.entries_verified, 4u);

  // From now on the database requires version 2, and the log has it.
  AuditLog reopened = d.start(AuditEvent::DatabaseOpened, {}, kBothKeyFileFlags);
  EXPECT_EQ(reopened.version(), 2u);
}

// The upgrade rewrites the live segment alone. Generations already rotated away keep version 1, so
// a history can hold both versions and must still verify as a whole.
TEST(AuditUpgrade, RotatedVersionOneGenerationsStayAsTheyAre) {
  AuditDir d;
  AuditLog log = d.start(AuditEvent::DatabaseCreated, {0, 3}, kNoFlags);
  ASSERT_TRUE(log.append(AuditEvent::PassphraseChanged).ok());
  // At this point the live segment holds entry 2 and generation 1 holds entry 1, still in version
  // 1.
  ASSERT_TRUE(log.upgrade().value());
  ASSERT_TRUE(
      log.append(AuditEvent::PassphraseChanged).ok());  // rotates: the new segment chains to the old tip
  log.close();
  const auto reports = d.verify();
  ASSERT_EQ(reports.size(), 3u);
  // From newest to oldest: the segment created after the upgrade, the upgraded one, and the one
  // rotated away before it.
  EXPECT_EQ(reports[0].verification.header.version, 2u);
  EXPECT_EQ(reports[1].verification.header.version, 2u);
  EXPECT_EQ(reports[2].verification.header.version, 1u);
  for (const auto& r : reports) EXPECT_TRUE(r.verification.chain_valid) << r.generation;
}

TEST(AuditUpgrade, PendingRecoveryAndLeftoverImages) {
  AuditDir d;
  AuditLog log = d.start(AuditEvent::DatabaseCreated, {}, kNoFlags);
  const auto image = audit_upgrade_image_path(d.live());

  std::filesystem::create_directory(d.work());
  // The refusal does not make the writer unavailable: once the work directory is gone, the next
  // call gets past this check and meets the leftover image instead.
  EXPECT_EQ(log.upgrade().error().message(),
            "I/O error: audit rotation recovery is pending; reopen the database before verification");
  EXPECT_FALSE(std::filesystem::exists(image));
  std::filesystem::remove(d.work());

  write_file(image, "half an upgrade");
  EXPECT_EQ(log.upgrade().error().message(),
            "I/O error: audit upgrade recovery is pending; reopen the database before verification");
  AuditDir::stop(log);

  // The next open rolls the unfinished upgrade back and keeps version 1.
  AuditLog reopened = d.start(AuditEvent::DatabaseOpened, {}, kNoFlags);
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_EQ(reopened.version(), 1u);
  // The entries are the creation, the one from stop and the reopen. The failed upgrades wrote
  // nothing to the log.
  EXPECT_EQ(reopened.last_sequence(), 3u);
  reopened.close();

  // An image without its live segment blocks every open.
  std::filesystem::rename(d.live(), image);
  // The second attempt shows that a refused open does not create a fresh live log. If it did, the
  // next open would find a live segment and discard the image, which here holds the only copy of
  // the entries.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = d.try_open({}, kNoFlags);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: an incomplete audit upgrade exists beside the new audit path");
  }
  EXPECT_EQ(check_audit_upgrade_image(d.live()).error().message(),
            "I/O error: audit upgrade image exists without a live audit log");
  // With a live version-1 segment in place the image counts as an unfinished upgrade again, so the
  // open removes it and goes on.
  write_segment(d.live(), header_v(1), {1}, d.key());
  auto r = d.try_open({}, kNoFlags);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(image));
}

}  // namespace
}  // namespace viduvurar::storage
