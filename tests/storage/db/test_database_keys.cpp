// The key-file operations of a database: passphrase change and
// verification, the key backup export with the refusals that protect the
// database's own files, and restoring the key file from the backup.
#include <unistd.h>

#include <functional>

#include "common/bytes.hpp"
#include "storage/crypto/random.hpp"
#include "storage/db/database_support.hpp"
#include "storage/db/key_restore.hpp"
#include "storage/db/outcome.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/key_file_io.hpp"

namespace viduvurar::storage::db_testing {
namespace {

KeyFile key_file_at(const std::filesystem::path& data_path) {
  return take(KeyFile::parse(take(read_key_file_bytes(key_path_of(data_path)))));
}

TEST(DatabaseKeys, ChangePassphrase) {
  TempDir dir;
  const auto path = dir / "app.db";
  {
    auto db = create_db(path, "a");
    put_records(*db, 0, 3);
    const KeyFile before = key_file_at(path);
    EXPECT_ERR(db->change_passphrase(pass("not a"), pass("b")), BadPassphrase);
    EXPECT_EQ(key_file_at(path).encode(), before.encode());

    ASSERT_OK(db->change_passphrase(pass("a"), pass("b")));
    EXPECT_FALSE(take(db->verify_passphrase(pass("a"))));
    EXPECT_TRUE(take(db->verify_passphrase(pass("b"))));
    const KeyFile after = key_file_at(path);
    EXPECT_NE(after.salt, before.salt);
    EXPECT_NE(after.wrapped_root_key, before.wrapped_root_key);
    EXPECT_NE(after.mac, before.mac);
    EXPECT_EQ(after.file_id, before.file_id);
    EXPECT_EQ(after.cipher, 0u);
    EXPECT_EQ(after.kdf_params().p1, before.kdf_params().p1);
    EXPECT_EQ(after.flags, before.flags);
    EXPECT_EQ(after.mac_domain, before.mac_domain);
    EXPECT_EQ(mode_of(key_path_of(path)), 0600u);
  }
  EXPECT_ERR(open_database(iot_builder(path, "a")), BadPassphrase);
  auto db = open_db(path, "b");
  expect_records(*db, 3, [](int) { return true; });
  EXPECT_EQ(audit_events(path), (std::vector<std::string>{"Database created", "Passphrase changed",
                                                          "Database closed", "Database opened"}));
}

TEST(DatabaseKeys, AKeyFileChangedBehindTheDatabaseIsRefused) {
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);
  std::string bytes = read_file(key_path_of(path));
  bytes[171] ^= 1;  // one bit of the tag
  write_file(key_path_of(path), bytes);
  EXPECT_ERR(db->change_passphrase(pass("pw"), pass("new")), KeyFileIntegrity);
  EXPECT_ERR(db->verify_passphrase(pass("pw")), KeyFileIntegrity);
  EXPECT_ERR(db->export_key_backup(pass("pw"), pass("bk"), dir / "k.backup"), KeyFileIntegrity);
  EXPECT_FALSE(std::filesystem::exists(dir / "k.backup"));
  // A copy needs the key file as the database knows it too; it leaves nothing behind.
  EXPECT_ERR(db->backup(dir / "copy.db"), KeyFileIntegrity);
  EXPECT_ERR(db->compact(dir / "copy.db"), KeyFileIntegrity);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"app.db", "app.db.reduvez-audit", "app.db.reduvez-keys"}));
}

// The validated read of the key file that passphrase change, verification
// and the key backup export start with: each check in its order, and any
// change on disk since the database read the file, even a well-formed one.
TEST(DatabaseKeys, TheValidatedKeyFileRead) {
  struct Case {
    const char* name;
    std::size_t offset;  // the byte changed
    std::uint8_t value;
    K kind;
  };
  const Case cases[] = {
      {"magic", 0, 0x00, K::InvalidKeyFileMagic},
      {"version", 4, 2, K::UnsupportedVersion},
      {"cipher request 2", 44, 2, K::UnsupportedCipher},
      {"kdf 2", 45, 2, K::UnsupportedKdf},
      {"flags 2", 46, 2, K::KeyFileIntegrity},
      {"byte 136 is 2", 136, 2, K::KeyFileIntegrity},
      {"byte 137 not zero", 137, 1, K::KeyFileIntegrity},
      {"a salt byte (well formed)", 16, 0x5A, K::KeyFileIntegrity},
      {"cipher request 1 (well formed)", 44, 1, K::KeyFileIntegrity},
  };
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);
  const std::string good = read_file(key_path_of(path));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    // The salt is random: one file in 256 already holds 0x5A there, and then
    // another value must stand in. Every other case names a fixed byte.
    const bool random_byte = c.offset >= 16 && c.offset < 32;
    std::uint8_t value = c.value;
    if (random_byte && static_cast<std::uint8_t>(bytes[c.offset]) == value) value ^= 0xFF;
    ASSERT_NE(static_cast<std::uint8_t>(bytes[c.offset]), value);
    bytes[c.offset] = static_cast<char>(value);
    write_file(key_path_of(path), bytes);
    EXPECT_EQ(db->verify_passphrase(pass("pw")).error().kind(), c.kind);
    EXPECT_EQ(db->change_passphrase(pass("pw"), pass("new")).error().kind(), c.kind);
    EXPECT_EQ(db->export_key_backup(pass("pw"), pass("bk"), dir / "k.backup").error().kind(), c.kind);
    EXPECT_EQ(read_file(key_path_of(path)), bytes);  // nothing rewritten
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "k.backup"));
  write_file(key_path_of(path), good.substr(0, 171));
  EXPECT_EQ(
      db->verify_passphrase(pass("pw")).error().message(),
      "I/O error: " + key_path_of(path).native() + " has incorrect size: expected 172 bytes, found 171");
  write_file(key_path_of(path), good);
  EXPECT_TRUE(take(db->verify_passphrase(pass("pw"))));
  EXPECT_EQ(audit_events(path), std::vector<std::string>{"Database created"});
}

