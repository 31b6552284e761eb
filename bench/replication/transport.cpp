// The replication channel's costs beside its peers, and the page counts of a
// difference (see bench/README.md, "Replication").
//
//   bench_replication [benchmark flags]
//       BM_NoiseFrame: one 64 MiB frame through NoiseTransport over loopback
//       (every byte through ChaCha20-Poly1305), beside BM_RawLoopback: the
//       same bytes written and read raw over a loopback connection.
//       BM_DigestRoundTrip: one DigestRequest answered by a real responder
//       session over loopback (the unit cost of the tree difference).
//   bench_replication diff A B [PASSPHRASE]
//       the difference of every table of database file A against database
//       file B, computed as a sync would (B answering the page digests):
//       pages compared, pages matched and entries per table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "common/bytes.hpp"
#include "replication/diff.hpp"
#include "replication/responder.hpp"
#include "replication/table_list.hpp"
#include "replication/transport.hpp"
#include "storage/db/open.hpp"

namespace {

using namespace viduvurar;
using namespace viduvurar::replication;

// Unwraps a result or ends the process with status 1 after printing the error, so the benchmarks
// below need no error paths. The value is moved out and returned by value, so nothing refers to
// the result after the call; a result with a void value works too.
template <class R>
auto must(R&& r) {
  if (!r.ok()) {
    // The two error kinds need a compile-time choice: a plain string has no message(), so an
    // ordinary if would not compile for it.
    if constexpr (std::is_same_v<typename std::remove_cvref_t<R>::error_type, std::string>) {
      std::fprintf(stderr, "failed: %s\n", r.error().c_str());
    } else {
      std::fprintf(stderr, "failed: %s\n", r.error().message().c_str());
    }
    std::exit(1);
  }
  return std::move(r).value();
}

std::pair<Socket, Socket> loopback_pair() {
  Listener listener = must(Listener::bind_any(0));
  const std::string local = must(listener.local_address());
  const SocketAddress address = must(parse_socket_address("127.0.0.1:" + local.substr(local.rfind(':') + 1)));
  // The accept waits on a second thread while this one connects. The lambda holds the listener by
  // reference, so the future has to be collected before the listener goes out of scope.
  auto accepted = std::async(std::launch::async, [&] { return must(listener.accept_one()); });
  Socket client = must(connect_with_timeout(address, std::chrono::seconds(5)));
  Socket server = accepted.get();
  must(configure_sync_socket(client, kSyncSocketTimeout));
  must(configure_sync_socket(server, kSyncSocketTimeout));
  return {std::move(client), std::move(server)};
}

// A fixed key whose bytes are their own indexes (0, 1, 2, ...), so both ends of a handshake hold
// the same key without exchanging it.
SyncKey bench_key() {
  SyncKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

constexpr std::size_t kFrame = 64 * 1024 * 1024;

void BM_NoiseFrame(benchmark::State& state) {
  auto [client, server] = loopback_pair();
  const SyncKey key = bench_key();
  // Each side of the handshake waits for messages from the other, so the responder runs on its own
  // thread while the initiator runs here. This happens before the loop and is not timed.
  auto responder =
      std::async(std::launch::async, [&] { return must(noise_handshake_responder(server, key)); });
  NoiseSession mine = must(noise_handshake_initiator(client, key));
  NoiseTransport sender(std::move(client), std::move(mine));
  NoiseTransport receiver(std::move(server), responder.get());
  const SyncMessage frame = msg::PatchData{std::vector<std::uint8_t>(kFrame - 5, 0x5A)};
  for (auto _ : state) {
    // A frame of this size can't be counted on to fit in the socket buffers, so a send on this
    // thread could block with nobody reading. The send therefore runs beside the receive, and its
    // result is collected within the iteration; starting the thread is part of the measured time.
    auto sent = std::async(std::launch::async, [&] { return sender.send(frame); });
    SyncMessage got = must(receiver.receive());
    must(sent.get());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrame));
}
// Wall-clock time is used because the sender works on another thread, whose share the CPU time of
// the main thread would leave out.
BENCHMARK(BM_NoiseFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLoopback(benchmark::State& state) {
  auto [client, server] = loopback_pair();
  const std::vector<std::uint8_t> bytes(kFrame, 0x5A);
  // Allocated once and reused by every iteration, so the loop measures the copy without the cost
  // of a new buffer.
  std::vector<std::uint8_t> into(kFrame);
  for (auto _ : state) {
    auto sent = std::async(std::launch::async, [&] { return socket_write_all(client, bytes); });
    must(socket_read_exact(server, into.data(), into.size()));
    must(sent.get());
    benchmark::DoNotOptimize(into.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_RawLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same raw copy received as a transport receives a frame: its length
// first, then the bytes into a buffer of that size made for it.
void BM_RawLoopbackFreshBuffer(benchmark::State& state) {
  auto [client, server] = loopback_pair();
  // Four extra bytes at the front hold the length, stored little-endian; the payload after them is
  // still kFrame bytes.
  std::vector<std::uint8_t> bytes(4 + kFrame, 0x5A);
  store_le32(bytes.data(), static_cast<std::uint32_t>(kFrame));
  for (auto _ : state) {
    auto sent = std::async(std::launch::async, [&] { return socket_write_all(client, bytes); });
    std::uint8_t head[4];
    must(socket_read_exact(server, head, 4));
    // Built inside the timed loop on purpose: allocating and zero-filling the vector is the cost
    // this variant adds to BM_RawLoopback.
    std::vector<std::uint8_t> into(load_le32(head));
    must(socket_read_exact(server, into.data(), into.size()));
    must(sent.get());
    benchmark::DoNotOptimize(into.data());
  }
  // Counts the payload only; the four length bytes are left out, which keeps the rate comparable
  // with BM_RawLoopback.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_RawLoopbackFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cipher alone: 64 MiB sealed chunk by chunk on one thread (the floor
// under what either side of BM_NoiseFrame spends on its bytes).
void BM_SealOnly(benchmark::State& state) {
  CipherState cipher;
  const SyncKey key = bench_key();
  cipher.initialize_key(key.span());
  const std::vector<std::uint8_t> bytes(kFrame, 0x5A);
  // Room for one sealed message. Each chunk overwrites the one before, so the output stays small
  // however large the input is.
  std::vector<std::uint8_t> out(kNoiseMaxMessage);
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kNoiseChunkPlaintext) {
      // The last chunk is shorter when the chunk size does not divide 64 MiB evenly.
      const std::size_t n = std::min(kNoiseChunkPlaintext, bytes.size() - at);
      must(cipher.encrypt_with_ad(ByteView(), ByteView(bytes).subspan(at, n), out.data()));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_SealOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

storage::DatabaseBuilder builder(const std::filesystem::path& path, std::string_view passphrase) {
  storage::DatabaseBuilder b(path);
  b.passphrase(passphrase);
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  return b;
}

void BM_DigestRoundTrip(benchmark::State& state) {
  auto db = must(storage::create_in_memory(builder({}, "pw")));
  {
    storage::WriteTxn w = must(db->begin_write());
    must(w.create_table("t"));
    for (int i = 0; i < 1000; ++i) {
      // Keys run from "100000" to "100999". All have six digits, so their byte order is also their
      // numeric order.
      const std::string k = std::to_string(100000 + i);
      must(w.insert("t", as_bytes_of(k), as_bytes_of(k)));
    }
    must(w.commit());
  }
  auto [client, server] = loopback_pair();
  const SyncKey key = bench_key();
  // The responder thread takes over the server socket but only borrows the database, so it has to
  // finish before db is destroyed; the get() at the end of the function ensures that.
  auto serving = std::async(std::launch::async, [&] {
    NoiseSession session = must(noise_handshake_responder(server, key));
    NoiseTransport channel(std::move(server), std::move(session));
    return run_responder(*db, channel);
  });
  NoiseSession session = must(noise_handshake_initiator(client, key));
  NoiseTransport channel(std::move(client), std::move(session));
  // Set-up for the loop: the table list supplies the name, root page and root digest that open the
  // sync of one table. Only the digest requests after that are timed.
  must(channel.send(msg::TableListRequest{false}));
  SyncMessage list = must(channel.receive());
  const TableInfo table = list.get<msg::TableListResponse>()->tables.at(0);
  must(channel.send(msg::TableSyncBegin{table.name, table.root_page, table.root_digest}));
  for (auto _ : state) {
    must(channel.send(msg::DigestRequest{{table.root_page}}));
    SyncMessage reply = must(channel.receive());
    benchmark::DoNotOptimize(reply);
  }
  // The table and then the session are closed before waiting on the responder's future, which
  // becomes ready only once run_responder returns.
  must(channel.send(msg::TableSyncEnd{table.name}));
  must(channel.send(msg::Done{}));
  must(serving.get());
}
BENCHMARK(BM_DigestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer of the difference, answering from the other database in-process.
class LocalPeer final : public SyncTransport {
 public:
  // The state is borrowed, not owned, and has to outlive this object.
  explicit LocalPeer(TableSyncState* remote) : remote_(remote) {}
  // Works out the answer at once and keeps it for the next receive(). Only the first page of a
  // request is answered. A digest that fails still counts as a successful send: the failure
  // reaches the caller as an Error message, as it would from a remote peer.
  Result<void, SyncError> send(const SyncMessage& message) override {
    const std::uint32_t page = message.get<msg::DigestRequest>()->pages.at(0);
    auto digest = remote_->page_digest(page);
    reply_ = digest.ok() ? SyncMessage(msg::DigestResponse{{std::move(digest).value()}})
                         : SyncMessage(msg::Error{digest.error().message()});
    return {};
  }
  // Moves the stored reply out, so each receive() needs its own send() before it.
  Result<SyncMessage, SyncError> receive() override { return std::move(*reply_); }
  Result<void, SyncError> close() override { return {}; }

 private:
  TableSyncState* remote_;
  std::optional<SyncMessage> reply_;
};

int diff_main(const char* a_path, const char* b_path, const char* passphrase) {
  auto a = must(storage::open_database(builder(a_path, passphrase)));
  auto b = must(storage::open_database(builder(b_path, passphrase)));
  const SyncTableList mine = must(list_sync_tables(a->txn_manager()));
  const SyncTableList theirs = must(list_sync_tables(b->txn_manager()));
  std::map<std::string, TableSyncState*> remote;
  // The pointers refer to states owned by theirs, which stays alive until the function returns.
  for (const SyncTable& t : theirs.tables) remote[t.name] = t.state.get();
  std::printf("table\tpages_compared\tpages_matched\tentries\n");
  // Walks the tables of A only, so a table found only in B gets no row.
  for (const SyncTable& t : mine.tables) {
    const auto it = remote.find(t.name);
    if (it == remote.end()) {
      // With no counterpart there is nothing to compare: both page counts are 0 and the entries
      // are those found by walking the whole table from its root.
      std::printf("%s\t0\t0\t%zu\t(only here)\n", t.name.c_str(),
                  must(walk_table_pages(*t.state, t.state->root_page())).size());
      continue;
    }
    LocalPeer peer(it->second);
    const TableDiff d =
        must(sync_diff_table(*t.state, it->second->root_page(), it->second->root_digest(), peer));
    std::printf("%s\t%llu\t%llu\t%zu\n", t.name.c_str(), static_cast<unsigned long long>(d.pages_compared),
                static_cast<unsigned long long>(d.pages_matched), d.entries.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Needs both paths, so argc is at least 4; a fifth argument replaces the default passphrase
  // "pw". Any other command line goes to the benchmark library.
  if (argc >= 4 && std::strcmp(argv[1], "diff") == 0)
    return diff_main(argv[2], argv[3], argc >= 5 ? argv[4] : "pw");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
