/*
 * Defines the byte form of audit segments in both directions: file names, the segment header,
 * chained entries and their event details, plus a buffered reader and a scan for entry markers.
 * Integers are stored little-endian. Each entry's tag is computed over the previous tag, so a
 * writer starts from the header's chain_start() and passes the tag returned by one
 * encode_audit_entry call into the next. Decoding a header does not validate it; check() has to be
 * called separately.
 */
#include "storage/audit/format.hpp"

#include <fcntl.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/bytes.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::size_t kReaderWindow = 64 * 1024;

// Indexed by event code; slot 0 only keeps events 1 to 8 in line.
constexpr std::array<std::string_view, 9> kEventNames = {
    "",
    "Database created",
    "Database opened",
    "Database closed",
    "Passphrase changed",
    "Key backup exported",
    "Backup created",
    "Compaction performed",
    "Integrity check performed",
};

// U8_NEXT moves i past each sequence and yields a negative c for an ill-formed one. The int32 cast
// holds because the one caller has already matched the length to a 16-bit prefix.
bool valid_utf8(std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::filesystem::path with_suffix(const std::filesystem::path& base, std::string_view suffix) {
  std::filesystem::path p = base;
  // `+=` extends the file name itself, where `/=` would make the suffix a child path.
  p += suffix;
  return p;
}

}  // namespace

std::filesystem::path audit_log_path(const std::filesystem::path& data_path) {
  return with_suffix(data_path, kAuditLogSuffix);
}

std::filesystem::path audit_upgrade_image_path(const std::filesystem::path& live_path) {
  return with_suffix(live_path, kAuditUpgradeSuffix);
}

std::filesystem::path audit_rotation_work_path(const std::filesystem::path& live_path) {
  return with_suffix(live_path, kAuditRotationWorkSuffix);
}

std::filesystem::path generation_path(const std::filesystem::path& live_path, std::uint32_t generation) {
  if (generation == 0) return live_path;
  // Generation 2 of `x.log` is `x.log.2`, without leading zeros.
  return with_suffix(live_path, fmt::format(".{}", generation));
}

std::uint64_t audit_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string_view audit_event_name(std::uint16_t code) {
  return code < kEventNames.size() ? kEventNames[code] : std::string_view();
}

std::string AuditDetail::display() const {
  struct Visitor {
    std::string operator()(const None&) const { return {}; }
    std::string operator()(const Created& c) const {
      const char* kdf = c.pbkdf2 ? "PBKDF2-HMAC-SHA256" : "Argon2id";
      if (c.legacy_chacha20_request)
        return fmt::format("legacy ChaCha20 request recorded; effective AES-256-CTR, {}", kdf);
      return fmt::format("AES-256-CTR, {}", kdf);
    }
    std::string operator()(const Path& p) const { return p.path; }
    std::string operator()(const Count& c) const {
      if (c.errors == 0) return "no errors";
      if (c.errors == 1) return "1 error";
      return fmt::format("{} errors", c.errors);
    }
    std::string operator()(const Raw& r) const { return fmt::format("{} undecoded bytes", r.bytes.size()); }
  };
  return std::visit(Visitor{}, value);
}

// Has no error result: a detail whose shape does not fit its event is kept whole as Raw.
AuditDetail decode_audit_detail(std::uint16_t event, std::span<const std::uint8_t> detail) {
  const auto raw = [&] { return AuditDetail{AuditDetail::Raw{{detail.begin(), detail.end()}}}; };
  switch (event) {
    case 1:
      if (detail.size() == 2 && detail[0] <= 1 && detail[1] <= 1) {
        return AuditDetail{AuditDetail::Created{detail[0] == 1, detail[1] == 1}};
      }
      return raw();
    case 5:
    case 6:
    case 7: {
      // The size test comes first so that the subtraction cannot wrap. The detail 02 00 2F 61 has
      // size 4 and prefix 2, which equals 4 - 2, so it decodes to the path `/a`.
      if (detail.size() < 2 || load_le16(detail.data()) != detail.size() - 2) return raw();
      const auto path = detail.subspan(2);
      if (!valid_utf8(path)) return raw();
      return AuditDetail{AuditDetail::Path{std::string(path.begin(), path.end())}};
    }
    case 8:
      if (detail.size() == 4) return AuditDetail{AuditDetail::Count{load_le32(detail.data())}};
      return raw();
    default:
      // Events 2 to 4 land here, as do unknown codes, which also become None when their detail is
      // empty.
      if (detail.empty()) return AuditDetail{AuditDetail::None{}};
      return raw();
  }
}

