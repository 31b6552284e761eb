// The key file and the key backup on disk: exact-size reads, exclusive
// creation, atomic replacement, and mode 0600 whatever the umask.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/crypto/hex.hpp"
#include "storage/io/key_file_io.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::storage {
namespace {

using testing::bytes_of;

// Small cost parameters keep the many key derivations in these tests quick.
const KdfParams kCheapKdf{KdfKind::Argon2id, 8, 1, 1};

struct KeyFileIoTest : ::testing::Test {
  testing_support::TempDir temp;
  // Refers into temp, so it must stay declared after it. The framework builds a new fixture for
  // each test, which gives each one an empty directory.
  const std::filesystem::path& dir = temp.path();

  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // The unnamed stream is flushed and closed at the end of the statement, so all n bytes are in
  // the file before the caller reads it.
  void write_raw(const std::filesystem::path& p, std::size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  }
};

TEST_F(KeyFileIoTest, KeyMaterialIsMode0600WhateverTheUmask) {
  const auto pass = bytes_of("pw");
  // The last mask is the telling one: 0600 under umask 0277 becomes 0400, so a mode passed only at
  // creation would come out wrong.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    // The umask belongs to the whole process, so the old value is kept and put back at the end of
    // the round.
    const mode_t old = umask(mask);
    const UnlockedKeyFile created = KeyFile::create(pass, 9, kCheapKdf).value();
    const auto key_path = dir / fmt::format("db{}.key", mask);
    ASSERT_TRUE(create_key_file(key_path, created.record).ok());
    EXPECT_EQ(mode_of(key_path), 0600u) << "umask " << mask;
    auto replaced = write_key_file(key_path, created.record);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(mode_of(key_path), 0600u);
    const KeyBackupBytes backup = KeyBackup::export_from(created.record, pass, pass).value();
    const auto backup_path = dir / fmt::format("db{}.keybackup", mask);
    ASSERT_TRUE(write_key_backup(backup_path, backup).ok());
    EXPECT_EQ(mode_of(backup_path), 0600u);
    // A replacement of the backup by its owner still works.
    ASSERT_TRUE(write_key_backup(backup_path, backup).ok());
    EXPECT_EQ(mode_of(backup_path), 0600u);
    umask(old);
  }
}

TEST_F(KeyFileIoTest, OnDiskCreateUnlockExportRestore) {
  const auto pass = bytes_of("database passphrase");
  const auto backup_pass = bytes_of("backup passphrase");
  const UnlockedKeyFile created = KeyFile::create(pass, 77, kCheapKdf).value();
  const auto key_path = dir / "data.key";
  ASSERT_TRUE(create_key_file(key_path, created.record).ok());
  // A second creation never replaces an existing key file.
  const UnlockedKeyFile other = KeyFile::create(pass, 78, kCheapKdf).value();
  EXPECT_FALSE(create_key_file(key_path, other.record).ok());

  const KeyFileBytes bytes = read_key_file_bytes(key_path).value();
  EXPECT_EQ(bytes, created.record.encode());
  auto unlocked = KeyFile::unlock(bytes, pass, 77);
  ASSERT_TRUE(unlocked.ok());
  EXPECT_TRUE(unlocked->keys == created.keys);

  const auto backup_path = dir / "data.keybackup";
  // Exported from the record just read from disk, under a second passphrase, so the restored keys
  // have passed through both files.
  ASSERT_TRUE(
      write_key_backup(backup_path, KeyBackup::export_from(unlocked->record, pass, backup_pass).value())
          .ok());
  auto restored = KeyBackup::restore(read_key_backup_bytes(backup_path).value(), backup_pass);
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(restored->keys == created.keys);

  // The key file offered as a backup is refused by its magic.
  std::filesystem::copy_file(key_path, dir / "wrong.keybackup");
  // Size is checked on reading, before any content: the 172-byte key file already fails here.
  EXPECT_EQ(read_key_backup_bytes(dir / "wrong.keybackup").error().message(),
            fmt::format("I/O error: {} has incorrect size: expected 124 bytes, found 172",
                        (dir / "wrong.keybackup").string()));
  // Cutting the key file to its first 124 bytes gets past the size rule, so that restore reaches
  // the magic number and refuses it there.
  KeyBackupBytes head{};
  std::copy(bytes.begin(), bytes.begin() + kKeyBackupLen, head.begin());
  EXPECT_EQ(KeyBackup::restore(head, backup_pass).error().message(),
            "invalid magic number: expected 0x4B455942, found 0x4B455953");
}

TEST_F(KeyFileIoTest, WrongSizesAreRefusedByName) {
  // Empty, one byte short and one byte long. The last shows that a file with extra bytes is
  // refused and not read as its first 172.
  for (std::size_t n : {0, 171, 173}) {
    const auto p = dir / fmt::format("k{}", n);
    write_raw(p, n);
    auto r = read_key_file_bytes(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("I/O error: {} has incorrect size: expected 172 bytes, found {}", p.string(), n));
    EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::InvalidData);
  }
  EXPECT_FALSE(read_key_file_bytes(dir / "missing").ok());
  EXPECT_FALSE(read_key_file_bytes(dir).ok());  // a directory is not a key file
}

}  // namespace
}  // namespace viduvurar::storage
