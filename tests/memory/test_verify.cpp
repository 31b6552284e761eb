// Verify: the attestation of each atom after changes to its row or its key.
#include <gtest/gtest.h>

#include "storage/crypto/random.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::key_row;
using testing::mem_take;
using Ids = std::vector<std::int64_t>;

// Checks the verdict and key details that verify reports for an atom. SetUp stores two sealed
// atoms in "vault" and one plain atom in "notes", and keeps the first one's slot and generation in
// ka before a test changes anything. Each test then damages the blob, the key reference or the key
// store outside the engine and compares the new attestation with ka or with the row as it now
// stands.
struct VerifyTest : testing::StoreFixture {
  std::int64_t a = 0;
  std::int64_t other = 0;
  std::int64_t note = 0;
  testing::KeyRow ka;
  void SetUp() override {
    StoreFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be tested again here
    // before the engine is used.
    if (IsSkipped()) return;
    a = mem_take(engine->remember("vault", atom("k", "alpha")));
    other = mem_take(engine->remember("vault", atom("k", "beta")));
    note = mem_take(engine->remember("notes", atom("k", "gamma")));
    ka = key_row(f, a);
  }
  AtomAttestation attest(std::int64_t id) { return mem_take(engine->verify("vault", Ids{id})).at(0); }
  // XOR with 1 undoes itself, so a second call with the same offset restores the blob. The offset
  // must lie within the blob.
  void flip_sealed_byte(int at) {
    auto c = mem_take(open_connection(f.db));
    const QueryResult r =
        mem_take(query(*c, fmt::format("SELECT sealed FROM memory_atoms_d4_cosine_enc WHERE id = {}", a)));
    std::string bytes(r.rows[0][0].as_bytes());
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    const sql::Value params[] = {sql::Value::blob(bytes), sql::Value::integer(a)};
    ASSERT_TRUE(c->execute("UPDATE memory_atoms_d4_cosine_enc SET sealed = $1 WHERE id = $2", params).ok());
  }
};

TEST_F(VerifyTest, Authentic) {
  const AtomAttestation att = attest(a);
  EXPECT_EQ(att.verdict, Verdict::Authentic);
  EXPECT_EQ(att.key_slot, ka.slot);
  EXPECT_EQ(att.key_gen, ka.generation);
  EXPECT_TRUE(att.aad_bound);
  EXPECT_EQ(verdict_name(att.verdict), "authentic");
}

TEST_F(VerifyTest, FlippedBytesAreTampered) {
  // Offset 0 falls in the IV at the front of the blob. The row's slot and generation are
  // untouched, so the attestation still reports them and aad_bound stays true.
  for (int at : {20, 0}) {
    flip_sealed_byte(at);
    const AtomAttestation att = attest(a);
    EXPECT_EQ(att.verdict, Verdict::Tampered) << at;
    EXPECT_EQ(att.key_slot, ka.slot);
    EXPECT_EQ(att.key_gen, ka.generation);
    EXPECT_TRUE(att.aad_bound);
    flip_sealed_byte(at);
  }
}

TEST_F(VerifyTest, ForeignKeyIsTampered) {
  // The random bytes are stored as a new key for the same atom id and the row is pointed at them.
  // Slot and generation agree again, so the verdict is Tampered, not KeyErased: a key is there,
  // but it does not open the blob.
  storage::WrappedKey junk;
  storage::random_bytes(junk);
  const storage::SlotGeneration fresh = testing_support::take(f.db->write_atom_key(static_cast<std::uint64_t>(a), junk));
  f.sql(fmt::format("UPDATE memory_atoms_d4_cosine_enc SET key_slot = {}, key_gen = {} WHERE id = {}", fresh.slot,
                    fresh.generation, a));
  const AtomAttestation att = attest(a);
  EXPECT_EQ(att.verdict, Verdict::Tampered);
  EXPECT_EQ(att.key_slot, fresh.slot);
  EXPECT_EQ(att.key_gen, fresh.generation);
  EXPECT_FALSE(att.aad_bound);
}

TEST_F(VerifyTest, StaleGenerationAndMissingStoreAreKeyErased) {
  set("vault", a, fmt::format("key_gen = {}", ka.generation + 5));
  AtomAttestation att = attest(a);
  EXPECT_EQ(att.verdict, Verdict::KeyErased);
  EXPECT_EQ(att.key_slot, ka.slot);
  // The generation reported is the one in the key store, not the raised number in the row.
  EXPECT_EQ(att.key_gen, ka.generation);
  EXPECT_FALSE(att.aad_bound);
  // After reopening, that row is deleted and the others stay authentic.
  engine.reset();
  f.reopen();
  engine = f.engine();
  ASSERT_TRUE(engine->attach_existing_region("vault", e, nullptr, false).ok());
  EXPECT_EQ(attest(a).verdict, Verdict::Missing);
  EXPECT_EQ(attest(other).verdict, Verdict::Authentic);

  engine.reset();
  f.reopen();
  // Removed after the reopen and before the new engine is built, so the row of the other atom is
  // still there while its key is not.
  std::filesystem::remove(f.atom_store());
  engine = f.engine();
  ASSERT_TRUE(engine->attach_existing_region("vault", e, nullptr, false).ok());
  att = attest(other);
  EXPECT_EQ(att.verdict, Verdict::KeyErased);
  EXPECT_EQ(att.key_slot, key_row(f, other).slot);
  // The slot can still be read from the row, but without the store there is no generation to
  // report.
  EXPECT_FALSE(att.key_gen);
  EXPECT_FALSE(att.aad_bound);
}

TEST_F(VerifyTest, MissingPlaintextAndOrder) {
  const AtomAttestation foreign = attest(note);
  EXPECT_EQ(foreign.verdict, Verdict::Missing);
  EXPECT_FALSE(foreign.key_slot || foreign.key_gen || foreign.aad_bound);
  EXPECT_EQ(attest(424242).verdict, Verdict::Missing);
  // The region decides, not the id alone: the vault atom is Missing when asked for through
  // "notes".
  const auto plain = mem_take(engine->verify("notes", Ids{note, a}));
  EXPECT_EQ(plain[0].verdict, Verdict::PlaintextUnattested);
  EXPECT_FALSE(plain[0].key_slot);
  EXPECT_EQ(plain[1].verdict, Verdict::Missing);
  Ids many;
  // Every third entry repeats the id in a, and the rest name no atom. The answers must keep the
  // order and the repeats of the request.
  for (int i = 0; i < 4097; ++i) many.push_back(i % 3 == 0 ? a : 5000 + i);
  const auto attestations = mem_take(engine->verify("vault", many));
  ASSERT_EQ(attestations.size(), 4097u);
  for (std::size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(attestations[i].atom_id, many[i]);
    EXPECT_EQ(attestations[i].verdict, i % 3 == 0 ? Verdict::Authentic : Verdict::Missing);
  }
  // An empty id list gives an empty answer even for a region that does not exist.
  EXPECT_TRUE(mem_take(engine->verify("nope", Ids{})).empty());
}

}  // namespace
}  // namespace viduvurar::memory
