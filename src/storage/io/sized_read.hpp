// Reads that report how much of a file there was: an open of a regular file
// that also gives its length (the fstat that checks the file type serves
// both), and a positional read that stops at the end of the file instead of
// failing. With them a reader of a small side file pays one open, one fstat
// and one read where it would otherwise ask for the length again and read
// piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.hpp"
#include "storage/error.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::storage {

// A regular file open for reading and its length when it was opened.
struct SizedFile {
  UniqueFd fd;
  std::uint64_t length = 0;
};

// open_regular_file(path, false) (fs.hpp) with the file's length.
Result<SizedFile, IoError> open_regular_file_sized(const std::filesystem::path& path);

// Reads up to out.size() bytes at `offset` (interrupted and short reads
// continued) and returns how many there were before the end of the file.
Result<std::size_t, IoError> read_up_to_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace viduvurar::storage
