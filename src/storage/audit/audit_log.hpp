// AuditLog: the writer of a file database's audit log. It opens (or starts)
// the live segment, appends one chained entry per database-level event with
// a full flush, rotates the live segment into numbered generations once it
// has reached the configured size (journalled through the rotation work
// directory so that a crash at any point is finished or undone by the next
// open, append or close), upgrades a version-1 log to version 2, and deletes
// a log that its own open created when that open is unwound.
//
// An AuditLog is not thread-safe: its owner serialises every call (the
// database's audit mutex, see GuardedAuditLog).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/audit/format.hpp"
#include "storage/audit/rotation_record.hpp"
#include "storage/error.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::storage {

// One segment file of the log: the live segment is number 0.
struct AuditGeneration {
  std::filesystem::path path;
  std::uint32_t number = 0;
};

// The segment files beside the live path, sorted by number. `malformed` is
// set when a name of the generation shape is not canonical (F.0, F.01, a
// number past u32) or is not a regular file.
struct GenerationListing {
  std::vector<AuditGeneration> generations;
  bool malformed = false;

  // Not malformed, not empty, starting at 0 and without gaps.
  bool complete() const;
};

// The outcome of checking one segment's chain.
struct SegmentVerification {
  std::optional<std::uint64_t> chain_break_at;
  std::uint64_t entries_verified = 0;
  std::uint64_t declared_entry_count = 0;  // copied from the header; not authenticated
  bool chain_valid = true;
  std::optional<std::uint64_t> first_sequence;
  std::optional<std::uint64_t> last_sequence;
  AuditSegmentHeader header;
  Tag32 tip{};  // tag of the last verified entry, or the chain's start
};

// Where the audit settings of a database come from (the builder).
struct AuditSettings {
  std::uint64_t segment_bytes = 10485760;
  std::uint32_t max_rotated_files = 3;
};

// What opening the audit log while a database is constructed needs.
struct AuditOpenRequest {
  std::filesystem::path data_path;  // empty: in-memory, no log
  bool enabled = true;
  AuditSettings settings;
  std::uint64_t file_id = 0;
  std::uint16_t key_file_flags = 0;  // bit 1 requires a version-2 log
  bool v1_required = false;          // the data file requires authenticated commit slots
};

class AuditLog {
 public:
  AuditLog(AuditLog&&) noexcept = default;
  AuditLog& operator=(AuditLog&&) noexcept;
  ~AuditLog();

  // The audit steps of constructing a database before its format-policy
  // repair: none when the log is disabled or the database is in memory;
  // otherwise an interrupted rotation is settled and the existing log opened
  // (version 2 required when key_file_flags has bit 1), or a new log started
  // (version 2 when bit 1 or v1_required, else 1). A new log stays marked as
  // created by this open until first_entry_written(); closing it before
  // that deletes its files.
  static Result<std::optional<AuditLog>, StorageError> open_for_database(const AuditOpenRequest& request,
                                                                         const SecretKey32& audit_key);

  // Opens an existing log: settles leftovers, checks the live header, scans
  // the entries, cuts a torn tail and, for an empty live segment, resumes
  // the sequence from the newest rotated generation that holds entries.
  static Result<AuditLog, StorageError> open_segments(const std::filesystem::path& live_path,
                                                      std::uint64_t file_id, const SecretKey32& audit_key,
                                                      const AuditSettings& settings, bool require_v2);

  // Appends one entry (event 1..8, detail of at most 65535 bytes), rotating
  // first when the live segment holds entries and has reached the segment
  // size. The entry is durable when this returns success.
  Result<void, StorageError> append(std::uint16_t event, std::span<const std::uint8_t> detail);
  Result<void, StorageError> append(AuditEvent event, std::span<const std::uint8_t> detail = {}) {
    return append(static_cast<std::uint16_t>(event), detail);
  }

  // Converts a version-1 live segment into version 2 through the upgrade
  // image; false when the log is already version 2.
  Result<bool, StorageError> upgrade();

  // The database's first entry is in: closing no longer deletes the log.
  void first_entry_written();

  // Ends the writer: a log still marked as created by its open is deleted
  // (every error ignored); the key is zeroed and the file closed. Runs from
  // the destructor when not called before.
  void close();