TEST(DatabaseKeys, ExportThenRestoreAfterTheKeyFileIsLost) {
  TempDir dir;
  const auto path = dir / "app.db";
  const auto backup = dir / "escrow.key";
  {
    auto db = create_db(path, "old", /*region_keys=*/true);
    put_records(*db, 0, 4);
    (void)take(db->create_region_key(9, take(db->wrap_region_key(random_key32()))));
    EXPECT_ERR(db->export_key_backup(pass("wrong"), pass("bk"), backup), BadPassphrase);
    EXPECT_FALSE(std::filesystem::exists(backup));
    ASSERT_OK(db->export_key_backup(pass("old"), pass("bk"), backup));
    EXPECT_EQ(size_of(backup), 124u);
    EXPECT_EQ(mode_of(backup), 0600u);
    const std::string b = read_file(backup);
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    EXPECT_EQ(p[17], 0u);                  // Argon2id, as in the key file
    EXPECT_EQ(load_le32(p + 20), 19456u);  // its memory cost
    // The restore is refused while the database is open.
    EXPECT_ERR(restore_key_from_backup(backup, pass("bk"), pass("new"), path), DatabaseLocked);
  }
  EXPECT_EQ(audit_events(path).at(1), "Key backup exported");

  std::filesystem::remove(key_path_of(path));
  EXPECT_ERR(restore_key_from_backup(backup, pass("not bk"), pass("new"), path), KeyFileIntegrity);
  (void)create_db(dir / "other.db");
  EXPECT_ERR(restore_key_from_backup(backup, pass("bk"), pass("new"), dir / "other.db"), KeyFileMismatch);
  EXPECT_FALSE(std::filesystem::exists(key_path_of(path)));

  ASSERT_OK(restore_key_from_backup(backup, pass("bk"), pass("new"), path));
  EXPECT_EQ(mode_of(key_path_of(path)), 0600u);
  EXPECT_EQ(key_file_at(path).flags, 3u);
  auto db = open_db(path, "new");
  expect_records(*db, 4, [](int) { return true; });
  EXPECT_TRUE(db->region_keys_enabled());  // recovered from the key store beside it
  EXPECT_EQ(take(db->read_region_slot(0)).owner, 9u);
}

TEST(DatabaseKeys, ExportRefusesTheDatabasesOwnFiles) {
  TempDir dir;
  const auto path = dir / "app.db";
  auto db = create_db(path);
  ASSERT_EQ(::link(key_path_of(path).c_str(), (dir / "alias").c_str()), 0);
  const std::filesystem::path own[] = {
      path,
      key_path_of(path),
      dir / "app.reduvez-regions",  // not made yet: it would later read as a corrupt store
      dir / "app.reduvez-atomkeys",
      audit_log_path(path),
      with_suffix(audit_log_path(path), ".3"),
      with_suffix(audit_log_path(path), ".upgrade"),
      dir / "alias",                      // another name of the key file
      dir / "." / "app.db.reduvez-keys",  // another spelling
  };
  const std::string key_before = read_file(key_path_of(path));
  const std::string data_before = read_file(path);
  for (const auto& dest : own) {
    SCOPED_TRACE(dest);
    auto r = db->export_key_backup(pass("pw"), pass("bk"), dest);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), K::Io);
    EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::InvalidInput) << r.error().message();
  }
  EXPECT_EQ(read_file(key_path_of(path)), key_before);
  EXPECT_EQ(read_file(path), data_before);
  EXPECT_EQ(audit_events(path), std::vector<std::string>{"Database created"});

  // A directory is not a regular file: refused when it is put in place, no audit entry.
  std::filesystem::create_directory(dir / "d");
  auto r = db->export_key_backup(pass("pw"), pass("bk"), dir / "d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: " + (dir / "d").native() + " is not a regular file");

  // An existing file of another owner's choosing is replaced by an owner-only one.
  write_file(dir / "open.key", "old");
  ASSERT_EQ(::chmod((dir / "open.key").c_str(), 0644), 0);
  ASSERT_OK(db->export_key_backup(pass("pw"), pass("bk"), dir / "open.key"));
  EXPECT_EQ(mode_of(dir / "open.key"), 0600u);
  EXPECT_EQ(audit_events(path), (std::vector<std::string>{"Database created", "Key backup exported"}));
}

