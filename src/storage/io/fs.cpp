/*
 * Wraps POSIX calls into file helpers that return errors as values and push written data to stable
 * storage before reporting success. Nearly every open goes through open_checked for existing files
 * or create_new_file for new ones. Writers then run write_all, set any permission bits, and end in
 * flush_and_close, so content and mode are flushed before the descriptor goes. Helpers that add or
 * replace a name finish with a flush of the parent directory, except copy_file_durable, which
 * leaves that to its caller. The only state shared between calls is the counter behind temporary
 * file names.
 */
#include "storage/io/fs.hpp"
#include "storage/io/sized_read.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>

namespace viduvurar::storage {

namespace {

constexpr mode_t kNewFileMode = 0600;
// Strips the file type from st_mode and keeps setuid, setgid and sticky along with the nine access
// bits.
constexpr mode_t kPermissionBits = 07777;

// Reads errno, so it has to run before any other call that could overwrite it.
IoError last_os_error() { return IoError::from_errno(errno); }

IoError not_regular(const std::filesystem::path& path) {
  return IoError::make(IoError::Kind::InvalidData, fmt::format("{} is not a regular file", path.native()));
}

// Runs a system call again while it fails with EINTR.
template <class F>
auto retry_eintr(F&& f) {
  for (;;) {
    auto r = f();
    // errno means something only after a -1, so the callable must report failure as exactly -1.
    if (r != -1 || errno != EINTR) return r;
  }
}

Result<void, IoError> check_os(int r) {
  if (r == -1) return Err{last_os_error()};
  return {};
}

// Opens with close-on-exec, no final symlink and no blocking on special
// files, then refuses anything but a regular file.
// `length`, when given, receives the file's length from the same fstat.
Result<UniqueFd, IoError> open_checked(const std::filesystem::path& path, int flags,
                                       std::uint64_t* length = nullptr) {
  // O_NONBLOCK makes a read-only open of a FIFO return at once instead of waiting for a writer, so
  // the type check below is reached. The mode argument counts only when flags contain O_CREAT.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kNewFileMode));
  if (!fd) return Err{last_os_error()};
  struct stat st;
  // Asking the descriptor instead of the path ties the check to the file actually opened, even if
  // the name is switched meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Err{last_os_error()};
  if (!S_ISREG(st.st_mode)) return Err{not_regular(path)};
  if (length) *length = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// off_t is signed, so a larger value would turn negative in the cast; it is refused as
// InvalidInput instead.
Result<off_t, IoError> to_off_t(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Err{IoError::make(IoError::Kind::InvalidInput, "file offset exceeds the addressable range")};
  }
  return static_cast<off_t>(v);
}

Result<void, IoError> close_checked(UniqueFd& fd) {
  // An interrupted close counts as success: the only caller has already flushed the data, and a
  // second close could hit a descriptor number reused elsewhere.
  if (fd.close() != 0 && errno != EINTR) return Err{last_os_error()};
  return {};
}

// Flush and close: the tail of every durable write.
Result<void, IoError> flush_and_close(UniqueFd& fd) {
  // The flush comes first because a successful close says nothing about the data having reached
  // the disk.
  VIDU_TRY(full_flush(fd.get()));
  return close_checked(fd);
}

// Together with the process id this gives each attempt in the process its own temporary name.
// Relaxed order is enough, since only the uniqueness of the number matters.
std::atomic<std::uint64_t> g_atomic_write_counter{0};

}  // namespace

Result<void, IoError> full_flush(int fd) {
#ifdef F_FULLFSYNC
  // On macOS plain fsync may leave data in the drive's own cache; this request asks the drive to
  // empty it too.
  return check_os(retry_eintr([&] { return ::fcntl(fd, F_FULLFSYNC); }));
#else
  return check_os(retry_eintr([&] { return ::fsync(fd); }));
#endif
}

Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Some systems reject or shorten larger requests. A buffer of 3000000000 bytes is offered as
    // 2147483647 first, then the remaining 852516353 if the first write takes its whole chunk.
    const std::size_t chunk = bytes.size() < static_cast<std::size_t>(INT_MAX) ? bytes.size() : INT_MAX;
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), chunk); });
    if (n < 0) return Err{last_os_error()};
    // Without this exit a write that accepts nothing would repeat forever.
    if (n == 0) return Err{IoError::make(IoError::Kind::Other, "failed to write whole buffer")};
    // A write may take fewer bytes than offered, so only the accepted ones are dropped.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Works on the text alone and ignores trailing and doubled slashes. For "a/b//" end drops to 3,
// the slash is found at 1 and the result is "a"; "a//b" also gives "a", and "/x" gives "/".
std::filesystem::path parent_dir_of(const std::filesystem::path& path) {
  const std::string& p = path.native();
  std::size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  if (end == 0) return ".";  // empty, or the root: no parent
  const std::size_t slash = p.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  std::size_t dir_end = slash;
  while (dir_end > 0 && p[dir_end - 1] == '/') --dir_end;
  if (dir_end == 0) return "/";
  return p.substr(0, dir_end);
}

