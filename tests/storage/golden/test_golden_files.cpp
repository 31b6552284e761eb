// The committed golden files (tests/storage/golden/files, written by
// write_golden_files from golden_workload.hpp) opened by this build: every
// field of the headers at its offset, the rows, entry counts, the Merkle
// root, the audit chain, the region key and the key backup. A change that
// moves a field in both the writer and the reader fails here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "storage/crypto/key_file.hpp"
#include "storage/db/key_restore.hpp"
#include "storage/golden/golden_workload.hpp"
#include "storage/io/file_header.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::storage::golden {
namespace {

using testing_support::TempDir;

// The tests don't open these files in place: SetUp copies them first, and the work is done on the
// copies.
const std::filesystem::path kGoldenDir = std::filesystem::path(VIDU_TEST_DATA_DIR) / "storage/golden/files";

Passphrase pass(std::string_view t) { return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}; }

// Two zero-padded digits for each byte, so 0x0a gives "0a" and a missing byte shows up as a
// mismatch in the comparisons below.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  const std::string s = testing_support::read_file(p);
  return {s.begin(), s.end()};
}

// A private copy of the set: opening a database appends to its audit log.
class GoldenFiles : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each starts from the files as committed, and the
  // passphrase change in the backup test can't reach the others. The file names are kept because
  // open_database gets just the data path, and the key file has to be found beside it by name.
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(kGoldenDir)) {
      std::filesystem::copy_file(entry.path(), dir_ / entry.path().filename());
    }
  }
  std::filesystem::path data() const { return dir_ / std::string(kGoldenDataName); }

  TempDir dir_;
};

// Parses the key file without a passphrase and without opening the database. The file id, salt and
// MAC belong to this one set, so writing the set anew means new values here, and a new file id in
// the next test.
TEST_F(GoldenFiles, KeyFileFieldsAtTheirOffsets) {
  const std::vector<std::uint8_t> bytes = file_bytes(dir_ / "golden.db.reduvez-keys");
  ASSERT_EQ(bytes.size(), kKeyFileLen);
  const KeyFile kf = KeyFile::read(bytes).value();
  EXPECT_EQ(kf.magic, kKeyFileMagic);
  // Read from the raw bytes, so a new value of kKeyFileMagic shared by writer and reader still
  // fails here.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "SYEK");
  EXPECT_EQ(kf.version, 1u);
  EXPECT_EQ(kf.file_id, 0x8e3e2561103a0ea0u);
  EXPECT_EQ(hex(kf.salt), "cc7f38620ef21591ee6a654845d9f245");
  EXPECT_EQ(kf.kdf, static_cast<std::uint8_t>(KdfKind::Argon2id));
  EXPECT_EQ((std::array{kf.kdf_p1, kf.kdf_p2, kf.kdf_p3}), (std::array<std::uint32_t, 3>{19456, 2, 1}));
  EXPECT_EQ(kf.cipher, 0);
  EXPECT_EQ(kf.flags, kKeyFileFlagsCreated);
  EXPECT_EQ(kf.mac_domain, 1u);
  EXPECT_EQ(hex(kf.mac), "7f89f921068a280bbdd0063334c49a2974189e3d3136bf76f0a4f5596addec72");
}

TEST_F(GoldenFiles, DataFileHeaderAndCommitSlots) {
  const std::vector<std::uint8_t> bytes = file_bytes(data());
  ASSERT_EQ(bytes.size(), 1049088u);
  const FileHeader h = parse_header(std::span<const std::uint8_t, kFileHeaderSize>(bytes.data(), kFileHeaderSize)).value();
  EXPECT_EQ(h.file_id, 0x8e3e2561103a0ea0u);
  EXPECT_EQ(h.header_flags, 0);  // slot 0 active, no commit in flight
  EXPECT_EQ(h.slot_policy, kSlotPolicyRequireV1);
  // Slot 0: the second commit; slot 1: the first (the default tree is empty).
  struct Expected {
    std::uint64_t txn_id;
    PageId directory_root, total_pages, pending_free_head;
    NamedTableEntry table;
  };
  // Commits alternate between the slots: a new file has txn 1 in slot 0, so txn 2 goes to slot 1
  // and txn 3 back to slot 0. Slot 1 counts 41 entries, the 40 rows and "big". Replacing "row-07"
  // leaves the count alone and deleting "row-39" lowers it, so slot 0 counts 40.
  const Expected expected[2] = {
      {3, 7, 9, 8, {40, 182943004, 6, 1}},
      {2, 1, 6, kNoPage, {41, 182943004, 2, 1}},
  };
  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const CommitSlot& s = h.slots[i];
    const Expected& e = expected[i];
    EXPECT_EQ(s.txn_id, e.txn_id);
    EXPECT_EQ(s.root, 0u);
    EXPECT_EQ(s.tree_depth, 1u);
    EXPECT_EQ(s.entry_count, 0u);
    EXPECT_EQ(s.directory_root, e.directory_root);
    EXPECT_EQ(s.total_pages, e.total_pages);
    EXPECT_EQ(s.high_water_mark, e.total_pages);
    EXPECT_EQ(s.pending_free_head, e.pending_free_head);
    EXPECT_EQ(s.mac_domain, 1u);
    // The root of the default tree, the same in both slots because the rows go into the named
    // table and leave that tree empty.
    EXPECT_EQ(hex(s.merkle_root), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93ca");
    EXPECT_EQ(s.named_tables, std::vector<NamedTableEntry>{e.table});
    EXPECT_EQ(s.slot_format, SlotFormat::V1);
    EXPECT_EQ(s.merkle_scheme, 1);
  }
}