// A kdf above 1 would be stored but read back as Raw, since decoding accepts only 0 and 1.
std::array<std::uint8_t, 2> created_detail(std::uint8_t kdf) { return {0, kdf}; }

Result<std::vector<std::uint8_t>, IoError> audit_path_detail(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.size() > kAuditMaxDetail) {
    return Err{IoError::make(IoError::Kind::InvalidInput, "audit path detail exceeds 65535 bytes")};
  }
  // The native bytes are stored without a UTF-8 check; a path that is not UTF-8 reads back as Raw.
  std::vector<std::uint8_t> out(2 + p.size());
  store_le16(out.data(), static_cast<std::uint16_t>(p.size()));
  std::memcpy(out.data() + 2, p.data(), p.size());
  return out;
}

std::array<std::uint8_t, 4> integrity_detail(std::uint64_t errors) {
  std::array<std::uint8_t, 4> out;
  store_le32(out.data(), static_cast<std::uint32_t>(errors));
  return out;
}

std::array<std::uint8_t, kAuditHeaderSize> AuditSegmentHeader::encode() const {
  // Zeroed first, so a byte that no field covers has a fixed value. The offsets must stay equal to
  // those in decode().
  std::array<std::uint8_t, kAuditHeaderSize> out{};
  store_le32(out.data(), magic);
  store_le32(out.data() + 4, version);
  store_le64(out.data() + 8, file_id);
  store_le64(out.data() + 16, created_ns);
  store_le64(out.data() + kAuditHeaderDeclaredCountOffset, declared_entry_count);
  std::memcpy(out.data() + kAuditHeaderSeedOffset, seed.data(), seed.size());
  return out;
}

AuditSegmentHeader AuditSegmentHeader::decode(std::span<const std::uint8_t, kAuditHeaderSize> bytes) {
  AuditSegmentHeader h;
  h.magic = load_le32(bytes.data());
  h.version = load_le32(bytes.data() + 4);
  h.file_id = load_le64(bytes.data() + 8);
  h.created_ns = load_le64(bytes.data() + 16);
  h.declared_entry_count = load_le64(bytes.data() + kAuditHeaderDeclaredCountOffset);
  std::memcpy(h.seed.data(), bytes.data() + kAuditHeaderSeedOffset, h.seed.size());
  return h;
}

// Version 2 ties the first entry's tag to the seed in the header; for version 1 the seed field is
// ignored.
Tag32 AuditSegmentHeader::chain_start() const { return version == kAuditVersion2 ? seed : Tag32{}; }

Result<void, StorageError> AuditSegmentHeader::check() const {
  // Magic goes first, so a foreign file is reported as such and not as an unsupported version.
  if (magic != kAuditMagic) return Err{StorageError::invalid_magic(kAuditMagic, magic)};
  if (version != kAuditVersion1 && version != kAuditVersion2)
    return Err{StorageError::unsupported_version(version)};
  return {};
}

Result<AuditSegmentHeader, StorageError> read_audit_header(int fd) {
  std::array<std::uint8_t, kAuditHeaderSize> bytes;
  auto read = read_exact_at(fd, 0, bytes);
  if (!read.ok()) return Err{StorageError::io(std::move(read).error())};
  return AuditSegmentHeader::decode(bytes);
}

