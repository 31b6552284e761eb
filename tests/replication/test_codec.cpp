// The byte forms of sync messages and patches: round trips, the limits both
// directions enforce, and the exact error texts of malformed input.
#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.hpp"
#include "replication/message.hpp"
#include "replication/patch.hpp"
#include "replication/sync_error.hpp"
#include "support.hpp"

namespace viduvurar::replication {
namespace {

using testing::bytes_of;

// Fixes the byte forms of sync messages and patches, and the error texts that go with them. Small
// helpers write frames and patches by hand, so that the decoders also get input which the encoders
// would refuse. Valid values are encoded, decoded and compared with the original, while malformed
// ones must fail with an exact text. The last test follows errors as they are wrapped in a
// SyncError and turned into storage errors. Several cases sit at the size limits and allocate
// buffers of about 64 MiB.
std::vector<std::uint8_t> frame(std::uint8_t type, std::vector<std::uint8_t> body) {
  // A frame is a 5-byte header followed by the body: the type byte, then the body length in
  // little-endian order. The length does not count the header.
  std::vector<std::uint8_t> f(5 + body.size());
  f[0] = type;
  store_le32(f.data() + 1, static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), f.begin() + 5);
  return f;
}

// Appends by growing the vector first and then writing into its new tail. The pointer has to be
// taken after the resize, which may move the storage.
void put_u16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.resize(v.size() + 2);
  store_le16(v.data() + v.size() - 2, x);
}
void put_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.resize(v.size() + 4);
  store_le32(v.data() + v.size() - 4, x);
}

std::string decode_error(const std::vector<std::uint8_t>& f) {
  auto r = decode_sync_message(f);
  // A frame that decodes against expectation yields "decoded" and the message name, so the
  // comparison fails with a readable text and error() is not called on a result that holds a
  // value.
  return r.ok() ? std::string("decoded ") + std::string(r->name()) : r.error().message();
}

PageDigestBytes digest_of(std::uint8_t fill) {
  PageDigestBytes d;
  d.fill(fill);
  return d;
}

TEST(SyncMessageCodec, EveryVariantRoundTripsWithItsNameAndTypeByte) {
  // Neighbouring fields of the same type mostly get different values, such as 1, 2, 3 in PatchAck,
  // so that a codec which swaps them fails the comparison.
  const std::vector<std::pair<SyncMessage, std::pair<std::string, std::uint8_t>>> cases = {
      {msg::Hello{0x0102030405060708ull, 9, digest_of(1), true}, {"Hello", 16}},
      {msg::HelloAck{7, 8, digest_of(2), true, false}, {"HelloAck", 17}},
      {msg::DigestRequest{{1, 2, 3}}, {"DigestRequest", 2}},
      {msg::DigestResponse{{PageDigest{5, 1, digest_of(3), {6, 7}}, PageDigest{6, 2, digest_of(4), {}}}},
       {"DigestResponse", 3}},
      {msg::EntriesRequest{{4}}, {"EntriesRequest", 4}},
      {msg::EntriesResponse{{DiffEntry{bytes_of(""), bytes_of("v"), 0}, DiffEntry{bytes_of("k"), {}, 2}}},
       {"EntriesResponse", 5}},
      {msg::PatchData{bytes_of("patch bytes")}, {"PatchData", 6}},
      {msg::PatchAck{1, 2, 3}, {"PatchAck", 7}},
      {msg::Done{}, {"Done", 8}},
      {msg::Error{"boom"}, {"Error", 9}},
      {msg::PullRequest{}, {"PullRequest", 10}},
      {msg::PullResponse{3, digest_of(5)}, {"PullResponse", 11}},
      {msg::TableListRequest{true}, {"TableListRequest", 18}},
      {msg::TableListResponse{{TableInfo{"a", 1, digest_of(6)}, TableInfo{"bb", 2, digest_of(7)}}},
       {"TableListResponse", 19}},
      {msg::TableSyncBegin{"t", 12, digest_of(8)}, {"TableSyncBegin", 20}},
      {msg::TableSyncEnd{"t"}, {"TableSyncEnd", 21}},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(expected.first);
    EXPECT_EQ(message.name(), expected.first);
    const std::vector<std::uint8_t> bytes = testing_support::take(encode_sync_message(message));
    EXPECT_EQ(bytes[0], expected.second);
    // The length field counts what follows the 5-byte header, hence the subtraction.
    EXPECT_EQ(load_le32(bytes.data() + 1), bytes.size() - 5);
    EXPECT_EQ(testing_support::take(decode_sync_message(bytes)), message);
  }
}

