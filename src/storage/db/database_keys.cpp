// The key-file operations of a database: the validated read of its key
// file, passphrase change and verification, the key backup export, and the
// key-file side of the format-policy upgrade.
#include <fmt/format.h>
#include <sys/stat.h>

#include "storage/audit/format.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/db/database.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/db/outcome.hpp"
#include "storage/io/key_file_io.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::storage {

namespace {

constexpr const char* kPassphraseChange = "passphrase change";
constexpr const char* kKeyBackupExport = "key backup export";
constexpr const char* kPolicyUpgrade = "authenticated format policy upgrade";

// The root key under a KEK; any unwrap failure reads as a wrong passphrase.
Result<SecretKey32, StorageError> unwrap_root_key(const KeyFile& key_file, const SecretKey32& kek) {
  auto root = unwrap_key32(kek, key_file.wrapped_root_key);
  if (!root.ok()) return Err{StorageError::bad_passphrase()};
  return root;
}

// Identity is device plus inode, and stat follows symbolic links, so a hard link or symlink to the
// same file matches under any name. A path that cannot be examined, such as a side file that does
// not exist, counts as no match.
bool same_file(const std::filesystem::path& a, const struct stat& b) {
  struct stat st;
  return ::stat(a.c_str(), &st) == 0 && st.st_dev == b.st_dev && st.st_ino == b.st_ino;
}

// Matches by name alone, so a generation that does not exist yet is caught too. With a live file
// named x.log, x.log.12 matches, while x.log.12a fails the digit scan and "x.log." fails the
// length test. Parents are compared as written, so both paths must already be in canonical form.
bool is_rotated_generation_name(const std::filesystem::path& candidate, const std::filesystem::path& live) {
  if (candidate.parent_path() != live.parent_path()) return false;
  const std::string name = candidate.filename().native();
  const std::string prefix = live.filename().native() + ".";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

}  // namespace

// The caller holds key_file_.mu, since the cached copy is read here. The file on disk must
// re-encode to exactly the cached bytes; a file replaced or altered behind the open database
// yields an integrity error instead of being used. The mode is returned so that a copy can be
// given the same permission bits.
Result<std::pair<KeyFile, std::uint32_t>, StorageError> Database::read_key_file_locked() {
  const KeyFileImage image = VIDU_TRY(read_key_file_image(key_file_path_));
  KeyFile read = VIDU_TRY(KeyFile::parse(image.bytes));
  if (read.encode() != key_file_.cached.encode()) return Err{StorageError::key_file_integrity()};
  return std::pair{read, image.mode};
}

// The caller holds key_file_.mu. The cache changes only once the write has succeeded, because the
// next read_key_file_locked compares the disk against it. A directory error comes back as a value,
// not a failure: the cache already holds the new contents, and the caller must still report the
// error.
Result<std::optional<IoError>, StorageError> Database::write_key_file_locked(const KeyFile& key_file) {
  const AtomicWriteOutcome written = VIDU_TRY(write_key_file(key_file_path_, key_file));
  key_file_.cached = key_file;
  return written.directory_error;
}

Result<void, StorageError> Database::append_path_event(AuditEvent event, const std::filesystem::path& path) {
  // With auditing off this succeeds without doing anything, so callers need not test for it.
  if (!audit_.enabled()) return {};
  // The path as text: a name that is not valid UTF-8 is recorded with each
  // broken sequence replaced by U+FFFD, so the entry still reads as a path.
  auto detail = audit_path_detail(display_name(path.native()));
  if (!detail.ok()) return Err{StorageError::io(std::move(detail).error())};
  return audit_.append(event, *detail);
}

// Rewraps the same root key under a KEK derived from the new passphrase, so stored data needs no
// re-encryption. The old passphrase is verified before anything is written, and a wrong one leaves
// the key file as it was.
Result<void, StorageError> Database::change_passphrase(Passphrase old_passphrase, Passphrase new_passphrase) {
  std::optional<IoError> durability;
  {
    // Held from the read to the write, so that no other key-file update can slip in between and be
    // overwritten. The audit entry is appended after it is released.
    std::lock_guard lock(key_file_.mu);
    const KeyFile current = VIDU_TRY(read_key_file_locked()).first;
    const KdfParams params = current.kdf_params();
    const SecretKey32 old_kek = VIDU_TRY(derive_kek(params, old_passphrase, current.salt));
    VIDU_TRY(current.verify_with_kek(old_kek));
    const SecretKey32 root_key = VIDU_TRY(unwrap_root_key(current, old_kek));

    KeyFile updated = current;
    // A fresh salt gives a different KEK even when the new passphrase equals the old one.
    updated.salt = random_salt16();
    const SecretKey32 new_kek = VIDU_TRY(derive_kek(params, new_passphrase, updated.salt));
    updated.wrapped_root_key = aes_kw_wrap_key32(new_kek, root_key);
    // Authentication comes last, once the salt and wrapped key are final. The data MAC key does
    // not depend on the passphrase, whereas the other scheme has to be sealed again under the new
    // KEK.
    if (updated.data_mac_scheme()) {
      updated.recompute_mac(key_file_.data_mac_key);
    } else {
      updated.cipher = 0;
      VIDU_TRY(updated.seal_with_kek(new_kek));
    }
    durability = VIDU_TRY(write_key_file_locked(updated));
  }
  return finish_with_audit(kPassphraseChange, std::move(durability),
                           audit_.append(AuditEvent::PassphraseChanged));
}

Result<bool, StorageError> Database::verify_passphrase(Passphrase passphrase) {
  if (key_file_path_.empty()) {
    return Err{StorageError::io(
        IoError::make(IoError::Kind::Other, "an in-memory database has no key file to verify against"))};
  }
  KeyFile current;
  {
    // Only the read needs the lock; key derivation then works on the local copy without holding up
    // other key-file operations.
    std::lock_guard lock(key_file_.mu);
    current = VIDU_TRY(read_key_file_locked()).first;
  }
  // A key file belonging to a different database answers false before any key derivation is spent
  // on it.
  if (current.file_id != file_id_) return false;
  const SecretKey32 kek = VIDU_TRY(derive_kek(current.kdf_params(), passphrase, current.salt));
  return current.verify_with_kek(kek).ok();
}

Result<void, StorageError> Database::export_key_backup(Passphrase passphrase, Passphrase backup_passphrase,
                                                       const std::filesystem::path& destination) {
  KeyFile current;
  {
    std::lock_guard lock(key_file_.mu);
    current = VIDU_TRY(read_key_file_locked()).first;
  }
  // Must precede the write, which could otherwise replace one of the database's own files.
  VIDU_TRY(refuse_own_file(destination));
  const KeyBackupBytes backup = VIDU_TRY(KeyBackup::export_from(current, passphrase, backup_passphrase));
  const AtomicWriteOutcome written = VIDU_TRY(write_key_backup(destination, backup));
  return finish_with_audit(kKeyBackupExport, written.directory_error,
                           append_path_event(AuditEvent::KeyBackupExported, destination));
}

// Holds the files with fixed paths, whether or not they exist. Rotated audit generations have
// numbered names, so both users of this list check them separately.
std::vector<std::pair<std::string_view, std::filesystem::path>> Database::own_files() const {
  const std::filesystem::path live = audit_log_path(path_);
  return {
      {"data file", path_},
      {"key file", key_file_path_},
      {"region key store", region_store_path()},
      {"atom key store", atom_store_path()},
      {"audit log", live},
      {"audit rotation journal", audit_rotation_work_path(live)},
      {"audit upgrade image", audit_upgrade_image_path(live)},
  };
}

Result<void, StorageError> Database::refuse_own_file(const std::filesystem::path& destination) const {
  const std::filesystem::path live = audit_log_path(path_);
  auto refuse = [&](std::string_view label) {
    return StorageError::io(
        IoError::make(IoError::Kind::InvalidInput,
                      fmt::format("{} is this database's {}; a key backup must not be written over it",
                                  destination.native(), label)));
  };
  std::error_code ec;
  // Resolves links and dot segments in the part of the path that exists, so a destination not yet
  // created can still be compared.
  const std::filesystem::path target = std::filesystem::weakly_canonical(destination, ec);
  struct stat target_stat;
  const bool target_exists = ::stat(destination.c_str(), &target_stat) == 0;
  for (const auto& [label, path] : own_files()) {
    std::error_code ec2;
    // The path comparison also protects files that do not exist yet; the identity test below
    // catches hard links, and still runs when canonicalization fails.
    if (!ec && std::filesystem::weakly_canonical(path, ec2) == target && !ec2) return Err{refuse(label)};
    if (target_exists && same_file(path, target_stat)) return Err{refuse(label)};
  }
  std::error_code ec3;
  const std::filesystem::path live_canonical = std::filesystem::weakly_canonical(live, ec3);
  if (!ec && !ec3 && is_rotated_generation_name(target, live_canonical))
    return Err{refuse("audit log generation")};
  return {};
}

std::optional<std::string_view> Database::own_file_label(std::uint64_t device, std::uint64_t inode) const {
  if (in_memory()) return std::nullopt;
  // Only the two fields that same_file reads are filled in.
  struct stat target {};
  target.st_dev = static_cast<dev_t>(device);
  target.st_ino = static_cast<ino_t>(inode);
  for (const auto& [label, path] : own_files()) {
    if (same_file(path, target)) return label;
  }
  auto listing = AuditLog::list_generations(audit_log_path(path_));
  if (listing.ok()) {
    for (const AuditGeneration& g : listing->generations) {
      if (same_file(g.path, target)) return "audit log generation";
    }
  }
  return std::nullopt;
}

Result<KeyFile, StorageError> Database::read_key_file_for_upgrade() {
  // Takes the mutex itself, so a caller already holding it, as upgrade_format does, must use
  // read_key_file_locked directly.
  std::lock_guard lock(key_file_.mu);
  return VIDU_TRY(read_key_file_locked()).first;
}

Result<void, StorageError> Database::write_upgraded_key_file(const KeyFile& key_file) {
  std::lock_guard lock(key_file_.mu);
  const std::optional<IoError> durability = VIDU_TRY(write_key_file_locked(key_file));
  if (durability) return Err{StorageError::durability_failure_after_operation(kPolicyUpgrade, *durability)};
  return {};
}

}  // namespace viduvurar::storage

