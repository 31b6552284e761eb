/*
 * Keeps an append-only audit log in which every entry's tag is computed from the one before it,
 * split over a live file and rotated generations. open_for_database settles any interrupted
 * rotation, then either opens the existing live file or starts a new one. Opening rebuilds the
 * writer's state (last tag, last sequence, entry count) by scanning the file, and append advances
 * that state only after the entry has been flushed. Failures that leave the file or the rotation
 * in doubt mark the writer unavailable, and it then refuses appends until the log is reopened.
 */
#include "storage/audit/audit_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/bytes.hpp"
#include "storage/audit/file_ops.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

using audit_fs::invalid_data_error;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Reads errno, so it must be called straight after the failing system call, before anything else
// can overwrite it.
StorageError os_error() { return StorageError::io_errno(errno); }

StorageError max_rotated_zero() {
  return StorageError::io(
      IoError::make(IoError::Kind::InvalidInput, "audit max_rotated_files must be at least 1"));
}

// Also moves the descriptor's position to the end, where the next plain write will land.
Result<std::uint64_t, StorageError> seek_end(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return Err{os_error()};
  return static_cast<std::uint64_t>(end);
}

// Truncate to `length`, position there and flush: the undo of a failed append.
Result<void, IoError> cut_back(int fd, std::uint64_t length) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return Err{IoError::from_errno(errno)};
  // ftruncate leaves the file position where it was, so without this seek a later write could
  // start past the new end and leave a hole.
  if (::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) return Err{IoError::from_errno(errno)};
  return full_flush(fd);
}

}  // namespace

AuditLog& AuditLog::operator=(AuditLog&& other) noexcept {
  if (this != &other) {
    // Dropping the old State alone would skip the key clearing and the removal of a log that was
    // never used, so it is closed first.
    if (s_ && !s_->closed) close();
    s_ = std::move(other.s_);
  }
  return *this;
}

AuditLog::~AuditLog() {
  if (s_ && !s_->closed) close();
}

// Answers false when no well-formed entry starts at offset, and an error only when reading fails.
// The tag is copied out but not verified. On false, out.mac_message may already be overwritten, so
// the caller must use out only after true.
Result<bool, StorageError> AuditLog::read_entry(AuditFileReader& file, std::uint64_t offset,
                                                std::uint64_t size, AuditEntry& out) {
  // The first test keeps the unsigned subtraction from wrapping; 8 bytes are the marker and the
  // length field.
  if (offset > size || size - offset < 8) return false;
  std::uint8_t head[8];
  auto got = file.read(offset, head);
  if (!got.ok()) return Err{StorageError::io(std::move(got).error())};
  if (*got < 8 || load_le32(head) != kAuditEntryMarker) return false;
  const std::uint32_t length = load_le32(head + 4);
  // Bounds the length before the buffer is sized from it, so damaged bytes cannot ask for a huge
  // allocation.
  if (length < kAuditEntryLengthBase || length - kAuditEntryLengthBase > kAuditMaxDetail) return false;
  // The length counts from the length field, not the marker, hence the 4. With size 300 and offset
  // 200, an entry may have a length of at most 96.
  if (size - offset - 4 < length) return false;

  // The length field plus the rest: time, sequence, event, detail length, detail, tag.
  out.mac_message.resize(length);
  std::memcpy(out.mac_message.data(), head + 4, 4);
  const std::span<std::uint8_t> rest(out.mac_message.data() + 4, length - 4);
  got = file.read(offset + 8, rest);
  if (!got.ok()) return Err{StorageError::io(std::move(got).error())};
  if (*got < rest.size()) return false;
  const std::uint16_t event = load_le16(rest.data() + 16);
  if (event < kAuditFirstEvent || event > kAuditLastEvent) return false;
  const std::uint16_t detail_len = load_le16(rest.data() + 18);
  // The two lengths must agree, which also keeps the detail and tag offsets below within rest. For
  // a detail of 10 bytes, the detail is rest[20..29] and the tag starts at rest[30].
  if (length != detail_len + kAuditEntryLengthBase) return false;

  out.timestamp_ns = load_le64(rest.data());
  out.sequence = load_le64(rest.data() + 8);
  out.event = event;
  out.detail.assign(rest.data() + 20, rest.data() + 20 + detail_len);
  std::memcpy(out.tag.data(), rest.data() + 20 + detail_len, out.tag.size());
  // rest views this same buffer, so the tag and detail have to be copied out before the shrink.
  out.mac_message.resize(detail_len + kAuditEntryFixedFields);
  out.next_offset = offset + 4 + length;
  return true;
}

