// Page reclamation while tables shrink: commits that delete (one record, or a
// range at a time) free more pages than they reuse, so the pending-free
// chain grows past its head page, and readers that hold older snapshots keep
// what they can reach out of the free list.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <set>

#include "storage/format.hpp"
#include "storage/support/engine.hpp"

namespace viduvurar::testing_support {
namespace {

using Model = std::map<std::string, std::map<std::uint64_t, std::string>>;

const std::vector<std::string> kTables = {"a", "b"};

// The chain named by the committed slot: its pages in order and every entry's page.
struct Chain {
  std::vector<PageId> pages;
  std::set<PageId> entries;
};

Chain read_chain(TxnManager& m) {
  Chain c;
  for (PageId p = m.committed_state().pending_free_head; p != kNoPage;) {
    c.pages.push_back(p);
    const ConstPageSpan b = take(m.fetch_page(p))->span();
    const std::uint32_t n = load_le32(b.data() + kPendingFreeCountOffset);
    for (std::uint32_t j = 0; j < n; ++j)
      c.entries.insert(load_le32(b.data() + kPendingFreeEntriesOffset + j * kPendingFreeEntrySize));
    p = Page::link(b);
  }
  return c;
}

std::set<PageId> reachable(ReadTxn& r) {
  std::set<PageId> pages;
  const std::string problem = walk_snapshot_pages(r, kTables, [&](PageId p) { return pages.insert(p).second; });
  EXPECT_EQ(problem, "");
  return pages;
}

struct Held {
  ReadTxn txn;
  Model seen;
  std::set<PageId> pages;  // what its snapshot reaches
  int until;               // the commit after which it ends
};

// Every record `h` saw reads back unchanged through its snapshot (all of
// them, or `sample` drawn at random).
void expect_reads(Held& h, std::mt19937_64& rng, std::size_t sample) {
  for (const auto& [table, rows] : h.seen) {
    ASSERT_EQ(take(h.txn.open_table(table)).entry_count, rows.size());
    if (rows.empty()) continue;
    if (sample == 0) {
      for (const auto& [k, v] : rows) ASSERT_EQ(text_of(*take(h.txn.get(table, bytes_of(key_of(k))))), v);
      continue;
    }
    for (std::size_t i = 0; i < sample; ++i) {
      auto it = std::next(rows.begin(), static_cast<long>(rng() % rows.size()));
      ASSERT_EQ(text_of(*take(h.txn.get(table, bytes_of(key_of(it->first))))), it->second);
    }
  }
}

// The free list the next writer starts from: ids listed once, each an entry
// of the chain, none live in the last commit and none reachable from a held
// snapshot (handing such a page out would overwrite what a reader reads).
std::string check_free_list(TxnManager& m, const Chain& chain, const std::set<PageId>& live,
                            const std::list<Held>& held) {
  WriteTxn w = take(m.begin_write());
  FreeList fl = w.allocator().free_list();
  std::set<PageId> seen;
  while (const std::optional<PageId> p = fl.pop()) {
    const std::string id = "free page " + std::to_string(*p);
    if (!seen.insert(*p).second) return id + " listed twice";
    if (!chain.entries.contains(*p)) return id + " is not a pending-free entry";
    if (live.contains(*p)) return id + " is live";
    for (const Held& h : held) {
      if (h.pages.contains(*p)) return id + " is reachable from a held snapshot";
    }
  }
  return "";
}

std::uint64_t present_key(const std::map<std::uint64_t, std::string>& rows, std::mt19937_64& rng) {
  return std::next(rows.begin(), static_cast<long>(rng() % rows.size()))->first;
}

TEST(Reclamation, ShrinkingTablesUnderHeldReadersLoseAndShareNoPage) {
  TestDb db = TestDb::memory(SyncMode::Full, 128);
  std::mt19937_64 rng(20261215);
  Model model;
  {
    WriteTxn w = take(db.m().begin_write());
    for (const std::string& t : kTables) ASSERT_OK(w.create_table(t));
    for (std::uint64_t i = 0; i < 5000; ++i) {
      const std::string v = value_of(i, i % 50 == 0 ? 9000 : 200);
      ASSERT_OK(w.insert("a", bytes_of(key_of(i)), bytes_of(v)));
      model["a"][i] = v;
    }
    for (std::uint64_t i = 0; i < 3000; ++i) {
      const std::string v = value_of(i, 900);
      ASSERT_OK(w.insert("b", bytes_of(key_of(i)), bytes_of(v)));
      model["b"][i] = v;
    }
    ASSERT_OK(w.commit());
  }
  std::list<Held> held;
  std::vector<PageId> last_chain;
  int long_chains = 0;       // commits after which the chain spans several pages
  int whole_rewrites = 0;    // commits that replaced every page of a several-page chain
  for (int commit = 0; commit < 480; ++commit) {
    WriteTxn w = take(db.m().begin_write());
    const int kind = static_cast<int>(rng() % 20);
    const std::string& table = kTables[rng() % kTables.size()];
    std::map<std::uint64_t, std::string>& rows = model[table];
    if (kind < 11 && !rows.empty()) {
      // One record, as an autocommit DELETE by key.
      const std::uint64_t k = present_key(rows, rng);
      ASSERT_TRUE(take(w.delete_key(table, bytes_of(key_of(k)))));
      rows.erase(k);
    } else if (kind < 14 && !rows.empty()) {
      // A run of neighbouring records.
      auto it = rows.find(present_key(rows, rng));
      for (std::size_t n = 1 + rng() % 150; n > 0 && it != rows.end(); --n) {
        ASSERT_TRUE(take(w.delete_key(table, bytes_of(key_of(it->first)))));
        it = rows.erase(it);
      }
    } else {
      for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
        const std::uint64_t k = rng() % 6000;
        const std::string v = value_of(k, rng() % 10 == 0 ? 9000 : 20 + rng() % 1200, commit + 1);
        ASSERT_OK(w.insert(table, bytes_of(key_of(k)), bytes_of(v)));
        rows[k] = v;
      }
    }
    ASSERT_OK(w.commit());

    std::set<PageId> live;  // the pages the last commit's trees reach
    ASSERT_EQ(check_page_accounting(db.m(), &live), "") << "after commit " << commit;
    const Chain chain = read_chain(db.m());
    if (chain.pages.size() > 1) ++long_chains;
    if (last_chain.size() > 1) {
      bool kept = false;
      for (PageId p : last_chain) kept = kept || std::find(chain.pages.begin(), chain.pages.end(), p) != chain.pages.end();
      if (!kept) ++whole_rewrites;
    }
    last_chain = chain.pages;
    ASSERT_EQ(check_free_list(db.m(), chain, live, held), "") << "after commit " << commit;

    for (auto it = held.begin(); it != held.end();) {
      if (it->until > commit) {
        expect_reads(*it, rng, 8);
        ++it;
        continue;
      }
      expect_reads(*it, rng, 0);
      it = held.erase(it);
    }
    if (held.size() < 3 && rng() % 25 == 0) {
      ReadTxn r = db.m().begin_read();
      std::set<PageId> pages = reachable(r);
      held.push_back(Held{std::move(r), model, std::move(pages), commit + 20 + static_cast<int>(rng() % 280)});
    }
    if (commit % 160 == 159) {
      for (Held& h : held) expect_reads(h, rng, 0);
      held.clear();
      ASSERT_OK(db.reopen());
      EXPECT_TRUE(take(db.m().integrity_check()).ok()) << "after reopening at commit " << commit;
      last_chain = read_chain(db.m()).pages;
    }
  }
  // The workload reached what it is about: chains of several pages, and
  // commits whose reuse reached past the head page.
  EXPECT_GT(long_chains, 0);
  EXPECT_GT(whole_rewrites, 0);

  held.clear();
  EXPECT_TRUE(take(db.m().integrity_check()).ok());
  ASSERT_OK(db.reopen());
  ASSERT_EQ(check_page_accounting(db.m()), "");
  EXPECT_TRUE(take(db.m().integrity_check()).ok());
  ReadTxn r = db.m().begin_read();
  for (const auto& [table, rows] : model) {
    ASSERT_EQ(take(r.open_table(table)).entry_count, rows.size());
    for (const auto& [k, v] : rows) ASSERT_EQ(text_of(*take(r.get(table, bytes_of(key_of(k))))), v);
  }
}

}  // namespace
}  // namespace viduvurar::testing_support
