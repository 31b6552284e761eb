// Checks of a committed database that need no test framework (the unit
// tests and the fuzz targets share them): the shape of one tree, the pages a
// snapshot reaches, and the accounting of every page below the high-water
// mark. Each answers a description of the first fault, "" without one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/format.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "storage/txn/manager.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::testing_support {

using namespace viduvurar::storage;

inline ByteView bytes_of(std::string_view s) { return as_bytes(s); }

// Checks one committed tree: keys strictly ascending within the bounds the
// separators above them set, no empty leaf below a branch, no branch without
// separators. Returns the number of live entries, or a description of the
// first fault.
struct ShapeCheck {
  explicit ShapeCheck(ReadTxn& txn) : r(txn) {}
  ReadTxn& r;
  std::string fault;
  std::uint64_t entries = 0;
  std::size_t max_depth = 0;
  std::size_t min_depth = ~std::size_t{0};

  void walk(PageId id, std::optional<std::string> lo, std::optional<std::string> hi, std::size_t level,
            bool root) {
    if (!fault.empty()) return;
    auto page = r.page(id);
    if (!page.ok()) {
      fault = page.error().message();
      return;
    }
    const ConstPageSpan b = (*page)->span();
    const std::size_t n = Page::cell_count(b);
    auto in_bounds = [&](const std::string& k) {
      return (!lo || compare_keys(bytes_of(*lo), bytes_of(k)) <= 0) &&
             (!hi || compare_keys(bytes_of(k), bytes_of(*hi)) < 0);
    };
    if (Page::page_type(b) == static_cast<std::uint16_t>(PageType::Leaf)) {
      if (n == 0 && !root) fault = "empty leaf " + std::to_string(id) + " below a branch";
      std::optional<std::string> prev;
      for (std::size_t i = 0; i < n && fault.empty(); ++i) {
        const LeafCell c = leaf_cell_at(b, i);
        const std::string k(as_text(c.key));
        if (prev && compare_keys(bytes_of(*prev), c.key) >= 0)
          fault = "leaf keys out of order on " + std::to_string(id);
        if (!in_bounds(k)) fault = "leaf key outside its separators on " + std::to_string(id);
        if (c.value_type != ValueType::Tombstone) ++entries;
        prev = k;
      }
      max_depth = std::max(max_depth, level);
      min_depth = std::min(min_depth, level);
      return;
    }
    if (n == 0) {
      fault = "branch " + std::to_string(id) + " without separators";
      return;
    }
    std::optional<std::string> left = lo;
    for (std::size_t i = 0; i <= n && fault.empty(); ++i) {
      std::optional<std::string> right = hi;
      if (i < n) {
        right = std::string(as_text(branch_cell_at(b, i).key));
        if (left && compare_keys(bytes_of(*left), bytes_of(*right)) >= 0 && i > 0) {
          fault = "separators out of order on " + std::to_string(id);
        }
      }
      walk(branch_child_at(b, i), left, right, level + 1, false);
      left = right;
    }
  }
};

// Visits every page the snapshot of `r` reaches: the default tree, the
// table directory and every named table `tables` lists, with their overflow
// chains. `visit` answers false to stop the walk (a page seen twice would
// otherwise loop); the answer is the first read failure, "" without one.
inline std::string walk_snapshot_pages(ReadTxn& r, const std::vector<std::string>& tables,
                                       const std::function<bool(PageId)>& visit) {
  const CommitSlot& s = r.snapshot();
  std::string problem;
  bool stopped = false;
  std::function<void(PageId)> walk = [&](PageId p) {
    if (stopped || !problem.empty()) return;
    if (!visit(p)) {
      stopped = true;
      return;
    }
    auto page = r.page(p);
    if (!page.ok()) {
      problem = page.error().message();
      return;
    }
    const ConstPageSpan b = (*page)->span();
    if (Page::page_type(b) == static_cast<std::uint16_t>(PageType::Branch)) {
      for (std::size_t i = 0; i <= Page::cell_count(b); ++i) walk(branch_child_at(b, i));
      return;
    }
    for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
      const LeafCell c = leaf_cell_at(b, i);
      if (c.value_type != ValueType::Overflow) continue;
      for (PageId q = load_le32(c.value.data()); q != 0 && problem.empty() && !stopped;) {
        if (!visit(q)) {
          stopped = true;
          return;
        }
        auto chain = r.page(q);
        if (!chain.ok()) {
          problem = chain.error().message();
          return;
        }
        q = Page::link((*chain)->span());
      }
    }
  };
  walk(s.root);
  if (s.directory_root != kNoPage) {
    walk(s.directory_root);
    for (const std::string& name : tables) {
      if (stopped || !problem.empty()) break;
      auto e = r.open_table(name);
      if (!e.ok()) return e.error().message();
      walk(e->root);
    }
  }
  return problem;
}

// Every page below the committed high-water mark is exactly one of: a page
// of a live tree or overflow chain, a pending-free chain page, or a
// pending-free entry. Returns a description of the first violation. With
// `live` given, it also receives the pages of the live trees and overflow
// chains of the same walk, for checks that need them without a second one.
inline std::string check_page_accounting(TxnManager& m, std::set<PageId>* live = nullptr) {
  ReadTxn r = m.begin_read();
  const CommitSlot& s = r.snapshot();
  std::vector<int> owner(s.high_water_mark, 0);  // 0 none, 1 tree, 2 chain page, 3 entry
  std::string problem;
  auto claim = [&](PageId p, int what) {
    if (!problem.empty()) return;
    if (p >= owner.size()) {
      problem = "page " + std::to_string(p) + " beyond the high-water mark";
    } else if (owner[p] != 0) {
      problem = "page " + std::to_string(p) + " claimed twice (" + std::to_string(owner[p]) + ", " +
                std::to_string(what) + ")";
    } else {
      owner[p] = what;
    }
  };
  std::vector<std::string> tables;
  if (s.directory_root != kNoPage) {
    auto listed = m.list_named_tables();
    if (!listed.ok()) return listed.error().message();
    for (const NamedTableInfo& t : *listed) tables.push_back(t.name);
  }
  const std::string unreadable = walk_snapshot_pages(r, tables, [&](PageId p) {
    claim(p, 1);
    return problem.empty();
  });
  if (!problem.empty()) return problem;
  if (!unreadable.empty()) return unreadable;
  for (PageId p = s.pending_free_head; p != kNoPage && problem.empty();) {
    claim(p, 2);
    auto page = r.manager().fetch_page(p);
    if (!page.ok()) return page.error().message();
    const ConstPageSpan b = (*page)->span();
    const std::uint32_t n = load_le32(b.data() + kPendingFreeCountOffset);
    for (std::uint32_t j = 0; j < n; ++j)
      claim(load_le32(b.data() + kPendingFreeEntriesOffset + j * kPendingFreeEntrySize), 3);
    p = Page::link(b);
  }
  for (PageId p = 0; p < owner.size() && problem.empty(); ++p) {
    if (owner[p] == 0) problem = "page " + std::to_string(p) + " is neither live nor pending free (leaked)";
  }
  if (live != nullptr) {
    live->clear();
    for (PageId p = 0; p < owner.size(); ++p) {
      if (owner[p] == 1) live->insert(live->end(), p);
    }
  }
  return problem;
}

}  // namespace viduvurar::testing_support
