// Creating and opening file and in-memory databases: the files a create
// lays down, the refusals before anything is written, the key file checks
// of an open, the data file lock, and what dropping the last reference does.
#include <fcntl.h>
#include <sys/wait.h>

#include <optional>

#include "common/bytes.hpp"
#include "storage/db/database_support.hpp"
#include "storage/io/key_file_io.hpp"

namespace viduvurar::storage::db_testing {
namespace {

TEST(DatabaseOpen, CreateThenOpenWithTheRightPassphraseOnly) {
  TempDir dir;
  const auto path = dir / "app.db";
  {
    auto db = create_db(path, "right");
    EXPECT_EQ(size_of(path), 1049088u);
    EXPECT_EQ(size_of(key_path_of(path)), 172u);
    EXPECT_EQ(mode_of(key_path_of(path)), 0600u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(db->txn_manager().committed_state().txn_id, 1u);
    put_records(*db, 0, 10);
  }
  const std::string before = read_file(path);
  EXPECT_ERR(open_database(iot_builder(path, "wrong")), BadPassphrase);
  EXPECT_EQ(read_file(path), before);  // nothing was touched, the lock was released
  {
    auto db = open_db(path, "right");
    expect_records(*db, 10, [](int) { return true; });
    const auto history = take(db->verify_audit_log());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].chain_valid);
    EXPECT_EQ(history[0].entries_verified, 3u);
  }
  EXPECT_EQ(audit_events(path), (std::vector<std::string>{"Database created", "Database closed",
                                                          "Database opened", "Database closed"}));
}

TEST(DatabaseOpen, CreateRefusesSideFilesOfADeletedDatabase) {
  struct Case {
    const char* label;
    const char* name;  // beside "app.db"
    bool directory;
    const char* message;  // empty: the leftover-file text
  };
  const Case cases[] = {
      {"key file", "app.db.reduvez-keys", false, ""},
      {"region key store", "app.reduvez-regions", false, ""},
      {"atom key store", "app.reduvez-atomkeys", false, ""},
      {"audit log", "app.db.reduvez-audit", false, ""},
      {"audit rotation journal", "app.db.reduvez-audit.rotation-work", true, ""},
      {"audit upgrade image", "app.db.reduvez-audit.upgrade", false, ""},
      {"", "app.db.reduvez-audit.1", false,
       "cannot create a new audit log while retained or malformed rotated generations remain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto leftover = dir / c.name;
    if (c.directory) {
      std::filesystem::create_directory(leftover);
    } else {
      write_file(leftover, "old");
    }
    DatabaseBuilder b = iot_builder(dir / "app.db");
    b.audit_enabled(false);  // the audit files are refused all the same
    auto r = create_database(std::move(b));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), K::Io);
    const std::string expected =
        *c.message
            ? std::string("I/O error: ") + c.message
            : std::string("I/O error: ") + c.label + " already exists at " + leftover.native() +
                  ", but its database does not. It belongs to a database that was deleted without it; move "
                  "it aside to create a new one here.";
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(dir.names(), std::vector<std::string>{c.name});
  }
}

