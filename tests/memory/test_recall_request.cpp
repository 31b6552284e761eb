// Recall requests and contexts, weight checks, the pool and window sizes,
// the MMR limits and kernel, and the plaintext candidate statement and rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>

#include "memory/fusion.hpp"
#include "memory/mmr.hpp"
#include "memory/plaintext.hpp"
#include "memory/recall_query.hpp"
#include "memory/writes.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::memory {
namespace {

// Checks the recall path piece by piece, in about the order a request meets it. A context is
// applied to a query, the weights and limits are checked, the pool size bounds the SQL statement,
// and the rows that come back are decoded, settled and fused. Expected errors are compared by
// message text, so rewording one in the library breaks a check here. The tests share no mutable
// state; their common ground is these numeric limits, which drive sizes and weights to the point
// where arithmetic would overflow.
constexpr float kMax = std::numeric_limits<float>::max();
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
// Largest signed 64-bit count, 9223372036854775807. The size helpers stop here although they take
// unsigned values.
constexpr std::uint64_t kCountMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Turns a check into plain text: the empty string stands for accepted weights, anything else is
// the error message.
std::string weight_error(FusionWeights w) {
  auto r = validate_fusion_weights(w);
  return r.ok() ? "" : r.error().message();
}

TEST(RecallRequest, Weights) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(weight_error({nan, 1, 1, 1}), "recall fusion weight 'semantic' must be finite");
  EXPECT_EQ(weight_error({1, 1, 1, inf}), "recall fusion weight 'importance' must be finite");
  // Two weights are bad here, and the one reported is the first in field order: 'keyword' is
  // second, the NaN third.
  EXPECT_EQ(weight_error({1, -inf, nan, 1}), "recall fusion weight 'keyword' must be finite");
  // Each weight is finite by itself, but their float sum overflows to infinity.
  EXPECT_EQ(weight_error({kMax, kMax, 0, 0}), "recall fusion weights exceed the finite score range");
  EXPECT_EQ(weight_error({-kMax, -kMax, 0, 0}), "recall fusion weights exceed the finite score range");
  EXPECT_EQ(weight_error({-0.5f, 1, 0, 0}), "");
  // Opposite signs cancel, so this pair passes. A check that added magnitudes would refuse it.
  EXPECT_EQ(weight_error({kMax, -kMax, 0, 0}), "");
  EXPECT_EQ(weight_error(FusionWeights{}), "");
}

TEST(RecallRequest, Defaults) {
  const RecallQuery q(7);
  EXPECT_EQ(q.k, 7u);
  EXPECT_EQ(q.weights, (FusionWeights{0.45f, 0.20f, 0.20f, 0.15f}));
  EXPECT_FALSE(q.include_superseded);
  const RecallContext ctx;
  EXPECT_EQ(ctx.kinds, (std::vector<std::string>{"evidence", "fact", "reflection"}));
  // A default context carries recency 0, while a default query has four nonzero weights. Since
  // applying a context replaces the weights, going through a default context changes the ranking.
  EXPECT_EQ(ctx.weights.recency, 0.0f);
}

TEST(RecallRequest, ContextApply) {
  RecallContext ctx;
  // The default context lists three kinds, so the list must be emptied to show that the query's
  // own kinds survive.
  ctx.kinds.clear();
  ctx.weights = {0.1f, 0.2f, 0.3f, 0.4f};
  RecallQuery q(3);
  q.kinds = {"note"};
  q.as_of = 5;
  q = ctx.apply(std::move(q));
  EXPECT_EQ(q.kinds, std::vector<std::string>{"note"});  // an empty context list leaves them
  EXPECT_EQ(q.weights, ctx.weights);                    // weights always win
  EXPECT_EQ(q.as_of, 5);                                 // nothing clears an option

  RecallContext with_filter;
  with_filter.payload_filter = *sql::parse_json("{\"a\":1}");
  with_filter.as_of = 9;
  with_filter.graph_expand = GraphExpand{{EdgeKind::Causes}, 2, 10};
  // The filter set after apply replaces the one the context supplied, so the order of these two
  // calls matters.
  RecallQuery r = with_filter.apply(RecallQuery(1)).with_payload_filter(*sql::parse_json("{\"b\":2}"));
  ASSERT_TRUE(r.payload_filter);
  EXPECT_EQ(r.payload_filter->find("b")->text(), "2");
  EXPECT_EQ(r.as_of, 9);
  // A context with a non-empty list hands its kinds to a query that named none.
  EXPECT_EQ(r.kinds, (std::vector<std::string>{"evidence", "fact", "reflection"}));
  ASSERT_TRUE(r.graph_expand);
  EXPECT_EQ(r.graph_expand->depth, 2u);
  // The given list takes the place of the three kinds already there; it is not appended to them.
  r = std::move(r).with_kinds({"x"});
  EXPECT_EQ(r.kinds, std::vector<std::string>{"x"});
}

