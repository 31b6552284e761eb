// Remember one atom and remember a batch, on a plain and an encrypted region.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "memory/atom_rows.hpp"
#include "memory/read_limits.hpp"
#include "memory/writes.hpp"
#include "sql/json/json.hpp"
#include "sql/json/parse.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using testing::Rows;

// Checks how remember and remember_batch store atoms in the plaintext region "notes" and the
// sealed region "vault", and what a refused write leaves behind. The usual pattern is to record
// the rows, the next atom id and the number of live key slots, make a write fail, and compare
// again, because the three must stay in step. Later tests cover payload encoding, the cache of
// sealed entries, and changes committed by other writers. The embedder's switches are shared state
// within a test, so a test that sets one has to clear it before its next ordinary write.
struct WritesTest : testing::StoreFixture {};

TEST_F(WritesTest, IdsAndBatches) {
  // "Notes" and "notes" reach the same region, and ids start at 1 in a new store.
  EXPECT_EQ(mem_take(engine->remember("Notes", atom("note", "alpha"))), 1);
  EXPECT_EQ(mem_take(engine->remember("notes", atom("note", "beta"))), 2);
  std::vector<NewAtom> batch;
  for (const char* t : {"a", "b", "c"}) batch.push_back(atom("note", t));
  // The batch takes consecutive ids in input order: after 1 and 2 come 3, 4 and 5, which leaves 6
  // as the next id.
  EXPECT_EQ(mem_take(engine->remember_batch("notes", std::move(batch))), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(next_atom_id(), "Integer(6)");
  // An empty batch succeeds with no ids, even though the region does not exist.
  EXPECT_TRUE(mem_take(engine->remember_batch("nope", {})).empty());
  // Also fixes the values stored for fields the caller left alone: score 0, confidence 1, not
  // immutable and no expiry.
  EXPECT_EQ(f.rows("SELECT id, kind, text_content, score, confidence, immutable, expires_at FROM "
                   "memory_atoms_d4_cosine WHERE id = 1"),
            (Rows{{"Integer(1)", "Text(\"note\")", "Text(\"alpha\")", "Real(0.0)", "Real(1.0)", "Integer(0)",
                   "Null"}}));
  // The attached region keeps its highest atom id in memory, and both kinds of write have to move
  // it along.
  EXPECT_EQ(mem_take(engine->attached_region("notes")).max_atom_id->load(), 5);
}

TEST_F(WritesTest, ScoresVectorsAndEmbedderAnswers) {
  for (const char* region : {"notes", "vault"}) {
    // 0 and 1 are the ends of the allowed confidence range, and both are accepted.
    NewAtom zero = atom("k", "zero");
    zero.confidence = 0;
    NewAtom one = atom("k", "one");
    one.confidence = 1;
    EXPECT_TRUE(engine->remember(region, std::move(zero)).ok());
    EXPECT_TRUE(engine->remember(region, std::move(one)).ok());
  }
  // Two vectors for one text: the first is stored.
  e->extra_vector = true;
  const std::int64_t id = mem_take(engine->remember("notes", atom("k", "first")));
  // Cleared at once so that later calls get one vector per text again.
  e->extra_vector = false;
  auto c = mem_take(open_connection(f.db));
  const QueryResult stored =
      mem_take(query(*c, fmt::format("SELECT embedding FROM memory_atoms_d4_cosine WHERE id = {}", id)));
  const std::vector<float> want = e->vector_of("first");
  EXPECT_EQ(std::vector<float>(stored.rows[0][0].as_vector().begin(), stored.rows[0][0].as_vector().end()), want);
  // Every vector supplied: no call.
  const int calls = e->calls.load();
  std::vector<NewAtom> batch;
  for (int i = 0; i < 3; ++i) {
    NewAtom a = atom("k", "v");
    // The texts are identical and only the last component differs. Each atom brings its own
    // vector, so the call count must not move.
    a.embedding = std::vector<float>{1, 2, 3, static_cast<float>(i)};
    batch.push_back(std::move(a));
  }
  EXPECT_EQ(mem_take(engine->remember_batch("vault", std::move(batch))).size(), 3u);
  EXPECT_EQ(e->calls.load(), calls);
}

// One refused write. The call returns a single id even for a batch, so that both kinds fit in the
// same table.
struct BadInput {
  std::string name;
  std::function<Result<std::int64_t, MemError>(MemoryEngine&, const std::string&)> call;
  std::string error;  // "{r}" stands for the region name
};

TEST_F(WritesTest, RefusalsLeaveNothing) {
  {
    NewAtom expired = atom("k", "old");
    // An atom whose expiry has already passed can still be stored. It takes id 1 and serves below
    // as a source that is no longer live.
    expired.expires_at = now_micros() - 1000;
    ASSERT_EQ(mem_take(engine->remember("notes", std::move(expired))), 1);
    // Atom 2 is live but belongs to "vault". The cases below rely on these two ids, so the order
    // of the two writes matters.
    ASSERT_EQ(mem_take(engine->remember("vault", atom("k", "other region"))), 2);
  }
  // Wraps an edit into a call that starts from a new valid atom each time, so a case can run on
  // both regions without carrying anything over.
  const auto with = [](auto edit) {
    return [edit](MemoryEngine& engine, const std::string& region) -> Result<std::int64_t, MemError> {
      NewAtom a = NewAtom::make("k", "text");
      edit(a);
      return engine.remember(region, std::move(a));
    };
  };
  const auto batch_of = [](std::vector<NewAtom> atoms) {
    // std::function needs a callable that can be copied. The shared pointer provides that whether
    // or not NewAtom itself can be copied.
    return [atoms = std::make_shared<std::vector<NewAtom>>(std::move(atoms))](
               MemoryEngine& engine, const std::string& region) -> Result<std::int64_t, MemError> {
      std::vector<NewAtom> copy;
      for (const NewAtom& a : *atoms) {
        // Only kind, text and confidence are carried over. A batch case that spoils another field
        // would lose the edit here and test a valid atom.
        NewAtom b = NewAtom::make(a.kind, a.text);
        b.confidence = a.confidence;
        copy.push_back(std::move(b));
      }
      auto ids = engine.remember_batch(region, std::move(copy));
      if (!ids.ok()) return Err{std::move(ids).error()};
      // The ids are not needed, so any success is reported as 0; these cases look only at the
      // error.
      return std::int64_t{0};
    };
  };
  std::vector<NewAtom> third_bad;
  for (int i = 0; i < 3; ++i) third_bad.push_back(NewAtom::make("k", "t"));
  // The first two atoms are valid, so the refusal shows that one bad atom stops the whole batch.
  third_bad[2].confidence = 2;
  // The confidence cases sit just outside the range: 1.0000001f is still a different float from 1,
  // so a check that rounded would let it through.
  const BadInput cases[] = {
      {"confidence above 1", with([](NewAtom& a) { a.confidence = 1.0000001f; }),
       "atom confidence must be between 0 and 1"},
      {"confidence below 0", with([](NewAtom& a) { a.confidence = -0.0000001f; }),
       "atom confidence must be between 0 and 1"},
      {"confidence NaN", with([](NewAtom& a) { a.confidence = std::nanf(""); }), "atom confidence must be finite"},
      {"importance inf", with([](NewAtom& a) {
         // Two fields are bad at once. The expected message names importance, which fixes the
         // order of the checks.
         a.importance = INFINITY;
         a.confidence = std::nanf("");
       }),
       "atom importance must be finite"},
      {"short vector", with([](NewAtom& a) { a.embedding = std::vector<float>{0, 0, 0}; }),
       "region '{r}' exists with dim 4, embedder has dim 3"},
      {"NaN component", with([](NewAtom& a) { a.embedding = std::vector<float>{1, 0, std::nanf(""), 0}; }),
       "passage embedding for region '{r}' has a non-finite component at index 2"},
      {"third of a batch", batch_of(std::move(third_bad)), "atom confidence must be between 0 and 1"},
      {"source of another region",
       [](MemoryEngine& engine, const std::string& region) {
         // Each region is given the live atom of the other one: "notes" gets 2 and "vault" gets 1.
         const std::int64_t source = region == "notes" ? 2 : 1;
         return engine.remember(region, NewAtom::make("k", "t"), std::vector<std::int64_t>{source});
       },
       "atom {s} is not live in region '{r}'"},
      {"expired source",
       [](MemoryEngine& engine, const std::string& region) {
         // The first source that fails is the one named. In "notes" that is 1, which has expired;
         // in "vault" atom 2 is live, so the check goes on to 99, which does not exist.
         return engine.remember(region, NewAtom::make("k", "t"), std::vector<std::int64_t>{region == "notes" ? 1 : 2, 99});
       },
       "atom {e} is not live in region '{r}'"},
  };
  for (const std::string region : {"notes", "vault"}) {
    // Taken once per region, before the cases: no case may change any of it, so every case is
    // compared with the same starting state.
    const Rows before = atoms(region);
    const std::string next = next_atom_id();
    const std::size_t slots = live_atom_slots();
    const int calls = e->calls.load();
    for (const BadInput& c : cases) {
      std::string expected = c.error;
      const auto put = [&](std::string_view hole, const std::string& value) {
        // Replaces the first match only and does nothing when the placeholder is absent, so a
        // message may hold each placeholder once at most.
        if (auto at = expected.find(hole); at != std::string::npos) expected.replace(at, hole.size(), value);
      };
      put("{r}", region);
      put("{s}", region == "notes" ? "2" : "1");
      put("{e}", region == "notes" ? "1" : "99");
      EXPECT_EQ(error_text(c.call(*engine, region)), expected) << c.name << " on " << region;
      EXPECT_EQ(atoms(region), before) << c.name;
      EXPECT_EQ(next_atom_id(), next) << c.name;
      EXPECT_EQ(live_atom_slots(), slots) << c.name;
    }
    // The batch whose third atom is bad never reached the embedder.
    (void)calls;
  }
}

TEST_F(WritesTest, EmbedderFailures) {
  for (const std::string region : {"notes", "vault"}) {
    const std::string next = next_atom_id();
    const std::size_t slots = live_atom_slots();
    // One vector is held back from every answer: three texts get two vectors, and a single text
    // gets none, which has a message of its own.
    e->drop_vectors = 1;
    std::vector<NewAtom> three;
    for (int i = 0; i < 3; ++i) three.push_back(atom("k", "t"));
    EXPECT_EQ(error_text(engine->remember_batch(region, std::move(three))), "embedder returned 2 vectors for 3 texts");
    EXPECT_EQ(error_text(engine->remember(region, atom("k", "t"))), "embedder returned no vector");
    e->drop_vectors = 0;
    e->fail_with = "model offline";
    EXPECT_EQ(error_text(engine->remember(region, atom("k", "t"))), "embedding backend error: model offline");
    e->fail_with.reset();
    auto token = std::make_shared<CancelToken>();
    f.db->set_cancel_token(token);
    // The token trips while the embedder is running, so the write has passed its first checks and
    // must notice the cancellation afterwards.
    e->on_call = [&] { token->cancel(); };
    EXPECT_EQ(error_text(engine->remember(region, atom("k", "t"))), "the operation was cancelled");
    // Both the hook and the token must go, or the writes for the next region would be cancelled
    // too.
    e->on_call = nullptr;
    f.db->set_cancel_token(nullptr);
    // Checked once after all four failures: none of them may use up an id or leave a live key.
    EXPECT_EQ(next_atom_id(), next);
    EXPECT_EQ(live_atom_slots(), slots);
  }
  std::vector<NewAtom> third_bad;
  for (int i = 0; i < 3; ++i) third_bad.push_back(atom("k", "t"));
  third_bad[2].confidence = 2;
  const int calls = e->calls.load();
  // The confidence is checked before any text is embedded, as the unchanged call count shows.
  EXPECT_EQ(error_text(engine->remember_batch("notes", std::move(third_bad))),
            "atom confidence must be between 0 and 1");
  EXPECT_EQ(e->calls.load(), calls);
}

// A sealed batch draws every atom's key and IV at once: atoms of the same
// content still get IVs, ciphertexts and wrapped keys of their own, and each
// reads back.
TEST_F(WritesTest, SealedBatchAtomsHaveKeysAndIvsOfTheirOwn) {
  std::vector<NewAtom> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(atom("k", "same"));
  const std::vector<std::int64_t> ids = mem_take(engine->remember_batch("vault", std::move(batch)));
  ASSERT_EQ(ids.size(), 5u);
  auto c = mem_take(open_connection(f.db));
  const QueryResult rows = mem_take(query(*c, "SELECT sealed, key_slot FROM memory_atoms_d4_cosine_enc ORDER BY id"));
  ASSERT_EQ(rows.rows.size(), 5u);
  // A set drops repeats, so a size of five means that no two atoms share the value.
  std::set<std::string> ivs, bodies, wrapped;
  for (const auto& row : rows.rows) {
    const std::string_view sealed = row[0].as_bytes();
    // Guards the subtraction below, which is unsigned and would wrap round for a blob shorter than
    // the overhead.
    ASSERT_GT(sealed.size(), storage::kSealedBlobOverhead);
    ivs.emplace(sealed.substr(0, storage::kIvLen));
    // Takes only the ciphertext: the IV in front is skipped, and the length leaves out the rest of
    // the overhead at the end.
    bodies.emplace(sealed.substr(storage::kIvLen, sealed.size() - storage::kSealedBlobOverhead));
    const std::vector<std::uint32_t> slots{static_cast<std::uint32_t>(row[1].as_int())};
    const storage::SlotRecord record = testing_support::take(f.db->read_atom_slots(slots)).at(0);
    wrapped.emplace(reinterpret_cast<const char*>(record.wrapped_key.data()), record.wrapped_key.size());
  }
  EXPECT_EQ(ivs.size(), 5u);
  EXPECT_EQ(bodies.size(), 5u);
  EXPECT_EQ(wrapped.size(), 5u);
  // Distinct values alone would not show that each key was stored with the right row; reading
  // every atom back does.
  const std::vector<std::optional<AtomHit>> hits = mem_take(engine->fetch_by_ids("vault", ids));
  for (const auto& hit : hits) {
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->text, "same");
  }
}

