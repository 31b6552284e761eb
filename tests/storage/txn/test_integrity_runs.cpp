// How an integrity check runs beside the rest of the engine: the writer
// gate, cancellation, the header errors that end it, and trees the walks
// must accept or see through (uneven depths, colliding table names).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/txn/integrity_support.hpp"
#include "storage/txn/merkle.hpp"

namespace viduvurar::testing_support {
namespace {

TEST(IntegrityRun, HoldsTheWriterGateForItsWholeRun) {
  DamageFixture fx;
  TxnManager& m = fx.db().m();
  {
    WriteTxn w = take(m.begin_write());
    auto refused = m.integrity_check();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "a write transaction is already active");
  }

  // In the middle of the check (while it reads a page), a writer is refused
  // at once and a reader is served as usual.
  ReadTxn reader = m.begin_read();
  std::vector<std::string> seen;
  fx.db().io().fail = [&](IoOp op, std::uint64_t) -> std::optional<StorageError> {
    if (op != IoOp::ReadPage || !seen.empty()) return std::nullopt;
    auto w = m.begin_write();
    seen.push_back(w.ok() ? "writer began" : w.error().message());
    auto value = reader.get("alpha", bytes_of(key_of(7)));
    seen.push_back(value.ok() && value->has_value() ? "reader served" : "reader failed");
    return std::nullopt;
  };
  const IntegrityReport report = fx.check();
  EXPECT_TRUE(report.ok()) << describe(report);
  EXPECT_EQ(seen, (std::vector<std::string>{"a write transaction is already active", "reader served"}));

  // The gate is free again afterwards.
  fx.db().io().fail = nullptr;
  ASSERT_OK(m.begin_write());
}

TEST(IntegrityRun, CancellationStopsTheCheck) {
  DamageFixture fx;
  TxnManager& m = fx.db().m();
  int reads = 0;
  auto token = std::make_shared<CancelToken>();
  fx.db().io().fail = [&](IoOp op, std::uint64_t) -> std::optional<StorageError> {
    if (op == IoOp::ReadPage || op == IoOp::ReadAt) ++reads;
    if (reads == 12) token->cancel();
    return std::nullopt;
  };

  // Tripped before the call: nothing is read.
  auto early = std::make_shared<CancelToken>();
  early->cancel();
  auto refused = m.integrity_check(early);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the operation was cancelled");
  EXPECT_EQ(reads, 0);

  // Tripped part-way: the check stops at its next poll and releases the gate.
  auto stopped = m.integrity_check(token);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "the operation was cancelled");
  EXPECT_EQ(reads, 12);
  ASSERT_OK(m.begin_write());
}

TEST(IntegrityRun, BrokenHeaderEndsTheCheck) {
  struct HeaderCase {
    std::size_t offset;
    std::uint8_t value;
    const char* message;
  };
  const std::vector<HeaderCase> cases = {
      {kHeaderMagicOffset, 0x00, "invalid magic number: expected 0x7E2B5A91, found 0x7E2B5A00"},
      {kHeaderVersionOffset, 0x02, "unsupported format version: 2"},
      {kHeaderFrameSizeOffset, 0x11, "database file is corrupted"},
      {kHeaderCipherIdOffset, 0x02, "database file is corrupted"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.message);
    DamageFixture fx;
    ASSERT_OK(fx.db().store().write_at(c.offset, std::span(&c.value, 1)));
    auto result = fx.db().m().integrity_check();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    ASSERT_OK(fx.db().m().begin_write());
  }
}