TEST(RecallRequest, Sizes) {
  // The pool is four times k with a floor of 4096. The floor holds up to k = 1024, and 1025 gives
  // 4100.
  EXPECT_EQ(recall_pool_size(0), 4096u);
  EXPECT_EQ(recall_pool_size(1024), 4096u);
  EXPECT_EQ(recall_pool_size(1025), 4100u);
  // Products beyond 2^63 - 1 are clamped, so LIMIT and the index accept them.
  EXPECT_EQ(recall_pool_size(std::uint64_t{1} << 61), kCountMax);
  EXPECT_EQ(recall_pool_size(kAll), kCountMax);
  // The window is the larger of the pool and eight times k: 80 loses to 4096 here, while k = 1000
  // gives 8000 below.
  EXPECT_EQ(sealed_window_size(10, 4096), 4096u);
  EXPECT_EQ(sealed_window_size(1000, 4096), 8000u);
  EXPECT_EQ(sealed_window_size(kAll, kCountMax), kCountMax);
  // Breadth is four times the window, but not less than the second argument: 4 * 4096 = 16384,
  // while 4 * 10 = 40 is raised to 128.
  EXPECT_EQ(sealed_search_breadth(4096, 128), 16384u);
  EXPECT_EQ(sealed_search_breadth(10, 128), 128u);
  EXPECT_EQ(sealed_search_breadth(kCountMax, 128), kCountMax);
  EXPECT_EQ(doubled_window(64), 128u);
  // Doubling saturates at the signed maximum, so a caller that keeps widening cannot pass it.
  EXPECT_EQ(doubled_window(kCountMax), kCountMax);
}

TEST(RecallRequest, MmrLimits) {
  auto err = [](Metric m, std::uint16_t dim, std::uint64_t fetch_k, std::uint64_t k) {
    auto r = check_mmr_limits(m, dim, fetch_k, k);
    return r.ok() ? std::string() : r.error().message();
  };
  // These sizes are well within both limits, so the metric alone causes the refusal.
  EXPECT_EQ(err(Metric::L2, 8, 20, 4), "MMR recall currently requires a cosine region");
  // Limits are inclusive: 1024 floats * 4 bytes * 4096 vectors is exactly 16777216. The next case
  // needs 4096 * 4 * 1025 = 16793600 bytes and is refused.
  EXPECT_EQ(err(Metric::Cosine, 1024, 4096, 1), "");
  EXPECT_EQ(err(Metric::Cosine, 4096, 1025, 1), "MMR candidate-vector bytes exceeds the work limit of 16777216");
  // 4 * 4096 * 4096 is exactly 67108864 components and passes. Dimension 5 gives 83886080,
  // although its vectors take only 81920 bytes.
  EXPECT_EQ(err(Metric::Cosine, 4, 4096, 4096), "");
  EXPECT_EQ(err(Metric::Cosine, 5, 4096, 4096), "MMR similarity components exceeds the work limit of 67108864");
  // The byte count would wrap in 64 bits, so overflow gets its own error instead of a wrapped
  // product being compared with the limit.
  EXPECT_EQ(err(Metric::Cosine, 8, kAll, 1), "MMR candidate-vector size overflow");
}