TEST(SyncMessageCodec, FixedFormsAndByteOrder) {
  // These three have nothing in their body, so the frame is the bare header.
  for (const SyncMessage& m :
       {SyncMessage(msg::PatchData{}), SyncMessage(msg::Done{}), SyncMessage(msg::PullRequest{})})
    EXPECT_EQ(testing_support::take(encode_sync_message(m)).size(), 5u);
  // The id of Hello is big-endian: its most significant byte comes first.
  const auto hello =
      testing_support::take(encode_sync_message(msg::Hello{0xAB00000000000001ull, 0, {}, false}));
  // 5 header bytes and a 41-byte body. The id takes bytes 5 to 12 of the frame, so 0xAB is found
  // at 5 and the final 0x01 at 12.
  EXPECT_EQ(hello.size(), 46u);
  EXPECT_EQ(hello[5], 0xAB);
  EXPECT_EQ(hello[12], 0x01);
  // 0x12 is type 18, the next four bytes are the length 1 in little-endian order, and the last
  // byte is the false flag.
  EXPECT_EQ(testing_support::take(encode_sync_message(msg::TableListRequest{false})),
            (std::vector<std::uint8_t>{0x12, 1, 0, 0, 0, 0}));
}

TEST(SyncMessageCodec, MalformedFramesAreRefusedWithTheirTexts) {
  std::vector<std::uint8_t> three_of_two{3, 0, 0, 0};  // DigestRequest count 3
  // 12 bytes are the 4-byte count and room for two 4-byte ids, one fewer than the count declares.
  three_of_two.resize(12, 0);
  std::vector<std::uint8_t> too_many_pages;
  put_u32(too_many_pages, 1000001);
  // All 1000001 ids are really there, so it is the cap on the count that refuses this body and not
  // a lack of bytes.
  too_many_pages.resize(4 + 4 * 1000001, 0);
  std::vector<std::uint8_t> begin_empty_name;
  put_u16(begin_empty_name, 0);
  // The 32 bytes after the name length are present, which leaves the empty name as the reason for
  // the refusal.
  begin_empty_name.resize(34, 0);
  std::vector<std::uint8_t> digest_type5;
  put_u32(digest_type5, 1);
  put_u32(digest_type5, 9);
  put_u16(digest_type5, 5);
  // After the page type come 28 digest bytes and a child count of zero, so the entry is complete
  // and only the type 5 is wrong.
  digest_type5.resize(digest_type5.size() + 28 + 4, 0);
  std::vector<std::uint8_t> digest_1014;
  put_u32(digest_1014, 1);
  put_u32(digest_1014, 9);
  put_u16(digest_1014, 1);
  digest_1014.resize(digest_1014.size() + 28, 0);
  put_u32(digest_1014, 1014);
  // The 1014 children are all present, one more than the limit of 1013, so the refusal comes from
  // the limit.
  digest_1014.resize(digest_1014.size() + 4 * 1014, 0);
  std::vector<std::uint8_t> entry_type3;
  put_u32(entry_type3, 1);
  put_u16(entry_type3, 0);
  put_u32(entry_type3, 0);
  // The type byte comes after the key length and the value length, both zero here, and ends the
  // entry.
  entry_type3.push_back(3);
  std::vector<std::uint8_t> hello_bad(41, 0);
  // The boolean is the last of the 41 body bytes, at index 40. Values other than 0 and 1 are
  // refused, not read as true.
  hello_bad[40] = 2;
  std::vector<std::uint8_t> ack_bad(42, 0);
  // Both boolean bytes are invalid, and the expected text names in_sync, which settles the one
  // that is reported.
  ack_bad[40] = 2;
  ack_bad[41] = 2;
  std::vector<std::uint8_t> error_short;
  put_u32(error_short, 5);
  // The text declares 5 bytes but has one, so the body needs 4 + 5 = 9 bytes and holds 5.
  error_short.push_back('x');

  // The second case is a bare header whose length is 0x03FFFFFC = 67108860. With the 5 header
  // bytes that makes 67108865, one over the maximum, and the size is refused before the absent
  // body is noticed.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{2, 0, 0, 0}, "message header: expected at least 5 bytes, got 4"},
      {{8, 0xFC, 0xFF, 0xFF, 0x03}, "sync message is 67108865 bytes, maximum is 67108864"},
      {[] {
         auto f = frame(8, {});
         // The header still declares an empty body, so the extra byte makes the frame 6 bytes long
         // where 5 are expected.
         f.push_back(0);
         return f;
       }(),
       "message frame: expected exactly 5 bytes, got 6"},
      {[] {
         auto f = frame(9, {0, 0, 0, 0, 0});
         // The header still declares 5 body bytes, so 10 are needed in all and 9 are left.
         f.pop_back();
         return f;
       }(),
       "message payload: expected at least 10 bytes, got 9"},
      {frame(12, {}), "unknown message type: 12"},
      {frame(0, {}), "unknown message type: 0"},
      {frame(1, {}), "unknown message type: 1"},
      {frame(22, {}), "unknown message type: 22"},
      {frame(16, hello_bad), "Hello crdt_aware: invalid boolean byte 2"},
      {frame(17, ack_bad), "HelloAck in_sync: invalid boolean byte 2"},
      {frame(16, std::vector<std::uint8_t>(40, 0)), "Hello: expected at least 41 bytes, got 40"},
      {frame(7, std::vector<std::uint8_t>(25, 0)), "PatchAck: expected exactly 24 bytes, got 25"},
      {frame(2, three_of_two), "DigestRequest: count 3 exceeds the 2 entries present"},
      {frame(2, too_many_pages), "DigestRequest: count 1000001 exceeds the 1000000 entries present"},
      {frame(2, {1, 0, 0, 0, 9, 0, 0, 0, 0}), "DigestRequest: expected exactly 8 bytes, got 9"},
      {frame(20, begin_empty_name), "TableSyncBegin name length 0 is invalid; maximum is 2048"},
      {frame(21, {1, 0, 't', 'x'}), "TableSyncEnd: expected exactly 3 bytes, got 4"},
      {frame(3, digest_type5), "invalid page type in page digest: 5"},
      {frame(3, digest_1014), "PageDigest children: count 1014 exceeds the 1013 entries present"},
      {frame(5, entry_type3), "invalid value type in diff entry: 3"},
      {frame(9, error_short), "Error: expected at least 9 bytes, got 5"},
      {frame(19, {1, 0, 0, 0, 0, 0}), "TableListResponse: count 1 exceeds the 0 entries present"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_error(bytes), text);
  }
}

