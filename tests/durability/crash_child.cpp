// The child of the crash suite. It opens the database (full sync mode) and
// commits transaction after transaction (crash_records.hpp), writing each
// acknowledged number to the report descriptor as 8 bytes right after its
// commit returns. It never stops by itself: any failure is printed to
// standard error and ends it with a non-zero status, which the parent,
// expecting death by SIGKILL, reports.
//
// Variants: "plain"; "readers", where two threads keep taking snapshots and
// check that each shows one whole transaction; "savepoints", where every
// transaction also writes and deletes under a savepoint it rolls back to.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "durability/crash_child.hpp"
#include "durability/crash_records.hpp"

namespace viduvurar::durability {

namespace {

using namespace viduvurar::storage;

[[noreturn]] void fail(const std::string& what, int status = 4) {
  std::fprintf(stderr, "crash child: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(status);
}

template <class T>
T check(Result<T, StorageError> r, const char* what) {
  if (!r.ok()) fail(fmt::format("{}: {}", what, r.error().message()));
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

ByteView bytes(std::string_view s) { return as_bytes(s); }

// The number of the last transaction in the database, 0 before the first.
std::uint64_t last_number(Database& db) {
  ReadTxn r = db.begin_read();
  auto names = check(db.named_table_names(), "listing tables");
  if (std::find(names.begin(), names.end(), "meta") == names.end()) return 0;
  auto last = check(r.get("meta", bytes("last")), "reading meta/last");
  if (!last) fail("meta/last missing");
  auto n = parse_number(*last);
  if (!n) fail("meta/last is not a number");
  return *n;
}

void commit_one(Database& db, std::uint64_t n, bool savepoints) {
  WriteTxn w = check(db.begin_write(), "beginning a transaction");
  if (n == 1) {
    for (const char* t : {"meta", "records", "twins", "scratch"})
      check(w.create_table(t), "creating a table");
  }
  const std::string value = crash_value(n);
  check(w.insert("records", bytes(crash_key('r', n)), bytes(value)), "inserting a record");
  if (savepoints) {
    Savepoint mark = check(w.savepoint(), "taking a savepoint");
    check(w.insert("records", bytes(crash_key('j', n)), bytes(crash_value(n + 7))), "inserting junk");
    if (n > 1) check(w.delete_key("records", bytes(crash_key('r', n - 1))), "deleting under a savepoint");
    check(w.insert("twins", bytes(crash_key('c', n)), bytes("junk")), "inserting a junk twin");
    check(w.rollback_to_savepoint(std::move(mark)), "rolling back to the savepoint");
  }
  check(w.insert("twins", bytes(crash_key('c', n)), bytes(crash_twin(value))), "inserting a twin");
  check(w.insert("scratch", bytes(crash_key('s', n)), bytes(value.substr(0, 32))), "inserting scratch");
  if (n > kScratchWindow) {
    check(w.delete_key("scratch", bytes(crash_key('s', n - kScratchWindow))), "deleting scratch");
  }
  const std::string last = std::to_string(n);
  check(w.insert("meta", bytes("last"), bytes(last)), "writing meta/last");
  check(w.commit(), "committing");
}

// A snapshot must show one whole transaction: the record and twin of its
// last number, none of the next, and the scratch window's size.
void read_snapshots(Database& db, std::atomic<bool>& stop) {
  std::uint64_t spins = 0;
  while (!stop.load()) {
    ReadTxn r = db.begin_read();
    if (r.snapshot().directory_root == kNoPage) continue;  // before the first transaction
    auto last = check(r.get("meta", bytes("last")), "reader: meta/last");
    if (!last) fail("reader: meta/last missing", 3);
    const std::uint64_t n = parse_number(*last).value_or(0);
    auto record = check(r.get("records", bytes(crash_key('r', n))), "reader: record");
    auto twin = check(r.get("twins", bytes(crash_key('c', n))), "reader: twin");
    auto next = check(r.get("records", bytes(crash_key('r', n + 1))), "reader: next record");
    const std::string want = crash_value(n);
    if (!record || std::string(record->begin(), record->end()) != want)
      fail("reader: record of last missing", 3);
    if (!twin || std::string(twin->begin(), twin->end()) != crash_twin(want))
      fail("reader: twin mismatch", 3);
    if (next) fail("reader: a record beyond last is visible", 3);
    std::uint64_t scratch = 0;
    check(r.walk_entries("scratch",
                         [&](ByteView, ByteView) {
                           ++scratch;
                           return ScanStep::Continue;
                         }),
          "reader: scratch");
    if (scratch != std::min(n, kScratchWindow)) fail("reader: scratch window has the wrong size", 3);
    // Now and then hold the snapshot for a while, so that commits run
    // while it pins pages they free.
    if (++spins % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int crash_child_main(int argc, char** argv) {
  if (argc != 5) fail("usage: --crash-child PATH plain|readers|savepoints FD", 2);
  const std::string variant = argv[3];
  const int report = std::atoi(argv[4]);
  auto db = check(open_database(crash_builder(argv[2])), "opening the database");

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  if (variant == "readers") {
    for (int i = 0; i < 2; ++i) readers.emplace_back([&] { read_snapshots(*db, stop); });
  }
  for (std::uint64_t n = last_number(*db) + 1;; ++n) {
    commit_one(*db, n, variant == "savepoints");
    if (::write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) fail("reporting a commit");
  }
}

}  // namespace viduvurar::durability
