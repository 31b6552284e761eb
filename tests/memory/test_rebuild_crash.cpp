// The similar_to web rebuilt after a re-embedding, under SIGKILL. The parent
// brings a region to the repair phase of a re-embedding (the new vectors and
// provenance stored, every web still the one of the old vectors) and keeps a
// copy repaired without interruption. A child then runs the repair
// (tests/tools/memory_crash_child.cpp, workload "reembed") and is killed
// after a random number of its commits. At each next open the file passes
// its integrity check, the repair mark still stands unless the repair
// finished, no mark lacks its edge, explicit edges are untouched, and every
// source's web (its policy and managed edges) is whole: either the old one
// or the one the uninterrupted repair left, the rebuilt ones being those of
// the lowest source ids (the rebuild walks the policies by id, one
// transaction each, and starts again from the lowest when resumed).
// Finishing the repair afterwards leaves exactly what the uninterrupted one
// left, and a re-embedding called again has nothing to do. A second pair of
// tests kills the whole re-embedding from its start: until the repair
// begins every web is the old one, and every atom sits in exactly one of
// the two shape tables.
// MEMORY_CRASH_KILLS sets the number of kills of each test (default 6).
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "crash_support.hpp"
#include "memory/mock_models.hpp"
#include "memory/recall.hpp"
#include "memory_support.hpp"

namespace viduvurar::memory {
namespace {

using testing::CrashChild;
using testing::mem_take;

constexpr int kAtoms = 300;
constexpr int kPolicies = 260;  // two pages of the rebuild

// Debug-rendered rows of a query.
std::vector<std::vector<std::string>> rows(const std::shared_ptr<storage::Database>& db, std::string_view sql) {
  auto c = mem_take(open_connection(db));
  const QueryResult r = mem_take(query(*c, sql));
  std::vector<std::vector<std::string>> out;
  for (const auto& row : r.rows) {
    std::vector<std::string> line;
    for (const sql::Value& v : row) line.push_back(sql::debug_string(v));
    out.push_back(std::move(line));
  }
  return out;
}

std::int64_t id_of(const std::string& rendered) {  // "Integer(17)"
  return std::stoll(rendered.substr(rendered.find('(') + 1));
}

// One source's web: its policy (empty when it has none) and its managed
// edges as (destination, weight).
struct Web {
  std::string policy;
  std::set<std::pair<std::string, std::string>> managed;
  bool operator==(const Web&) const = default;
};

struct Store {
  std::map<std::string, Web> webs;             // by source id
  std::set<std::vector<std::string>> other;    // every edge no mark names
  std::size_t orphan_marks = 0;                // marks without their edge
  std::string metadata;                        // the region's, "Null" when none
  std::string dim;                             // the region's recorded dimension
  std::vector<std::string> atoms;              // the ids of both shape tables, in order
};

Store snapshot(const std::shared_ptr<storage::Database>& db) {
  Store s;
  for (const auto& r : rows(db, "SELECT src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM "
                                "memory_similarity_policies")) {
    s.webs[r[0]].policy = r[1] + " " + r[2] + " " + r[3];
  }
  std::set<std::pair<std::string, std::string>> marks;
  for (const auto& r : rows(db, "SELECT src_id, dst_id FROM memory_similarity_edges")) marks.insert({r[0], r[1]});
  for (const auto& r : rows(db, "SELECT src_id, dst_id, kind, weight FROM memory_edges")) {
    if (r[2] == "Text(\"similar_to\")" && marks.erase({r[0], r[1]})) {
      s.webs[r[0]].managed.insert({r[1], r[3]});
    } else {
      s.other.insert(r);
    }
  }
  s.orphan_marks = marks.size();
  const auto region = rows(db, "SELECT CAST(metadata AS TEXT), embedding_dim, encrypted FROM memory_regions WHERE "
                                "name = 'web'").at(0);
  s.metadata = region[0];
  s.dim = region[1];
  const std::string suffix = region[2] == "Integer(1)" ? "_enc" : "";
  auto c = mem_take(open_connection(db));
  for (const char* dim : {"8", "16"}) {
    const std::string table = fmt::format("memory_atoms_d{}_cosine{}", dim, suffix);
    if (!c->table_schema(table)) continue;
    for (const auto& r : rows(db, fmt::format("SELECT id FROM {}", table))) s.atoms.push_back(r[0]);
  }
  std::sort(s.atoms.begin(), s.atoms.end(), [](const std::string& a, const std::string& b) {
    return id_of(a) < id_of(b);
  });
  return s;
}

Web web_of(const Store& s, const std::string& src) {
  auto it = s.webs.find(src);
  return it == s.webs.end() ? Web{} : it->second;
}

// Trips a token when the re-embedding tells the listeners that the region
// changed, which it does after storing the new provenance: the repair phase
// then stops at its first test of the token, leaving its mark.
class TripOnNotice final : public storage::RegionListener {
 public:
  explicit TripOnNotice(CancelTokenRef token) : token_(std::move(token)) {}
  storage::ListenerResult region_forgotten(std::uint64_t) override {
    token_->cancel();
    return nullptr;
  }

