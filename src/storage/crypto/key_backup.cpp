/*
 * Carries a root key from one passphrase to another by unwrapping it under one KEK and wrapping it
 * under the next. export_from opens a key file with the database passphrase and writes the root
 * key, wrapped under the backup KEK, into a tagged buffer. restore checks and opens that buffer,
 * and key_file_from_restored wraps the recovered root key under a new passphrase. The root key
 * itself stays the same throughout.
 */
#include "storage/crypto/key_backup.hpp"

#include <cstring>

#include "common/bytes.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/crypto/random.hpp"

namespace viduvurar::storage {

namespace {

// Field offsets of the 124-byte layout.
constexpr std::size_t kBackupOffVersion = 4, kBackupOffFileId = 8, kBackupOffCipher = 16, kBackupOffKdf = 17, kBackupOffFlags = 18,
                      kBackupOffP1 = 20, kBackupOffP2 = 24, kBackupOffP3 = 28, kBackupOffSalt = 32, kBackupOffWrapped = 48,
                      kBackupOffMacDomain = 88;

// The tag covers the bytes before kKeyBackupMacOffset, so export_from can call this while the tag
// area is still zero and restore with the stored tag in place, and both get the same result.
Tag32 backup_mac(std::span<const std::uint8_t> bytes, const SecretKey32& backup_kek) {
  const SecretKey32 mac_key = derive_backup_mac_key(backup_kek);
  return hmac_sha256(mac_key.span(), bytes.first(kKeyBackupMacOffset));
}

}  // namespace

Result<KeyBackupBytes, StorageError> KeyBackup::export_from(const KeyFile& key_file,
                                                            Passphrase database_passphrase,
                                                            Passphrase backup_passphrase) {
  if (!key_file_flags_valid(key_file.flags)) return Err{StorageError::key_file_integrity()};
  const SecretKey32 kek = VIDU_TRY(derive_kek(key_file.kdf_params(), database_passphrase, key_file.salt));
  // This must pass before any field is copied, or an altered key file could become a backup with a
  // valid tag. A wrong database passphrase normally ends here too.
  VIDU_TRY(key_file.verify_with_kek(kek));
  auto unwrapped = unwrap_key32(kek, key_file.wrapped_root_key);
  if (!unwrapped) return Err{StorageError::bad_passphrase()};
  const SecretKey32 root_key = std::move(unwrapped).value();

  // The fresh salt gives the backup a KEK of its own even when both passphrases are equal.
  const Salt16 salt = random_salt16();
  const SecretKey32 backup_kek = VIDU_TRY(derive_kek(key_file.kdf_params(), backup_passphrase, salt));
  const WrappedKey wrapped = aes_kw_wrap_key32(backup_kek, root_key);

  KeyBackupBytes b{};
  std::uint8_t* p = b.data();
  store_le32(p, kKeyBackupMagic);
  store_le32(p + kBackupOffVersion, kKeyBackupVersion);
  store_le64(p + kBackupOffFileId, key_file.file_id);
  p[kBackupOffCipher] = 0;
  p[kBackupOffKdf] = key_file.kdf;
  store_le16(p + kBackupOffFlags, key_file.flags);
  store_le32(p + kBackupOffP1, key_file.kdf_p1);
  store_le32(p + kBackupOffP2, key_file.kdf_p2);
  store_le32(p + kBackupOffP3, key_file.kdf_p3);
  std::memcpy(p + kBackupOffSalt, salt.data(), salt.size());
  std::memcpy(p + kBackupOffWrapped, wrapped.data(), wrapped.size());
  store_le32(p + kBackupOffMacDomain, key_file.mac_domain);
  // Tagging comes last because the tag covers the fields stored above.
  const Tag32 tag = backup_mac(b, backup_kek);
  std::memcpy(p + kKeyBackupMacOffset, tag.data(), tag.size());
  return b;
}

Result<RestoredKeys, StorageError> KeyBackup::restore(std::span<const std::uint8_t, kKeyBackupLen> bytes,
                                                      Passphrase backup_passphrase) {
  const std::uint8_t* p = bytes.data();
  const std::uint32_t magic = load_le32(p);
  if (magic != kKeyBackupMagic) return Err{StorageError::invalid_magic(kKeyBackupMagic, magic)};
  const std::uint32_t version = load_le32(p + kBackupOffVersion);
  if (version != kKeyBackupVersion) return Err{StorageError::unsupported_version(version)};
  if (p[kBackupOffCipher] > 1) return Err{StorageError::unsupported_cipher(p[kBackupOffCipher])};
  // kdf_params casts this byte to KdfKind, so larger values must stop here, before the derivation.
  if (p[kBackupOffKdf] > 1) return Err{StorageError::unsupported_kdf(p[kBackupOffKdf])};
  const std::uint16_t flags = load_le16(p + kBackupOffFlags);
  if (!key_file_flags_valid(flags)) return Err{StorageError::key_file_integrity()};

  RestoredKeys out;
  out.file_id = load_le64(p + kBackupOffFileId);
  out.kdf = p[kBackupOffKdf];
  out.flags = flags;
  out.kdf_p1 = load_le32(p + kBackupOffP1);
  out.kdf_p2 = load_le32(p + kBackupOffP2);
  out.kdf_p3 = load_le32(p + kBackupOffP3);
  out.mac_domain = load_le32(p + kBackupOffMacDomain);
  Salt16 salt;
  std::memcpy(salt.data(), p + kBackupOffSalt, salt.size());
  const SecretKey32 backup_kek = VIDU_TRY(derive_kek(out.kdf_params(), backup_passphrase, salt));
  const Tag32 expected = backup_mac(bytes, backup_kek);
  // A wrong passphrase gives another backup KEK and so another tag key, which is why it shows up
  // as an integrity error. Until this test passes, the fields in out are unauthenticated,
  // including the KDF costs just used.
  if (!ct_eq_32(expected.data(), p + kKeyBackupMacOffset)) return Err{StorageError::key_file_integrity()};
  WrappedKey wrapped;
  std::memcpy(wrapped.data(), p + kBackupOffWrapped, wrapped.size());
  auto root = unwrap_key32(backup_kek, wrapped);
  if (!root) return Err{StorageError::bad_passphrase()};
  out.root_key = std::move(root).value();
  out.keys = derive_key_set(out.root_key);
  return out;
}

Result<KeyFile, StorageError> key_file_from_restored(const RestoredKeys& restored, Passphrase new_passphrase,
                                                     std::uint16_t flags) {
  if (!key_file_flags_valid(flags)) return Err{StorageError::key_file_integrity()};
  const Salt16 salt = random_salt16();
  const SecretKey32 kek = VIDU_TRY(derive_kek(restored.kdf_params(), new_passphrase, salt));
  const WrappedKey wrapped = aes_kw_wrap_key32(kek, restored.root_key);
  // file_id carries over because KeyFile::unlock compares it with the id it expects. Both kek and
  // the MAC key are passed because reseal chooses between them by the tag scheme.
  return KeyFile::reseal(restored.file_id, salt, restored.kdf_params(), flags, wrapped, restored.mac_domain,
                         kek, restored.keys.mac_key);
}

}  // namespace viduvurar::storage
