#include "storage/io/mmap_io.hpp"

#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/panic.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

static_assert(sizeof(std::size_t) == 8, "the file backend needs a 64-bit address space");

StorageError last_error() { return StorageError::io_errno(errno); }

Result<std::uint64_t, StorageError> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err{last_error()};
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, StorageError> set_file_len(int fd, std::uint64_t len) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Err{last_error()};
  return {};
}

std::uint8_t* map_file(int fd, std::uint64_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// Writes `iov` (adjacent runs starting at `offset`) whole, resuming after
// short writes and interruptions.
Result<void, StorageError> pwritev_all(int fd, std::uint64_t offset, struct iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    if (n == 0)
      return Err{StorageError::io(IoError::make(IoError::Kind::Other, "failed to write whole buffer"))};
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

StorageError past_end() {
  return StorageError::io(IoError::make(IoError::Kind::UnexpectedEof, "read past end of mapping"));
}

}  // namespace

MmapPageIo::MmapPageIo(UniqueFd fd, std::uint8_t* map, std::size_t map_len) noexcept
    : map_(map), map_len_(map_len), file_len_(map_len), fd_(std::move(fd)) {}

MmapPageIo::~MmapPageIo() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

Result<std::unique_ptr<MmapPageIo>, StorageError> MmapPageIo::open(UniqueFd fd) {
  const std::uint64_t size = VIDU_TRY(file_size(fd.get()));
  const std::uint64_t len = std::max(size, kMinMappedFileLen);
  if (len > kMaxIoOffset) {
    return Err{StorageError::io(
        IoError::make(IoError::Kind::InvalidInput, "I/O range exceeds the addressable byte range"))};
  }
  if (size < kMinMappedFileLen) VIDU_TRY(set_file_len(fd.get(), kMinMappedFileLen));
  std::uint8_t* map = map_file(fd.get(), len);
  if (map == nullptr) return Err{last_error()};
  return std::unique_ptr<MmapPageIo>(new MmapPageIo(std::move(fd), map, len));
}

Result<void, StorageError> MmapPageIo::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t end = VIDU_TRY(io_range_end(offset, out.size()));
  std::shared_lock guard(lock_);
  if (file_len_ < end) return Err{past_end()};
  if (!out.empty()) std::memcpy(out.data(), map_ + offset, out.size());
  return {};
}

std::unique_lock<std::shared_mutex> MmapPageIo::lock_exclusive() {
  exclusive_waiting_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock guard(lock_);
  exclusive_waiting_.fetch_sub(1, std::memory_order_relaxed);
  return guard;
}

bool MmapPageIo::with_mapped_frames(std::span<const std::uint64_t> offsets, LentFramesUse use) {
  VIDU_ASSERT(offsets.size() <= kMaxLentFrames, "at most kMaxLentFrames frames are lent at once");
  // A lend holds the mapping for tens of microseconds, and threads that scan
  // side by side could keep it held without a gap: while a write waits, the
  // caller reads instead (short holds, as any read).
  if (exclusive_waiting_.load(std::memory_order_relaxed) > 0) return false;
  std::array<const std::uint8_t*, kMaxLentFrames> frames;
  std::shared_lock guard(lock_);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const auto end = io_range_end(offsets[i], kPageFrameSize);
    frames[i] = end.ok() && *end <= file_len_ ? map_ + offsets[i] : nullptr;
  }
  use(LentFrames(frames.data(), offsets.size()));
  return true;
}

Result<void, StorageError> MmapPageIo::apply_write(std::uint64_t end,
                                                   std::span<const WriteSegment> segments) {
  for (;;) {
    {
      const auto guard = lock_exclusive();
      if (file_len_ >= end) {
        // Segments in the caller's order; adjacent ones go out in one call.
        struct iovec iov[IOV_MAX];
        std::size_t i = 0;
        while (i < segments.size()) {
          const std::uint64_t start = segments[i].offset;
          std::uint64_t next = start;
          int count = 0;
          while (i < segments.size() && segments[i].offset == next && count < IOV_MAX) {
            if (segments[i].len != 0) {
              iov[count++] = {const_cast<std::uint8_t*>(segments[i].data), segments[i].len};
            }
            next += segments[i].len;
            ++i;
          }
          if (count > 0) VIDU_TRY(pwritev_all(fd_.get(), start, iov, count));
        }
        return {};
      }
    }
    VIDU_TRY(grow_to(end));
  }
}

