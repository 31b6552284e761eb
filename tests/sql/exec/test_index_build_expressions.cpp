// Bulk index builds prepared by the execution layer: the index's key
// expressions and predicate compiled once (prepare_index_build) give every
// row the entries, and every failing row the error, that the stored
// expressions evaluated by name give (catalog::build_index alone).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/catalog/index_build.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/index/index_build_expressions.hpp"
#include "../catalog/catalog_fixture.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

sql::ByteBuffer key_of(std::int64_t id) {
  sql::ByteBuffer out;
  sql::encode_key_value(Value::integer(id), out);
  return out;
}

// One row's outcome: its entries' bytes in order, or the error message.
struct RowEntries {
  std::vector<sql::ByteBuffer> bytes;
  std::string error;
  bool operator==(const RowEntries&) const = default;
};

class IndexBuildExpressions : public catalog::testing::CatalogTest {
 protected:
  // t(id, a, s, c): NULLs in every column, c = 0 on row 4.
  void SetUp() override {
    CatalogTest::SetUp();
    ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT, c INTEGER)"}), "");
    const std::vector<std::vector<Value>> rows = {
        {Value::integer(3), Value::text("Ab"), Value::integer(10)},
        {Value(), Value::text("cd"), Value::integer(5)},
        {Value::integer(-4), Value(), Value()},
        {Value::integer(7), Value::text("AB"), Value::integer(0)},
        {Value::integer(12), Value::text("Ef"), Value::integer(-20)},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      records_.emplace_back();
      sql::encode_row_record(rows[i], records_.back());
    }
  }

  sql::IndexSchema index(const char* name, std::vector<const char*> parts, const char* predicate, bool unique) {
    const sql::TableSchema& t = catalog_.tables.at("t");
    sql::IndexSchema ix;
    ix.name = name;
    ix.unique = unique;
    for (const char* part : parts) {
      sql::IndexKeyPart p;
      if (const auto* col = catalog::find_column(t.columns, part)) {
        p.column = col->position;
      } else {
        p.expr = *catalog::parse_stored_expr(part);
        p.sql = part;
      }
      ix.key_parts.push_back(std::move(p));
    }
    if (predicate != nullptr) {
      ix.predicate = *catalog::parse_stored_expr(predicate);
      ix.predicate_sql = predicate;
    }
    return ix;
  }

  std::vector<RowEntries> entries(const catalog::IndexBuildInput& in) {
    std::vector<RowEntries> out;
    std::vector<Value> row, pk;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      catalog::IndexEntries got;
      RowEntries r;
      auto done = catalog::index_row_entries(in, key_of(static_cast<std::int64_t>(i + 1)), records_[i], row, pk, got);
      if (!done.ok()) r.error = done.error().message();
      for (const catalog::BTreeEntries::Entry e : got.btree) {
        r.bytes.emplace_back(e.key.begin(), e.key.end());
        r.bytes.emplace_back(e.value.begin(), e.value.end());
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<sql::ByteBuffer> records_;
};

TEST_F(IndexBuildExpressions, CompiledBuildGivesTheStoredExpressionsEntriesAndErrors) {
  const sql::TableSchema& t = catalog_.tables.at("t");
  struct Case {
    sql::IndexSchema index;
    bool compiled;   // the build carries compiled expressions
    int failing_row;  // 1-based; 0 when every row builds
  };
  const Case cases[] = {
      {index("e", {"a % 5", "lower(s)"}, nullptr, false), true, 0},
      {index("p", {"c"}, "a > 0", false), true, 0},
      {index("pe", {"s", "a * 2"}, "c IS NOT NULL AND s <> 'x'", true), true, 0},
      {index("d", {"100 / c"}, nullptr, false), true, 4},
      {index("dp", {"a"}, "100 / c > 1", false), true, 4},
      {index("u", {"lower(s)"}, "c > 5", true), true, 0},
      {index("plain", {"a", "s"}, nullptr, true), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index.name);
    auto stored = catalog::build_index(t, c.index, nullptr);
    auto compiled = prepare_index_build(t, c.index, nullptr);
    ASSERT_TRUE(stored.ok() && compiled.ok());
    EXPECT_EQ(stored->exprs != nullptr, false);
    EXPECT_EQ(compiled->exprs != nullptr, c.compiled);
    const std::vector<RowEntries> want = entries(*stored);
    const std::vector<RowEntries> got = entries(*compiled);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << "row " << i + 1;
      const bool fails = static_cast<int>(i + 1) == c.failing_row;
      EXPECT_EQ(got[i].error, fails ? "division by zero" : "") << "row " << i + 1;
    }
    // A copy of the prepared input (as a materialized view's indexes are
    // kept) evaluates the same way: the programs own their index and scope.
    const catalog::IndexBuildInput copied = *compiled;
    EXPECT_EQ(entries(copied), want);
  }
}

}  // namespace
}  // namespace viduvurar::exec