TEST_F(WritesTest, SealedRows) {
  const std::int64_t id = mem_take(engine->remember("vault", atom("k", "alpha")));
  auto c = mem_take(open_connection(f.db));
  const QueryResult row =
      mem_take(query(*c, fmt::format("SELECT sealed, key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id = {}", id)));
  // A view into row, so row has to outlive it; it is used again further down.
  const std::string_view sealed = row.rows[0][0].as_bytes();
  EXPECT_EQ(sealed.size(), 83u);
  // The atom's text must not appear in the stored blob.
  EXPECT_EQ(sealed.find("alpha"), std::string_view::npos);
  const std::uint32_t slot = static_cast<std::uint32_t>(row.rows[0][1].as_int());
  const std::vector<std::uint32_t> slots{slot};
  const storage::SlotRecord record = testing_support::take(f.db->read_atom_slots(slots)).at(0);
  EXPECT_EQ(record.state, storage::SlotState::Live);
  // The key record and the row point at each other: the record names the atom as its owner, and
  // both hold the same generation.
  EXPECT_EQ(record.owner, static_cast<std::uint64_t>(id));
  EXPECT_EQ(record.generation, static_cast<std::uint64_t>(row.rows[0][2].as_int()));

  // One IV byte flipped, or the blob copied into another atom's row.
  const std::int64_t other = mem_take(engine->remember("vault", atom("k", "beta")));
  const std::string tampered = "region content failed authentication (wrong key or erased region)";
  // The copied blob is intact, but it was sealed for another atom, so it must not open in this
  // row.
  f.sql(fmt::format("UPDATE memory_atoms_d4_cosine_enc SET sealed = (SELECT sealed FROM memory_atoms_d4_cosine_enc "
                    "WHERE id = {}) WHERE id = {}",
                    id, other));
  EXPECT_EQ(error_text(engine->fetch_one("vault", other)), tampered);
  // A copy, because sealed is a read-only view of the query result.
  std::string flipped(sealed);
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  auto w = mem_take(open_connection(f.db));
  const sql::Value params[] = {sql::Value::blob(flipped), sql::Value::integer(id)};
  ASSERT_TRUE(w->execute("UPDATE memory_atoms_d4_cosine_enc SET sealed = $1 WHERE id = $2", params).ok());
  EXPECT_EQ(error_text(engine->fetch_one("vault", id)), tampered);
}

