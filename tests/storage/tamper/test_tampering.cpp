// Tampering with a database at rest: single bytes flipped in every region of
// the data file, the key file and the audit segment, frames swapped, and
// frames, commit slots and headers replayed from backups of earlier commits.
// Every case records which line of defence reported it (open, reads, the
// integrity check, the audit verification); every case that changes what the
// database means is reported by at least one of them, except the documented
// rollbacks that the file format cannot tell from the real thing (Verdict::Gap).
//
// With VIDUVURAR_TAMPERING_REPORT set to a path, the suite writes the
// detection tables there as Markdown (tests/storage/TAMPERING.md holds them).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/tamper/tamper_support.hpp"

namespace viduvurar::testing_support::tamper {
namespace {

// Detected: some line of defence reports it. Inert: nothing reports it and
// nothing it means changed (the reads return every committed record).
// Gap: nothing reports it although the database now means something else.
enum class Verdict { Detected, Inert, Gap };

// The text goes straight into a Markdown cell, so the asterisks around the Gap text show as bold
// and make those rows stand out. The switch has no default, which lets a compiler warn when an
// enumerator is added without a text; the return after it covers a value outside the enumerators.
const char* verdict_text(Verdict v) {
  switch (v) {
    case Verdict::Detected: return "detected";
    case Verdict::Inert: return "inert";
    case Verdict::Gap: return "**not detected**";
  }
  return "?";
}

// One line of a report table. Rows from expect() carry the signature that was observed, not the
// one expected, while the sweeps put a merged or counted summary of many probes into outcome.
struct ReportRow {
  std::string what;
  std::string where;
  Verdict verdict;
  std::string outcome;
};

// The sections of the report, in order of first use.
std::vector<std::pair<std::string, std::vector<ReportRow>>>& report() {
  // A function-local static is built on the first call, so rows can be added without depending on
  // the order in which globals are initialised. It lives for the whole process, so rows from
  // different tests collect in the same place until the suite is torn down.
  static std::vector<std::pair<std::string, std::vector<ReportRow>>> sections;
  return sections;
}
// Finds the section by a linear search and appends to it. A vector of pairs is used because a map
// would sort the sections by name and lose the order of first use.
void record(const std::string& section, ReportRow row) {
  auto& sections = report();
  auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.first == section; });
  // insert() returns an iterator to the new element, which stays right even when the insertion
  // moved the vector's storage; the old end iterator would not be usable for the push_back that
  // follows.
  if (it == sections.end()) it = sections.insert(sections.end(), {section, {}});
  it->second.push_back(std::move(row));
}

// A bare pipe would end the table cell early, so "a|b" becomes "a\|b". Other characters pass
// through unchanged, so a line break in the text would still split the row.
std::string markdown_cell(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '|')
      out += "\\|";
    else
      out += c;
  }
  return out;
}

void write_report(const std::string& path) {
  // Truncating replaces the report of an earlier run. Only the tests that ran have rows, so a
  // filtered run writes a shorter report over a full one.
  std::ofstream out(path, std::ios::trunc);
  for (const auto& [section, rows] : report()) {
    // The blank line between heading and table is needed for Markdown to recognise the table, and
    // the one written after the rows separates it from the next heading.
    out << "### " << section << "\n\n| alteration | where | verdict | reported by |\n|---|---|---|---|\n";
    for (const ReportRow& r : rows) {
      out << "| " << markdown_cell(r.what) << " | " << markdown_cell(r.where) << " | "
          << verdict_text(r.verdict) << " | `" << markdown_cell(r.outcome) << "` |\n";
    }
    out << "\n";
  }
}

// Fixture whose tests share one TamperedDatabase. A test alters bytes or frames and then either
// calls one of the probes or runs its own checks inside with_alterations(). The case loops never
// undo an alteration themselves, so every case counts on the previous probe having left pristine
// files behind; a probe that stopped restoring them would make outcomes pile up from case to case.
class Tampering : public ::testing::Test {
 public:
  // Runs once before the first test of the suite, so the workload is built a single time and the
  // page ids, slots and backups are the same for all tests.
  static void SetUpTestSuite() { db_ = std::make_unique<TamperedDatabase>(); }
  static void TearDownTestSuite() {
    // The database goes first, while the test framework is still running, and not during static
    // destruction. The report needs only the collected rows, so it can be written afterwards.
    db_.reset();
    // An unset variable and one set to an empty string both mean that no report is written.
    if (const char* path = std::getenv("VIDUVURAR_TAMPERING_REPORT"); path != nullptr && *path != '\0') {
      write_report(path);
    }
  }

 protected:
  // Valid only between SetUpTestSuite and TearDownTestSuite; outside that span the pointer is
  // null.
  static TamperedDatabase& db() { return *db_; }

  // Checks an outcome against its expected signature and verdict, and records it.
  static void expect(const std::string& section, const std::string& what, const std::string& where,
                     Verdict verdict, const std::string& expected, const Outcome& o) {
    // The whole signature must match, so a case fails when a line of defence falls silent and also
    // when an additional one starts to report. EXPECT is used in place of ASSERT so that the
    // remaining cases of the table still run.
    EXPECT_EQ(o.signature(), expected) << section << ": " << what << " (" << where << ")";
    // A second check of the verdict against the outcome itself. It catches a table row whose two
    // columns contradict each other, such as Verdict::Detected next to "none", which the signature
    // comparison alone would accept. A Gap may carry either "read=stale" or "none"; what matters
    // is that nothing reported it.
    switch (verdict) {
      case Verdict::Detected: EXPECT_TRUE(o.detected()) << what; break;
      case Verdict::Inert: EXPECT_EQ(o.signature(), "none") << what; break;
      case Verdict::Gap: EXPECT_FALSE(o.detected()) << what; break;
    }
    // Recorded even when the checks above failed, so the report shows what happened in this run.
    record(section, {what, where, verdict, o.signature()});
  }

 private:
  static std::unique_ptr<TamperedDatabase> db_;
};
std::unique_ptr<TamperedDatabase> Tampering::db_;

// Expected signatures shared by several tables. A signature lists the lines of defence separated
// by spaces, and the findings within one of them separated by commas, in a fixed order that the
// comparison depends on.
const std::string kSlotMac = "integrity=commit_slot_mac_mismatch";
// The entry-count finding accompanies page_tampered only for tree pages of named tables; catalog,
// default-tree and overflow pages expect page_tampered alone.
const std::string kPageMac = "read=PageTampered integrity=page_tampered,named_table_entry_count_mismatch";
const std::string kChain = "audit=chain";

// Pads to two digits, so a mask of 1 prints as 0x01 and 128 as 0x80.
std::string hex_byte(unsigned v) { return fmt::format("0x{:02x}", v); }

// ---------------------------------------------------------------------------
// The workload
// ---------------------------------------------------------------------------

TEST_F(Tampering, EveryPageTypeIsOnDisk) {
  // Checks the premises on which the other tests rest. They index the census without bounds
  // checks, for example table_leaves[2] and overflow_others[1], so a change to the workload that
  // shrinks one of these lists should be noticed here first.
  const Census& c = db().census();
  // Equality and not a minimum: it shows that every branch page on disk belongs to a named table,
  // so the catalog and the default tree have no branches of their own.
  EXPECT_EQ(c.types.at(static_cast<std::uint16_t>(PageType::Branch)), c.table_branches.size());
  EXPECT_GE(c.table_branches.size(), 1u);
  // The tests use the leaves with index 0, 1 and 2: the first is replayed from a backup, the other
  // two are swapped with each other.
  EXPECT_GE(c.table_leaves.size(), 4u);
  EXPECT_EQ(c.small_leaves.size(), 1u);
  EXPECT_GE(c.overflow_heads.size(), 4u);
  // Each overflow chain is a head followed by two more pages. With 4 heads there are 8 other
  // pages, and the count of Overflow pages checked further down is then 12.
  EXPECT_EQ(c.overflow_others.size(), 2 * c.overflow_heads.size());
  EXPECT_GE(c.pending_chain.size(), 1u);
  EXPECT_EQ(c.types.at(static_cast<std::uint16_t>(PageType::PendingFree)), c.pending_chain.size());
  EXPECT_EQ(c.types.at(static_cast<std::uint16_t>(PageType::Overflow)),
            c.overflow_heads.size() + c.overflow_others.size());
  // Pages held by the previous commit alone, and free pages, are needed by page_classes(), which
  // takes the first element of each list.
  EXPECT_FALSE(c.previous_only.empty());
  EXPECT_FALSE(c.free_pages.empty());
  // The slots hold two consecutive commits, so an open that falls back to the other slot lands
  // exactly one transaction earlier. The "stale" outcomes in the tables rest on this.
  EXPECT_EQ(db().previous_slot().txn_id + 1, db().current_slot().txn_id);
  EXPECT_EQ(db().audit_entries().size(), 5u);
  // The backup the replays use holds an older version of both roots at their own ids.
  const std::string& old = db().backups()[db().roots_backup()];
  // These two ids are the roots of the tables that the replay tests roll back.
  for (PageId root : {c.table_branches[0], c.small_leaves[0]}) {
    std::optional<PageBody> then = db().body_in(old, root);
    // ASSERT, because the optional is dereferenced just below.
    ASSERT_TRUE(then.has_value());
    const PageBody now = *db().body_in(db().pristine(File::Data), root);
    // The same page type with a strictly lower transaction id means the backup holds an older page
    // of the same kind at that id. Equal transaction ids would make the replay of a root
    // pointless, since it would change nothing.
    EXPECT_EQ(Page::page_type(ConstPageSpan(*then)), Page::page_type(ConstPageSpan(now)));
    EXPECT_LT(Page::txn_id(ConstPageSpan(*then)), Page::txn_id(ConstPageSpan(now)));
  }
}

