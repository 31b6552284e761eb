// Tampering with a database at rest. One file database is built through the
// facade with every page type on disk (branches, leaves, overflow chains, a
// pending-free chain), a key file and an audit log of five entries; its
// files are kept as pristine bytes, together with a copy of the data file
// after every commit (the backups that replays take their frames from).
//
// A probe alters bytes of those files, runs every line of defence and
// records what each one reported:
//  - open: opening the database (or, for the cheap probe used by the
//    sweeps, the transaction manager over the data file alone);
//  - read: a scan and a point read of every committed record, compared with
//    what was committed ("stale" when the reads succeed with other data);
//  - integrity: the kinds of the integrity check's findings;
//  - audit: the verification of the audit history and the shortfall the
//    audit writer counted at open.
// Every probe ends by putting the pristine bytes back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/audit/audit_log.hpp"
#include "storage/audit/verify.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/db/database_support.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/mmap_io.hpp"

namespace viduvurar::testing_support::tamper {

using namespace viduvurar::storage;
using storage::db_testing::iot_builder;
using storage::db_testing::key_path_of;

enum class File { Data, Keys, Audit };

inline const char* file_name(File f) {
  switch (f) {
    case File::Data: return "data file";
    case File::Keys: return "key file";
    case File::Audit: return "audit segment";
  }
  return "?";
}

// What every line of defence reported after one alteration.
struct Outcome {
  std::string open;                    // error kind of the open; empty when it succeeded
  std::string read;                    // first read error kind, "stale" for silently different data
  std::vector<std::string> integrity;  // distinct finding kinds, in order of first appearance
  std::vector<std::string> audit;      // "chain" (a broken chain), "shortfall" (fewer entries than declared)

  bool detected() const {
    return !open.empty() || (!read.empty() && read != "stale") || !integrity.empty() || !audit.empty();
  }

  // The lines of defence that reported, as "read+integrity" (reads that
  // silently returned other data are noted after them); "none" for none.
  std::string reporters() const {
    std::string out;
    auto add = [&](bool on, const char* name) {
      if (on) out += (out.empty() ? "" : "+") + std::string(name);
    };
    add(!open.empty(), "open");
    add(!read.empty() && read != "stale", "read");
    add(!integrity.empty(), "integrity");
    add(!audit.empty(), "audit");
    if (out.empty()) return read == "stale" ? "stale reads" : "none";
    return read == "stale" ? out + " (reads stale)" : out;
  }

  // One line: "open=InvalidMagic", "read=PageTampered integrity=page_tampered", ...
  std::string signature() const {
    std::string out;
    auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
    auto joined = [](const std::vector<std::string>& v) {
      std::string s;
      for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
      return s;
    };
    if (!open.empty()) add("open=" + open);
    if (!read.empty()) add("read=" + read);
    if (!integrity.empty()) add("integrity=" + joined(integrity));
    if (!audit.empty()) add("audit=" + joined(audit));
    return out.empty() ? "none" : out;
  }
};

inline std::string kind_of(const StorageError& e) { return storage_error_kind_name(e.kind()); }

// The pages of one commit of the database, by what they hold.
struct Census {
  std::uint64_t txn = 0;
  PageId high_water_mark = 0;
  std::vector<PageId> table_branches;          // branches of table "t"
  std::vector<PageId> table_leaves;            // leaves of table "t", in key order
  std::vector<PageId> small_leaves;            // table "small" (one leaf, its root)
  std::vector<PageId> catalog_pages;           // the table directory
  std::vector<PageId> overflow_heads;          // first pages of overflow chains
  std::vector<PageId> overflow_others;         // the other pages of the chains
  std::vector<PageId> pending_chain;           // pages of the pending-free chain
  std::vector<PageId> previous_only;           // freed by this commit: reachable from the previous one only
  std::vector<PageId> free_pages;              // freed earlier: reachable from neither commit
  std::vector<PageId> default_tree;            // the default tree (an empty leaf)
  std::map<std::uint16_t, std::size_t> types;  // page type -> pages of this commit on disk
};

class TamperedDatabase {
 public:
  static constexpr int kRows = 300;
  static constexpr int kBigValues = 4;
  static constexpr std::size_t kBigValueSize = 20000;  // three overflow pages
  static constexpr int kRounds = 6;                    // commits after the first

