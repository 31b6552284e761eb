// Sealed fetches that walk more than one page: the first page from an end of
// the id order, then pages bounded by the cursor, over a region whose rows
// share the table with another encrypted region's (ids interleaved), with
// expired atoms, atoms of another kind and atoms whose keys were destroyed
// (rows left behind) among the matches. Every answer, the engine's and the
// model-free one, is the one a plain model of the rules gives.
#include <gtest/gtest.h>

#include <set>

#include "memory/maintenance.hpp"
#include "sql/json/containment.hpp"
#include "writes_fixture.hpp"

namespace viduvurar::memory {
namespace {

using testing::mem_take;
using Ids = std::vector<std::int64_t>;

struct PagedSealedAtom {
  std::string region;
  std::int64_t id = 0;
  std::string kind;
  std::string topic;
  bool expired = false;
};

struct SealedPages : testing::StoreFixture {
  std::vector<PagedSealedAtom> written;
  std::set<std::int64_t> keyless;

  // Topic "rare" on a few of the oldest and the newest atoms; kind "other"
  // on every eighth; expired ones among both.
  static std::string topic_of(int i, int n) { return (i % 97 == 5 || i >= n - 40) && i % 3 == 0 ? "rare" : "common"; }

  void SetUp() override {
    StoreFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(mem_take(engine->create_encrypted_region("safe", e)), 3);
    constexpr int kAtoms = 4800;
    constexpr int kBlock = 400;
    for (int start = 0; start < kAtoms; start += kBlock) {
      for (const std::string region : {"vault", "safe"}) {
        std::vector<NewAtom> batch;
        std::vector<PagedSealedAtom> rows;
        for (int i = start; i < start + kBlock; ++i) {
          const std::string kind = i % 8 == 7 ? "other" : "k";
          const std::string topic = topic_of(i, kAtoms);
          NewAtom a = atom(kind, fmt::format("{} {}", region, i));
          a.payload = json(fmt::format(R"({{"topic":"{}","n":{}}})", topic, i));
          const bool expired = i % 97 == 5 ? i % 2 == 1 : i % 29 == 0;
          if (expired) a.expires_at = now_micros() - 1000;
          batch.push_back(std::move(a));
          rows.push_back({region, 0, kind, topic, expired});
        }
        const Ids ids = mem_take(engine->remember_batch(region, std::move(batch)));
        ASSERT_EQ(ids.size(), rows.size());
        for (std::size_t j = 0; j < ids.size(); ++j) {
          rows[j].id = ids[j];
          written.push_back(rows[j]);
        }
      }
    }
    // Destroy the keys of some matches at both ends, leaving their rows.
    int picked = 0;
    for (auto it = written.rbegin(); it != written.rend() && picked < 3; ++it) {
      if (it->region == "vault" && it->kind == "k" && it->topic == "rare" && !it->expired) {
        destroy_key(it->id);
        ++picked;
      }
    }
    // The second oldest live match, so that the oldest (reached only past
    // the first page) still answers.
    int seen = 0;
    for (const PagedSealedAtom& w : written) {
      if (w.region == "vault" && w.kind == "k" && w.topic == "rare" && !w.expired && ++seen == 2) {
        destroy_key(w.id);
        break;
      }
    }
  }

  void destroy_key(std::int64_t id) {
    auto c = mem_take(open_connection(f.db));
    const QueryResult r =
        mem_take(query(*c, fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id = {}", id)));
    ASSERT_EQ(r.rows.size(), 1u);
    storage::PendingListenerResults pending;
    const storage::AtomBatchItem item{static_cast<std::uint64_t>(id), static_cast<std::uint32_t>(r.rows[0][0].as_int()),
                                      static_cast<std::uint64_t>(r.rows[0][1].as_int())};
    ASSERT_TRUE(f.db->tombstone_atom_slots(pending, {&item, 1}).ok());
    keyless.insert(id);
  }

  Ids model(const std::string& region, const FetchQuery& q) const {
    Ids match;
    for (const PagedSealedAtom& w : written) {
      if (w.region != region || w.expired || keyless.contains(w.id) || (q.kind && w.kind != *q.kind)) continue;
      if (q.after_id && w.id <= *q.after_id) continue;
      if (q.payload_filter &&
          !sql::json_value_contains(json(fmt::format(R"({{"topic":"{}"}})", w.topic)), *q.payload_filter))
        continue;
      match.push_back(w.id);
    }
    std::sort(match.begin(), match.end());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(q.limit, match.size()));
    if (q.newest) return Ids(match.end() - static_cast<std::ptrdiff_t>(n), match.end());
    return Ids(match.begin(), match.begin() + static_cast<std::ptrdiff_t>(n));
  }

  static Ids ids_of(const std::vector<AtomHit>& hits) {
    Ids out;
    for (const AtomHit& h : hits) out.push_back(h.id);
    return out;
  }
};

TEST_F(SealedPages, WalksPastTheFirstPageAsTheModel) {
  struct Case {
    const char* kind;  // none: every kind
    const char* topic;  // none: no payload filter
    std::uint64_t limit;
    bool newest;
    bool after_middle;  // after_id: the id of the middle atom written
  };
  const Case cases[] = {
      // More matches wanted than the newest page of the kind holds.
      {"k", "rare", 30, true, false},
      {"k", "rare", ~0ull, true, false},
      {"k", "rare", 8, false, false},
      {"k", "rare", 8, false, true},
      {"k", "rare", 8, true, true},
      {"k", nullptr, 5, true, false},
      {"k", nullptr, 4500, true, false},
      {"k", nullptr, 4500, false, false},
      {"k", nullptr, 6, false, true},
      {"other", nullptr, ~0ull, false, false},
      {nullptr, "rare", 12, true, false},
      {"k", "rare", 0, true, false},
      {"k", "none", 3, true, false},
  };
  MemoryMaintenance maintenance(f.db);
  const std::int64_t middle = written[written.size() / 2].id;
  for (const Case& c : cases) {
    FetchQuery q;
    if (c.kind) q.kind = c.kind;
    if (c.topic) q.payload_filter = json(fmt::format(R"({{"topic":"{}"}})", c.topic));
    q.limit = c.limit;
    q.newest = c.newest;
    if (c.after_middle) q.after_id = middle;
    const std::string label = fmt::format("{} {} limit {}{}{}", c.kind ? c.kind : "-", c.topic ? c.topic : "-",
                                          c.limit, c.newest ? " newest" : "", c.after_middle ? " after" : "");
    for (const std::string region : {"vault", "safe"}) {
      const Ids want = model(region, q);
      EXPECT_EQ(ids_of(mem_take(engine->fetch(region, q))), want) << region << " " << label;
      EXPECT_EQ(ids_of(mem_take(maintenance.fetch(region, q))), want) << region << " model-free " << label;
    }
  }
}

TEST_F(SealedPages, FetchLastSkipsDestroyedKeys) {
  // Each newest atom of the kind loses its key in turn: fetch_last answers
  // the next older one with a usable key.
  for (int round = 0; round < 3; ++round) {
    FetchQuery newest;
    newest.kind = "k";
    newest.limit = 1;
    newest.newest = true;
    const Ids want = model("vault", newest);
    ASSERT_EQ(want.size(), 1u);
    const std::optional<AtomHit> last = mem_take(engine->fetch_last("vault", "k"));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->id, want.front());
    destroy_key(last->id);
  }
}

}  // namespace
}  // namespace viduvurar::memory
