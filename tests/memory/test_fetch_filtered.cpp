// Filtered fetches by kind and payload, newest first and oldest first, on
// regions whose atoms share one table with another region's, ids
// interleaved, expired atoms among the newest: every answer is the one a
// plain model of the rules gives (live atoms of the region and kind whose
// payload contains the filter, the first or last `limit` by id, ascending).
#include <gtest/gtest.h>

#include "sql/json/containment.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::mem_take;
using Ids = std::vector<std::int64_t>;

struct Written {
  std::string region;
  std::int64_t id = 0;
  std::string kind;
  sql::JsonValue payload;
  bool expired = false;
};

struct FilteredFetch : testing::StoreFixture {
  std::vector<Written> written;

  void SetUp() override {
    StoreFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(mem_take(engine->create_region("side", e)), 3);
    ASSERT_EQ(mem_take(engine->create_encrypted_region("safe", e)), 4);
    // Each pair of regions sharing a table takes turns, so the ids of one
    // region lie between the other's.
    for (int i = 0; i < 120; ++i) {
      for (const char* region : {"notes", "side", "vault", "safe"}) {
        const bool mine = (i % 2 == 0) == (region[0] == 'n' || region[0] == 'v');
        if (!mine && i % 3 != 0) continue;
        const std::string kind = i % 4 == 3 ? "other" : "k";
        const std::string topic = i % 5 == 0 ? "a" : (i % 5 == 1 ? "b" : "c");
        NewAtom a = atom(kind, fmt::format("{} {}", region, i));
        a.payload = json(fmt::format(R"({{"topic":"{}","n":{},"tags":["x{}"]}})", topic, i, i % 3));
        // Expired: some of the newest and some early ones.
        const bool expired = i >= 110 ? i % 3 != 2 : i % 17 == 0;
        if (expired) a.expires_at = now_micros() - 1000;
        const std::int64_t id = mem_take(engine->remember(region, std::move(a)));
        written.push_back({region, id, kind, json(fmt::format(R"({{"topic":"{}","n":{},"tags":["x{}"]}})", topic, i,
                                                                  i % 3)),
                           expired});
      }
    }
  }

  static FetchQuery filtered(const char* kind, const char* filter, std::uint64_t limit, bool newest,
                             std::optional<std::int64_t> after_id = std::nullopt) {
    FetchQuery q;
    if (kind) q.kind = kind;
    q.payload_filter = json(filter);
    q.limit = limit;
    q.newest = newest;
    q.after_id = after_id;
    return q;
  }

  Ids fetched(const std::string& region, const FetchQuery& q) {
    Ids out;
    for (const AtomHit& h : mem_take(engine->fetch(region, q))) out.push_back(h.id);
    return out;
  }

  Ids model(const std::string& region, const FetchQuery& q) const {
    Ids match;
    for (const Written& w : written) {
      if (w.region != region || w.expired || (q.kind && w.kind != *q.kind)) continue;
      if (q.after_id && w.id <= *q.after_id) continue;
      if (q.payload_filter && !sql::json_value_contains(w.payload, *q.payload_filter)) continue;
      match.push_back(w.id);
    }
    std::sort(match.begin(), match.end());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(q.limit, match.size()));
    if (q.newest) return Ids(match.end() - static_cast<std::ptrdiff_t>(n), match.end());
    return Ids(match.begin(), match.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

TEST_F(FilteredFetch, AnswersAsTheModelOnBothKindsOfRegion) {
  struct Case {
    const char* kind;  // none: every kind
    const char* filter;
    std::uint64_t limit;
    bool newest;
    std::optional<std::int64_t> after_id;
  };
  const Case cases[] = {
      {"k", R"({"topic":"a"})", 10, true, std::nullopt},
      {"k", R"({"topic":"a"})", 10, false, std::nullopt},
      {"k", R"({"topic":"b"})", 3, true, std::nullopt},
      {"k", R"({"topic":"a","tags":["x0"]})", 4, true, std::nullopt},
      {"k", R"({"tags":["x2"]})", 5, true, 200},
      {"k", R"({"tags":["x2"]})", 5, false, 200},
      {"other", R"({"topic":"c"})", 2, true, std::nullopt},
      {nullptr, R"({"topic":"a"})", 6, true, std::nullopt},
      {"k", R"({"topic":"none"})", 10, true, std::nullopt},
      {"k", R"({"n":7.0})", 10, true, std::nullopt},
      {"k", R"({"topic":"a"})", 0, true, std::nullopt},
      {"k", R"({"topic":"a"})", ~0ull, true, std::nullopt},
      {"k", R"({"topic":"a"})", ~0ull, false, std::nullopt},
      {"k", R"({"topic":"a"})", 1, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const FetchQuery q = filtered(c.kind, c.filter, c.limit, c.newest, c.after_id);
    for (const std::string region : {"notes", "side", "vault", "safe"}) {
      const Ids want = model(region, q);
      EXPECT_EQ(fetched(region, q), want) << region << " " << (c.kind ? c.kind : "-") << " " << c.filter << " limit "
                                          << c.limit << (c.newest ? " newest" : "");
    }
  }
  // The newest live matches lie behind expired ones and the other region's.
  const FetchQuery newest = filtered("k", R"({"topic":"a"})", 3, true);
  const Ids three = fetched("notes", newest);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three, model("notes", newest));
}

TEST_F(FilteredFetch, RowsWrittenOrDeletedBySqlCount) {
  // The payload index follows SQL's own writes to the table.
  const FetchQuery q = filtered("k", R"({"topic":"a"})", 2, true);
  const Ids before = fetched("notes", q);
  ASSERT_EQ(before.size(), 2u);
  f.sql(fmt::format("DELETE FROM memory_atoms_d4_cosine WHERE id = {}", before.back()));
  std::erase_if(written, [&](const Written& w) { return w.id == before.back(); });
  set("notes", before.front(), R"(payload = CAST('{"topic":"b"}' AS JSONB))");
  for (Written& w : written)
    if (w.id == before.front()) w.payload = json(R"({"topic":"b"})");
  const Ids after = fetched("notes", q);
  EXPECT_EQ(after, model("notes", q));
  EXPECT_TRUE(std::find(after.begin(), after.end(), before.front()) == after.end());
  EXPECT_TRUE(std::find(after.begin(), after.end(), before.back()) == after.end());
}

}  // namespace
}  // namespace viduvurar::memory