  using Table = std::map<std::string, std::string>;

  TamperedDatabase() { build(); }

  const std::filesystem::path& data_path() const { return data_; }
  std::filesystem::path path_of(File f) const {
    switch (f) {
      case File::Data: return data_;
      case File::Keys: return key_path_of(data_);
      case File::Audit: return audit_log_path(data_);
    }
    return {};
  }
  const std::string& pristine(File f) const { return pristine_.at(f); }
  // The data file after each commit, oldest first; the last is the pristine file.
  const std::vector<std::string>& backups() const { return backups_; }
  // The backup whose "t" and "small" roots are at the same ids as now.
  std::size_t roots_backup() const { return roots_backup_; }
  // The transaction id of the commit a backup holds.
  std::uint64_t backup_txn(std::size_t k) const {
    const auto* h = reinterpret_cast<const std::uint8_t*>(backups_.at(k).data());
    const FileHeader header =
        take(parse_header(std::span<const std::uint8_t, kFileHeaderSize>(h, kFileHeaderSize)));
    return header.slots[header.active_slot()].txn_id;
  }
  const Census& census() const { return census_; }
  const CommitSlot& current_slot() const { return current_slot_; }
  const CommitSlot& previous_slot() const { return previous_slot_; }
  unsigned active_slot() const { return active_; }
  // Offsets of the audit entries in the pristine segment.
  const std::vector<std::uint64_t>& audit_entries() const { return audit_entries_; }
  const std::map<std::string, Table>& committed() const { return committed_; }

  // ---- alterations (made and undone by the next probe) ---------------------
  void xor_byte(File f, std::uint64_t offset, std::uint8_t mask) {
    std::string bytes(1, static_cast<char>(pristine(f).at(offset) ^ mask));
    write(f, offset, bytes);
  }
  // Recorded, written by the next probe and undone after it.
  void write(File f, std::uint64_t offset, const std::string& bytes) { edits_.push_back({f, offset, bytes}); }
  // The frame of page `id` in a copy of the data file.
  static std::string frame_in(const std::string& file, PageId id) {
    return file.substr(page_frame_offset(id), kPageFrameSize);
  }
  void write_frame(PageId id, const std::string& frame) { write(File::Data, page_frame_offset(id), frame); }

  // The body of page `id` in a copy of the data file, when its frame authenticates as that page.
  std::optional<PageBody> body_in(const std::string& file, PageId id) const {
    if (page_frame_offset(id) + kPageFrameSize > file.size()) return std::nullopt;
    PageBody body{};
    const auto* frame = reinterpret_cast<const std::uint8_t*>(file.data() + page_frame_offset(id));
    if (!decrypt_page(keys_->keys.dek, *mac_state_, id, FrameIn(frame, kPageFrameSize), body).ok())
      return std::nullopt;
    return body;
  }

  // ---- probes --------------------------------------------------------------
  // The transaction manager over the data file alone, under the unlocked
  // keys: the header and slot checks of the open, reads, the integrity
  // check. Cheap (no key derivation); the sweeps use it.
  Outcome probe_engine() {
    Outcome o = engine_once();
    edits_.clear();
    return o;
  }

  // The whole database through the facade: open (key file, header, slots,
  // audit log), reads, the integrity check, the audit verification.
  Outcome probe_database() {
    Outcome o = database_once();
    edits_.clear();
    return o;
  }