// Only checks and creates nothing. Generation number 0 is tolerated, but any other number, or a
// malformed name, refuses the new log, so that a fresh chain does not start beside older segments.
Result<void, StorageError> create_new_audit(const std::filesystem::path& live_path) {
  const GenerationListing listing = VIDU_TRY(AuditLog::list_generations(live_path));
  bool rotated = false;
  for (const AuditGeneration& g : listing.generations) rotated = rotated || g.number != 0;
  if (listing.malformed || rotated) {
    return Err{invalid_data_error(
        "cannot create a new audit log while retained or malformed rotated generations remain")};
  }
  return {};
}

Result<UniqueFd, StorageError> write_segment_header(const std::filesystem::path& path,
                                                    const AuditSegmentHeader& header) {
  // A failed create returns before the cleanup further down, which therefore only runs on a file
  // made by this call.
  auto created = create_new_file(path, true);
  if (!created.ok()) return Err{StorageError::io(std::move(created).error())};
  UniqueFd fd = std::move(*created);
  const auto bytes = header.encode();
  // The lambda catches the early returns of VIDU_TRY, so that a failed write or flush reaches the
  // cleanup. The contents are flushed before the directory, so a durable name refers to a complete
  // header.
  auto written = [&]() -> Result<void, IoError> {
    VIDU_TRY(write_all(fd.get(), bytes));
    VIDU_TRY(full_flush(fd.get()));
    return sync_parent_dir(path);
  }();
  if (written.ok()) return fd;
  // The file is ours: remove it again and make its absence durable.
  fd.reset();
  // The directory is synced even when the removal fails; if both fail, the removal's error is the
  // one reported.
  auto cleanup = [&]() -> Result<void, IoError> {
    auto removed = audit_fs::remove_if_regular(path);
    auto synced = sync_parent_dir(path);
    if (!removed.ok()) return removed;
    return synced;
  }();
  if (!cleanup.ok()) {
    return Err{StorageError::io(IoError::make(
        IoError::Kind::Other, fmt::format("audit header creation failed ({}); cleanup also failed ({})",
                                          written.error().message(), cleanup.error().message())))};
  }
  return Err{StorageError::io(std::move(written).error())};
}

// Answers an empty optional, not an error, when auditing is disabled or there is no data path.
Result<std::optional<AuditLog>, StorageError> AuditLog::open_for_database(const AuditOpenRequest& request,
                                                                          const SecretKey32& audit_key) {
  if (!request.enabled || request.data_path.empty()) return std::optional<AuditLog>();
  const std::filesystem::path live = audit_log_path(request.data_path);
  // Runs before the existence test, so that the choice between opening and creating is made on the
  // settled files.
  VIDU_TRY(recover_rotation(live, audit_key));
  auto found = path_try_exists(live);
  if (!found.ok()) return Err{StorageError::io(std::move(found).error())};
  // An existing log must then already carry a version 2 header, and a new one is created with
  // version 2.
  const bool requires_v2 = (request.key_file_flags & kKeyFileFlagAuthPolicy) != 0;
  if (*found) {
    return std::optional<AuditLog>(
        VIDU_TRY(open_segments(live, request.file_id, audit_key, request.settings, requires_v2)));
  }
  const std::uint32_t version = requires_v2 || request.v1_required ? kAuditVersion2 : kAuditVersion1;
  return std::optional<AuditLog>(
      VIDU_TRY(start_new(live, request.file_id, audit_key, request.settings, version)));
}

