// Re-embedding a region: conversion between shape tables, the re-embed mark
// through failures, cancellation and resumption, the similar_to web rebuilt
// over the new vectors, and encrypted regions.
#include <gtest/gtest.h>

#include <functional>

#include "memory/mock_models.hpp"
#include "memory/recall.hpp"
#include "memory/reembed_mark.hpp"
#include "memory_support.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using Rows = std::vector<std::vector<std::string>>;

// MockEmbedder(16)'s vectors under another model id, with hooks per call.
class T16 final : public Embedder {
 public:
  std::uint64_t dim() const override { return 16; }
  Metric metric() const override { return Metric::Cosine; }
  std::string model_id() const override { return "t16"; }
  // The call is counted first, then the hook runs, then the token is looked at, so a hook sees 1
  // for the first call and can cancel the token in time for the check below it.
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(std::span<const std::string> texts,
                                                         const CancelTokenRef& token) override {
    ++calls;
    if (on_call) {
      if (auto failure = on_call(calls)) return Err{EmbedError::backend(*failure)};
    }
    if (is_cancelled(token) && honour_cancel) return Err{EmbedError::cancelled()};
    EmbeddingVectors out;
    for (const std::string& t : texts) out.push_back(mock.embed_one(t));
    // One vector short of the number of texts, the kind of answer a region must not take: 256
    // texts give 255 vectors.
    if (drop_one && !out.empty()) out.pop_back();
    return out;
  }
  // The vectors equal those of a plain MockEmbedder(16), so a test can work out the expected
  // vector from an atom's text.
  MockEmbedder mock{16};
  int calls = 0;
  // A returned text becomes a backend error with that text; nullopt lets the call go on.
  std::function<std::optional<std::string>(int)> on_call;
  bool drop_one = false;
  // While this is false, a cancelled token does not stop the embedder, and a cancellation error
  // has to come from the engine.
  bool honour_cancel = false;
};

struct ReembedTest : ::testing::Test {
  testing::MemoryFixture f;
  // Declared after the fixture, so it is destroyed before the database it was made from.
  std::shared_ptr<MemoryEngine> engine;
  std::shared_ptr<MockEmbedder> mock8 = std::make_shared<MockEmbedder>(8);

  void SetUp() override {
    REQUIRE_ANN();
    engine = f.engine();
  }
  // The ids come back in batch order: ids[i] belongs to the atom with the text "atom number i",
  // which the tests below rely on.
  std::vector<std::int64_t> fill(const std::string& region, int n) {
    std::vector<NewAtom> batch;
    for (int i = 0; i < n; ++i) batch.push_back(NewAtom::make("fact", "atom number " + std::to_string(i)));
    return mem_take(engine->remember_batch(region, std::move(batch)));
  }
  // Gives the cell as the fixture renders it, such as "Integer(257)", so expected values are
  // written in that form.
  std::string count(const std::string& table) {
    return f.rows(fmt::format("SELECT count(*) FROM {}", table)).at(0).at(0);
  }
  // The metadata's JSON text, "NULL" when there is none.
  std::string metadata(const std::string& region) {
    auto c = mem_take(open_connection(f.db));
    const sql::Value name[] = {sql::Value::text(region)};
    const QueryResult r =
        mem_take(query(*c, "SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE name = $1", name));
    const sql::Value& v = r.rows.at(0).at(0);
    return v.is_null() ? "NULL" : std::string(v.as_text());
  }
};

