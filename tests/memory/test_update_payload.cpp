// Payload updates on both kinds of region.
#include <gtest/gtest.h>

#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using Ids = std::vector<std::int64_t>;

// Checks update_atom_payload on the plaintext region "notes" and the sealed region "vault", mostly
// with the same steps on each. An atom is stored through put and updated through the engine, then
// read back either through the engine or, in sealed_bytes, straight from the table over a separate
// connection. The direct read shows whether a sealed row was rewritten, which the engine's answer
// alone would not prove.
struct PayloadTest : testing::StoreFixture {
  std::int64_t put(const std::string& region, const char* payload, bool immutable = false,
                   std::optional<std::int64_t> expires = std::nullopt) {
    NewAtom a = atom("k", "text");
    a.payload = json(payload);
    a.immutable = immutable;
    a.expires_at = expires;
    return mem_take(engine->remember(region, std::move(a)));
  }
  std::string sealed_bytes(std::int64_t id) {
    auto c = mem_take(open_connection(f.db));
    return std::string(mem_take(query(*c, fmt::format("SELECT sealed FROM memory_atoms_d4_cosine_enc WHERE id = {}", id)))
                           .rows[0][0]
                           .as_bytes());
  }
};

TEST_F(PayloadTest, NoOpsAndChanges) {
  for (const std::string region : {"notes", "vault"}) {
    const std::int64_t id = put(region, R"({"a":2,"b":1})");
    const std::string before = region == "vault" ? sealed_bytes(id) : "";
    // Read after put, so whatever storing the atom does to the epoch is already in this number.
    const std::uint64_t epoch = f.db->sealed_epoch().load();
    // Member order does not count: {"b":1,"a":2} equals the stored {"a":2,"b":1}, so the update
    // answers false.
    EXPECT_FALSE(mem_take(engine->update_atom_payload(region, id, json(R"({"b":1,"a":2})"))));
    if (region == "vault") {
      // Sealing again would draw a new IV, so equal bytes mean the row was not resealed.
      EXPECT_EQ(sealed_bytes(id), before);
      EXPECT_EQ(f.db->sealed_epoch().load(), epoch);
    }
    EXPECT_TRUE(mem_take(engine->update_atom_payload(region, id, json(R"({"a":3})"))));
    const std::optional<AtomHit> hit = mem_take(engine->fetch_one(region, id));
    ASSERT_TRUE(hit);
    EXPECT_EQ(std::string_view(hit->text), "text");
    EXPECT_TRUE(sql::json_value_eq(hit->payload, json(R"({"a":3})")));
    if (region == "vault") {
      EXPECT_EQ(mem_take(engine->verify(region, Ids{id})).at(0).verdict, Verdict::Authentic);
    }
    const std::int64_t one = put(region, R"({"v":1})");
    // 1 and 1.0 are the same number, yet the different spelling counts as a change and answers
    // true.
    EXPECT_TRUE(mem_take(engine->update_atom_payload(region, one, json(R"({"v":1.0})"))));
  }
}

TEST_F(PayloadTest, Refusals) {
  for (const std::string region : {"notes", "vault"}) {
    const std::int64_t frozen = put(region, "{}", true);
    const std::int64_t expired = put(region, "{}", false, now_micros() - 1);
    // Live and mutable, so it is refused only because it belongs to the other region.
    const std::int64_t foreign = put(region == "notes" ? "vault" : "notes", "{}");
    std::vector<std::int64_t> cases{frozen, expired, 999999, foreign};
    if (region == "vault") {
      // The row of this atom stays in the table; only its key is forgotten.
      const std::int64_t erased = put(region, "{}");
      const testing::KeyRow k = testing::key_row(f, erased);
      OperationGuard guard(f.db);
      ASSERT_TRUE(f.db->forget_atom_key(guard.pending(), k.slot, static_cast<std::uint64_t>(erased), k.generation).ok());
      cases.push_back(erased);
    }
    for (std::int64_t id : cases) {
      // "NOTES" finds the region, and the error gives its name as "notes".
      EXPECT_EQ(error_text(engine->update_atom_payload(region == "notes" ? "NOTES" : "vault", id, json(R"({"x":1})"))),
                fmt::format("atom {} is not live and mutable in region '{}'", id, region));
    }
  }
  const std::int64_t id = put("notes", "{}");
  // This connection holds the write transaction open until the rollback, so the update is refused.
  auto other = mem_take(open_connection(f.db));
  ASSERT_TRUE(begin(*other).ok());
  EXPECT_TRUE(error_text(engine->update_atom_payload("notes", id, json(R"({"x":1})")))
                  .ends_with("a write transaction is already active"));
  rollback_quietly(*other);
}

}  // namespace
}  // namespace viduvurar::memory
