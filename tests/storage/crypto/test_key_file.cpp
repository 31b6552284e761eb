// The key file and the key backup: layout, unlocking, tampering, re-tagging,
// export and restore.
#include <gtest/gtest.h>

#include <string>

#include "storage/crypto/hex.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/crypto/key_file.hpp"

namespace viduvurar::storage {
namespace {

using K = StorageError::Kind;
using testing::bytes_of;
using testing::hex;

// The cheapest legal Argon2id costs keep these tests fast.
const KdfParams kFastKdf{KdfKind::Argon2id, 8, 1, 1};
// The eight bytes all differ, so reading the id in the wrong byte order cannot give the same
// number.
constexpr std::uint64_t kFileId = 0x1122334455667788;
const auto kPass = bytes_of("correct horse");
// Same length as the right passphrase with only the last letter changed, so a refusal has to come
// from the content.
const auto kWrongPass = bytes_of("correct horsf");

// Gives unlock and parse the fixed-length view they take. It owns nothing, so a temporary passed
// in only lasts until the end of the calling expression.
std::span<const std::uint8_t, kKeyFileLen> fixed(const KeyFileBytes& b) { return b; }

UnlockedKeyFile make(const KdfParams& kdf = kFastKdf) {
  auto created = KeyFile::create(kPass, kFileId, kdf);
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

// A legacy (flags 0) key file for the same root key as `base`.
KeyFile legacy_copy(const KeyFile& base, Passphrase pass) {
  // The salt and the KDF parameters are reused, so the passphrase must be the one that opens the
  // base file. Only then does the KEK match the wrapped root key that is copied over unchanged.
  const SecretKey32 kek = derive_kek(base.kdf_params(), pass, base.salt).value();
  return KeyFile::reseal(base.file_id, base.salt, base.kdf_params(), 0, base.wrapped_root_key,
                         base.mac_domain, kek, SecretKey32())
      .value();
}

// Interrupted merely fills the return value when unlocking succeeds by mistake; no test here
// expects that kind, and error() is not called on a success.
K unlock_kind(const KeyFileBytes& bytes, Passphrase pass = kPass, std::uint64_t id = kFileId) {
  auto r = KeyFile::unlock(fixed(bytes), pass, id);
  EXPECT_FALSE(r.ok());
  return r.ok() ? K::Interrupted : r.error().kind();
}

TEST(KeyFile, FreshFileLayoutAndUnlock) {
  const UnlockedKeyFile created = make();
  const KeyFileBytes bytes = created.record.encode();
  EXPECT_EQ(bytes.size(), 172u);
  // Magic and version, both little-endian 32-bit words: the magic reads as 0x4B455953, followed by
  // version 1.
  EXPECT_EQ(hex(std::span(bytes).first(8)), "5359454b01000000");
  const KeyFile& kf = created.record;
  EXPECT_EQ(kf.flags, 3);
  EXPECT_EQ(kf.cipher, 0);
  EXPECT_EQ(kf.mac_domain, 1u);
  EXPECT_EQ(kf.kdf, 0);
  // Bytes 92 to 139 hold the reserved bytes, the reserved word and the reserved flags, all zero in
  // a new file. The 32-byte tag follows at 140 and ends the file at 172.
  EXPECT_EQ(hex(std::span(bytes).subspan(92, 48)), std::string(96, '0'));
  EXPECT_TRUE(KeyFile::read(bytes).ok());

  auto unlocked = KeyFile::unlock(fixed(bytes), kPass, kFileId);
  ASSERT_TRUE(unlocked.ok()) << unlocked.error().message();
  EXPECT_TRUE(unlocked->keys == created.keys);
  EXPECT_EQ(hex(unlocked->region_keys.wrap_key.span()), hex(created.region_keys.wrap_key.span()));
  EXPECT_EQ(hex(unlocked->region_keys.store_mac_key.span()), hex(created.region_keys.store_mac_key.span()));
  // Encoding the unlocked record again must give identical bytes, so parsing drops no field and
  // unlocking changes none.
  EXPECT_EQ(unlocked->record.encode(), bytes);
}

// With flags 3 the tag key derives from the key set, which is reachable only through the root key,
// so a wrong passphrase already fails at the unwrap. A legacy tag is keyed from the KEK, so the
// same mistake appears as a MAC mismatch and cannot be told from tampering.
TEST(KeyFile, WrongPassphraseDependsOnScheme) {
  const UnlockedKeyFile created = make();
  auto r = KeyFile::unlock(fixed(created.record.encode()), kWrongPass, kFileId);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), K::BadPassphrase);
  EXPECT_EQ(r.error().message(), "incorrect passphrase or wrong key file");

