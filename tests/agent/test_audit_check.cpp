// Audit records: the hash preimage, the payload and its strict reading.
#include <gtest/gtest.h>

#include "agent/graph/audit_check.hpp"
#include "json_support.hpp"

namespace viduvurar::agent {
namespace {

using sql::compact_json;
using testing::json;

// Pins the audit record's hash, its verdict rule and its JSON form to literal values, so a change
// in any of them shows up here. Records come from make, which derives the verdict, then go through
// check_hash and audit_payload, and decode_check_record turns the payload back into a record.
// first_record is the shared starting point, with its timestamp fixed at 0.
CoInstantiationCheck first_record() {
  CoInstantiationCheck c = CoInstantiationCheck::make("a", 1, 2, true, true, 0, 5);
  c.timestamp_micros = 0;
  return c;
}

TEST(AuditCheck, HashesOfTheTwoReferenceRecords) {
  CoInstantiationCheck a = first_record();
  EXPECT_EQ(a.verdict, CheckVerdict::Pass);
  EXPECT_EQ(check_hash(a), "7c26bd45bd0ce392cfc2962d02af1cf54b27ea140e058ab85277215d2e78b827");
  CoInstantiationCheck b = CoInstantiationCheck::make("b", 1, 2, true, false, 0, 5);
  // One false flag is enough for a violation, although the drift of 0 is within the bound of 5.
  EXPECT_EQ(b.verdict, CheckVerdict::Violation);
  // Links the second record to the first, and is set before hashing because the expected value
  // belongs to the linked record.
  b.prev_hash = check_hash(a);
  EXPECT_EQ(check_hash(b), "bfffe80e2fc3f2f77fce1964c351de43cd3951301d81ed13039a742168f8a103");
  // this_hash is not part of its own preimage.
  b.this_hash = "anything";
  EXPECT_EQ(check_hash(b), "bfffe80e2fc3f2f77fce1964c351de43cd3951301d81ed13039a742168f8a103");
}

TEST(AuditCheck, VerdictIsDerivedInOrder) {
  // The failed flag wins although a drift of 9 also exceeds the bound of 0.
  EXPECT_EQ(CoInstantiationCheck::make("x", 1, 2, false, true, 9, 0).verdict, CheckVerdict::Violation);
  // Drift starts above the bound: 6 against 5 is drift, while 5 against 5 in the next case still
  // passes.
  EXPECT_EQ(CoInstantiationCheck::make("x", 1, 2, true, true, 6, 5).verdict, CheckVerdict::Drift);
  EXPECT_EQ(CoInstantiationCheck::make("x", 1, 2, true, true, 5, 5).verdict, CheckVerdict::Pass);
}

TEST(AuditCheck, PayloadIsKeyOrderedAndReadsBack) {
  CoInstantiationCheck c = first_record();
  c.timestamp_micros = 1700000000000000;
  // Filled in before the payload is built, so the text and the record read back both carry it.
  c.this_hash = check_hash(c);
  EXPECT_EQ(compact_json(audit_payload(c)),
            R"({"action_id":"a","constraints_satisfied":true,"drift_bound":5,"drift_count":0,"goal_ref":1,)"
            R"("has_provenance":true,"prev_hash":"","self_model_ref":2,"this_hash":")" +
                c.this_hash + R"(","timestamp_micros":1700000000000000,"verdict":"pass","version":1})");
  auto back = decode_check_record(audit_payload(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

TEST(AuditCheck, ReadingIsStrictForRequiredMembersOnly) {
  struct Case {
    const char* payload;
    const char* error;  // null: decodes
  };
  // The failing cases each break a required member: absent, 1.0 where an integer is needed, or a
  // verdict in the wrong letter case. An array has no members, so the first required one is
  // reported. The last case has valid required members and spoils optional ones.
  const Case cases[] = {
      {R"({"goal_ref":1,"self_model_ref":2,"verdict":"pass"})",
       "malformed audit payload: missing string 'action_id'"},
      {R"({"action_id":"a","goal_ref":1.0,"self_model_ref":2,"verdict":"pass"})",
       "malformed audit payload: missing integer 'goal_ref'"},
      {R"({"action_id":"a","goal_ref":1,"verdict":"pass"})",
       "malformed audit payload: missing integer 'self_model_ref'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2})",
       "malformed audit payload: missing string 'verdict'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"Pass"})",
       "malformed audit payload: unknown verdict 'Pass'"},
      {R"([1,2])", "malformed audit payload: missing string 'action_id'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"drift","version":4294967296,)"
       R"("drift_count":-1,"has_provenance":1,"prev_hash":5,"timestamp_micros":"7"})",
       nullptr},
  };
  for (const Case& c : cases) {
    auto r = decode_check_record(json(c.payload));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.payload;
      // Optional members of the wrong type or range read as zero, false or empty instead of
      // failing: 4294967296 is one past the largest 32-bit value, and -1 is no valid count.
      EXPECT_EQ(r->version, 0u);
      EXPECT_EQ(r->drift_count, 0u);
      EXPECT_FALSE(r->has_provenance);
      EXPECT_EQ(r->prev_hash, "");
      EXPECT_EQ(r->timestamp_micros, 0u);
      // The stored verdict is kept as written: it stays drift although the count was read as 0.
      EXPECT_EQ(r->verdict, CheckVerdict::Drift);
    }
  }
}

}  // namespace
}  // namespace viduvurar::agent