Result<AuditLog, StorageError> AuditLog::start_new(const std::filesystem::path& live_path,
                                                   std::uint64_t file_id, const SecretKey32& audit_key,
                                                   const AuditSettings& settings, std::uint32_t version) {
  if (settings.max_rotated_files == 0) return Err{max_rotated_zero()};
  VIDU_TRY(recover_rotation(live_path, audit_key));
  auto image = path_try_exists(audit_upgrade_image_path(live_path));
  if (!image.ok()) return Err{StorageError::io(std::move(image).error())};
  if (*image) return Err{invalid_data_error("an incomplete audit upgrade exists beside the new audit path")};
  VIDU_TRY(create_new_audit(live_path));
  AuditSegmentHeader header;
  header.version = version;
  header.file_id = file_id;
  header.created_ns = audit_now_ns();

  auto s = std::make_unique<State>();
  s->live_file = VIDU_TRY(write_segment_header(live_path, header));
  s->live_path = live_path;
  s->segment_bytes = settings.segment_bytes;
  s->max_rotated_files = settings.max_rotated_files;
  // The log holds its own copy of the key, which close() clears; the caller's key is untouched.
  s->audit_key = audit_key.clone();
  s->file_id = file_id;
  s->live_created_ns = header.created_ns;
  s->version = version;
  // Until first_entry_written() is called, close() deletes the log again.
  s->created_by_open = true;
  return AuditLog(std::move(s));
}

