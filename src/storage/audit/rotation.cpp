// Rotation of the live audit segment and the recovery of an interrupted one.
//
// A rotation parks every generation g in the work directory W under
// "generation-{g}", moves W/"new" (a fresh segment) to the live name, and
// publishes each parked g below the retention as g + 1. It is bracketed by
// two records in W: "prepared" before the first rename and "committed" once
// the new layout is durable. Recovery rolls a committed rotation forward
// (deleting the parked generations beyond the retention) and a prepared one
// back; a W without records is discarded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "storage/audit/audit_log.hpp"
#include "storage/audit/file_ops.hpp"
#include "storage/crypto/random.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace fsops = audit_fs;

namespace {

using audit_fs::invalid_data;

// The names a rotation may leave in the work directory besides the parked generations. Those are
// left out on purpose: a "generation-{g}" file still present makes the removal of the directory
// fail instead of being deleted with it.
constexpr const char* kStagingNames[] = {"new", "prepared", "prepared.tmp", "committed", "committed.tmp"};

std::filesystem::path staging_path(const std::filesystem::path& work, std::uint32_t generation) {
  return work / fmt::format("generation-{}", generation);
}

// Parses the generation number of a directory entry named F + "." + digits,
// or reports that the name is not of that shape (ignored) or malformed.
enum class NameShape { Ignored, Generation, Malformed };
// With the base "db.reduvez-audit", the suffix ".12" yields generation 12, while ".upgrade" and
// ".1a" are ignored because they are not all digits. The suffixes ".0", ".01" and ".4294967296"
// are malformed: generation 0 is the live name itself, a leading zero would give one number two
// spellings, and the last does not fit 32 bits. `number` has a meaning for the caller only when
// Generation is returned.
NameShape parse_generation_name(std::string_view name, std::string_view base, std::uint32_t& number) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.') {
    return NameShape::Ignored;
  }
  const std::string_view digits = name.substr(base.size() + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return NameShape::Ignored;
  }
  if (digits.size() > 1 && digits[0] == '0') return NameShape::Malformed;  // not canonical decimal
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || number == 0) return NameShape::Malformed;
  return NameShape::Generation;
}

// Fails with "unexpected audit rotation artifact: {}" at the first entry of
// `work` that `allowed` does not accept.
template <class Allowed>
Result<void, IoError> require_only(const std::filesystem::path& work, Allowed allowed) {
  DIR* dir = ::opendir(work.c_str());
  if (dir == nullptr) return Err{IoError::from_errno(errno)};
  Result<void, IoError> result;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = Err{IoError::from_errno(errno)};
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || allowed(name)) continue;
    result =
        Err{invalid_data(fmt::format("unexpected audit rotation artifact: {}", (work / e->d_name).native()))};
    break;
  }
  ::closedir(dir);
  return result;
}

// Checking before rmdir turns a leftover into an error that names the offending file.
Result<void, IoError> require_empty_work_dir(const std::filesystem::path& work) {
  return require_only(work, [](std::string_view) { return false; });
}

Result<void, IoError> remove_staging_files(const std::filesystem::path& work) {
  for (const char* name : kStagingNames) VIDU_TRY(fsops::remove_if_regular(work / name));
  return {};
}

// Removes the (empty) work directory and makes that durable.
Result<void, IoError> remove_work_dir(const std::filesystem::path& live, const std::filesystem::path& work) {
  VIDU_TRY(require_empty_work_dir(work));
  if (::rmdir(work.c_str()) != 0) return Err{IoError::from_errno(errno)};
  return sync_parent_dir(live);
}

Result<void, IoError> sync_both(const std::filesystem::path& live, const std::filesystem::path& work) {
  VIDU_TRY(sync_parent_dir(live));
  return fsops::sync_dir(work);
}