// ---------------------------------------------------------------------------
// One byte per field or region
// ---------------------------------------------------------------------------

struct ByteCase {
  // One alteration of a single byte and its complete expected result. The offset counts from the
  // start of the file, and the mask is XORed in, so its set bits are the ones that flip.
  std::string what;
  File file;
  std::uint64_t offset;
  std::uint8_t mask;
  Verdict verdict;
  std::string expected;
};

TEST_F(Tampering, HeaderFields) {
  // The masks for one byte split it by meaning. For the flags byte, 0x01 and 0x02 flip the two
  // defined bits and 0xFC the other six, so together they cover all eight; for the slot policy,
  // 0x01 and 0xFE do the same. The file id is tried at both ends of its eight bytes, with the
  // lowest bit of the first and the highest bit of the last, to show that all of it is compared.
  const std::vector<ByteCase> cases = {
      {"magic", File::Data, kHeaderMagicOffset, 0x01, Verdict::Detected, "open=InvalidMagic"},
      {"format version", File::Data, kHeaderVersionOffset, 0x01, Verdict::Detected,
       "open=UnsupportedVersion"},
      {"page frame size", File::Data, kHeaderFrameSizeOffset, 0x01, Verdict::Detected,
       "open=DatabaseCorrupted"},
      {"page body size", File::Data, kHeaderBodySizeOffset, 0x01, Verdict::Detected,
       "open=DatabaseCorrupted"},
      {"cipher id", File::Data, kHeaderCipherIdOffset, 0x01, Verdict::Detected, "open=DatabaseCorrupted"},
      {"second format id", File::Data, kHeaderSecondFormatOffset, 0x01, Verdict::Detected,
       "open=DatabaseCorrupted"},
      {"flags: active-slot bit", File::Data, kHeaderFlagsOffset, 0x01, Verdict::Gap, "read=stale"},
      {"flags: active-slot and commit-in-flight bits", File::Data, kHeaderFlagsOffset, 0x03, Verdict::Gap,
       "read=stale"},
      {"flags: commit-in-flight bit", File::Data, kHeaderFlagsOffset, 0x02, Verdict::Inert, "none"},
      {"flags: undefined bits", File::Data, kHeaderFlagsOffset, 0xFC, Verdict::Inert, "none"},
      {"slot policy: V1-required bit", File::Data, kSlotPolicyOffset, 0x01, Verdict::Inert, "none"},
      {"slot policy: undefined bits", File::Data, kSlotPolicyOffset, 0xFE, Verdict::Inert, "none"},
      {"reserved u16", File::Data, kHeaderReservedOffset, 0xFF, Verdict::Inert, "none"},
      {"reserved u16, high byte", File::Data, kHeaderReservedOffset + 1, 0xFF, Verdict::Inert, "none"},
      {"file id", File::Data, kFileIdOffset, 0x01, Verdict::Detected, "open=KeyFileMismatch"},
      {"file id, high byte", File::Data, kFileIdOffset + 7, 0x80, Verdict::Detected, "open=KeyFileMismatch"},
  };
  // One alteration per probe. The probe is evaluated as an argument, so it has finished before
  // expect() compares anything.
  for (const ByteCase& c : cases) {
    db().xor_byte(c.file, c.offset, c.mask);
    expect("Data file header", c.what, fmt::format("byte {} ^ {}", c.offset, hex_byte(c.mask)), c.verdict,
           c.expected, db().probe());
  }
}

TEST_F(Tampering, CommitSlotFields) {
  // An alteration that is applied to both slots, which is why the offset is relative to the slot
  // and only the outcome for the inactive one is stored; the outcome for the active slot is
  // derived from it in the loop.
  struct Field {
    const char* what;
    std::size_t offset;  // within the slot
    std::uint8_t mask;
    std::string inactive;  // the outcome when the slot is the inactive one
  };
  // Fields that lie before the checksum trip the checksum and the MAC together. Fields after it,
  // such as the Merkle root and the named-table entries, trip the MAC alone, and altering the
  // checksum itself leaves the MAC valid.
  const std::string both = "integrity=commit_slot_checksum_mismatch,commit_slot_mac_mismatch";
  // Start of the first named-table entry. The table below adds offsets within an entry: the name
  // hash at 0, the entry count at 4 to 11 with its flag in the top bit of the last byte, the root
  // at 12 and the depth at 16.
  const std::size_t entry = kSlotNamedTablesOffset;
  // Where a field has two rows, the masks choose between a value that is still well formed and one
  // that is not. A small change to the named-table count leaves it plausible and fails the MAC,
  // while 0xFF pushes it above 7 and is reported as an unknown format, with no MAC finding beside
  // it.
  const std::vector<Field> fields = {
      {"txn id", kSlotTxnIdOffset, 0x01, both},
      {"root", kSlotRootOffset, 0x01, both},
      {"tree depth", kSlotTreeDepthOffset, 0x01, both},
      {"Merkle scheme (to 0)", kSlotMerkleSchemeOffset, 0x01, both},
      {"Merkle scheme (unrecognised)", kSlotMerkleSchemeOffset, 0xFF,
       "integrity=commit_slot_unknown_merkle_scheme"},
      {"entry count", kSlotEntryCountOffset, 0x01, both},
      {"catalog root", kSlotDirectoryRootOffset, 0x01, both},
      {"total pages", kSlotTotalPagesOffset, 0x01, both},
      {"high-water mark", kSlotHighWaterMarkOffset, 0x01, both},
      {"pending-free head", kSlotPendingFreeHeadOffset, 0x01, both},
      {"mac domain", kSlotMacDomainOffset, 0x01, both},
      {"key check", kSlotKeyCheckOffset + 31, 0x01, both},
      {"checksum", kSlotChecksumOffset, 0x01, "integrity=commit_slot_checksum_mismatch"},
      {"Merkle root", kSlotMerkleRootOffset, 0x01, kSlotMac},
      {"named-table count", kSlotNamedTableCountOffset, 0x01, kSlotMac},
      {"named-table count (above 7)", kSlotNamedTableCountOffset, 0xFF,
       "integrity=commit_slot_unknown_format"},
      {"named-table entry: name hash", entry, 0x01, kSlotMac},
      {"named-table entry: entry count", entry + 4, 0x01, kSlotMac},
      {"named-table entry: count flag bit", entry + 11, 0x80, kSlotMac},
      {"named-table entry: root", entry + 12, 0x01, kSlotMac},
      {"named-table entry: depth", entry + 16, 0x01, kSlotMac},
      {"unused entry bytes", kSlotFormatMarkerOffset - 1, 0x01, kSlotMac},
      {"format marker", kSlotFormatMarkerOffset, 0x01, "integrity=commit_slot_unknown_format"},
      {"tag", kSlotTagOffset, 0x01, kSlotMac},
      {"tag, last byte", kSlotTagOffset + kSlotTagSize - 1, 0x80, kSlotMac},
  };
  // Either 0 or 1, so 1 - active is the other slot.
  const unsigned active = db().active_slot();
  for (const Field& f : fields) {
    // Both slots are tried because the consequences differ. Damage to the inactive slot leaves the
    // reads as they were and shows up only in the integrity check; damage to the active one
    // changes which commit is read as well.
    for (const unsigned slot : {active, 1 - active}) {
      const std::uint64_t at = commit_slot_offset(slot) + f.offset;
      db().xor_byte(File::Data, at, f.mask);
      // A damaged active slot makes the open fall back to the previous commit.
      const std::string expected = slot == active ? "read=stale " + f.inactive : f.inactive;
      // The integrity findings are the same for either slot, only the prefix differs. For the root
      // field the active slot expects "read=stale
      // integrity=commit_slot_checksum_mismatch,commit_slot_mac_mismatch", and the inactive slot
      // the same without "read=stale ".
      expect(slot == active ? "Active commit slot" : "Inactive commit slot", f.what,
             fmt::format("slot byte {} ^ {}", f.offset, hex_byte(f.mask)), Verdict::Detected, expected,
             db().probe());
    }
  }
}