TEST_F(ReembedTest, MovesEveryAtomToTheNewShape) {
  ASSERT_EQ(mem_take(engine->create_region("notes", mock8)), 1);
  // One atom more than a page of 256, so the conversion needs a second page that holds a single
  // atom.
  const auto ids = fill("notes", 257);
  ReembedReport report = mem_take(engine->reembed_region("notes", std::make_shared<MockEmbedder>(16)));
  EXPECT_EQ(report.atoms_migrated, 257u);
  EXPECT_EQ(report.model_id, "mock-fnv1a-bow-v1");
  // No evolve has run on this region, so there are no derived links to clear or to weave again.
  EXPECT_EQ(report.similarity_edges_rewoven, 0u);
  EXPECT_EQ(report.similarity_edges_cleared, 0u);
  EXPECT_TRUE(report.ann_rebuilt);
  EXPECT_EQ(count("memory_atoms_d16_cosine"), "Integer(257)");
  // Atoms are moved, not copied: the old shape's table ends up empty.
  EXPECT_EQ(count("memory_atoms_d8_cosine"), "Integer(0)");
  EXPECT_EQ(mem_take(engine->region("notes"))->dim, 16);
  EXPECT_EQ(metadata("notes"), "NULL");
  // Ids and every other column are kept; the vectors are the new model's.
  auto c = mem_take(open_connection(f.db));
  const sql::Value id[] = {sql::Value::integer(ids[5])};
  const QueryResult row = mem_take(query(*c, "SELECT text_content, embedding FROM memory_atoms_d16_cosine WHERE id = $1", id));
  ASSERT_EQ(row.rows.size(), 1u);
  const std::vector<float> want = MockEmbedder(16).embed_one("atom number 5");
  const auto got = row.rows[0][1].as_vector();
  EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want);
  // Recall works on the new shape.
  RecallQuery q(3);
  q.text = "atom number 7";
  q.weights = FusionWeights{0, 1, 0, 0};
  EXPECT_EQ(mem_take(engine->recall("notes", std::move(q))).size(), 3u);

  // A second run to the same target finds nothing left to convert. It succeeds with a count of 0
  // and still reports the model.
  ReembedReport again = mem_take(engine->reembed_region("notes", std::make_shared<MockEmbedder>(16)));
  EXPECT_EQ(again.atoms_migrated, 0u);
  EXPECT_EQ(again.model_id, "mock-fnv1a-bow-v1");
}

TEST_F(ReembedTest, RefusesAtomsWithoutText) {
  ASSERT_EQ(mem_take(engine->create_region("r", mock8)), 1);
  // An empty text with a vector supplied by the caller: there is nothing to feed to a new model.
  NewAtom a = NewAtom::make("fact", "");
  a.embedding = std::vector<float>(8, 1.0f);
  mem_take(engine->remember("r", std::move(a)));
  // Gives the region metadata of its own, so the comparison after the refusal would notice a mark
  // left behind as well as a lost member.
  f.sql("UPDATE memory_regions SET metadata = CAST('{\"owner\":\"x\"}' AS JSONB) WHERE name = 'r'");
  const std::string before = metadata("r");
  EXPECT_EQ(error_text(engine->reembed_region("r", std::make_shared<MockEmbedder>(16))),
            "region 'r' has 1 atom(s) stored with a vector but no text, so no new vector can be computed for them; "
            "re-embedding would leave them on the old model's vectors while reporting the region converted");
  EXPECT_EQ(metadata("r"), before);
  // The atom without text is still there, yet the error is about the dimension, so the embedder is
  // checked before the atoms are.
  EXPECT_EQ(error_text(engine->reembed_region("r", std::make_shared<MockEmbedder>(0))),
            "embedding dimension must be at least 1, got 0");
  EXPECT_EQ(error_text(engine->reembed_region("nope", std::make_shared<MockEmbedder>(16))),
            "region 'nope' not found (call create_region first)");
}