TEST(DatabaseOpen, KeyDerivationChoicesAtCreate) {
  TempDir dir;
  DatabaseBuilder pbkdf2 = iot_builder(dir / "p.db");
  pbkdf2.kdf(KdfKind::Pbkdf2).pbkdf2_iterations(5);
  auto refused = create_database(std::move(pbkdf2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "I/O error: PBKDF2 iterations too low: 5 (minimum 600000)");
  EXPECT_TRUE(dir.names().empty());

  DatabaseBuilder argon = iot_builder(dir / "a.db");
  argon.pbkdf2_iterations(5);  // not used by Argon2id
  (void)take(create_database(std::move(argon)));
  const std::string key = read_file(key_path_of(dir / "a.db"));
  const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
  EXPECT_EQ(load_le32(k + 32), 19456u);
  EXPECT_EQ(load_le32(k + 36), 2u);
  EXPECT_EQ(load_le32(k + 40), 1u);
  EXPECT_EQ(k[45], 0u);  // Argon2id
  EXPECT_EQ(audit_lines(dir / "a.db").at(0).detail, "AES-256-CTR, Argon2id");

  // The first entry records the cipher request (always AES-256-CTR) and the KDF.
  DatabaseBuilder pbkdf2_ok = iot_builder(dir / "k.db");
  pbkdf2_ok.kdf(KdfKind::Pbkdf2);
  (void)take(create_database(std::move(pbkdf2_ok)));
  const std::vector<AuditLine> lines = audit_lines(dir / "k.db");
  EXPECT_EQ(lines.at(0).event, "Database created");
  EXPECT_EQ(lines.at(0).detail, "AES-256-CTR, PBKDF2-HMAC-SHA256");
  const std::string pbkdf2_key = read_file(key_path_of(dir / "k.db"));
  EXPECT_EQ(load_le32(reinterpret_cast<const std::uint8_t*>(pbkdf2_key.data()) + 32), 600000u);
  EXPECT_EQ(pbkdf2_key[45], 1);  // PBKDF2
}

TEST(DatabaseOpen, OpenRefusals) {
  TempDir dir;
  const auto path = dir / "app.db";
  (void)create_db(path);
  const std::string good_key = read_file(key_path_of(path));

  {
    SCOPED_TRACE("missing data file");
    auto r = open_database(iot_builder(dir / "none.db"));
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().io_error() && r.error().io_error()->is_not_found()) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
  }
  {
    SCOPED_TRACE("short data file");
    write_file(dir / "short.db", std::string(100, 'x'));
    write_file(key_path_of(dir / "short.db"), good_key);
    auto r = open_database(iot_builder(dir / "short.db"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: failed to fill whole buffer");
  }
  for (std::size_t len : {171u, 173u}) {
    SCOPED_TRACE(len);
    write_file(key_path_of(path), std::string(len, '\0'));
    auto r = open_database(iot_builder(path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: " + key_path_of(path).native() +
                                       " has incorrect size: expected 172 bytes, found " +
                                       std::to_string(len));
  }
  {
    SCOPED_TRACE("key file of another database");
    (void)create_db(dir / "other.db");
    write_file(key_path_of(path), read_file(key_path_of(dir / "other.db")));
    EXPECT_ERR(open_database(iot_builder(path)), KeyFileMismatch);
  }
}

TEST(DatabaseOpen, KeyFileWithTheRightFileIdButOtherKeysIsABadPassphrase) {
  TempDir dir;
  const auto path = dir / "app.db";
  (void)create_db(path);
  const KeyFile good = take(KeyFile::parse(take(read_key_file_bytes(key_path_of(path)))));
  const UnlockedKeyFile other = take(KeyFile::create(pass("pw"), good.file_id, good.kdf_params()));
  std::filesystem::remove(key_path_of(path));
  ASSERT_OK(create_key_file(key_path_of(path), other.record));
  const std::string before = read_file(path);
  EXPECT_ERR(open_database(iot_builder(path)), BadPassphrase);
  EXPECT_EQ(read_file(path), before);

  // With the right keys but both commit slots damaged, the file is reported
  // corrupted, not the passphrase wrong.
  std::filesystem::remove(key_path_of(path));
  ASSERT_OK(create_key_file(key_path_of(path), good));
  std::string damaged = before;
  for (std::size_t slot_at : {32u, 272u}) damaged[slot_at + 60] ^= 1;  // inside each slot's key-check field
  write_file(path, damaged);
  EXPECT_ERR(open_database(iot_builder(path)), DatabaseCorrupted);
}

TEST(DatabaseOpen, TheDataFileLockHoldsForTheLifeOfTheDatabase) {
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);

  EXPECT_ERR(open_database(iot_builder(path)), DatabaseLocked);
  // Closing another descriptor of the same file does not release the lock.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  auto second = open_database(iot_builder(path));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "database file is locked by another process");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = open_database(iot_builder(path));
    ::_exit(!r.ok() && r.error().kind() == K::DatabaseLocked ? 42 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);

  db.reset();
  (void)open_db(path);
}

TEST(DatabaseOpen, DroppingTheLastReferenceClosesEverything) {
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);
  auto shared = db;  // a second holder keeps it open
  db.reset();
  EXPECT_TRUE(process_has_open(path));
  EXPECT_TRUE(process_has_open(audit_log_path(path)));
  EXPECT_EQ(audit_events(path), std::vector<std::string>{"Database created"});

  shared.reset();
  EXPECT_FALSE(process_has_open(path));
  EXPECT_FALSE(process_has_open(audit_log_path(path)));
  EXPECT_EQ(audit_events(path), (std::vector<std::string>{"Database created", "Database closed"}));
  (void)open_db(path);  // the lock is free again
}

// Transactions that outlive their Database: the teardown still writes
// "Database closed" and closes the audit log, but the data file stays
// open, locked and readable under its keys until the last transaction ends.
// A write transaction can still be committed (durably) or dropped. In one
// case the snapshot ends last, in the other the writer does.
TEST(DatabaseOpen, TransactionsOutliveTheirDatabase) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "writer commits, snapshot ends last" : "writer dropped last");
    TempDir dir;
    const auto path = dir / "app.db";
    auto db = create_db(path);
    put_records(*db, 0, 300);
    const std::string big(20000, 'b');  // an overflow chain, read straight from the file
    {
      WriteTxn w = take(db->begin_write());
      ASSERT_OK(w.insert("t", vec_of("big"), vec_of(big)));
      ASSERT_OK(w.commit());
    }
    std::optional<ReadTxn> r(db->begin_read());
    std::optional<WriteTxn> w(take(db->begin_write()));
    db.reset();

    EXPECT_EQ(audit_events(path), (std::vector<std::string>{"Database created", "Database closed"}));
    EXPECT_FALSE(process_has_open(audit_log_path(path)));
    EXPECT_TRUE(process_has_open(path));
    auto locked = open_database(iot_builder(path));
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().message(), "database file is locked by another process");

    for (int i = 300; i < 400; ++i) ASSERT_OK(w->insert("t", vec_of(record_key(i)), vec_of(record_value(i))));
    if (commit) {
      ASSERT_OK(w->commit());
      w.reset();
    } else {
      r.reset();
      EXPECT_ERR(open_database(iot_builder(path)), DatabaseLocked);
    }

    if (r) {  // the snapshot still reads its own commit, nothing later
      EXPECT_EQ(*take(r->get("t", vec_of("big"))), vec_of(big));
      std::uint64_t rows = 0;
      ASSERT_OK(r->for_each_from("t", ByteView{}, [&](ByteView, ByteView) {
        ++rows;
        return ScanStep::Continue;
      }));
      EXPECT_EQ(rows, 301u);
      for (int i : {0, 150, 299})
        EXPECT_EQ(*take(r->get("t", vec_of(record_key(i)))), vec_of(record_value(i)));
      EXPECT_FALSE(take(r->get("t", vec_of(record_key(300)))).has_value());
      EXPECT_ERR(open_database(iot_builder(path)), DatabaseLocked);
      r.reset();
    } else {
      w.reset();
    }

    EXPECT_FALSE(process_has_open(path));
    auto reopened = open_db(path);
    expect_records(*reopened, 400, [&](int i) { return i < 300 || commit; });
    EXPECT_EQ(*take(reopened->begin_read().get("t", vec_of("big"))), vec_of(big));
  }
}