TEST(RecallRequest, MmrKernel) {
  const std::vector<float> q{1, 0, 0};
  // Relevance to q is 1, 1, about 0.707 and 0. The first two are duplicates, which gives the
  // diversity term something to penalise.
  const std::vector<std::vector<float>> stored{{1, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}};
  // The spans borrow the float buffers in stored, so stored must outlive them and stay unchanged.
  const std::vector<std::span<const float>> e(stored.begin(), stored.end());
  auto pick = [&](float lambda, std::uint64_t k) {
    auto r = mmr_greedy_select(q, e, lambda, k, nullptr);
    EXPECT_TRUE(r.ok());
    return *r;
  };
  using P = std::vector<std::size_t>;
  EXPECT_EQ(pick(1.0f, 4), (P{0, 1, 2, 3}));  // by relevance, ties in hit order
  // After hit 0, the score is 0.5 * relevance - 0.5 * similarity to it. That is 0.5 - 0.5 for the
  // duplicate, 0.354 - 0.354 for hit 2 and 0 - 0 for the zero vector, so all three tie.
  EXPECT_EQ(pick(0.5f, 2), (P{0, 1}));        // score tie at 0: the earlier
  // With lambda 0.3 the duplicate scores 0.3 - 0.7 = -0.4, hit 2 about 0.212 - 0.495 = -0.283, and
  // the zero vector 0. Asking for a third pick then takes hit 2 ahead of the duplicate.
  EXPECT_EQ(pick(0.3f, 2), (P{0, 3}));        // the zero vector is least similar
  EXPECT_EQ(pick(0.3f, 3), (P{0, 3, 2}));
  EXPECT_EQ(pick(1.0f, 0), P{});
  // A zero vector has no direction, and dividing by its norm would give NaN. The kernel defines
  // the similarity as 0, which keeps scores comparable.
  EXPECT_EQ(*mmr_cosine(std::vector<float>{0, 0}, std::vector<float>{1, 2}, nullptr), 0.0);
  EXPECT_NEAR(*mmr_cosine(std::vector<float>{1, 0}, std::vector<float>{1, 1}, nullptr), std::sqrt(0.5), 1e-12);

  auto token = std::make_shared<CancelToken>();
  // Cancelled before the call, so the selection must notice the token and return an error, not a
  // partial list of picks.
  token->cancel();
  EXPECT_EQ(mmr_greedy_select(q, e, 0.5f, 2, token).error().message(), "the operation was cancelled");
}

TEST(RecallRequest, CandidateStatement) {
  RecallQuery q(3);
  q.kinds = {"fact", "note"};
  q.payload_filter = *sql::parse_json("{\"a\":1}");
  const std::vector<float> v{1, 2};
  // The limit comes from the pool argument, 4096, not from the query's k of 3. The extra rows give
  // later ranking something to choose from.
  const CandidateStatement s = plain_candidate_statement("memory_atoms_d2_cosine", Metric::Cosine, 7, q, v, 4096, 99);
  // Placeholders are reused: $2 is the region and $6 the current time wherever they appear. A
  // superseded atom is left out only while both ends of the edge are in the region and unexpired,
  // so an expired successor no longer hides its predecessor.
  EXPECT_EQ(s.sql,
            "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, expires_at, "
            "embedding <=> $1, 0.0, immutable FROM memory_atoms_d2_cosine WHERE region_id = $2 AND kind IN ($3, $4) "
            "AND payload @> CAST($5 AS JSONB) AND (expires_at IS NULL OR expires_at > $6) AND id NOT IN (SELECT "
            "e.dst_id FROM memory_edges e JOIN memory_atoms_d2_cosine src ON src.id = e.src_id JOIN "
            "memory_atoms_d2_cosine dst ON dst.id = e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $2 AND "
            "dst.region_id = $2 AND (src.expires_at IS NULL OR src.expires_at > $6) AND (dst.expires_at IS NULL OR "
            "dst.expires_at > $6)) ORDER BY embedding <=> $1 LIMIT 4096");
  // Six values serve all the repeated placeholders. The vector is indexed from 0, so params[4] is
  // $5 and params[5] is $6.
  ASSERT_EQ(s.params.size(), 6u);
  EXPECT_EQ(s.params[4].as_text(), "{\"a\":1}");
  EXPECT_EQ(s.params[5].as_timestamp(), 99);

  RecallQuery plain(2);
  plain.include_superseded = true;
  const CandidateStatement n = plain_neighbour_statement("t", Metric::Inner, 7, plain, v, 5);
  // Without kinds or a filter the numbering closes up and the time becomes $3. Including
  // superseded atoms drops the subquery. This form limits to k itself and breaks distance ties by
  // id, so the result is repeatable.
  EXPECT_EQ(n.sql,
            "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, expires_at, "
            "embedding <#> $1, 0.0, immutable FROM t WHERE region_id = $2 AND (expires_at IS NULL OR expires_at > $3) "
            "ORDER BY embedding <#> $1, id LIMIT 2");
  EXPECT_EQ(n.params.size(), 3u);
  // Even the largest k yields a LIMIT that fits a signed 64-bit integer, because the pool size was
  // clamped first.
  EXPECT_TRUE(plain_candidate_statement("t", Metric::L2, 1, RecallQuery(kAll), v, recall_pool_size(kAll), 0)
                  .sql.ends_with("ORDER BY embedding <-> $1 LIMIT 9223372036854775807"));
}