TEST_F(ReembedTest, FailuresLeaveAResumableMark) {
  ASSERT_EQ(mem_take(engine->create_region("notes", mock8)), 1);
  const auto ids = fill("notes", 257);
  auto t16 = std::make_shared<T16>();

  // A short answer on the first page: nothing committed, metadata as before.
  t16->drop_one = true;
  EXPECT_EQ(error_text(engine->reembed_region("notes", t16)),
            "embedder returned 255 vectors for 256 atoms");
  EXPECT_EQ(metadata("notes"), "NULL");
  t16->drop_one = false;

  // A failure on the second call: the first page committed.
  t16->calls = 0;
  t16->on_call = [](int call) -> std::optional<std::string> {
    if (call == 2) return std::string("ValueError: boom");
    return std::nullopt;
  };
  EXPECT_EQ(error_text(engine->reembed_region("notes", t16)), "embedding backend error: ValueError: boom");
  // The first page is ids[0] to ids[255], 256 atoms. The mark names the last of them, and a
  // resumed run goes on after it.
  EXPECT_NE(metadata("notes").find(fmt::format("\"reembed_done_through\":{}", ids[255])), std::string::npos);
  // 256 moved and 1 left make up the 257: each atom is in one of the two tables, even after a
  // failure between pages.
  EXPECT_EQ(count("memory_atoms_d16_cosine"), "Integer(256)");
  EXPECT_EQ(count("memory_atoms_d8_cosine"), "Integer(1)");

  // Cancelled on the next call: still a vectors mark; the region is refused meanwhile.
  auto token = std::make_shared<CancelToken>();
  t16->calls = 0;
  // The hook cancels from inside the embedding call and reports no failure. As honour_cancel is
  // false, the vectors are still returned, and the engine itself has to notice the token before it
  // commits the page.
  t16->on_call = [&](int) -> std::optional<std::string> {
    token->cancel();
    return std::nullopt;
  };
  f.db->set_cancel_token(token);
  EXPECT_EQ(error_text(engine->reembed_region("notes", t16)), "the operation was cancelled");
  // The token stays cancelled, so it has to be taken off the database before later operations run.
  f.db->set_cancel_token(nullptr);
  EXPECT_NE(metadata("notes").find("\"reembed_phase\":\"vectors\""), std::string::npos);
  RecallQuery q(1);
  q.text = "atom";
  EXPECT_EQ(error_text(engine->recall("notes", std::move(q))),
            "region 'notes' stopped during re-embedding to 't16'; resume reembed_region before using it");
  // The mark binds the region to its target. Another model or dimension is refused, since the
  // atoms would otherwise end up spread over three shapes.
  EXPECT_EQ(error_text(engine->reembed_region("notes", std::make_shared<MockEmbedder>(32))),
            "region 'notes' is part-way through a re-embed to model 't16' (16 dim, cosine); finish that one before "
            "starting another");

  t16->on_call = nullptr;
  // The report counts this run's work: 1 atom, not 257, because the first page was committed by
  // the earlier run.
  ReembedReport report = mem_take(engine->reembed_region("notes", t16));
  EXPECT_EQ(report.atoms_migrated, 1u);
  EXPECT_EQ(report.model_id, "t16");
  EXPECT_EQ(metadata("notes"), "NULL");
  EXPECT_EQ(count("memory_atoms_d16_cosine"), "Integer(257)");
  auto c = mem_take(open_connection(f.db));
  const QueryResult rows = mem_take(query(*c, "SELECT text_content, embedding FROM memory_atoms_d16_cosine"));
  // Each row is checked against its own text, so neither row order nor the run that wrote it
  // matters. A vector paired with the wrong atom on either side of the interruption would fail
  // here.
  for (const auto& row : rows.rows) {
    const auto v = row[1].as_vector();
    ASSERT_EQ(std::vector<float>(v.begin(), v.end()), MockEmbedder(16).embed_one(row[0].as_text()));
  }
}

