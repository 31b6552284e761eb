// The two small authenticated files that journal an audit rotation inside
// its work directory: "prepared" (tag AUDROT01), written before any segment
// moves, and "committed" (tag AUDROTC1), whose durable arrival commits the
// rotation. Layout, little-endian, n generations:
//   8-byte tag | u32 version 1 | u64 rotation id | u64 created ns |
//   u32 retention | u32 n | n x u32 generations | HMAC-SHA256 (audit key)
// over everything before it. The file is exactly 68 + 4n bytes, at most 16 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

struct RotationRecord {
  std::uint64_t rotation_id = 0;
  std::uint64_t created_ns = 0;
  std::uint32_t retention = 0;             // max_rotated_files when the rotation ran (at least 1)
  std::vector<std::uint32_t> generations;  // 0, 1, 2, ... as they were before the rotation

  bool operator==(const RotationRecord&) const = default;
};

// Writes the record through "<path>.tmp" (created exclusively, flushed),
// renamed over `path`, then flushes the directory. A temporary file left by
// a failure stays for the work-directory clean-up to remove.
Result<void, IoError> write_rotation_record(const std::filesystem::path& path, std::string_view tag,
                                            const RotationRecord& record, const SecretKey32& audit_key);

// The record at `path`, none when nothing is there, or the first failed
// check (InvalidData with its own text). A symbolic link is an error.
Result<std::optional<RotationRecord>, IoError> read_rotation_record(const std::filesystem::path& path,
                                                                    std::string_view expected_tag,
                                                                    const SecretKey32& audit_key);

}  // namespace viduvurar::storage
