#include "storage/io/key_file_io.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace viduvurar::storage {

namespace {

constexpr std::uint32_t kKeyMaterialMode = 0600;

StorageError size_error(std::string text) {
  return StorageError::io(IoError::make(IoError::Kind::InvalidData, std::move(text)));
}

template <std::size_t N>
struct ExactRead {
  std::array<std::uint8_t, N> bytes{};
  std::uint32_t mode = 0;
};

// Reads exactly N bytes from the regular file at path, or fails naming the
// size it found; the permission bits come from the same lookup as the size.
// A file that cannot be opened or read is named with `label` and its path,
// since the caller usually asked for something else (a database).
template <std::size_t N>
Result<ExactRead<N>, StorageError> read_exact(std::string_view label, const std::filesystem::path& path) {
  const auto failed = [&](IoError e) {
    return StorageError::io(std::move(e).about(fmt::format("{} '{}'", label, path.string())));
  };
  auto fd = open_regular_file(path, false);
  if (!fd) return Err{failed(std::move(fd).error())};
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return Err{failed(IoError::from_errno(errno))};
  if (static_cast<std::uint64_t>(st.st_size) != N) {
    return Err{size_error(fmt::format("{} has incorrect size: expected {} bytes, found {}", path.string(), N,
                                      static_cast<std::uint64_t>(st.st_size)))};
  }
  ExactRead<N> out;
  out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  std::uint8_t* bytes = out.bytes.data();
  std::size_t got = 0;
  // One byte more than expected tells a file that grew while it was read.
  std::uint8_t extra = 0;
  while (true) {
    const bool want_extra = got == N;
    const ssize_t n = want_extra ? ::read(fd->get(), &extra, 1) : ::read(fd->get(), bytes + got, N - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{failed(IoError::from_errno(errno))};
    }
    if (n == 0) break;
    if (want_extra) {
      return Err{size_error(fmt::format("{} changed size while it was being read", path.string()))};
    }
    got += static_cast<std::size_t>(n);
  }
  if (got != N) return Err{size_error(fmt::format("{} changed size while it was being read", path.string()))};
  return out;
}

Result<AtomicWriteOutcome, StorageError> replace(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes) {
  // Key material: never readable by anyone but the owner, whatever the mode
  // of the file being replaced.
  auto outcome = atomic_write_file(path, bytes, kKeyMaterialMode);
  if (!outcome) return Err{StorageError::io(std::move(outcome).error())};
  return std::move(outcome).value();
}

}  // namespace

Result<KeyFileBytes, StorageError> read_key_file_bytes(const std::filesystem::path& path) {
  return VIDU_TRY(read_exact<kKeyFileLen>("key file", path)).bytes;
}

Result<KeyFileImage, StorageError> read_key_file_image(const std::filesystem::path& path) {
  ExactRead<kKeyFileLen> read = VIDU_TRY(read_exact<kKeyFileLen>("key file", path));
  return KeyFileImage{read.bytes, read.mode};
}

Result<KeyBackupBytes, StorageError> read_key_backup_bytes(const std::filesystem::path& path) {
  return VIDU_TRY(read_exact<kKeyBackupLen>("key backup", path)).bytes;
}

Result<void, StorageError> create_key_file(const std::filesystem::path& path, const KeyFile& key_file) {
  const KeyFileBytes bytes = key_file.encode();
  auto created = create_key_file(path, std::span<const std::uint8_t>(bytes));
  if (!created) return Err{StorageError::io(std::move(created).error())};
  return {};
}

Result<AtomicWriteOutcome, StorageError> write_key_file(const std::filesystem::path& path,
                                                        const KeyFile& key_file) {
  const KeyFileBytes bytes = key_file.encode();
  return replace(path, bytes);
}

Result<AtomicWriteOutcome, StorageError> write_key_backup(const std::filesystem::path& path,
                                                          const KeyBackupBytes& backup) {
  return replace(path, backup);
}

}  // namespace viduvurar::storage
