// Region rows, region metadata and re-embed marks, shape table names.
#include <gtest/gtest.h>

#include "memory/region_row.hpp"
#include "memory/schema.hpp"

namespace viduvurar::memory {
namespace {

using V = sql::Value;

// Builds a row in the column order the parser expects, from index 0 for the id to index 6 for the
// key generation. The loop goes over pointers because the elements of an initializer list are
// const and could not be moved from.
std::vector<V> row(V id, V dim, V metric, V model, V encrypted, V slot, V gen) {
  std::vector<V> out;
  for (V* v : {&id, &dim, &metric, &model, &encrypted, &slot, &gen}) out.push_back(std::move(*v));
  return out;
}

// A row that parses. The tests change single columns of a copy, so a refusal can be traced to the
// column changed.
std::vector<V> good() {
  return row(V::integer(3), V::integer(384), V::text("cosine"), V::text("m"), V::integer(1), V::integer(5),
             V::integer(9));
}

TEST(RegionRows, Parses) {
  const RegionRow r = *parse_region_row(good());
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(r.embedding_dim, 384);
  EXPECT_EQ(r.embedding_metric, Metric::Cosine);
  EXPECT_EQ(r.model_id, "m");
  EXPECT_TRUE(r.encrypted);
  EXPECT_EQ(r.rsk_slot, 5u);
  EXPECT_EQ(r.rsk_gen, 9u);

  std::vector<V> edge = good();
  // Reading accepts a dimension of 0, although creating a region requires at least 1.
  edge[1] = V::integer(0);
  // The largest 32-bit unsigned value, the last slot number that fits.
  edge[5] = V::integer(4294967295LL);
  // A null generation is valid and gives an empty optional.
  edge[6] = V::null();
  // Extra columns after the seventh are ignored, while a shorter row is refused.
  edge.push_back(V::text("ignored"));
  const RegionRow e = *parse_region_row(edge);
  EXPECT_EQ(e.embedding_dim, 0);
  EXPECT_EQ(e.rsk_slot, 4294967295u);
  EXPECT_FALSE(e.rsk_gen);
}

TEST(RegionRows, Refusals) {
  struct Case {
    int column;
    V value;
    const char* error;
  };
  // Types are checked strictly: a real 4.0 or a text "1" is not taken as an integer. The numbers
  // sit just outside their ranges, such as 65536 for the dimension and 4294967296 for the slot.
  const Case cases[] = {
      {0, V::text("1"), "expected integer, got Text(\"1\")"},
      {0, V::integer(-1), "stored region id -1 is out of range"},
      {1, V::real(4), "expected integer, got Real(4.0)"},
      {1, V::integer(65536), "stored embedding_dim out of range"},
      {1, V::integer(-1), "stored embedding_dim out of range"},
      {2, V::integer(1), "expected text, got Integer(1)"},
      {2, V::text("COSINE"), "unknown stored metric 'COSINE'"},
      {3, V::null(), "expected text, got Null"},
      {4, V::integer(2), "stored encrypted must be INTEGER 0 or 1, got Integer(2)"},
      {4, V::text("1"), "stored encrypted must be INTEGER 0 or 1, got Text(\"1\")"},
      {5, V::integer(4294967296LL), "rsk_slot out of range"},
      {5, V::integer(-1), "rsk_slot out of range"},
      {5, V::text("x"), "expected integer rsk_slot, got Text(\"x\")"},
      {6, V::integer(-1), "key generation out of range"},
      {6, V::real(1), "expected integer key generation, got Real(1.0)"},
  };
  for (const Case& c : cases) {
    std::vector<V> r = good();
    r[c.column] = c.value;
    auto parsed = parse_region_row(r);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  std::vector<V> short_row = good();
  // Cuts off the key generation. Even a column that may be null has to be present.
  short_row.resize(6);
  EXPECT_EQ(parse_region_row(short_row).error().message(), "region row has 6 columns, expected 7");
}

TEST(RegionRows, Metadata) {
  // Absent metadata reads as an empty object, so callers need no case of their own for NULL.
  EXPECT_TRUE(parse_region_metadata(std::nullopt)->members().empty());
  EXPECT_EQ(parse_region_metadata(std::string("[1]")).error().message(),
            "memory region metadata must be a JSON object");
  EXPECT_EQ(parse_region_metadata(std::string("5")).error().message(), "memory region metadata must be a JSON object");
  // Only the prefix is compared, as the JSON parser's own detail follows it.
  EXPECT_TRUE(parse_region_metadata(std::string("{\"a\"")).error().message().starts_with(
      "memory region metadata is malformed JSON: "));
}

// The arguments are pasted in as raw JSON, so a string has to bring its quotes: "\"m\"" is a
// string, 5 a number. The extra member "other" shows that foreign members do not disturb a mark.
std::string mark_text(std::string_view model, std::string_view dim, std::string_view metric, std::string_view done,
                      std::string_view phase) {
  return fmt::format(
      R"({{"other":true,"reembed_to_model":{},"reembed_to_dim":{},"reembed_to_metric":{},"reembed_done_through":{},"reembed_phase":{}}})",
      model, dim, metric, done, phase);
}

TEST(RegionRows, ReembedMarks) {
  // Metadata without any of the mark's members means no mark, which is a success with an empty
  // value.
  for (const char* none : {"{}", "{\"x\":1}"}) {
    EXPECT_FALSE(*parse_reembed_mark(std::string(none), 1)) << none;
  }
  EXPECT_FALSE(*parse_reembed_mark(std::nullopt, 1));
  // The progress may be 0, the lowest value allowed.
  const auto ok = parse_reembed_mark(mark_text("\"m2\"", "384", "\"l2\"", "0", "\"repair\""), 1);
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_EQ((*ok)->to_model, "m2");
  EXPECT_EQ((*ok)->to_dim, 384);
  EXPECT_EQ((*ok)->to_metric, "l2");
  EXPECT_EQ((*ok)->done_through, 0);
  EXPECT_EQ((*ok)->phase, ReembedPhase::Repair);

  struct Case {
    // The name of the member that the error must report.
    std::string text;
    const char* key;
  };
  // After the first case, each text has one bad or missing member. 384.0 is refused although it
  // equals an integer, 9223372036854775808 is one more than a signed 64-bit integer holds, and
  // metric and phase names are case-sensitive.
  const Case cases[] = {
      {R"({"reembed_phase":"vectors"})", "reembed_to_model"},
      {mark_text("\"\"", "384", "\"l2\"", "0", "\"vectors\""), "reembed_to_model"},
      {mark_text("5", "384", "\"l2\"", "0", "\"vectors\""), "reembed_to_model"},
      {mark_text("\"m\"", "384.0", "\"l2\"", "0", "\"vectors\""), "reembed_to_dim"},
      {mark_text("\"m\"", "-1", "\"l2\"", "0", "\"vectors\""), "reembed_to_dim"},
      {mark_text("\"m\"", "0", "\"l2\"", "0", "\"vectors\""), "reembed_to_dim"},
      {mark_text("\"m\"", "65536", "\"l2\"", "0", "\"vectors\""), "reembed_to_dim"},
      {mark_text("\"m\"", "\"384\"", "\"l2\"", "0", "\"vectors\""), "reembed_to_dim"},
      {mark_text("\"m\"", "384", "\"Cosine\"", "0", "\"vectors\""), "reembed_to_metric"},
      {mark_text("\"m\"", "384", "\"l2\"", "-1", "\"vectors\""), "reembed_done_through"},
      {mark_text("\"m\"", "384", "\"l2\"", "1.5", "\"vectors\""), "reembed_done_through"},
      {mark_text("\"m\"", "384", "\"l2\"", "9223372036854775808", "\"vectors\""), "reembed_done_through"},
      {mark_text("\"m\"", "384", "\"l2\"", "0", "\"Vectors\""), "reembed_phase"},
      {R"({"reembed_to_model":"m","reembed_to_dim":4,"reembed_to_metric":"l2","reembed_done_through":0})",
       "reembed_phase"},
  };
  for (const Case& c : cases) {
    // The region id, 7 here, serves to name the region in the message.
    EXPECT_EQ(parse_reembed_mark(c.text, 7).error().message(),
              fmt::format("memory region 7 has an incomplete or invalid re-embed mark ({})", c.key))
        << c.text;
  }
}

TEST(RegionRows, ShapeTableNames) {
  EXPECT_EQ(atoms_table_name(1536, Metric::Inner, true), "memory_atoms_d1536_inner_enc");
  EXPECT_EQ(atoms_table_name(384, Metric::Cosine, false), "memory_atoms_d384_cosine");
  // Parsing takes names of encrypted tables and gives back the metric.
  EXPECT_EQ(parse_atoms_table_name("memory_atoms_d1536_inner_enc"), Metric::Inner);
  EXPECT_EQ(parse_atoms_table_name("memory_atoms_d4_l2_enc"), Metric::L2);
  EXPECT_EQ(parse_atoms_table_name("memory_atoms_d65535_cosine_enc"), Metric::Cosine);
  // A name has to be exactly what atoms_table_name would write: no sign, no leading zero, no
  // capitals, a dimension up to 65535 and the "_enc" ending. A dimension too long for an integer
  // is refused as well, not wrapped round.
  for (const char* refused :
       {"memory_atoms_d1536_inner", "memory_atoms_d+4_l2_enc", "memory_atoms_d04_l2_enc", "memory_atoms_d65536_l2_enc",
        "memory_atoms_d4_L2_enc", "memory_atoms_d_l2_enc", "memory_atoms_d4l2_enc", "memory_atoms_d4_enc",
        "memory_atoms_d4__enc", "memory_atoms_d99999999999999999999_l2_enc", "Memory_atoms_d4_l2_enc", "", "_enc"}) {
    EXPECT_FALSE(parse_atoms_table_name(refused)) << refused;
  }
}

}  // namespace
}  // namespace viduvurar::memory