TEST(RecallRequest, DecodeRecallRow) {
  using sql::Value;
  // Cells must follow the column order of the SELECT list, eleven in all. The parameters come in a
  // different order: payload is stored before text, and text before score.
  auto row = [](Value score, Value text, Value payload, Value immutable) {
    std::vector<Value> r;
    r.push_back(Value::integer(5));
    r.push_back(Value::text("fact"));
    r.push_back(std::move(payload));
    r.push_back(std::move(text));
    r.push_back(std::move(score));
    r.push_back(Value::real(1.0));
    r.push_back(Value::timestamp(10));
    r.push_back(Value::null());
    r.push_back(Value::real(0.25));
    r.push_back(Value::real(0.0));
    r.push_back(std::move(immutable));
    return r;
  };
  // Wraps the out-parameter form in a Result, so a failed decode returns its error and no
  // half-filled candidate.
  const auto decode_recall_row = [](std::vector<Value> r) -> Result<RecallCandidate, MemError> {
    RecallCandidate c;
    VIDU_TRY(decode_recall_row_into(r, c));
    return c;
  };
  // Null score, text and payload are accepted and become 0, the empty string and JSON null.
  auto ok = decode_recall_row(row(Value::null(), Value::null(), Value::null(), Value::integer(0)));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->importance, 0.0f);
  EXPECT_EQ(ok->text, "");
  EXPECT_TRUE(ok->payload.is_null());
  EXPECT_EQ(ok->distance, 0.25f);
  EXPECT_EQ(ok->created_at, 10);
  EXPECT_FALSE(ok->expires_at);

  // 1e39 is finite as a double but above the float maximum of about 3.4e38, so narrowing it would
  // give infinity. Only the message prefix is compared.
  auto big = decode_recall_row(row(Value::real(1e39), Value::null(), Value::null(), Value::integer(0)));
  EXPECT_EQ(big.error().message().rfind("stored number is outside the finite f32 range: ", 0), 0u);
  EXPECT_EQ(decode_recall_row(row(Value::null(), Value::null(), Value::null(), Value::integer(2))).error().message(),
            "stored boolean must be INTEGER 0 or 1, got Integer(2)");
  std::vector<Value> ten = row(Value::null(), Value::null(), Value::null(), Value::integer(0));
  // Drops the immutable cell. A short row must be refused by its shape before a missing cell is
  // read.
  ten.pop_back();
  EXPECT_EQ(decode_recall_row(ten).error().message(), "unexpected recall row shape");
  auto text = decode_recall_row(row(Value::real(0.5), Value::text("hi"), Value::text("{\"k\":\"v\"}"), Value::integer(1)));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->text, "hi");
  EXPECT_TRUE(text->immutable);
  EXPECT_EQ(text->payload.find("k")->text(), "v");
}