// Checks that the committed layout is fully in place before deleting anything, then removes the
// parked generations beyond the retention. With generations 0, 1, 2 and a retention of 2, the live
// directory must hold exactly 0, 1 and 2 (the new segment, old 0 and old 1), and the parked old 2
// is deleted. It can be repeated after an interruption, since a parked file beyond the retention
// may already be gone.
Result<void, IoError> finish_committed_rotation(const std::filesystem::path& live,
                                                const std::filesystem::path& work, const RotationRecord& r) {
  if (!VIDU_TRY(path_try_exists(live)) || VIDU_TRY(path_try_exists(work / "new"))) {
    return Err{invalid_data("committed audit rotation is missing its live successor")};
  }
  VIDU_TRY(fsops::check_regular(live));
  auto listed = AuditLog::list_generations(live);
  if (!listed.ok()) {
    return Err{
        invalid_data(fmt::format("cannot inspect committed audit rotation: {}", listed.error().message()))};
  }
  // Both lists are compared position by position: the listing is sorted by number, and the
  // record's generations ascend, so `expected` ascends too.
  std::vector<std::uint32_t> expected{0};
  for (std::uint32_t g : r.generations) {
    if (g < r.retention) expected.push_back(g + 1);
  }
  std::vector<std::uint32_t> found;
  for (const AuditGeneration& g : listed->generations) found.push_back(g.number);
  if (listed->malformed || found != expected) {
    return Err{invalid_data("committed audit generations do not match the authenticated rotation record")};
  }
  for (const AuditGeneration& g : listed->generations) VIDU_TRY(fsops::check_regular(g.path));
  // A retained generation must no longer be parked. This loop finishes before the next one starts,
  // so a failed check leaves the parked files untouched.
  for (std::uint32_t g : r.generations) {
    if (g < r.retention && VIDU_TRY(path_try_exists(staging_path(work, g)))) {
      return Err{invalid_data(fmt::format("committed audit generation {} was not published", g))};
    }
  }
  for (std::uint32_t g : r.generations) {
    if (g >= r.retention) VIDU_TRY(fsops::remove_if_regular(staging_path(work, g)));
  }
  return sync_both(live, work);
}

// Takes the work directory apart in an order that keeps a crash recoverable. The "prepared" record
// goes first and its removal is synced, because a "prepared" left alone would make recovery roll
// back although old generations may already be deleted.
Result<void, IoError> clean_up_rotation_work(const std::filesystem::path& live,
                                             const std::filesystem::path& work) {
  for (const char* name : {"prepared", "prepared.tmp", "committed.tmp"})
    VIDU_TRY(fsops::remove_if_regular(work / name));
  VIDU_TRY(fsops::sync_dir(work));
  // Anything besides the commit record stops the cleanup here, while that record still exists to
  // describe the state.
  VIDU_TRY(require_only(work, [](std::string_view name) { return name == "committed"; }));
  // The commit marker goes last: a crash before this point rolls forward again.
  VIDU_TRY(fsops::remove_if_regular(work / "committed"));
  VIDU_TRY(fsops::sync_dir(work));
  return remove_work_dir(live, work);
}

}  // namespace

// Relies on the listing being sorted: each number must equal its index. Numbers 0, 1, 2 pass, 0, 2
// fails at index 1, and a missing live segment fails at index 0.
bool GenerationListing::complete() const {
  if (malformed || generations.empty()) return false;
  for (std::size_t i = 0; i < generations.size(); ++i) {
    if (generations[i].number != i) return false;
  }
  return true;
}

// Collects the live segment as generation 0 and every sibling named live + "." + number. Odd names
// and files that are not regular do not fail the call; they set `malformed`, and the callers
// decide what that means. Errors are kept for a directory that cannot be read.
Result<GenerationListing, StorageError> AuditLog::list_generations(const std::filesystem::path& live_path) {
  const auto io = [](IoError e) { return StorageError::io(std::move(e)); };
  GenerationListing listing;
  auto live = path_try_exists(live_path);
  if (!live.ok()) return Err{io(std::move(live).error())};
  if (*live) listing.generations.push_back({live_path, 0});

  const std::string base = live_path.filename().native();
  if (base.empty()) return Err{io(invalid_data("audit log path has no file name"))};
  // A bare file name has an empty parent path, which opendir would not accept, so the current
  // directory is used.
  const std::filesystem::path dir_path = live_path.has_parent_path() ? live_path.parent_path() : ".";
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return Err{StorageError::io_errno(errno)};
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // Saved first because closedir may overwrite errno.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Err{StorageError::io_errno(err)};
      break;
    }
    std::uint32_t number = 0;
    const NameShape shape = parse_generation_name(e->d_name, base, number);
    if (shape == NameShape::Ignored) continue;
    if (shape == NameShape::Malformed) {
      listing.malformed = true;
      continue;
    }
    struct stat st;
    // Links are not followed, so a symbolic link bearing a generation's name counts as malformed
    // even when it points to a regular file.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::closedir(dir);
      return Err{StorageError::io_errno(err)};
    }
    if (!S_ISREG(st.st_mode)) {
      listing.malformed = true;
      continue;
    }
    listing.generations.push_back({dir_path / e->d_name, number});
  }
  // readdir promises no order; both the duplicate search below and complete() need ascending
  // numbers.
  std::sort(listing.generations.begin(), listing.generations.end(),
            [](const AuditGeneration& a, const AuditGeneration& b) { return a.number < b.number; });
  const auto dup =
      std::unique(listing.generations.begin(), listing.generations.end(),
                  [](const AuditGeneration& a, const AuditGeneration& b) { return a.number == b.number; });
  if (dup != listing.generations.end()) {
    listing.malformed = true;
    listing.generations.erase(dup, listing.generations.end());
  }
  return listing;
}

