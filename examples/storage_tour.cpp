// A tour of the storage engine: create an encrypted database, write records
// in transactions, read a stable snapshot while a writer commits, back up and
// compact, verify the audit log and the whole file, then alter one byte of a
// copy and watch the engine refuse it.
//
//   storage_tour [directory]     (default: a fresh temporary directory)
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/db/open.hpp"

namespace fs = std::filesystem;
using namespace viduvurar;
using namespace viduvurar::storage;

namespace {

[[noreturn]] void fail(const std::string& what, const StorageError& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

template <class R>
auto check(R&& r, const std::string& what) {
  if (!r.ok()) fail(what, r.error());
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(r).value();
}

ByteView bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

DatabaseBuilder builder(const fs::path& path) {
  DatabaseBuilder b(path);
  b.passphrase("correct horse battery staple").argon2_profile(Argon2ProfileId::Iot);
  return b;
}

std::uint64_t count_rows(ReadTxn& snapshot, const char* table) {
  std::uint64_t n = 0;
  check(snapshot.for_each_from(table, ByteView{},
                               [&](ByteView, ByteView) {
                                 ++n;
                                 return ScanStep::Continue;
                               }),
        "scan");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("viduvurar-tour-{}", getpid());
  fs::create_directories(dir);
  const fs::path path = dir / "tour.db";
  for (const auto& f : fs::directory_iterator(dir)) fs::remove_all(f.path());

  auto db = check(create_database(builder(path)), "create");
  fmt::print("created {} ({} bytes), key file {}\n", path.string(), fs::file_size(path),
             db->key_file_path().filename().string());

  {  // 20,000 records in one transaction, some of them too large to live inline.
    auto txn = check(db->begin_write(), "begin");
    check(txn.create_table("accounts"), "create table");
    for (int i = 0; i < 20000; ++i) {
      const std::string key = fmt::format("acct:{:06}", i);
      const std::string value = i % 1000 == 0 ? std::string(20000, 'x') : fmt::format("balance={}", i * 10);
      check(txn.insert("accounts", bytes(key), bytes(value)), "insert");
    }
    check(txn.commit(), "commit");
  }

  {
    ReadTxn before = db->begin_read();  // a snapshot of the committed state
    {
      auto txn = check(db->begin_write(), "begin");
      for (int i = 0; i < 20000; i += 2)
        check(txn.delete_key("accounts", bytes(fmt::format("acct:{:06}", i))), "delete");
      check(txn.commit(), "commit");
    }
    ReadTxn after = db->begin_read();
    fmt::print("snapshot taken before the delete still sees {} rows; a new one sees {}\n",
               count_rows(before, "accounts"), count_rows(after, "accounts"));
    auto probe = check(after.get("accounts", bytes("acct:000001")), "get");
    fmt::print("acct:000001 -> {}\n", std::string(probe->begin(), probe->end()));
  }  // snapshots end here, before their database does

  // A second writer is refused at once rather than waiting.
  auto writer = check(db->begin_write(), "begin");
  auto second = db->begin_write();
  fmt::print("second writer: {}\n", second.ok() ? "admitted?!" : second.error().message());
  writer.commit().value();

  check(db->backup(dir / "backup.db"), "backup");
  check(db->compact(dir / "compact.db"), "compact");
  fmt::print("data file {} bytes, backup {} bytes, compacted copy {} bytes\n", fs::file_size(path),
             fs::file_size(dir / "backup.db"), fs::file_size(dir / "compact.db"));

  const PageId root = check(db->begin_read().open_table("accounts"), "open table").root;
  const IntegrityReport report = check(db->integrity_check(), "integrity check");
  fmt::print("integrity check: {} ({} pages checked, {} findings)\n", report.ok() ? "ok" : "FAILED",
             report.pages_checked, report.error_count());
  for (const auto& gen : check(db->verify_audit_log(), "audit"))
    fmt::print("audit log {}: {} entries, chain {}\n", gen.path.filename().string(), gen.entries_verified,
               gen.chain_valid ? "valid" : "broken");
  db.reset();  // "Database closed", keys zeroed, lock released

  // Alter one byte in the middle of the table's root page in the backup and open it.
  const std::uint64_t offset = 512 + std::uint64_t{root} * 8208 + 4000;
  {
    std::fstream f(dir / "backup.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c ^= 0x01;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
  }
  auto tampered = check(open_database(builder(dir / "backup.db")), "open backup");
  {
    ReadTxn look = tampered->begin_read();
    std::uint64_t seen = 0;
    auto scan = look.for_each_from("accounts", ByteView{}, [&](ByteView, ByteView) {
      ++seen;
      return ScanStep::Continue;
    });
    fmt::print("scanning the altered backup: {}\n",
               scan.ok() ? fmt::format("{} rows?!", seen) : scan.error().message());
  }
  const IntegrityReport bad = check(tampered->integrity_check(), "integrity check");
  for (const auto& f : bad.findings)
    fmt::print("  finding {}{}: {}\n", f.kind_name(), f.is_tampered() ? " (tampered)" : "", f.message());

  DatabaseBuilder wrong_builder(dir / "compact.db");
  wrong_builder.passphrase("wrong");
  auto wrong = open_database(std::move(wrong_builder));
  fmt::print("opening with a wrong passphrase: {}\n", wrong.ok() ? "opened?!" : wrong.error().message());
  tampered.reset();
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