TEST(SyncMessageCodec, AFrameOfExactlyTheLimitDecodes) {
  std::vector<std::uint8_t> f(kMaxFrameSize, 0xAB);
  // Type 6 is PatchData, whose body is the patch bytes with no count or length of their own. Its
  // payload can therefore fill the frame up to the last byte.
  f[0] = 6;
  store_le32(f.data() + 1, static_cast<std::uint32_t>(kMaxFrameSize - 5));
  auto decoded = decode_sync_message(f);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->get<msg::PatchData>()->bytes.size(), kMaxFrameSize - 5);
  // One byte more does not encode.
  auto bigger = encode_sync_message(msg::PatchData{std::vector<std::uint8_t>(kMaxFrameSize - 4)});
  ASSERT_FALSE(bigger.ok());
  EXPECT_EQ(bigger.error().message(), "sync message is 67108865 bytes, maximum is 67108864");
}

TEST(SyncMessageCodec, EntryLimitsDifferBetweenWritingAndReading) {
  // One byte over what the encoder takes for a value, though a frame would still have room for it.
  DiffEntry big{bytes_of("k"), std::vector<std::uint8_t>(kSyncValueLimit + 1, 1), 1};
  auto encoded = encode_sync_message(msg::EntriesResponse{{big}});
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().message(),
            "sync value is 67106767 bytes, maximum is 67106766; streaming sync is required");
  // The same entry read from a frame within the limit is accepted.
  std::vector<std::uint8_t> body;
  put_u32(body, 1);
  // The entry is written as key length, value length, value type, key and value, in that order;
  // the two lengths come before the bytes they describe.
  put_u16(body, 1);
  put_u32(body, static_cast<std::uint32_t>(big.value.size()));
  body.push_back(1);
  body.push_back('k');
  body.insert(body.end(), big.value.begin(), big.value.end());
  // The body is 12 + 67106767 = 67106779 bytes and the frame 67106784, below the maximum of
  // 67108864. The decoder checks the frame size and does not apply the encoder's value limit.
  auto decoded = decode_sync_message(frame(5, body));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->get<msg::EntriesResponse>()->entries[0], big);

  // Here the encoder itself refuses the message, so no malformed frame is produced. Some texts
  // differ from the decoder's: too many page ids are reported under "page request", where decoding
  // says "DigestRequest".
  const std::vector<std::pair<SyncMessage, std::string>> refusals = {
      {msg::EntriesResponse{{DiffEntry{std::vector<std::uint8_t>(2049, 1), {}, 0}}},
       "DiffEntry key length 2049 is invalid; maximum is 2048"},
      {msg::EntriesResponse{{DiffEntry{{}, {}, 3}}}, "invalid value type in diff entry: 3"},
      {msg::TableSyncBegin{"", 1, {}}, "TableSyncBegin name length 0 is invalid; maximum is 2048"},
      {msg::TableSyncEnd{std::string(2049, 'n')},
       "TableSyncEnd name length 2049 is invalid; maximum is 2048"},
      {msg::TableListResponse{{TableInfo{"", 1, {}}}}, "TableInfo name length 0 is invalid; maximum is 2048"},
      {msg::DigestResponse{{PageDigest{1, 1, {}, std::vector<std::uint32_t>(1014, 2)}}},
       "PageDigest children: count 1014 exceeds the 1013 entries present"},
      {msg::DigestRequest{std::vector<std::uint32_t>(1000001, 1)},
       "page request: count 1000001 exceeds the 1000000 entries present"},
  };
  for (const auto& [message, text] : refusals) {
    SCOPED_TRACE(text);
    auto r = encode_sync_message(message);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST(SyncMessageCodec, ErrorTextsReadInvalidUtf8AsReplacement) {
  std::vector<std::uint8_t> body;
  // The length counts the raw bytes. The 0xFF can never occur in UTF-8 and turns into the three
  // bytes of U+FFFD, so the 3-byte text is 5 bytes long once decoded.
  put_u32(body, 3);
  body.push_back('a');
  body.push_back(0xFF);
  body.push_back('b');
  auto decoded = decode_sync_message(frame(9, body));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->get<msg::Error>()->message,
            "a\xEF\xBF\xBD"
            "b");
}