// Without an undo failure the original error passes through with its kind intact. With one, both
// messages are joined in a single Io (other) error, so the original kind survives only in the
// text.
StorageError combine_rollback_error(StorageError step, std::optional<IoError> undo) {
  if (!undo) return step;
  return StorageError::io(IoError::make(
      IoError::Kind::Other,
      fmt::format("audit rotation failed ({}); rollback also failed ({})", step.message(), undo->message())));
}

// For a work directory in which no generation is parked. The live log must exist before anything
// is deleted, since its absence means that segments did move. A parked generation found despite
// this is not deleted; it makes the final removal fail.
Result<void, IoError> discard_rotation_work(const std::filesystem::path& live_path,
                                            const std::filesystem::path& work) {
  if (!VIDU_TRY(path_try_exists(live_path))) {
    return Err{invalid_data("audit rotation work exists but the live log is missing")};
  }
  VIDU_TRY(fsops::check_regular(live_path));
  VIDU_TRY(remove_staging_files(work));
  return remove_work_dir(live_path, work);
}

// Shared by rotate() and recovery, so a cleanup cut short is completed by the same steps on the
// next recovery.
Result<void, IoError> roll_forward_rotation(const std::filesystem::path& live_path,
                                            const std::filesystem::path& work, const RotationRecord& record) {
  VIDU_TRY(finish_committed_rotation(live_path, work, record));
  return clean_up_rotation_work(live_path, work);
}

// The place of the new segment tells how far the rotation got. It takes the live name after all
// generations are parked and before any is published, so if W/"new" still exists, nothing was
// published. Otherwise the published generations are parked again first, which brings both cases
// to the same restoring step. Nothing is overwritten knowingly: each move is preceded by a check
// of what exists.
Result<void, IoError> roll_back_rotation(const std::filesystem::path& live_path,
                                         const std::filesystem::path& work, const RotationRecord& record) {
  const std::filesystem::path fresh = work / "new";
  std::vector<std::uint32_t> descending(record.generations.rbegin(), record.generations.rend());
  // S(g) is where generation g is parked; T(g) is where it stood before the rotation.
  const auto S = [&](std::uint32_t g) { return staging_path(work, g); };
  const auto T = [&](std::uint32_t g) { return generation_path(live_path, g); };
  if (VIDU_TRY(path_try_exists(fresh))) {
    // The new segment never took the live name: put back what was parked.
    VIDU_TRY(fsops::check_regular(fresh));
    for (std::uint32_t g : descending) {
      const bool parked = VIDU_TRY(path_try_exists(S(g)));
      const bool in_place = VIDU_TRY(path_try_exists(T(g)));
      // Exactly one of the two places must hold the generation. Both would mean that a rename
      // overwrites a segment, neither that one is lost.
      if (parked == in_place) {
        return Err{invalid_data(fmt::format("ambiguous audit rotation staging state for generation {}", g))};
      }
      if (parked) {
        VIDU_TRY(fsops::check_regular(S(g)));
        VIDU_TRY(fsops::rename(S(g), T(g)));
      } else {
        VIDU_TRY(fsops::check_regular(T(g)));
      }
    }
  } else {
    // The new segment may hold the live name and generations may be published.
    for (std::uint32_t g : descending) {
      // Generations at or beyond the retention are never published, so they must still be parked,
      // which the restoring loop below checks. With generations 0, 1, 2 and a retention of 2, this
      // loop skips 2, then moves live.2 back to generation-1 and live.1 back to generation-0.
      if (g >= record.retention || VIDU_TRY(path_try_exists(S(g)))) continue;
      const std::filesystem::path published = T(g + 1);
      if (!VIDU_TRY(path_try_exists(published))) {
        return Err{invalid_data(fmt::format("missing published audit generation {}", g + 1))};
      }
      VIDU_TRY(fsops::check_regular(published));
      VIDU_TRY(fsops::rename(published, S(g)));
    }
    if (!VIDU_TRY(path_try_exists(live_path))) {
      return Err{invalid_data("published audit successor is missing during rollback")};
    }
    VIDU_TRY(fsops::check_regular(live_path));
    // This comes after all published generations are parked again. If "new" reappeared earlier, a
    // repeated rollback would take the branch above and mistake a published generation, such as
    // old 0 at live.1, for generation 1 in its original place.
    VIDU_TRY(fsops::rename(live_path, fresh));
    for (std::uint32_t g : descending) {
      // The parked file must exist and its old name must be free, because rename would silently
      // replace a file there.
      if (!VIDU_TRY(path_try_exists(S(g))) || VIDU_TRY(path_try_exists(T(g)))) {
        return Err{invalid_data(fmt::format("cannot restore audit generation {}", g))};
      }
      VIDU_TRY(fsops::check_regular(S(g)));
      VIDU_TRY(fsops::rename(S(g), T(g)));
    }
  }
  VIDU_TRY(fsops::remove_if_regular(fresh));
  VIDU_TRY(sync_both(live_path, work));
  VIDU_TRY(remove_staging_files(work));
  return remove_work_dir(live_path, work);
}

