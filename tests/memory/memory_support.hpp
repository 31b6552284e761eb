// Shared pieces of the memory store tests: a file database with region keys
// (the cheapest key derivation), a test embedder with a fixed vector per
// text that counts its calls, and helpers that read stored rows by SQL.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "memory/engine.hpp"
#include "memory/frame.hpp"
#include "sql/connection/connection.hpp"
#include "sql/json/parse.hpp"
#include "sql/types/value.hpp"
#include "storage/db/database_support.hpp"

namespace viduvurar::memory::testing {

using storage::db_testing::create_db;
using storage::db_testing::open_db;
using testing_support::take;
using testing_support::TempDir;

// A JSON document parsed from its text (the test fails on a parse error).
inline sql::JsonValue json(std::string_view text) { return take(sql::parse_json(text)); }

// The unit vector along axis `i` of `dim` dimensions.
inline std::vector<float> axis(std::size_t i, std::size_t dim = 8) {
  std::vector<float> v(dim, 0.0f);
  v[i] = 1.0f;
  return v;
}

// dim 4 by default, cosine, "test-embed-v1"; each text's vector is fixed
// (its bytes folded into the components, plus one so no vector is zero).
class TestEmbedder final : public Embedder {
 public:
  explicit TestEmbedder(std::uint64_t dim = 4, Metric metric = Metric::Cosine, std::string model = "test-embed-v1")
      : dim_(dim), metric_(metric), model_(std::move(model)) {}

  std::uint64_t dim() const override { return dim_; }
  Metric metric() const override { return metric_; }
  std::string model_id() const override { return model_; }
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(std::span<const std::string> texts,
                                                         const CancelTokenRef& token) override {
    calls.fetch_add(1);
    if (on_call) on_call();
    if (is_cancelled(token)) return Err{EmbedError::cancelled()};
    if (fail_with) return Err{EmbedError::backend(*fail_with)};
    EmbeddingVectors out;
    for (const std::string& t : texts) out.push_back(vector_of(t));
    if (extra_vector) out.push_back(vector_of("extra"));
    if (drop_vectors > 0) out.resize(out.size() > drop_vectors ? out.size() - drop_vectors : 0);
    return out;
  }

  std::vector<float> vector_of(std::string_view text) const {
    std::vector<float> v(dim_, 1.0f);
    for (std::size_t i = 0; i < text.size(); ++i) v[i % dim_] += static_cast<unsigned char>(text[i]) / 256.0f;
    return v;
  }

  std::atomic<int> calls{0};
  std::function<void()> on_call;
  std::optional<std::string> fail_with;
  bool extra_vector = false;
  std::size_t drop_vectors = 0;

 private:
  std::uint64_t dim_;
  Metric metric_;
  std::string model_;
};

inline std::shared_ptr<TestEmbedder> embedder(std::uint64_t dim = 4, Metric metric = Metric::Cosine,
                                              std::string model = "test-embed-v1") {
  return std::make_shared<TestEmbedder>(dim, metric, std::move(model));
}

#define MEM_OK(expr)                                                         \
  do {                                                                       \
    auto&& mem_r_ = (expr);                                                  \
    ASSERT_TRUE(mem_r_.ok()) << #expr << ": " << mem_r_.error().message(); \
  } while (0)

template <class R>
auto mem_take(R&& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? std::string() : r.error().message());
  return std::move(r).value();
}

// The error text of a failed result (a success fails the test).
template <class R>
std::string error_text(R&& r) {
  if (r.ok()) {
    ADD_FAILURE() << "expected a failure";
    return "";
  }
  return r.error().message();
}

// Whether this build's SQL accepts ANN indexes, which the plaintext shape
// tables declare (asked once per process, on an in-memory database).
inline bool ann_indexes_supported() {
  static const bool supported = [] {
    storage::DatabaseBuilder b("");
    b.passphrase("pw");
    b.argon2_profile(storage::Argon2ProfileId::Iot);
    auto db = storage::create_in_memory(std::move(b));
    if (!db.ok()) return false;
    auto c = connection::Connection::open(*db);
    if (!c.ok()) return false;
    auto script = (*c)->execute_script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2) NOT NULL); "
        "CREATE INDEX t_ann ON t USING ann (v) WITH (metric = 'cosine')");
    return !script.error.has_value();
  }();
  return supported;
}

// Skips a test of plaintext regions where ANN indexes are not yet accepted.
#define REQUIRE_ANN()                                                                         \
  do {                                                                                        \
    if (!::viduvurar::memory::testing::ann_indexes_supported())                                \
      GTEST_SKIP() << "plaintext regions need CREATE INDEX ... USING ann, not accepted yet"; \
  } while (0)

// A database in a fresh directory.
struct MemoryFixture {
  TempDir dir;
  std::filesystem::path path = dir / "mem.vdb";
  std::shared_ptr<storage::Database> db;

  explicit MemoryFixture(bool region_keys = true) : db(create_db(path, "pw", region_keys)) {}

  std::shared_ptr<MemoryEngine> engine() { return mem_take(MemoryEngine::open(db)); }
  void reopen() {
    db.reset();
    db = open_db(path, "pw");
  }
  std::filesystem::path region_store() const { return storage::key_store_path(path, storage::kRegionStoreExtension); }
  std::filesystem::path atom_store() const { return storage::key_store_path(path, storage::kAtomStoreExtension); }

  // Rows of a query, each value rendered by its debug form.
  std::vector<std::vector<std::string>> rows(std::string_view sql) {
    auto c = take(connection::Connection::open(db));
    auto r = c->execute(sql, {});
    if (!r.ok()) {
      ADD_FAILURE() << sql << ": " << r.error().message();
      return {};
    }
    std::vector<std::vector<std::string>> out;
    if (const auto* q = r->rows()) {
      for (const auto& row : q->rows) {
        std::vector<std::string> line;
        for (const sql::Value& v : row) line.push_back(sql::debug_string(v));
        out.push_back(std::move(line));
      }
    }
    return out;
  }
  // The index names of a table, in catalog order (none when it is missing).
  std::vector<std::string> indexes(std::string_view table) {
    auto c = take(connection::Connection::open(db));
    std::vector<std::string> out;
    if (auto t = c->table_schema(table)) {
      for (const auto& ix : t->indexes) out.push_back(ix.name);
    }
    return out;
  }
  bool has_table(std::string_view table) {
    auto c = take(connection::Connection::open(db));
    return c->table_schema(table).has_value();
  }
  void sql(std::string_view text) {
    auto c = take(connection::Connection::open(db));
    auto r = c->execute(text, {});
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
  }
};

}  // namespace viduvurar::memory::testing
