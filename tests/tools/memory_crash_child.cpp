// The child process of the memory store's crash test (tests/memory/test_crash.cpp):
// it opens a file database created with region keys, opens the memory
// engine and runs a workload until its parent kills it, reporting every
// acknowledged operation as one line on the report descriptor.
//
// argv: program, database path, workload, report descriptor, seed.
// Workload "regions": creates encrypted regions "c{seed}_{k}" one after the
// other (every fourth call repeats the previous name, which attaches), and
// reports "region {id} {name}" after each returns.
// Workload "atoms": attaches (or creates) the plain region "notes" and the
// encrypted region "vault" and writes atoms of kind "c" into either at
// random (seeded by the seed): single remembers ("s{seed}-{k}"), batches of
// 2 to 5 ("b{seed}-{k}-{i}of{n}"), keyed remembers ("k{seed}-{k}" under key
// "key{seed}-{k}") and keyed batches of two; it reports "atom {region} {id}
// {text}" for every atom an acknowledged call stored.
// Workload "erasure": on the encrypted region "vault" (created, or dropped
// and created again when an interrupted drop left it forgotten): remembers
// ("atom {id} {text}"), keyed replacements under three keys ("replacing
// {key}", then "replaced {key} {id} {text}"), forgets of atoms it stored
// ("forgetting {ids}", then "forgot {ids}") and now and then a drop of the
// whole region ("dropping", then "dropped").
// Workload "reembed": re-embeds the region "web" to MockEmbedder(16) (a
// region left in its repair phase is only repaired: the persisted ANN index
// and the similar_to web rebuilt). It reports "start" first; a second thread
// reports "commit {generation}" each time the database's commit generation
// moves; "done {rewoven} {cleared}" ends the report, after which the child
// waits to be killed.
// Any failure is printed to standard error and ends the child with status 4.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "storage/db/open.hpp"

namespace {

using namespace viduvurar;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "memory crash child: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(4);
}

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("report write failed");
}

void run_regions(memory::MemoryEngine& engine, int fd, const std::string& seed) {
  auto embedder = std::make_shared<memory::MockEmbedder>(4);
  std::string name;
  for (std::uint64_t k = 0;; ++k) {
    if (k % 4 != 3 || name.empty()) name = fmt::format("c{}_{}", seed, k);
    auto id = engine.create_encrypted_region(name, embedder);
    if (!id.ok()) fail(fmt::format("creating {}: {}", name, id.error().message()));
    report(fd, fmt::format("region {} {}", *id, name));
  }
}

void run_atoms(memory::MemoryEngine& engine, int fd, const std::string& seed) {
  auto embedder = std::make_shared<memory::MockEmbedder>(4);
  if (auto r = engine.create_region("notes", embedder); !r.ok()) fail("notes: " + r.error().message());
  if (auto r = engine.create_encrypted_region("vault", embedder); !r.ok()) fail("vault: " + r.error().message());
  std::mt19937_64 rng(std::hash<std::string>{}(seed));
  const auto atom = [](std::string text) { return memory::NewAtom::make("c", std::move(text)); };
  for (std::uint64_t k = 0;; ++k) {
    const std::string region = rng() % 2 ? "vault" : "notes";
    const auto acked = [&](std::int64_t id, const std::string& text) {
      report(fd, fmt::format("atom {} {} {}", region, id, text));
    };
    switch (rng() % 4) {
      case 0: {
        const std::string text = fmt::format("s{}-{}", seed, k);
        auto id = engine.remember(region, atom(text));
        if (!id.ok()) fail("remember: " + id.error().message());
        acked(*id, text);
        break;
      }
      case 1: {
        const std::size_t n = 2 + rng() % 4;
        std::vector<memory::NewAtom> batch;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < n; ++i) {
          texts.push_back(fmt::format("b{}-{}-{}of{}", seed, k, i, n));
          batch.push_back(atom(texts.back()));
        }
        auto ids = engine.remember_batch(region, std::move(batch));
        if (!ids.ok()) fail("remember_batch: " + ids.error().message());
        for (std::size_t i = 0; i < n; ++i) acked((*ids)[i], texts[i]);
        break;
      }
      case 2: {
        const std::string text = fmt::format("k{}-{}", seed, k);
        auto out = engine.remember_if_absent_keyed(region, atom(text), {}, std::nullopt, fmt::format("key{}-{}", seed, k));
        if (!out.ok()) fail("keyed: " + out.error().message());
        acked(out->id, text);
        break;
      }
      default: {
        std::vector<std::pair<memory::NewAtom, std::string>> entries;
        std::vector<std::string> texts;
        for (int i = 0; i < 2; ++i) {
          texts.push_back(fmt::format("b{}-{}-{}of2", seed, k, i));
          entries.emplace_back(atom(texts.back()), fmt::format("key{}-{}-{}", seed, k, i));
        }
        auto out = engine.remember_if_absent_keyed_batch(region, std::move(entries));
        if (!out.ok()) fail("keyed batch: " + out.error().message());
        for (int i = 0; i < 2; ++i) acked((*out)[i].id, texts[i]);
      }
    }
  }
}