Result<void, StorageError> MmapPageIo::grow_to(std::uint64_t end) {
  {
    std::shared_lock guard(lock_);
    if (file_len_ >= end) return {};  // another writer grew it
  }
  std::lock_guard resize(resize_lock_);
  const auto guard = lock_exclusive();
  if (file_len_ >= end) return {};
  const std::uint64_t size = VIDU_TRY(file_size(fd_.get()));
  return remap_locked(std::max(end, size));
}

Result<void, StorageError> MmapPageIo::remap_locked(std::uint64_t new_len) {
  VIDU_TRY(io_range_end(new_len, 0));
  if (new_len != 0 && new_len == file_len_) return {};

  // Keep the object valid through the change with a one-byte placeholder.
  void* placeholder = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (placeholder == MAP_FAILED) return Err{last_error()};
  const std::uint64_t old_len = file_len_;
  ::munmap(map_, map_len_);
  map_ = static_cast<std::uint8_t*>(placeholder);
  map_len_ = 1;
  file_len_ = 0;

  auto install = [&](std::uint8_t* map, std::uint64_t len) {
    ::munmap(map_, map_len_);
    map_ = map;
    map_len_ = len;
    file_len_ = len;
  };
  auto resized = [&]() -> Result<void, StorageError> {
    VIDU_TRY(set_file_len(fd_.get(), new_len));
    if (new_len == 0) return {};
    std::uint8_t* map = map_file(fd_.get(), new_len);
    if (map == nullptr) return Err{last_error()};
    install(map, new_len);
    return {};
  }();
  if (!resized.ok()) {
    // Map whatever length the file has now, so the object stays usable.
    auto size = file_size(fd_.get());
    if (size.ok() && *size > 0) {
      if (std::uint8_t* map = map_file(fd_.get(), *size); map != nullptr) install(map, *size);
    }
    // A growth the address space cannot map would leave the file unusable
    // (and unopenable): give it back its old length and mapping.
    if (file_len_ == 0 && old_len != 0 && (!size.ok() || *size > old_len) &&
        set_file_len(fd_.get(), old_len).ok()) {
      if (std::uint8_t* map = map_file(fd_.get(), old_len); map != nullptr) install(map, old_len);
    }
  }
  return resized;
}

Result<void, StorageError> MmapPageIo::set_len(std::uint64_t new_len) {
  std::lock_guard resize(resize_lock_);
  const auto guard = lock_exclusive();
  return remap_locked(new_len);
}

Result<std::uint64_t, StorageError> MmapPageIo::len() {
  std::lock_guard resize(resize_lock_);
  return file_size(fd_.get());
}

Result<void, StorageError> MmapPageIo::flush_mapping() {
  // Every write went through the descriptor, so flushing the file covers
  // them; the read-only mapping holds nothing to write back.
#if defined(__linux__)
  if (flushed_once_.load(std::memory_order_acquire)) {
    // The file's data, its length and block map (what reads of the data
    // need), but not its timestamps: one journal commit fewer per sync.
    int r;
    do {
      r = ::fdatasync(fd_.get());
    } while (r != 0 && errno == EINTR);
    if (r != 0) return Err{last_error()};
    return {};
  }
#endif
  auto flushed = full_flush(fd_.get());
  if (!flushed.ok()) return Err{StorageError::io(std::move(flushed).error())};
  flushed_once_.store(true, std::memory_order_release);
  return {};
}

Result<void, StorageError> MmapPageIo::sync() {
  {
    std::shared_lock guard(lock_);
    if (file_len_ != 0) return flush_mapping();
  }
  std::lock_guard resize(resize_lock_);
  std::shared_lock guard(lock_);
  if (file_len_ != 0) return flush_mapping();
  auto flushed = full_flush(fd_.get());
  if (!flushed.ok()) return Err{StorageError::io(std::move(flushed).error())};
  return {};
}

}  // namespace viduvurar::storage