TEST_F(ReembedTest, RebuildsTheSimilarityWeb) {
  ASSERT_EQ(mem_take(engine->create_region("fruit", mock8)), 1);
  const std::int64_t mango = mem_take(engine->remember("fruit", NewAtom::make("fact", "mango")));
  const std::int64_t pear = mem_take(engine->remember("fruit", NewAtom::make("fact", "pear")));
  const std::int64_t fig = mem_take(engine->remember("fruit", NewAtom::make("fact", "fig")));
  // One link is asked for, so it goes to the nearest neighbour, which is pear under the
  // 8-dimensional vectors.
  EXPECT_EQ(mem_take(engine->evolve("fruit", mango, 1, 0.5f)).links_added, 1u);
  EXPECT_EQ(f.rows("SELECT dst_id FROM memory_similarity_edges"),
            (Rows{{fmt::format("Integer({})", pear)}}));
  // Under the 16-dimensional vectors the nearest neighbour of mango is fig. The link to pear is
  // cleared and one to fig is woven, hence 1 and 1 below.
  ReembedReport report = mem_take(engine->reembed_region("fruit", std::make_shared<MockEmbedder>(16)));
  EXPECT_EQ(report.similarity_edges_rewoven, 1u);
  EXPECT_EQ(report.similarity_edges_cleared, 1u);
  EXPECT_EQ(f.rows("SELECT src_id, dst_id FROM memory_edges WHERE kind = 'similar_to'"),
            (Rows{{fmt::format("Integer({})", mango), fmt::format("Integer({})", fig)}}));
}

TEST_F(ReembedTest, RebuildDropsPoliciesOfGoneSources) {
  ASSERT_EQ(mem_take(engine->create_region("notes", mock8)), 1);
  std::vector<std::int64_t> ids;
  for (const char* text : {"red apple", "red apple pie", "green apple", "blue sky"}) {
    ids.push_back(mem_take(engine->remember("notes", NewAtom::make("fact", text))));
  }
  EXPECT_EQ(mem_take(engine->evolve("notes", ids[0], 2, 2.0f)).links_added, 2u);
  EXPECT_EQ(mem_take(engine->evolve("notes", ids[1], 1, 2.0f)).links_added, 1u);
  // An explicit link of the same kind that evolve makes. The edge kind alone therefore cannot tell
  // derived links from explicit ones; the rows of memory_similarity_edges do.
  MEM_OK(engine->link("notes", ids[0], ids[3], 0.25f, EdgeKind::SimilarTo));
  // An expiry far in the past makes the atom count as gone while its row stays in the table.
  f.sql(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", ids[0]));
  ReweaveCounts counts;
  {
    // Both guards end with this block, the write guard first, before the checks below query the
    // tables.
    OperationGuard guard(f.db);
    MemoryWriteGuard write(*f.db);
    counts = mem_take(engine->rebuild_similarity("notes", nullptr, guard));
  }
  // The gone source's two marks go with its policy; the other source loses
  // its link to the gone atom and gains its next neighbour.
  EXPECT_EQ(counts.rewoven, 1u);
  // Two links from ids[0] and one from ids[1] make 3 cleared; the new link from ids[1] to ids[2]
  // is the 1 rewoven.
  EXPECT_EQ(counts.cleared, 3u);
  EXPECT_EQ(f.rows(fmt::format("SELECT dst_id FROM memory_similarity_edges WHERE src_id = {}", ids[1])),
            (Rows{{fmt::format("Integer({})", ids[2])}}));
  EXPECT_EQ(f.rows("SELECT src_id FROM memory_similarity_policies"), (Rows{{fmt::format("Integer({})", ids[1])}}));
  // The explicit edge of the gone source stays.
  EXPECT_EQ(f.rows(fmt::format("SELECT dst_id FROM memory_edges WHERE src_id = {}", ids[0])),
            (Rows{{fmt::format("Integer({})", ids[3])}}));
  // A bad stored kind filter stops the rebuild before that page is rebuilt.
  f.sql(fmt::format("UPDATE memory_similarity_policies SET kinds = CAST('[1]' AS JSONB) WHERE src_id = {}", ids[1]));
  OperationGuard guard(f.db);
  // rfind with position 0 tests for a prefix; the rest of the message, which gives the detail, is
  // left open.
  EXPECT_EQ(error_text(engine->rebuild_similarity("notes", nullptr, guard)).rfind(
                "stored similarity kind filter is invalid: ", 0),
            0u);
}

TEST_F(ReembedTest, EncryptedRegion) {
  ASSERT_EQ(mem_take(engine->create_encrypted_region("sec", mock8)), 1);
  const auto ids = fill("sec", 300);
  // A recall over the old shape comes first, so anything the engine keeps from it would show in
  // the recalls after the conversion.
  RecallQuery warm(2);
  warm.text = "atom number 3";
  EXPECT_EQ(mem_take(engine->recall("sec", std::move(warm))).size(), 2u);
  ReembedReport report = mem_take(engine->reembed_region("sec", std::make_shared<MockEmbedder>(16)));
  EXPECT_EQ(report.atoms_migrated, 300u);
  // Encrypted shape tables carry no ANN index, so there is none to rebuild.
  EXPECT_FALSE(report.ann_rebuilt);
  EXPECT_EQ(count("memory_atoms_d16_cosine_enc"), "Integer(300)");
  EXPECT_EQ(count("memory_atoms_d8_cosine_enc"), "Integer(0)");
  RecallQuery q(1);
  q.text = "atom number 42";
  q.weights = FusionWeights{0, 1, 0, 0};
  auto hits = mem_take(engine->recall("sec", std::move(q)));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, ids[42]);
  EXPECT_EQ(hits[0].text, "atom number 42");
  RecallQuery by_vector(1);
  by_vector.embedding = MockEmbedder(16).embed_one("atom number 42");
  by_vector.weights = FusionWeights{1, 0, 0, 0};
  // Only the start shared by the texts of this region is compared. This shows that a search by
  // vector returns readable text, not which atom ranks first.
  EXPECT_EQ(mem_take(engine->recall("sec", std::move(by_vector))).at(0).text.substr(0, 7), "atom nu");
}