std::string id_list(const std::vector<std::int64_t>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

void ensure_vault(memory::MemoryEngine& engine, const std::shared_ptr<memory::Embedder>& embedder) {
  auto created = engine.create_encrypted_region("vault", embedder);
  if (created.ok()) return;
  if (!created.error().is(memory::MemError::Kind::RegionForgotten)) fail("vault: " + created.error().message());
  if (auto dropped = engine.drop_region("vault"); !dropped.ok()) fail("drop: " + dropped.error().message());
  if (auto again = engine.create_encrypted_region("vault", embedder); !again.ok()) {
    fail("vault again: " + again.error().message());
  }
}

void run_erasure(memory::MemoryEngine& engine, int fd, const std::string& seed) {
  std::shared_ptr<memory::Embedder> embedder = std::make_shared<memory::MockEmbedder>(4);
  ensure_vault(engine, embedder);
  std::mt19937_64 rng(std::hash<std::string>{}(seed) ^ 0x5bd1e995);
  std::vector<std::int64_t> mine;
  const auto atom = [](std::string text) { return memory::NewAtom::make("c", std::move(text)); };
  for (std::uint64_t k = 0;; ++k) {
    const std::uint64_t op = rng() % 20;
    if (op < 6) {
      const std::string text = fmt::format("s{}-{}", seed, k);
      auto id = engine.remember("vault", atom(text));
      if (!id.ok()) fail("remember: " + id.error().message());
      mine.push_back(*id);
      report(fd, fmt::format("atom {} {}", *id, text));
    } else if (op < 9) {
      std::vector<memory::NewAtom> batch;
      std::vector<std::string> texts;
      for (int i = 0; i < 3; ++i) {
        texts.push_back(fmt::format("b{}-{}-{}", seed, k, i));
        batch.push_back(atom(texts.back()));
      }
      auto ids = engine.remember_batch("vault", std::move(batch));
      if (!ids.ok()) fail("batch: " + ids.error().message());
      for (int i = 0; i < 3; ++i) {
        mine.push_back((*ids)[i]);
        report(fd, fmt::format("atom {} {}", (*ids)[i], texts[i]));
      }
    } else if (op < 13) {
      const std::string key = fmt::format("rk{}", rng() % 3);
      const std::string text = fmt::format("r{}-{}", seed, k);
      report(fd, "replacing " + key);
      auto out = engine.remember_replacing_keyed("vault", atom(text), key);
      if (!out.ok()) fail("replace: " + out.error().message());
      report(fd, fmt::format("replaced {} {} {}", key, out->id, text));
    } else if (op < 19) {
      if (mine.empty()) continue;
      std::vector<std::int64_t> ids;
      for (int i = 0; i < 3 && !mine.empty(); ++i) {
        const std::size_t at = rng() % mine.size();
        ids.push_back(mine[at]);
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
      }
      report(fd, "forgetting " + id_list(ids));
      auto receipt = engine.forget("vault", ids, false);
      if (!receipt.ok()) fail("forget: " + receipt.error().message());
      report(fd, "forgot " + id_list(ids));
    } else {
      report(fd, "dropping");
      if (auto dropped = engine.drop_region("vault"); !dropped.ok()) fail("drop: " + dropped.error().message());
      ensure_vault(engine, embedder);
      mine.clear();
      report(fd, "dropped");
    }
  }
}

void run_reembed(const std::shared_ptr<storage::Database>& db, memory::MemoryEngine& engine, int fd) {
  std::thread([db, fd] {
    std::uint64_t seen = db->txn_manager().generation();
    for (;;) {
      const std::uint64_t now = db->txn_manager().generation();
      if (now != seen) {
        seen = now;
        report(fd, fmt::format("commit {}", now));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }).detach();
  report(fd, "start");
  auto done = engine.reembed_region("web", std::make_shared<memory::MockEmbedder>(16));
  if (!done.ok()) fail("reembed_region: " + done.error().message());
  report(fd, fmt::format("done {} {}", done->similarity_edges_rewoven, done->similarity_edges_cleared));
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) fail("usage: memory_crash_child <database> <workload> <report fd> <seed>");
  const std::string path = argv[1];
  const std::string workload = argv[2];
  const int fd = std::atoi(argv[3]);
  const std::string seed = argv[4];

  storage::DatabaseBuilder builder(path);
  builder.passphrase("crash test");
  builder.argon2_profile(storage::Argon2ProfileId::Iot);
  auto db = storage::open_database(std::move(builder));
  if (!db.ok()) fail(fmt::format("opening the database: {}", db.error().message()));
  auto engine = memory::MemoryEngine::open(*db);
  if (!engine.ok()) fail(fmt::format("opening the memory engine: {}", engine.error().message()));
  if (workload == "regions") run_regions(**engine, fd, seed);
  if (workload == "atoms") run_atoms(**engine, fd, seed);
  if (workload == "erasure") run_erasure(**engine, fd, seed);
  if (workload == "reembed") run_reembed(*db, **engine, fd);
  fail("unknown workload " + workload);
}
