// Writes the memory store's golden set (tests/memory/golden/golden_workload.hpp)
// into an empty directory, once; test_memory reads it:
//   write_memory_golden DIR
#include <cstdio>
#include <filesystem>

#include "memory/engine.hpp"
#include "memory/golden/golden_workload.hpp"
#include "memory/mock_models.hpp"
#include "storage/db/open.hpp"

int main(int argc, char** argv) {
  using namespace viduvurar;
  using namespace viduvurar::memory;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Returns 1, so a failing step can print its message and leave main in a single return
  // statement.
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  };
  storage::DatabaseBuilder builder(std::filesystem::path(argv[1]) / std::string(golden::kGoldenDataName));
  builder.passphrase(golden::kGoldenPassphrase);
  builder.argon2_profile(storage::Argon2ProfileId::Iot);
  builder.region_keys(true);
  auto db = storage::create_database(std::move(builder));
  if (!db.ok()) return fail(db.error().message());
  auto engine = MemoryEngine::open(*db);
  if (!engine.ok()) return fail(engine.error().message());
  auto embedder = std::make_shared<MockEmbedder>(4);
  if (auto r = (*engine)->create_region("notes", embedder); !r.ok()) return fail(r.error().message());
  if (auto r = (*engine)->create_encrypted_region("vault", embedder); !r.ok()) return fail(r.error().message());
  // Both regions take the same atoms through the same calls. The ids list starts empty for each
  // region, so the derived atom below refers to an atom of its own region.
  for (const char* region : {"notes", "vault"}) {
    std::vector<std::int64_t> ids;
    for (const golden::GoldenAtom& g : golden::kGoldenAtoms) {
      // The keyed call yields a result with an id member, the plain one the id itself. Both
      // branches append it, so ids keeps the order of kGoldenAtoms.
      if (g.keyed) {
        auto r = (*engine)->remember_if_absent_keyed(region, golden::golden_new_atom(g), {}, std::nullopt,
                                                     golden::kGoldenKey);
        if (!r.ok()) return fail(r.error().message());
        ids.push_back(r->id);
      } else {
        auto r = (*engine)->remember(region, golden::golden_new_atom(g));
        if (!r.ok()) return fail(r.error().message());
        ids.push_back(*r);
      }
    }
    NewAtom last = NewAtom::make("derived", "from the first");
    // A fixed creation time, so that this field does not depend on when the tool runs.
    last.created_at = 1700000000000003;
    // ids.front() needs kGoldenAtoms to hold at least one atom, because front() of an empty vector
    // is undefined.
    auto r = (*engine)->remember(region, std::move(last), std::vector<std::int64_t>{ids.front()});
    if (!r.ok()) return fail(r.error().message());
  }
  return 0;
}
