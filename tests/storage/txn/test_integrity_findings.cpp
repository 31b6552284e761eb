/*
 * Builds integrity findings through their factory functions and compares what each one reports
 * with literal expectations. One table drives the main test: a finding goes in, and its number,
 * name, tampered flag and message must all match the same row. Two smaller tests cover the
 * escaping of table names inside messages and the totals that a report derives from its list of
 * findings. No database or page is involved, so a failure here points at the rendering or
 * classification of findings, not at the checks that produce them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/crypto/hex.hpp"
#include "storage/txn/integrity_finding.hpp"

namespace viduvurar::storage {
namespace {

using testing::hex;

// Gives a digest whose first byte differs from the rest, so its hex text shows both where the
// rendering starts and that it runs from the first byte onwards. A uniform digest would read the
// same in either direction.
FindingDigest digest_of(std::uint8_t first, std::uint8_t fill) {
  FindingDigest d;
  d.fill(fill);
  // Must follow the fill, which would otherwise overwrite the first byte.
  d[0] = first;
  return d;
}

// One table row: a ready-made finding and the four things it must report. The message is a
// std::string because some rows join literals with hex text at run time, while the name is a plain
// literal.
struct Rendering {
  IntegrityFinding finding;
  int number;
  const char* name;
  bool tampered;
  std::string message;
};

// Every kind with its number, name, tampered flag and exact message.
TEST(IntegrityFindings, EveryKindRendersItsMessage) {
  // Two distinct digests, so a message that swaps the stored and the recomputed one cannot match.
  // The rows use them in both orders: a then b for a page, b then a for the slot root.
  const FindingDigest a = digest_of(0xAB, 0x01);
  // The leading 0x00 must print as two digits, so this digest starts "00f0f0". The other bytes are
  // non-zero, which keeps it apart from the all-zero digest below.
  const FindingDigest b = digest_of(0x00, 0xF0);
  // An all-zero stored digest selects another wording: the overflow row that uses it expects "has
  // no payload digest" instead of a string of zeros.
  const FindingDigest zero{};
  // The expected messages below are built with hex(), so its format is pinned first against a
  // literal: lower case, two digits per byte, first byte first. It is an ASSERT because the table
  // means little if this does not hold.
  ASSERT_EQ(hex(a).substr(0, 6), "ab0101");
  // Rows run through numbers 0 to 37. Numbers 23 and 26 appear twice, because a missing payload
  // digest and a missing catalog name each change the wording but not the kind. Some limits in the
  // texts, such as 8092 overflow bytes or 674 pending-free entries, are not passed to the factory,
  // so changing such a limit means changing its row. Hashes are padded to eight digits: 0xBEEF
  // becomes 0x0000beef.
  const std::vector<Rendering> cases = {
      {IntegrityFinding::commit_slot_checksum_mismatch(1), 0, "commit_slot_checksum_mismatch", true,
       "commit slot 1 failed its checksum; its write was torn or altered"},
      {IntegrityFinding::commit_slot_mac_mismatch(0), 1, "commit_slot_mac_mismatch", true,
       "commit slot 0 failed its authentication tag; its contents were altered"},
      {IntegrityFinding::commit_slot_downgrade(1), 2, "commit_slot_downgrade", true,
       "commit slot 1 uses the legacy format after V1 became mandatory"},
      {IntegrityFinding::commit_slot_unknown_format(0), 3, "commit_slot_unknown_format", true,
       "commit slot 0 has an unrecognized format marker"},
      {IntegrityFinding::commit_slot_unknown_merkle_scheme(1), 4, "commit_slot_unknown_merkle_scheme", true,
       "commit slot 1 has an unrecognized Merkle-scheme marker"},
      {IntegrityFinding::page_read_failed(9, "I/O error: short read"), 5, "page_read_failed", false,
       "page:9 could not be read: I/O error: short read"},
      {IntegrityFinding::page_tampered(17), 6, "page_tampered", true,
       "page:17 failed its authentication tag; contents were altered"},
      {IntegrityFinding::checksum_mismatch(3), 7, "checksum_mismatch", true,
       "page:3 failed its checksum; contents were altered or a write was torn"},
      {IntegrityFinding::page_id_mismatch(4, 40), 8, "page_id_mismatch", false,
       "physical page:4 embeds the different id page:40"},
      {IntegrityFinding::page_transaction_out_of_bounds(5, 43, 42), 9, "page_transaction_out_of_bounds",
       false, "page:5 belongs to future txn:43, beyond commit txn:42"},
      {IntegrityFinding::reachable_page_out_of_bounds(77, 60), 10, "reachable_page_out_of_bounds", false,
       "reachable page:77 lies beyond commit high-water mark 60"},
      {IntegrityFinding::tree_depth_mismatch(2, 1, 8, 3), 11, "tree_depth_mismatch", false,
       "tree at page:2 records walk capacity 1, but page:8 requires depth 3"},
      {IntegrityFinding::page_merkle_mismatch(6, a, b), 12, "page_merkle_mismatch", false,
       "page:6 stores Merkle hash " + hex(a) + ", but its contents recompute to " + hex(b)},
      {IntegrityFinding::slot_merkle_root_mismatch(b, a), 13, "slot_merkle_root_mismatch", false,
       "commit slot stores Merkle root " + hex(b) + ", but the default tree recomputes to " + hex(a)},
      {IntegrityFinding::page_count_metadata_mismatch(12, 11), 14, "page_count_metadata_mismatch", false,
       "commit slot records total_pages 12, but high_water_mark is 11"},
      {IntegrityFinding::key_order_violation(7, 1), 15, "key_order_violation", false,
       "page:7 has keys out of order at index 1"},
      {IntegrityFinding::key_range_violation(7, 0), 16, "key_range_violation", false,
       "page:7 has a key outside its parent range at index 0"},
      {IntegrityFinding::malformed_page(8, "leaf cells overlap"), 17, "malformed_page", false,
       "page:8 has malformed cell metadata: leaf cells overlap"},
      {IntegrityFinding::malformed_overflow_reference(8, 2, 7), 18, "malformed_overflow_reference", false,
       "page:8 cell 2 stores 7 overflow-reference bytes; exactly 8 are required"},
      {IntegrityFinding::overflow_length_out_of_bounds(8, 0, 1073741825), 19, "overflow_length_out_of_bounds",
       false, "page:8 cell 0 declares an overflow value of 1073741825 bytes; the maximum is 1073741824"},
      {IntegrityFinding::overflow_page_data_length_out_of_bounds(10, 9000), 20,
       "overflow_page_data_length_out_of_bounds", false,
       "page:10 declares 9000 overflow-data bytes; at most 8092 fit in one page"},
      {IntegrityFinding::overflow_chain_length_mismatch(10, 20000, 16184), 21,
       "overflow_chain_length_mismatch", false,
       "overflow chain at page:10 declares 20000 bytes but contains 16184"},
      {IntegrityFinding::overflow_chain_page_count_out_of_bounds(10, 3, 2), 22,
       "overflow_chain_page_count_out_of_bounds", false,
       "overflow chain at page:10 uses 3 pages; at most 2 are valid for its declared length"},
      {IntegrityFinding::overflow_digest_mismatch(10, a, b), 23, "overflow_digest_mismatch", false,
       "overflow chain at page:10 stores payload digest " + hex(a) + ", but its payload recomputes to " +
           hex(b)},
      {IntegrityFinding::overflow_digest_mismatch(10, zero, b), 23, "overflow_digest_mismatch", false,
       "overflow chain at page:10 has no payload digest; its payload recomputes to " + hex(b)},
      {IntegrityFinding::duplicate_page_ref(11), 24, "duplicate_page_ref", false,
       "page:11 is reachable by more than one path"},
      {IntegrityFinding::entry_count_mismatch(5, 4), 25, "entry_count_mismatch", false,
       "the commit slot records 5 entries but the tree holds 4"},
      {IntegrityFinding::named_table_entry_count_mismatch("users", 0xBEEF, 3, 2), 26,
       "named_table_entry_count_mismatch", false,
       "named table `users` (hash 0x0000beef) records 3 entries but its tree holds 2"},
      {IntegrityFinding::named_table_entry_count_mismatch(std::nullopt, 0xDEADBEEF, 3, 0), 26,
       "named_table_entry_count_mismatch", false,
       "named table with no catalog name (hash 0xdeadbeef) records 3 entries but its tree holds 0"},
      {IntegrityFinding::malformed_table_descriptor(1, 1, 8, "t"), 27, "malformed_table_descriptor", false,
       "page:1 uses Overflow with 8 bytes for table descriptor `t`; an Inline value of exactly 20 bytes is "
       "required"},
      {IntegrityFinding::invalid_table_descriptor(1, "t", "tree depth is zero"), 28,
       "invalid_table_descriptor", false,
       "page:1 has an invalid descriptor for table `t`: tree depth is zero"},
      {IntegrityFinding::named_table_hash_collision("a", "b", 0x7FAF51E1), 29, "named_table_hash_collision",
       false, "named tables `a` and `b` share slot hash 0x7faf51e1"},
      {IntegrityFinding::duplicate_named_table_slot_hash(0, 2, 0x12), 30, "duplicate_named_table_slot_hash",
       false, "named-table slot entries 0 and 2 repeat hash 0x00000012"},
      {IntegrityFinding::invalid_page_type(12, "Leaf or Branch (catalog)"), 31, "invalid_page_type", false,
       "page:12 is not a Leaf or Branch (catalog) page"},
      {IntegrityFinding::pending_free_entry_count_out_of_bounds(13, 675), 32,
       "pending_free_entry_count_out_of_bounds", false,
       "page:13 records 675 pending-free entries, but at most 674 fit in one page"},
      {IntegrityFinding::pending_free_page_out_of_bounds(99, 50), 33, "pending_free_page_out_of_bounds",
       false, "pending-free chain page page:99 lies beyond high-water mark 50"},
      {IntegrityFinding::pending_free_entry_out_of_bounds(13, 4, 51, 50), 34,
       "pending_free_entry_out_of_bounds", false,
       "page:13 pending-free entry 4 names page:51, beyond high-water mark 50"},
      {IntegrityFinding::pending_free_transaction_out_of_bounds(13, 0, 43, 42), 35,
       "pending_free_transaction_out_of_bounds", false,
       "page:13 pending-free entry 0 was freed at txn:43, outside committed range txn:1..=txn:42"},
      {IntegrityFinding::duplicate_pending_free_entry(20, 13, 14), 36, "duplicate_pending_free_entry", false,
       "pending-free page page:20 is listed by both page:13 and page:14"},
      {IntegrityFinding::pending_free_entry_still_reachable(20), 37, "pending_free_entry_still_reachable",
       false, "pending-free page page:20 is still reachable in the same commit"},
  };
  // The checks in the loop are EXPECTs, so one wrong kind does not hide the results of the kinds
  // after it; the trace names the row that failed.
  for (const Rendering& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is compared as well as the name, so inserting or reordering kinds in the enum
    // fails here even when the names and messages stay correct.
    EXPECT_EQ(static_cast<int>(c.finding.kind()), c.number);
    // STREQ compares the characters; plain equality on two C strings would compare their
    // addresses.
    EXPECT_STREQ(c.finding.kind_name(), c.name);
    EXPECT_EQ(c.finding.is_tampered(), c.tampered);
    EXPECT_EQ(c.finding.message(), c.message);
  }
}

// Backtick and backslash gain a backslash because the backtick is the quote character around the
// name and the backslash starts an escape. Control bytes, 0x7f and bytes above it become \x and
// two hex digits, so a name cannot break the quoting or put raw bytes into a message.
TEST(IntegrityFindings, TableNamesAreEscapedByteByByte) {
  EXPECT_EQ(render_table_name("plain_name"), "`plain_name`");
  // The last two input bytes are one UTF-8 character, yet they come out as two separate escapes,
  // \xc3 and \xa9: the renderer works on bytes and does not decode.
  EXPECT_EQ(render_table_name(std::string("a`b\\c\x07") + "\x7f" + "\xc3\xa9"),
            "`a\\`b\\\\c\\x07\\x7f\\xc3\\xa9`");
  // An empty name keeps its quotes, which sets it apart from the "no catalog name" wording used
  // when there is no name at all.
  EXPECT_EQ(render_table_name(""), "``");
}

// Findings are pushed straight into the public vector, so ok() and both counts have to follow its
// contents; a total kept elsewhere would miss these pushes.
TEST(IntegrityFindings, ReportCountsFindingsAndTamperedOnes) {
  IntegrityReport report;
  EXPECT_TRUE(report.ok());
  report.findings.push_back(IntegrityFinding::page_tampered(1));
  // A failed read makes the report not ok but says nothing about altered data, so it counts as an
  // error and not as tampering.
  report.findings.push_back(IntegrityFinding::page_read_failed(2, "I/O error: x"));
  report.findings.push_back(IntegrityFinding::checksum_mismatch(3));
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.error_count(), 3u);
  // Pages 1 and 3 count and the unreadable page 2 does not, giving 2 of 3.
  EXPECT_EQ(report.tampered_count(), 2u);
}

}  // namespace
}  // namespace viduvurar::storage
