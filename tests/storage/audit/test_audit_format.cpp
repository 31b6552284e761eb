// The audit log's bytes: names, header, entry encoding and recognition, the
// marker search, and detail decoding and display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "storage/audit/audit_log.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/io/fs.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::storage {
namespace {

using testing_support::TempDir;

// Pins the audit log's byte format by encoding headers, entries and details, then comparing fixed
// offsets, sizes and messages. Entry bytes are placed in a real file and read back through a
// descriptor, because recognition and the marker search work on a file reader with an explicit
// end. Recognising an entry and checking its tag are separate steps, and the cases exercise them
// apart: an entry with a foreign predecessor is still recognised. The fixed key makes the tags
// repeatable.
SecretKey32 test_key() {
  SecretKey32 k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

// A file holding `bytes`, and a reader over it.
struct FileOf {
  // The file name is fixed, so a second FileOf needs its own TempDir.
  FileOf(const TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / "f";
    UniqueFd w = create_new_file(path, false).value();
    EXPECT_TRUE(write_all(w.get(), bytes).ok());
    fd = open_regular_file(path, false).value();
    // This is the end that the reads below are bounded by, so an entry running past it counts as
    // cut short.
    size = bytes.size();
  }
  // Separates two outcomes: a failed read fails the test, while bytes that form no entry quietly
  // give nullopt.
  std::optional<AuditEntry> entry_at(std::uint64_t offset) {
    AuditFileReader reader(fd.get());
    AuditEntry e;
    auto r = AuditLog::read_entry(reader, offset, size, e);
    EXPECT_TRUE(r.ok());
    return r.ok() && *r ? std::optional<AuditEntry>(e) : std::nullopt;
  }
  std::optional<std::uint64_t> marker_from(std::uint64_t start) {
    AuditFileReader reader(fd.get());
    return find_next_entry_marker(reader, start, size).value();
  }
  UniqueFd fd;
  std::uint64_t size = 0;
};

// The 0x5A filler cannot contain the entry marker, so a long detail adds no false hits.
std::vector<std::uint8_t> entry_bytes(std::uint64_t seq, std::uint16_t event, std::size_t detail_len,
                                      const Tag32& previous = {}) {
  const std::vector<std::uint8_t> detail(detail_len, 0x5A);
  return encode_audit_entry(test_key(), previous, 1234, seq, event, detail).bytes;
}

TEST(AuditFormat, FileNames) {
  const std::filesystem::path live = audit_log_path("dir/app.db");
  EXPECT_EQ(live.native(), "dir/app.db.reduvez-audit");
  EXPECT_EQ(audit_upgrade_image_path(live).native(), "dir/app.db.reduvez-audit.upgrade");
  EXPECT_EQ(audit_rotation_work_path(live).native(), "dir/app.db.reduvez-audit.rotation-work");
  // Generation 0 is the live file itself; higher numbers are added as a decimal suffix.
  EXPECT_EQ(generation_path(live, 0), live);
  EXPECT_EQ(generation_path(live, 12).native(), "dir/app.db.reduvez-audit.12");
}

TEST(AuditFormat, HeaderRoundTripAndChecks) {
  AuditSegmentHeader h;
  h.version = 1;
  // Eight different bytes expose a wrong byte order, which a repeated byte would hide.
  h.file_id = 0x0102030405060708;
  h.created_ns = 77;
  h.declared_entry_count = 5;
  h.seed.fill(0xEE);
  const auto bytes = h.encode();
  // The magic 0x41554454 is stored lowest byte first, 54 44 55 41, which reads as "TDUA".
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TDUA");
  EXPECT_EQ(load_le32(bytes.data() + 4), 1u);
  EXPECT_EQ(load_le64(bytes.data() + 8), 0x0102030405060708u);
  EXPECT_EQ(load_le64(bytes.data() + 16), 77u);
  EXPECT_EQ(load_le64(bytes.data() + 24), 5u);
  // The seed fills the header from offset 32 to its end, with no padding after it.
  EXPECT_TRUE(std::all_of(bytes.begin() + 32, bytes.end(), [](std::uint8_t b) { return b == 0xEE; }));
  const AuditSegmentHeader back = AuditSegmentHeader::decode(bytes);
  EXPECT_EQ(back.file_id, h.file_id);
  EXPECT_EQ(back.declared_entry_count, 5u);
  EXPECT_EQ(back.seed, h.seed);
  EXPECT_EQ(back.chain_start(), Tag32{});  // version 1 ignores the seed
  h.version = 2;
  EXPECT_EQ(h.chain_start(), h.seed);
  EXPECT_TRUE(h.check().ok());

  // One field is spoiled at a time, and the magic is put back before the version changes, so each
  // message has a single cause.
  h.magic = 0x12345678;
  EXPECT_EQ(h.check().error().message(), "invalid magic number: expected 0x41554454, found 0x12345678");
  h.magic = kAuditMagic;
  h.version = 3;
  EXPECT_EQ(h.check().error().message(), "unsupported format version: 3");
}

TEST(AuditFormat, EntriesOfTheSmallestAndLargestDetail) {
  TempDir dir;
  const Tag32 seed = [] {
    Tag32 t;
    t.fill(7);
    return t;
  }();
  std::vector<std::uint8_t> file = entry_bytes(1, 2, 0, seed);
  // The 60 bytes are 4 of marker, 4 of length, 8 of time stamp, 8 of sequence number, 2 of event,
  // 2 of detail length and 32 of tag.
  ASSERT_EQ(file.size(), 60u);
  // The length field counts everything after the marker, itself included: 60 - 4 = 56.
  EXPECT_EQ(load_le32(file.data() + 4), 56u);
  // This entry is chained to an all-zero tag and not to the entry before it. Reading still accepts
  // it, because the reader has no key and leaves the chain to the caller.
  const auto big = entry_bytes(2, 5, 65535);
  ASSERT_EQ(big.size(), 65595u);
  EXPECT_EQ(load_le32(big.data() + 4), 65591u);
  file.insert(file.end(), big.begin(), big.end());

  FileOf f(dir, file);
  const auto first = f.entry_at(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->event, 2);
  EXPECT_EQ(first->timestamp_ns, 1234u);
  EXPECT_EQ(first->next_offset, 60u);
  // The authenticated part of an entry without detail is the 4-byte length plus 20 bytes of fixed
  // fields.
  EXPECT_EQ(first->mac_message.size(), 24u);
  EXPECT_TRUE(audit_entry_mac(test_key(), seed, first->mac_message, first->tag));
  // The same entry under another predecessor tag must fail, which is what ties an entry to its
  // place in the chain.
  EXPECT_FALSE(audit_entry_mac(test_key(), Tag32{}, first->mac_message, first->tag));

  const auto second = f.entry_at(60);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->detail.size(), 65535u);
  EXPECT_EQ(second->next_offset, 60u + 65595u);
  EXPECT_TRUE(audit_entry_mac(test_key(), Tag32{}, second->mac_message, second->tag));
}

// The bytes of one entry, field by field, and its tag recomputed from the
// chain rule: HMAC-SHA256 over the previous tag and the bytes from the
// length field through the detail (the marker is not covered).
TEST(AuditFormat, EntryBytesFieldByField) {
  // The bytes all differ, so a predecessor tag mixed in shifted or reversed would change the
  // result.
  Tag32 previous;
  for (std::size_t i = 0; i < previous.size(); ++i) previous[i] = static_cast<std::uint8_t>(0x40 + i);
  const std::vector<std::uint8_t> detail = {0x03, 0x00, 'a', '/', 'b'};
  const auto e = encode_audit_entry(test_key(), previous, 0x1122334455667788, 0x0102030405060708, 6, detail);
  const std::vector<std::uint8_t> expected_head = {
      0x52, 0x54, 0x4E, 0x45,                          // marker "RTNE"
      61,   0,    0,    0,                             // length: 5 + 56
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // time stamp
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence number
      6,    0,                                         // event code
      5,    0,                                         // detail length
      0x03, 0x00, 'a',  '/',  'b'};                    // detail
  ASSERT_EQ(e.bytes.size(), expected_head.size() + 32);
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), e.bytes.begin()));

  std::vector<std::uint8_t> message(previous.begin(), previous.end());
  // Skipping 4 bytes leaves out the marker; the predecessor's tag goes first, as the order of the
  // message matters to the HMAC.
  message.insert(message.end(), expected_head.begin() + 4, expected_head.end());
  const SecretKey32 key = test_key();
  const Tag32 tag = hmac_sha256(key.span(), message);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), e.bytes.begin() + static_cast<long>(expected_head.size())));
  EXPECT_EQ(e.tag, tag);
}

