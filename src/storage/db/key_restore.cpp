/*
 * Rebuilds a database's key file from a key backup by proving the backed-up root key against the
 * data file before anything is written. The backup is decrypted, the root key is wrapped under a
 * key derived from the new passphrase, and the data file's header decides whether the key belongs
 * to it and which policy flags hold. The audit log is then upgraded if the policy asks for it, and
 * the key file is written last, so a failed check leaves no new key file. The data file's
 * descriptor stays open from the header read until the function returns.
 */
#include "storage/db/key_restore.hpp"

#include "storage/audit/audit_log.hpp"
#include "storage/audit/format.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/crypto/random.hpp"
#include "storage/db/builder.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/db/open.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/key_file_io.hpp"

namespace viduvurar::storage {

namespace {

// Merkle schemes 0 and 1 are accepted; a slot with a higher number is passed over when matching
// and fails the check of all slots.
bool known_slot(const CommitSlot& slot) {
  return slot.slot_format != SlotFormat::Unrecognised && slot.merkle_scheme <= 1;
}

// Whether a key store with a valid header copy for this data file lies at `path`.
bool key_store_present(const std::filesystem::path& path, std::uint32_t magic, std::uint64_t file_id,
                       const SecretKey32& mac_key) {
  // Every failure reads as absent: a missing file, one shorter than two header copies, or a header
  // that belongs to another data file or key. The caller therefore does not record region keys on
  // the strength of a file it could not verify.
  auto fd = open_regular_file(path, false);
  if (!fd.ok()) return false;
  std::array<std::uint8_t, 2 * kSlotCopySize> headers{};
  if (!read_exact_at(fd->get(), 0, headers).ok()) return false;
  const std::span<const std::uint8_t> all(headers);
  return effective_header_of(all.first<kSlotCopySize>(), all.subspan<kSlotCopySize, kSlotCopySize>(), magic,
                             file_id, mac_key)
      .has_value();
}

// Settles the audit log of `data_path` under the restored audit key and
// brings it to version 2 (a missing log is started afresh, empty).
Result<void, StorageError> upgrade_audit_for_restore(const std::filesystem::path& data_path,
                                                     std::uint64_t file_id, std::uint16_t flags,
                                                     const SecretKey32& audit_key) {
  const std::filesystem::path live = audit_log_path(data_path);
  // An interrupted rotation is settled first, so the check and the open below see the log in its
  // final place.
  VIDU_TRY(AuditLog::recover_rotation(live, audit_key));
  VIDU_TRY(check_audit_upgrade_image(live));
  AuditOpenRequest request;
  request.data_path = data_path;
  request.file_id = file_id;
  request.key_file_flags = flags;
  request.v1_required = true;
  std::optional<AuditLog> log = VIDU_TRY(AuditLog::open_for_database(request, audit_key));
  VIDU_ASSERT(log.has_value(), "an enabled audit log of a file database opens");
  auto upgraded = log->upgrade();
  // A log started here stays (without entries) once it is version 2.
  if (upgraded.ok()) log->first_entry_written();
  // The log is closed on both outcomes, before the upgrade's error is passed on.
  log->close();
  if (!upgraded.ok()) return Err{std::move(upgraded).error()};
  return {};
}

}  // namespace

bool restored_key_matches_slot(std::span<const CommitSlot, 2> slots,
                               const std::array<std::uint8_t, 32>& key_check, bool policy,
                               MacKeyView mac_key) {
  for (const CommitSlot& slot : slots) {
    // The cheap comparisons come first and the tag, which needs a MAC computation, last. One
    // matching slot is enough, so a damaged or stale second slot does not block the restore.
    if (!known_slot(slot) || !slot_checksum_ok(slot) || !ct_eq_32(slot.key_check, key_check)) continue;
    if (policy && slot.slot_format != SlotFormat::V1) continue;
    if (verify_slot_tag(slot, mac_key)) return true;
  }
  return false;
}

bool restored_key_verifies_all_slots(std::span<const CommitSlot, 2> slots, MacKeyView mac_key) {
  for (const CommitSlot& slot : slots) {
    // The V1 test does not make known_slot redundant, since that also limits the Merkle scheme. A
    // single legacy or damaged slot makes the answer false.
    if (slot.slot_format != SlotFormat::V1 || !known_slot(slot) || !slot_checksum_ok(slot) ||
        !verify_slot_tag(slot, mac_key)) {
      return false;
    }
  }
  return true;
}

Result<void, StorageError> restore_key_from_backup(const std::filesystem::path& backup_path,
                                                   Passphrase backup_passphrase, Passphrase new_passphrase,
                                                   const std::filesystem::path& data_path) {
  const KeyBackupBytes backup = VIDU_TRY(read_key_backup_bytes(backup_path));
  const RestoredKeys restored = VIDU_TRY(KeyBackup::restore(backup, backup_passphrase));

  // Refused early, before the costly derivation, while the database is open anywhere.
  { UniqueFd probe = VIDU_TRY(open_data_file(data_path, false)); }

  // A new salt and the new passphrase give a new wrapping key, while the root key inside stays the
  // same, so existing data remains readable. The cost parameters come from the backup.
  const Salt16 salt = random_salt16();
  const SecretKey32 kek = VIDU_TRY(derive_kek(restored.kdf_params(), new_passphrase, salt));
  const WrappedKey wrapped = aes_kw_wrap_key32(kek, restored.root_key);

  // The probe's descriptor was closed before the derivation, so the file is opened again, and the
  // header is read only under this second open.
  const UniqueFd fd = VIDU_TRY(open_data_file(data_path, false));
  EncodedHeader header_bytes{};
  if (auto read = read_exact_at(fd.get(), 0, header_bytes); !read.ok()) {
    return Err{StorageError::io(std::move(read).error())};
  }
  const FileHeader header = VIDU_TRY(parse_header(header_bytes));
  if (header.file_id != restored.file_id) return Err{StorageError::key_file_mismatch()};

  std::uint16_t flags = restored.flags;
  // The header's own demand for V1 slots counts even when the flags in the backup lack it.
  if (header.requires_v1_slots()) flags |= kKeyFileFlagDataMac;
  if ((flags & kKeyFileFlagDataMac) != 0) VIDU_TRY(check_slot_downgrade(header, true));
  const MacKeyView mac_key = restored.keys.mac_key.span();
  // The check value is an HMAC of the data key under the MAC key, so a match ties both restored
  // keys to the slot.
  const Tag32 key_check = hmac_sha256_32(restored.keys.mac_key, restored.keys.dek);
  if (!restored_key_matches_slot(header.slots, key_check, (flags & kKeyFileFlagDataMac) != 0, mac_key)) {
    return Err{StorageError::key_file_mismatch()};
  }
  // Flags are only added here. With two V1 slots that both verify, the data MAC policy is switched
  // on even if the backup had it off; with one legacy slot it stays as it was.
  if (restored_key_verifies_all_slots(header.slots, mac_key)) flags |= kKeyFileFlagDataMac;
  if ((flags & kKeyFileFlagDataMac) != 0) {
    // Done before the key file is written, so a log that cannot be upgraded stops the restore
    // first.
    VIDU_TRY(upgrade_audit_for_restore(data_path, header.file_id, flags, restored.keys.audit_key));
    flags |= kKeyFileFlagAuthPolicy;
  }

  KeyFile key_file = VIDU_TRY(KeyFile::reseal(restored.file_id, salt, restored.kdf_params(), flags, wrapped,
                                              restored.mac_domain, kek, restored.keys.mac_key));
  const RegionKeys region_keys = derive_region_keys(restored.root_key);
  if (key_store_present(key_store_path(data_path, kRegionStoreExtension), kRegionStoreMagic, header.file_id,
                        region_keys.store_mac_key) ||
      key_store_present(key_store_path(data_path, kAtomStoreExtension), kAtomStoreMagic, header.file_id,
                        region_keys.store_mac_key)) {
    // The field changes after the reseal above, so the key file has to be sealed again.
    key_file.reserved_flag = kRegionKeysRecorded;
    VIDU_TRY(key_file.seal_with_kek(kek));
  }

  std::filesystem::path key_path = data_path;
  // The suffix is appended to the full file name and does not replace an extension.
  key_path += kKeyFileSuffix;
  const AtomicWriteOutcome written = VIDU_TRY(write_key_file(key_path, key_file));
  // The key file has been written by now; the error says that its directory entry may not survive
  // a crash.
  if (!written.durable()) {
    return Err{
        StorageError::durability_failure_after_operation("key-file restore", *written.directory_error)};
  }
  return {};
}

}  // namespace viduvurar::storage