  const KeyFile legacy = legacy_copy(created.record, kPass);
  EXPECT_EQ(unlock_kind(legacy.encode(), kWrongPass), K::KeyFileIntegrity);
  auto ok = KeyFile::unlock(fixed(legacy.encode()), kPass, kFileId);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->keys == created.keys);
}

TEST(KeyFile, ChangedBytesAreCaught) {
  // The expected kinds show where unlocking stops: first the file id, then the unwrap, then the
  // tag. A changed salt gives another KEK, so it is reported as a bad passphrase although the tag
  // covers it as well.
  const KeyFileBytes good = make().record.encode();
  struct Case {
    std::size_t offset;
    std::uint8_t xor_mask;
    K kind;
  };
  const Case cases[] = {
      {8, 0x01, K::KeyFileMismatch},     // file_id
      {16, 0x01, K::BadPassphrase},      // salt: another KEK
      {60, 0x80, K::BadPassphrase},      // wrapped root key
      {88, 0x01, K::KeyFileIntegrity},   // mac_domain
      {92, 0x01, K::KeyFileIntegrity},   // reserved bytes
      {131, 0x40, K::KeyFileIntegrity},  // reserved bytes
      {132, 0x01, K::KeyFileIntegrity},  // reserved word
      {136, 0x01, K::KeyFileIntegrity},  // reserved flag 1: valid, but tagged
      {44, 0x01, K::KeyFileIntegrity},   // cipher 1: accepted, but tagged
      {140, 0x01, K::KeyFileIntegrity},  // tag
      {171, 0x80, K::KeyFileIntegrity},  // tag
  };
  for (const Case& c : cases) {
    KeyFileBytes bad = good;
    // XOR guarantees a changed byte even in the salt, the wrapped key and the tag, whose values
    // differ from run to run.
    bad[c.offset] ^= c.xor_mask;
    EXPECT_EQ(unlock_kind(bad), c.kind) << "offset " << c.offset;
  }
}