// A page of each kind the census found, with the outcome of any alteration of its frame.
struct PageClass {
  // A single outcome per page is enough because the frame is authenticated as a whole: which of
  // its bytes was altered makes no difference to what is reported.
  const char* what;
  PageId id;
  Verdict verdict;
  std::string expected;
};
// Takes one representative page per kind from the census. The outcome depends on who reads the
// page: pages that the present commit's reads reach fail those reads and the integrity check, the
// pending-free chain and the pages of the previous commit are seen by the integrity check alone,
// and the last two are visited by neither. The lists must not be empty, since they are indexed
// directly.
std::vector<PageClass> page_classes(const TamperedDatabase& db) {
  const Census& c = db.census();
  return {
      {"branch of a table", c.table_branches[0], Verdict::Detected, kPageMac},
      {"leaf of a table", c.table_leaves[1], Verdict::Detected, kPageMac},
      {"root leaf of a one-leaf table", c.small_leaves[0], Verdict::Detected, kPageMac},
      {"catalog leaf", c.catalog_pages[0], Verdict::Detected, "read=PageTampered integrity=page_tampered"},
      {"default tree leaf", c.default_tree[0], Verdict::Detected,
       "read=PageTampered integrity=page_tampered"},
      {"overflow chain head", c.overflow_heads[0], Verdict::Detected,
       "read=PageTampered integrity=page_tampered"},
      {"overflow chain page", c.overflow_others[0], Verdict::Detected,
       "read=PageTampered integrity=page_tampered"},
      {"pending-free chain page", c.pending_chain[0], Verdict::Detected, "integrity=page_tampered"},
      {"page of the previous commit only", c.previous_only[0], Verdict::Detected, "integrity=page_tampered"},
      {"free page (reachable from neither commit)", c.free_pages[0], Verdict::Inert, "none"},
      {"frame beyond the high-water mark", c.high_water_mark + 1, Verdict::Inert, "none"},
  };
}

TEST_F(Tampering, PageFrameRegions) {
  struct Region {
    // A named byte of a page frame, counted from the start of the frame.
    const char* what;
    std::size_t offset;
  };
  // A frame is the IV, then the body, then the tag. Offsets of page fields are relative to the
  // body, so kFrameBodyOffset is added to them; the byte just before kFrameTagOffset is the last
  // one of the body.
  const std::vector<Region> regions = {
      {"IV", 0},
      {"body: checksum", kFrameBodyOffset + kPageChecksumOffset},
      {"body: page id", kFrameBodyOffset + kPageIdOffset},
      {"body: page type", kFrameBodyOffset + kPageTypeOffset},
      {"body: txn id", kFrameBodyOffset + kPageTxnIdOffset},
      {"body: link", kFrameBodyOffset + kPageLinkOffset},
      {"body: Merkle digest", kFrameBodyOffset + kPageMerkleOffset},
      {"body: cells", kFrameBodyOffset + kPageHeaderSize + 100},
      {"body: last byte", kFrameTagOffset - 1},
      {"tag", kFrameTagOffset},
  };
  // Eleven page kinds times ten regions, with a fresh probe for each of the 110 combinations.
  for (const PageClass& p : page_classes(db())) {
    for (const Region& r : regions) {
      db().xor_byte(File::Data, page_frame_offset(p.id) + r.offset, 0x01);
      // The expectation does not vary by region, although some of the altered bytes hold the page
      // id, the type or the checksum. The frame is rejected before those fields are interpreted,
      // so the result is page_tampered and not, say, an invalid page type.
      const Outcome o = db().probe_engine();
      EXPECT_EQ(o.signature(), p.expected) << p.what << ", " << r.what;
      // Only the IV, the checksum and the tag get a row in the report, which keeps it to three
      // rows per page kind. The other regions are checked by the comparison above alone.
      if (r.offset == 0 || r.offset == kFrameTagOffset ||
          r.offset == kFrameBodyOffset + kPageChecksumOffset) {
        expect("Page frames", std::string(p.what) + ": " + r.what,
               fmt::format("page {}, frame byte {} ^ 0x01", p.id, r.offset), p.verdict, p.expected, o);
      }
    }
  }
}

TEST_F(Tampering, KeyFileFields) {
  // The masks are chosen for the value they produce. The flags hold 3, so 0x01, 0x02 and 0x03 turn
  // them into 2, 1 and 0; the parallelism holds 1, so 0x01 gives 0, which is refused, and 0xFF
  // gives 254, which is accepted and leads to a different key. The error shows the order of the
  // checks: values that feed the key derivation, and the wrapped key, end in BadPassphrase before
  // the tag is looked at, while the remaining fields are caught by the tag as KeyFileIntegrity.
  const std::vector<ByteCase> cases = {
      {"magic", File::Keys, 0, 0x01, Verdict::Detected, "open=InvalidKeyFileMagic"},
      {"version", File::Keys, 4, 0x01, Verdict::Detected, "open=UnsupportedVersion"},
      {"file id", File::Keys, 8, 0x01, Verdict::Detected, "open=KeyFileMismatch"},
      {"salt", File::Keys, 16, 0x01, Verdict::Detected, "open=BadPassphrase"},
      {"KDF memory cost", File::Keys, 32, 0x01, Verdict::Detected, "open=BadPassphrase"},
      {"KDF memory cost, raised past every profile", File::Keys, 34, 0xFF, Verdict::Detected, "open=Io"},
      {"KDF time cost", File::Keys, 36, 0x01, Verdict::Detected, "open=BadPassphrase"},
      {"KDF time cost, past the limit", File::Keys, 36, 0xFF, Verdict::Detected, "open=Io"},
      {"KDF parallelism (to 0)", File::Keys, 40, 0x01, Verdict::Detected, "open=Io"},
      {"KDF parallelism", File::Keys, 40, 0xFF, Verdict::Detected, "open=BadPassphrase"},
      {"cipher (to the other accepted value)", File::Keys, 44, 0x01, Verdict::Detected,
       "open=KeyFileIntegrity"},
      {"cipher (unknown)", File::Keys, 44, 0xFF, Verdict::Detected, "open=UnsupportedCipher"},
      {"KDF kind (to PBKDF2)", File::Keys, 45, 0x01, Verdict::Detected, "open=Io"},
      {"KDF kind (unknown)", File::Keys, 45, 0xFF, Verdict::Detected, "open=UnsupportedKdf"},
      {"flags (to 2, invalid)", File::Keys, 46, 0x01, Verdict::Detected, "open=KeyFileIntegrity"},
      {"flags (to 1, valid)", File::Keys, 46, 0x02, Verdict::Detected, "open=KeyFileIntegrity"},
      {"flags (to 0, legacy MAC scheme)", File::Keys, 46, 0x03, Verdict::Detected, "open=KeyFileIntegrity"},
      {"flags, high byte", File::Keys, 47, 0x01, Verdict::Detected, "open=KeyFileIntegrity"},
      {"wrapped root key", File::Keys, 48, 0x01, Verdict::Detected, "open=BadPassphrase"},
      {"wrapped root key, last byte", File::Keys, 87, 0x80, Verdict::Detected, "open=BadPassphrase"},
      {"mac domain", File::Keys, 88, 0x01, Verdict::Detected, "open=KeyFileIntegrity"},
      {"reserved bytes", File::Keys, 92, 0x01, Verdict::Detected, "open=KeyFileIntegrity"},
      {"reserved word", File::Keys, 132, 0x01, Verdict::Detected, "open=KeyFileIntegrity"},
      {"region-keys flag (to 1, valid)", File::Keys, 136, 0x01, Verdict::Detected, "open=KeyFileIntegrity"},
      {"region-keys flag (invalid)", File::Keys, 136, 0x02, Verdict::Detected, "open=KeyFileIntegrity"},
      {"zero bytes", File::Keys, 137, 0x01, Verdict::Detected, "open=KeyFileIntegrity"},
      {"tag", File::Keys, 140, 0x01, Verdict::Detected, "open=KeyFileIntegrity"},
      {"tag, last byte", File::Keys, 171, 0x80, Verdict::Detected, "open=KeyFileIntegrity"},
  };
  // Each of these alterations stops the open, and an open error is the entire signature: no read,
  // integrity or audit part follows it.
  for (const ByteCase& c : cases) {
    db().xor_byte(c.file, c.offset, c.mask);
    expect("Key file", c.what, fmt::format("byte {} ^ {}", c.offset, hex_byte(c.mask)), c.verdict, c.expected,
           db().probe_database());
  }
}

