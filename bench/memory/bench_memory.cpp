// The memory store's side of bench/memory/run.py: the engine on the data
// run.py generated, one workload per call, the timings as one JSON object on
// standard output (run.py runs the peers on the same data and prints the
// ratios). Every database uses the cheapest key derivation ("iot"), and no
// database open (the key derivation) is timed unless a workload says so.
//
//   bench_memory regions --work DIR [--regions 100] [--dim 384] [--encrypted] [--sync full|off]
//       per region: MemoryEngine::open + create_region on a new database,
//       then (database reopened, untimed) MemoryEngine::open +
//       attach_existing_region. Times in microseconds per region, the
//       engine open alone as create_open / attach_open. --attach-rounds R
//       repeats the open + attach R times on the reopened database (only the
//       first is timed as attach: the rest, timed as attach_repeat, are for a
//       profile of that path).
//   bench_memory store --data DIR --work DIR --atoms N [--encrypted] [--sync full|off]
//       remember_batch of 1,000 atoms up to N; 1,000 single remembers; the
//       database reopened (untimed) and MemoryEngine::open timed; then the
//       reads of DIR/ops_N (fetch with kind and payload filter, fetch_by_ids
//       of 100 ids, fetch_one), verify of DIR/ops_N/verify.txt, and the
//       forget calls of DIR/ops_N/forget.txt (--point-rounds R repeats the
//       fetch_one reads R times, for a profile of them). With --batches-only, the
//       remember_batch calls alone (the commit cost of a batch, profiled
//       without the rest). --writes-only stops after the single remembers (a
//       profile of the writes alone). --fetches K runs only the first K filtered fetches
//       of reads.tsv (an encrypted region's filtered fetch opens every row of
//       the kind, seconds a call at 100,000 atoms); 0, the default, all.
//       --profile-forgets puts each timed forget call, and nothing else, between
//       profile_on and profile_off (see PERF_CTL_FD below); --profile-batches,
//       --profile-singles and --profile-by-ids do the same for each remember_batch /
//       remember / fetch_by_ids call, and --profile-points puts all the fetch_one
//       reads in one span; the run is unchanged.
//   bench_memory drop --data DIR --work DIR --atoms N [--encrypted]
//       N atoms in one region (untimed), then drop_region timed.
//
// Data (written by run.py): vectors.f32 (rows of `dim` float32), atoms.tsv
// (kind, text, payload JSON per line), ops_N/reads.tsv (kind, topic),
// ops_N/{ids,points,forget,verify}.txt (0-based row positions).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "sql/json/parse.hpp"
#include "storage/db/builder.hpp"
#include "storage/db/open.hpp"

namespace {

namespace fs = std::filesystem;
using namespace viduvurar;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench_memory: " << what << "\n";
  std::exit(1);
}

template <class R>
auto take(R&& r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(r).value();
}

// With PERF_CTL_FD and PERF_ACK_FD set (perf record --control fd:...,...
// -D -1), a profile covers only the spans between profile_on and
// profile_off: the first attach of each reopened database, say, without the
// key derivations around it.
struct ProfileControl {
  int ctl = -1, ack = -1;
  ProfileControl() {
    if (const char* c = std::getenv("PERF_CTL_FD")) ctl = std::atoi(c);
    if (const char* a = std::getenv("PERF_ACK_FD")) ack = std::atoi(a);
  }
  void send(const char* cmd) const {
    if (ctl < 0) return;
    if (::write(ctl, cmd, std::strlen(cmd)) < 0) return;
    char buf[8];
    if (ack >= 0 && ::read(ack, buf, sizeof buf) < 0) return;
  }
};
const ProfileControl& profile_control() {
  static const ProfileControl control;
  return control;
}
void profile_on() { profile_control().send("enable\n"); }
void profile_off() { profile_control().send("disable\n"); }

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Args {
  std::string workload;
  fs::path data;
  fs::path work;
  std::uint64_t atoms = 10000;
  std::uint64_t regions = 100;
  std::uint64_t dim = 384;
  bool encrypted = false;
  bool batches_only = false;
  bool writes_only = false;
  std::uint64_t fetches = 0;  // filtered fetches to run; 0: every line of reads.tsv
  std::uint64_t point_rounds = 1;
  std::uint64_t attach_rounds = 1;
  bool profile_forgets = false;
  bool profile_batches = false;
  bool profile_singles = false;
  bool profile_by_ids = false;
  bool profile_points = false;
  storage::SyncMode sync = storage::SyncMode::Full;
};