 private:
  CancelTokenRef token_;
};

storage::DatabaseBuilder quick_builder(const std::filesystem::path& path) {
  storage::DatabaseBuilder b = testing::crash_builder(path);
  b.sync_mode(storage::SyncMode::Off);
  return b;
}

// A region "web" of 300 atoms with 260 policies, some kind-filtered, an
// explicit similar_to edge and a causes edge, ten sources expired (so the
// rebuild drops their policies); with `from_repair`, stopped at the start
// of the repair of its re-embedding to MockEmbedder(16).
void prepare(const std::filesystem::path& path, bool encrypted, bool from_repair) {
  ASSERT_NO_FATAL_FAILURE(testing::create_crash_database(path, true));
  auto db = testing_support::take(storage::open_database(quick_builder(path)));
  auto engine = mem_take(MemoryEngine::open(db));
  auto mock8 = std::make_shared<MockEmbedder>(8);
  mem_take(encrypted ? engine->create_encrypted_region("web", mock8) : engine->create_region("web", mock8));
  static const char* const words[] = {"apple", "river", "stone", "cloud", "ember", "frost", "grain", "harbor",
                                      "island", "jungle", "kettle", "lantern", "meadow", "needle", "orchid",
                                      "pepper", "quartz", "ribbon", "saddle", "timber"};
  std::mt19937_64 rng(42);
  std::vector<NewAtom> batch;
  for (int i = 0; i < kAtoms; ++i) {
    std::string text = fmt::format("atom{}", i);
    for (int w = 0; w < 3; ++w) text += fmt::format(" {}", words[rng() % std::size(words)]);
    batch.push_back(NewAtom::make(i % 7 == 0 ? "note" : "fact", std::move(text)));
  }
  const std::vector<std::int64_t> ids = mem_take(engine->remember_batch("web", std::move(batch)));
  for (int i = 0; i < kPolicies; ++i) mem_take(engine->evolve("web", ids[i], 3, 2.0f));
  testing::mem_take(engine->link("web", ids[1], ids[290], 0.25f, EdgeKind::SimilarTo));
  testing::mem_take(engine->link("web", ids[2], ids[291], 1.0f, EdgeKind::Causes));
  {
    auto c = mem_take(open_connection(db));
    mem_take(execute(*c, fmt::format("UPDATE memory_similarity_policies SET kinds = CAST('[\"note\"]' AS JSONB) "
                                     "WHERE src_id % 15 = 0")));
  }

  if (from_repair) {
    auto token = std::make_shared<CancelToken>();
    auto listener = std::make_shared<TripOnNotice>(token);
    db->add_region_listener(listener);
    db->set_cancel_token(token);
    auto stopped = engine->reembed_region("web", std::make_shared<MockEmbedder>(16));
    db->set_cancel_token(nullptr);
    ASSERT_FALSE(stopped.ok());
    ASSERT_EQ(stopped.error().message(), "the operation was cancelled");
  }
  auto c = mem_take(open_connection(db));
  mem_take(execute(*c, fmt::format("UPDATE memory_atoms_d{}_cosine{} SET expires_at = 1 WHERE id IN ({})",
                                   from_repair ? 16 : 8, encrypted ? "_enc" : "",
                                   fmt::join(std::vector<std::int64_t>(ids.begin() + 100, ids.begin() + 110), ", "))));
}

// The repair run to its end on this process.
ReembedReport finish(const std::filesystem::path& path) {
  auto db = testing_support::take(storage::open_database(quick_builder(path)));
  auto engine = mem_take(MemoryEngine::open(db));
  return mem_take(engine->reembed_region("web", std::make_shared<MockEmbedder>(16)));
}

void check_file(const std::shared_ptr<storage::Database>& db) {
  const storage::IntegrityReport report = testing_support::take(db->integrity_check(true));
  EXPECT_TRUE(report.ok()) << report.error_count() << " integrity findings";
}

void reembed_under_kills(bool encrypted, bool from_repair) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  const auto path = dir / "run" / "web.vdb";
  const auto log = dir / "child.log";
  prepare(path, encrypted, from_repair);
  if (::testing::Test::HasFatalFailure()) return;

  Store old, expected;
  {
    auto db = testing_support::take(storage::open_database(testing::crash_builder(path)));
    old = snapshot(db);
  }
  if (from_repair) {
    ASSERT_NE(old.metadata.find("repair"), std::string::npos) << old.metadata;
  } else {
    ASSERT_EQ(old.metadata, "Null");
  }
  std::filesystem::copy(dir / "run", dir / "reference", std::filesystem::copy_options::recursive);
  const ReembedReport uninterrupted = finish(dir / "reference" / "web.vdb");
  {
    auto db = testing_support::take(storage::open_database(testing::crash_builder(dir / "reference" / "web.vdb")));
    expected = snapshot(db);
  }
  EXPECT_EQ(expected.metadata, "Null");
  EXPECT_EQ(expected.webs.size(), static_cast<std::size_t>(kPolicies - 10));
  EXPECT_GT(uninterrupted.similarity_edges_rewoven, 0u);
  std::set<std::string> sources;
  std::size_t changed = 0;
  for (const auto& [src, web] : old.webs) sources.insert(src);
  for (const auto& src : sources) changed += web_of(old, src) == web_of(expected, src) ? 0 : 1;
  EXPECT_GT(changed, sources.size() / 2) << "the new vectors should move most webs";
  EXPECT_EQ(expected.other, old.other);

