// The child process of the memory store's crash test (tests/memory/test_crash.cpp):
// it opens a file database created with region keys, opens the memory
// engine and runs a workload until its parent kills it, reporting every
// acknowledged operation as one line on the report descriptor.
//
// argv: program, database path, workload, report descriptor, seed.
// Workload "regions": creates encrypted regions "c{seed}_{k}" one after the
// other (every fourth call repeats the previous name, which attaches), and
// reports "region {id} {name}" after each returns.
// Any failure is printed to standard error and ends the child with status 4.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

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
  fail("unknown workload " + workload);
}