TEST(DatabaseOpen, AFailedCreateRemovesWhatItMade) {
  TempDir dir;
  DatabaseBuilder b = iot_builder(dir / "app.db");
  b.key_path(dir / "missing-dir" / "keys");  // passes the preflight, cannot be written
  auto r = create_database(std::move(b));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), K::Io);
  EXPECT_TRUE(dir.names().empty());

  // An existing data file is refused and left as it was.
  write_file(dir / "app.db", "mine");
  EXPECT_ERR(create_database(iot_builder(dir / "app.db")), Io);
  EXPECT_EQ(read_file(dir / "app.db"), "mine");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"app.db"});
}

TEST(DatabaseOpen, CreateOverALiveDatabaseNamesItsDataFile) {
  // The side files beside an existing database are its own: the refusal
  // names the data file, never asks for its key file to be moved aside.
  TempDir dir;
  const auto path = dir / "app.db";
  { auto db = create_db(path, "right"); }
  const std::vector<std::string> names = dir.names();
  auto r = create_database(iot_builder(path));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), K::Io);
  EXPECT_EQ(r.error().message(), "I/O error: database file already exists at " + path.native());
  EXPECT_EQ(dir.names(), names);
  auto db = open_db(path, "right");  // untouched
}

TEST(DatabaseOpen, RegionKeysAreFixedWhenTheDatabaseIsCreated) {
  TempDir dir;
  for (bool at_create : {true, false}) {
    SCOPED_TRACE(at_create);
    const auto path = dir / (at_create ? "on.db" : "off.db");
    EXPECT_EQ(create_db(path, "pw", at_create)->region_keys_enabled(), at_create);
    DatabaseBuilder b = iot_builder(path);
    b.region_keys(!at_create);  // an open cannot change the choice
    EXPECT_EQ(take(open_database(std::move(b)))->region_keys_enabled(), at_create);
  }
}

