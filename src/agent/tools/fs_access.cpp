/*
 * Opens paths through one of two routes and hands the result out as a move-only descriptor that
 * closes itself. open_no_symlinks tries the openat2 system call first and turns to the walk when
 * that answers ENOSYS or EPERM; a process-wide flag remembers ENOSYS, so later calls skip the
 * attempt. Failures come back as errno values, which errno_text makes readable.
 */
#include "agent/tools/fs_access.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace viduvurar::agent {
namespace {

// Cleared once the kernel answers that it has no openat2.
std::atomic<bool> g_have_openat2{true};

Result<FileDescriptor, int> open_with_openat2(const std::string& path, int flags, unsigned mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL when no file can be created, so the mode is passed
  // on only with O_CREAT.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
    if (errno != EINTR) return Err{errno};
  }
}

int openat_retry(int dirfd, const char* name, int flags, unsigned mode) {
  while (true) {
    const int fd = ::openat(dirfd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The walk: "/" then every component with O_NOFOLLOW; a link met anywhere
// is ELOOP (an O_PATH open of a link gives the link itself, so that case
// is caught by its type).
Result<FileDescriptor, int> open_by_walk(const std::string& path, int flags, unsigned mode) {
  if (path.empty() || path[0] != '/') return Err{EINVAL};
  FileDescriptor dir(openat_retry(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir) return Err{errno};
  // For "/a/b", the first round takes "a" and moves pos to 3; the second takes "b", finds nothing
  // behind it and opens it with the caller's flags.
  std::size_t pos = 1;
  std::string name;
  while (true) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    const std::size_t end = path.find('/', pos);
    name.assign(path, pos, end == std::string::npos ? std::string::npos : end - pos);
    std::size_t next = end == std::string::npos ? path.size() : end;
    while (next < path.size() && path[next] == '/') ++next;
    const bool last = next >= path.size();
    if (name.empty()) {  // the path is "/" itself (or ends in separators)
      if (!last) return Err{EINVAL};
      FileDescriptor fd(openat_retry(dir.get(), ".", flags | O_CLOEXEC, mode));
      if (!fd) return Err{errno};
      return fd;
    }
    if (last) {
      FileDescriptor fd(openat_retry(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd) return Err{errno};
      struct stat st {};
      if ((flags & O_PATH) && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) return Err{ELOOP};
      return fd;
    }
    FileDescriptor sub(openat_retry(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!sub) return Err{errno};
    struct stat st {};
    if (::fstat(sub.get(), &st) != 0) return Err{errno};
    if (S_ISLNK(st.st_mode)) return Err{ELOOP};
    if (!S_ISDIR(st.st_mode)) return Err{ENOTDIR};
    // The move closes the parent's descriptor, so a deep path does not pile up open ones.
    dir = std::move(sub);
    pos = next;
  }
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  // Without this test, a self-move would close the descriptor and keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string, int> canonical_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return Err{errno};
  return std::string(resolved.get());
}

Result<FileDescriptor, int> open_no_symlinks(const std::string& path, int flags, unsigned mode,
                                             bool force_walk) {
  // Relaxed order is enough: the flag guards no other data, and a stale true costs one more
  // refused call.
  if (!force_walk && g_have_openat2.load(std::memory_order_relaxed)) {
    auto r = open_with_openat2(path, flags, mode);
    if (r.ok()) return r;
    // Kernels without openat2, and sandboxes that refuse unknown system
    // calls, answer ENOSYS (or EPERM): the walk gives the same guarantee.
    if (r.error() == ENOSYS) g_have_openat2.store(false, std::memory_order_relaxed);
    // EPERM leaves the flag set, as it may concern this one file; the next call tries openat2
    // again.
    if (r.error() != ENOSYS && r.error() != EPERM) return r;
  }
  return open_by_walk(path, flags, mode);
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so its return value is
  // what gets copied.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

}  // namespace viduvurar::agent