Result<AuditLog, StorageError> AuditLog::open_segments(const std::filesystem::path& live_path,
                                                       std::uint64_t file_id, const SecretKey32& audit_key,
                                                       const AuditSettings& settings, bool require_v2) {
  if (settings.max_rotated_files == 0) return Err{max_rotated_zero()};
  VIDU_TRY(recover_rotation(live_path, audit_key));
  VIDU_TRY(check_audit_upgrade_image(live_path));

  auto opened = open_regular_file(live_path, true);
  if (!opened.ok()) {
    return Err{StorageError::io(std::move(opened).error().about(fmt::format("audit log '{}'", live_path.string())))};
  }
  UniqueFd fd = std::move(*opened);
  const AuditSegmentHeader header = VIDU_TRY(read_audit_header(fd.get()));
  VIDU_TRY(header.check());
  // A log belonging to another database is refused before its entries are scanned or its tail is
  // cut.
  if (header.file_id != file_id) return Err{StorageError::key_file_mismatch()};
  if (require_v2 && header.version != kAuditVersion2) {
    return Err{invalid_data_error("audit-log downgrade detected: this database requires a v2 audit header")};
  }

  // Scan the entries; tags are not checked here.
  auto length = file_length(fd.get());
  if (!length.ok()) return Err{StorageError::io(std::move(length).error())};
  const std::uint64_t size = *length;
  AuditFileReader reader(fd.get());
  AuditEntry entry;
  std::uint64_t count = 0, last_sequence = 0, offset = kAuditHeaderSize, end = kAuditHeaderSize;
  Tag32 last_tag = header.chain_start();
  // offset may skip over damage, but end moves only past a complete entry. If entries stop at 200
  // and the next good one starts at 260, the search resumes from 201, finds 260, and end lands
  // after that entry, so the damaged gap stays in the file. Searching from offset + 1 guarantees
  // progress.
  while (offset < size) {
    if (VIDU_TRY(read_entry(reader, offset, size, entry))) {
      ++count;
      last_sequence = entry.sequence;
      last_tag = entry.tag;
      offset = end = entry.next_offset;
      continue;
    }
    const auto next = VIDU_TRY(find_next_entry_marker(reader, offset + 1, size));
    if (!next) break;
    offset = *next;
  }

  // A torn tail: a few stray bytes, or the start of an entry that never completed.
  if (end < size) {
    // Fewer than 4 bytes cannot hold a marker, so with end at 200 a size of 203 is cut back to
    // 200. A longer tail is cut only if it begins with the marker; any other bytes are kept as
    // they are.
    bool torn = size - end < 4;
    if (!torn) {
      std::uint8_t marker[4];
      auto got = reader.read(end, marker);
      if (!got.ok()) return Err{StorageError::io(std::move(got).error())};
      torn = *got == 4 && load_le32(marker) == kAuditEntryMarker;
    }
    if (torn) {
      if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) return Err{os_error()};
      auto flushed = full_flush(fd.get());
      if (!flushed.ok()) return Err{StorageError::io(std::move(flushed).error())};
    }
  }
  VIDU_TRY(seek_end(fd.get()));

  // An empty live segment says nothing about earlier numbers, and restarting at 1 would repeat
  // sequences already used in rotated segments.
  if (count == 0) {
    // Resume the numbering from the newest rotated generation that holds entries.
    const GenerationListing listing = VIDU_TRY(list_generations(live_path));
    if (!listing.complete()) {
      return Err{invalid_data_error("audit generations are missing, malformed, or non-contiguous")};
    }
    AuditSegmentHeader newer = header;
    // Starts at 1 because newer already holds the live header, and walks towards older segments.
    // If generation 1 is empty and generation 2 ends at sequence 41, the next append gets 42; if
    // none holds entries, it gets 1.
    for (std::size_t i = 1; i < listing.generations.size(); ++i) {
      const SegmentVerification older = VIDU_TRY(verify_segment_file(listing.generations[i].path, audit_key));
      if (!older.chain_valid || older.header.file_id != file_id) {
        return Err{invalid_data_error("cannot resume sequence from an invalid audit predecessor")};
      }
      // The link is checked only between two version 2 segments; where either is version 1, the
      // seed is not compared.
      if (newer.version == kAuditVersion2 && older.header.version == kAuditVersion2 &&
          newer.seed != older.tip) {
        return Err{invalid_data_error("audit predecessor seed does not match the older segment tip")};
      }
      if (older.last_sequence) {
        last_sequence = *older.last_sequence;
        break;
      }
      newer = older.header;
    }
  }

  auto s = std::make_unique<State>();
  s->live_path = live_path;
  s->segment_bytes = settings.segment_bytes;
  s->max_rotated_files = settings.max_rotated_files;
  s->audit_key = audit_key.clone();
  s->last_tag = last_tag;
  s->last_sequence = last_sequence;
  s->live_entry_count = count;
  s->file_id = file_id;
  s->live_created_ns = header.created_ns;
  // A header declaring 12 entries where 9 were found gives 3. A lower declared count gives 0
  // instead of wrapping, and is normal after a crash, since append writes the count after the
  // entry.
  s->declared_shortfall = header.declared_entry_count > count ? header.declared_entry_count - count : 0;
  s->live_file = std::move(fd);
  s->version = header.version;
  return AuditLog(std::move(s));
}