TEST(KeyFile, FormatChecksComeFirst) {
  const KeyFileBytes good = make().record.encode();
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* message;  // nullptr: the format is accepted
  };
  // The byte is overwritten here, not XORed. At offset 46, where a new file has 3, the flags 0 and
  // 1 pass while 2 and 4 are refused; 1 at offset 47 makes the flags 0x0103, which is refused as
  // well. Bad flags carry the integrity text although no MAC has been computed yet.
  const Case cases[] = {
      {0, 0x54, "invalid key file magic"},
      {4, 2, "unsupported format version: 2"},
      {44, 1, nullptr},
      {44, 2, "unsupported cipher: 2"},
      {45, 1, nullptr},
      {45, 2, "unsupported KDF algorithm: 2"},
      {46, 0, nullptr},
      {46, 1, nullptr},
      {46, 2, "key file integrity check failed (HMAC mismatch)"},
      {46, 4, "key file integrity check failed (HMAC mismatch)"},
      {47, 1, "key file integrity check failed (HMAC mismatch)"},
      {136, 1, nullptr},
      {136, 2, "key file integrity check failed (HMAC mismatch)"},
      {137, 1, "key file integrity check failed (HMAC mismatch)"},
      {139, 1, "key file integrity check failed (HMAC mismatch)"},
  };
  for (const Case& c : cases) {
    KeyFileBytes bad = good;
    bad[c.offset] = c.value;
    // parse gets no passphrase and no id, so whatever it refuses depends on the bytes alone.
    auto parsed = KeyFile::parse(fixed(bad));
    if (c.message == nullptr) {
      EXPECT_TRUE(parsed.ok()) << "offset " << c.offset;
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.message);
    // Unlock reports the same, even for the wrong file id and passphrase.
    auto r = KeyFile::unlock(fixed(bad), kWrongPass, kFileId + 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // One byte short of 172. read takes a span of any length, so it has to check the size itself,
  // whereas parse gets a fixed-length span.
  EXPECT_EQ(KeyFile::read(std::span(good).first(171)).error().kind(), K::KeyFileIntegrity);
}

// The KDF parameters below are refused by PBKDF2, so only an error other
// than the KDF's proves that the file id was compared before any KDF ran.
TEST(KeyFile, FileIdIsComparedBeforeTheKdf) {
  KeyFile kf = make().record;
  // The fields are changed without re-tagging, so the tag no longer matches. That does not disturb
  // the test, because both expected errors arise before the tag is checked.
  kf.kdf = static_cast<std::uint8_t>(KdfKind::Pbkdf2);
  kf.kdf_p1 = 5;
  const KeyFileBytes bytes = kf.encode();
  EXPECT_EQ(unlock_kind(bytes, kPass, kFileId + 1), K::KeyFileMismatch);
  auto r = KeyFile::unlock(fixed(bytes), kPass, kFileId);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: PBKDF2 iterations too low: 5 (minimum 600000)");
}

TEST(KeyFile, PassphraseChangeKeepsTheKeys) {
  const UnlockedKeyFile created = make();
  const auto new_pass = bytes_of("new passphrase");
  for (std::uint16_t flags : {std::uint16_t{3}, std::uint16_t{0}}) {
    KeyFile kf = flags == 3 ? created.record : legacy_copy(created.record, kPass);
    const SecretKey32 old_kek = derive_kek(kf.kdf_params(), kPass, kf.salt).value();
    ASSERT_TRUE(kf.verify_with_kek(old_kek).ok());
    EXPECT_EQ(kf.verify_with_kek(derive_kek(kf.kdf_params(), kWrongPass, kf.salt).value()).error().kind(),
              flags == 3 ? K::BadPassphrase : K::KeyFileIntegrity);
    // The root key must be taken out with the old KEK before the salt and the wrapped key are
    // replaced; afterwards the old passphrase no longer leads to it.
    const SecretKey32 root = unwrap_key32(old_kek, kf.wrapped_root_key).value();
    // The new salt goes into the record first, because the KEK below is derived from kf.salt. A
    // KEK made from any other salt could not be derived again when the file is unlocked.
    kf.salt = random_salt16();
    const SecretKey32 new_kek = derive_kek(kf.kdf_params(), new_pass, kf.salt).value();
    kf.wrapped_root_key = aes_kw_wrap_key32(new_kek, root);
    if (flags == 3) {
      // The data MAC key hangs on the root key and survives the passphrase change, but the tag
      // covers the new salt and wrapped key, so it has to be computed again.
      kf.recompute_mac(derive_keyfile_data_mac_key(created.keys.mac_key));
    } else {
      // In a legacy file the tag key itself comes from the KEK, so the new KEK is needed to seal
      // it.
      ASSERT_TRUE(kf.seal_with_kek(new_kek).ok());
    }
    auto unlocked = KeyFile::unlock(fixed(kf.encode()), new_pass, kFileId);
    ASSERT_TRUE(unlocked.ok()) << unlocked.error().message();
    EXPECT_TRUE(unlocked->keys == created.keys);
    EXPECT_FALSE(KeyFile::unlock(fixed(kf.encode()), kPass, kFileId).ok());
  }
}

TEST(KeyFile, ReMacOfALegacyFile) {
  const UnlockedKeyFile created = make();
  const SecretKey32 kek = derive_kek(kFastKdf, kPass, created.record.salt).value();
  const SecretKey32 data_mac_key = derive_keyfile_data_mac_key(created.keys.mac_key);
  struct Case {
    // A member pointer sends both re-tagging methods through the same checks; they differ in the
    // flags they leave behind, 3 for the policy one and 1 for the upgrade.
    void (KeyFile::*op)(const SecretKey32&);
    std::uint16_t flags;
  };
  for (const Case& c : {Case{&KeyFile::recompute_mac_policy, 3}, Case{&KeyFile::recompute_mac_upgrade, 1}}) {
    KeyFile kf = legacy_copy(created.record, kPass);
    // The cipher is set to 1 so that the later check for 0 proves the method resets it; a new file
    // has 0 already.
    kf.cipher = 1;
    (kf.*c.op)(data_mac_key);
    EXPECT_EQ(kf.flags, c.flags);
    EXPECT_EQ(kf.cipher, 0);
    EXPECT_TRUE(kf.verify_mac(data_mac_key).ok());
    // The key that used to verify the legacy tag must stop working, otherwise the file would still
    // be accepted under the old scheme.
    EXPECT_FALSE(kf.verify_mac(derive_legacy_keyfile_mac_key(kek)).ok());
    EXPECT_TRUE(KeyFile::unlock(fixed(kf.encode()), kPass, kFileId).ok());
  }
  // seal_with_kek of a data-MAC file needs a KEK that unwraps the root key.
  KeyFile kf = created.record;
  // The same wrong KEK gives BadPassphrase from verify_with_kek, but sealing reports it as an
  // integrity failure.
  EXPECT_EQ(kf.seal_with_kek(derive_kek(kFastKdf, kWrongPass, kf.salt).value()).error().kind(),
            K::KeyFileIntegrity);
  // Flags 2 is refused here just as parse refuses it, so reseal cannot write a file that would not
  // open again.
  EXPECT_EQ(KeyFile::reseal(1, kf.salt, kFastKdf, 2, kf.wrapped_root_key, 1, kek, created.keys.mac_key)
                .error()
                .kind(),
            K::KeyFileIntegrity);
}

TEST(KeyFile, Pbkdf2FileAtTheMinimumCount) {
  const UnlockedKeyFile created = make(pbkdf2_params(kPbkdf2MinIterations));
  EXPECT_EQ(created.record.kdf, 1);
  // For PBKDF2 the first parameter holds the iteration count and the other two are zero; OR-ing
  // them tests both at once.
  EXPECT_EQ(created.record.kdf_p1, 600000u);
  EXPECT_EQ(created.record.kdf_p2 | created.record.kdf_p3, 0u);
  auto unlocked = KeyFile::unlock(fixed(created.record.encode()), kPass, kFileId);
  ASSERT_TRUE(unlocked.ok());
  EXPECT_TRUE(unlocked->keys == created.keys);
}

// GoogleTest builds a new fixture for each test, so every test has its own root key and no change
// to the record carries over.
struct KeyBackupTest : ::testing::Test {
  UnlockedKeyFile created = make();
  std::vector<std::uint8_t> backup_pass = bytes_of("backup passphrase");

  KeyBackupBytes export_backup() {
    // Both passphrases are needed: the key file's own to reach the root key, and the backup's to
    // protect it again.
    return KeyBackup::export_from(created.record, kPass, backup_pass).value();
  }
};

TEST_F(KeyBackupTest, ExportThenRestoreGivesTheSameKeys) {
  const KeyBackupBytes a = export_backup();
  const KeyBackupBytes b = export_backup();
  EXPECT_EQ(a.size(), 124u);
  EXPECT_EQ(hex(std::span(a).first(4)), "4259454b");
  // Two exports of the same record under the same passphrases must still differ in each range, so
  // fresh randomness goes into every backup. The range from 16 begins with the cipher and KDF
  // bytes, which are equal, so only part of it changes; 48 to 87 is the wrapped key and 92 to 123
  // the tag.
  for (auto [from, to] : {std::pair{16, 48}, std::pair{48, 88}, std::pair{92, 124}}) {
    EXPECT_NE(hex(std::span(a).subspan(from, to - from)), hex(std::span(b).subspan(from, to - from)));
  }
  for (const auto* backup : {&a, &b}) {
    auto restored = KeyBackup::restore(*backup, backup_pass);
    ASSERT_TRUE(restored.ok()) << restored.error().message();
    EXPECT_TRUE(restored->keys == created.keys);
    EXPECT_EQ(restored->file_id, kFileId);
    EXPECT_EQ(restored->flags, 3);
    EXPECT_EQ(restored->mac_domain, 1u);
    // The 8 is the memory cost of kFastKdf, so the cost settings of the source file come back
    // along with the keys.
    EXPECT_EQ(restored->kdf_p1, 8u);
  }
  // A new key file under a new passphrase opens to the same keys.
  auto restored = KeyBackup::restore(a, backup_pass).value();
  const auto new_pass = bytes_of("after the loss");
  // The caller chooses the flags of the rebuilt file, so a backup of a flags 3 file can also
  // become a legacy one with the same keys.
  for (std::uint16_t flags : {std::uint16_t{3}, std::uint16_t{0}}) {
    auto kf = key_file_from_restored(restored, new_pass, flags);
    ASSERT_TRUE(kf.ok());
    auto unlocked = KeyFile::unlock(fixed(kf->encode()), new_pass, kFileId);
    ASSERT_TRUE(unlocked.ok()) << unlocked.error().message();
    EXPECT_TRUE(unlocked->keys == created.keys);
  }
}

TEST_F(KeyBackupTest, RefusalsInOrder) {
  const KeyBackupBytes good = export_backup();
  auto restore_error = [&](const KeyBackupBytes& bytes, Passphrase pass) {
    auto r = KeyBackup::restore(bytes, pass);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error().message();
  };
  // The wrong backup passphrase is reported as a MAC mismatch, as with a legacy key file, and not
  // as a bad passphrase.
  EXPECT_EQ(restore_error(good, kPass), "key file integrity check failed (HMAC mismatch)");
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* message;
  };
  const Case cases[] = {
      {0, 0x41, "invalid magic number: expected 0x4B455942, found 0x4B455941"},
      {4, 2, "unsupported format version: 2"},
      {16, 2, "unsupported cipher: 2"},
      {17, 7, "unsupported KDF algorithm: 7"},
      {18, 2, "key file integrity check failed (HMAC mismatch)"},
      {8, 0x99, "key file integrity check failed (HMAC mismatch)"},    // file_id
      {88, 0x02, "key file integrity check failed (HMAC mismatch)"},   // mac_domain
      {123, 0x00, "key file integrity check failed (HMAC mismatch)"},  // tag
  };
  for (const Case& c : cases) {
    KeyBackupBytes bad = good;
    // The tag changes with every export, so its last byte may already be 0x00. The replacement
    // then becomes 0x01, which keeps the row from testing an unchanged backup.
    bad[c.offset] = bad[c.offset] == c.value ? static_cast<std::uint8_t>(c.value + 1) : c.value;
    EXPECT_EQ(restore_error(bad, backup_pass), c.message) << "offset " << c.offset;
  }
  // A key file offered as a backup.
  KeyBackupBytes key_file_head{};
  const KeyFileBytes kf = created.record.encode();
  // Only the first 124 of the 172 bytes fit. The two formats differ in the lowest byte of the
  // magic, 0x42 against 0x53, and that check comes before any key derivation.
  std::copy(kf.begin(), kf.begin() + 124, key_file_head.begin());
  EXPECT_EQ(restore_error(key_file_head, backup_pass),
            "invalid magic number: expected 0x4B455942, found 0x4B455953");
  // Export needs the database passphrase.
  EXPECT_EQ(KeyBackup::export_from(created.record, kWrongPass, backup_pass).error().kind(), K::BadPassphrase);
}

TEST(KeyBackup, DesktopProfileRoundTrip) {
  // Runs the whole round trip at a real cost, 65536 KiB or 64 MiB with 4 lanes, which the cheap
  // parameters elsewhere do not reach. The first KDF parameter carries the memory and the third
  // the lanes.
  const UnlockedKeyFile created = make(argon2_profile("desktop")->params());
  EXPECT_EQ(created.record.kdf_p1, 65536u);
  // A single character is enough; export sets no minimum length that would refuse it.
  const auto backup_pass = bytes_of("b");
  const KeyBackupBytes backup = KeyBackup::export_from(created.record, kPass, backup_pass).value();
  auto restored = KeyBackup::restore(backup, backup_pass);
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(restored->keys == created.keys);
  EXPECT_EQ(restored->kdf_p3, 4u);
}

}  // namespace
}  // namespace viduvurar::storage
