// The transactional page engine against SQLite and SQLCipher on the same
// work, in one run: (a) bulk inserts in one transaction, (b) random point
// reads over a warm cache, (c) a full ordered scan, (d) single-record
// commits with full durability, (e) peak resident memory.
//
// Each engine runs in a child process of its own, so that peak RSS is the
// engine's alone and so that libsqlite3 and libsqlcipher, which export the
// same symbols, never meet: the SQL engines are loaded with dlopen inside
// their child; this program does not link either of them. The parent
// commands the children over pipes: phases (a) to (c) run one engine at a
// time; the commits of (d) run in twenty batches taken by the three engines
// in turn, so that a drift of the disk's flush latency meets all of them.
//
//   build/bench/bench/bench_engine [--records N] [--commits N] [--repeat N] [--dir PATH]
//                                  [--journal wal|delete]
//
// With --repeat N the three engines run N times in turn (ours, SQLite,
// SQLCipher, then again) and every figure is the median of its N runs: the
// commit row depends on the disk's flush latency, which drifts during a run.
#include <dlfcn.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "storage/crypto/hmac.hpp"
#include "storage/crypto/random.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace vs = viduvurar::storage;

namespace {

// CPU time (user and system) of this process so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Config {
  std::uint64_t records = 1000000;
  std::uint64_t commits = 10000;
  int repeat = 1;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The SQL engines' journal: "wal" (default) or "delete" (rollback journal).
  std::string journal = "wal";
};

// What one engine reports (seconds, and KiB for the peak RSS).
struct Figures {
  double insert = 0;
  double point_reads = 0;
  double scan = 0;
  double commits = 0;
  double commit_cpu_us = 0;  // CPU (user and system) of the child per commit of (d), in microseconds
  double peak_rss_kib = 0;
  std::uint64_t checksum = 0;  // rows seen by the scan plus bytes read, to compare the engines' answers
};

// The same keys and values for every engine: 16-byte keys in a shuffled
// order, 100-byte values.
struct Workload {
  std::vector<std::array<std::uint8_t, 16>> keys;
  std::vector<std::uint32_t> read_order;
  explicit Workload(const Config& c) {
    keys.resize(c.records);
    for (std::uint64_t i = 0; i < c.records; ++i) {
      const std::uint64_t mixed = i * 0x9E3779B97F4A7C15ull;
      for (int b = 0; b < 8; ++b) keys[i][b] = static_cast<std::uint8_t>(mixed >> (56 - 8 * b));
      for (int b = 0; b < 8; ++b) keys[i][8 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
    }
    read_order.resize(c.records);
    std::iota(read_order.begin(), read_order.end(), 0);
    std::shuffle(read_order.begin(), read_order.end(), std::mt19937_64(42));
  }
  static std::array<std::uint8_t, 100> value(std::uint64_t i) {
    std::array<std::uint8_t, 100> v;
    std::uint64_t x = i + 1;
    for (auto& b : v) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(x >> 56);
    }
    return v;
  }
  static std::array<std::uint8_t, 16> commit_key(std::uint64_t i) {
    std::array<std::uint8_t, 16> k{};
    k[0] = 0xFF;  // above every bulk key
    for (int b = 0; b < 8; ++b) k[8 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
    return k;
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_engine: %s\n", what.c_str());
  std::_Exit(2);
}

template <class R>
auto must(R&& r, const char* what) {
  if (!r.ok()) die(fmt::format("{}: {}", what, r.error().message()));
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(r).value();
}

// One engine under test: phases (a) to (c) in one call, then the commits
// of phase (d) in batches that the driver interleaves with the other
// engines', so that all three meet the same drift of the disk's latency.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void bulk_reads_scan(Figures& f) = 0;
  virtual void commit_batch(std::uint64_t from, std::uint64_t count) = 0;
};

// ---------------------------------------------------------------------------
// This engine
// ---------------------------------------------------------------------------

class Ours final : public Engine {
 public:
  Ours(const Config& c, const Workload& w) : c_(c), w_(w), path_(c.dir / "bench-engine.vdb") {
    std::filesystem::remove(path_);
    const viduvurar::SecretKey32 dek = vs::random_key32();
    const viduvurar::SecretKey32 mac = vs::random_key32();
    vs::KeyCheck check{};
    const vs::Tag32 tag = vs::hmac_sha256_32(mac, dek);
    std::copy(tag.begin(), tag.end(), check.begin());
    auto io = must(vs::MmapPageIo::open(must(vs::open_data_file(path_, true), "open")), "map");
    // A cache that holds the whole database, as the SQL engines get one.
    const std::uint64_t cache_pages = std::max<std::uint64_t>(1024, c.records / 40);
    m_ = must(
        vs::TxnManager::create_file(std::move(io), dek, mac, 1, 7, check, cache_pages, vs::SyncMode::Full),
        "create");
  }
  ~Ours() override {
    m_.reset();
    std::filesystem::remove(path_);
  }

