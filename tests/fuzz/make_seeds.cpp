// Writes the seed corpora of the fuzz targets: small, valid inputs made by
// the engine itself, plus a few edge cases, each in the input format of its
// target. Usage: fuzz_make_seeds <corpus directory> (make fuzz-seeds).
// Existing seeds are replaced; reproducers of findings (named crash-*) are
// left alone. Key files and backups carry fresh random salts and keys, so a
// re-run writes different bytes of the same shape.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audit_recovery.hpp"
#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "store_image.hpp"
#include "tree_ops.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/catalog/catalog_records.hpp"
#include "sql/json/jsonb.hpp"
#include "storage/audit/audit_log.hpp"
#include "storage/audit/rotation_record.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/sealed_blob.hpp"
#include "storage/db/atom_store.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/db/region_store.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/overflow.hpp"
#include "storage/page/page.hpp"
#include "storage/txn/manager.hpp"
#include "memory/sealed_segment.hpp"
#include "vector/ann_index.hpp"
#include "vector/segment.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Set once by main before any generator runs; write_seed joins each target's name to it. While it
// is still empty, a seed would land in a directory relative to the working directory, so no
// generator may run earlier.
fs::path g_root;

// Writes one input to <root>/<target>/seed-<name>. The directory is made on demand, so the
// generators need no order among themselves. The pair of target and name must be unique, because
// trunc makes a second write replace the first. A stream that failed to open stays bad through
// write, so the single check at the end catches that case too.
void write_seed(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Deterministic filler for operation scripts.
Bytes script(std::uint32_t seed, std::size_t n) {
  // The standard fixes the output of mt19937, so one seed gives the same bytes on every platform.
  // The cast keeps the low 8 bits of each 32-bit draw.
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------

namespace page {

using namespace storage;

// The page input format: u16 head, u16 tail, head bytes, tail bytes, ops.
// The longest zero run of the body is left out.
Bytes encode(ConstPageSpan body, const Bytes& ops) {
  // These starting values describe a body without a zero byte: best_len stays 0, the whole body
  // becomes the head and the tail is empty.
  std::size_t best_start = kPageBodySize, best_len = 0;
  for (std::size_t i = 0; i < kPageBodySize;) {
    if (body[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < kPageBodySize && body[j] == 0) ++j;
    // The strict comparison keeps the first of several runs of equal length. Since i then jumps to
    // j, each byte is looked at about once, and the scan stays linear even on an almost empty
    // page.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  // Head and tail enclose the omitted run, so head + best_len + tail equals kPageBodySize, and a
  // reader can find the length of the run from the two numbers. For example, if the longest run
  // starts at 100 and is 3000 bytes long, head is 100 and tail is kPageBodySize - 3100. An
  // all-zero body gives 0 and 0, leaving four length bytes and the operations.
  const std::size_t head = best_len == 0 ? kPageBodySize : best_start;
  const std::size_t tail = kPageBodySize - head - best_len;
  Bytes out(4);
  store_le16(out.data(), static_cast<std::uint16_t>(head));
  store_le16(out.data() + 2, static_cast<std::uint16_t>(tail));
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(head));
  out.insert(out.end(), body.end() - static_cast<std::ptrdiff_t>(tail), body.end());
  out.insert(out.end(), ops.begin(), ops.end());
  return out;
}

// Adding 1000 keeps the number at four digits for i below 9000, so byte order of the keys equals
// numeric order: key_n(2) is key-1002 and sorts before key_n(20), key-1020. Without it, key-20
// would sort before key-3.
Bytes key_n(std::size_t i) {
  const std::string s = "key-" + std::to_string(1000 + i);
  return text_bytes(s);
}

// Builds the value of an overflow cell by hand: first page, then total length, both little-endian
// u32. overflow_ref(40, 70000) begins 28 00 00 00 70 11 01 00. No page 40 needs to exist, since
// the seed holds one leaf body and nothing it refers to.
Bytes overflow_ref(PageId first, std::uint32_t total) {
  Bytes v(kOverflowRefSize);
  store_le32(v.data(), first);
  store_le32(v.data() + 4, total);
  return v;
}

void write_all() {
  {
    const PageBody empty = Page::init(7, PageType::Leaf, 1);
    write_seed("page", "leaf-empty", encode(empty, script(1, 96)));
  }
  {
    // The keys arrive as 1001, 1003, 1002, 1004 and then the empty key, which sorts before the
    // others, so insertion order and key order differ. The three value types used here have
    // different payloads: plain bytes, an overflow reference and nothing at all for the tombstone.
    PageBody leaf = Page::init(9, PageType::Leaf, 3);
    FUZZ_CHECK(leaf_upsert(leaf, key_n(1), ValueType::Inline, text_bytes("one")));
    FUZZ_CHECK(leaf_upsert(leaf, key_n(3), ValueType::Tombstone, {}));
    FUZZ_CHECK(leaf_upsert(leaf, key_n(2), ValueType::Overflow, overflow_ref(40, 70000)));
    FUZZ_CHECK(leaf_upsert(leaf, key_n(4), ValueType::Inline, text_bytes("four, a little longer")));
    FUZZ_CHECK(leaf_upsert(leaf, Bytes{}, ValueType::Inline, text_bytes("empty key")));
    delete_cell_at(leaf, 2);  // leaves a hole
    write_seed("page", "leaf-mixed", encode(leaf, script(2, 128)));
  }
  {
    // More than 20 cells placed in shuffled order: pointers neither ascending nor descending.
    PageBody leaf = Page::init(11, PageType::Leaf, 4);
    std::vector<std::size_t> order(30);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The fixed generator seed makes the order repeatable with one standard library. How
    // std::shuffle uses its random numbers is left to the implementation, so another library may
    // place the cells in a different order.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (std::size_t i : order) FUZZ_CHECK(leaf_upsert(leaf, key_n(i), ValueType::Inline, key_n(i * 7)));
    write_seed("page", "leaf-shuffled", encode(leaf, script(3, 128)));
  }
  {
    // Nearly full, built by the operation script itself (the body starts
    // empty): four upserts of the largest inline values, then a delete that
    // leaves a hole, so that later inserts must compact or fail.
    Bytes ops;
    auto put_u16 = [&](std::size_t v) {
      ops.push_back(static_cast<std::uint8_t>(v));
      ops.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // Length, up to 8 leading bytes, fill byte (the page target's draw_bytes).
    auto put_bytes = [&](std::size_t len, std::string_view prefix, std::uint8_t fill) {
      // The length is the full length of the string, while at most 8 bytes of it are spelled out
      // and the fill byte stands for the rest. The prefix must hold at least min(len, 8)
      // characters, or the range below runs past its end; both callers pass exactly 8.
      put_u16(len);
      ops.insert(ops.end(), prefix.begin(),
                 prefix.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(len, 8)));
      ops.push_back(fill);
    };
    // One round appends 25 bytes: two selectors, 11 bytes for the key, the value type and 11 bytes
    // for the value. A key of length 8 is fully covered by its prefix, yet the fill byte is still
    // written, because the format has it at every length. The key text stays at 8 characters while
    // i is a single digit.
    for (int i = 0; i < 4; ++i) {
      ops.push_back(0);  // leaf_upsert
      ops.push_back(0);  // a new key
      put_bytes(8, "key-100" + std::to_string(i), 'k');
      ops.push_back(0);  // inline value
      put_bytes(kMaxInlineValueSize, "bigvalue", 'v');
    }
    ops.push_back(4);  // delete_cell_at
    put_u16(1);
    const Bytes more = script(4, 160);
    ops.insert(ops.end(), more.begin(), more.end());
    write_seed("page", "leaf-full", encode(Page::init(12, PageType::Leaf, 5), ops));
  }
  {
    PageBody branch = Page::init(20, PageType::Branch, 6);
    Page::set_link(branch, 30);
    // Each call names one child that is already in the page and one new child: 30 with 31, then 31
    // with 32, then 30 with 33. The calls therefore depend on the link set above and on their own
    // order. The separators end up as key-1020, key-1050 and key-1080.
    FUZZ_CHECK(insert_separator(branch, 0, 31, key_n(50), 30));
    FUZZ_CHECK(insert_separator(branch, 0, 32, key_n(20), 31));
    FUZZ_CHECK(insert_separator(branch, 2, 30, key_n(80), 33));
    write_seed("page", "branch", encode(branch, script(5, 96)));
  }
  {
    PageBody ovf = Page::init(40, PageType::Overflow, 7);
    Page::set_link(ovf, 41);
    overflow_set_data(ovf, text_bytes("the middle of a long value"));
    write_seed("page", "overflow", encode(ovf, {}));
    // The damage is done after the well-formed body has been written, so the two overflow seeds
    // differ in the count field alone.
    store_le32(ovf.data() + kOverflowCountOffset, 0xFFFFFFFF);  // a count beyond the page
    write_seed("page", "overflow-count-too-large", encode(ovf, {}));
  }
  {
    const PageBody pending = Page::init(50, PageType::PendingFree, 8);
    write_seed("page", "pending-free", encode(pending, {}));
  }
  {
    // Two cells sharing bytes: the structural checks must refuse it.
    PageBody leaf = Page::init(13, PageType::Leaf, 9);
    FUZZ_CHECK(leaf_upsert(leaf, key_n(1), ValueType::Inline, text_bytes("a")));
    FUZZ_CHECK(leaf_upsert(leaf, key_n(2), ValueType::Inline, text_bytes("b")));
    // Overwrites the second 16-bit entry after the page header with the offset of cell 0 plus one,
    // so the second cell seems to start inside the first. This has to follow both upserts, which
    // set up the cell pointers themselves.
    store_le16(leaf.data() + kPageHeaderSize + 2, static_cast<std::uint16_t>(Page::cell_offset(leaf, 0) + 1));
    write_seed("page", "leaf-overlap", encode(leaf, {}));
  }
}

}  // namespace page

// ---------------------------------------------------------------------------
// Data-file header
// ---------------------------------------------------------------------------

namespace header {

using namespace storage;

const MacKeyView kKey(fuzz::kSlotMacKey);

// Returns a slot that is filled but not sealed; the caller seals it once its content is final. The
// transaction number also goes into entry_count, so two slots of one header differ in more than
// their id: slot(4, 2) counts 104 entries, slot(5, 0) counts 105.
CommitSlot slot(std::uint64_t txn, std::size_t tables) {
  CommitSlot s;
  s.txn_id = txn;
  s.root = 3;
  s.tree_depth = 2;
  s.entry_count = 100 + txn;
  s.directory_root = 5;
  s.total_pages = 12;
  s.high_water_mark = 12;
  s.pending_free_head = kNoPage;
  s.key_check.fill(0x11);
  s.merkle_root.fill(0x22);
  for (std::size_t i = 0; i < tables; ++i) {
    const std::string name = "table" + std::to_string(i);
    // Odd tables carry the count flag and even ones do not, so a slot with two or more tables has
    // both forms. Table 0 gets the plain value 10 and page 6, table 1 gets 11 with the flag and
    // page 7.
    s.named_tables.push_back({(i + 10) | (i % 2 ? kNamedTableCountFlag : 0), named_table_hash(name),
                              static_cast<PageId>(6 + i), 1});
  }
  return s;
}

// The control byte goes behind the header here, whereas several other targets read theirs first.
// Offsets into the seed therefore equal offsets into the encoded header.
Bytes with_control(const EncodedHeader& h, std::uint8_t control) {
  Bytes out(h.begin(), h.end());
  out.push_back(control);
  return out;
}

void write_all() {
  FileHeader h;
  h.file_id = 0x0123456789abcdefull;
  h.slot_policy = kSlotPolicyRequireV1;
  h.header_flags = 1;
  h.slots[0] = slot(4, 2);
  h.slots[1] = slot(5, 0);
  // Sealing comes after all the slot's fields are set, since the seal is computed from them; a
  // field changed later would no longer match it. The policy lies in the file header and not in a
  // slot, which is why it can be changed below without sealing again.
  seal_slot(h.slots[0], kKey);
  seal_slot(h.slots[1], kKey);
  write_seed("file_header", "v1", with_control(encode_header(h), 2));

  h.slot_policy = 0;  // valid V1 slots, policy not yet latched
  write_seed("file_header", "v1-unlatched", with_control(encode_header(h), 0));

  // The copy is taken after the policy was set to 0, so the legacy seed is an unlatched file. The
  // downgrade seed then differs from it in the policy alone.
  FileHeader legacy = h;
  legacy.slots[0] = slot(6, 7);  // seven tables: always legacy
  seal_slot(legacy.slots[0], kKey);
  legacy.slots[1] = slot(7, 1);
  // With a single table, the count does not force the old format as it does for the seven tables
  // of slot 0, so the format is set by hand.
  legacy.slots[1].slot_format = SlotFormat::Legacy;
  write_seed("file_header", "legacy", with_control(encode_header(legacy), 0));
  legacy.slot_policy = kSlotPolicyRequireV1;  // a downgraded file
  write_seed("file_header", "legacy-downgrade", with_control(encode_header(legacy), 0));

  EncodedHeader bad = encode_header(h);
  store_le32(bad.data() + kHeaderVersionOffset, 2);
  write_seed("file_header", "version-2", with_control(bad, 0));
  // Starts from a new encoding of h, so the version change made in the previous seed is not
  // carried over. The two slots are damaged in different fields, one in its table count and the
  // other in its Merkle scheme, which leaves neither of them intact.
  EncodedHeader odd = encode_header(h);
  store_le16(odd.data() + commit_slot_offset(1) + kSlotNamedTableCountOffset, 8);  // unrecognised slot
  store_le16(odd.data() + commit_slot_offset(0) + kSlotMerkleSchemeOffset, 9);     // unrecognised scheme
  write_seed("file_header", "unrecognised", with_control(odd, 1));
}

}  // namespace header

// ---------------------------------------------------------------------------
// Key file and key backup
// ---------------------------------------------------------------------------

namespace keys {

using namespace storage;

// These must stay costs that cheap() in kdf_budget.hpp returns unchanged, as 8, 1 and 1 are. If
// memory were raised to 72 and the engine accepted it, cheap() would turn the fields into 2 lanes,
// 8 * 2 + 72 % 8 = 16 KiB and time cost 2, and the tag made here would no longer match the file.
const KdfParams kCheap{KdfKind::Argon2id, 8, 1, 1};
constexpr std::uint64_t kFileId = 0x5eed5eed5eed5eedull;

void write_all() {
  auto created = KeyFile::create(fuzz::pass_bytes(fuzz::kKeyFilePass), kFileId, kCheap);
  FUZZ_CHECK(created.ok());
  const KeyFile& kf = created->record;
  // The key-encryption key is derived once, from the salt and costs stored in the file itself, and
  // serves both reseals. They keep that salt, those costs and the wrapped root key, so the same
  // passphrase still leads to this key. Resealing with other costs would leave a file whose own
  // fields derive a different key.
  const SecretKey32 kek = derive_kek(kf.kdf_params(), fuzz::pass_bytes(fuzz::kKeyFilePass), kf.salt).value();
  const auto legacy = KeyFile::reseal(kf.file_id, kf.salt, kCheap, 0, kf.wrapped_root_key, kf.mac_domain, kek,
                                      created->keys.mac_key);
  const auto upgraded = KeyFile::reseal(kf.file_id, kf.salt, kCheap, 1, kf.wrapped_root_key, kf.mac_domain,
                                        kek, created->keys.mac_key);
  FUZZ_CHECK(legacy.ok() && upgraded.ok());

  // The entries hold references, not copies, so created, legacy and upgraded must live until the
  // loop is done.
  const struct {
    const char* name;
    const KeyFile& file;
  } files[] = {{"flags-3", kf}, {"flags-0-legacy", legacy.value()}, {"flags-1", upgraded.value()}};
  for (const auto& f : files) {
    write_seed("key_file", f.name, f.file.encode());
    // The export takes two passphrases: the first one opens the key file, the second one protects
    // the backup. Each flag variant thus yields a seed for both targets.
    const auto backup = KeyBackup::export_from(f.file, fuzz::pass_bytes(fuzz::kKeyFilePass),
                                               fuzz::pass_bytes(fuzz::kBackupPass));
    FUZZ_CHECK(backup.ok());
    write_seed("key_backup", f.name, backup.value());
  }

  // A PBKDF2 file (the target makes its KDF cheap, which breaks its tag).
  KeyFile pbkdf2 = kf;
  pbkdf2.kdf = static_cast<std::uint8_t>(KdfKind::Pbkdf2);
  // The minimum is the lowest count that refused_before_work() lets through, so cheap() does
  // rewrite this file. With p2 and p3 at 0 it becomes Argon2id with 1 lane, time cost 1 and 8 + p1
  // % 8 KiB. One iteration less and the fields would be left alone.
  pbkdf2.kdf_p1 = kPbkdf2MinIterations;
  pbkdf2.kdf_p2 = pbkdf2.kdf_p3 = 0;
  write_seed("key_file", "pbkdf2", pbkdf2.encode());
  // Refused before any key work: Argon2 time cost above the limit.
  KeyFile costly = kf;
  // One above the limit is the smallest time cost that is refused. cheap() returns refused
  // parameters as they are, so the target meets this value and not a cheap replacement.
  costly.kdf_p2 = kArgon2MaxTimeCost + 1;
  write_seed("key_file", "time-cost-too-high", costly.encode());
  // One byte short.
  const KeyFileBytes full = kf.encode();
  write_seed("key_file", "short", std::span(full).first(kKeyFileLen - 1));
}

}  // namespace keys

// ---------------------------------------------------------------------------
// SQL keys and rows
// ---------------------------------------------------------------------------

namespace sqlseeds {

using namespace sql;

// The position in this list becomes the seed name value-N, so a new value belongs at the end; one
// put in the middle would rename all the seeds after it. The strings with embedded zero bytes
// carry an explicit length, because a view built from the bare literal would stop at the first
// zero.
std::vector<Value> sample_values() {
  const float floats[] = {1.5f, -0.0f, 3.25f};
  return {
      Value(),
      Value::integer(0),
      Value::integer(-1),
      Value::integer(255),
      Value::integer(std::numeric_limits<std::int64_t>::min()),
      Value::integer(std::numeric_limits<std::int64_t>::max()),
      Value::real(-0.0),
      Value::real(2.5),
      Value::real(std::numeric_limits<double>::quiet_NaN()),
      Value::text("hello"),
      Value::text(std::string_view("a\0b", 3)),
      Value::blob(std::string_view("\x00\xff\x00", 3)),
      Value::boolean(true),
      Value::time(3600000000),
      Value::date(-719162),
      Value::timestamp(1700000000000000),
      Value::interval(Interval{1, -2, 3000000}),
      Value::json("{\"a\":[1,2]}"),
      Value::array({Value::integer(1), Value(), Value::array({Value::text("x")})}),
      Value::vector(floats),
  };
}

// The row input format: flags, rotation, u16 replaced position, u16 record
// mask, 8 layout tags, 16 form bytes, u16 key length, key, record.
Bytes row_input(std::uint8_t flags, const ByteBuffer& key, const ByteBuffer& record) {
  // These six bytes are the flags, rotation 3, replaced position 1 and record mask 0x00ff, the
  // last two with the low byte first. With the 8 tags, 16 form bytes and the key length, the key
  // starts at offset 32.
  Bytes out = {flags, 3, 1, 0, 0xff, 0x00};
  // Values from 1 to 15 pass through that mapping unchanged, for example (13 - 1) % 15 + 1 = 13,
  // so the tags can be written here as they are meant.
  const Bytes tags = {3, 1, 2, 8, 13, 3, 3, 3};  // INTEGER, TEXT, BLOB ... as (tag - 1) % 15 + 1
  out.insert(out.end(), tags.begin(), tags.end());
  // The flags double as the seed of the filler. The four callers pass 0x4b, 0xe5, 0x01 and 0x22,
  // so their form bytes come from different sequences and are still the same on a re-run.
  const Bytes form = script(flags, 16);
  out.insert(out.end(), form.begin(), form.end());
  out.push_back(static_cast<std::uint8_t>(key.size()));
  out.push_back(static_cast<std::uint8_t>(key.size() >> 8));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

void write_all() {
  const std::vector<Value> values = sample_values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    ByteBuffer k;
    encode_key_value(values[i], k);
    write_seed("sql_key", "value-" + std::to_string(i), k);
  }
  write_seed("sql_key", "composite", encode_key_value_new(values));
  {
    // Nested arrays: each level escapes the terminators of the one inside.
    Value v = Value::integer(7);
    // Wraps the previous value together with a NULL: first [7, NULL], then [[7, NULL], NULL],
    // until 7 lies six arrays deep. The NULL behind the inner array means that every level has
    // something to read after the nested value ends.
    for (int i = 0; i < 6; ++i) v = Value::array({v, Value()});
    ByteBuffer k;
    encode_key_value(v, k);
    write_seed("sql_key", "nested-arrays", k);
  }

  ByteBuffer int_key;
  encode_key_value(Value::integer(42), int_key);
  ByteBuffer text_key = encode_key_value_new(std::vector<Value>{Value::text("k"), Value::integer(-5)});

  const std::vector<Value> fixed_row = {Value::integer(1), Value::real(2.0), Value::boolean(false),
                                        Value::date(19000), Value::interval(Interval{0, 1, 2})};
  ByteBuffer record;
  encode_row_record(fixed_row, record);
  write_seed("sql_row", "fixed", row_input(0x03 | 0x08 | 0x40, int_key, record));
  encode_row_record(values, record);
  write_seed("sql_row", "every-kind", row_input(0x05 | 0xe0, text_key, record));
  encode_row_record(std::vector<Value>{Value(), Value::text("b"), Value()}, record);
  write_seed("sql_row", "nulls", row_input(0x01, int_key, record));

  // A record in the older, non-compact form: every cell has a length.
  ByteBuffer legacy = {2, 0, 0};  // two positions, no compact flag, no NULLs
  legacy.push_back(static_cast<std::uint8_t>(KeyTag::Integer));
  // A 4-byte length of 8 and then the integer 9 in eight bytes, both with the low byte first. The
  // text cell below has the same shape with length 2. The record is put together by hand, so its
  // bytes do not change when the row encoder does.
  legacy.insert(legacy.end(), {8, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
  legacy.push_back(static_cast<std::uint8_t>(KeyTag::Text));
  legacy.insert(legacy.end(), {2, 0, 0, 0, 'h', 'i'});
  write_seed("sql_row", "non-compact", row_input(0x02 | 0x20, int_key, legacy));
}

}  // namespace sqlseeds

// Stored JSONB values: every item type, nesting, an empty container and the
// 2-byte length form.
namespace jsonbseeds {

using sql::JsonValue;

void write_doc(const std::string& name, const JsonValue& doc) {
  std::string out;
  FUZZ_CHECK(sql::json_to_jsonb(doc, out).ok());
  write_seed("jsonb", name, Bytes(out.begin(), out.end()));
}

void write_all() {
  JsonValue scalars = JsonValue::array();
  scalars.push(JsonValue::null());
  scalars.push(JsonValue::boolean(true));
  scalars.push(JsonValue::boolean(false));
  scalars.push(JsonValue::number("-42"));
  // Numbers are handed over as text, so the encoder gets exactly this spelling, with its fraction
  // and exponent, and not a value that already went through a double.
  scalars.push(JsonValue::number("1.5e-7"));
  scalars.push(JsonValue::string("x\xc3\xa9"));
  write_doc("scalars", scalars);

  JsonValue nested = JsonValue::object();
  JsonValue inner = JsonValue::array();
  inner.push(JsonValue::boolean(true));
  inner.push(JsonValue::null());
  inner.push(JsonValue::string("x"));
  // The keys are set as b, a, c and the empty string, which is neither ascending nor descending
  // order. The last two hold an empty object and an empty array.
  nested.set("b", inner);
  nested.set("a", JsonValue::number("1"));
  nested.set("c", JsonValue::object());
  nested.set("", JsonValue::array());
  write_doc("nested", nested);

  // 300 is above 255, the most that a single length byte can express, so the string needs the
  // longer form; its length is 0x012c.
  write_doc("long-string", JsonValue::string(std::string(300, 'q')));
  // The largest signed 64-bit integer. A double has 53 bits of precision and cannot hold it
  // exactly, so a detour through floating point would change the number.
  write_doc("integer", JsonValue::number("9223372036854775807"));
}

}  // namespace jsonbseeds

// Catalog records, each behind its kind byte (0 table, 1 view, 2 trigger,
// 3 materialized view).
namespace catalogseeds {

void write_record(const std::string& name, std::uint8_t kind, std::string_view record) {
  Bytes out{kind};
  out.insert(out.end(), record.begin(), record.end());
  write_seed("catalog_record", name, out);
}

// Joins hex digits in pairs and skips spaces, even between the two digits of a byte, so the caller
// may group the text by fields. high holds the first digit of a pair, or -1 when none is waiting:
// for "0E" it becomes 0, then 14 is added and the byte 0x0e comes out. The input must contain
// nothing but hex digits and spaces, in an even number of digits, since a single last digit is
// dropped.
Bytes unhex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

void write_all() {
  // t(id INTEGER NOT NULL, v TEXT COLLATE NOCASE), key (id), UNIQUE index u on
  // v NOCASE, as version 14 writes it; and the same table as version 1.
  const Bytes table = unhex(
      "0E 0100 74 0200 0200 6964 04 00 0000 0100 76 02 01 0100 0100 0000"
      " 0100 0100 75 0100 0100 01 00 00 0000 0000 0000 00 00 00 00 01 0100 01 00 00 0000 0000");
  write_record("table-v14", 0, std::string_view(reinterpret_cast<const char*>(table.data()), table.size()));
  // Apart from the version byte, these are the same bytes that the version 14 record starts with;
  // that record merely goes on after them. Both are literals and not encoder output, so they keep
  // their versions when the encoder moves to a newer one.
  const Bytes table_v1 = unhex("01 0100 74 0200 0200 6964 04 00 0000 0100 76 02 01 0100 0100 0000");
  write_record("table-v1", 0, std::string_view(reinterpret_cast<const char*>(table_v1.data()), table_v1.size()));

  write_record("view", 1, *catalog::encode_view_metadata({"v", "SELECT a FROM t", {"x", "y"}}));

  catalog::TriggerDefinition t;
  t.name = "Audit_Log";
  t.timing = sql::TriggerTiming::After;
  // One event without columns and one with two, so the record contains an empty and a filled
  // column list. The transition names and the WHEN text below are optional parts that are filled
  // in as well.
  t.events = {sql::TriggerEvent{sql::TriggerEvent::Kind::Insert, {}},
              sql::TriggerEvent{sql::TriggerEvent::Kind::Update, {"a", "b"}}};
  t.target = "t";
  t.granularity = sql::TriggerGranularity::ForEachStatement;
  t.referencing = sql::TransitionTables{std::string("n"), std::string("o")};
  t.when_sql = "new.a > 0";
  t.body_sql = "SELECT 1";
  // Eight different bytes, so a reader that mixes up the byte order or starts at the wrong offset
  // gets a visibly different number.
  t.created_at = 0x0102030405060708;
  write_record("trigger", 2, *catalog::encode_trigger_record(t));

  write_record("matview", 3, *catalog::encode_definition_record({"mv", "SELECT 1", "__mv_mv", 42, true}));
}

}  // namespace catalogseeds

// ---------------------------------------------------------------------------
// Audit segments and rotation records
// ---------------------------------------------------------------------------

namespace audit {

using namespace storage;

// A log made by the engine in a scratch directory: the live segment's bytes
// after `entries` appends (as an input: control byte first).
Bytes live_segment(std::uint32_t version, int entries, std::uint8_t control) {
  const SecretKey32 key{std::span<const std::uint8_t, 32>(fuzz::kAuditKey)};
  const auto dir = fuzz::fresh_scratch_dir();
  AuditOpenRequest request;
  request.data_path = dir / "db";
  request.file_id = 0xa0d17a0d17ull;
  // The segment version is not asked for directly. The flag and v1_required together lead the
  // engine to it, so both must change in step: both set for kAuditVersion2, both clear for any
  // other value.
  request.key_file_flags = version == kAuditVersion2 ? kKeyFileFlagAuthPolicy : 0;
  request.v1_required = version == kAuditVersion2;
  auto log = AuditLog::open_for_database(request, key);
  FUZZ_CHECK(log.ok() && log->has_value());
  const auto detail = audit_path_detail("/backups/db.copy");
  for (int i = 0; i < entries; ++i) {
    // Every third entry carries a detail: of three entries, i = 2 is the one with a path. Logs of
    // two entries therefore have no detail at all, and in a log of three it is the last entry that
    // has one.
    const bool path_event = i % 3 == 2;
    FUZZ_CHECK((*log)
                   ->append(path_event ? AuditEvent::BackupCreated : AuditEvent::DatabaseOpened,
                            path_event ? std::span<const std::uint8_t>(detail.value())
                                       : std::span<const std::uint8_t>())
                   .ok());
  }
  (*log)->first_entry_written();
  // The path is asked for while the log is still open, and the file is read after close, when the
  // engine has finished writing to it.
  const auto live = (*log)->live_path();
  (*log)->close();
  Bytes out{control};
  const Bytes file = fuzz::read_file(live);
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

void write_all() {
  write_seed("audit_segment", "v2-three", live_segment(kAuditVersion2, 3, 1));
  write_seed("audit_segment", "v2-empty", live_segment(kAuditVersion2, 0, 0));
  write_seed("audit_segment", "v1-two", live_segment(kAuditVersion1, 2, 2));
  Bytes torn = live_segment(kAuditVersion2, 2, 0);  // an entry cut short at the end
  const Bytes next = live_segment(kAuditVersion2, 3, 0);
  // Copies 30 bytes, from 40 before the end up to 10 before the end of a second log, behind two
  // complete entries. The second log has its own scratch directory, so making it leaves the first
  // one untouched.
  torn.insert(torn.end(), next.end() - 40, next.end() - 10);
  write_seed("audit_segment", "v2-torn-tail", torn);
  Bytes damaged = live_segment(kAuditVersion2, 3, 2);  // a flipped detail byte breaks the chain
  // The leading 1 skips the control byte that live_segment puts in front; the rest is an offset
  // into the segment itself, 90 bytes behind its header. The XOR flips a single bit and leaves the
  // length as it was.
  damaged[1 + kAuditHeaderSize + 60 + 30] ^= 0x40;
  write_seed("audit_segment", "v2-damaged", damaged);

  const SecretKey32 key{std::span<const std::uint8_t, 32>(fuzz::kAuditKey)};
  const auto dir = fuzz::fresh_scratch_dir();
  const struct {
    const char* name;
    std::string_view tag;
    std::vector<std::uint32_t> generations;
  } records[] = {{"prepared-one", kAuditRecordPreparedTag, {0}},
                 {"committed-three", kAuditRecordCommittedTag, {0, 1, 2}}};
  for (const auto& r : records) {
    // The writer produces a file and not a buffer, so each record makes a round trip through the
    // scratch directory. The two records differ in their tag and in the length of the generation
    // list, one against three.
    const auto path = dir / r.name;
    FUZZ_CHECK(
        write_rotation_record(path, r.tag, RotationRecord{7, 1700000000000000000ull, 3, r.generations}, key)
            .ok());
    write_seed("rotation_record", r.name, fuzz::read_file(path));
  }
}

}  // namespace audit

// ---------------------------------------------------------------------------
// Key-slot stores
// ---------------------------------------------------------------------------

// Programs of the tree operations target (tree_ops.hpp).
namespace treeops {

using fuzz::TreeOp;

// A small builder for the byte program: the setup byte, then opcodes with their arguments. op
// returns the program itself, so calls can be chained. Arguments are appended unchecked, so their
// number must be what the target reads for that operation; one too few and the next opcode would
// be taken as an argument.
struct Program {
  Bytes bytes;
  // The braces matter: bytes{setup} is a vector with one element, while bytes(setup) would be a
  // vector of that many zeros.
  explicit Program(std::uint8_t setup) : bytes{setup} {}
  Program& op(TreeOp o, std::initializer_list<std::uint8_t> args = {}) {
    bytes.push_back(static_cast<std::uint8_t>(o));
    bytes.insert(bytes.end(), args);
    return *this;
  }
};

void write_all() {
  // Long keys filled one by one (deep trees, branch splits), values of the
  // boundary sizes, point reads and deletes, a reopen, more commits.
  Program deep(1);
  // The second argument runs over the even numbers 0 to 238 and so fits in a byte. The third is 40
  // except at each sixteenth round, where it steps through 0, 8, 16 up to 56: i = 32 gives (32 /
  // 16) << 3 = 16.
  for (std::uint8_t i = 0; i < 120; ++i)
    deep.op(TreeOp::Insert, {1, static_cast<std::uint8_t>(i * 2), static_cast<std::uint8_t>(i % 16 == 0 ? (i / 16) << 3 : 40)});
  deep.op(TreeOp::Commit).op(TreeOp::Get, {1, 10}).op(TreeOp::Delete, {1, 10}).op(TreeOp::Delete, {1, 12});
  deep.op(TreeOp::Reopen);
  // Deletes 0, 3, 6 up to 117. The inserts used even numbers alone, so the odd ones aim at keys
  // that were not inserted, and 12 was already deleted before the reopen. The loop thus mixes
  // deletes that find something with deletes that do not.
  for (std::uint8_t i = 0; i < 40; ++i) deep.op(TreeOp::Delete, {1, static_cast<std::uint8_t>(i * 3)});
  deep.op(TreeOp::Commit);
  write_seed("tree_ops", "deep-long-keys", deep.bytes);

  // Sorted batches over short and mixed keys, then range removals (whole and
  // patterned), a batch replace and an in-place rewrite.
  Program batches(2 | 4);
  batches.op(TreeOp::SortedBatch, {0, 95, 1, 1, 40, 0}).op(TreeOp::SortedBatch, {2, 60, 2, 1, 8, 3});
  batches.op(TreeOp::SortedBatch, {0, 30, 0, 0, 16, 100});
  // The commit comes first, so the removals meet entries that are already committed and not just
  // pending ones. The second range has a 1 as its fourth argument and brings one more byte, the
  // pattern 0x55, in which every other bit is set.
  batches.op(TreeOp::Commit).op(TreeOp::RangeDelete, {0, 10, 60, 0}).op(TreeOp::RangeDelete, {2, 0, 200, 1, 0x55});
  batches.op(TreeOp::ReplaceBatch, {0, 20, 1, 50, 1, 0x20, 0x00, 9, 40, 8, 4, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  batches.op(TreeOp::Rewrite, {2, 0, 40, 3, 0x21}).op(TreeOp::Commit).op(TreeOp::Reopen);
  batches.op(TreeOp::DropOrClear, {2, 1}).op(TreeOp::DropOrClear, {0, 0}).op(TreeOp::Commit);
  write_seed("tree_ops", "batches-and-ranges", batches.bytes);

  // Nested savepoints rolled back and released, a dropped transaction,
  // overflow values replaced and removed.
  Program saves(0);
  saves.op(TreeOp::Insert, {0, 1, 1, 0x40, 0x1f}).op(TreeOp::Insert, {0, 2, 8}).op(TreeOp::Savepoint);
  saves.op(TreeOp::Insert, {0, 1, 24}).op(TreeOp::Insert, {1, 3, 1, 0x10, 0x27}).op(TreeOp::Savepoint);
  // Going back to the inner savepoint undoes the delete and the batch. The next line then goes
  // back to the outer one, which also discards the work between the two savepoints. The inner one
  // has to come first, since a rollback to the outer savepoint ends those opened after it.
  saves.op(TreeOp::Delete, {0, 2}).op(TreeOp::SortedBatch, {1, 40, 1, 0, 0, 5}).op(TreeOp::RollbackTo, {1});
  saves.op(TreeOp::InsertOrGet, {0, 1, 16}).op(TreeOp::RollbackTo, {0}).op(TreeOp::Commit);
  // The insert before Rollback is dropped with its transaction; the insert after it belongs to a
  // new one and is the one that gets committed.
  saves.op(TreeOp::Insert, {0, 7, 48}).op(TreeOp::Rollback).op(TreeOp::Insert, {0, 1, 0x38});
  saves.op(TreeOp::Delete, {0, 1}).op(TreeOp::Commit);
  write_seed("tree_ops", "savepoints", saves.bytes);
}

}  // namespace treeops

namespace stores {

using namespace storage;

// The key-store input format: control, u64 owner, then each 512-byte copy as
// u8 n and its first n bytes (the rest of a copy is zero); a last copy of
// fewer than 512 bytes is announced longer than the input holds.
Bytes store_input(std::uint8_t control, const Bytes& image) {
  // The owner is 42, written as eight bytes with the low byte first.
  Bytes out{control, 0x2a, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t at = 0; at < image.size(); at += kSlotCopySize) {
    std::size_t n = std::min<std::size_t>(kSlotCopySize, image.size() - at);
    if (n < kSlotCopySize) {  // a last, partial copy: announce more bytes than the input holds
      // The bytes that are present must be fewer than the 255 announced below, or the copy would
      // no longer look cut short to the reader.
      FUZZ_CHECK(n < 255);
      out.push_back(255);
      out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(at), image.end());
      break;
    }
    while (n > 0 && image[at + n - 1] == 0) --n;
    // The count has to fit in one byte, so a copy may have no non-zero byte past offset 254. A
    // copy of zeros alone shrinks to the single byte 0.
    FUZZ_CHECK(n <= 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

void write_all() {
  const SecretKey32 key{std::span<const std::uint8_t, 32>(fuzz::kStoreMacKey)};
  const WrappedKey wrapped = [] {
    WrappedKey w;
    // Each byte differs from the one before it, so a key read back from a shifted position can be
    // told from the right one.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint8_t>(0x40 + i);
    return w;
  }();
  for (const bool atom : {false, true}) {
    const std::uint32_t magic = atom ? kAtomStoreMagic : kRegionStoreMagic;
    // Bit 0 says which kind of store the image is, and bit 1 is set as well for the first two
    // seeds. The partial-slot seed masks with 1 and so keeps the kind while clearing bit 1.
    const std::uint8_t control = atom ? 3 : 2;
    // One image is changed step by step and written after each step, so the order counts: the
    // partial-slot seed still contains the Live copies and the tombstone.
    Bytes image = new_key_store_image(magic, fuzz::kStoreFileId, 4, key);  // a small store of 4 slots
    write_seed("key_store", atom ? "atom-fresh" : "region-fresh", store_input(control, image));

    // Slot 1 Live at generation 1 in copy B, slot 2 a Tombstone whose sibling is still Live.
    const StoreCopyBytes live = encode_slot_copy(SlotRecord{9, 1, wrapped, SlotState::Live}, key);
    // The slot number is not an input of encode_slot_copy, so the same encoded bytes can be placed
    // in slot 1 and in slot 2.
    std::copy(live.begin(), live.end(),
              image.begin() + static_cast<std::ptrdiff_t>(slot_copy_offset(1, SlotCopy::B)));
    std::copy(live.begin(), live.end(),
              image.begin() + static_cast<std::ptrdiff_t>(slot_copy_offset(2, SlotCopy::A)));
    const StoreCopyBytes dead = encode_slot_copy(tombstone_at(2), key);
    std::copy(dead.begin(), dead.end(),
              image.begin() + static_cast<std::ptrdiff_t>(slot_copy_offset(2, SlotCopy::B)));
    write_seed("key_store", atom ? "atom-live-and-tombstone" : "region-live-and-tombstone",
               store_input(control, image));

    // One extra, partial slot at the end: opening cuts it off.
    image.resize(image.size() + 700, 0);
    write_seed("key_store", atom ? "atom-partial-slot" : "region-partial-slot",
               store_input(control & 1, image));
  }
}

}  // namespace stores

}  // namespace

// ---------------------------------------------------------------------------
// Page frames, sealed blobs, store images, audit recovery
// ---------------------------------------------------------------------------

namespace frames {

using namespace storage;

// The page encryption key is the fixture that the key-store seeds use as their MAC key, so the
// constant's name reflects that other use. The static is made on the first call and handed out by
// reference, which avoids copying the key.
const SecretKey32& store_dek() {
  static const SecretKey32 k{std::span<const std::uint8_t, 32>(fuzz::kStoreMacKey)};
  return k;
}
const SecretKey32& store_mac() {
  static const SecretKey32 k{std::span<const std::uint8_t, 32>(fuzz::kSlotMacKey)};
  return k;
}

PageBody sample_leaf(PageId id) {
  PageBody leaf = Page::init(id, PageType::Leaf, 5);
  FUZZ_CHECK(leaf_upsert(leaf, text_bytes("alpha"), ValueType::Inline, text_bytes("one")));
  FUZZ_CHECK(leaf_upsert(leaf, text_bytes("beta"), ValueType::Inline, text_bytes("two, longer")));
  FUZZ_CHECK(leaf_upsert(leaf, text_bytes("gamma"), ValueType::Tombstone, {}));
  return leaf;
}

// The page_frame input: control, page id, then the bytes (a body's trailing
// zeros left out).
Bytes frame_input(std::uint8_t control, PageId page, std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  // The page id is cut to one byte, so it must stay below 256; the seeds use 3, 4 and 9. The
  // trimming above applies to encrypted frames too, should one happen to end in zero bytes.
  Bytes out{control, static_cast<std::uint8_t>(page)};
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void write_page_frames() {
  const PageBody leaf = sample_leaf(3);
  write_seed("page_frame", "body-leaf", frame_input(1 | 2 | 4, 3, leaf));
  write_seed("page_frame", "body-leaf-as-is", frame_input(1, 3, leaf));
  PageBody stale = leaf;
  stale[100] ^= 1;  // checksum no longer holds
  write_seed("page_frame", "body-bad-checksum", frame_input(1, 3, stale));
  const PageBody branch = Page::init(9, PageType::Branch, 2);
  write_seed("page_frame", "body-branch-empty", frame_input(1 | 2 | 4, 9, branch));
  std::array<std::uint8_t, kPageFrameSize> frame{};
  encrypt_page_with_keys(store_dek(), store_mac(), 3, 0x66757a7a, leaf, frame);
  write_seed("page_frame", "frame-leaf", frame_input(0, 3, frame));
  // The bytes are those of the frame encrypted for page 3, offered as page 4. The page id is the
  // one thing that sets this seed apart from the previous one.
  write_seed("page_frame", "frame-other-page", frame_input(0, 4, frame));
}

void write_sealed_blobs() {
  const SecretKey32 a{std::span<const std::uint8_t, 32>(fuzz::kStoreMacKey)};
  const SecretKey32 b{std::span<const std::uint8_t, 32>(fuzz::kSlotMacKey)};
  // Both key sets need both keys, in opposite roles, so each of them gets its own clones.
  const ContentKeys keys{a.clone(), b.clone()};
  const ContentKeys swapped{b.clone(), a.clone()};
  const auto input = [](std::uint8_t control, std::uint64_t id, const Bytes& blob) {
    Bytes out{control};
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    out.insert(out.end(), blob.begin(), blob.end());
    return out;
  };
  write_seed("sealed_blob", "text", input(0, 42, seal(keys, 42, text_bytes("a sealed value"))));
  write_seed("sealed_blob", "empty", input(0x20, 7, seal(keys, 7, {})));
  write_seed("sealed_blob", "swapped", input(1, 42, seal(swapped, 42, text_bytes("swapped keys"))));
  // Sealed for id 100 but offered with id 99, so the two differ by exactly one. The seed depends
  // on that distance, and the two numbers must be changed together.
  write_seed("sealed_blob", "next-id", input(2 | 0xe0, 99, seal(keys, 100, script(5, 64))));
  // This blob and the next were never sealed. They are constant filler, and what they share with a
  // real key file or backup is the length.
  write_seed("sealed_blob", "key-file-size", input(0, 1, Bytes(kKeyFileLen, 0x5a)));
  write_seed("sealed_blob", "backup-size", input(0, 1, Bytes(kKeyBackupLen, 0xa5)));
}

// A data file made by the engine in memory, as a store_image input.
Bytes store_image_input(std::uint8_t control, int commits, bool overflow) {
  auto io = std::make_unique<MemoryPageIo>();
  // A non-owning pointer, taken before create_file receives the io object by move. It is used
  // below to read the raw header and frames, so the manager must stay alive until the last page is
  // read.
  MemoryPageIo* raw = io.get();
  const Tag32 check = hmac_sha256_32(store_mac(), store_dek());
  KeyCheck key_check{};
  std::copy(check.begin(), check.end(), key_check.begin());
  auto created = TxnManager::create_file(std::move(io), store_dek(), store_mac(), kDefaultMacDomain, 0x5eed,
                                         key_check, 16, SyncMode::Normal);
  FUZZ_CHECK(created.ok());
  auto manager = std::move(created).value();
  for (int c = 0; c < commits; ++c) {
    auto w = manager->begin_write();
    FUZZ_CHECK(w.ok());
    // The table is created in the first transaction and found again by the later ones.
    FUZZ_CHECK((c == 0 ? w->create_table("items") : w->ensure_table("items")).ok());
    for (int i = 0; i < 12; ++i) {
      // Each commit has its own block of numbers, key-0 to key-11, then key-100 to key-111, so
      // later inserts add keys and do not replace earlier ones.
      const Bytes key = text_bytes("key-" + std::to_string(c * 100 + i));
      FUZZ_CHECK(w->insert("items", key, text_bytes("value " + std::to_string(i))).ok());
    }
    // Removes one key of the commit before: key-3 in the second round, key-103 in the third. The
    // first round has no predecessor and skips this.
    if (c > 0) FUZZ_CHECK(w->delete_key("items", text_bytes("key-" + std::to_string((c - 1) * 100 + 3))).ok());
    if (overflow && c == 0) {
      FUZZ_CHECK(w->create_table("blobs").ok());
      // 9000 zeros with a mark at either end, so the first and the last byte of the value can be
      // recognised. It is inserted in the first commit alone; with zero commits the overflow
      // argument has no effect.
      Bytes big(9000, 0);
      big[0] = 'b';
      big[8999] = 'e';
      FUZZ_CHECK(w->insert("blobs", text_bytes("big"), big).ok());
    }
    FUZZ_CHECK(w->commit().ok());
  }
  // Read after the last commit, so the loop below covers the pages that the final state accounts
  // for.
  const PageId pages = manager->committed_state().high_water_mark;
  const PageMacState mac = hmac_sha256_start_u32(store_mac(), kDefaultMacDomain);
  Bytes out{control};
  Bytes header(kFileHeaderSize);
  FUZZ_CHECK(raw->read_at(0, header).ok());
  const Bytes h = fuzz::encode_block(header);
  out.insert(out.end(), h.begin(), h.end());
  for (PageId p = 0; p < pages; ++p) {
    std::array<std::uint8_t, kPageFrameSize> frame{};
    // A zeroed body for each page. If a page cannot be read, it remains zero and is still written,
    // and the result of decryption is ignored as well. Each id thus keeps its block, and the
    // position of a block in the input continues to equal its page id.
    PageBody body{};
    if (raw->read_page(page_frame_offset(p), frame).ok()) (void)decrypt_page(store_dek(), mac, p, frame, body);
    const Bytes b = fuzz::encode_block(body);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void write_store_images() {
  write_seed("store_image", "fresh", store_image_input(0, 0, false));
  write_seed("store_image", "one-commit", store_image_input(0, 1, false));
  write_seed("store_image", "overflow-three-commits", store_image_input(0, 3, true));
  write_seed("store_image", "overflow-unauthenticated", store_image_input(2, 2, true));
}

// The audit_recovery input of the files found in `dir` for the log `live`.
Bytes recovery_input(std::uint8_t control, const fs::path& live) {
  Bytes out{control};
  for (std::size_t slot = 0; slot < fuzz::kRecoverySlots; ++slot) {
    const fs::path path = fuzz::recovery_slot_path(live, slot);
    // An absent file leaves no trace in the input. That works because each entry starts with its
    // slot number, followed by a u16 length: 300 bytes in slot 2 begin with 02 2c 01.
    if (!fs::is_regular_file(path)) continue;
    const Bytes bytes = fuzz::read_file(path);
    FUZZ_CHECK(bytes.size() <= 0xffff);
    out.push_back(static_cast<std::uint8_t>(slot));
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A log of `version` with `entries` appends, rotated when `segment_bytes` is small.
fs::path make_log(std::uint32_t version, int entries, std::uint64_t segment_bytes) {
  const SecretKey32 key{std::span<const std::uint8_t, 32>(fuzz::kAuditKey)};
  const auto dir = fuzz::fresh_scratch_dir();
  AuditOpenRequest request;
  request.data_path = dir / "db";
  request.file_id = 0xa0d17a0d17ull;
  request.key_file_flags = version == kAuditVersion2 ? kKeyFileFlagAuthPolicy : 0;
  request.v1_required = version == kAuditVersion2;
  // The size limit decides whether the log rotates: the callers pass 200 bytes with seven entries
  // to force it, and 10485760 with two or three entries to stay in one segment. The files remain
  // on disk after the return, because the callers read them and add more beside them.
  request.settings.segment_bytes = segment_bytes;
  auto log = AuditLog::open_for_database(request, key);
  FUZZ_CHECK(log.ok() && log->has_value());
  for (int i = 0; i < entries; ++i) FUZZ_CHECK((*log)->append(AuditEvent::DatabaseOpened).ok());
  (*log)->first_entry_written();
  const auto live = (*log)->live_path();
  (*log)->close();
  return live;
}

void write_audit_recovery() {
  const SecretKey32 key{std::span<const std::uint8_t, 32>(fuzz::kAuditKey)};
  {
    const fs::path live = make_log(kAuditVersion2, 7, 200);
    write_seed("audit_recovery", "rotated", recovery_input(0, live));
    write_seed("audit_recovery", "rotated-append-rotates", recovery_input(2, live));
    // A rotation interrupted after its journal was prepared: the live
    // segment staged as generation-0, a successor (its header alone) waiting
    // as "new".
    const fs::path work = audit_rotation_work_path(live);
    // The seeds of this block build on one directory. The two rotated ones must be written before
    // it gets a work directory, and the prepared one before the committed record exists. The
    // committed seed contains everything from the prepared one plus that record.
    fs::create_directories(work);
    FUZZ_CHECK(write_rotation_record(work / "prepared", kAuditRecordPreparedTag,
                                     RotationRecord{1, 1700000000000000000ull, 3, {0, 1, 2}}, key)
                   .ok());
    fs::copy_file(live, work / "generation-0");
    const Bytes live_bytes = fuzz::read_file(live);
    // Cuts the copy after the header, which gives a segment without entries that still has a
    // genuine header.
    fuzz::write_file(work / "new", std::span(live_bytes).first(kAuditHeaderSize));
    write_seed("audit_recovery", "rotation-prepared", recovery_input(0, live));
    FUZZ_CHECK(write_rotation_record(work / "committed", kAuditRecordCommittedTag,
                                     RotationRecord{1, 1700000000000000000ull, 3, {0, 1, 2}}, key)
                   .ok());
    write_seed("audit_recovery", "rotation-committed", recovery_input(0, live));
  }
  {
    const fs::path live = make_log(kAuditVersion1, 3, 10485760);
    write_seed("audit_recovery", "v1-upgrade", recovery_input(0, live));
    // The copy is placed after the plain upgrade seed has been written, so the two seeds differ by
    // this one file.
    fs::copy_file(live, audit_upgrade_image_path(live));
    write_seed("audit_recovery", "v1-leftover-image", recovery_input(0, live));
  }
  {
    const fs::path live = make_log(kAuditVersion2, 2, 10485760);
    // The files are those of an ordinary log with two entries, and no work directory is made here;
    // what asks for the special case is the control byte 1.
    write_seed("audit_recovery", "empty-work-dir", recovery_input(1, live));
  }
}

void write_all() {
  write_page_frames();
  write_sealed_blobs();
  write_store_images();
  write_audit_recovery();
}

}  // namespace frames

// ---------------------------------------------------------------------------
// ANN segments: a one-point index, a scan-only index in three cells, a cosine
// index with a zero vector.

namespace annseeds {

// Rows of `dim` components each from `data`, with one attribute (the code)
// when codes are given.
std::vector<vector::AnnRow> index_rows(const std::vector<float>& data, std::size_t dim,
                                       const std::vector<std::uint64_t>& ids,
                                       const std::vector<std::uint32_t>& codes) {
  // Row i takes the components from i * dim up to (i + 1) * dim, so data must hold ids.size() *
  // dim floats, and codes must be empty or as long as ids. In the three-cells seed, row 1 gets (1,
  // 0), id 3 and code 1.
  std::vector<vector::AnnRow> rows;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    vector::AnnRow r;
    r.vector.assign(data.begin() + static_cast<std::ptrdiff_t>(i * dim),
                    data.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    r.row_id = ids[i];
    if (!codes.empty()) r.attributes = {codes[i]};
    rows.push_back(std::move(r));
  }
  return rows;
}

void write_index(const std::string& name, const std::vector<float>& data, std::size_t dim,
                 const std::vector<std::uint64_t>& ids, vector::DistanceMetric metric,
                 const std::vector<std::uint32_t>& codes) {
  // The attribute count passed here must agree with what index_rows puts into each row: none
  // without codes, one with them.
  auto ix = vector::AnnIndex::build(index_rows(data, dim, ids, codes), codes.empty() ? 0 : 1, metric,
                                    static_cast<std::uint16_t>(dim));
  FUZZ_CHECK(ix.ok());
  auto seg = vector::encode_segment(*ix, nullptr);
  FUZZ_CHECK(seg.ok());
  write_seed("ann_segment", name, *seg);
}

void write_all() {
  write_index("one-point", {1, 2}, 2, {42}, vector::DistanceMetric::L2, {});
  // The ids are in no sorted order and include the largest 64-bit value, so a row's position
  // cannot pass for its id, and an id cut to fewer bits would show.
  write_index("three-cells", {0, 0, 1, 0, 0, 1, 5, 5, 2, 2}, 2, {9, 3, 7, 1, ~std::uint64_t{0}},
              vector::DistanceMetric::L2, {0, 1, 1, 2, 0});
  // The second row is the zero vector. It has length 0 and so no direction, which leaves its
  // cosine to any other vector undefined.
  write_index("cosine", {3, 4, 0, 0, 0, 0, 1, 1, 0}, 3, {1, 2, 3}, vector::DistanceMetric::Cosine, {});
  write_index("inner", {1, -1, 2, 2}, 2, {5, 6}, vector::DistanceMetric::Inner, {});
}

// Sealed segment bodies: fingerprints, the kind dictionary and an index
// encoded without its vectors, its one attribute column the kind codes.
void write_sealed_body(const std::string& name, const std::vector<float>& data, std::size_t dim,
                       const std::vector<std::uint64_t>& ids, vector::DistanceMetric metric,
                       const std::vector<std::uint32_t>& codes, const memory::KindDictionary& kinds) {
  // The attribute count is fixed at 1, so unlike write_index this function needs a code for every
  // row.
  auto ix = vector::AnnIndex::build(index_rows(data, dim, ids, codes), 1, metric, static_cast<std::uint16_t>(dim));
  FUZZ_CHECK(ix.ok());
  auto seg = vector::encode_segment(*ix, nullptr, vector::SegmentVectors::Omitted);
  FUZZ_CHECK(seg.ok());
  memory::SegmentBodyParts parts;
  parts.content_fingerprint.fill(0x11);
  // The fingerprint is computed from the build parameters of the same metric that the index was
  // built with. Both take it from the one argument, so they cannot drift apart.
  parts.config_fingerprint = vector::ann_config_fingerprint(vector::AnnIndex::fixed_build_params(metric));
  parts.kinds = &kinds;
  parts.encoded_index = *seg;
  auto body = memory::assemble_segment_body(parts, nullptr);
  FUZZ_CHECK(body.ok());
  write_seed("sealed_segment", name, *body);
}

void write_sealed_bodies() {
  write_sealed_body("one-kind", {1, 0, 0, 1, 1, 1}, 2, {4, 5, 6}, vector::DistanceMetric::Cosine, {0, 0, 0},
                    {{"fact", 0}});
  // The points and codes of the three-cells seed, with the last id 12 in place of the largest
  // 64-bit value. Each code used, 0, 1 and 2, has its entry in the dictionary.
  write_sealed_body("three-kinds", {0, 0, 1, 0, 0, 1, 5, 5, 2, 2}, 2, {9, 3, 7, 1, 12}, vector::DistanceMetric::L2,
                    {0, 1, 1, 2, 0}, {{"fact", 0}, {"evidence", 1}, {"note", 2}});
}

}  // namespace annseeds

}  // namespace viduvurar

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  // Has to come before the first generator, since write_seed reads it. The calls after it can be
  // in any order: each generator builds its own data and writes seeds whose names do not clash
  // with those of another.
  viduvurar::g_root = argv[1];
  viduvurar::page::write_all();
  viduvurar::header::write_all();
  viduvurar::keys::write_all();
  viduvurar::sqlseeds::write_all();
  viduvurar::jsonbseeds::write_all();
  viduvurar::catalogseeds::write_all();
  viduvurar::audit::write_all();
  viduvurar::stores::write_all();
  viduvurar::treeops::write_all();
  viduvurar::frames::write_all();
  viduvurar::annseeds::write_all();
  viduvurar::annseeds::write_sealed_bodies();
  return 0;
}
