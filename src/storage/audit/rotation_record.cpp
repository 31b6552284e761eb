/*
 * Stores and loads the authenticated records that mark the stages of an audit rotation. A record
 * is an 8-byte tag, version, rotation id, creation time, retention, generation count and the
 * generation numbers, followed by an HMAC over all of these. Writing builds the record in memory
 * and puts it in place by renaming a flushed temporary file. Reading bounds the size, checks the
 * structure, then the HMAC, and only then fills in a RotationRecord. Both directions use the same
 * fixed offsets, so a change to the layout must be made in both.
 */
#include "storage/audit/rotation_record.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bytes.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/format.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

// 8 (tag) + 4 (version) + 8 (id) + 8 (time) + 4 (retention) + 4 (count) = 36; the generation
// numbers start at this offset.
constexpr std::size_t kFieldsSize = 36;  // tag through the generation count

IoError invalid(const char* text) { return IoError::make(IoError::Kind::InvalidData, text); }

// The body includes the tag, so a "prepared" record cannot be turned into a "committed" one by
// changing its first 8 bytes.
Tag32 record_mac(const SecretKey32& key, std::span<const std::uint8_t> body) {
  return hmac_sha256(key.span(), body);
}

}  // namespace

Result<void, IoError> write_rotation_record(const std::filesystem::path& path, std::string_view tag,
                                            const RotationRecord& record, const SecretKey32& audit_key) {
  VIDU_ASSERT(tag.size() == 8, "rotation record tags are 8 bytes");
  if (record.generations.size() > 0xFFFFFFFFull)
    return Err{invalid("audit rotation generation list is too large")};
  const std::size_t body_len = kFieldsSize + 4 * record.generations.size();
  // The same as body_len + kMacLen > kAuditRecordMaxSize: a record of exactly the maximum size is
  // accepted, as it is when reading.
  if (body_len >= kAuditRecordMaxSize - kMacLen + 1)
    return Err{invalid("audit rotation record is too large")};

  std::vector<std::uint8_t> bytes(body_len + kMacLen);
  std::memcpy(bytes.data(), tag.data(), 8);
  store_le32(bytes.data() + 8, kAuditRecordVersion);
  store_le64(bytes.data() + 12, record.rotation_id);
  store_le64(bytes.data() + 20, record.created_ns);
  store_le32(bytes.data() + 28, record.retention);
  store_le32(bytes.data() + 32, static_cast<std::uint32_t>(record.generations.size()));
  for (std::size_t i = 0; i < record.generations.size(); ++i) {
    store_le32(bytes.data() + kFieldsSize + 4 * i, record.generations[i]);
  }
  const Tag32 mac = record_mac(audit_key, std::span<const std::uint8_t>(bytes.data(), body_len));
  std::memcpy(bytes.data() + body_len, mac.data(), mac.size());

  std::filesystem::path temp = path;
  // "prepared" becomes "prepared.tmp" and "committed" becomes "committed.tmp", the names that the
  // rotation cleanup knows.
  temp.replace_extension("tmp");
  UniqueFd fd = VIDU_TRY(create_new_file(temp, false));
  VIDU_TRY(write_all(fd.get(), bytes));
  // The contents must be durable before the rename, so that a crash cannot leave the final name on
  // an incomplete record.
  VIDU_TRY(full_flush(fd.get()));
  if (fd.close() != 0 && errno != EINTR) return Err{IoError::from_errno(errno)};
  if (::rename(temp.c_str(), path.c_str()) != 0) return Err{IoError::from_errno(errno)};
  // Makes the rename itself durable, so the caller can rely on the record once this succeeds.
  return sync_parent_dir(path);
}

// An absent file is a normal answer and yields an empty optional. A file that exists but is empty,
// cut short or altered is an error, so a damaged record is never taken for a missing one.
Result<std::optional<RotationRecord>, IoError> read_rotation_record(const std::filesystem::path& path,
                                                                    std::string_view expected_tag,
                                                                    const SecretKey32& audit_key) {
  auto opened = open_regular_file(path, false);
  if (!opened.ok()) {
    if (opened.error().kind() == IoError::Kind::Os && opened.error().os_code() == ENOENT) {
      return std::optional<RotationRecord>();
    }
    return Err{std::move(opened).error()};
  }
  const UniqueFd fd = std::move(*opened);
  const std::uint64_t size = VIDU_TRY(file_length(fd.get()));
  if (size > kAuditRecordMaxSize) return Err{invalid("audit rotation record is not a bounded regular file")};

  // Read to the end, but never past one byte more than the bound.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == bytes.size()) {
      if (bytes.size() > kAuditRecordMaxSize)
        return Err{invalid("audit rotation record is not a bounded regular file")};
      // Reached when the file turns out longer than its reported length. Growth stops at one byte
      // past the bound, enough to detect an oversized file.
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kAuditRecordMaxSize + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + len, bytes.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno)};
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > kAuditRecordMaxSize) return Err{invalid("audit rotation record is not a bounded regular file")};
  bytes.resize(len);

  // Must precede the loads at fixed offsets below.
  if (len < kAuditRecordFixedSize) return Err{invalid("audit rotation record is truncated")};
  if (std::memcmp(bytes.data(), expected_tag.data(), 8) != 0) {
    return Err{invalid("audit rotation record has invalid magic")};
  }
  if (load_le32(bytes.data() + 8) != kAuditRecordVersion)
    return Err{invalid("audit rotation record has unknown version")};
  const std::uint32_t n = load_le32(bytes.data() + 32);
  // The count is not yet authenticated, so it must match the actual length exactly before it sizes
  // anything. The 64-bit product matters: a count of 0x40000000 times 4 would wrap to 0 in 32
  // bits.
  if (static_cast<std::uint64_t>(len) != kAuditRecordFixedSize + 4ull * n) {
    return Err{invalid("audit rotation record has inconsistent generation count")};
  }
  const std::size_t body_len = len - kMacLen;
  const Tag32 mac = record_mac(audit_key, std::span<const std::uint8_t>(bytes.data(), body_len));
  if (!ct_eq_32(mac.data(), bytes.data() + body_len)) {
    return Err{invalid("audit rotation record authentication failed")};
  }
  RotationRecord record;
  record.rotation_id = load_le64(bytes.data() + 12);
  record.created_ns = load_le64(bytes.data() + 20);
  record.retention = load_le32(bytes.data() + 28);
  if (record.retention == 0) return Err{invalid("audit rotation record has zero retention")};
  record.generations.resize(n);
  // An empty list is invalid as well, since a rotation always includes the live segment,
  // generation 0.
  bool contiguous = n > 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    record.generations[i] = load_le32(bytes.data() + kFieldsSize + 4ull * i);
    // Each number is its index: 0, then every predecessor plus one.
    if (record.generations[i] != i) contiguous = false;
  }
  if (!contiguous) return Err{invalid("audit rotation record has an invalid generation list")};
  return std::optional<RotationRecord>(std::move(record));
}

}  // namespace viduvurar::storage