  const std::filesystem::path& live_path() const { return s_->live_path; }
  std::uint32_t version() const { return s_->version; }
  std::uint64_t file_id() const { return s_->file_id; }
  std::uint64_t last_sequence() const { return s_->last_sequence; }
  std::uint64_t live_entry_count() const { return s_->live_entry_count; }
  std::uint64_t declared_shortfall() const { return s_->declared_shortfall; }
  bool unavailable() const { return s_->unavailable; }
  bool created_by_open() const { return s_->created_by_open; }
  bool has_live_file() const { return static_cast<bool>(s_->live_file); }
  const SecretKey32& audit_key() const { return s_->audit_key; }

  // Recognises the entry at `offset` of a file of `size` bytes into `out`:
  // false (no entry) when the bytes there are not a well-formed entry or are
  // cut short by the end of the file; only other read errors are errors. The
  // tag is not checked.
  static Result<bool, StorageError> read_entry(AuditFileReader& file, std::uint64_t offset,
                                               std::uint64_t size, AuditEntry& out);

  // The segment files of the log at `live_path` (the live one first when it exists).
  static Result<GenerationListing, StorageError> list_generations(const std::filesystem::path& live_path);

  // Settles an interrupted rotation: finishes a committed one, undoes a
  // prepared one, removes a work directory without records.
  static Result<void, StorageError> recover_rotation(const std::filesystem::path& live_path,
                                                     const SecretKey32& audit_key);

  // Checks the chain of one segment read through `fd`.
  static Result<SegmentVerification, StorageError> verify_segment(int fd, std::uint64_t size,
                                                                  const AuditSegmentHeader& header,
                                                                  const SecretKey32& audit_key);
  // Opens the segment read-only, checks its header's magic and version and
  // verifies it; the file id is not compared.
  static Result<SegmentVerification, StorageError> verify_segment_file(const std::filesystem::path& path,
                                                                       const SecretKey32& audit_key);

 private:
  struct State {
    std::filesystem::path live_path;
    std::uint64_t segment_bytes = 0;
    std::uint32_t max_rotated_files = 0;
    SecretKey32 audit_key;
    Tag32 last_tag{};
    std::uint64_t last_sequence = 0;
    std::uint64_t live_entry_count = 0;
    std::uint64_t file_id = 0;
    std::uint64_t live_created_ns = 0;
    std::uint64_t declared_shortfall = 0;
    UniqueFd live_file;
    std::uint32_t version = kAuditVersion2;
    bool unavailable = false;
    bool created_by_open = false;
    bool closed = false;
  };

  explicit AuditLog(std::unique_ptr<State> state) : s_(std::move(state)) {}
  static Result<AuditLog, StorageError> start_new(const std::filesystem::path& live_path,
                                                  std::uint64_t file_id, const SecretKey32& audit_key,
                                                  const AuditSettings& settings, std::uint32_t version);
  Result<void, StorageError> append_locked(std::uint16_t event, std::span<const std::uint8_t> detail);
  Result<void, StorageError> rotate();

  std::unique_ptr<State> s_;
};

// Refuses to start a new log while rotated generations (or malformed names
// of that shape) remain beside `live_path`.
Result<void, StorageError> create_new_audit(const std::filesystem::path& live_path);

// Creates a segment file holding only `header` (exclusive create, full
// flush, directory flush) and returns it open for reading and writing. A
// failure after the file was created removes it again.
Result<UniqueFd, StorageError> write_segment_header(const std::filesystem::path& path,
                                                    const AuditSegmentHeader& header);

// Settles a leftover upgrade image: an image beside its live segment is an
// upgrade that never completed and is removed; an image without a live
// segment is refused.
Result<void, StorageError> check_audit_upgrade_image(const std::filesystem::path& live_path);

// Removes `path` when it exists (it must be a regular file), then flushes
// its directory in every case. The first failure is returned.
Result<void, IoError> remove_file_durably(const std::filesystem::path& path);

// The three ways of settling a rotation work directory `work` of `live_path`.
Result<void, IoError> discard_rotation_work(const std::filesystem::path& live_path,
                                            const std::filesystem::path& work);
Result<void, IoError> roll_forward_rotation(const std::filesystem::path& live_path,
                                            const std::filesystem::path& work, const RotationRecord& record);
Result<void, IoError> roll_back_rotation(const std::filesystem::path& live_path,
                                         const std::filesystem::path& work, const RotationRecord& record);

// The step's error alone, or, when its undo failed too, Io (other) "audit
// rotation failed ({step}); rollback also failed ({undo})".
StorageError combine_rollback_error(StorageError step, std::optional<IoError> undo);

// Refuses while a rotation work directory or an upgrade image exists.
Result<void, StorageError> ensure_no_pending_audit_recovery(const std::filesystem::path& live_path);

}  // namespace viduvurar::storage