// Writes one entry and flushes it before returning success. An oversized detail or an exhausted
// counter is refused without disabling the writer; an unfinished recovery or rotation, or a failed
// rollback, disables it.
Result<void, StorageError> AuditLog::append(std::uint16_t event, std::span<const std::uint8_t> detail) {
  VIDU_ASSERT(s_ && !s_->closed, "append on an open audit log");
  VIDU_ASSERT(event >= kAuditFirstEvent && event <= kAuditLastEvent, "audit event codes are 1 to 8");
  State& s = *s_;
  if (s.unavailable) {
    return Err{invalid_data_error(
        "audit writer is unavailable after an incomplete append or rotation; reopen the database")};
  }
  if (detail.size() > kAuditMaxDetail) {
    return Err{StorageError::io(
        IoError::make(IoError::Kind::InvalidInput, "audit entry detail exceeds 65535 bytes"))};
  }
  if (s.last_sequence == kU64Max) return Err{invalid_data_error("audit sequence number overflow")};
  if (auto recovered = recover_rotation(s.live_path, s.audit_key); !recovered.ok()) {
    s.unavailable = true;
    return recovered;
  }
  const auto no_live_file = [] {
    return invalid_data_error("audit writer has no live file; reopen the database");
  };
  if (!s.live_file) {
    s.unavailable = true;
    return Err{no_live_file()};
  }
  auto end = seek_end(s.live_file.get());
  if (!end.ok()) {
    s.unavailable = true;
    return Err{std::move(end).error()};
  }
  // The size is tested before writing, so a segment may exceed the limit by part of its last
  // entry: with a limit of 1000 and the end at 990, the entry still goes here and the next append
  // rotates. Requiring an entry stops an empty segment from being rotated when the limit is
  // smaller than its header.
  if (s.live_entry_count > 0 && *end >= s.segment_bytes) {
    if (auto rotated = rotate(); !rotated.ok()) {
      s.unavailable = true;
      return rotated;
    }
  }
  if (s.live_entry_count == kU64Max) return Err{invalid_data_error("audit entry count overflow")};

  const std::uint64_t sequence = s.last_sequence + 1;
  // s.last_tag is read after any rotation, so the entry chains onto the segment it is written to.
  const EncodedAuditEntry encoded =
      encode_audit_entry(s.audit_key, s.last_tag, audit_now_ns(), sequence, event, detail);
  if (!s.live_file) return Err{no_live_file()};
  const int fd = s.live_file.get();
  const std::uint64_t position = VIDU_TRY(seek_end(fd));
  auto written = [&]() -> Result<void, IoError> {
    VIDU_TRY(write_all(fd, encoded.bytes));
    return full_flush(fd);
  }();
  if (!written.ok()) {
    // position was taken after any rotation and marks the end before this entry. When the cut
    // succeeds, file and state both match the time before the call, so the append can be retried
    // with the same sequence.
    auto undone = cut_back(fd, position);
    if (undone.ok()) return Err{StorageError::io(std::move(written).error())};
    s.unavailable = true;
    return Err{StorageError::io(IoError::make(
        IoError::Kind::Other, fmt::format("audit append failed ({}); rollback also failed ({})",
                                          written.error().message(), undone.error().message())))};
  }
  s.last_sequence = sequence;
  s.last_tag = encoded.tag;
  ++s.live_entry_count;
  // The declared count is not authenticated and rides on the next append's flush.
  std::uint8_t count[8];
  store_le64(count, s.live_entry_count);
  // pwrite leaves the file position alone. The entry is already durable, so a failure here still
  // reports success for this append and only blocks later ones.
  if (::pwrite(fd, count, sizeof count, kAuditHeaderDeclaredCountOffset) !=
      static_cast<ssize_t>(sizeof count)) {
    s.unavailable = true;
  }
  return {};
}

// append does not clear this flag itself, so the owner must call this once the log is to be kept;
// otherwise close() removes it.
void AuditLog::first_entry_written() { s_->created_by_open = false; }

// Safe to repeat, and does nothing on a moved-from log. The State stays allocated with closed set,
// so a later append fails its assertion.
void AuditLog::close() {
  if (!s_ || s_->closed) return;
  State& s = *s_;
  if (s.created_by_open) {
    // This open made the log and the database never came up: leave nothing behind.
    s.live_file.reset();
    (void)recover_rotation(s.live_path, s.audit_key);
    // Deletes in the reverse of the listing's order. Errors are ignored throughout this cleanup
    // because close() has no way to report them.
    if (auto listing = list_generations(s.live_path); listing.ok()) {
      for (auto g = listing->generations.rbegin(); g != listing->generations.rend(); ++g) {
        (void)audit_fs::unlink(g->path);
      }
    }
    const std::filesystem::path work = audit_rotation_work_path(s.live_path);
    if (auto w = path_try_exists(work); w.ok() && *w) (void)discard_rotation_work(s.live_path, work);
    (void)sync_parent_dir(s.live_path);
  }
  // Comes after the cleanup, because recover_rotation above still needs the key.
  s.audit_key.clear();
  s.live_file.reset();
  s.closed = true;
}

}  // namespace viduvurar::storage