// Starts from a valid 64-byte entry with a 4-byte detail and spoils one property per case. The tag
// is not recomputed, but that cannot cause the rejection, since reading an entry does not check
// it.
TEST(AuditFormat, BytesThatAreNotAnEntry) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // The bad values sit just outside the limits: lengths run from 56 to 65591 and event codes from
  // 1 to 8. The detail length of 3 conflicts with a length field of 60, which implies 4. Seven
  // bytes cannot even hold the marker and length.
  const Case cases[] = {
      {"length 55", [](auto& b) { store_le32(b.data() + 4, 55); }},
      {"length 65592", [](auto& b) { store_le32(b.data() + 4, 65592); }},
      {"event 0", [](auto& b) { store_le16(b.data() + 24, 0); }},
      {"event 9", [](auto& b) { store_le16(b.data() + 24, 9); }},
      {"detail length disagrees", [](auto& b) { store_le16(b.data() + 26, 3); }},
      {"no marker", [](auto& b) { b[0] ^= 1; }},
      {"cut short", [](auto& b) { b.pop_back(); }},
      {"only seven bytes", [](auto& b) { b.resize(7); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::uint8_t> bytes = entry_bytes(1, 2, 4);
    c.damage(bytes);
    FileOf f(dir, bytes);
    EXPECT_FALSE(f.entry_at(0)) << c.name;
  }
}

TEST(AuditFormat, MarkerSearchAcrossWindowsAndInsideDetails) {
  TempDir dir;
  // A marker that starts 2 bytes before the end of the first 8192-byte window.
  std::vector<std::uint8_t> bytes(9000, 0);
  // A search from 100 sees bytes 100 to 8291 in its first window, and the marker covers 8290 to
  // 8293. It is found only if neighbouring windows overlap or carry bytes over.
  store_le32(bytes.data() + 100 + 8190, kAuditEntryMarker);
  FileOf f(dir, bytes);
  EXPECT_EQ(f.marker_from(100), 100u + 8190u);
  // Starting one byte inside the marker must not match its remaining three bytes.
  EXPECT_EQ(f.marker_from(100 + 8191), std::nullopt);
  EXPECT_EQ(f.marker_from(8997), std::nullopt);  // fewer than 4 bytes left

  // Marker bytes inside a detail are found but are no entry.
  TempDir dir2;
  std::vector<std::uint8_t> detail(16, 0);
  // The detail begins 28 bytes into the entry, so this marker lands at file offset 33.
  store_le32(detail.data() + 5, kAuditEntryMarker);
  const auto entry = encode_audit_entry(test_key(), {}, 1, 1, 6, detail).bytes;
  FileOf g(dir2, entry);
  // Starting at 1 steps past the entry's own marker at offset 0.
  const auto hit = g.marker_from(1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, 28u + 5u);
  // The four bytes after the false marker are zeros, and a length of 0 is below the minimum of 56.
  // A marker hit is therefore only a candidate until the entry is read.
  EXPECT_FALSE(g.entry_at(*hit));
}

TEST(AuditFormat, DetailDecodingAndDisplay) {
  struct Case {
    std::uint16_t event;
    std::vector<std::uint8_t> detail;
    std::string display;
  };
  // A path detail is a two-byte little-endian length followed by the path, here 4 and "/bak".
  std::vector<std::uint8_t> path{4, 0, '/', 'b', 'a', 'k'};
  // Declares 5 path bytes where 4 follow, so the whole detail, prefix included, is reported as 6
  // undecoded bytes.
  std::vector<std::uint8_t> short_path{5, 0, '/', 'b', 'a', 'k'};
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one.
  std::vector<std::uint8_t> bad_utf8{2, 0, 0xC3, 0x28};
  // A detail that does not fit its event is shown as a byte count, not as an error. The error
  // count is a 32-bit little-endian number: {2, 1, 0, 0} is 2 + 256 = 258, and three bytes are too
  // few for it.
  const Case cases[] = {
      {1, {0, 0}, "AES-256-CTR, Argon2id"},
      {1, {0, 1}, "AES-256-CTR, PBKDF2-HMAC-SHA256"},
      {1, {1, 0}, "legacy ChaCha20 request recorded; effective AES-256-CTR, Argon2id"},
      {1, {0, 2}, "2 undecoded bytes"},
      {1, {}, "0 undecoded bytes"},
      {2, {}, ""},
      {3, {}, ""},
      {2, {9}, "1 undecoded bytes"},
      {5, path, "/bak"},
      {7, path, "/bak"},
      {6, short_path, "6 undecoded bytes"},
      {6, bad_utf8, "4 undecoded bytes"},
      {6, {0}, "1 undecoded bytes"},
      {8, {0, 0, 0, 0}, "no errors"},
      {8, {1, 0, 0, 0}, "1 error"},
      {8, {2, 1, 0, 0}, "258 errors"},
      {8, {1, 0, 0}, "3 undecoded bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_audit_detail(c.event, c.detail).display(), c.display) << c.event;
  }
  EXPECT_EQ(audit_event_name(1), "Database created");
  EXPECT_EQ(audit_event_name(8), "Integrity check performed");
  // An unknown event code gives an empty name and no failure.
  EXPECT_EQ(audit_event_name(9), "");

  const auto detail = audit_path_detail("/tmp/b.db").value();
  EXPECT_EQ(decode_audit_detail(6, detail).display(), "/tmp/b.db");
  // 65536 is one more than a 16-bit length can express.
  auto too_long = audit_path_detail(std::string(65536, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "audit path detail exceeds 65535 bytes");
  EXPECT_EQ(too_long.error().kind(), IoError::Kind::InvalidInput);
}

}  // namespace
}  // namespace viduvurar::storage
