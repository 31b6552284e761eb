/*
 * Opens or creates a database and returns it ready for use. Each of the three entry points
 * validates the builder, gets the keys by unlocking or generating a key file record, builds a
 * TxnManager over the page I/O, and passes the pieces in a Parts value to
 * DatabaseFactory::assemble. That step opens the audit log, brings the key file's format flags up
 * to date, fills in the Database and writes the first audit entry if there is one. Errors return
 * at once, so the order of steps decides what a failure leaves behind.
 */
#include "storage/db/open.hpp"

#include <unistd.h>

#include "storage/audit/format.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/random.hpp"
#include "storage/db/side_files.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/key_file_io.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/io/mmap_io.hpp"

namespace viduvurar::storage {

namespace {

// Depends on both keys, so a change in either gives another value. Creation passes it to the
// transaction manager, and opening compares it with the commit slots to tell wrong keys from
// damage.
KeyCheck key_check_of(const KeySet& keys) { return hmac_sha256_32(keys.mac_key, keys.dek); }

// The first event of the Database a call builds.
struct FirstEvent {
  AuditEvent event;
  std::vector<std::uint8_t> detail;
};

// BadPassphrase when some commit slot is intact (its checksum, which covers
// the key-check field, holds) and none of the intact ones carries
// `key_check`. Slots that are not intact are left to the transaction
// manager's open, which reports the damage.
Result<void, StorageError> check_key_against_slots(const FileHeader& header, const KeyCheck& key_check) {
  bool intact = false;
  for (const CommitSlot& slot : header.slots) {
    if (!slot_checksum_ok(slot)) continue;
    intact = true;
    // One match among the intact slots is enough here; open_database later repeats the comparison
    // for the committed state alone.
    if (ct_eq_32(slot.key_check, key_check)) return {};
  }
  if (intact) return Err{StorageError::bad_passphrase()};
  return {};
}

}  // namespace

// Builds Database objects; the one place that reaches their private state.
class DatabaseFactory {
 public:
  // Moved into assemble, which hands the members on. An in-memory database leaves both paths and
  // region_keys unset, and the empty key_file_path is what makes repair_format_policy do nothing.
  struct Parts {
    std::shared_ptr<TxnManager> manager;
    std::filesystem::path path;
    std::filesystem::path key_file_path;
    std::uint64_t file_id = 0;
    KeyFile key_file;
    SecretKey32 data_mac_key;
    SecretKey32 audit_key;
    std::optional<RegionKeys> region_keys;
  };

  // The audit log (opened or started), the repair of the key file's format
  // policy, the Database itself, then its first audit entry.
  static Result<std::shared_ptr<Database>, StorageError> assemble(Parts parts, const DatabaseBuilder& builder,
                                                                  std::optional<FirstEvent> first);