Result<void, IoError> sync_parent_dir(const std::filesystem::path& path) {
  const std::filesystem::path dir = parent_dir_of(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Err{last_os_error()};
  VIDU_TRY(full_flush(fd.get()));
  fd.reset();
  return {};
}

Result<AtomicWriteOutcome, IoError> atomic_write_file(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::uint32_t permission_mask) {
  std::filesystem::path temp;
  UniqueFd fd;
  // Only EEXIST leads to another attempt, with a fresh number; such a name can be left over from
  // an earlier process with the same id.
  for (unsigned attempt = 0; attempt < kAtomicWriteMaxAttempts && !fd; ++attempt) {
    const std::uint64_t n = g_atomic_write_counter.fetch_add(1, std::memory_order_relaxed);
    temp = fmt::format("{}{}{}.{}", target.native(), kAtomicTempInfix, ::getpid(), n);
    auto created = create_new_file(temp, false);
    if (created.ok()) {
      fd = std::move(*created);
    } else if (created.error().os_code() != EEXIST) {
      return Err{std::move(created).error()};
    }
  }
  if (!fd) {
    return Err{IoError::make(IoError::Kind::AlreadyExists,
                             "could not reserve a unique atomic-write temporary path")};
  }

  // The steps run in a lambda so that every failure, the rename's included, reaches the one
  // cleanup below.
  auto replaced = [&]() -> Result<void, IoError> {
    struct stat st;
    // lstat looks at the link itself, so a symbolic link is refused here; rename would otherwise
    // replace the link and not the file behind it.
    const bool existed = ::lstat(target.c_str(), &st) == 0;
    if (!existed && errno != ENOENT) return Err{last_os_error()};
    if (existed && !S_ISREG(st.st_mode)) return Err{not_regular(target)};
    VIDU_TRY(write_all(fd.get(), bytes));
    if (existed) {
      // With a mask of 0600, a target of 0644 yields 0600 and one of 0400 stays 0400. Without a
      // target the temporary file keeps its 0600.
      const mode_t mode = st.st_mode & kPermissionBits & permission_mask;
      VIDU_TRY(check_os(retry_eintr([&] { return ::fchmod(fd.get(), mode); })));
    }
    // Must precede the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    VIDU_TRY(flush_and_close(fd));
    // The temporary file sits in the target's directory, so the rename stays within one file
    // system and swaps the name in a single step.
    return check_os(::rename(temp.c_str(), target.c_str()));
  }();
  if (!replaced.ok()) {
    fd.reset();
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      const IoError cleanup = last_os_error();
      return Err{
          IoError::make(IoError::Kind::Other,
                        fmt::format("atomic replacement failed ({}); temporary-file cleanup also failed ({})",
                                    replaced.error().message(), cleanup.message()))};
    }
    return Err{std::move(replaced).error()};
  }
  auto dir = sync_parent_dir(target);
  // The new content is already in place, so a failed directory flush travels inside a successful
  // result; callers that need durability must check durable().
  if (!dir.ok()) return AtomicWriteOutcome{std::move(dir).error()};
  return AtomicWriteOutcome{};
}

Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, bool writable) {
  return open_checked(path, writable ? O_RDWR : O_RDONLY);
}

Result<SizedFile, IoError> open_regular_file_sized(const std::filesystem::path& path) {
  SizedFile out;
  out.fd = VIDU_TRY(open_checked(path, O_RDONLY, &out.length));
  return out;
}

Result<UniqueFd, IoError> create_new_file(const std::filesystem::path& path, bool readable) {
  UniqueFd fd(::open(path.c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     kNewFileMode));
  if (!fd) return Err{last_os_error()};
  // The umask may only have narrowed the mode given at open (never widened
  // it); set exactly 0600 so that a umask clearing owner bits cannot leave a
  // key file its owner cannot rewrite.
  if (retry_eintr([&] { return ::fchmod(fd.get(), kNewFileMode); }) != 0) {
    // Saved first, because closing and unlinking may change errno.
    const IoError error = last_os_error();
    fd.reset();
    ::unlink(path.c_str());
    return Err{error};
  }
  return fd;
}

// Returns fewer bytes than asked only when the file ends first. pread leaves the descriptor's file
// position untouched.
Result<std::size_t, IoError> read_up_to_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const off_t at = VIDU_TRY(to_off_t(offset + got));
    const ssize_t n = retry_eintr([&] { return ::pread(fd, out.data() + got, out.size() - got, at); });
    if (n < 0) return Err{last_os_error()};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<void, IoError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (VIDU_TRY(read_up_to_at(fd, offset, out)) < out.size()) {
    return Err{IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer")};
  }
  return {};
}