  // Makes the alterations, runs f (which may commit), puts every file back.
  template <class F>
  void with_alterations(F&& f) {
    apply();
    f();
    edits_.clear();
    for (File file : {File::Data, File::Keys, File::Audit}) write_whole(file);
  }

  // The cheap probe, and the database probe when the cheap one saw nothing
  // (the key file's file id and the audit log are only checked there).
  Outcome probe() {
    Outcome o = engine_once();
    if (!o.detected()) o = database_once();
    edits_.clear();
    return o;
  }

 private:
  struct Edit {
    File file;
    std::uint64_t offset;
    std::string bytes;
  };

  Outcome engine_once() {
    apply();
    Outcome o;
    {
      auto fd = open_data_file(data_, false);
      if (!fd.ok()) {
        o.open = kind_of(fd.error());
      } else if (auto io = MmapPageIo::open(std::move(*fd)); !io.ok()) {
        o.open = kind_of(io.error());
      } else {
        auto m = TxnManager::open_file(std::move(*io), keys_->keys.dek, keys_->keys.mac_key,
                                       keys_->record.mac_domain, 256, SyncMode::Full,
                                       keys_->record.data_mac_scheme());
        if (!m.ok()) {
          o.open = kind_of(m.error());
        } else {
          TxnManager& manager = **m;
          o.read =
              read_everything(manager.begin_read(), [&]() -> Result<std::vector<std::string>, StorageError> {
                std::vector<std::string> names;
                for (NamedTableInfo& t : VIDU_TRY(manager.list_named_tables()))
                  names.push_back(std::move(t.name));
                return names;
              });
          integrity_of(manager.integrity_check(), o);
        }
      }
    }
    restore();
    return o;
  }

  Outcome database_once() {
    apply();
    side_files_dirty_ = true;  // the open and the close append to the audit log
    Outcome o;
    {
      auto opened = open_database(iot_builder(data_));
      if (!opened.ok()) {
        o.open = kind_of(opened.error());
      } else {
        std::shared_ptr<Database> db = std::move(*opened);
        o.read = read_everything(db->begin_read(), [&] { return db->named_table_names(); });
        integrity_of(db->integrity_check(/*quiet=*/true), o);
        auto reports = db->verify_audit_log();
        if (!reports.ok()) {
          o.audit.push_back(kind_of(reports.error()));
        } else {
          // As the shell reports them: broken chains, and the entries that
          // the headers declare beyond those verified in intact generations
          // plus those the writer found missing when it opened the log.
          bool chain = false;
          bool shortfall = db->audit_writer_counter().value_or(0) > 0;
          for (const AuditGenerationReport& g : *reports) {
            chain = chain || !g.chain_valid;
            shortfall = shortfall || (g.chain_valid && g.entries_verified < g.declared_entry_count);
          }
          if (chain) o.audit.push_back("chain");
          if (shortfall) o.audit.push_back("shortfall");
        }
      }
    }
    restore();
    return o;
  }

