// A memory store with two attached regions of dimension 4: "notes" (plain,
// id 1) and "vault" (encrypted, id 2), and helpers that read the stored
// state the write tests compare before and after a failure.
#pragma once

#include <gtest/gtest.h>

#include "memory_support.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::memory::testing {

using Rows = std::vector<std::vector<std::string>>;

struct StoreFixture : ::testing::Test {
  MemoryFixture f;
  std::shared_ptr<TestEmbedder> e = embedder();
  std::shared_ptr<MemoryEngine> engine;

  void SetUp() override {
    REQUIRE_ANN();
    engine = f.engine();
    ASSERT_EQ(mem_take(engine->create_region("notes", e)), 1);
    ASSERT_EQ(mem_take(engine->create_encrypted_region("vault", e)), 2);
  }

  static NewAtom atom(std::string kind, std::string text) { return NewAtom::make(std::move(kind), std::move(text)); }
  static sql::JsonValue json(std::string_view text) { return testing_support::take(sql::parse_json(text)); }

  std::string next_atom_id() { return f.rows("SELECT value FROM memory_meta WHERE key = 'next_atom_id'").at(0).at(0); }
  Rows atoms(const std::string& region) {
    const std::string table = region == "vault" ? "memory_atoms_d4_cosine_enc" : "memory_atoms_d4_cosine";
    return f.rows(fmt::format("SELECT id, kind FROM {} ORDER BY id", table));
  }
  std::size_t live_atom_slots() {
    if (!std::filesystem::exists(f.atom_store())) return 0;
    return testing_support::take(f.db->live_atom_slots()).size();
  }
  std::string table_of(const std::string& region) {
    return region == "vault" ? "memory_atoms_d4_cosine_enc" : "memory_atoms_d4_cosine";
  }
  // Sets a column of an atom by SQL.
  void set(const std::string& region, std::int64_t id, const std::string& assignment) {
    f.sql(fmt::format("UPDATE {} SET {} WHERE id = {}", table_of(region), assignment, id));
  }
};

}  // namespace viduvurar::memory::testing

namespace viduvurar::memory::testing {

// Stored key references and slots, read by SQL and from the key store.
struct KeyRow {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
};

inline KeyRow key_row(MemoryFixture& f, std::int64_t atom_id) {
  auto c = mem_take(open_connection(f.db));
  const QueryResult r = mem_take(
      query(*c, fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id = {}", atom_id)));
  if (r.rows.empty()) {
    ADD_FAILURE() << "no sealed row " << atom_id;
    return {};
  }
  return {static_cast<std::uint32_t>(r.rows[0][0].as_int()), static_cast<std::uint64_t>(r.rows[0][1].as_int())};
}

inline storage::SlotRecord atom_slot(MemoryFixture& f, std::uint32_t slot) {
  const std::uint32_t slots[] = {slot};
  return testing_support::take(f.db->read_atom_slots(slots)).at(0);
}

}  // namespace viduvurar::memory::testing