TEST_F(Tampering, AuditSegmentFields) {
  // The header cases are fixed; the entry cases are appended below, once their positions are
  // known. The masks again aim at particular values: the version is 2, so 0x01 gives 3 and 0x03
  // gives 1. With five entries declared, 0x01 lowers the count to 4 and 0x02 raises it to 7.
  // Declaring more entries than the segment holds is a shortfall; declaring fewer is not reported.
  std::vector<ByteCase> cases = {
      {"header: magic", File::Audit, 0, 0x01, Verdict::Detected, "open=InvalidMagic"},
      {"header: version (to 3)", File::Audit, 4, 0x01, Verdict::Detected, "open=UnsupportedVersion"},
      {"header: version (to 1, a downgrade)", File::Audit, 4, 0x03, Verdict::Detected, "open=Io"},
      {"header: file id", File::Audit, 8, 0x01, Verdict::Detected, "open=KeyFileMismatch"},
      {"header: creation time", File::Audit, 16, 0x01, Verdict::Gap, "none"},
      {"header: creation time, high byte", File::Audit, 23, 0x01, Verdict::Gap, "none"},
      {"header: declared entry count, lowered", File::Audit, kAuditHeaderDeclaredCountOffset, 0x01,
       Verdict::Inert, "none"},
      {"header: declared entry count, raised", File::Audit, kAuditHeaderDeclaredCountOffset, 0x02,
       Verdict::Detected, "audit=shortfall"},
      {"header: declared entry count, high byte", File::Audit, kAuditHeaderDeclaredCountOffset + 7, 0x80,
       Verdict::Detected, "audit=shortfall"},
      {"header: predecessor seed", File::Audit, kAuditHeaderSeedOffset, 0x01, Verdict::Detected, kChain},
      {"header: predecessor seed, last byte", File::Audit, kAuditHeaderSize - 1, 0x80, Verdict::Detected,
       kChain},
  };
  // Entry fields, by offset within an entry with an n-byte detail.
  struct EntryField {
    const char* what;
    // A function of the detail length, because the tag comes after the detail. Without a detail
    // the tag occupies bytes 28 to 59 of the entry; with a 10-byte detail it occupies 38 to 69.
    // Fields in front of the detail ignore the argument.
    std::function<std::size_t(std::size_t n)> offset;
    std::uint8_t mask;
  };
  // The order matters: the outcome lists further down are matched to these fields by index, so a
  // field added here needs a value at the same position in each of them.
  const std::vector<EntryField> fields = {
      {"marker", [](std::size_t) { return 0; }, 0x01},
      {"length", [](std::size_t) { return 4; }, 0x01},
      {"time stamp", [](std::size_t) { return 8; }, 0x01},
      {"sequence number", [](std::size_t) { return 16; }, 0x01},
      {"event code", [](std::size_t) { return 24; }, 0x01},
      {"detail length", [](std::size_t) { return 26; }, 0x01},
      {"detail", [](std::size_t) { return 28; }, 0x01},
      {"tag", [](std::size_t n) { return 28 + n; }, 0x01},
      {"tag, last byte", [](std::size_t n) { return 59 + n; }, 0x80},
  };
  // The expected result of every field of one entry. The position in the file is given as an index
  // into audit_entries(), since the byte offsets depend on the details of the entries before it.
  struct EntryOutcomes {
    const char* which;
    std::size_t index;
    std::vector<std::string> expected;  // per field
  };
  // Expected where the alteration of an entry costs the verification entries as well as breaking
  // the chain, so fewer are verified than the header declares.
  const std::string structural = "audit=chain,shortfall";
  const std::vector<std::uint64_t>& at = db().audit_entries();
  // First and middle entries behave alike. The last entry has no successor, and its outcomes
  // differ: an altered length is a shortfall without a chain error, and an altered event code is a
  // chain error without a shortfall.
  const std::vector<EntryOutcomes> entries = {
      {"first entry (\"Database created\")",
       0,
       {structural, structural, kChain, kChain, structural, structural, kChain, kChain, kChain}},
      {"middle entry (\"Integrity check performed\")",
       1,
       {structural, structural, kChain, kChain, structural, structural, kChain, kChain, kChain}},
      {"last entry (\"Database closed\")",
       at.size() - 1,
       {structural, "audit=shortfall", kChain, kChain, kChain, "audit=shortfall", "", kChain, kChain}},
  };
  for (const EntryOutcomes& e : entries) {
    const std::uint64_t start = at[e.index];
    // Entries follow each other without padding, so one ends where the next begins and the last
    // ends with the file.
    const std::uint64_t end = e.index + 1 < at.size() ? at[e.index + 1] : db().pristine(File::Audit).size();
    // What remains of the entry after its fixed parts is the length of the detail; it is 0 when
    // there is none.
    const std::size_t n = end - start - kAuditEntryOverhead;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // For an entry without a detail, offset 28 is already the first byte of the tag, which has a
      // row of its own.
      if (e.expected[i].empty()) continue;  // no detail
      cases.push_back({std::string(e.which) + ": " + fields[i].what, File::Audit, start + fields[i].offset(n),
                       fields[i].mask, Verdict::Detected, e.expected[i]});
    }
  }
  for (const ByteCase& c : cases) {
    db().xor_byte(c.file, c.offset, c.mask);
    expect("Audit segment", c.what, fmt::format("byte {} ^ {}", c.offset, hex_byte(c.mask)), c.verdict,
           c.expected, db().probe_database());
  }
}

// ---------------------------------------------------------------------------
// Sweeps
// ---------------------------------------------------------------------------

// The field of the header (or of a commit slot) that holds byte `offset`.
std::string header_field(std::uint64_t offset, std::size_t named_tables) {
  struct Span {
    // Only the ends are stored; a field starts where the one before it ends. The lists must
    // therefore stay sorted and without holes.
    std::size_t end;  // one past the field
    const char* name;
  };
  // These ends count from the start of the file, those of the slot list from the start of a slot.
  // They are literal numbers and do not follow the layout constants, so a change to the format has
  // to be repeated here or the report will name the wrong fields.
  static const std::vector<Span> header = {
      {4, "magic"},         {8, "format version"},    {12, "page frame size"}, {16, "page body size"},
      {18, "cipher id"},    {20, "second format id"}, {21, "flags"},           {22, "slot policy"},
      {24, "reserved u16"}, {32, "file id"}};
  static const std::vector<Span> slot = {{8, "txn id"},
                                         {12, "root"},
                                         {14, "tree depth"},
                                         {16, "Merkle scheme"},
                                         {24, "entry count"},
                                         {28, "catalog root"},
                                         {32, "total pages"},
                                         {36, "high-water mark"},
                                         {40, "pending-free head"},
                                         {44, "mac domain"},
                                         {76, "key check"},
                                         {84, "checksum"},
                                         {112, "Merkle root"},
                                         {114, "named-table count"}};
  // Returns the first span whose end lies beyond the byte. Offset 19 is not below 18, where the
  // cipher id ends, but is below 20, so it belongs to the second format id. Past the last span the
  // result is empty, which the caller uses to recognise the variable part of a slot.
  auto find = [](const std::vector<Span>& spans, std::size_t at) {
    for (const Span& s : spans) {
      if (at < s.end) return std::string(s.name);
    }
    return std::string();
  };
  if (offset < kCommitSlotsOffset) return find(header, offset);
  // The two slots are adjacent and of equal size, so the quotient is the slot's index and the
  // remainder the position within it.
  const std::size_t index = (offset - kCommitSlotsOffset) / kCommitSlotSize;
  const std::size_t at = (offset - kCommitSlotsOffset) % kCommitSlotSize;
  std::string name = find(slot, at);
  // The byte lies behind the fixed fields. How far the named-table entries reach depends on the
  // number of tables, so the rest is told apart by comparing against ascending bounds; each test
  // relies on the ones before it having failed.
  if (name.empty()) {
    if (at < kSlotNamedTablesOffset + named_tables * kNamedTableEntrySize) {
      name = "named-table entries";
    } else if (at < kSlotFormatMarkerOffset) {
      name = "unused entry bytes";
    } else if (at < kSlotTagOffset) {
      name = "format marker";
    } else {
      name = "tag";
    }
  }
  return fmt::format("slot {}: {}", index, name);
}