TEST(DatabaseKeys, RestoredKeyAgainstTheCommitSlots) {
  TempDir dir;
  const auto path = dir / "app.db";
  (void)create_db(path);
  const UnlockedKeyFile u = unlock_key_file_of(path);
  EncodedHeader raw{};
  const std::string data = read_file(path);
  std::memcpy(raw.data(), data.data(), raw.size());
  FileHeader header = take(parse_header(raw));
  const Tag32 check = hmac_sha256_32(u.keys.mac_key, u.keys.dek);
  const MacKeyView mac = u.keys.mac_key.span();
  EXPECT_TRUE(restored_key_matches_slot(header.slots, check, true, mac));
  EXPECT_TRUE(restored_key_verifies_all_slots(header.slots, mac));

  const SecretKey32 other = random_key32();
  EXPECT_FALSE(restored_key_matches_slot(header.slots, check, true, other.span()));
  EXPECT_FALSE(restored_key_verifies_all_slots(header.slots, other.span()));

  // A legacy slot with the right key check counts only without the policy.
  header.slots[1].slot_format = SlotFormat::Legacy;
  header.slots[1].named_tables.clear();
  header.slots[1] = decode_slot(encode_slot(header.slots[1]));
  header.slots[0].checksum ^= 1;  // a broken checksum never matches
  EXPECT_TRUE(restored_key_matches_slot(header.slots, check, false, mac));
  EXPECT_FALSE(restored_key_matches_slot(header.slots, check, true, mac));
  EXPECT_FALSE(restored_key_verifies_all_slots(header.slots, mac));
}

// An operation that has taken effect stays done when its audit entry cannot
// be appended afterwards (here a stray file blocks the audit log's rotation
// check): the result names the operation and the audit failure.
TEST(DatabaseKeys, TheEffectStandsWhenItsAuditEntryFails) {
  struct Case {
    const char* operation;
    std::function<Result<void, StorageError>(Database&, const std::filesystem::path&)> run;
    std::function<void(Database&, const std::filesystem::path&)> check;
  };
  const Case cases[] = {
      {"database backup", [](Database& db, const std::filesystem::path& dest) { return db.backup(dest); },
       [](Database&, const std::filesystem::path& dest) {
         expect_records(*open_db(dest), 3, [](int) { return true; });
       }},
      {"database compaction",
       [](Database& db, const std::filesystem::path& dest) { return db.compact(dest); },
       [](Database&, const std::filesystem::path& dest) {
         expect_records(*open_db(dest), 3, [](int) { return true; });
       }},
      {"passphrase change",
       [](Database& db, const std::filesystem::path&) {
         return db.change_passphrase(pass("pw"), pass("new"));
       },
       [](Database& db, const std::filesystem::path&) {
         EXPECT_TRUE(take(db.verify_passphrase(pass("new"))));
         EXPECT_FALSE(take(db.verify_passphrase(pass("pw"))));
       }},
      {"key backup export",
       [](Database& db, const std::filesystem::path& dest) {
         return db.export_key_backup(pass("pw"), pass("bk"), dest);
       },
       [](Database&, const std::filesystem::path& dest) { EXPECT_EQ(size_of(dest), 124u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    TempDir dir;
    const auto path = dir / "app.db";
    auto db = create_db(path);
    put_records(*db, 0, 3);
    write_file(with_suffix(audit_log_path(path), ".rotation-work"), "stray");
    const auto dest = dir / "out.db";
    auto r = c.run(*db, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::AuditFailureAfterOperation);
    EXPECT_EQ(r.error().message(),
              std::string(c.operation) +
                  " completed, but audit logging failed: I/O error: audit rotation work path is "
                  "not a directory");
    c.check(*db, dest);
  }
}

TEST(DatabaseKeys, OutcomeOfACompletedOperation) {
  const IoError dir_error = IoError::make(IoError::Kind::Other, "dir");
  const StorageError audit_error = StorageError::io(IoError::make(IoError::Kind::Other, "log"));
  EXPECT_TRUE(finish_with_audit("passphrase change", std::nullopt, {}).ok());
  EXPECT_EQ(finish_with_audit("passphrase change", std::nullopt, Err{audit_error}).error().message(),
            "passphrase change completed, but audit logging failed: I/O error: log");
  EXPECT_EQ(finish_with_audit("key backup export", dir_error, {}).error().message(),
            "key backup export completed, but its directory entry could not be confirmed durable: dir");
  EXPECT_EQ(finish_with_audit("key backup export", dir_error, Err{audit_error}).error().message(),
            "key backup export completed, but its directory entry could not be confirmed durable: dir; audit "
            "logging also failed: I/O error: log");
}

}  // namespace
}  // namespace viduvurar::storage::db_testing