// Deletes never merge pages, so leaves may sit at different depths; only a
// recorded depth below the deepest leaf is a finding.
TEST(IntegrityRun, AcceptsSubtreesOfDifferentDepths) {
  DamageFixture fx;
  FileSurgeon& s = fx.surgeon();
  const TreeShape shape = fx.alpha();
  const PageId extra = fx.slot().high_water_mark;
  const PageId last_leaf = shape.leaves.back();

  // A new branch between alpha's root and its right-most leaf, with digests
  // kept consistent, so that one leaf lies a level deeper than the others.
  PageBody branch = Page::init(extra, PageType::Branch, fx.slot().txn_id);
  Page::set_link(PageSpan(branch), last_leaf);
  BranchDigest middle;
  middle.add(stored_digest(ConstPageSpan(s.read(last_leaf))));
  const MerkleDigest middle_digest = middle.finish();
  std::copy(middle_digest.begin(), middle_digest.end(), branch.begin() + kPageMerkleOffset);
  Page::store_checksum(PageSpan(branch));
  s.write(extra, branch);

  BranchDigest top;
  for (PageId leaf : shape.leaves) {
    top.add(leaf == last_leaf ? middle_digest : stored_digest(ConstPageSpan(s.read(leaf))));
  }
  const MerkleDigest top_digest = top.finish();
  s.edit(fx.alpha_root(), [&](PageSpan b) {
    Page::set_link(b, extra);
    std::copy(top_digest.begin(), top_digest.end(), b.begin() + kPageMerkleOffset);
  });
  const std::size_t a = [&] {
    for (std::size_t i = 0; i < fx.slot().named_tables.size(); ++i) {
      if (fx.slot().named_tables[i].name_hash == named_table_hash("alpha")) return i;
    }
    return std::size_t{0};
  }();
  s.edit_slot([&](CommitSlot& slot) {
    slot.high_water_mark += 1;
    slot.total_pages += 1;
    slot.named_tables[a].depth = 3;
  });

  const IntegrityReport report = fx.check();
  EXPECT_TRUE(report.ok()) << describe(report);

  // Recorded as depth 2, the deeper leaf is named.
  s.edit_slot([&](CommitSlot& slot) { slot.named_tables[a].depth = 2; });
  const IntegrityReport shallow = fx.check();
  EXPECT_EQ(findings_of(shallow),
            (std::vector<std::pair<std::string, std::string>>{
                {"tree_depth_mismatch",
                 fmt::format("tree at page:{} records walk capacity 2, but page:{} requires depth 3",
                             fx.alpha_root(), last_leaf)}}));
}

// Two catalog names with one slot hash: reported once, each tree walked
// once, and a slot entry with that hash and one of the roots does not walk
// that tree a second time.
TEST(IntegrityRun, CatalogNamesSharingAHash) {
  const std::string first = "tbl0080677";
  const std::string second = "tbl0082598";
  const std::string placeholder = "tbl0082597";
  ASSERT_EQ(named_table_hash(first), named_table_hash(second));
  ASSERT_NE(named_table_hash(first), named_table_hash(placeholder));

  TempDir dir;
  TestDb db = TestDb::file(dir / "c.db");
  {
    WriteTxn w = take(db.m().begin_write());
    for (const std::string& name : {first, placeholder}) {
      ASSERT_OK(w.create_table(name));
      for (std::uint64_t i = 0; i < 50; ++i)
        ASSERT_OK(w.insert(name, bytes_of(key_of(i)), bytes_of(value_of(i))));
    }
    ASSERT_OK(w.commit());
  }
  FileSurgeon s(db);
  const CommitSlot slot = s.slot(s.active_slot());
  ReadTxn r = db.m().begin_read();
  const TableEntry first_table = take(r.open_table(first));
  const std::uint32_t hash = named_table_hash(first);
  s.edit_slot([&](CommitSlot& c) {
    c.named_tables = {NamedTableEntry{first_table.entry_count, hash, first_table.root, first_table.depth}};
  });
  const std::uint64_t clean_pages = take(db.m().integrity_check()).pages_checked;

  // Rename the placeholder's catalog key in place.
  s.edit(slot.directory_root, [&](PageSpan b) {
    for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
      const LeafCell c = leaf_cell_at(b, i);
      if (as_text(c.key) == placeholder)
        std::copy(second.begin(), second.end(), const_cast<std::uint8_t*>(c.key.data()));
    }
  });
  const IntegrityReport report = take(db.m().integrity_check());
  const auto got = findings_of(report);
  ASSERT_EQ(got.size(), 2u) << describe(report);
  EXPECT_EQ(got[0].first, "page_merkle_mismatch");  // the catalog leaf's key changed
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{
                        "named_table_hash_collision",
                        "named tables `tbl0080677` and `tbl0082598` share slot hash 0x7faf51e1"}));
  EXPECT_EQ(report.pages_checked, clean_pages);
}

}  // namespace
}  // namespace viduvurar::testing_support