// Every byte of the header, both commit slots included, flipped in its
// lowest bit and in all its bits.
TEST_F(Tampering, HeaderSweep) {
  // The bytes that nothing reports; HeaderFields says why.
  const std::map<std::uint64_t, std::pair<Verdict, std::string>> unreported = {
      {kHeaderFlagsOffset, {Verdict::Gap, "read=stale"}},
      {kSlotPolicyOffset, {Verdict::Inert, "none"}},
      {kHeaderReservedOffset, {Verdict::Inert, "none"}},
      {kHeaderReservedOffset + 1, {Verdict::Inert, "none"}},
  };
  // Taken from the present commit and used to label the bytes of both slots.
  const std::size_t tables = db().current_slot().named_tables.size();
  // Neighbouring bytes of one field with the same outcome, merged into a single row. If all four
  // bytes of the magic behave alike, they appear as "bytes 0-3".
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string field;
    std::string outcome;
    Verdict verdict = Verdict::Detected;
  };
  std::vector<Run> runs;
  for (std::uint64_t offset = 0; offset < kFileHeaderSize; ++offset) {
    // Collects the result of both masks for this byte; empty means that no mask has been tried
    // yet. This works because a signature is never empty: it reads "none" when nothing happened.
    std::string outcome;
    Verdict verdict = Verdict::Detected;
    // The braces give both elements the type std::uint8_t, which the initializer list needs in
    // order to be deduced.
    for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
      db().xor_byte(File::Data, offset, mask);
      const Outcome o = db().probe();
      auto known = unreported.find(offset);
      // A byte outside the list must be reported by something, whatever that is; the exact
      // signatures are the business of the field tests. A listed byte must show precisely the
      // outcome given, with both masks, so a byte that starts to be reported fails the test until
      // it is taken off the list.
      if (known == unreported.end()) {
        EXPECT_TRUE(o.detected()) << "byte " << offset << " ^ " << hex_byte(mask) << ": " << o.signature();
      } else {
        EXPECT_EQ(o.signature(), known->second.second) << "byte " << offset << " ^ " << hex_byte(mask);
        verdict = known->second.first;
      }
      const std::string part = o.signature();
      // Equal results are stated once. They can differ: the low byte of the inactive slot's
      // named-table count gives a MAC mismatch for 0x01 but an unknown format for 0xFF, and the
      // row then names both with their masks.
      outcome = outcome.empty()   ? part
                : outcome == part ? outcome
                                  : fmt::format("^0x01: {}; ^0xff: {}", outcome, part);
    }
    const std::string field = header_field(offset, tables);
    // Both the field and the outcome must agree, so a field whose bytes react differently is
    // spread over several rows, and the equal outcomes of two neighbouring fields stay apart.
    if (!runs.empty() && runs.back().field == field && runs.back().outcome == outcome) {
      runs.back().last = offset;
    } else {
      runs.push_back({offset, offset, field, outcome, verdict});
    }
  }
  // Goes to record() directly, because the checks have already been made byte by byte above.
  for (const Run& r : runs) {
    const std::string where =
        r.first == r.last ? fmt::format("byte {}", r.first) : fmt::format("bytes {}-{}", r.first, r.last);
    record("Sweep: every header byte, ^0x01 and ^0xff", {r.field, where, r.verdict, r.outcome});
  }
}

// Sampled bytes across the whole frame of a page of every kind.
TEST_F(Tampering, PageFrameSweep) {
  std::vector<std::size_t> offsets;
  // The step of 127 is odd, so the samples shift against any power-of-two alignment: 0, 127, 254
  // and 381 leave the remainders 0, 7, 6 and 5 when divided by 8.
  for (std::size_t at = 0; at < kPageFrameSize; at += 127) offsets.push_back(at);
  // The step can miss the borders between IV, body and tag, so the bytes on either side of them
  // are added, as is the last byte of the frame. An offset that is already in the list is merely
  // probed twice.
  for (std::size_t edge :
       {kFrameBodyOffset - 1, kFrameBodyOffset, kFrameTagOffset - 1, kFrameTagOffset, kPageFrameSize - 1}) {
    offsets.push_back(edge);
  }
  for (const PageClass& p : page_classes(db())) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      // Alternates between the lowest and the highest bit: byte 0 is altered with 0x01, byte 127
      // with 0x80, byte 254 with 0x01 again.
      const std::uint8_t mask = i % 2 == 0 ? 0x01 : 0x80;
      db().xor_byte(File::Data, page_frame_offset(p.id) + offsets[i], mask);
      EXPECT_EQ(db().probe_engine().signature(), p.expected) << p.what << ", frame byte " << offsets[i];
    }
    // One row stands for all samples of the page and shows the expected outcome; a sample that
    // deviates appears only as a test failure.
    record("Sweep: sampled frame bytes of every page kind",
           {p.what, fmt::format("page {}, {} bytes across IV, body and tag", p.id, offsets.size()), p.verdict,
            p.expected});
  }
}

// ---------------------------------------------------------------------------
// Valid frames in the wrong place or from the past
// ---------------------------------------------------------------------------

// The newest backup (before the present file) whose frame of page `id` is
// another valid frame of that page for which `fits` holds.
std::optional<std::size_t> older_frame(const TamperedDatabase& db, PageId id,
                                       const std::function<bool(ConstPageSpan)>& fits) {
  // The present frame is the reference: a backup holding the same bytes would make the replay a
  // no-op.
  const std::string now = TamperedDatabase::frame_in(db.pristine(File::Data), id);
  // The decrement happens in the condition, so the first index used is size() - 2, which skips the
  // last backup, the present file. With 10 backups k runs from 8 down to 0. The list must not be
  // empty, since size() - 1 is unsigned.
  for (std::size_t k = db.backups().size() - 1; k-- > 0;) {
    const std::string& file = db.backups()[k];
    // An older file may be shorter and not contain this page yet.
    if (page_frame_offset(id) + kPageFrameSize > file.size()) continue;
    if (TamperedDatabase::frame_in(file, id) == now) continue;
    // body_in() gives no body for a frame that is not valid for this page id. Only valid frames
    // are wanted, because a broken one would be caught as an ordinary alteration and not as a
    // replay.
    std::optional<PageBody> body = db.body_in(file, id);
    if (body && fits(ConstPageSpan(*body))) return k;
  }
  return std::nullopt;
}

std::string first_key(ConstPageSpan b) {
  // Expects a leaf, since the cell is read with the leaf layout; a leaf without cells gives an
  // empty string. The key is copied into the result, so the body behind the span may be a
  // temporary that ends with the calling expression.
  return Page::cell_count(b) == 0 ? std::string() : std::string(as_text(leaf_cell_at(b, 0).key));
}

