// The file tools' own file layer: canonical paths, and opening a path that
// was checked without following any symbolic link on the way.
//
// Why: the file tools decide on a canonical path (every link resolved) that
// it lies inside an allowed root, then open it. Opening by path again would
// follow a link swapped into a component in between (a program the agent
// runs can make one) out of the roots. `open_no_symlinks` refuses every link
// met while opening, so what is opened is what was checked; a canonical path
// holds no link, so a link met means the tree changed (ELOOP).
//
// openat2 with RESOLVE_NO_SYMLINKS where the kernel has it; else a walk from
// "/" with openat and O_NOFOLLOW, component by component.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace viduvurar::agent {

// An owned file descriptor, closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// realpath(3): the absolute path with every link resolved, or errno.
Result<std::string, int> canonical_path(const std::string& path);

// Opens an absolute path refusing symbolic links in every component (ELOOP),
// with `flags` (O_CLOEXEC is added) and `mode` (used with O_CREAT). Errno on
// failure. `force_walk` takes the openat walk even where openat2 exists
// (tests).
Result<FileDescriptor, int> open_no_symlinks(const std::string& path, int flags, unsigned mode = 0,
                                             bool force_walk = false);

// strerror's text for an errno value.
std::string errno_text(int err);

}  // namespace viduvurar::agent