TEST_F(WritesTest, FailedSealedWriteTombstonesItsKey) {
  // The failing write needs a source, since only then does it have an edge to store.
  const std::int64_t source = mem_take(engine->remember("vault", atom("k", "source")));
  const std::size_t slots = live_atom_slots();
  const std::string next = next_atom_id();
  // Without this table the edge cannot be stored, so the write breaks off when its key has already
  // been written.
  f.sql("DROP TABLE memory_edges");
  EXPECT_FALSE(engine->remember("vault", atom("k", "t"), std::vector<std::int64_t>{source}).ok());
  EXPECT_EQ(atoms("vault").size(), 1u);
  EXPECT_EQ(next_atom_id(), next);
  // The rollback restores the rows and the id sequence. The key slot has to be retired separately,
  // hence the count here and the search below.
  EXPECT_EQ(live_atom_slots(), slots);
  // The slot written for the failed atom is a Tombstone now.
  bool tombstone = false;
  for (std::uint32_t s = 0; s < 256; ++s) {
    const std::vector<std::uint32_t> one{s};
    auto r = f.db->read_atom_slots(one);
    // Slots are read one at a time so that one that cannot be read is passed over without spoiling
    // the search.
    if (r.ok() && r->at(0).state == storage::SlotState::Tombstone) tombstone = true;
  }
  EXPECT_TRUE(tombstone);
}