TEST_F(Tampering, ValidFramesMovedOrReplayed) {
  TamperedDatabase& d = db();
  const Census& c = d.census();
  const std::string& now = d.pristine(File::Data);
  const std::size_t roots = d.roots_backup();
  const std::string& then = d.backups()[roots];
  // The last backup is the present file, so the previous commit is the one before it.
  const std::string& previous = d.backups()[d.backups().size() - 2];
  const unsigned active = d.active_slot();
  // Both frames come from the pristine contents and not from the file being altered. Reading the
  // second one back from the altered file would return the frame just written.
  auto swap = [&](PageId a, PageId b) {
    d.write_frame(a, TamperedDatabase::frame_in(now, b));
    d.write_frame(b, TamperedDatabase::frame_in(now, a));
  };
  // Puts a page's own frame from a backup back at the same id, so the frame is genuine and in its
  // proper place, only out of date.
  auto replay = [&](PageId id, std::size_t backup) {
    d.write_frame(id, TamperedDatabase::frame_in(d.backups()[backup], id));
  };
  auto type_of = [](std::uint16_t type) {
    return [type](ConstPageSpan b) { return Page::page_type(b) == type; };
  };
  auto backup_name = [&](std::size_t k) { return fmt::format("backup of txn {}", d.backup_txn(k)); };

  // The leaf of "t" that the quiet commits rewrite holds the same keys in
  // the backup of the roots: an older version of itself.
  const PageId moving_leaf = c.table_leaves[0];
  // If the id had served for other keys in the meantime, the replay would be reported for its key
  // range and not for its digest, and the expected signature below would not fit.
  ASSERT_EQ(first_key(ConstPageSpan(*d.body_in(then, moving_leaf))),
            first_key(ConstPageSpan(*d.body_in(now, moving_leaf))));
  const std::optional<std::size_t> old_overflow = older_frame(d, c.overflow_others[0], type_of(3));
  // Any valid older frame will do here. The case expects InvalidPageType, so the frame it finds is
  // one from before the page became an overflow page.
  const std::optional<std::size_t> old_head =
      older_frame(d, c.overflow_heads[0], [](ConstPageSpan) { return true; });
  // Looks for a time when this id held something other than the present table's leaf: either a
  // different page type, or a leaf whose keys start with another two-character prefix. The type is
  // tested first because first_key() may only be applied to a leaf.
  const std::optional<std::size_t> foreign_leaf = older_frame(d, c.table_leaves[1], [&](ConstPageSpan b) {
    return Page::page_type(b) != static_cast<std::uint16_t>(PageType::Leaf) ||
           first_key(b).substr(0, 2) !=
               first_key(ConstPageSpan(*d.body_in(now, c.table_leaves[1]))).substr(0, 2);
  });
  // These must come before the case table, which dereferences all three while it builds its
  // descriptions.
  ASSERT_TRUE(old_overflow.has_value());
  ASSERT_TRUE(old_head.has_value());
  ASSERT_TRUE(foreign_leaf.has_value());
  // The older catalog leaf holds the same records, and the older chain page
  // lists the same pages (freed by older commits, which changes nothing once
  // no snapshot older than the last commit exists): replaying them changes
  // nothing the database means.
  auto records = [&](const std::string& file, PageId id) {
    // The body is kept in a local because the span and the cells read from it point into it; the
    // strings collected below are copies and outlive it.
    const PageBody b = *d.body_in(file, id);
    const ConstPageSpan s(b);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < Page::cell_count(s); ++i) {
      const LeafCell cell = leaf_cell_at(s, i);
      out.push_back(std::string(as_text(cell.key)) + "=" + std::string(as_text(cell.value)));
    }
    return out;
  };
  // This is what makes the Inert verdict of the catalog case true. If the workload changed the
  // catalog between the two commits, the replay would alter the meaning of the database.
  ASSERT_EQ(records(then, c.catalog_pages[0]), records(now, c.catalog_pages[0]));
  auto listed = [&](const std::string& file, PageId id) {
    const PageBody b = *d.body_in(file, id);
    // A set, because only which pages are listed matters, not their order on the page.
    std::set<PageId> out;
    for (std::uint32_t i = 0; i < load_le32(b.data() + kPendingFreeCountOffset); ++i) {
      // Reads the page id from the first four bytes of an entry and ignores the rest, so lists
      // with the same pages count as equal even if other parts of their entries differ.
      out.insert(load_le32(b.data() + kPendingFreeEntriesOffset + i * kPendingFreeEntrySize));
    }
    return out;
  };
  ASSERT_EQ(listed(then, c.pending_chain[0]), listed(now, c.pending_chain[0]));
  // Every page of the tree of "t" in the backup of the roots.
  std::vector<PageId> old_tree;
  // Depth-first walk with an explicit stack. It reads from the backup and not from the present
  // file, because the set of pages to replay is the one the older root points to.
  for (std::vector<PageId> stack{c.table_branches[0]}; !stack.empty();) {
    const PageId id = stack.back();
    stack.pop_back();
    old_tree.push_back(id);
    const PageBody b = *d.body_in(then, id);
    // Leaves are collected too, but have no children to follow.
    if (Page::page_type(ConstPageSpan(b)) != static_cast<std::uint16_t>(PageType::Branch)) continue;
    // A branch with n cells has n + 1 children, hence the <=; 3 cells lead to children 0 to 3.
    for (std::size_t i = 0; i <= Page::cell_count(ConstPageSpan(b)); ++i)
      stack.push_back(branch_child_at(ConstPageSpan(b), i));
  }

  struct FrameCase {
    std::string what;
    std::string where;
    // Run later, in the loop, so building the table changes no file. The closures refer to locals
    // of this test by reference and must not outlive it.
    std::function<void()> alter;
    Verdict verdict;
    std::string expected;
  };
  // What separates the verdicts is whether the replayed parts agree with the rest of the file. An
  // old root branch alone no longer matches the digests of its present children and is reported;
  // together with every page below it the tree is consistent again and reads as the older table.
  // Likewise the previous commit's header still finds its pages intact, while an older header
  // meets pages written by transactions later than its own.
  const std::vector<FrameCase> cases = {
      {"two leaves of a table swapped", fmt::format("pages {} and {}", c.table_leaves[1], c.table_leaves[2]),
       [&] { swap(c.table_leaves[1], c.table_leaves[2]); }, Verdict::Detected, kPageMac},
      {"a table's branch swapped with an overflow head",
       fmt::format("pages {} and {}", c.table_branches[0], c.overflow_heads[0]),
       [&] { swap(c.table_branches[0], c.overflow_heads[0]); }, Verdict::Detected, kPageMac},
      {"two overflow chain pages swapped",
       fmt::format("pages {} and {}", c.overflow_others[0], c.overflow_others[1]),
       [&] { swap(c.overflow_others[0], c.overflow_others[1]); }, Verdict::Detected,
       "read=PageTampered integrity=page_tampered"},
      {"the pending-free chain page swapped with a free page",
       fmt::format("pages {} and {}", c.pending_chain[0], c.free_pages[0]),
       [&] { swap(c.pending_chain[0], c.free_pages[0]); }, Verdict::Detected, "integrity=page_tampered"},
      {"a leaf under a branch replaced by an older version of itself",
       fmt::format("page {} from the {}", moving_leaf, backup_name(roots)),
       [&] { replay(moving_leaf, roots); }, Verdict::Detected, "read=stale integrity=page_merkle_mismatch"},
      {"a table's root branch replaced by an older version of itself",
       fmt::format("page {} from the {}", c.table_branches[0], backup_name(roots)),
       [&] { replay(c.table_branches[0], roots); }, Verdict::Detected, "integrity=page_merkle_mismatch"},
      {"a table leaf replaced by an older frame of another page",
       fmt::format("page {} from the {}", c.table_leaves[1], backup_name(*foreign_leaf)),
       [&] { replay(c.table_leaves[1], *foreign_leaf); }, Verdict::Detected,
       "read=DatabaseCorrupted integrity=key_range_violation,duplicate_page_ref,tree_depth_mismatch,"
       "named_table_entry_count_mismatch,pending_free_entry_still_reachable"},
      {"an overflow chain page replaced by an older frame of that id",
       fmt::format("page {} from the {}", c.overflow_others[0], backup_name(*old_overflow)),
       [&] { replay(c.overflow_others[0], *old_overflow); }, Verdict::Detected,
       "read=CorruptOverflowChain integrity=overflow_digest_mismatch,page_merkle_mismatch"},
      {"an overflow chain head replaced by an older frame of that id",
       fmt::format("page {} from the {}", c.overflow_heads[0], backup_name(*old_head)),
       [&] { replay(c.overflow_heads[0], *old_head); }, Verdict::Detected,
       "read=InvalidPageType integrity=invalid_page_type"},
      {"the catalog leaf replaced by an older version of itself holding the same records",
       fmt::format("page {} from the {}", c.catalog_pages[0], backup_name(roots)),
       [&] { replay(c.catalog_pages[0], roots); }, Verdict::Inert, "none"},
      {"the pending-free chain page replaced by an older version of itself listing the same pages",
       fmt::format("page {} from the {}", c.pending_chain[0], backup_name(roots)),
       [&] { replay(c.pending_chain[0], roots); }, Verdict::Inert, "none"},
      {"a one-leaf table's root replaced by an older version of itself",
       fmt::format("page {} from the {}", c.small_leaves[0], backup_name(roots)),
       [&] { replay(c.small_leaves[0], roots); }, Verdict::Gap, "read=stale"},
      {"every page of a table replaced by its older version",
       fmt::format("pages {} from the {}", fmt::join(old_tree, ","), backup_name(roots)),
       [&] {
         // All pages have to come from the same backup, so that every branch matches its children.
         for (PageId id : old_tree) replay(id, roots);
       },
       Verdict::Gap, "read=stale"},
      {"the header (both slots) from the previous commit's file",
       fmt::format("bytes 0-511 from the {}", backup_name(d.backups().size() - 2)),
       [&] { d.write(File::Data, 0, previous.substr(0, kFileHeaderSize)); }, Verdict::Gap, "read=stale"},
      {"the header from an older commit's file", fmt::format("bytes 0-511 from the {}", backup_name(roots)),
       [&] { d.write(File::Data, 0, then.substr(0, kFileHeaderSize)); }, Verdict::Detected,
       "read=DatabaseCorrupted "
       "integrity=page_transaction_out_of_bounds,pending_free_transaction_out_of_bounds"},
      {"the active slot overwritten with the inactive one",
       fmt::format("slot {} := slot {}", active, 1 - active),
       [&] {
         // Copies from the pristine contents. Afterwards both slots hold the previous commit, and
         // no trace of the newest one is left in the header.
         d.write(File::Data, commit_slot_offset(active),
                 now.substr(commit_slot_offset(1 - active), kCommitSlotSize));
       },
       Verdict::Gap, "read=stale"},
      {"the inactive slot overwritten with an older commit's slot",
       fmt::format("slot {} := the active slot of the {}", 1 - active, backup_name(roots)),
       [&] {
         // The mask leaves the lowest bit, which is directly the index of the slot. Any sign
         // extension of the char falls outside the mask.
         const unsigned old_active = static_cast<unsigned>(then[kHeaderFlagsOffset]) & kHeaderFlagActiveSlot;
         // The slot that was active in the backup may sit at the other position, so it is located
         // by the backup's own flags and not by those of the present file.
         d.write(File::Data, commit_slot_offset(1 - active),
                 then.substr(commit_slot_offset(old_active), kCommitSlotSize));
       },
       Verdict::Detected, "integrity=page_transaction_out_of_bounds,pending_free_transaction_out_of_bounds"},
      {"the whole data file from the previous commit", "the " + backup_name(d.backups().size() - 2),
       [&] { d.write(File::Data, 0, previous); }, Verdict::Gap, "read=stale"},
  };
  // Every case starts from pristine files and applies its whole alteration before the single
  // probe.
  for (const FrameCase& fc : cases) {
    fc.alter();
    expect("Valid frames, slots and headers moved or replayed", fc.what, fc.where, fc.verdict, fc.expected,
           d.probe());
  }
}