// ---- patches ---------------------------------------------------------------

SyncPatch plain_patch(std::vector<PatchEntry> entries, std::uint64_t node = 0x1122334455667788ull) {
  // The crdt flag keeps its default, which the expected bytes of the empty patch below show as
  // flags 0.
  SyncPatch p;
  p.entries = std::move(entries);
  p.origin_node_id = node;
  return p;
}

PatchEntry put(std::string key, std::string value) {
  // The metadata stays empty because a patch without the crdt flag is refused when an entry
  // carries a stamp.
  return PatchEntry{bytes_of(key), bytes_of(value), PatchEntryKind::Put, std::nullopt};
}

std::vector<std::uint8_t> crdt_value(std::uint8_t kind, CrdtStamp s, std::string payload = "") {
  // The value starts with a 24-byte header: kind at 0, zero padding at 1 to 3, time at 4, counter
  // at 12 and node at 16. The payload follows. The numbers are big-endian, unlike the lengths in
  // patches and frames.
  std::vector<std::uint8_t> v(24 + payload.size(), 0);
  v[0] = kind;
  // The cast keeps the two's complement bits, so a time of -5 is stored as seven 0xFF bytes and
  // 0xFB.
  store_be<std::uint64_t>(v.data() + 4, static_cast<std::uint64_t>(s.time));
  store_be<std::uint32_t>(v.data() + 12, static_cast<std::uint32_t>(s.counter));
  store_be<std::uint64_t>(v.data() + 16, s.node);
  std::copy(payload.begin(), payload.end(), v.begin() + 24);
  return v;
}