TEST_F(GoldenFiles, RowsCountsIntegrityAndAuditChain) {
  auto db = open_database(golden_builder(data()));
  ASSERT_TRUE(db.ok()) << db.error().message();
  ReadTxn r = (*db)->begin_read();
  for (int i = 0; i < kGoldenRows; ++i) {
    SCOPED_TRACE(i);
    const auto v = r.get(kGoldenTable, golden_bytes(golden_row_key(i))).value();
    if (i == kGoldenRows - 1) {
      EXPECT_FALSE(v.has_value());  // deleted by the second commit
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(std::string(v->begin(), v->end()), golden_row_value(i));
    }
  }
  EXPECT_EQ(r.get(kGoldenTable, golden_bytes("big")).value(), golden_big_value());
  std::vector<std::string> keys;
  ASSERT_TRUE((r.walk_entries<StorageError>(kGoldenTable, [&](ByteView k, ByteView) {
                 keys.emplace_back(k.begin(), k.end());
                 return ScanStep::Continue;
               }).ok()));
  // 39 rows are left, plus "big". The walk is in key order: b sorts before r, and with "row-39"
  // gone the last key is "row-38".
  EXPECT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys.front(), "big");
  EXPECT_EQ(keys.back(), "row-38");
  EXPECT_EQ((*db)->named_table_names().value(), std::vector<std::string>{std::string(kGoldenTable)});
  {
    // The count the table reports must agree with the 40 keys walked above. The block ends this
    // write transaction, uncommitted, before the integrity check.
    WriteTxn w = (*db)->begin_write().value();
    EXPECT_EQ(w.table_entry_count(kGoldenTable).value(), 40u);
  }
  const IntegrityReport report = (*db)->integrity_check().value();
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.pages_checked, 13u);

  const auto audit = (*db)->verify_audit_log().value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(audit[0].chain_valid);
  EXPECT_FALSE(audit[0].chain_break_at.has_value());
  // The count is the same on every run because the log that grows is the copy's.
  EXPECT_EQ(audit[0].entries_verified, 5u);  // the workload's events and this open
}

TEST_F(GoldenFiles, RegionKeyAndKeyBackup) {
  {
    // The block lets go of this database before the restore below changes its key file.
    auto db = open_database(golden_builder(data()));
    ASSERT_TRUE(db.ok()) << db.error().message();
    const SlotRecord slot = (*db)->read_region_slot(0).value();
    EXPECT_EQ(slot.state, SlotState::Live);
    EXPECT_EQ(slot.owner, kGoldenRegion);
    EXPECT_EQ(slot.generation, 1u);
    const SecretKey32 key = (*db)->unwrap_region_key(slot.wrapped_key).value();
    const SecretKey32 expected = golden_content_key(0x40);
    EXPECT_TRUE(std::equal(key.span().begin(), key.span().end(), expected.span().begin()));
    // The workload creates one region key, so the slot after it is still free.
    EXPECT_EQ((*db)->read_region_slot(1).value().state, SlotState::Free);
  }
  // The backup restores the key under a new passphrase.
  ASSERT_TRUE(restore_key_from_backup(dir_ / std::string(kGoldenBackupName), pass(kGoldenBackupPassphrase),
                                      pass("new passphrase"), data())
                  .ok());
  // Unlike golden_builder, this sets no Argon2 profile: the open must succeed with the new
  // passphrase alone.
  DatabaseBuilder b(data());
  b.passphrase("new passphrase");
  auto reopened = open_database(std::move(b));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  // Reading an old row shows that the restored key still opens pages written before the restore.
  EXPECT_EQ((*reopened)->begin_read().get(kGoldenTable, golden_bytes("row-00")).value(),
            golden_bytes(golden_row_value(0)));
}

}  // namespace
}  // namespace viduvurar::storage::golden