// Loads the window from `offset`. False means a read error; end of file is true with an empty
// window. The window is emptied before reading, so a failed read cannot leave old bytes filed
// under the new offset.
bool AuditFileReader::fill(std::uint64_t offset, IoError& error) {
  if (window_.size() != kReaderWindow) window_.resize(kReaderWindow);
  window_start_ = offset;
  window_len_ = 0;
  // pread cannot address such an offset and the cast could turn negative, so it counts as end of
  // file.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return true;
  for (;;) {
    const ssize_t n = ::pread(fd_, window_.data(), window_.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      window_len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (errno != EINTR) {
      error = IoError::from_errno(errno);
      return false;
    }
  }
}

// Returns fewer bytes than asked only at end of file, which is not an error. Bytes already in the
// window are served without rereading, so later changes to the file may go unseen.
Result<std::size_t, IoError> AuditFileReader::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    // The first test keeps the subtraction from wrapping. With a full window at 0, reading 28
    // bytes at 65520 copies 16, refills at 65536 and copies the other 12.
    if (at < window_start_ || at - window_start_ >= window_len_) {
      IoError error;
      if (!fill(at, error)) return Err{std::move(error)};
      if (window_len_ == 0) break;  // end of file
    }
    const std::size_t in_window = static_cast<std::size_t>(at - window_start_);
    const std::size_t take = std::min(window_len_ - in_window, out.size() - done);
    std::memcpy(out.data() + done, window_.data() + in_window, take);
    done += take;
  }
  return done;
}

// Returns the offset of the first marker at or after `start`, or nothing. A match is only a
// candidate, because the same four bytes can occur inside a detail; the entry there still has to
// be recognised.
Result<std::optional<std::uint64_t>, StorageError> find_next_entry_marker(AuditFileReader& file,
                                                                          std::uint64_t start,
                                                                          std::uint64_t size) {
  if (start > size || size - start < 4) return std::optional<std::uint64_t>();
  std::array<std::uint8_t, kAuditMarkerWindow> window;
  std::uint64_t pos = start;
  for (;;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kAuditMarkerWindow, size - pos));
    auto got = file.read(pos, std::span<std::uint8_t>(window.data(), want));
    if (!got.ok()) return Err{StorageError::io(std::move(got).error())};
    const std::size_t len = *got;
    for (std::size_t i = 0; i + 4 <= len; ++i) {
      if (load_le32(window.data() + i) == kAuditEntryMarker) return std::optional<std::uint64_t>(pos + i);
    }
    // Leaving when len is below 4 also keeps `len - 3` positive, so each further pass advances.
    if (len < want || len < 4) return std::optional<std::uint64_t>();  // the file ended early
    // Steps back three bytes so that a marker split across two windows is found. A window of 100
    // bytes at 0 tests offsets 0 to 96, and the next one starts at 97.
    pos += len - 3;
    if (size - pos < 4) return std::optional<std::uint64_t>();
  }
}

// The previous tag is hashed ahead of the message, so altering an earlier entry's tag invalidates
// the one that follows.
Tag32 audit_entry_tag(const SecretKey32& key, const Tag32& previous,
                      std::span<const std::uint8_t> mac_message) {
  HmacSha256 mac(key.span());
  mac.update(previous);
  mac.update(mac_message);
  return mac.finish();
}

bool audit_entry_mac(const SecretKey32& key, const Tag32& previous, std::span<const std::uint8_t> mac_message,
                     const Tag32& tag) {
  return ct_eq_32(audit_entry_tag(key, previous, mac_message), tag);
}

EncodedAuditEntry encode_audit_entry(const SecretKey32& key, const Tag32& previous,
                                     std::uint64_t timestamp_ns, std::uint64_t sequence, std::uint16_t event,
                                     std::span<const std::uint8_t> detail) {
  // The 16-bit length field below relies on this bound.
  VIDU_ASSERT(detail.size() <= kAuditMaxDetail, "audit detail length was checked by the caller");
  EncodedAuditEntry out;
  out.bytes.resize(detail.size() + kAuditEntryOverhead);
  std::uint8_t* p = out.bytes.data();
  store_le32(p, kAuditEntryMarker);
  store_le32(p + 4, static_cast<std::uint32_t>(detail.size() + kAuditEntryLengthBase));
  store_le64(p + 8, timestamp_ns);
  store_le64(p + 16, sequence);
  store_le16(p + 24, event);
  store_le16(p + 26, static_cast<std::uint16_t>(detail.size()));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!detail.empty()) std::memcpy(p + 28, detail.data(), detail.size());
  // The message starts at byte 4 and leaves the marker out. Verification has to pass the same
  // range, or the tags will not match. The fields above must be filled in before the tag is
  // computed.
  const std::span<const std::uint8_t> message(p + 4, detail.size() + kAuditEntryFixedFields);
  out.tag = audit_entry_tag(key, previous, message);
  std::memcpy(p + 28 + detail.size(), out.tag.data(), out.tag.size());
  return out;
}

}  // namespace viduvurar::storage