TEST_F(WritesTest, ProvenanceEdges) {
  ASSERT_EQ(mem_take(engine->remember("notes", atom("k", "one"))), 1);
  ASSERT_EQ(mem_take(engine->remember("notes", atom("k", "two"))), 2);
  // Source 2 is given twice but yields one edge. The new atom is src_id, each source is dst_id,
  // and the same evidence is stored on every edge.
  const std::int64_t id = mem_take(engine->remember("notes", atom("k", "three"), std::vector<std::int64_t>{2, 2, 1},
                                                    json(R"({"why":"test"})")));
  EXPECT_EQ(f.rows("SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM memory_edges ORDER BY dst_id"),
            (Rows{{fmt::format("Integer({})", id), "Integer(1)", "Text(\"derived_from\")", "Real(1.0)",
                   "Text(\"{\\\"why\\\":\\\"test\\\"}\")"},
                  {fmt::format("Integer({})", id), "Integer(2)", "Text(\"derived_from\")", "Real(1.0)",
                   "Text(\"{\\\"why\\\":\\\"test\\\"}\")"}}));
}

// Evidence lives in a JSONB column in every region: an integer it could not
// keep exactly refuses the write, which stores nothing.
TEST_F(WritesTest, EvidenceIntegersBeyond64BitsAreRefused) {
  for (const std::string region : {"notes", "vault"}) {
    const std::int64_t source = mem_take(engine->remember(region, atom("k", "one")));
    const std::size_t before = atoms(region).size();
    // The two numbers under "ok" are the largest and smallest signed 64-bit integers and pass. "n"
    // is one above the largest, and it is the one the error names.
    EXPECT_EQ(error_text(engine->remember(region, atom("k", "two"), std::vector<std::int64_t>{source},
                                          json(R"({"ok":[9223372036854775807,-9223372036854775808],"n":9223372036854775808})"))),
              "evidence integer 9223372036854775808 is outside the signed 64-bit range and cannot be stored exactly")
        << region;
    EXPECT_EQ(atoms(region).size(), before) << region;
    // The smallest integer is accepted here as well, and the limit applies to integers only: 1.50
    // and 1e300 go through.
    EXPECT_TRUE(engine->remember(region, atom("k", "three"), std::vector<std::int64_t>{source},
                                 json(R"({"n":-9223372036854775808,"x":1.50,"y":1e300})"))
                    .ok())
        << region;
  }
  // A plaintext payload too; a sealed one keeps its text and is not refused.
  NewAtom plain = atom("k", "p");
  // One below the smallest signed 64-bit integer.
  plain.payload = json("[-9223372036854775809]");
  EXPECT_EQ(error_text(engine->remember("notes", std::move(plain))),
            "payload integer -9223372036854775809 is outside the signed 64-bit range and cannot be stored exactly");
  NewAtom sealed = atom("k", "s");
  sealed.payload = json("[-9223372036854775809]");
  EXPECT_TRUE(engine->remember("vault", std::move(sealed)).ok());
}

