// Audit append latency against the floor any durable append pays: a raw
// write of the same entry bytes followed by fsync, to a file in the same
// directory, in the same run. The closing table prints the ratios.
//
//   build/bench/bench/bench_audit                (files under ./)
//   VIDUVURAR_BENCH_DIR=/mnt/disk build/bench/bench/bench_audit
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "ratio_reporter.hpp"
#include "storage/audit/audit_log.hpp"
#include "storage/crypto/random.hpp"

namespace vs = viduvurar::storage;
using viduvurar::bench::BenchDir;

namespace {

const viduvurar::SecretKey32& audit_key() {
  static const viduvurar::SecretKey32 k = vs::random_key32();
  return k;
}

// The detail every measured entry carries: the path of a backup.
std::vector<std::uint8_t> detail_for(const BenchDir& dir) {
  return vs::audit_path_detail(dir / "backup-copy.db").value();
}

// Ours: AuditLog::append (rotation check, chained HMAC, one write, full
// flush, the declared-count rewrite). `segment_bytes` 0 rotates before every append.
void audit_append(benchmark::State& state, std::uint64_t segment_bytes) {
  BenchDir dir;
  vs::AuditOpenRequest request;
  request.data_path = dir / "bench.db";
  request.settings = {segment_bytes, 3};
  request.file_id = 7;
  request.key_file_flags = 3;
  auto opened = vs::AuditLog::open_for_database(request, audit_key());
  if (!dir.ok() || !opened.ok() || !opened->has_value()) {
    state.SkipWithError("cannot open the audit log");
    return;
  }
  vs::AuditLog log = std::move(**opened);
  const auto detail = detail_for(dir);
  if (!log.append(vs::AuditEvent::DatabaseCreated, vs::created_detail(0)).ok())
    state.SkipWithError("first append");
  log.first_entry_written();
  for (auto _ : state) {
    if (!log.append(vs::AuditEvent::BackupCreated, detail).ok()) {
      state.SkipWithError("append failed");
      break;
    }
  }
  log.close();
}

void audit_append_ours(benchmark::State& state) { audit_append(state, std::uint64_t{1} << 40); }
void audit_append_rotating(benchmark::State& state) { audit_append(state, 0); }

// Peer: the same entry bytes appended with write(2), then fsync(2).
void audit_append_peer(benchmark::State& state) {
  BenchDir dir;
  const auto path = dir / "raw.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!dir.ok() || fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  const auto detail = detail_for(dir);
  const auto entry = vs::encode_audit_entry(audit_key(), {}, 1, 1, 6, detail).bytes;
  for (auto _ : state) {
    if (::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
}

// Both in one loop, alternating entry by entry, so that the drift of a busy
// disk hits both alike; reports the median of each and their ratio.
void audit_append_interleaved(benchmark::State& state) {
  BenchDir dir;
  vs::AuditOpenRequest request;
  request.data_path = dir / "bench.db";
  request.settings = {std::uint64_t{1} << 40, 3};
  request.file_id = 7;
  request.key_file_flags = 3;
  auto opened = vs::AuditLog::open_for_database(request, audit_key());
  const auto raw_path = dir / "raw.log";
  const int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!dir.ok() || !opened.ok() || !opened->has_value() || fd < 0) {
    state.SkipWithError("cannot open the files");
    return;
  }
  vs::AuditLog log = std::move(**opened);
  const auto detail = detail_for(dir);
  const auto entry = vs::encode_audit_entry(audit_key(), {}, 1, 1, 6, detail).bytes;
  (void)log.append(vs::AuditEvent::DatabaseCreated, vs::created_detail(0));
  log.first_entry_written();
  std::vector<double> ours, peer;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!log.append(vs::AuditEvent::BackupCreated, detail).ok()) state.SkipWithError("append failed");
    const auto t1 = Clock::now();
    if (::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    const auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  ::close(fd);
  log.close();
  if (ours.empty()) return;
  std::sort(ours.begin(), ours.end());
  std::sort(peer.begin(), peer.end());
  const double ours_median = ours[ours.size() / 2], peer_median = peer[peer.size() / 2];
  state.counters["ours_us"] = ours_median;
  state.counters["peer_us"] = peer_median;
  state.counters["peer/ours"] = peer_median / ours_median;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("audit_append/ours", audit_append_ours)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("audit_append/peer", audit_append_peer)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("audit_append_interleaved", audit_append_interleaved)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("audit_append_rotating_every_entry", audit_append_rotating)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();

  return viduvurar::bench::run_with_ratios(argc, argv);
}