  // Puts back every altered range, the data file's header (which an open
  // may repair), the key file and the audit segment (which opens append to).
  void restore() {
    for (const Edit& e : edits_) {
      if (e.file == File::Data) put_back(e.file, e.offset, e.bytes.size());
      side_files_dirty_ = side_files_dirty_ || e.file != File::Data;
    }
    put_back(File::Data, 0, kFileHeaderSize);
    if (side_files_dirty_) {
      write_whole(File::Keys);
      write_whole(File::Audit);
      side_files_dirty_ = false;
    }
  }
  // Writes the alterations (again).
  void apply() {
    for (const Edit& e : edits_) write_at(e.file, e.offset, e.bytes);
  }
  void write_at(File f, std::uint64_t offset, const std::string& bytes) {
    std::fstream io(path_of(f), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(io.good()) << file_name(f) << " at " << offset;
  }

  void put_back(File f, std::uint64_t offset, std::size_t length) {
    std::fstream io(path_of(f), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(pristine(f).data() + offset, static_cast<std::streamsize>(length));
    ASSERT_TRUE(io.good());
  }
  void write_whole(File f) {
    std::ofstream out(path_of(f), std::ios::binary | std::ios::trunc);
    out.write(pristine(f).data(), static_cast<std::streamsize>(pristine(f).size()));
    ASSERT_TRUE(out.good());
  }

  // "" when every committed record reads back as committed, "stale" when
  // the reads succeed with other data, else the kind of the first error.
  template <class Names>
  std::string read_everything(ReadTxn r, Names&& names) const {
    bool same = true;
    auto listed = names();
    if (!listed.ok()) return kind_of(listed.error());
    std::vector<std::string> expected_names;
    for (const auto& [name, rows] : committed_) expected_names.push_back(name);
    std::vector<std::string> got_names = *listed;
    std::sort(got_names.begin(), got_names.end());
    same = same && got_names == expected_names;
    // The default tree holds nothing.
    auto none = r.lookup_from_root(r.snapshot().root, as_bytes("t:000000"));
    if (!none.ok()) return kind_of(none.error());
    same = same && !none->has_value();
    for (const auto& [name, rows] : committed_) {
      Table scanned;
      auto scan = r.for_each_from(name, ByteView(), [&](ByteView k, ByteView v) {
        scanned.emplace(std::string(as_text(k)), std::string(as_text(v)));
        return ScanStep::Continue;
      });
      if (!scan.ok()) return kind_of(scan.error());
      same = same && scanned == rows;
      for (const auto& [key, value] : rows) {
        auto got = r.get(name, as_bytes(key));
        if (!got.ok()) return kind_of(got.error());
        same = same && got->has_value() && std::string(as_text(**got)) == value;
      }
    }
    return same ? "" : "stale";
  }

  static void integrity_of(const Result<IntegrityReport, StorageError>& report, Outcome& o) {
    if (!report.ok()) {
      o.integrity.push_back("error:" + kind_of(report.error()));
      return;
    }
    for (const IntegrityFinding& f : report->findings) {
      const std::string kind(f.kind_name());
      if (std::find(o.integrity.begin(), o.integrity.end(), kind) == o.integrity.end())
        o.integrity.push_back(kind);
    }
  }

  void build();
  void take_census();

  TempDir dir_;
  std::filesystem::path data_ = dir_ / "tampered.db";
  std::map<File, std::string> pristine_;
  std::vector<std::string> backups_;
  std::size_t roots_backup_ = 0;
  std::vector<Edit> edits_;
  bool side_files_dirty_ = false;
  std::unique_ptr<UnlockedKeyFile> keys_;
  std::optional<PageMacState> mac_state_;
  std::map<std::string, Table> committed_;
  CommitSlot current_slot_;
  CommitSlot previous_slot_;
  unsigned active_ = 0;
  std::vector<std::uint64_t> audit_entries_;
  Census census_;
};

// ---------------------------------------------------------------------------

inline std::string row_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "t:%06d", i);
  return buf;
}
inline std::string big_key(int i) { return "t:big" + std::to_string(i); }
inline std::string small_key(int i) { return "s:" + std::to_string(i); }
// A value of `len` bytes that differs for every (i, round).
inline std::string row_value(int i, int round, std::size_t len = 100) { return value_of(i, len, round); }

inline void TamperedDatabase::build() {
  using storage::db_testing::create_db;
  using storage::db_testing::open_db;
  Table& t = committed_["t"];
  Table& small = committed_["small"];
  auto commit = [&](Database& db, const std::function<void(WriteTxn&)>& work) {
    WriteTxn w = take(db.begin_write());
    work(w);
    ASSERT_OK(w.commit());
    backups_.push_back(read_file(data_));
  };
  auto put = [](WriteTxn& w, Table& table, const char* name, const std::string& k, const std::string& v) {
    ASSERT_OK(w.insert(name, as_bytes(k), as_bytes(v)));
    table[k] = v;
  };

  // Audit entries: created, integrity check, closed, then opened, closed.
  {
    std::shared_ptr<Database> db = create_db(data_);
    backups_.push_back(read_file(data_));
    commit(*db, [&](WriteTxn& w) {
      ASSERT_OK(w.create_table("t"));
      ASSERT_OK(w.create_table("small"));
      for (int i = 0; i < kRows; ++i) put(w, t, "t", row_key(i), row_value(i, 0));
      for (int i = 0; i < kBigValues; ++i) put(w, t, "t", big_key(i), row_value(i, 0, kBigValueSize));
      for (int i = 0; i < 3; ++i) put(w, small, "small", small_key(i), row_value(i, 0, 20));
    });
    ASSERT_TRUE(take(db->integrity_check()).ok());
  }
  {
    std::shared_ptr<Database> db = open_db(data_);
    // Every round rewrites a fifth of "t", all of "small", one overflow
    // value, and deletes a row: pages are freed, reclaimed and reused.
    for (int round = 1; round <= kRounds; ++round) {
      commit(*db, [&](WriteTxn& w) {
        for (int i = round % 5; i < kRows - 10; i += 5) put(w, t, "t", row_key(i), row_value(i, round));
        for (int i = 0; i < 3; ++i) put(w, small, "small", small_key(i), row_value(i, round, 20));
        const int big = round % kBigValues;
        put(w, t, "t", big_key(big), row_value(big, round, kBigValueSize));
        ASSERT_TRUE(take(w.delete_key("t", as_bytes(row_key(kRows - round)))));
        t.erase(row_key(kRows - round));
      });
    }
    // Quiet rounds change one record of each table, so the same few pages
    // move at every commit and page ids come back to the same roles. They
    // go on until both tables' roots are at the ids they had after an
    // earlier quiet round: that commit's file is a backup holding an older
    // version of each root page at the root's own id.
    std::vector<std::pair<PageId, PageId>> roots;
    for (int round = kRounds + 1;; ++round) {
      ASSERT_LT(round, kRounds + 100) << "the roots never came back to earlier ids";
      commit(*db, [&](WriteTxn& w) {
        put(w, t, "t", row_key(1), row_value(1, round));
        put(w, small, "small", small_key(1), row_value(1, round, 20));
      });
      ReadTxn r = db->begin_read();
      const std::pair<PageId, PageId> now{take(r.open_table("t")).root, take(r.open_table("small")).root};
      auto earlier = std::find(roots.begin(), roots.end(), now);
      if (earlier != roots.end()) {
        // The backup of that commit: the first quiet round follows backups_[kRounds + 1].
        roots_backup_ = static_cast<std::size_t>(kRounds + 2 + (earlier - roots.begin()));
        break;
      }
      roots.push_back(now);
    }
  }
  for (File f : {File::Data, File::Keys, File::Audit}) pristine_[f] = read_file(path_of(f));
  ASSERT_EQ(backups_.back(), pristine(File::Data));

  keys_ = std::make_unique<UnlockedKeyFile>(storage::db_testing::unlock_key_file_of(data_));
  mac_state_ = hmac_sha256_start_u32(keys_->keys.mac_key, keys_->record.mac_domain);

  const auto* h = reinterpret_cast<const std::uint8_t*>(pristine(File::Data).data());
  const FileHeader header =
      take(parse_header(std::span<const std::uint8_t, kFileHeaderSize>(h, kFileHeaderSize)));
  active_ = header.active_slot();
  current_slot_ = header.slots[active_];
  previous_slot_ = header.slots[1 - active_];

  // The entries of the audit segment.
  {
    auto fd = take(open_regular_file(audit_log_path(data_), false));
    const std::uint64_t size = pristine(File::Audit).size();
    AuditFileReader reader(fd.get());
    AuditEntry entry;
    for (std::uint64_t at = kAuditHeaderSize;
         at < size && take(AuditLog::read_entry(reader, at, size, entry)); at = entry.next_offset) {
      audit_entries_.push_back(at);
    }
  }
  take_census();
}

inline void TamperedDatabase::take_census() {
  const std::string& file = pristine(File::Data);
  Census& c = census_;
  c.txn = current_slot_.txn_id;
  c.high_water_mark = current_slot_.high_water_mark;
  auto body = [&](PageId id) {
    std::optional<PageBody> b = body_in(file, id);
    EXPECT_TRUE(b.has_value()) << "page " << id;
    return b.value_or(PageBody{});
  };
  // A tree: its branches and leaves, and the overflow chains of its leaves.
  auto walk = [&](PageId root, std::vector<PageId>* branches, std::vector<PageId>& leaves) {
    std::vector<PageId> stack{root};
    while (!stack.empty()) {
      const PageId id = stack.back();
      stack.pop_back();
      const PageBody b = body(id);
      const ConstPageSpan s(b);
      if (Page::page_type(s) == static_cast<std::uint16_t>(PageType::Branch)) {
        if (branches != nullptr) branches->push_back(id);
        for (std::size_t i = Page::cell_count(s) + 1; i-- > 0;) stack.push_back(branch_child_at(s, i));
        continue;
      }
      leaves.push_back(id);
      for (std::size_t i = 0; i < Page::cell_count(s); ++i) {
        const LeafCell cell = leaf_cell_at(s, i);
        if (cell.value_type != ValueType::Overflow) continue;
        PageId p = load_le32(cell.value.data());
        c.overflow_heads.push_back(p);
        for (p = Page::link(ConstPageSpan(body(p))); p != 0; p = Page::link(ConstPageSpan(body(p)))) {
          c.overflow_others.push_back(p);
        }
      }
    }
  };
  walk(current_slot_.root, nullptr, c.default_tree);
  walk(current_slot_.directory_root, &c.catalog_pages, c.catalog_pages);
  // The table roots as the catalog records them, overridden by the slot's entries.
  std::map<std::string, PageId> roots;
  for (PageId id : c.catalog_pages) {
    const PageBody b = body(id);
    const ConstPageSpan s(b);
    if (Page::page_type(s) != static_cast<std::uint16_t>(PageType::Leaf)) continue;
    for (std::size_t i = 0; i < Page::cell_count(s); ++i) {
      const LeafCell cell = leaf_cell_at(s, i);
      const std::string name(as_text(cell.key));
      PageId root = load_le32(cell.value.data());
      for (const NamedTableEntry& e : current_slot_.named_tables) {
        if (e.name_hash == named_table_hash(name) && (e.root != 0 || e.depth != 0)) root = e.root;
      }
      roots[name] = root;
    }
  }
  walk(roots.at("t"), &c.table_branches, c.table_leaves);
  walk(roots.at("small"), nullptr, c.small_leaves);
  for (PageId p = current_slot_.pending_free_head; p != kNoPage;) {
    c.pending_chain.push_back(p);
    const PageBody b = body(p);
    const std::uint32_t n = load_le32(b.data() + kPendingFreeCountOffset);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* e = b.data() + kPendingFreeEntriesOffset + i * kPendingFreeEntrySize;
      (load_le64(e + 4) == c.txn ? c.previous_only : c.free_pages).push_back(load_le32(e));
    }
    p = Page::link(ConstPageSpan(b));
  }
  std::vector<PageId> live;
  for (const auto* v : {&c.default_tree, &c.catalog_pages, &c.table_branches, &c.table_leaves,
                        &c.small_leaves, &c.overflow_heads, &c.overflow_others, &c.pending_chain}) {
    live.insert(live.end(), v->begin(), v->end());
  }
  for (PageId id : live) ++c.types[Page::page_type(ConstPageSpan(body(id)))];
}

}  // namespace viduvurar::testing_support::tamper