// Every older genuine frame of every page below the high-water mark, put
// back at its own id: what an attacker holding all these backups can do to
// one page. Only pages that the present commit does not reach, and the
// pages the integrity check cannot anchor (a named table's root, the
// catalog, the pending-free chain), may go unreported.
TEST_F(Tampering, ReplaySweep) {
  TamperedDatabase& d = db();
  const Census& c = d.census();
  // The pages that play one part in the present commit, with the results that may pass without a
  // report. An empty set demands that every replay is detected.
  struct Role {
    const char* what;
    // Points into the census, which has to stay alive for as long as the table is used.
    const std::vector<PageId>* pages;
    std::set<std::string> unreported;  // the outcomes allowed without a report
  };
  const std::vector<PageId> none;
  const std::vector<Role> roles = {
      {"branch of a table", &c.table_branches, {}},
      {"leaf of a table", &c.table_leaves, {}},
      {"root leaf of a one-leaf table", &c.small_leaves, {"read=stale"}},
      {"catalog leaf", &c.catalog_pages, {"none"}},
      {"default tree leaf", &c.default_tree, {}},
      {"overflow chain head", &c.overflow_heads, {}},
      {"overflow chain page", &c.overflow_others, {}},
      {"pending-free chain page", &c.pending_chain, {"none"}},
      {"page of the previous commit only", &c.previous_only, {"none"}},
      {"free page", &c.free_pages, {"none"}},
  };
  std::size_t replays = 0;
  for (const Role& role : roles) {
    std::map<std::string, std::size_t> outcomes;
    for (PageId id : *role.pages) {
      // Starts with the present frame, so a backup in which the page is unchanged is skipped. A
      // frame that occurs in several backups is replayed only once, from the newest of them.
      std::set<std::string> seen{TamperedDatabase::frame_in(d.pristine(File::Data), id)};
      for (std::size_t k = d.backups().size() - 1; k-- > 0;) {
        const std::string& file = d.backups()[k];
        if (page_frame_offset(id) + kPageFrameSize > file.size()) continue;
        std::string frame = TamperedDatabase::frame_in(file, id);
        // The insertion comes first, so a frame that is not valid is remembered as well and is not
        // examined again when an older backup holds the same bytes.
        if (!seen.insert(frame).second || !d.body_in(file, id)) continue;
        d.write_frame(id, frame);
        const Outcome o = d.probe_engine();
        ++replays;
        // Only a silent outcome is held against the list of the role; any report at all is enough
        // for the others.
        if (!o.detected()) {
          EXPECT_TRUE(role.unreported.contains(o.signature()))
              << role.what << " " << id << " from the backup of txn " << d.backup_txn(k) << ": "
              << o.signature();
        }
        // Counts by who reported it and not by the full signature, which keeps the summary of many
        // replays short.
        ++outcomes[o.reporters()];
      }
    }
    std::string summary;
    Verdict verdict = Verdict::Detected;
    // The most serious outcome decides the verdict. Counts of 3 for "none" and 2 for "stale reads"
    // give the summary "3 none; 2 stale reads" and the verdict Gap; a later "none" cannot lower
    // it, because it only replaces Detected.
    for (const auto& [outcome, n] : outcomes) {
      summary += fmt::format("{}{} {}", summary.empty() ? "" : "; ", n, outcome);
      if (outcome == "none" && verdict == Verdict::Detected) verdict = Verdict::Inert;
      if (outcome == "stale reads") verdict = Verdict::Gap;
    }
    record("Sweep: every older frame of every page, replayed at its id",
           {role.what, fmt::format("{} page{}", role.pages->size(), role.pages->size() == 1 ? "" : "s"),
            verdict, summary.empty() ? "no older frame" : summary});
  }
  // Guards against a sweep that passes because it had hardly anything to replay, for instance
  // after a change that leaves fewer distinct frames in the backups.
  EXPECT_GT(replays, 150u);
}

// ---------------------------------------------------------------------------
// What the unreported alterations do
// ---------------------------------------------------------------------------

std::string header_byte(const std::filesystem::path& data, std::uint64_t offset) {
  // Reads the byte back from disk, also while the database is open, so the test sees what has been
  // written and not what the engine holds in memory.
  return read_file(data).substr(offset, 1);
}