  void bulk_reads_scan(Figures& f) override {
    auto t0 = std::chrono::steady_clock::now();
    {
      vs::WriteTxn txn = must(m_->begin_write(), "begin");
      must(txn.create_table("t"), "create table");
      for (std::uint64_t i = 0; i < c_.records; ++i)
        must(txn.insert("t", w_.keys[i], Workload::value(i)), "insert");
      must(txn.commit(), "commit");
    }
    f.insert = seconds_since(t0);

    vs::ReadTxn r = m_->begin_read();
    std::vector<std::uint8_t> value;
    // Warm the snapshot and the cache with one pass in key order and one by key.
    must(r.for_each_from("t", {}, [](viduvurar::ByteView, viduvurar::ByteView) { return vs::ScanStep::Continue; }), "warm");
    for (std::uint64_t i = 0; i < c_.records; ++i) must(r.get_into("t", w_.keys[i], value), "warm read");
    t0 = std::chrono::steady_clock::now();
    for (std::uint32_t i : w_.read_order) {
      if (!must(r.get_into("t", w_.keys[i], value), "read")) die("a key is missing");
      f.checksum += value.size();
    }
    f.point_reads = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    must(r.for_each_from("t", {},
                         [&](viduvurar::ByteView k, viduvurar::ByteView v) {
                           ++rows;
                           bytes += k.size() + v.size();
                           return vs::ScanStep::Continue;
                         }),
         "scan");
    f.scan = seconds_since(t0);
    f.checksum += rows + bytes;
  }

  void commit_batch(std::uint64_t from, std::uint64_t count) override {
    for (std::uint64_t i = from; i < from + count; ++i) {
      vs::WriteTxn txn = must(m_->begin_write(), "begin");
      must(txn.insert("t", Workload::commit_key(i), Workload::value(i)), "insert");
      must(txn.commit(), "commit");
    }
  }

 private:
  const Config& c_;
  const Workload& w_;
  std::filesystem::path path_;
  std::shared_ptr<vs::TxnManager> m_;
};

// ---------------------------------------------------------------------------
// SQLite and SQLCipher, loaded at run time
// ---------------------------------------------------------------------------

struct SqliteApi {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_bind_blob) bind_blob;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_column_blob) column_blob;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_close) close;
  decltype(&sqlite3_errmsg) errmsg;

  explicit SqliteApi(const char* library) {
    void* h = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) die(fmt::format("dlopen {}: {}", library, ::dlerror()));
    auto sym = [&](const char* name) {
      void* p = ::dlsym(h, name);
      if (p == nullptr) die(fmt::format("{} lacks {}", library, name));
      return p;
    };
    open_v2 = reinterpret_cast<decltype(open_v2)>(sym("sqlite3_open_v2"));
    exec = reinterpret_cast<decltype(exec)>(sym("sqlite3_exec"));
    prepare_v2 = reinterpret_cast<decltype(prepare_v2)>(sym("sqlite3_prepare_v2"));
    bind_blob = reinterpret_cast<decltype(bind_blob)>(sym("sqlite3_bind_blob"));
    step = reinterpret_cast<decltype(step)>(sym("sqlite3_step"));
    reset = reinterpret_cast<decltype(reset)>(sym("sqlite3_reset"));
    column_blob = reinterpret_cast<decltype(column_blob)>(sym("sqlite3_column_blob"));
    column_bytes = reinterpret_cast<decltype(column_bytes)>(sym("sqlite3_column_bytes"));
    finalize = reinterpret_cast<decltype(finalize)>(sym("sqlite3_finalize"));
    close = reinterpret_cast<decltype(close)>(sym("sqlite3_close"));
    errmsg = reinterpret_cast<decltype(errmsg)>(sym("sqlite3_errmsg"));
  }
};