TEST(PatchFormat, ByteFormAndRoundTrips) {
  const SyncPatch empty = plain_patch({});
  const auto empty_bytes = testing_support::take(encode_patch(empty));
  // The 18-byte head reads as the little-endian magic, version 2, flags 0, the origin node id in
  // big-endian order and a 4-byte entry count of zero.
  EXPECT_EQ(testing::hex(empty_bytes),
            "434e5953020011223344556677880000"
            "0000");
  EXPECT_EQ(testing_support::take(decode_patch(empty_bytes)), empty);

  // Covers a tombstone without a value, an empty key, and keys that are not in sorted order.
  SyncPatch mixed = plain_patch({put("a", "1"), PatchEntry{bytes_of("b"), {}, PatchEntryKind::Tombstone, {}},
                                 put("", std::string(3000, 'x'))});
  EXPECT_EQ(testing_support::take(decode_patch(testing_support::take(encode_patch(mixed)))), mixed);

  // The negative time and counter and a node id with its top bit set would reveal a sign or width
  // lost on the way. The same stamp goes into the value header and the entry, because the two must
  // agree.
  const CrdtStamp s{-5, -7, 0xFEDCBA9876543210ull};
  SyncPatch crdt;
  crdt.crdt = true;
  crdt.origin_node_id = 42;
  crdt.entries = {PatchEntry{bytes_of("k"), crdt_value(0, s), PatchEntryKind::Put, s},
                  PatchEntry{bytes_of("k2"), crdt_value(1, s), PatchEntryKind::Tombstone, s},
                  PatchEntry{bytes_of("k3"), crdt_value(0, s, "payload"), PatchEntryKind::Put, s}};
  const auto crdt_bytes = testing_support::take(encode_patch(crdt));
  EXPECT_EQ(crdt_bytes[5], 1);
  // The head is 18 bytes. Each entry has 7 bytes of lengths and kind and 20 of stamp (8 + 4 + 8),
  // the keys add 1 + 2 + 2, and the values are three 24-byte headers and the 7 bytes of "payload":
  // 183 in all.
  EXPECT_EQ(crdt_bytes.size(), 18u + 3 * 27 + 5 + 24 * 3 + 7);
  EXPECT_EQ(testing_support::take(decode_patch(crdt_bytes)), crdt);
  SyncPatch empty_crdt;
  empty_crdt.crdt = true;
  EXPECT_EQ(testing_support::take(encode_patch(empty_crdt)).size(), 18u);
}

std::vector<std::uint8_t> patch_head(std::uint32_t count, std::uint8_t flags = 0) {
  // The node id at bytes 6 to 13 stays zero; the other head fields are set below, with the count
  // last, at byte 14.
  std::vector<std::uint8_t> b(18, 0);
  store_le32(b.data(), kPatchMagic);
  b[4] = 2;
  b[5] = flags;
  store_le32(b.data() + 14, count);
  return b;
}

