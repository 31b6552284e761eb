// Pages that pass their MAC but carry hostile contents, as a writer holding
// the keys (or a bug) could leave them: links to the largest page id, and a
// page stamped by a transaction newer than the commit that holds it. Every
// reader, the integrity check, the copies and a writer must report them as
// errors and never abort the process or copy them silently.
#include <gtest/gtest.h>

#include <functional>

#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::testing_support {
namespace {

constexpr std::uint64_t kRecords = 6000;

struct Layout {
  PageId branch = kNoPage;    // a branch page of table t
  PageId leaf = kNoPage;      // a leaf page of table t
  PageId overflow = kNoPage;  // the first page of the big value's chain
};

Layout fill(TestDb& db) {
  {
    WriteTxn w = take(db.m().begin_write());
    EXPECT_TRUE(w.create_table("t").ok());
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      EXPECT_TRUE(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 90))).ok());
    }
    EXPECT_TRUE(w.insert("t", bytes_of("big"), bytes_of(value_of(7, 20000))).ok());
    EXPECT_TRUE(w.commit().ok());
  }
  Layout out;
  ReadTxn r = db.m().begin_read();
  out.branch = take(r.table_root("t"))->first;
  for (const SharedPage& p : take(r.collect_tree_pages("t"))) {
    const ConstPageSpan body = p->span();
    if (out.leaf == kNoPage) out.leaf = Page::page_id(body);
    for (std::size_t i = 0; i < Page::cell_count(body); ++i) {
      const LeafCell cell = leaf_cell_at(body, i);
      if (cell.value_type == ValueType::Overflow) out.overflow = load_le32(cell.value.data());
    }
  }
  return out;
}

struct Damage {
  const char* name;
  std::function<PageId(const Layout&)> page;
  std::function<void(PageSpan, std::uint64_t committed_txn)> edit;
};

// Every operation that walks the damaged table; each must return (an error or
// a result), never abort. Returns how many of them failed.
int exercise(TestDb& db, const std::filesystem::path& dir) {
  int failures = 0;
  auto note = [&](bool ok) { failures += ok ? 0 : 1; };
  {
    ReadTxn r = db.m().begin_read();
    note(r.for_each_from("t", ByteView(), [](ByteView, ByteView) { return ScanStep::Continue; }).ok());
    bool all = true;
    for (std::uint64_t i = 0; i < kRecords; i += 37) all = all && r.get("t", bytes_of(key_of(i))).ok();
    note(all && r.get("t", bytes_of("big")).ok());
  }
  {
    auto report = db.m().integrity_check();
    note(report.ok() && report->ok());
  }
  for (const char* name : {"backup.db", "compact.db"}) {
    auto fd = open_data_file(dir / name, true);
    EXPECT_TRUE(fd.ok());
    auto io = MmapPageIo::open(std::move(*fd));
    EXPECT_TRUE(io.ok());
    note(std::string_view(name) == "backup.db" ? db.m().backup_into(**io).ok()
                                               : db.m().compact_into(**io).ok());
    EXPECT_FALSE(db.m().writer_active());
  }
  {
    auto w = db.m().begin_write();
    EXPECT_TRUE(w.ok());
    bool ok = true;
    for (std::uint64_t i = 1; ok && i < kRecords; i += 500) ok = w->delete_key("t", bytes_of(key_of(i))).ok();
    ok = ok && w->insert("t", bytes_of(key_of(kRecords + 1)), bytes_of("x")).ok();
    ok = ok && w->insert("t", bytes_of("big"), bytes_of("small now")).ok();
    note(ok && w->commit().ok());
  }
  {
    auto w = db.m().begin_write();
    EXPECT_TRUE(w.ok());
    note(w->drop_table("t").ok() && w->commit().ok());
  }
  return failures;
}

TEST(HostilePages, LinksAndStampsThatPassTheMacAreErrorsNeverAborts) {
  const Damage damages[] = {
      {"branch child is the largest page id", [](const Layout& l) { return l.branch; },
       [](PageSpan b, std::uint64_t) { branch_set_child_at(b, 0, kNoPage); }},
      {"branch right child is the largest page id", [](const Layout& l) { return l.branch; },
       [](PageSpan b, std::uint64_t) { Page::set_link(b, kNoPage); }},
      {"overflow next link is the largest page id", [](const Layout& l) { return l.overflow; },
       [](PageSpan b, std::uint64_t) { Page::set_link(b, kNoPage); }},
      {"leaf stamped by a newer transaction", [](const Layout& l) { return l.leaf; },
       [](PageSpan b, std::uint64_t committed) { Page::set_txn_id(b, committed + 5); }},
      {"branch stamped by a newer transaction", [](const Layout& l) { return l.branch; },
       [](PageSpan b, std::uint64_t committed) { Page::set_txn_id(b, committed + 5); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    TestDb db = TestDb::file(dir / "hostile.db");
    const Layout layout = fill(db);
    ASSERT_NE(layout.branch, kNoPage);
    ASSERT_NE(layout.leaf, kNoPage);
    ASSERT_NE(layout.overflow, kNoPage);
    const std::uint64_t committed = db.m().committed_state().txn_id;
    tamper_page(db.store(), db.keys(), d.page(layout), [&](PageSpan b) {
      d.edit(b, committed);
      return true;
    });
    ASSERT_OK(db.reopen());
    EXPECT_GT(exercise(db, dir.path()), 0);
  }
}

// A copy must refuse a page that ordinary reads refuse: a backup or a
// compaction that carried a page stamped after its commit would produce a
// file that opens but whose table cannot be read.
TEST(HostilePages, CopiesRefuseAPageNewerThanItsCommit) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "src.db");
  const Layout layout = fill(db);
  const std::uint64_t committed = db.m().committed_state().txn_id;
  tamper_page(db.store(), db.keys(), layout.leaf, [&](PageSpan b) {
    Page::set_txn_id(b, committed + 1);
    return true;
  });
  ASSERT_OK(db.reopen());
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_ERR(r.for_each_from("t", ByteView(), [](ByteView, ByteView) { return ScanStep::Continue; }),
               DatabaseCorrupted);
  }
  for (const char* name : {"backup.db", "compact.db"}) {
    SCOPED_TRACE(name);
    auto fd = open_data_file(dir / name, true);
    ASSERT_TRUE(fd.ok());
    auto io = take(MmapPageIo::open(std::move(*fd)));
    if (std::string_view(name) == "backup.db") {
      EXPECT_ERR(db.m().backup_into(*io), DatabaseCorrupted);
    } else {
      EXPECT_ERR(db.m().compact_into(*io), DatabaseCorrupted);
    }
  }
}

}  // namespace
}  // namespace viduvurar::testing_support