Args parse_args(int argc, char** argv) {
  if (argc < 2) die("usage: bench_memory regions|store|drop [options]");
  Args a;
  a.workload = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + k);
      return argv[++i];
    };
    if (k == "--data") a.data = next();
    else if (k == "--work") a.work = next();
    else if (k == "--atoms") a.atoms = std::stoull(next());
    else if (k == "--regions") a.regions = std::stoull(next());
    else if (k == "--dim") a.dim = std::stoull(next());
    else if (k == "--encrypted") a.encrypted = true;
    else if (k == "--batches-only") a.batches_only = true;
    else if (k == "--writes-only") a.writes_only = true;
    else if (k == "--profile-forgets") a.profile_forgets = true;
    else if (k == "--profile-batches") a.profile_batches = true;
    else if (k == "--profile-singles") a.profile_singles = true;
    else if (k == "--profile-by-ids") a.profile_by_ids = true;
    else if (k == "--profile-points") a.profile_points = true;
    else if (k == "--fetches") a.fetches = std::stoull(next());
    else if (k == "--point-rounds") a.point_rounds = std::max<std::uint64_t>(1, std::stoull(next()));
    else if (k == "--attach-rounds") a.attach_rounds = std::max<std::uint64_t>(1, std::stoull(next()));
    else if (k == "--sync") {
      const std::string v = next();
      if (v == "full") a.sync = storage::SyncMode::Full;
      else if (v == "off") a.sync = storage::SyncMode::Off;
      else die("--sync takes full or off");
    } else die("unknown option " + k);
  }
  if (a.work.empty()) die("--work is required");
  return a;
}

storage::DatabaseBuilder builder(const fs::path& path, storage::SyncMode sync) {
  storage::DatabaseBuilder b(path);
  b.passphrase("bench-pw");
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  b.region_keys(true);
  b.sync_mode(sync);
  return b;
}

std::shared_ptr<storage::Database> create_db(const fs::path& path, storage::SyncMode sync) {
  return take(storage::create_database(builder(path, sync)), "create database");
}
std::shared_ptr<storage::Database> open_db(const fs::path& path, storage::SyncMode sync) {
  return take(storage::open_database(builder(path, sync)), "open database");
}

// ---- data ------------------------------------------------------------------

struct Row {
  std::string kind;
  std::string text;
  std::string payload;
};

struct Data {
  std::uint64_t dim = 0;
  std::vector<float> vectors;
  std::vector<Row> rows;

  memory::NewAtom atom(std::size_t i) const {
    memory::NewAtom a = memory::NewAtom::make(rows[i].kind, rows[i].text);
    a.embedding.emplace(vectors.begin() + static_cast<std::ptrdiff_t>(i * dim),
                        vectors.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    a.payload = take(sql::parse_json(rows[i].payload), "payload");
    a.importance = 0.5f;
    return a;
  }
};

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

Data load_data(const fs::path& dir, std::uint64_t dim, std::uint64_t want) {
  Data d;
  d.dim = dim;
  std::ifstream tsv(dir / "atoms.tsv");
  if (!tsv) die("cannot read " + (dir / "atoms.tsv").string());
  std::string line;
  while (d.rows.size() < want && std::getline(tsv, line)) {
    auto f = split(line, '\t');
    if (f.size() != 3) die("bad atoms.tsv line");
    d.rows.push_back({f[0], f[1], f[2]});
  }
  if (d.rows.size() < want) die("atoms.tsv holds fewer rows than asked for");
  d.vectors.resize(want * dim);
  std::ifstream vec(dir / "vectors.f32", std::ios::binary);
  if (!vec.read(reinterpret_cast<char*>(d.vectors.data()), static_cast<std::streamsize>(d.vectors.size() * 4)))
    die("vectors.f32 holds fewer rows than asked for");
  return d;
}

std::vector<std::vector<std::size_t>> read_positions(const fs::path& file) {
  std::ifstream in(file);
  if (!in) die("cannot read " + file.string());
  std::vector<std::vector<std::size_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::size_t> row;
    for (const auto& f : split(line, ' '))
      if (!f.empty()) row.push_back(std::stoull(f));
    out.push_back(std::move(row));
  }
  return out;
}

// ---- statistics --------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double rank = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

class Json {
 public:
  void put(const std::string& k, double v) { fields_.emplace_back(k, fmt_number(v)); }
  void put_stats(const std::string& k, const std::vector<double>& v) {
    put(k + "_p50_us", percentile(v, 0.5));
    put(k + "_p99_us", percentile(v, 0.99));
    double sum = 0;
    for (double x : v) sum += x;
    put(k + "_mean_us", v.empty() ? 0.0 : sum / static_cast<double>(v.size()));
  }
  void print() const {
    std::cout << "{";
    for (std::size_t i = 0; i < fields_.size(); ++i)
      std::cout << (i ? ", " : "") << "\"" << fields_[i].first << "\": " << fields_[i].second;
    std::cout << "}\n";
  }