TEST(DatabaseOpen, OpenRepairsTheKeyFileFormatPolicy) {
  TempDir dir;
  const auto path = dir / "app.db";
  (void)create_db(path);
  // A key file of an older writer: the data-MAC tag without the audit bit.
  const UnlockedKeyFile unlocked = unlock_key_file_of(path);
  KeyFile older = unlocked.record;
  older.flags = kKeyFileFlagDataMac;
  older.recompute_mac(derive_keyfile_data_mac_key(unlocked.keys.mac_key));
  ASSERT_OK(write_key_file(key_path_of(path), older));

  (void)open_db(path);
  EXPECT_EQ(take(KeyFile::parse(take(read_key_file_bytes(key_path_of(path))))).flags, 3u);
}

// A version-1 audit log of a database that requires authenticated commit
// slots: with the key file's audit bit clear, the open upgrades the log to
// version 2 (its entries unchanged) and sets the bit; with the bit set, the
// version-1 log is a downgrade and the open is refused.
TEST(DatabaseOpen, VersionOneAuditLogIsUpgradedOrRefused) {
  for (bool audit_bit : {false, true}) {
    SCOPED_TRACE(audit_bit);
    TempDir dir;
    const auto path = dir / "app.db";
    (void)create_db(path);
    const auto live = audit_log_path(path);
    // Version 2 with a zero seed chains exactly as version 1: only the header changes.
    std::string bytes = read_file(live);
    ASSERT_EQ(load_le32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4), 2u);
    bytes[4] = 1;
    write_file(live, bytes);
    const UnlockedKeyFile unlocked = unlock_key_file_of(path);
    KeyFile older = unlocked.record;
    older.flags = audit_bit ? kKeyFileFlagDataMac | kKeyFileFlagAuthPolicy : kKeyFileFlagDataMac;
    older.recompute_mac(derive_keyfile_data_mac_key(unlocked.keys.mac_key));
    ASSERT_OK(write_key_file(key_path_of(path), older));
    const auto key_before = read_file(key_path_of(path));

    auto opened = open_database(iot_builder(path));
    if (audit_bit) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message(),
                "I/O error: audit-log downgrade detected: this database requires a v2 audit header");
      EXPECT_EQ(read_file(live), bytes);
      EXPECT_EQ(read_file(key_path_of(path)), key_before);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const std::string upgraded = read_file(live);
    EXPECT_EQ(load_le32(reinterpret_cast<const std::uint8_t*>(upgraded.data()) + 4), 2u);
    EXPECT_FALSE(std::filesystem::exists(audit_upgrade_image_path(live)));
    EXPECT_EQ(upgraded.compare(kAuditHeaderSize, bytes.size() - kAuditHeaderSize, bytes, kAuditHeaderSize),
              0);  // the entries, copied byte for byte
    EXPECT_EQ(take(KeyFile::parse(take(read_key_file_bytes(key_path_of(path))))).flags, 3u);
    const auto history = take((*opened)->verify_audit_log());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].chain_valid);
    EXPECT_EQ(history[0].entries_verified, 3u);  // created, closed, opened
  }
}

TEST(DatabaseOpen, InMemoryDatabases) {
  DatabaseBuilder refused("");
  refused.region_keys(true);
  EXPECT_ERR(create_in_memory(std::move(refused)), RegionKeysRequireFile);

  auto db = take(create_in_memory(iot_builder("")));
  EXPECT_TRUE(db->in_memory());
  EXPECT_FALSE(db->audit_enabled());
  put_records(*db, 0, 5);
  expect_records(*db, 5, [](int) { return true; });
  auto verified = db->verify_passphrase(pass("pw"));
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message(), "I/O error: an in-memory database has no key file to verify against");
  TempDir dir;
  auto backup = db->backup(dir / "copy.db");
  ASSERT_FALSE(backup.ok());
  EXPECT_TRUE(backup.error().io_error() && backup.error().io_error()->is_not_found());
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace viduvurar::storage::db_testing
