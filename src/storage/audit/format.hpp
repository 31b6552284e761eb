// The audit log's bytes: file names, the 64-byte segment header, the entry
// encoding and its chained HMAC-SHA256 tag, the recognition of entries and
// of the entry marker when reading, the event codes and the decoding and
// display of entry details.
//
// An entry of n detail bytes (n <= 65535) occupies n + 60 bytes:
//   u32 marker | u32 length (n + 56) | u64 time ns | u64 sequence |
//   u16 event | u16 n | detail | 32-byte tag
// tag = HMAC-SHA256(audit key, previous tag || bytes from length through detail).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

// ---------------------------------------------------------------------------
// File names (all derived from the data path as given).

// The live segment: data path + ".reduvez-audit".
std::filesystem::path audit_log_path(const std::filesystem::path& data_path);
// The upgrade image: live path + ".upgrade".
std::filesystem::path audit_upgrade_image_path(const std::filesystem::path& live_path);
// The rotation work directory: live path + ".rotation-work".
std::filesystem::path audit_rotation_work_path(const std::filesystem::path& live_path);
// Generation g: the live path itself for 0, live path + "." + g otherwise.
std::filesystem::path generation_path(const std::filesystem::path& live_path, std::uint32_t generation);

// Nanoseconds since the Unix epoch from the system clock; 0 before the epoch.
std::uint64_t audit_now_ns();

// ---------------------------------------------------------------------------
// Events and details.

enum class AuditEvent : std::uint16_t {
  DatabaseCreated = 1,
  DatabaseOpened = 2,
  DatabaseClosed = 3,
  PassphraseChanged = 4,
  KeyBackupExported = 5,
  BackupCreated = 6,
  CompactionPerformed = 7,
  IntegrityCheckPerformed = 8,
};

// "Database created" ... "Integrity check performed" for codes 1 to 8; empty otherwise.
std::string_view audit_event_name(std::uint16_t code);

// A detail decoded for display.
struct AuditDetail {
  struct None {};
  struct Created {
    bool legacy_chacha20_request;
    bool pbkdf2;
  };
  struct Path {
    std::string path;
  };
  struct Count {
    std::uint32_t errors;
  };
  struct Raw {
    std::vector<std::uint8_t> bytes;
  };
  std::variant<None, Created, Path, Count, Raw> value;

  std::string display() const;
};

AuditDetail decode_audit_detail(std::uint16_t event, std::span<const std::uint8_t> detail);

// The detail of "Database created": the cipher request (always 0 when
// creating) and the KDF byte.
std::array<std::uint8_t, 2> created_detail(std::uint8_t kdf);
// The detail of events 5 to 7: u16 byte count, then the path's bytes as the
// system spells them; a path of more than 65535 bytes is refused (invalid
// input "audit path detail exceeds 65535 bytes").
Result<std::vector<std::uint8_t>, IoError> audit_path_detail(const std::filesystem::path& path);
// The detail of event 8: the error count cut to 32 bits.
std::array<std::uint8_t, 4> integrity_detail(std::uint64_t errors);

// ---------------------------------------------------------------------------
// Segment header.

struct AuditSegmentHeader {
  std::uint32_t magic = kAuditMagic;
  std::uint32_t version = kAuditVersion2;
  std::uint64_t file_id = 0;
  std::uint64_t created_ns = 0;
  std::uint64_t declared_entry_count = 0;
  Tag32 seed{};  // version 2: the predecessor's tip; version 1: zeros, never read

  std::array<std::uint8_t, kAuditHeaderSize> encode() const;
  static AuditSegmentHeader decode(std::span<const std::uint8_t, kAuditHeaderSize> bytes);
  // The value the segment's first entry chains to: the seed (version 2) or zeros.
  Tag32 chain_start() const;
  // Magic (InvalidMagic), then version 1 or 2 (UnsupportedVersion).
  Result<void, StorageError> check() const;
};

// ---------------------------------------------------------------------------
// Reading.

// Positional reads of one file through a 64 KiB window, so that a scan of
// many small entries costs few system calls. Interrupted reads are retried.
class AuditFileReader {
 public:
  explicit AuditFileReader(int fd) : fd_(fd) {}

  // Copies up to out.size() bytes at `offset`; fewer only at the end of the file.
  Result<std::size_t, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out);

 private:
  bool fill(std::uint64_t offset, IoError& error);
  int fd_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::size_t window_len_ = 0;
};

// One recognised entry. The vectors are reused when an entry is read into an
// existing value.
struct AuditEntry {
  std::uint64_t timestamp_ns = 0;
  std::uint64_t sequence = 0;
  std::uint16_t event = 0;
  std::vector<std::uint8_t> detail;
  Tag32 tag{};
  std::vector<std::uint8_t> mac_message;  // the n + 24 bytes from the length field through the detail
  std::uint64_t next_offset = 0;          // the offset just past the entry
};

// The lowest offset p >= start with p + 4 <= size holding the entry marker.
Result<std::optional<std::uint64_t>, StorageError> find_next_entry_marker(AuditFileReader& file,
                                                                          std::uint64_t start,
                                                                          std::uint64_t size);

// The tag of an entry chained to `previous`.
Tag32 audit_entry_tag(const SecretKey32& key, const Tag32& previous,
                      std::span<const std::uint8_t> mac_message);
// Whether `tag` is the chained tag of the message, compared in constant time.
bool audit_entry_mac(const SecretKey32& key, const Tag32& previous, std::span<const std::uint8_t> mac_message,
                     const Tag32& tag);

// The full bytes of a new entry (marker through tag) and its tag.
struct EncodedAuditEntry {
  std::vector<std::uint8_t> bytes;
  Tag32 tag;
};
EncodedAuditEntry encode_audit_entry(const SecretKey32& key, const Tag32& previous,
                                     std::uint64_t timestamp_ns, std::uint64_t sequence, std::uint16_t event,
                                     std::span<const std::uint8_t> detail);

// Reads the 64-byte header at offset 0 (a short file is UnexpectedEof "failed to fill whole buffer").
Result<AuditSegmentHeader, StorageError> read_audit_header(int fd);

}  // namespace viduvurar::storage