TEST_F(ReembedTest, MarkOperations) {
  ASSERT_EQ(mem_take(engine->create_region("m", mock8)), 1);
  // The members are written out of order on purpose: the stored text comes back sorted by key, and
  // the mark's members land between "a" and "z".
  f.sql("UPDATE memory_regions SET metadata = CAST('{\"z\":1,\"a\":\"k\"}' AS JSONB) WHERE id = 1");
  auto c = mem_take(open_connection(f.db));
  const ReembedMark mark{"t16", 16, "cosine", 7, ReembedPhase::Vectors};
  MEM_OK(write_reembed_mark(*c, 1, mark));
  EXPECT_EQ(metadata("m"),
            R"({"a":"k","reembed_done_through":7,"reembed_phase":"vectors","reembed_to_dim":16,)"
            R"("reembed_to_metric":"cosine","reembed_to_model":"t16","z":1})");
  // A withdrawal against another mark changes nothing.
  ReembedMark other = mark;
  // The marks differ only in their progress, 8 against 7, and that is enough for the withdrawal to
  // leave the stored one alone.
  other.done_through = 8;
  MEM_OK(withdraw_reembed_mark(*c, 1, other, std::nullopt));
  EXPECT_TRUE(mem_take(read_reembed_mark(*c, 1)));
  // Clearing takes out the mark's five members and keeps the others.
  MEM_OK(clear_reembed_mark(*c, 1));
  EXPECT_EQ(metadata("m"), R"({"a":"k","z":1})");
  MEM_OK(write_reembed_mark(*c, 1, mark));
  // Unlike clearing, a withdrawal puts back the metadata handed to it. With nullopt the column
  // becomes NULL and "a" and "z" go too, so a caller must pass the text that stood there before
  // the mark.
  MEM_OK(withdraw_reembed_mark(*c, 1, mark, std::nullopt));
  EXPECT_EQ(metadata("m"), "NULL");
  // A single mark member is enough to count as a mark, so this is an error rather than "no mark".
  // The message names the first member found missing.
  f.sql("UPDATE memory_regions SET metadata = CAST('{\"reembed_phase\":\"vectors\"}' AS JSONB) WHERE id = 1");
  EXPECT_EQ(error_text(read_reembed_mark(*c, 1)),
            "memory region 1 has an incomplete or invalid re-embed mark (reembed_to_model)");
}

}  // namespace
}  // namespace viduvurar::memory