// Chooses the direction from the two records alone. Both are read and authenticated before
// anything is changed, so an unreadable or altered record stops recovery with the files as they
// were.
Result<void, StorageError> AuditLog::recover_rotation(const std::filesystem::path& live_path,
                                                      const SecretKey32& audit_key) {
  const auto io = [](IoError e) { return Err{StorageError::io(std::move(e))}; };
  const std::filesystem::path work = audit_rotation_work_path(live_path);
  struct stat st;
  // lstat does not follow links, so a link at this path is refused below as not being a directory.
  // ENOENT means that no rotation is pending.
  if (::lstat(work.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err{StorageError::io_errno(errno)};
  }
  if (!S_ISDIR(st.st_mode)) return io(invalid_data("audit rotation work path is not a directory"));
  auto prepared = read_rotation_record(work / "prepared", kAuditRecordPreparedTag, audit_key);
  if (!prepared.ok()) return io(std::move(prepared).error());
  auto committed = read_rotation_record(work / "committed", kAuditRecordCommittedTag, audit_key);
  if (!committed.ok()) return io(std::move(committed).error());

  Result<void, IoError> settled;
  if (*prepared && *committed) {
    // Both records are written from one RotationRecord, so any difference means that they do not
    // belong to the same rotation.
    if (**prepared != **committed)
      return io(invalid_data("audit rotation prepared and committed records disagree"));
    settled = roll_forward_rotation(live_path, work, **committed);
  } else if (*committed) {
    // The "prepared" record is deleted first during cleanup, so a lone "committed" is an ordinary
    // interrupted cleanup.
    settled = roll_forward_rotation(live_path, work, **committed);
  } else if (*prepared) {
    settled = roll_back_rotation(live_path, work, **prepared);
  } else {
    // No generation is moved before "prepared" is written, and "committed" is the last record
    // removed, so without records there is nothing to move in either direction.
    settled = discard_rotation_work(live_path, work);
  }
  if (!settled.ok()) return io(std::move(settled).error());
  return {};
}

// Prepares everything in the work directory, moves the files, commits, then switches the writer.
// Failures before the moves discard the work directory, failures during them roll back, and after
// the commit the rotation stands even if the cleanup returns an error.
Result<void, StorageError> AuditLog::rotate() {
  State& s = *s_;
  const auto io = [](IoError e) { return StorageError::io(std::move(e)); };
  // The outgoing segment must be durable before a successor is chained to its last tag.
  if (auto flushed = full_flush(s.live_file.get()); !flushed.ok()) return Err{io(std::move(flushed).error())};

  AuditSegmentHeader header;
  header.version = s.version;
  header.file_id = s.file_id;
  header.created_ns = audit_now_ns();
  // Links the segments: the first entry of the new one is chained to the last tag of the old one.
  // A version 1 header keeps its zero seed, so its chain starts afresh.
  if (s.version == kAuditVersion2) header.seed = s.last_tag;

  const std::filesystem::path& live = s.live_path;
  const std::filesystem::path work = audit_rotation_work_path(live);
  // mkdir also acts as a guard: it fails with EEXIST if the work directory of an earlier rotation
  // is still there.
  if (::mkdir(work.c_str(), 0700) != 0) return Err{StorageError::io_errno(errno)};
  if (auto synced = sync_parent_dir(live); !synced.ok()) return Err{io(std::move(synced).error())};

  // Nothing has moved yet: a failure only has to remove the work directory.
  const auto abandon = [&](StorageError error) {
    (void)discard_rotation_work(live, work);
    return Err{std::move(error)};
  };
  if (auto fresh = write_segment_header(work / "new", header); !fresh.ok())
    return abandon(std::move(fresh).error());
  auto listed = list_generations(live);
  if (!listed.ok()) {
    auto discarded = discard_rotation_work(live, work);
    return Err{
        combine_rollback_error(std::move(listed).error(),
                               discarded.ok() ? std::nullopt : std::optional<IoError>(discarded.error()))};
  }
  // Each generation g moves to g + 1 and recovery expects numbers without gaps, so a set such as
  // 0, 2 is refused while nothing has moved.
  if (!listed->complete()) {
    return abandon(
        audit_fs::invalid_data_error("audit generations are missing, malformed, or non-contiguous"));
  }
  RotationRecord record;
  record.rotation_id = random_u64();
  record.created_ns = audit_now_ns();
  record.retention = s.max_rotated_files;
  for (const AuditGeneration& g : listed->generations) record.generations.push_back(g.number);
  if (auto written = write_rotation_record(work / "prepared", kAuditRecordPreparedTag, record, s.audit_key);
      !written.ok()) {
    return abandon(io(std::move(written).error()));
  }

  UniqueFd next_live;
  // The lambda gives VIDU_TRY a place to return to, so every failure among the moves reaches the
  // single rollback below.
  auto moved = [&]() -> Result<void, IoError> {
    // Parking all generations first frees every name, so no publication can land on an occupied
    // one. With generations 0 and 1 and a retention of 2: live goes to generation-0, live.1 to
    // generation-1, "new" to live, then generation-0 to live.1 and generation-1 to live.2.
    for (std::uint32_t g : record.generations)
      VIDU_TRY(fsops::rename(generation_path(live, g), staging_path(work, g)));
    VIDU_TRY(fsops::rename(work / "new", live));
    for (std::uint32_t g : record.generations) {
      if (g < record.retention) VIDU_TRY(fsops::rename(staging_path(work, g), generation_path(live, g + 1)));
    }
    // Opened before the commit, so that a failure here can still be rolled back.
    next_live = VIDU_TRY(open_regular_file(live, true));
    if (::lseek(next_live.get(), 0, SEEK_END) < 0) return Err{IoError::from_errno(errno)};
    // The renames must be durable before the commit record exists; otherwise a crash could keep
    // the record but lose the layout it vouches for.
    VIDU_TRY(sync_both(live, work));
    return write_rotation_record(work / "committed", kAuditRecordCommittedTag, record, s.audit_key);
  }();
  if (!moved.ok()) {
    // Closed before the rollback, which renames this file back to "new" and deletes it.
    next_live.reset();
    auto undone = roll_back_rotation(live, work, record);
    return Err{combine_rollback_error(io(std::move(moved).error()),
                                      undone.ok() ? std::nullopt : std::optional<IoError>(undone.error()))};
  }

  // Committed: the writer moves to the new segment; numbering continues.
  s.live_file = std::move(next_live);
  // For version 2 this is the seed, hence the old last tag again; for version 1 it is zeros.
  s.last_tag = header.chain_start();
  s.live_entry_count = 0;
  s.live_created_ns = header.created_ns;
  // The writer's state is already switched, so an error from here leaves it on the new segment,
  // with the cleanup left to the next recovery.
  if (auto finished = roll_forward_rotation(live, work, record); !finished.ok()) {
    return Err{io(std::move(finished).error())};
  }
  return {};
}

}  // namespace viduvurar::storage