// The bytes nothing reports are ignored: the open puts the policy bit back,
// the undefined and reserved bits change nothing, free frames are never
// read, and a lowered declared entry count is rewritten by the next append.
TEST_F(Tampering, InertBytesAreIgnored) {
  TamperedDatabase& d = db();
  const std::string& now = d.pristine(File::Data);
  // All the alterations are applied together and then met by one session. This one flips all eight
  // policy bits; the open sets the lowest again, so the byte expected after it is the pristine
  // value ^ 0xFE: 0x01 would go to 0xFE and then to 0xFF.
  d.xor_byte(File::Data, kSlotPolicyOffset, 0xFF);
  // Leaves the two defined flag bits alone; flipping those has a test of its own.
  d.xor_byte(File::Data, kHeaderFlagsOffset, 0xFC);
  d.xor_byte(File::Data, kHeaderReservedOffset, 0xFF);
  d.xor_byte(File::Data, page_frame_offset(d.census().free_pages[0]) + 100, 0xFF);
  d.xor_byte(File::Data, page_frame_offset(d.census().high_water_mark + 1) + 100, 0xFF);
  // Lowers the declared count from 5 to 4. The comparison of verified and declared entries at the
  // end shows that the session corrected it.
  d.xor_byte(File::Audit, kAuditHeaderDeclaredCountOffset, 0x01);
  // The body works on the altered files. An ASSERT that fails inside it leaves only this lambda,
  // and control still returns to with_alterations().
  d.with_alterations([&] {
    {
      std::shared_ptr<Database> database = storage::db_testing::open_db(d.data_path());
      // The open latched the policy bit again (and left the other bits).
      EXPECT_EQ(header_byte(d.data_path(), kSlotPolicyOffset)[0],
                static_cast<char>(now[kSlotPolicyOffset] ^ 0xFE));
      WriteTxn w = take(database->begin_write());
      ASSERT_OK(w.insert("small", as_bytes("s:new"), as_bytes("after the alterations")));
      // A commit goes to the inactive slot and then makes it the active one, so the index in the
      // flags becomes 1 - active. The flags byte is written whole, which also clears the undefined
      // bits flipped above.
      ASSERT_OK(w.commit());
      // The commit wrote the flags byte: the active slot's index, nothing else.
      EXPECT_EQ(header_byte(d.data_path(), kHeaderFlagsOffset)[0], static_cast<char>(1 - d.active_slot()));
      // Unlike the flags, the reserved bytes are not rewritten by a commit, so the alteration is
      // still there and still has no effect.
      EXPECT_EQ(header_byte(d.data_path(), kHeaderReservedOffset)[0],
                static_cast<char>(now[kHeaderReservedOffset] ^ 0xFF));
      const IntegrityReport report = take(database->integrity_check(/*quiet=*/true));
      EXPECT_TRUE(report.ok()) << report.error_count() << " findings";
      ReadTxn r = database->begin_read();
      EXPECT_EQ(take(r.get("small", as_bytes("s:new"))),
                std::optional(storage::db_testing::vec_of("after the alterations")));
      for (const AuditGenerationReport& g : take(database->verify_audit_log())) {
        EXPECT_TRUE(g.chain_valid);
        // Equality in both directions: no entry is missing, and none lies beyond the declared
        // count.
        EXPECT_EQ(g.entries_verified, g.declared_entry_count);
      }
      EXPECT_EQ(database->audit_writer_counter(), std::optional<std::uint64_t>(0));
    }
  });
}

// The flags byte is covered by nothing, and the open trusts its active-slot
// bit whenever that slot is valid (a commit interrupted before the flip must
// not be adopted). Flipping the bit reopens the previous commit; with the
// commit-in-flight bit set as well, the open's recovery also overwrites the
// newest slot with the older one, so the newest commit is gone from the file.
TEST_F(Tampering, FlippedActiveSlotBitReopensThePreviousCommit) {
  TamperedDatabase& d = db();
  const unsigned active = d.active_slot();
  // Taken from the pristine contents before anything is altered, to compare both slots with it
  // after the recovery.
  const std::string older_slot =
      d.pristine(File::Data).substr(commit_slot_offset(1 - active), kCommitSlotSize);
  d.xor_byte(File::Data, kHeaderFlagsOffset, kHeaderFlagActiveSlot | kHeaderFlagCommitInFlight);
  d.with_alterations([&] {
    std::shared_ptr<Database> database = storage::db_testing::open_db(d.data_path());
    EXPECT_EQ(database->txn_manager().committed_state().txn_id, d.previous_slot().txn_id);
    ReadTxn r = database->begin_read();
    // The two commits hold different values under this key, so reading it tells which one the open
    // has adopted.
    const std::string committed = d.committed().at("small").at(small_key(1));
    const std::string read = std::string(as_text(*take(r.get("small", as_bytes(small_key(1))))));
    EXPECT_NE(read, committed);
    // Both slots now hold the previous commit.
    const std::string file = read_file(d.data_path());
    // The slot that was the newest has been overwritten by the recovery. Without the
    // commit-in-flight bit, the open would have used the older slot as well, but this comparison
    // is about the rewrite.
    EXPECT_EQ(file.substr(commit_slot_offset(active), kCommitSlotSize), older_slot);
    EXPECT_EQ(file.substr(commit_slot_offset(1 - active), kCommitSlotSize), older_slot);
    // After the rewrite the file is consistent in itself, so the integrity check has nothing to
    // report.
    EXPECT_TRUE(take(database->integrity_check(/*quiet=*/true)).ok());
  });
}

// Only the default tree's root is anchored in the commit slot; the root page
// of a named table is bound to nothing but its id, so an older version of it
// taken from a backup (a genuine frame of that page) rolls the table back.
TEST_F(Tampering, ReplayedTableRootRollsTheTableBack) {
  TamperedDatabase& d = db();
  const PageId root = d.census().small_leaves[0];
  const std::string& then = d.backups()[d.roots_backup()];
  // Kept in a local because the cell read from it points into the body.
  const PageBody old_root = *d.body_in(then, root);
  const LeafCell old_cell = leaf_cell_at(ConstPageSpan(old_root), 1);
  const std::string old_value(as_text(old_cell.value));
  // Confirms that the second cell of the old root is the key looked up later; the next line
  // confirms that its value has changed since. If the values were equal, reading the old one would
  // prove nothing.
  ASSERT_EQ(std::string(as_text(old_cell.key)), small_key(1));
  ASSERT_NE(old_value, d.committed().at("small").at(small_key(1)));
  d.write_frame(root, TamperedDatabase::frame_in(then, root));
  d.with_alterations([&] {
    std::shared_ptr<Database> database = storage::db_testing::open_db(d.data_path());
    ReadTxn r = database->begin_read();
    EXPECT_EQ(std::string(as_text(*take(r.get("small", as_bytes(small_key(1)))))), old_value);
    // The table has one page only, so there is no branch above it whose digest could disagree with
    // the older leaf.
    EXPECT_TRUE(take(database->integrity_check(/*quiet=*/true)).ok());
  });
}

// A pending-free chain page is read by no snapshot, only by the integrity
// check and by the next commit, which refuses to reclaim pages from it.
TEST_F(Tampering, AlteredPendingFreeChainStopsTheNextCommit) {
  TamperedDatabase& d = db();
  // A byte within the body of the first page of the chain; any byte of the frame would do, since
  // the frame is authenticated as a whole.
  d.xor_byte(File::Data, page_frame_offset(d.census().pending_chain[0]) + 100, 0x01);
  d.with_alterations([&] {
    std::shared_ptr<Database> database = storage::db_testing::open_db(d.data_path());
    WriteTxn w = take(database->begin_write());
    // Opening, starting the transaction and inserting all succeed. The chain is first needed at
    // the commit, so the error has to be expected there and no earlier.
    ASSERT_OK(w.insert("small", as_bytes("s:new"), as_bytes("v")));
    EXPECT_ERR(w.commit(), PageTampered);
  });
}

// A damaged active slot is told from a torn write by nothing: the open
// falls back to the previous commit without a word, only the integrity check
// reports the slot, and the next commit writes over it.
TEST_F(Tampering, DamagedActiveSlotIsReportedOnlyUntilTheNextCommit) {
  TamperedDatabase& d = db();
  // The Merkle root lies behind the checksum, so the checksum still matches and only the MAC
  // reveals the change.
  d.xor_byte(File::Data, commit_slot_offset(d.active_slot()) + kSlotMerkleRootOffset, 0x01);
  d.with_alterations([&] {
    std::shared_ptr<Database> database = storage::db_testing::open_db(d.data_path());
    EXPECT_EQ(database->txn_manager().committed_state().txn_id, d.previous_slot().txn_id);
    // Exactly one finding, the damaged slot; the commit that the open fell back to is consistent.
    EXPECT_EQ(take(database->integrity_check(/*quiet=*/true)).error_count(), 1u);
    WriteTxn w = take(database->begin_write());
    ASSERT_OK(w.insert("small", as_bytes("s:new"), as_bytes("v")));
    // After the fallback the damaged slot is the inactive one, and that is where a commit writes.
    // The damage is overwritten by a valid slot, and the check that follows finds nothing more to
    // report.
    ASSERT_OK(w.commit());
    EXPECT_TRUE(take(database->integrity_check(/*quiet=*/true)).ok());
  });
}

}  // namespace
}  // namespace viduvurar::testing_support::tamper