// A row taken with its text and payload cells kept as stored, then settled,
// is the row decoded whole: the same candidate, or the same error (of two
// refused cells, the payload's, converted first). Fusion over stored cells
// settles only the hits it keeps: a refused payload fails it when its row
// is kept, with the error the row's decoding gives, and not when cut.
TEST(RecallRequest, StoredCellsSettleAsRowsDecode) {
  using sql::Value;
  const std::string long_text(100, 'w');
  std::string jsonb;
  auto doc = sql::parse_json(R"({"k": ["v", 2.5]})");
  ASSERT_TRUE(doc.ok());
  ASSERT_TRUE(sql::json_to_jsonb(*doc, jsonb).ok());
  struct Case {
    const char* name;
    Value text;
    Value payload;
    // Whether decoding the whole row must fail; settling the stored form must then fail too.
    bool refused;
  };
  const Case cases[] = {
      {"null text and payload", Value::null(), Value::null(), false},
      {"short text, JSON text", Value::text("hi there"), Value::text(R"({"k": "v", "n": [1, 2]})"), false},
      {"long text, JSONB", Value::text(long_text), Value::jsonb(jsonb), false},
      {"JSON text refused", Value::text("hi"), Value::text("{bad"), true},
      {"JSONB refused", Value::text("hi"), Value::jsonb(std::string_view("\xff\x00", 2)), true},
      {"payload of another type", Value::text("hi"), Value::integer(3), true},
      {"text of another type", Value::integer(4), Value::text("{}"), true},
      {"both refused", Value::integer(4), Value::text("["), true},
  };
  const auto row = [](const Case& c) {
    std::vector<Value> r = {Value::integer(5),      Value::text("fact"), c.payload,         c.text,
                            Value::real(0.5),       Value::real(1.0),    Value::timestamp(10), Value::null(),
                            Value::real(0.25),      Value::real(0.0),    Value::integer(0)};
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> whole = row(c);
    RecallCandidate decoded;
    const auto want = decode_recall_row_into(whole, decoded);
    EXPECT_EQ(want.ok(), !c.refused);
    // A second row built from the same case, so nothing the first decoding did to its cells can
    // affect this one.
    std::vector<Value> kept = row(c);
    RecallCandidate stored;
    auto got = decode_recall_row_into(kept, stored, CandidateContents::Stored);
    // An error may come from taking the row or from settling it; got carries whichever occurred
    // first into the comparison below.
    if (got.ok()) {
      EXPECT_TRUE(stored.stored.has_value());
      // Before settling, the text is read through the stored cell. A cell that is not text,
      // including null, reads as empty instead of failing at this point.
      EXPECT_EQ(stored.text_view(), c.text.is(sql::ValueTag::Text) ? c.text.as_text() : "");
      got = settle_candidate(stored);
    }
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().message() : got.error().message());
    if (!want.ok()) {
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    // Settling must also drop the stored cells, leaving the decoded fields as the single source of
    // the contents.
    EXPECT_FALSE(stored.stored.has_value());
    EXPECT_EQ(stored.text, decoded.text);
    EXPECT_EQ(stored.text_view(), decoded.text_view());
    EXPECT_EQ(render_payload(stored.payload), render_payload(decoded.payload));
    EXPECT_EQ(stored.id, decoded.id);
    EXPECT_EQ(stored.distance, decoded.distance);
  }

  // Fusion: three candidates by distance, the middle one's payload refused.
  const auto pool = [] {
    RecallCandidates cs;
    for (int i = 0; i < 3; ++i) {
      RecallCandidate& c = cs.emplace_back();
      c.id = i + 1;
      c.kind = "fact";
      c.distance = 0.1f * static_cast<float>(i);
      c.stored = RecallCandidate::StoredCells{Value::text("text"), i == 1 ? Value::text("{bad") : Value::text("{}")};
    }
    return cs;
  };
  // Only distance counts, so the ranking is ids 1, 2, 3 and the cut position decides whether id 2
  // is settled.
  const FusionWeights semantic{1.0f, 0.0f, 0.0f, 0.0f};
  auto cut = fuse_stored_candidates(pool(), semantic, 0, 1);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].id, 1);
  EXPECT_EQ((*cut)[0].text, "text");
  EXPECT_EQ((*cut)[0].payload.kind(), sql::JsonKind::Object);
  // Keeping two hits reaches id 2. The whole fusion fails instead of skipping that hit or
  // returning it without a payload.
  const auto kept = fuse_stored_candidates(pool(), semantic, 0, 2);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), decode_stored_payload(Value::text("{bad")).error().message());
}

// A released candidate leaves none of its contents in its own storage: short
// texts and kinds sit inside the object, where no allocator zeroes them.
TEST(RecallRequest, ReleasedCandidateLeavesNoContents) {
  // Raw storage outlives the object placed in it, so its bytes can still be examined after
  // destruction. The alignment is needed for placement new.
  alignas(RecallCandidate) unsigned char storage[sizeof(RecallCandidate)];
  auto* c = new (storage) RecallCandidate();
  c->text.assign("short secret");
  c->kind = "kindsecret";
  c->payload = sql::JsonValue::string("paysecret");
  c->stored = RecallCandidate::StoredCells{sql::Value::text("cellsecret"), sql::Value::text("\"paycell\"")};
  // Called by hand because placement new has no matching delete here; the buffer itself is
  // released with the stack frame.
  c->~RecallCandidate();
  // The length is given explicitly, since the storage can contain zero bytes that would end a C
  // string early.
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  for (std::string_view secret : {"short secret", "kindsecret", "paysecret", "cellsecret", "paycell"}) {
    EXPECT_EQ(bytes.find(secret), std::string_view::npos) << secret;
  }
}

}  // namespace
}  // namespace viduvurar::memory
