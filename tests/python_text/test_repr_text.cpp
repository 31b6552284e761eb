// The printed forms of the module's result classes: quoted texts, booleans,
// optionals, shortest and fixed 32-bit float texts, and the memory classes'
// repr lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "python/binding/repr_text.hpp"
#include "python/memory/result_text.hpp"

namespace viduvurar::python {
namespace {

// Compares the text that the quoting, float and repr functions return with exact literals. The
// first three tests check the building blocks by themselves: quoting with escapes, the shortest
// float form and the form with a set number of decimals. The last test checks whole repr lines in
// which those forms meet, with quoted names, an importance of four decimals and a relevance in the
// shortest form inside Some(...). The tests share no state, so they can run in any order.
TEST(QuotedText, EscapesAndNonPrintables) {
  const struct {
    // A std::string, because one case holds a zero byte: it is built with an explicit length of 5,
    // which keeps the x after that byte.
    std::string in;
    // Some literals below are split after a hex escape, since such an escape takes in every hex
    // digit that follows: unsplit, the b of "byte" would become part of \xff.
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // é € print
      {"\xe2\x80\x8b", "\"\\u{200b}\""},                             // zero-width space: a format character
      {"a\xe2\x80\xa8"
       "b",
       "\"a\\u{2028}b\""},                // line separator
      {"\xc2\xa0", "\"\\u{a0}\""},        // no-break space
      {"\xee\x80\x80", "\"\\u{e000}\""},  // private use
      {"bad\xff"
       "byte",
       "\"bad\\u{ff}byte\""},  // not UTF-8
      {"\xcc\x81"
       "a\xcc\x81",
       "\"\\u{301}a\xcc\x81\""},  // a leading combining mark is escaped
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << c.in;
}

// The cases sit on both sides of the switch to exponent form: 1e-4 still prints as 0.0001 but 1e-5
// as 1e-5, and 9.999999e15 is written out while 1e16 is not. Whole numbers in the plain form keep
// a ".0".
TEST(FloatText, ShortestRoundTrip) {
  const struct {
    float in;
    const char* out;
  } cases[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {0.8125f, "0.8125"},
      {-2.5f, "-2.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1e-4f, "0.0001"},
      {1e-5f, "1e-5"},
      {1.5e16f, "1.5e16"},
      {1e16f, "1e16"},
      {123456.0f, "123456.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {16777216.0f, "16777216.0"},
      {9.999999e15f, "9999999000000000.0"},
  };
  // Comparing texts is what tells 0.0 from -0.0, because the two floats are equal to each other.
  for (const auto& c : cases) EXPECT_EQ(shortest_f32(c.in), c.out) << c.in;
  EXPECT_EQ(shortest_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(shortest_f32(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(shortest_f32(-std::numeric_limits<float>::infinity()), "-inf");
  // Every shortest text reads back as the same float.
  for (float f : {0.1f, 0.3f, 1.0f / 3.0f, 2.0f / 3.0f, 1e-7f, 7e20f, 0.00012345f}) {
    // Exact equality is meant here: a text with too few digits could read back as a neighbouring
    // float.
    EXPECT_EQ(std::stof(shortest_f32(f)), f) << shortest_f32(f);
  }
}

TEST(FloatText, FixedDecimals) {
  EXPECT_EQ(fixed_f32(0.5f, 4), "0.5000");
  EXPECT_EQ(fixed_f32(0.1f, 4), "0.1000");
  EXPECT_EQ(fixed_f32(0.00005f, 4), "0.0000");  // the float is a little below the half
  EXPECT_EQ(fixed_f32(0.125f, 2), "0.12");      // exactly half: to even
  EXPECT_EQ(fixed_f32(-1.0f, 4), "-1.0000");
  // Non-finite values ignore the number of decimals and print as they do in the shortest form.
  EXPECT_EQ(fixed_f32(std::numeric_limits<float>::quiet_NaN(), 4), "NaN");
  EXPECT_EQ(fixed_f32(-std::numeric_limits<float>::infinity(), 4), "-inf");
}

TEST(ResultRepr, MemoryClasses) {
  EXPECT_EQ(atom_hit_repr(7, "fact", 0.5f, std::nullopt),
            "AtomHit(id=7, kind=\"fact\", importance=0.5000, relevance=None)");
  // The same 1.0 appears in both float forms here, so exchanging the two formatters would show.
  // The quote inside the kind is escaped.
  EXPECT_EQ(atom_hit_repr(7, "a\"b", 1.0f, 1.0f),
            "AtomHit(id=7, kind=\"a\\\"b\", importance=1.0000, relevance=Some(1.0))");
  EXPECT_EQ(atom_hit_repr(-3, "k", 0.0f, 0.8125f),
            "AtomHit(id=-3, kind=\"k\", importance=0.0000, relevance=Some(0.8125))");
  EXPECT_EQ(atom_hit_repr(1, "k", 0.0f, 1e-5f),
            "AtomHit(id=1, kind=\"k\", importance=0.0000, relevance=Some(1e-5))");
  EXPECT_EQ(remember_outcome_repr(7, true), "RememberOutcome(id=7, inserted=true)");
  EXPECT_EQ(remember_outcome_repr(7, false), "RememberOutcome(id=7, inserted=false)");
  // The class name is an argument and is printed without quotes, so one function serves both
  // region classes.
  EXPECT_EQ(region_repr("RegionIdentity", "notes", 4, "cosine", false, "mock-fnv1a-bow-v1"),
            "RegionIdentity(name=\"notes\", dim=4, metric=\"cosine\", encrypted=false, "
            "model_id=\"mock-fnv1a-bow-v1\")");
  EXPECT_EQ(region_repr("MemoryRegionInfo", "x", 65535, "l2", true, "m\n"),
            "MemoryRegionInfo(name=\"x\", dim=65535, metric=\"l2\", encrypted=true, model_id=\"m\\n\")");
  EXPECT_EQ(inventory_repr("p", 3, std::nullopt),
            "MemoryRegionInventory(region=\"p\", live_atoms=Some(3), unavailable=None)");
  // The single quotes stay as they are; only the double quote needs an escape inside the quoted
  // text.
  EXPECT_EQ(inventory_repr("x", std::nullopt, std::string("gone 'x'")),
            "MemoryRegionInventory(region=\"x\", live_atoms=None, unavailable=Some(\"gone 'x'\"))");
  EXPECT_EQ(reembed_report_repr(5, "m2", true, 3, 1),
            "ReembedReport(atoms_migrated=5, model_id=\"m2\", ann_rebuilt=true, similarity_edges_rewoven=3, "
            "similarity_edges_cleared=1)");
  EXPECT_EQ(erasure_receipt_repr(false, 0, 1),
            "ErasureReceipt(cryptographic_erasure=false, erased_count=0, rows_deleted=1)");
  EXPECT_EQ(slot_erasure_repr(4, 9, 1, 2), "SlotErasure(slot=4, atom_id=9, old_gen=1, new_gen=2)");
  // The verdict is printed bare, unlike the quoted strings in the lines above.
  EXPECT_EQ(attestation_repr(3, "tampered"), "AtomAttestation(atom_id=3, verdict=tampered)");
}

}  // namespace
}  // namespace viduvurar::python