namespace viduvurar::storage {

Result<Database::FormatUpgrade, StorageError> Database::upgrade_format() {
  FormatUpgrade report;
  // Keeps backups and compactions out for the whole upgrade. It is taken before key_file_.mu, the
  // same order as in copy_database; reversing it here could deadlock.
  std::lock_guard maintenance(backup_mu_);
  std::unique_lock<std::mutex> key_lock;
  if (!key_file_path_.empty()) {
    key_lock = std::unique_lock(key_file_.mu);
    // The result is dropped: this early check stops the upgrade on a mismatched key file before
    // any table is rewritten.
    VIDU_TRY(read_key_file_locked());
  }
  const std::vector<NamedTableInfo> tables = VIDU_TRY(manager_->list_named_tables());
  // These views point into the names held by tables, which must outlive the refresh.
  std::vector<std::string_view> names;
  names.reserve(tables.size());
  for (const NamedTableInfo& t : tables) names.emplace_back(t.name);
  report.tables_refreshed = names.size();
  {
    WriteTxn refresh = VIDU_TRY(begin_write());
    VIDU_TRY(refresh.refresh_tables(names));
    VIDU_TRY(refresh.commit());
  }
  {
    // A second commit, so that the other slot is written in the current form too.
    WriteTxn second = VIDU_TRY(begin_write());
    VIDU_TRY(second.refresh_tables({}));
    VIDU_TRY(second.commit());
  }
  report.audit_upgraded = VIDU_TRY(audit_.upgrade());

  // Holding the writer gate keeps new write transactions from starting between the slot check and
  // the latch. Both transactions above have ended by now; another active writer makes the upgrade
  // fail here.
  if (!manager_->try_take_writer_gate()) return Err{StorageError::write_transaction_active()};
  struct GateRelease {
    TxnManager& m;
    ~GateRelease() { m.release_writer_gate(); }
  } gate{*manager_};
  VIDU_TRY(manager_->confirm_authenticated_slots());
  if (!key_file_path_.empty()) {
    KeyFile key_file = VIDU_TRY(read_key_file_locked()).first;
    const bool with_audit = audit_.enabled();
    // False when the flags are already in place, so repeating the upgrade leaves the key file
    // untouched. With auditing off, a missing kKeyFileFlagAuthPolicy alone does not cause a
    // rewrite.
    const bool rewrite = key_file.cipher == 1 || (key_file.flags & kKeyFileFlagDataMac) == 0 ||
                         (with_audit && (key_file.flags & kKeyFileFlagAuthPolicy) == 0);
    if (rewrite) {
      key_file.flags |= kKeyFileFlagDataMac;
      if (with_audit) key_file.flags |= kKeyFileFlagAuthPolicy;
      // Computed after the flags are set, so that the MAC matches the header being written.
      key_file.recompute_mac(key_file_.data_mac_key);
      const std::optional<IoError> durability = VIDU_TRY(write_key_file_locked(key_file));
      if (durability) return Err{StorageError::durability_failure_after_operation(kPolicyUpgrade, *durability)};
    }
  }
  // Latched last: any earlier failure, including a directory error on the key file, returns before
  // the slot policy takes hold.
  report.slots_sealed = VIDU_TRY(manager_->latch_slot_policy());
  return report;
}

}  // namespace viduvurar::storage