 private:
  static std::string fmt_number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
  }
  std::vector<std::pair<std::string, std::string>> fields_;
};

std::shared_ptr<memory::Embedder> mock(std::uint64_t dim) { return std::make_shared<memory::MockEmbedder>(dim); }

void create(memory::MemoryEngine& e, const std::string& name, std::uint64_t dim, bool encrypted) {
  if (encrypted) take(e.create_encrypted_region(name, mock(dim)), "create_encrypted_region");
  else take(e.create_region(name, mock(dim)), "create_region");
}

// ---- workloads ---------------------------------------------------------------

void run_regions(const Args& a) {
  std::vector<double> create_us, create_open_us, attach_us, attach_open_us, repeat_us;
  for (std::uint64_t i = 0; i < a.regions; ++i) {
    const fs::path path = a.work / ("regions_" + std::to_string(i) + ".vdb");
    const std::string name = "region_" + std::to_string(i);
    {
      auto db = create_db(path, a.sync);
      const auto t0 = Clock::now();
      auto e = take(memory::MemoryEngine::open(db), "engine open");
      create_open_us.push_back(us_since(t0));
      create(*e, name, a.dim, a.encrypted);
      create_us.push_back(us_since(t0));
    }
    {
      auto db = open_db(path, a.sync);
      for (std::uint64_t round = 0; round < a.attach_rounds; ++round) {
        if (round == 0) profile_on();
        const auto t0 = Clock::now();
        auto e = take(memory::MemoryEngine::open(db), "engine open");
        if (round == 0) attach_open_us.push_back(us_since(t0));
        take(e->attach_existing_region(name, mock(a.dim), nullptr, false), "attach_existing_region");
        if (round == 0) {
          attach_us.push_back(us_since(t0));
          profile_off();
        } else {
          repeat_us.push_back(us_since(t0));
        }
      }
    }
  }
  Json j;
  j.put_stats("create", create_us);
  j.put_stats("create_open", create_open_us);
  j.put_stats("attach", attach_us);
  j.put_stats("attach_open", attach_open_us);
  if (!repeat_us.empty()) j.put_stats("attach_repeat", repeat_us);
  j.print();
}

std::vector<std::int64_t> ingest(memory::MemoryEngine& e, const Data& d, std::uint64_t n, std::vector<double>* batch_us,
                                 bool profile = false) {
  std::vector<std::int64_t> ids;
  ids.reserve(n);
  for (std::uint64_t start = 0; start < n; start += 1000) {
    const std::uint64_t end = std::min<std::uint64_t>(n, start + 1000);
    std::vector<memory::NewAtom> batch;
    batch.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) batch.push_back(d.atom(i));
    if (profile) profile_on();
    const auto t0 = Clock::now();
    auto got = take(e.remember_batch("bench", std::move(batch)), "remember_batch");
    if (batch_us) batch_us->push_back(us_since(t0));
    if (profile) profile_off();
    ids.insert(ids.end(), got.begin(), got.end());
  }
  return ids;
}