Result<std::uint64_t, IoError> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err{last_os_error()};
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::vector<std::uint8_t>, IoError> read_regular_file(const std::filesystem::path& path) {
  std::uint64_t length = 0;
  UniqueFd fd = VIDU_TRY(open_checked(path, O_RDONLY, &length));
  std::vector<std::uint8_t> out;
  // The length only sizes the buffer. The loop reads until end of file, so a file that grew or
  // shrank since the open is still returned as read.
  out.reserve(static_cast<std::size_t>(length));
  std::uint8_t buf[kCopyChunkSize];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return Err{last_os_error()};
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<void, IoError> create_store_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  // Truncated only after the descriptor is known to be a regular file.
  UniqueFd fd = VIDU_TRY(open_checked(path, O_WRONLY | O_CREAT));
  VIDU_TRY(check_os(retry_eintr([&] { return ::ftruncate(fd.get(), 0); })));
  VIDU_TRY(write_all(fd.get(), bytes));
  VIDU_TRY(flush_and_close(fd));
  // The open may have created the name, so the directory needs its own flush.
  return sync_parent_dir(path);
}

Result<void, IoError> append_durable(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // O_APPEND makes each write land at the current end of the file. A missing file is an error, as
  // O_CREAT is not given.
  UniqueFd fd = VIDU_TRY(open_checked(path, O_WRONLY | O_APPEND));
  VIDU_TRY(write_all(fd.get(), bytes));
  return flush_and_close(fd);
}

Result<void, IoError> copy_file_durable(const std::filesystem::path& source,
                                        const std::filesystem::path& destination) {
  UniqueFd src = VIDU_TRY(open_regular_file(source, false));
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return Err{last_os_error()};
  UniqueFd dst = VIDU_TRY(create_new_file(destination, false));
  auto copied = [&]() -> Result<void, IoError> {
    std::uint8_t buf[kCopyChunkSize];
    for (;;) {
      const ssize_t n = retry_eintr([&] { return ::read(src.get(), buf, sizeof buf); });
      if (n < 0) return Err{last_os_error()};
      if (n == 0) break;
      VIDU_TRY(write_all(dst.get(), std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))));
    }
    // Set only after the copy, so the destination stays at 0600 while it is being filled, and
    // before the flush, which then covers the mode as well.
    VIDU_TRY(check_os(retry_eintr([&] { return ::fchmod(dst.get(), st.st_mode & kPermissionBits); })));
    return flush_and_close(dst);
  }();
  if (!copied.ok()) {
    dst.reset();
    ::unlink(destination.c_str());
  }
  return copied;
}

Result<bool, IoError> path_try_exists(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent; other failures, such as a directory that may not be searched, are
  // reported because they leave the answer unknown.
  if (errno == ENOENT) return false;
  return Err{last_os_error()};
}

Result<void, IoError> truncate_durable(const std::filesystem::path& path, std::uint64_t length) {
  // Checked before the open, so an unusable length never touches the file. A length beyond the
  // current end extends the file with zero bytes.
  const off_t len = VIDU_TRY(to_off_t(length));
  UniqueFd fd = VIDU_TRY(open_checked(path, O_WRONLY));
  VIDU_TRY(check_os(retry_eintr([&] { return ::ftruncate(fd.get(), len); })));
  return flush_and_close(fd);
}

Result<void, IoError> write_slot_copy(const std::filesystem::path& path, std::uint64_t offset,
                                      std::span<const std::uint8_t, kSlotCopySize> bytes) {
  const off_t at = VIDU_TRY(to_off_t(offset));
  UniqueFd fd = VIDU_TRY(open_checked(path, O_WRONLY));
  // write_all writes at the descriptor's position, so it has to be moved first.
  if (::lseek(fd.get(), at, SEEK_SET) == -1) return Err{last_os_error()};
  VIDU_TRY(write_all(fd.get(), bytes));
  return flush_and_close(fd);
}

Result<void, IoError> create_key_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) {
  UniqueFd fd = VIDU_TRY(create_new_file(path, false));
  auto written = [&]() -> Result<void, IoError> {
    VIDU_TRY(write_all(fd.get(), bytes));
    return flush_and_close(fd);
  }();
  if (!written.ok()) {
    fd.reset();
    ::unlink(path.c_str());
    return written;
  }
  // Unlike atomic_write_file, a failed directory flush counts as failure here: the new file is
  // removed, the removal is flushed if possible, and the first error is returned.
  auto dir = sync_parent_dir(path);
  if (!dir.ok()) {
    ::unlink(path.c_str());
    (void)sync_parent_dir(path);
    return dir;
  }
  return {};
}

Result<void, StorageError> lock_file_exclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  // LOCK_NB turns waiting into EWOULDBLOCK, the one error that means another holder.
  if (errno == EWOULDBLOCK) return Err{StorageError::database_locked()};
  return Err{StorageError::io_errno(errno)};
}

Result<UniqueFd, StorageError> open_data_file(const std::filesystem::path& path, bool create) {
  auto opened = create ? create_new_file(path, true) : open_checked(path, O_RDWR);
  if (!opened.ok()) {
    IoError e = std::move(opened).error();
    // Only the open of an existing file gets the database path added to its error; a failed
    // creation passes on the error as it is.
    if (!create) e = std::move(e).about(fmt::format("database file '{}'", path.string()));
    return Err{StorageError::io(std::move(e))};
  }
  UniqueFd fd = std::move(*opened);
  // The lock is taken before the descriptor is handed out, so a caller never receives an unlocked
  // data file.
  VIDU_TRY(lock_file_exclusive(fd.get()));
  return fd;
}

}  // namespace viduvurar::storage