TEST(PatchFormat, DecodingRefusesMalformedInput) {
  auto three_entries = [](std::uint32_t declared) {
    std::vector<std::uint8_t> b = patch_head(declared);
    // An entry with empty key and value is 7 bytes: key length, value length and kind, where kind
    // 0 is Put. The 21 bytes have room for three, which is why a declared count of 4 is refused
    // with "maximum is 3".
    b.resize(18 + 21, 0);  // three empty Put entries
    return b;
  };
  auto bad_magic = patch_head(0);
  store_le32(bad_magic.data(), 1);
  auto bad_version = patch_head(0);
  bad_version[4] = 3;
  auto trailing = three_entries(3);
  // The three entries end at 18 + 21 = 39, so this byte makes the patch 40 long.
  trailing.push_back(0);
  auto runs_past = patch_head(1);
  runs_past.resize(25, 0);
  // The value length lies 2 bytes into the entry, after the key length. Head, entry header and
  // value need 18 + 7 + 5 = 30 bytes, and 25 are there.
  store_le32(runs_past.data() + 18 + 2, 5);  // a 5-byte value that is not there
  auto big_key = patch_head(1);
  big_key.resize(25, 0);
  store_le16(big_key.data() + 18, 2049);
  // The whole key is supplied, so the refusal is about its length and not about a truncated patch.
  big_key.resize(25 + 2049, 0);
  auto big_value = patch_head(1);
  big_value.resize(25, 0);
  // The value is only declared, not supplied. That the text names the limit shows that the length
  // is checked before the bytes are looked for.
  store_le32(big_value.data() + 18 + 2, 67106767);
  auto tomb_value = patch_head(1);
  tomb_value.resize(25, 0);
  store_le32(tomb_value.data() + 18 + 2, 1);
  // The kind is the last byte of the entry header, at offset 6; 1 marks a tombstone, which must
  // not have a value in a plain patch.
  tomb_value[18 + 6] = 1;
  tomb_value.push_back('v');
  auto bad_kind = patch_head(1);
  bad_kind.resize(25, 0);
  bad_kind[18 + 6] = 2;

  // Some cases also show the order of the checks: the 17 zero bytes and the oversized zero buffer
  // have a wrong magic too, yet their size is what gets reported.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {std::vector<std::uint8_t>(17, 0), "patch data truncated: expected at least 18 bytes, got 17"},
      {bad_magic, "invalid patch magic: expected 0x53594e43, got 0x00000001"},
      {bad_version, "unsupported patch version: 3"},
      {patch_head(0, 2), "unsupported patch flags: 0x02"},
      {three_entries(4), "invalid patch entry count 4: maximum is 3"},
      {trailing, "patch has 40 bytes, but entries end at 39"},
      {runs_past, "patch data truncated: expected at least 30 bytes, got 25"},
      {big_key, "invalid patch entry 0: key is 2049 bytes, maximum is 2048"},
      {big_value, "invalid patch entry 0: value is 67106767 bytes, sync limit is 67106766"},
      {tomb_value, "invalid patch entry 0: physical tombstone carries a value"},
      {bad_kind, "invalid entry kind: 2"},
      {std::vector<std::uint8_t>(kSyncPayloadLimit + 1, 0),
       "serialized patch is 67108860 bytes, sync payload limit is 67108859"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    auto r = decode_patch(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST(PatchFormat, ValidationRules) {
  const CrdtStamp s{1, 2, 3};
  auto crdt_patch = [](PatchEntry e) {
    SyncPatch p;
    p.crdt = true;
    p.entries.push_back(std::move(e));
    return p;
  };
  auto padded = crdt_value(0, s);
  // Byte 2 belongs to the padding between kind and time, which has to be zero. The stamp and kind
  // still match, so no earlier rule refuses the value.
  padded[2] = 1;
  // Entries are numbered from zero in the texts: the second case puts a valid entry first and is
  // reported as entry 1. In the CRDT cases, what the entry says outside is held against the header
  // inside its value.
  const std::vector<std::pair<SyncPatch, std::string>> cases = {
      {plain_patch({PatchEntry{
           bytes_of("k"), std::vector<std::uint8_t>(kSyncValueLimit + 1), PatchEntryKind::Put, {}}}),
       "invalid patch entry 0: value is 67106767 bytes, sync limit is 67106766; streaming sync is required"},
      {plain_patch({put("a", ""), PatchEntry{std::vector<std::uint8_t>(2049), {}, PatchEntryKind::Put, {}}}),
       "invalid patch entry 1: key is 2049 bytes, maximum is 2048"},
      {plain_patch({PatchEntry{bytes_of("k"), {}, PatchEntryKind::Put, s}}),
       "invalid patch entry 0: non-CRDT patch carries CRDT metadata"},
      {plain_patch({PatchEntry{bytes_of("k"), bytes_of("v"), PatchEntryKind::Tombstone, {}}}),
       "invalid patch entry 0: physical tombstone carries a value"},
      {crdt_patch(PatchEntry{bytes_of("k"), crdt_value(0, s), PatchEntryKind::Put, std::nullopt}),
       "invalid CRDT patch entry 0: metadata is missing"},
      {crdt_patch(PatchEntry{bytes_of("k"), std::vector<std::uint8_t>(23), PatchEntryKind::Put, s}),
       "invalid CRDT patch entry 0: CRDT value too short: expected at least 24 bytes, got 23"},
      {crdt_patch(PatchEntry{bytes_of("k"), crdt_value(7, s), PatchEntryKind::Put, s}),
       "invalid CRDT patch entry 0: invalid CRDT entry kind: 7"},
      {crdt_patch(PatchEntry{bytes_of("k"), crdt_value(1, s), PatchEntryKind::Put, s}),
       "invalid CRDT patch entry 0: wire kind Put does not match encoded kind Tombstone"},
      {crdt_patch(PatchEntry{bytes_of("k"), crdt_value(0, CrdtStamp{1, 2, 4}), PatchEntryKind::Put, s}),
       "invalid CRDT patch entry 0: wire metadata does not match encoded metadata"},
      {crdt_patch(PatchEntry{bytes_of("k"), padded, PatchEntryKind::Put, s}),
       "invalid CRDT patch entry 0: encoded padding is not canonical"},
      {crdt_patch(PatchEntry{bytes_of("k"), crdt_value(1, s, "x"), PatchEntryKind::Tombstone, s}),
       "invalid CRDT patch entry 0: encoded tombstone carries trailing data"},
  };
  for (const auto& [patch, text] : cases) {
    SCOPED_TRACE(text);
    auto r = validate_patch(patch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
  }
  // At the limits: a 67,106,766-byte value passes both ways.
  const SyncPatch edge = plain_patch(
      {PatchEntry{bytes_of("k"), std::vector<std::uint8_t>(kSyncValueLimit, 9), PatchEntryKind::Put, {}}});
  EXPECT_EQ(testing_support::take(decode_patch(testing_support::take(encode_patch(edge)))), edge);
  EXPECT_TRUE(
      validate_patch(crdt_patch(PatchEntry{bytes_of("k"), crdt_value(0, s), PatchEntryKind::Put, s})).ok());
}

TEST(PatchFormat, EncodedSizeLimit) {
  // 18 + (7 + 2048 + 67,106,766) + (7 + 1 + 12) is exactly the payload limit.
  SyncPatch p =
      plain_patch({PatchEntry{std::vector<std::uint8_t>(2048, 1),
                              std::vector<std::uint8_t>(kSyncValueLimit, 2),
                              PatchEntryKind::Put,
                              {}},
                   PatchEntry{bytes_of("a"), std::vector<std::uint8_t>(12, 3), PatchEntryKind::Put, {}}});
  // A single entry with the longest key and value gives only 18 + 2055 + 67106766 = 67108839
  // bytes, so a second one adds the last 20. The result still fits a PatchData frame, as 5 header
  // bytes bring it to exactly 67108864.
  EXPECT_EQ(testing_support::take(encode_patch(p)).size(), kSyncPayloadLimit);
  // One more byte exceeds the total, although both entries stay within their own key and value
  // limits.
  p.entries[1].value.push_back(4);
  auto r = encode_patch(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "serialized patch is 67108860 bytes, sync payload limit is 67108859");
}

TEST(SyncErrors, TextsAndConversions) {
  using storage::IoError;
  using storage::StorageError;
  EXPECT_EQ(SyncError::transport_closed().message(), "transport closed");
  EXPECT_EQ(sync_error_to_engine_error(SyncError::transport_closed()).message(),
            "sync error: transport closed");
  // A transport I/O error goes back to a storage error of kind Io with its own text. The
  // "transport I/O error" and "sync error" prefixes do not appear there, unlike for the closed
  // transport above.
  const SyncError io =
      SyncError::transport_io(IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
  EXPECT_EQ(io.message(), "transport I/O error: failed to fill whole buffer");
  const StorageError engine = sync_error_to_engine_error(io);
  EXPECT_TRUE(engine.is(StorageError::Kind::Io));
  EXPECT_EQ(engine.message(), "I/O error: failed to fill whole buffer");
  // This conversion gives an I/O error even for an error that did not come from I/O: the kind is
  // Other and the full sync text is kept as its message.
  const StorageError as_io = sync_error_as_storage_io(SyncError::remote("peer text"));
  EXPECT_TRUE(as_io.is(StorageError::Kind::Io));
  EXPECT_EQ(as_io.io_error()->kind(), IoError::Kind::Other);
  EXPECT_EQ(as_io.message(), "I/O error: remote error: peer text");
  EXPECT_EQ(SyncError(ProtocolError::unknown_message_type(12)).message(),
            "protocol error: unknown message type: 12");
  EXPECT_EQ(sync_error_to_engine_error(SyncError::handshake("connection lost (wrong sync key?)")).message(),
            "sync error: handshake failed: connection lost (wrong sync key?)");
  EXPECT_EQ(SyncError::unexpected_message("PatchAck", "Done").message(),
            "unexpected message: expected PatchAck, got Done");
  // Each layer puts its own prefix in front, so a storage sync error wrapped again reads "database
  // error: sync error: x".
  EXPECT_EQ(SyncError(StorageError::sync("x")).message(), "database error: sync error: x");
  EXPECT_EQ(SyncError(PatchError::bad_version(3)).message(), "patch error: unsupported patch version: 3");
}

}  // namespace
}  // namespace viduvurar::replication