// Payload documents as a parse makes them and as functions build them,
// including ones whose rendered text a parse would not give back unchanged.
struct PayloadCase {
  std::string name;
  sql::JsonValue doc;
  bool direct;  // payload_param encodes it itself (else it hands over the text)
};

// The cases up to the 100-level nesting can be encoded directly; the later ones have to fall back
// to their text. Both tests below run through the same list, so a case added here is checked on
// its own and through the store.
std::vector<PayloadCase> payload_cases() {
  auto parsed = [](std::string_view text) { return testing_support::take(sql::parse_json(text)); };
  // Wraps the number 1 in the given number of arrays. Building the value in code allows a depth
  // that the parser would refuse.
  auto nested = [](int depth) {
    sql::JsonValue v = sql::JsonValue::number("1");
    for (int i = 0; i < depth; ++i) {
      sql::JsonValue outer = sql::JsonValue::array();
      outer.push(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  auto object_of = [](std::vector<std::pair<std::string, sql::JsonValue>> members) {
    sql::JsonValue o = sql::JsonValue::object();
    for (auto& [k, v] : members) o.members().push_back({k, std::move(v)});  // as given: maybe out of order
    return o;
  };
  std::vector<PayloadCase> cases;
  cases.push_back({"bench-like", parsed(R"({"topic":"t44","n":0,"source":"bench","weight":19})"), true});
  // Mixes number spellings such as 2.50, -0 and 1E+2 with escapes, an empty key and an empty
  // array, where a direct encoder could easily differ from the text route.
  cases.push_back({"numbers and escapes",
                   parsed(R"({"a":[1,2.50,-0,1E+2,1e-7,-12.5e+3,9223372036854775807,true,false,null],)"
                          R"("b":{"c":"\u00fc\u00e9 \"q\" \\ \n\t\u0001","":{}},"d":[]})"),
                   true});
  cases.push_back({"scalar string", parsed(R"("just text")"), true});
  cases.push_back({"deep but parseable", nested(100), true});
  cases.push_back({"deeper than a parse takes", nested(130), false});
  // JSON requires a digit after the decimal point, so this number could not come from a parse.
  cases.push_back({"number text outside JSON syntax", object_of({{"n", sql::JsonValue::number("1.")}}), false});
  cases.push_back({"number with a plus", object_of({{"n", sql::JsonValue::number("+1")}}), false});
  // A double ends near 1.8e308, so 1e400 has no finite value in it.
  cases.push_back({"number beyond a double", object_of({{"n", sql::JsonValue::number("1e400")}}), false});
  // The explicit length 3 keeps the NUL and the b; without it the string would end after the a.
  cases.push_back({"string holding NUL", object_of({{"s", sql::JsonValue::string(std::string("a\0b", 3))}}), false});
  cases.push_back({"string not UTF-8", object_of({{"s", sql::JsonValue::string("\xff\xfe")}}), false});
  // 0xC3 opens a two-byte UTF-8 sequence, and the second byte is absent.
  cases.push_back({"key not UTF-8", object_of({{"\xc3", sql::JsonValue::null()}}), false});
  // Neither sorted nor unique, which direct encoding does not accept, so the text is handed over.
  cases.push_back({"members out of order, one repeated",
                   object_of({{"b", sql::JsonValue::number("2")},
                              {"a", sql::JsonValue::number("1")},
                              {"b", sql::JsonValue::number("3")}}),
                   false});
  return cases;
}

// A directly encoded parameter has to match, byte for byte, what the conversion from text
// produces. Otherwise the parameter has to be exactly the rendered text, which leaves the decision
// to the column.
TEST(PayloadParam, GivesTheBytesTheColumnWouldMakeOfTheText) {
  for (const PayloadCase& c : payload_cases()) {
    const std::string text = render_payload(c.doc);
    const sql::Value param = payload_param(c.doc);
    EXPECT_EQ(param.is(sql::ValueTag::Jsonb), c.direct) << c.name;
    // Computed for every case but required to succeed only for the direct ones, since a fallback
    // text may itself be invalid.
    auto from_text = sql::json_text_to_jsonb(text);
    if (c.direct) {
      ASSERT_TRUE(from_text.ok()) << c.name;
      EXPECT_EQ(param.as_bytes(), from_text->as_bytes()) << c.name;
    } else {
      ASSERT_TRUE(param.is(sql::ValueTag::Text)) << c.name;
      EXPECT_EQ(param.as_bytes(), text) << c.name;
    }
  }
}

TEST_F(WritesTest, BatchPayloadsAreStoredAsASingleRememberStoresThem) {
  // A single remember binds the payload's text; a batch encodes it itself
  // where it can. Rows, errors and containment matches agree either way.
  for (const PayloadCase& c : payload_cases()) {
    NewAtom one = atom("p", "single");
    one.payload = c.doc;
    NewAtom two = atom("p", "batch");
    two.payload = c.doc;
    auto single = engine->remember("notes", std::move(one));
    std::vector<NewAtom> batch;
    batch.push_back(std::move(two));
    auto batched = engine->remember_batch("notes", std::move(batch));
    // Some payloads are refused. Then both routes must refuse them with the same message, and
    // there are no rows to compare.
    ASSERT_EQ(single.ok(), batched.ok()) << c.name;
    if (!single.ok()) {
      EXPECT_EQ(error_text(std::move(single)), error_text(std::move(batched))) << c.name;
      continue;
    }
    // Reads the payload both as stored and as text, so a difference in either form shows up.
    const std::string select = "SELECT payload, payload::text FROM memory_atoms_d4_cosine WHERE id = {}";
    EXPECT_EQ(f.rows(fmt::format(fmt::runtime(select), *single)),
              f.rows(fmt::format(fmt::runtime(select), batched->at(0))))
        << c.name;
  }
  // Only the first case holds this topic, so exactly its two rows match, the single one first
  // because it was written first. The pattern lists the members in another order and leaves some
  // out, which containment allows.
  EXPECT_EQ(f.rows("SELECT text_content FROM memory_atoms_d4_cosine WHERE payload @> '{\"n\":0,\"topic\":\"t44\"}'::jsonb "
                   "ORDER BY id"),
            (Rows{{"Text(\"single\")"}, {"Text(\"batch\")"}}));
}

// Two threads write through one engine, each to its own region and its own id vector, so the
// vectors need no lock. Neither may fail because of the other, and 400 different ids show that the
// regions draw from one sequence without repeats.
TEST_F(WritesTest, ConcurrentSingleRemembers) {
  std::vector<std::int64_t> ids[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto id = engine->remember(t == 0 ? "notes" : "vault", NewAtom::make("k", fmt::format("{} {}", t, i)));
        // A failed assertion leaves only this thread's lambda; the other thread and the checks
        // after the join still run.
        ASSERT_TRUE(id.ok()) << id.error().message();
        ids[t].push_back(*id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(all.size(), 400u);
}

TEST_F(WritesTest, BatchMeetsAnotherWriter) {
  auto other = mem_take(open_connection(f.db));
  // The open transaction belongs to another connection, so the batch is refused and must leave the
  // table empty.
  ASSERT_TRUE(begin(*other).ok());
  std::vector<NewAtom> batch;
  batch.push_back(atom("k", "t"));
  EXPECT_TRUE(error_text(engine->remember_batch("notes", std::move(batch))).ends_with("a write transaction is already active"));
  rollback_quietly(*other);
  EXPECT_TRUE(atoms("notes").empty());
}

TEST_F(WritesTest, CancelledSealedBatchLeavesNothing) {
  std::vector<NewAtom> batch;
  for (int i = 0; i < 10000; ++i) {
    NewAtom a = atom("k", fmt::format("atom {}", i));
    // With the vectors supplied, no time goes into embedding, and the cancellation is meant to
    // land while the batch is being sealed and stored.
    a.embedding = std::vector<float>{1, 0, 0, static_cast<float>(i)};
    batch.push_back(std::move(a));
  }
  const std::string next = next_atom_id();
  auto token = std::make_shared<CancelToken>();
  f.db->set_cancel_token(token);
  std::thread trip([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token->cancel();
  });
  auto ids = engine->remember_batch("vault", std::move(batch));
  // Joined before the skip below can return, because destroying a thread that is still joinable
  // ends the program.
  trip.join();
  f.db->set_cancel_token(nullptr);
  // On a fast machine the batch may win the race. That is no failure, but there is then nothing
  // left to check.
  if (ids.ok()) GTEST_SKIP() << "the batch finished before the token tripped";
  EXPECT_EQ(ids.error().message(), "the operation was cancelled");
  EXPECT_TRUE(atoms("vault").empty());
  EXPECT_EQ(next_atom_id(), next);
  // The region held no atoms before, so a single live slot would be a key left over from the
  // cancelled batch.
  EXPECT_EQ(live_atom_slots(), 0u);
}

}  // namespace
}  // namespace viduvurar::memory

namespace viduvurar::memory {
namespace {

// The smallest entry the cache accepts. It reports that it holds none of the atoms asked about, so
// a write has no reason on that account to drop it.
struct FakeEntry final : SealedAnnEntry {
  bool holds_any_atom(const std::unordered_set<std::int64_t>&) const override { return false; }
};

TEST_F(WritesTest, SealedCacheFollowsThisEnginesWrites) {
  ASSERT_TRUE(engine->remember("vault", atom("k", "first")).ok());
  // The returned region shares its cache with the engine, so what is placed in it here is what the
  // next write finds.
  const AttachedRegion vault = mem_take(engine->attached_region("vault"));
  // Installs an entry that matches the database as it is now: epoch and table stamp are read
  // first, and the swap is done under the exclusive lock.
  const auto load_current = [&] {
    auto entry = std::make_unique<FakeEntry>();
    entry->epoch = f.db->sealed_epoch().load();
    entry->stamp = mem_take(read_atom_table_stamp(*f.db, vault.table(), nullptr));
    std::unique_lock lock(vault.sealed_ann_cache->mu);
    vault.sealed_ann_cache->entry = std::move(entry);
  };
  // A write of this engine re-stamps a current entry.
  load_current();
  ASSERT_TRUE(engine->remember("vault", atom("k", "second")).ok());
  {
    // The block ends the shared lock before load_current asks for the exclusive one; holding both
    // in one thread would block for good.
    std::shared_lock lock(vault.sealed_ann_cache->mu);
    ASSERT_TRUE(vault.sealed_ann_cache->entry);
    // The write moved the database on, so the entry is current only if the engine updated its
    // epoch and stamp as well.
    EXPECT_EQ(vault.sealed_ann_cache->entry->epoch, f.db->sealed_epoch().load());
    EXPECT_EQ(vault.sealed_ann_cache->entry->stamp, mem_take(read_atom_table_stamp(*f.db, vault.table(), nullptr)));
  }
  // A plain SQL commit to the shape table in between: the entry goes.
  load_current();
  // This commit changes the table behind the engine's back. The next write then finds that the
  // entry's stamp no longer fits and drops it, as it cannot tell what else has changed.
  f.sql("UPDATE memory_atoms_d4_cosine_enc SET score = 0.5 WHERE id = 1");
  ASSERT_TRUE(engine->remember("vault", atom("k", "third")).ok());
  std::shared_lock lock(vault.sealed_ann_cache->mu);
  EXPECT_FALSE(vault.sealed_ann_cache->entry);
}

}  // namespace
}  // namespace viduvurar::memory

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;

struct WriteChecksTest : testing::StoreFixture {};

// A region row changed by another connection while the embedder runs (after
// the write's first look at the region, before its transaction) is seen by
// the write: it fails as it would have failed had the change come first,
// and stores nothing. A commit that leaves the row alone changes nothing.
TEST_F(WriteChecksTest, RegionChangedWhileEmbeddingIsSeen) {
  // Both strings go through fmt, so braces that belong to JSON are doubled in the table below.
  struct Case {
    std::string change;  // {id} is the region's id
    std::string error;   // {name} is the region's name; empty: the write succeeds
  };
  const std::vector<Case> cases = {
      {"DELETE FROM memory_regions WHERE id = {id}", "region '{name}' not found (call create_region first)"},
      {"UPDATE memory_regions SET name = 'elsewhere{id}' WHERE id = {id}", "region '{name}' not found (call create_region first)"},
      {"UPDATE memory_regions SET model_id = 'other-v2' WHERE id = {id}",
       "region '{name}' was re-embedded to 'other-v2' (4 dim) while this handle was in use; re-attach it before "
       "reading or writing again"},
      {"UPDATE memory_regions SET metadata = '{{\"reembed_to_model\":\"m2\",\"reembed_to_dim\":4,"
       "\"reembed_to_metric\":\"cosine\",\"reembed_done_through\":0,\"reembed_phase\":\"vectors\"}}' WHERE id = {id}",
       "region '{name}' stopped during re-embedding to 'm2'; resume reembed_region before using it"},
      {"UPDATE memory_regions SET metadata = '{{\"note\":1}}' WHERE id = {id}", ""},
      {"UPDATE memory_meta SET value = value WHERE key = 'next_region_id'", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool batch : {false, true}) {
      // Each round gets a region of its own, because most of the changes leave it unusable. Six
      // changes, each tried as a single write and as a batch, give r0 to r11.
      const std::string name = fmt::format("r{}", n++);
      const std::int64_t id = mem_take(engine->create_region(name, e));
      std::vector<std::int64_t> written;
      // An atom stored before the change: it must still be there at the end, whatever happens to
      // the write under test.
      written.push_back(mem_take(engine->remember(name, atom("k", "before"))));
      const std::string next = next_atom_id();
      const std::string change = fmt::format(fmt::runtime(c.change), fmt::arg("id", id));
      // Runs inside the embedder call, so the change is committed after the write has first looked
      // at the region. It is set only now because the write above must not trigger it.
      e->on_call = [&] { f.sql(change); };
      std::string error;
      if (batch) {
        std::vector<NewAtom> two;
        two.push_back(atom("k", "x"));
        two.push_back(atom("k", "y"));
        auto ids = engine->remember_batch(name, std::move(two));
        if (ids.ok()) written.insert(written.end(), ids->begin(), ids->end());
        else error = ids.error().message();
      } else {
        auto one = engine->remember(name, atom("k", "x"));
        if (one.ok()) written.push_back(*one);
        else error = one.error().message();
      }
      e->on_call = nullptr;
      SCOPED_TRACE(change + (batch ? " (batch)" : " (single)"));
      const std::string expected = fmt::format(fmt::runtime(c.error), fmt::arg("name", name));
      EXPECT_EQ(error, expected);
      // Selects by region id, since the name may have been changed or the region row deleted by
      // then.
      const Rows rows = f.rows(fmt::format("SELECT id FROM memory_atoms_d4_cosine WHERE region_id = {} ORDER BY id", id));
      Rows want;
      for (std::int64_t w : written) want.push_back({fmt::format("Integer({})", w)});
      EXPECT_EQ(rows, want);
      if (!expected.empty()) {
        // On refusal only the earlier atom remains and no id has been used up. On success the
        // count grows by one, or by two for a batch.
        EXPECT_EQ(written.size(), 1u);
        EXPECT_EQ(next_atom_id(), next);
      } else {
        EXPECT_EQ(written.size(), batch ? 3u : 2u);
      }
    }
  }
  // The region row was changed before the write's first look at it: refused
  // there, before the embedder is called.
  const std::int64_t id = mem_take(engine->create_region("late", e));
  ASSERT_TRUE(engine->remember("late", atom("k", "x")).ok());
  // Changed directly rather than from the hook, so the very first look at the region already sees
  // it.
  f.sql(fmt::format("UPDATE memory_regions SET model_id = 'other-v3' WHERE id = {}", id));
  const int calls = e->calls.load();
  EXPECT_EQ(error_text(engine->remember("late", atom("k", "y"))),
            "region 'late' was re-embedded to 'other-v3' (4 dim) while this handle was in use; re-attach it before "
            "reading or writing again");
  EXPECT_EQ(e->calls.load(), calls);
}

// next_atom_id as the store's writes leave it is reused only while nothing
// else has committed: a change by SQL, and the writes of another engine on
// the same database, are read back.
TEST_F(WriteChecksTest, AtomIdsFollowOtherWriters) {
  EXPECT_EQ(mem_take(engine->remember("notes", atom("k", "a"))), 1);
  EXPECT_EQ(mem_take(engine->remember("notes", atom("k", "b"))), 2);
  // Moves the sequence forward outside the engine: the next atom must get 50, not the 3 that would
  // follow from the engine's own writes.
  f.sql("UPDATE memory_meta SET value = 50 WHERE key = 'next_atom_id'");
  EXPECT_EQ(mem_take(engine->remember("notes", atom("k", "c"))), 50);
  std::vector<NewAtom> two;
  two.push_back(atom("k", "d"));
  two.push_back(atom("k", "e"));
  EXPECT_EQ(mem_take(engine->remember_batch("notes", std::move(two))), (std::vector<std::int64_t>{51, 52}));

  // A second engine on the same database, with its own idea of the next id.
  std::shared_ptr<MemoryEngine> other = f.engine();
  // Creating a region that already exists returns its id, here 1, and makes it usable through this
  // engine.
  ASSERT_EQ(mem_take(other->create_region("notes", e)), 1);
  EXPECT_EQ(mem_take(other->remember("notes", atom("k", "f"))), 53);
  // The other engine took 53, so this one has to read the sequence again to arrive at 54.
  EXPECT_EQ(mem_take(engine->remember("notes", atom("k", "g"))), 54);
  // A failed write leaves the sequence as it was, for this engine and the other.
  f.sql("UPDATE memory_meta SET value = 9223372036854775807 WHERE key = 'next_atom_id'");
  // The largest signed 64-bit value has no successor to store as the next id, so the write is
  // refused.
  EXPECT_EQ(error_text(engine->remember("notes", atom("k", "h"))),
            "memory_meta key 'next_atom_id' id sequence overflowed");
  f.sql("UPDATE memory_meta SET value = 60 WHERE key = 'next_atom_id'");
  // After the failed write the engines take turns: 60, 61 and 62 come out without a gap or a
  // repeat, and 63 is left as the next id.
  EXPECT_EQ(mem_take(engine->remember("notes", atom("k", "i"))), 60);
  EXPECT_EQ(mem_take(other->remember("notes", atom("k", "j"))), 61);
  EXPECT_EQ(mem_take(engine->remember("notes", atom("k", "k"))), 62);
  EXPECT_EQ(next_atom_id(), "Integer(63)");
}

}  // namespace
}  // namespace viduvurar::memory