  std::mt19937_64 rng(std::random_device{}());
  bool finished = false;
  std::size_t torn_runs = 0;  // kills that left some webs rebuilt and some not
  const int kills = testing::crash_kills(6);
  for (int kill = 0; kill < kills && !finished; ++kill) {
    // The vectors phase commits a page of 256 atoms at a time.
    const std::size_t target = rng() % (from_repair ? kPolicies : kPolicies + 4);
    {
      CrashChild child(path, "reembed", std::to_string(kill), log);
      child.run_until(
          [&](const std::vector<std::string>& lines) {
            std::size_t commits = 0;
            for (const std::string& line : lines) {
              if (line.rfind("done", 0) == 0) return true;
              if (line.rfind("commit", 0) == 0) ++commits;
            }
            return commits >= target;
          },
          60'000);
      const int status = child.kill_and_reap();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself: " << testing_support::read_file(log);
      for (const std::string& line : child.lines()) finished = finished || line.rfind("done", 0) == 0;
    }

    auto db = testing_support::take(storage::open_database(testing::crash_builder(path)));
    check_file(db);
    const Store now = snapshot(db);
    EXPECT_EQ(now.orphan_marks, 0u);
    EXPECT_EQ(now.other, old.other) << "explicit edges are never touched";
    EXPECT_EQ(now.atoms, old.atoms) << "every atom in one shape table, under its own id";
    const bool repairing = now.metadata.find("repair") != std::string::npos;
    if (now.metadata == "Null" && (from_repair || now.dim != old.dim)) {
      finished = true;
    } else if (from_repair) {
      EXPECT_EQ(now.metadata, old.metadata) << "the repair mark stands until the rebuild is through";
    } else if (!repairing) {
      EXPECT_EQ(now.webs, old.webs) << "webs change in the repair only; metadata " << now.metadata;
    }
    std::optional<std::int64_t> last_rebuilt, first_old;
    for (const auto& src : sources) {
      const Web got = web_of(now, src), before = web_of(old, src), after = web_of(expected, src);
      if (before == after) {
        EXPECT_EQ(got, before) << "source " << src;
      } else if (got == after) {
        last_rebuilt = std::max(last_rebuilt.value_or(id_of(src)), id_of(src));
      } else if (got == before) {
        first_old = std::min(first_old.value_or(id_of(src)), id_of(src));
      } else {
        ADD_FAILURE() << "source " << src << " has a web that is neither the old nor the rebuilt one";
      }
    }
    if (last_rebuilt && first_old) {
      ++torn_runs;
      EXPECT_LT(*last_rebuilt, *first_old) << "webs are rebuilt in source id order";
    }
    if (finished) {
      EXPECT_FALSE(first_old) << "a finished repair rebuilt every web";
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(finished || kills < 4 || torn_runs > 0) << "no kill landed inside the rebuild";

  // Finished here, the store is what the uninterrupted repair left.
  if (!finished) finish(path);
  auto db = testing_support::take(storage::open_database(testing::crash_builder(path)));
  check_file(db);
  const Store done = snapshot(db);
  EXPECT_EQ(done.metadata, "Null");
  EXPECT_EQ(done.webs, expected.webs);
  EXPECT_EQ(done.dim, expected.dim);
  EXPECT_EQ(done.atoms, expected.atoms);
  EXPECT_EQ(done.other, expected.other);
  EXPECT_EQ(done.orphan_marks, 0u);
  auto engine = mem_take(MemoryEngine::open(db));
  const ReembedReport again = mem_take(engine->reembed_region("web", std::make_shared<MockEmbedder>(16)));
  EXPECT_EQ(again.atoms_migrated + again.similarity_edges_rewoven + again.similarity_edges_cleared, 0u);
  MEM_OK(engine->attach_existing_region("web", std::make_shared<MockEmbedder>(16), nullptr, false));
  RecallQuery q(3);
  q.text = "apple river";
  EXPECT_EQ(mem_take(engine->recall("web", std::move(q))).size(), 3u);
}

TEST(MemoryCrash, SimilarityRebuildUnderKills) {
  REQUIRE_ANN();
  reembed_under_kills(false, true);
}

TEST(MemoryCrash, SealedSimilarityRebuildUnderKills) { reembed_under_kills(true, true); }

TEST(MemoryCrash, ReembeddingUnderKills) {
  REQUIRE_ANN();
  reembed_under_kills(false, false);
}

TEST(MemoryCrash, SealedReembeddingUnderKills) { reembed_under_kills(true, false); }

}  // namespace
}  // namespace viduvurar::memory