 private:
  static Result<void, StorageError> repair_format_policy(Parts& parts, std::optional<AuditLog>& log);
};

Result<void, StorageError> DatabaseFactory::repair_format_policy(Parts& parts, std::optional<AuditLog>& log) {
  if (parts.key_file_path.empty() || !parts.manager->require_authenticated_slots()) return {};
  KeyFile updated = parts.key_file;
  // Without a log only kKeyFileFlagDataMac can be added; kKeyFileFlagAuthPolicy waits for an open
  // that has one. A record with neither flag thus gets both when a log is open and the data MAC
  // flag alone when not, and a record with both is not rewritten.
  if (log && (updated.flags & kKeyFileFlagAuthPolicy) == 0) {
    // Runs before the flag is set and written: if the upgrade fails, the key file keeps its old
    // flags and a later open with a log tries again.
    auto upgraded = log->upgrade();
    if (!upgraded.ok()) return Err{std::move(upgraded).error()};
    updated.flags |= kKeyFileFlagDataMac | kKeyFileFlagAuthPolicy;
  } else if ((updated.flags & kKeyFileFlagDataMac) == 0) {
    updated.flags |= kKeyFileFlagDataMac;
  }
  if (updated.flags == parts.key_file.flags) return {};
  updated.recompute_mac(parts.data_mac_key);
  const AtomicWriteOutcome written = VIDU_TRY(write_key_file(parts.key_file_path, updated));
  // Updated before the durability test, because the new key file is already written when only the
  // directory step failed; the open still ends with that error.
  parts.key_file = updated;
  if (!written.durable()) {
    return Err{StorageError::durability_failure_after_operation("authenticated format policy repair",
                                                                *written.directory_error)};
  }
  return {};
}

Result<std::shared_ptr<Database>, StorageError> DatabaseFactory::assemble(Parts parts,
                                                                          const DatabaseBuilder& builder,
                                                                          std::optional<FirstEvent> first) {
  AuditOpenRequest request;
  request.data_path = parts.path;
  request.enabled = builder.audit_enabled();
  request.settings = AuditSettings{builder.max_segment_bytes(), builder.max_rotated_files()};
  request.file_id = parts.file_id;
  // The flags as they were before the repair below, which cannot run first because it needs the
  // opened log to upgrade it.
  request.key_file_flags = parts.key_file.flags;
  request.v1_required = parts.manager->require_authenticated_slots();
  std::optional<AuditLog> log = VIDU_TRY(AuditLog::open_for_database(request, parts.audit_key));
  parts.audit_key.clear();
  if (auto repaired = repair_format_policy(parts, log); !repaired.ok()) {
    // No Database owns the log yet, so it is closed by hand on this path.
    if (log) log->close();
    return Err{std::move(repaired).error()};
  }

  std::shared_ptr<Database> db(new Database(std::move(log)));
  db->path_ = std::move(parts.path);
  db->key_file_path_ = std::move(parts.key_file_path);
  // Set while parts still holds the manager; the next line moves it away.
  parts.manager->set_secure_delete(builder.secure_delete());
  db->manager_ = std::move(parts.manager);
  db->file_id_ = parts.file_id;
  // Copied after the repair, so the cached record has the flags that are now in the file.
  db->key_file_.cached = parts.key_file;
  db->key_file_.data_mac_key = std::move(parts.data_mac_key);
  db->region_keys_ = std::move(parts.region_keys);

  if (first) {
    // On failure the Database is dropped: it tries "Database closed" and
    // closes the log, which removes a log that this open created.
    VIDU_TRY(db->audit_.append(first->event, first->detail));
    // Told only after the append succeeded, so until then a log created by this open still counts
    // as one to remove on close. The pointer is tested because there may be no log.
    db->audit_.with_log([](AuditLog* l) {
      if (l) l->first_entry_written();
    });
  }
  return db;
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<Database>, StorageError> open_database(DatabaseBuilder builder) {
  VIDU_TRY(builder.validate_for_file());
  const std::filesystem::path key_path = builder.key_file_path();
  UniqueFd fd = VIDU_TRY(open_data_file(builder.path(), false));

  EncodedHeader header_bytes{};
  if (auto read = read_exact_at(fd.get(), 0, header_bytes); !read.ok()) {
    return Err{StorageError::io(std::move(read).error())};
  }
  // Parsed before the key file is read, since unlock needs the file id from it.
  const FileHeader header = VIDU_TRY(parse_header(header_bytes));

  const KeyFileBytes image = VIDU_TRY(read_key_file_bytes(key_path));
  UnlockedKeyFile unlocked = VIDU_TRY(KeyFile::unlock(image, builder.passphrase()->span(), header.file_id));
  std::optional<RegionKeys> region_keys;
  if (key_file_records_region_keys(unlocked.record)) {
    region_keys = std::move(unlocked.region_keys);
  } else {
    // Unlock fills in region keys even when the record does not mark them as recorded; they are
    // wiped here, and the Database gets an empty optional.
    zeroize_key64(unlocked.region_keys);
  }
  SecretKey32 data_mac_key = derive_keyfile_data_mac_key(unlocked.keys.mac_key);
  const KeyCheck key_check = key_check_of(unlocked.keys);

  // A key file of the right data file but with other keys: no intact commit
  // slot carries its key-check value. Told apart here, before the slots'
  // tags (which such keys cannot verify) make the file look corrupted.
  VIDU_TRY(check_key_against_slots(header, key_check));

  std::unique_ptr<MmapPageIo> io = VIDU_TRY(MmapPageIo::open(std::move(fd)));
  std::shared_ptr<TxnManager> manager = VIDU_TRY(TxnManager::open_file(
      std::move(io), unlocked.keys.dek, unlocked.keys.mac_key, unlocked.record.mac_domain,
      builder.cache_size(), builder.sync_mode(), unlocked.record.data_mac_scheme()));
  // The earlier test accepts a match in any intact slot; this one covers the state the manager
  // settled on. If one slot matches but the committed one does not, the open stops here.
  if (!ct_eq_32(manager->committed_state().key_check, key_check)) return Err{StorageError::bad_passphrase()};

  DatabaseFactory::Parts parts;
  parts.manager = std::move(manager);
  parts.path = builder.path();
  parts.key_file_path = key_path;
  parts.file_id = header.file_id;
  parts.key_file = unlocked.record;
  parts.data_mac_key = std::move(data_mac_key);
  parts.audit_key = std::move(unlocked.keys.audit_key);
  parts.region_keys = std::move(region_keys);
  return DatabaseFactory::assemble(std::move(parts), builder, FirstEvent{AuditEvent::DatabaseOpened, {}});
}

Result<std::shared_ptr<Database>, StorageError> create_database(DatabaseBuilder builder) {
  VIDU_TRY(builder.validate_for_file());
  const std::filesystem::path& path = builder.path();
  const std::filesystem::path key_path = builder.key_file_path();
  // Runs before any file is made, so a refusal leaves nothing to clean up.
  VIDU_TRY(side_files_preflight(path, key_path));

  const std::uint64_t file_id = random_u64();
  GeneratedKeyFile generated = VIDU_TRY(generate_key_file(builder, builder.passphrase()->span(), file_id));
  SecretKey32 data_mac_key = derive_keyfile_data_mac_key(generated.keys.mac_key);
  if (builder.region_keys()) {
    // Changes the record, so its MAC is recomputed before create_key_file writes it out.
    generated.record.reserved_flag = kRegionKeysRecorded;
    generated.record.recompute_mac(data_mac_key);
  }

  CreatedFiles created;
  auto made = create_new_file(path, true);
  if (!made.ok()) return Err{StorageError::io(std::move(made).error())};
  UniqueFd fd = std::move(made).value();
  // Listed only once create_new_file has succeeded, so a failure there cannot list a file this
  // call did not make; the key file follows the same rule.
  created.add(path);
  VIDU_TRY(lock_file_exclusive(fd.get()));
  if (auto dir = sync_parent_dir(path); !dir.ok()) return Err{StorageError::io(std::move(dir).error())};
  VIDU_TRY(create_key_file(key_path, generated.record));
  created.add(key_path);

  // The header and 1 MiB of page space, laid down before the mapping (which
  // would otherwise round an empty file up to 1 MiB in all).
  if (::ftruncate(fd.get(), static_cast<off_t>(kFileHeaderSize + kNewFilePageSpace)) != 0) {
    return Err{StorageError::io_errno(errno)};
  }
  const KeyCheck key_check = key_check_of(generated.keys);
  std::unique_ptr<MmapPageIo> io = VIDU_TRY(MmapPageIo::open(std::move(fd)));
  std::shared_ptr<TxnManager> manager = VIDU_TRY(TxnManager::create_file(
      std::move(io), generated.keys.dek, generated.keys.mac_key, generated.record.mac_domain, file_id,
      key_check, builder.cache_size(), builder.sync_mode()));

  DatabaseFactory::Parts parts;
  parts.manager = std::move(manager);
  parts.path = path;
  parts.key_file_path = key_path;
  parts.file_id = file_id;
  parts.key_file = generated.record;
  parts.data_mac_key = std::move(data_mac_key);
  parts.audit_key = std::move(generated.keys.audit_key);
  parts.region_keys = std::move(generated.region_keys);
  const auto detail = created_detail(generated.record.kdf);
  std::shared_ptr<Database> db = VIDU_TRY(DatabaseFactory::assemble(
      std::move(parts), builder, FirstEvent{AuditEvent::DatabaseCreated, {detail.begin(), detail.end()}}));
  // Reached only with the first audit entry dealt with; each earlier error return leaves the guard
  // armed with the files added so far.
  created.disarm();
  return db;
}

Result<std::shared_ptr<Database>, StorageError> create_in_memory(DatabaseBuilder builder) {
  VIDU_TRY(builder.validate_for_memory());
  const std::uint64_t file_id = random_u64();
  // Keys are generated as for a file, but the record is not written out; it lives on as the cached
  // copy in the Database.
  GeneratedKeyFile generated = VIDU_TRY(generate_key_file(builder, builder.passphrase()->span(), file_id));
  const KeyCheck key_check = key_check_of(generated.keys);
  std::shared_ptr<TxnManager> manager = VIDU_TRY(TxnManager::create_file(
      std::make_unique<MemoryPageIo>(), generated.keys.dek, generated.keys.mac_key, kDefaultMacDomain,
      file_id, key_check, builder.cache_size(), builder.sync_mode()));

  DatabaseFactory::Parts parts;
  parts.manager = std::move(manager);
  parts.file_id = file_id;
  parts.key_file = generated.record;
  parts.data_mac_key = derive_keyfile_data_mac_key(generated.keys.mac_key);
  parts.audit_key = std::move(generated.keys.audit_key);
  // With no first event, assemble skips both the append and first_entry_written.
  return DatabaseFactory::assemble(std::move(parts), builder, std::nullopt);
}

}  // namespace viduvurar::storage