void run_store(const Args& a) {
  constexpr std::uint64_t kSingles = 1000;
  const Data d = load_data(a.data, a.dim, a.atoms + kSingles);
  const fs::path ops = a.data / ("ops_" + std::to_string(a.atoms));
  const fs::path path = a.work / "store.vdb";
  Json j;
  std::vector<std::int64_t> ids;
  {
    auto db = create_db(path, a.sync);
    auto e = take(memory::MemoryEngine::open(db), "engine open");
    create(*e, "bench", a.dim, a.encrypted);
    std::vector<double> batch_us;
    const auto t0 = Clock::now();
    ids = ingest(*e, d, a.atoms, &batch_us, a.profile_batches);
    j.put("ingest_total_us", us_since(t0));
    j.put_stats("batch", batch_us);
    if (a.batches_only) {
      j.print();
      return;
    }
    std::vector<double> single_us;
    for (std::uint64_t i = a.atoms; i < a.atoms + kSingles; ++i) {
      memory::NewAtom atom = d.atom(i);
      if (a.profile_singles) profile_on();
      const auto t1 = Clock::now();
      take(e->remember("bench", std::move(atom)), "remember");
      single_us.push_back(us_since(t1));
      if (a.profile_singles) profile_off();
    }
    j.put_stats("single", single_us);
    if (a.writes_only) {
      j.print();
      return;
    }
  }
  {
    const auto t0 = Clock::now();
    auto db = open_db(path, a.sync);
    j.put("db_open_us", us_since(t0));
    const auto t1 = Clock::now();
    auto e = take(memory::MemoryEngine::open(db), "engine open");
    j.put("engine_open_us", us_since(t1));
    take(e->attach_existing_region("bench", mock(a.dim), nullptr, false), "attach_existing_region");

    std::ifstream reads(ops / "reads.tsv");
    std::string line;
    std::vector<double> fetch_us;
    std::uint64_t fetched = 0;
    while ((a.fetches == 0 || fetch_us.size() < a.fetches) && std::getline(reads, line)) {
      auto f = split(line, '\t');
      memory::FetchQuery q;
      q.kind = f[0];
      q.payload_filter = take(sql::parse_json("{\"topic\":\"" + f[1] + "\"}"), "filter");
      q.limit = 10;
      q.newest = true;
      const auto t1 = Clock::now();
      auto hits = take(e->fetch("bench", q), "fetch");
      fetch_us.push_back(us_since(t1));
      fetched += hits.size();
    }
    j.put_stats("fetch", fetch_us);
    j.put("fetch_rows", static_cast<double>(fetched));
    j.put("fetch_requests", static_cast<double>(fetch_us.size()));

    std::vector<double> by_ids_us;
    for (const auto& row : read_positions(ops / "ids.txt")) {
      std::vector<std::int64_t> want;
      for (std::size_t p : row) want.push_back(ids[p]);
      if (a.profile_by_ids) profile_on();
      const auto t1 = Clock::now();
      auto hits = take(e->fetch_by_ids("bench", want), "fetch_by_ids");
      by_ids_us.push_back(us_since(t1));
      if (a.profile_by_ids) profile_off();
      if (hits.size() != want.size()) die("fetch_by_ids lost rows");
    }
    j.put_stats("by_ids", by_ids_us);

    std::vector<double> one_us;
    const auto points = read_positions(ops / "points.txt");
    // One span over all the point reads: a span a read would cost more than the read.
    if (a.profile_points) profile_on();
    for (std::uint64_t round = 0; round < a.point_rounds; ++round) {
      for (const auto& row : points) {
        for (std::size_t p : row) {
          const auto t1 = Clock::now();
          auto hit = take(e->fetch_one("bench", ids[p]), "fetch_one");
          one_us.push_back(us_since(t1));
          if (!hit) die("fetch_one found nothing");
        }
      }
    }
    if (a.profile_points) profile_off();
    j.put_stats("one", one_us);

    std::vector<std::int64_t> verify_ids;
    for (const auto& row : read_positions(ops / "verify.txt"))
      for (std::size_t p : row) verify_ids.push_back(ids[p]);
    {
      const auto t1 = Clock::now();
      auto att = take(e->verify("bench", verify_ids), "verify");
      j.put("verify_us", us_since(t1));
      if (att.size() != verify_ids.size()) die("verify returned a different count");
    }

    std::vector<double> forget_us;
    for (const auto& row : read_positions(ops / "forget.txt")) {
      std::vector<std::int64_t> gone;
      for (std::size_t p : row) gone.push_back(ids[p]);
      if (a.profile_forgets) profile_on();
      const auto t1 = Clock::now();
      auto receipt = take(e->forget("bench", gone, false), "forget");
      forget_us.push_back(us_since(t1));
      if (a.profile_forgets) profile_off();
      if (receipt.rows_deleted != gone.size()) die("forget deleted a different count");
    }
    j.put_stats("forget", forget_us);
  }
  j.print();
}

void run_drop(const Args& a) {
  const Data d = load_data(a.data, a.dim, a.atoms);
  auto db = create_db(a.work / "drop.vdb", a.sync);
  auto e = take(memory::MemoryEngine::open(db), "engine open");
  create(*e, "bench", a.dim, a.encrypted);
  ingest(*e, d, a.atoms, nullptr);
  const auto t0 = Clock::now();
  take(e->drop_region("bench"), "drop_region");
  Json j;
  j.put("drop_us", us_since(t0));
  j.print();
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse_args(argc, argv);
  fs::create_directories(a.work);
  if (a.workload == "regions") run_regions(a);
  else if (a.workload == "store") run_store(a);
  else if (a.workload == "drop") run_drop(a);
  else die("unknown workload " + a.workload);
  return 0;
}
