// Backup and compaction of an open database: the complete copy they leave,
// the destinations they refuse, the nothing they leave after a failure, and
// their audit entries.
#include <sys/stat.h>

#include "storage/crypto/random.hpp"
#include "storage/db/database_support.hpp"

namespace viduvurar::storage::db_testing {
namespace {

TEST(DatabaseCopy, BackupOfANewDatabase) {
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);
  ASSERT_EQ(::chmod(key_path_of(path).c_str(), 0400), 0);
  const auto copy = dir / "copy.db";
  ASSERT_OK(db->backup(copy));

  EXPECT_EQ(size_of(copy), 8720u);
  const std::string header = read_file(copy).substr(0, 512);
  EXPECT_EQ(header.substr(32, 240), header.substr(272, 240));  // both slots hold the last commit
  EXPECT_EQ(read_file(key_path_of(copy)), read_file(key_path_of(path)));
  EXPECT_EQ(mode_of(key_path_of(copy)), 0400u);  // the source's mode, no looser
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"app.db", "app.db.reduvez-audit", "app.db.reduvez-keys",
                                                   "copy.db", "copy.db.reduvez-keys"}));
  const std::vector<AuditLine> lines = audit_lines(path);
  EXPECT_EQ(lines.back().event, "Backup created");
  EXPECT_EQ(lines.back().detail, copy.native());
  (void)open_db(copy);
}

TEST(DatabaseCopy, RefusedDestinationsLeaveNothingBehind) {
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);
  const std::vector<std::string> before = {"app.db", "app.db.reduvez-audit", "app.db.reduvez-keys"};
  {
    WriteTxn open_writer = take(db->begin_write());
    auto r = db->backup(dir / "copy.db");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "a write transaction is already active");
    EXPECT_ERR(db->compact(dir / "copy.db"), WriteTransactionActive);
    EXPECT_EQ(dir.names(), before);
  }
  // A leftover audit log at the destination.
  write_file(dir / "copy.db.reduvez-audit", "old");
  auto audit = db->backup(dir / "copy.db");
  ASSERT_FALSE(audit.ok());
  EXPECT_EQ(audit.error().message(),
            "I/O error: audit log already exists at " + (dir / "copy.db.reduvez-audit").native() +
                ", but its database does not. It belongs to a database that was deleted "
                "without it; move it aside to create a new one here.");
  std::filesystem::remove(dir / "copy.db.reduvez-audit");
  // An existing data file at the destination.
  write_file(dir / "copy.db", "mine");
  EXPECT_ERR(db->backup(dir / "copy.db"), Io);
  EXPECT_EQ(read_file(dir / "copy.db"), "mine");
  std::filesystem::remove(dir / "copy.db");
  EXPECT_EQ(dir.names(), before);
  EXPECT_EQ(audit_events(path), std::vector<std::string>{"Database created"});
}

TEST(DatabaseCopy, AFailedCopyRemovesWhatItMade) {
  TempDir dir;
  const auto path = dir / "agent.db";
  auto db = create_db(path, "pw", /*region_keys=*/true);
  (void)take(db->create_region_key(3, take(db->wrap_region_key(random_key32()))));
  // The atom key store cannot be copied: something that is not a file stands in its place.
  std::filesystem::create_directory(dir / "agent.reduvez-atomkeys");
  const std::vector<std::string> before = dir.names();
  auto r = db->backup(dir / "copy.db");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "I/O error: " + (dir / "agent.reduvez-atomkeys").native() + " is not a regular file");
  EXPECT_EQ(dir.names(), before);  // data file, key file and region store copies are gone
  EXPECT_EQ(audit_events(path), std::vector<std::string>{"Database created"});
}

TEST(DatabaseCopy, CompactionAfterDeletingMostRecords) {
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);
  constexpr int kRecords = 10000;
  put_records(*db, 0, kRecords);
  {
    WriteTxn w = take(db->begin_write());
    for (int i = 0; i < kRecords; ++i) {
      if (i % 10 != 0) {
        ASSERT_TRUE(take(w.delete_key("t", vec_of(record_key(i)))));
      }
    }
    ASSERT_OK(w.commit());
  }
  ASSERT_OK(db->backup(dir / "backup.db"));
  ASSERT_OK(db->compact(dir / "compact.db"));
  // Copy-on-write left the old pages behind in the source and in a
  // page-for-page backup; the compacted copy holds only the live ones.
  EXPECT_LT(size_of(dir / "compact.db"), size_of(path) * 6 / 10);
  EXPECT_LT(size_of(dir / "compact.db"), size_of(dir / "backup.db") * 6 / 10);
  const auto kept = [](int i) { return i % 10 == 0; };
  expect_records(*open_db(dir / "backup.db"), kRecords, kept);
  expect_records(*open_db(dir / "compact.db"), kRecords, kept);

  const std::vector<AuditLine> lines = audit_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].event, "Backup created");
  EXPECT_EQ(lines[2].event, "Compaction performed");
  EXPECT_EQ(lines[2].detail, (dir / "compact.db").native());
}

// A destination whose name is not valid UTF-8 is recorded as text, each
// broken sequence replaced by U+FFFD.
TEST(DatabaseCopy, TheAuditEntryNamesADestinationThatIsNotUtf8) {
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);
  ASSERT_OK(db->backup(dir / "caf\xE9.db"));
  ASSERT_OK(db->export_key_backup(pass("pw"), pass("bk"), dir / "k\xFF\xFE.key"));
  const std::vector<AuditLine> lines = audit_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].event, "Backup created");
  EXPECT_EQ(lines[1].detail, dir.path().native() + "/caf\xEF\xBF\xBD.db");
  EXPECT_EQ(lines[2].event, "Key backup exported");
  EXPECT_EQ(lines[2].detail, dir.path().native() + "/k\xEF\xBF\xBD\xEF\xBF\xBD.key");
  (void)open_db(dir / "caf\xE9.db");
}

TEST(DatabaseCopy, TheCopyCarriesTheKeyStores) {
  TempDir dir;
  const auto path = dir / "agent.db";
  auto db = create_db(path, "pw", /*region_keys=*/true);
  const auto [slot, generation] = take(db->create_region_key(3, take(db->wrap_region_key(random_key32()))));
  (void)take(db->write_atom_key(8, take(db->wrap_region_key(random_key32()))));
  ASSERT_OK(db->backup(dir / "copy.db"));
  for (const char* store : {"copy.reduvez-regions", "copy.reduvez-atomkeys"}) {
    const std::string source = std::string("agent") + std::strchr(store, '.');
    EXPECT_EQ(read_file(dir / store), read_file(dir / source)) << store;
    EXPECT_EQ(mode_of(dir / store), 0600u);
  }
  auto copy = open_db(dir / "copy.db");
  EXPECT_TRUE(copy->region_keys_enabled());
  EXPECT_EQ(take(copy->read_region_slot(slot)).generation, generation);
  const std::uint32_t atom_slot[] = {0};
  EXPECT_EQ(take(copy->read_atom_slots(atom_slot))[0].owner, 8u);
}

}  // namespace
}  // namespace viduvurar::storage::db_testing