class Sqlite final : public Engine {
 public:
  Sqlite(const Config& c, const Workload& w, bool cipher)
      : c_(c),
        w_(w),
        api_(cipher ? "libsqlcipher.so.0" : "libsqlite3.so.0"),
        path_(c.dir / (cipher ? "bench-sqlcipher.db" : "bench-sqlite.db")) {
    remove_files();
    if (api_.open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      die("open");
    }
    if (cipher) {
      // A raw 256-bit key (no passphrase KDF), 8 KiB pages, HMAC on.
      exec("PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"");
      exec("PRAGMA cipher_page_size = 8192");
      exec("PRAGMA cipher_use_hmac = ON");
    } else {
      exec("PRAGMA page_size = 8192");
    }
    exec(c.journal == "delete" ? "PRAGMA journal_mode = DELETE" : "PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    exec(fmt::format("PRAGMA cache_size = -{}", std::max<std::uint64_t>(8192, c.records / 40 * 8)));
    exec("CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    insert_ = prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  }
  ~Sqlite() override {
    api_.finalize(insert_);
    api_.close(db_);
    remove_files();
  }

  void bulk_reads_scan(Figures& f) override {
    auto t0 = std::chrono::steady_clock::now();
    exec("BEGIN");
    for (std::uint64_t i = 0; i < c_.records; ++i) insert_one(w_.keys[i], Workload::value(i));
    exec("COMMIT");
    f.insert = seconds_since(t0);

    sqlite3_stmt* get = prepare("SELECT v FROM t WHERE k = ?1");
    sqlite3_stmt* scan = prepare("SELECT k, v FROM t ORDER BY k");
    exec("BEGIN");
    while (api_.step(scan) == SQLITE_ROW) {
    }
    api_.reset(scan);
    std::vector<std::uint8_t> value;
    auto read = [&](const std::array<std::uint8_t, 16>& k) {
      api_.bind_blob(get, 1, k.data(), 16, SQLITE_STATIC);
      if (api_.step(get) != SQLITE_ROW) die("a key is missing");
      const auto* p = static_cast<const std::uint8_t*>(api_.column_blob(get, 0));
      value.assign(p, p + api_.column_bytes(get, 0));
      api_.reset(get);
    };
    for (std::uint64_t i = 0; i < c_.records; ++i) read(w_.keys[i]);
    t0 = std::chrono::steady_clock::now();
    for (std::uint32_t i : w_.read_order) {
      read(w_.keys[i]);
      f.checksum += value.size();
    }
    f.point_reads = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    while (api_.step(scan) == SQLITE_ROW) {
      ++rows;
      bytes += static_cast<std::uint64_t>(api_.column_bytes(scan, 0)) +
               static_cast<std::uint64_t>(api_.column_bytes(scan, 1));
    }
    api_.reset(scan);
    f.scan = seconds_since(t0);
    f.checksum += rows + bytes;
    exec("COMMIT");
    api_.finalize(get);
    api_.finalize(scan);
  }

  void commit_batch(std::uint64_t from, std::uint64_t count) override {
    for (std::uint64_t i = from; i < from + count; ++i)
      insert_one(Workload::commit_key(i), Workload::value(i));
  }

 private:
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (api_.exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      die(fmt::format("{}: {}", sql, error));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (api_.prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(api_.errmsg(db_));
    return s;
  }
  void insert_one(const std::array<std::uint8_t, 16>& k, const std::array<std::uint8_t, 100>& v) {
    api_.bind_blob(insert_, 1, k.data(), 16, SQLITE_STATIC);
    api_.bind_blob(insert_, 2, v.data(), 100, SQLITE_STATIC);
    if (api_.step(insert_) != SQLITE_DONE) die(api_.errmsg(db_));
    api_.reset(insert_);
  }
  void remove_files() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }

  const Config& c_;
  const Workload& w_;
  SqliteApi api_;
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// ---------------------------------------------------------------------------
// Driver: one child process per engine, commanded over a pipe.
// ---------------------------------------------------------------------------

enum Command : std::uint8_t { kBulk = 'a', kBatch = 'c', kQuit = 'q' };

struct BatchOrder {
  std::uint8_t command;
  std::uint64_t from;
  std::uint64_t count;
};

class Child {
 public:
  Child(const Config& c, const Workload& w, int engine) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(c, w, engine, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    out_ = to_child[1];
    in_ = from_child[0];
  }

  // Runs a command in the child and returns the wall and CPU seconds it took there.
  std::array<double, 2> run(const BatchOrder& order) {
    if (::write(out_, &order, sizeof order) != static_cast<ssize_t>(sizeof order)) die("pipe write");
    std::array<double, 2> seconds{};
    if (::read(in_, seconds.data(), sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) die("a child failed");
    return seconds;
  }
  Figures finish() {
    const BatchOrder quit{kQuit, 0, 0};
    if (::write(out_, &quit, sizeof quit) != static_cast<ssize_t>(sizeof quit)) die("pipe write");
    Figures f;
    const ssize_t got = ::read(in_, &f, sizeof f);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    ::close(in_);
    if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      die("a child failed");
    return f;
  }

 private:
  [[noreturn]] static void serve(const Config& c, const Workload& w, int engine, int in, int out) {
    Figures f;
    {
      std::unique_ptr<Engine> e;
      if (engine == 0) {
        e = std::make_unique<Ours>(c, w);
      } else {
        e = std::make_unique<Sqlite>(c, w, engine == 2);
      }
      BatchOrder order{};
      while (::read(in, &order, sizeof order) == static_cast<ssize_t>(sizeof order) &&
             order.command != kQuit) {
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = cpu_seconds();
        if (order.command == kBulk) {
          e->bulk_reads_scan(f);
        } else {
          e->commit_batch(order.from, order.count);
        }
        const std::array<double, 2> seconds{seconds_since(t0), cpu_seconds() - cpu0};
        if (::write(out, seconds.data(), sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) std::_Exit(3);
      }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    f.peak_rss_kib = static_cast<double>(usage.ru_maxrss);
    if (::write(out, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::_Exit(3);
    std::_Exit(0);
  }

  pid_t pid_;
  int out_ = -1;
  int in_ = -1;
};

// One run of all three engines: phases (a) to (c) one engine after the
// other, then the commits in twenty interleaved batches.
std::array<Figures, 3> run_all(const Config& c, const Workload& w) {
  std::array<std::unique_ptr<Child>, 3> children;
  std::array<double, 3> commit_seconds{};
  std::array<double, 3> commit_cpu{};
  for (int engine = 0; engine < 3; ++engine) {
    children[engine] = std::make_unique<Child>(c, w, engine);
    children[engine]->run({kBulk, 0, 0});
  }
  const std::uint64_t batches = std::min<std::uint64_t>(20, std::max<std::uint64_t>(1, c.commits));
  for (std::uint64_t b = 0; b < batches; ++b) {
    const std::uint64_t from = c.commits * b / batches;
    const std::uint64_t to = c.commits * (b + 1) / batches;
    for (int engine = 0; engine < 3; ++engine) {
      const std::array<double, 2> took = children[engine]->run({kBatch, from, to - from});
      commit_seconds[engine] += took[0];
      commit_cpu[engine] += took[1];
    }
  }
  std::array<Figures, 3> out;
  for (int engine = 0; engine < 3; ++engine) {
    out[engine] = children[engine]->finish();
    out[engine].commits = commit_seconds[engine];
    out[engine].commit_cpu_us = commit_cpu[engine] * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, c.commits));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--records") {
      c.records = std::stoull(argv[i + 1]);
    } else if (opt == "--commits") {
      c.commits = std::stoull(argv[i + 1]);
    } else if (opt == "--repeat") {
      c.repeat = std::max(1, std::stoi(argv[i + 1]));
    } else if (opt == "--dir") {
      c.dir = argv[i + 1];
    } else if (opt == "--journal" && (std::string(argv[i + 1]) == "wal" || std::string(argv[i + 1]) == "delete")) {
      c.journal = argv[i + 1];
    } else {
      die("usage: bench_engine [--records N] [--commits N] [--repeat N] [--dir PATH] [--journal wal|delete]");
    }
  }
  const Workload w(c);
  // The workload is built before the children fork, so its pages are shared
  // and counted in every child's peak alike.
  std::vector<Figures> runs[3];
  for (int r = 0; r < c.repeat; ++r) {
    const std::array<Figures, 3> figures = run_all(c, w);
    for (int engine = 0; engine < 3; ++engine) runs[engine].push_back(figures[engine]);
    if (figures[0].checksum != figures[1].checksum || figures[0].checksum != figures[2].checksum) {
      die("the engines' answers differ");
    }
  }
  auto median = [](std::vector<Figures> v) {
    Figures m = v.front();
    for (double Figures::*field : {&Figures::insert, &Figures::point_reads, &Figures::scan, &Figures::commits,
                                   &Figures::commit_cpu_us, &Figures::peak_rss_kib}) {
      std::vector<double> xs;
      for (const Figures& f : v) xs.push_back(f.*field);
      std::sort(xs.begin(), xs.end());
      m.*field = xs[xs.size() / 2];
    }
    return m;
  };
  const Figures ours = median(runs[0]);
  const Figures sqlite = median(runs[1]);
  const Figures cipher = median(runs[2]);

  std::printf(
      "%llu records (16-byte keys, 100-byte values), %llu single-record commits, files in %s, "
      "SQLite journal %s, median of %d runs\n\n",
      static_cast<unsigned long long>(c.records), static_cast<unsigned long long>(c.commits), c.dir.c_str(),
      c.journal == "delete" ? "DELETE" : "WAL", c.repeat);
  std::printf("| work | ours | SQLCipher | SQLite | ours / SQLCipher | ours / SQLite |\n");
  std::printf("|---|---|---|---|---|---|\n");
  struct Row {
    const char* name;
    double Figures::*field;
    const char* unit;
    double scale;
  };
  const Row rows[] = {
      {"(a) inserts, one transaction", &Figures::insert, "s", 1},
      {"(b) random point reads, warm", &Figures::point_reads, "s", 1},
      {"(c) full ordered scan", &Figures::scan, "s", 1},
      {"(d) single-record commits, full sync", &Figures::commits, "s", 1},
      {"(d) CPU per commit (user + system)", &Figures::commit_cpu_us, "µs", 1},
      {"(e) peak RSS", &Figures::peak_rss_kib, "MiB", 1.0 / 1024},
  };
  for (const Row& r : rows) {
    std::printf("| %s | %.3f %s | %.3f %s | %.3f %s | %.2f | %.2f |\n", r.name, ours.*r.field * r.scale,
                r.unit, cipher.*r.field * r.scale, r.unit, sqlite.*r.field * r.scale, r.unit,
                ours.*r.field / cipher.*r.field, ours.*r.field / sqlite.*r.field);
  }
  return 0;
}
