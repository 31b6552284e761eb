// The scripted workload of the power-loss and I/O-fault suites: a short
// series of commits that creates and drops tables, inserts values inline
// and in overflow chains, rewrites values in place (inline in their leaves,
// overflow values as new chains), deletes, rolls back to savepoints, and compacts
// the database into a new store halfway through. Every commit writes its
// number under meta/seq, so a reopened database tells which commit it
// holds, and the model of that commit says exactly what it must contain.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "durability/text.hpp"
#include "storage/support/engine.hpp"

namespace viduvurar::durability {

using namespace viduvurar::storage;
using testing_support::TestDb;

// The content of one commit: table name to (key to value).
struct Model {
  std::map<std::string, std::map<std::string, std::string>> tables;
};

struct Op {
  // Rewrite: `len` live values from key `key` on are replaced in place by
  // values of the same length.
  enum class Kind { Create, Drop, Put, Erase, Mark, RollBack, Rewrite };
  Op(Kind k, std::string t = {}, std::string key_ = {}, std::size_t len_ = 0)
      : kind(k), table(std::move(t)), key(std::move(key_)), len(len_) {}
  Kind kind;
  std::string table;
  std::string key;
  std::size_t len;
};

struct Step {
  std::vector<Op> ops;
  bool compact = false;  // instead of ops: compact into a new store and go on there
};

inline std::string record_key(std::string_view prefix, int i) { return fmt::format("{}{:04}", prefix, i); }

// A value that differs with the key, the length and the step writing it.
inline std::string value_for(std::string_view key, std::size_t len, std::size_t step) {
  return pseudo_text(len, std::hash<std::string_view>{}(key) ^ (step * 0x9E3779B97F4A7C15ull) ^ len);
}

inline void add_puts(Step& s, std::string table, std::string_view prefix, int from, int to, std::size_t len) {
  for (int i = from; i < to; ++i) s.ops.push_back({Op::Kind::Put, table, record_key(prefix, i), len});
}
inline void add_erases(Step& s, std::string table, std::string_view prefix, int from, int to) {
  for (int i = from; i < to; ++i) s.ops.push_back({Op::Kind::Erase, table, record_key(prefix, i)});
}

// The steps; values above 1920 bytes go to overflow chains. Each extra
// round adds a commit that replaces an overflow value, inserts and deletes
// records, and now and then rolls back to a savepoint or creates and drops
// a table (longer runs, more cut points and faults).
inline std::vector<Step> scripted_steps(std::size_t extra_rounds = 0) {
  std::vector<Step> steps;
  Step s1;
  s1.ops = {{Op::Kind::Create, "meta"}, {Op::Kind::Create, "a"}, {Op::Kind::Create, "b"}};
  add_puts(s1, "a", "k", 0, 40, 40);
  s1.ops.push_back({Op::Kind::Put, "b", "big1", 5000});
  s1.ops.push_back({Op::Kind::Put, "b", "big2", 20000});
  steps.push_back(s1);

  Step s2;
  add_puts(s2, "a", "k", 40, 140, 60);
  add_erases(s2, "a", "k", 5, 15);
  s2.ops.push_back({Op::Kind::Put, "b", "big1", 9000});
  s2.ops.push_back({Op::Kind::Rewrite, "a", "k0003", 60});
  steps.push_back(s2);

  Step s3;
  s3.ops.push_back({Op::Kind::Create, "c"});
  add_puts(s3, "c", "r", 0, 150, 100);
  s3.ops.push_back({Op::Kind::Drop, "b"});
  steps.push_back(s3);

  Step s4;
  s4.ops.push_back({Op::Kind::Mark});
  add_puts(s4, "a", "junk", 0, 10, 30);
  add_erases(s4, "a", "k", 20, 30);
  s4.ops.push_back({Op::Kind::RollBack});
  add_puts(s4, "a", "k", 140, 150, 50);
  s4.ops.push_back({Op::Kind::Mark});
  s4.ops.push_back({Op::Kind::Rewrite, "a", "k0100", 30});
  s4.ops.push_back({Op::Kind::Put, "c", "x", 3000});
  s4.ops.push_back({Op::Kind::RollBack});
  add_erases(s4, "c", "r", 50, 80);
  steps.push_back(s4);

  Step s5;
  s5.compact = true;
  steps.push_back(s5);

  Step s6;
  s6.ops.push_back({Op::Kind::Create, "d"});
  s6.ops.push_back({Op::Kind::Put, "d", "big3", 30000});
  add_erases(s6, "a", "k", 30, 60);
  steps.push_back(s6);

  Step s7;
  s7.ops.push_back({Op::Kind::Put, "a", "k0000", 2500});
  s7.ops.push_back({Op::Kind::Drop, "c"});
  add_puts(s7, "d", "s", 0, 60, 200);
  s7.ops.push_back({Op::Kind::Rewrite, "d", "", 40});
  steps.push_back(s7);

  for (std::size_t r = 0; r < extra_rounds; ++r) {
    const int at = static_cast<int>(r) * 10;
    Step s;
    s.ops.push_back({Op::Kind::Put, "d", record_key("big", at), 9000 + (r % 5) * 3000});
    if (r > 0) s.ops.push_back({Op::Kind::Erase, "d", record_key("big", at - 10)});
    add_puts(s, "a", "x", at, at + 10, 70);
    add_erases(s, "a", "x", std::max(0, at - 25), std::max(0, at - 15));
    if (r % 4 == 1) {
      s.ops.push_back({Op::Kind::Mark});
      add_puts(s, "d", "junk", 0, 5, 3000);
      add_erases(s, "a", "x", at, at + 10);
      s.ops.push_back({Op::Kind::RollBack});
    }
    if (r % 5 == 2) {
      const std::string table = fmt::format("e{}", r);
      s.ops.push_back({Op::Kind::Create, table});
      add_puts(s, table, "r", 0, 30, 150);
      if (r >= 5) s.ops.push_back({Op::Kind::Drop, fmt::format("e{}", r - 5)});
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// Runs a step's operations in one write transaction and commits it as
// commit number `number`. Once the operations are done `model` holds the
// state the commit makes, whether or not the commit then succeeds.
inline Result<void, StorageError> run_commit(TxnManager& m, const Step& step, std::size_t number,
                                             Model& model) {
  WriteTxn w = VIDU_TRY(m.begin_write());
  Model next = model;
  std::vector<std::pair<Savepoint, Model>> marks;
  for (const Op& op : step.ops) {
    switch (op.kind) {
      case Op::Kind::Create:
        VIDU_TRY(w.create_table(op.table));
        next.tables[op.table];
        break;
      case Op::Kind::Drop:
        VIDU_TRY(w.drop_table(op.table));
        next.tables.erase(op.table);
        break;
      case Op::Kind::Put: {
        const std::string v = value_for(op.key, op.len, number);
        VIDU_TRY(w.insert(op.table, as_bytes(op.key), as_bytes(v)));
        next.tables[op.table][op.key] = v;
        break;
      }
      case Op::Kind::Erase:
        VIDU_TRY(w.delete_key(op.table, as_bytes(op.key)));
        next.tables[op.table].erase(op.key);
        break;
      case Op::Kind::Rewrite: {
        std::size_t left = op.len;
        auto& table = next.tables[op.table];
        const std::uint64_t n = VIDU_TRY(w.rewrite_in_place<StorageError>(
            op.table, as_bytes(op.key), [&](ByteView key, std::span<std::uint8_t> value) -> Result<WriteTxn::CellRewrite, StorageError> {
              if (left == 0) return WriteTxn::CellRewrite::Stop;
              --left;
              const std::string k(key.begin(), key.end());
              const std::string v = value_for(k, value.size(), number + 1000);
              std::copy(v.begin(), v.end(), value.begin());
              table[k] = v;
              return WriteTxn::CellRewrite::Patched;
            }));
        VIDU_ASSERT(n == op.len - left, "every visited value was rewritten");
        break;
      }
      case Op::Kind::Mark: marks.emplace_back(VIDU_TRY(w.savepoint()), next); break;
      case Op::Kind::RollBack:
        VIDU_TRY(w.rollback_to_savepoint(std::move(marks.back().first)));
        next = std::move(marks.back().second);
        marks.pop_back();
        break;
    }
  }
  const std::string seq = std::to_string(number);
  VIDU_TRY(w.insert("meta", as_bytes(std::string_view("seq")), as_bytes(seq)));
  next.tables["meta"]["seq"] = seq;
  model = std::move(next);
  VIDU_TRY(w.commit());
  return {};
}

// What a reopened database holds: the number of the commit whose model it
// matches exactly, after a whole-file integrity check and a check that every
// page is live or pending free (none leaked); or what is wrong.
struct Verdict {
  std::optional<std::size_t> commit;
  std::string problem;
  std::uint64_t records = 0;  // entries compared
};

// The content alone: the commit whose model the database matches.
inline Verdict compare_content(TxnManager& m, const std::vector<Model>& models) {
  Verdict v;
  auto tables = m.list_named_tables();
  if (!tables.ok()) {
    v.problem = "listing tables: " + tables.error().message();
    return v;
  }
  ReadTxn r = m.begin_read();
  std::size_t number = 0;
  bool has_meta = false;
  for (const NamedTableInfo& t : *tables) has_meta = has_meta || t.name == "meta";
  if (has_meta) {
    auto seq = r.get("meta", as_bytes(std::string_view("seq")));
    if (!seq.ok() || !seq->has_value()) {
      v.problem = "meta/seq unreadable or missing";
      return v;
    }
    const std::vector<std::uint8_t>& text = **seq;
    const char* first = reinterpret_cast<const char*>(text.data());
    if (std::from_chars(first, first + text.size(), number).ec != std::errc{}) {
      v.problem = "meta/seq is not a number";
      return v;
    }
  }
  if (number >= models.size()) {
    v.problem = fmt::format("holds commit {}, which was never made", number);
    return v;
  }
  const Model& want = models[number];
  if (tables->size() != want.tables.size()) {
    v.problem = fmt::format("commit {}: {} tables instead of {}", number, tables->size(), want.tables.size());
    return v;
  }
  for (const auto& [name, rows] : want.tables) {
    auto it = rows.begin();
    std::string mismatch;
    auto walked = r.walk_entries(name, [&](ByteView key, ByteView value) {
      const std::string k(key.begin(), key.end());
      if (it == rows.end() || it->first != k) {
        mismatch = fmt::format("unexpected key {}", k);
        return ScanStep::Stop;
      }
      if (it->second.size() != value.size() || !std::equal(value.begin(), value.end(), it->second.begin())) {
        mismatch = fmt::format("wrong value under {}", k);
        return ScanStep::Stop;
      }
      ++it;
      ++v.records;
      return ScanStep::Continue;
    });
    if (!walked.ok()) mismatch = "reading: " + walked.error().message();
    if (mismatch.empty() && it != rows.end()) mismatch = fmt::format("missing key {}", it->first);
    if (!mismatch.empty()) {
      v.problem = fmt::format("commit {}, table {}: {}", number, name, mismatch);
      return v;
    }
  }
  v.commit = number;
  return v;
}

// `whole_file` adds the integrity check of the file before the content is compared.
inline Verdict verify_database(TxnManager& m, const std::vector<Model>& models, bool whole_file = true) {
  Verdict v;
  if (!whole_file) return compare_content(m, models);
  auto report = m.integrity_check();
  if (!report.ok()) {
    v.problem = "integrity check failed: " + report.error().message();
    return v;
  }
  if (!report->ok()) {
    v.problem = fmt::format("integrity check found {} problem(s), first: {}", report->findings.size(),
                            report->findings[0].message());
    return v;
  }
  if (std::string leak = testing_support::check_page_accounting(m); !leak.empty()) {
    v.problem = "page accounting: " + leak;
    return v;
  }
  return compare_content(m, models);
}

// Opens `store` under `keys` and verifies it.
inline Verdict open_and_verify(std::shared_ptr<PageIo> store,
                               const std::shared_ptr<const testing_support::TestKeys>& keys, SyncMode mode,
                               const std::vector<Model>& models) {
  auto db = TestDb::open_store(std::move(store), keys, mode);
  if (!db.ok()) {
    Verdict v;
    v.problem = "open failed: " + db.error().message();
    return v;
  }
  return verify_database(db->m(), models);
}

}  // namespace viduvurar::durability
