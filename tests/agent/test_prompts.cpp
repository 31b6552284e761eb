// The prompt library: shipped texts and their digests, overrides, ids.
#include <gtest/gtest.h>

#include "agent/agent/prompts.hpp"

namespace viduvurar::agent {
namespace {

// Pins the shipped texts by length, so an accidental edit that adds or drops a character fails
// here. The acceptance critic has no size because its full text is compared in a test of its own.
TEST(Prompts, ShippedTextsHaveTheirFixedSizes) {
  EXPECT_EQ(shipped_prompt(PromptId::Planner).size(), 533u);
  EXPECT_EQ(shipped_prompt(PromptId::Execute).size(), 89u);
  EXPECT_EQ(shipped_prompt(PromptId::Reflect).size(), 93u);
  EXPECT_EQ(shipped_prompt(PromptId::ConstraintCritic).size(), 84u);
  EXPECT_EQ(shipped_prompt(PromptId::Proposer).size(), 354u);
  for (PromptId id : {PromptId::Planner, PromptId::Execute, PromptId::Reflect, PromptId::ConstraintCritic,
                      PromptId::AcceptanceCritic, PromptId::Proposer}) {
    // back() needs a text that is not empty. A trailing newline would also change the digest.
    EXPECT_NE(shipped_prompt(id).back(), '\n') << prompt_id_name(id);
  }
}

// A library without overrides falls back to the shipped text as version 1. The digest covers that
// text, so an intended change to the planner prompt means updating this value too.
TEST(Prompts, ResolvingTheShippedPlannerGivesTheRecordedDigest) {
  const PromptLibrary lib;
  const ResolvedPrompt r = lib.resolve(PromptId::Planner);
  EXPECT_EQ(r.version, 1u);
  EXPECT_FALSE(r.overridden);
  EXPECT_EQ(r.text, shipped_prompt(PromptId::Planner));
  EXPECT_EQ(r.digest, "a79574152162d966a9678db872fac029f7f08d7817cda601a3ca778936d4fa80");
}

TEST(Prompts, AcceptanceCriticNamesOneBuildToolAndItsSummaryLine) {
  // Adjacent literals are joined by the compiler, so the line breaks mean nothing, but the spaces
  // at the ends of the pieces are part of the text.
  const std::string expected =
      "You are a strict acceptance critic. Decide whether the gathered evidence shows the goal's acceptance "
      "criteria are met, then call verdict with satisfied set accordingly. When the goal is verified by "
      "running "
      "tests, treat the criteria as met only if the agent's most recent test run reports success (for ctest: "
      "exit "
      "code 0 and a \"100% tests passed\" line with 0 failed). If the evidence is missing, stale, or shows "
      "any "
      "failure, set satisfied false.";
  const ResolvedPrompt r = PromptLibrary().resolve(PromptId::AcceptanceCritic);
  EXPECT_EQ(r.text, expected);
  EXPECT_EQ(r.digest, blake3_hex(expected));
}

// An override counts because it is set, not because it is newer or has content: version 0 with an
// empty text still replaces the shipped version 1.
TEST(Prompts, OverridesWinWhateverTheirVersionAndResolveCopies) {
  PromptLibrary lib;
  lib.set(PromptId::Execute, 0, "");
  lib.set(PromptId::Reflect, 7, "think");
  ResolvedPrompt empty = lib.resolve(PromptId::Execute);
  EXPECT_TRUE(empty.overridden);
  EXPECT_EQ(empty.version, 0u);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.digest,
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");  // BLAKE3 of no bytes
  const ResolvedPrompt think = lib.resolve(PromptId::Reflect);
  // Replacing the override after resolving must not alter the earlier result, which keeps its own
  // copy of text and version.
  lib.set(PromptId::Reflect, 8, "changed");
  EXPECT_EQ(think.text, "think");
  EXPECT_EQ(think.version, 7u);
  EXPECT_EQ(lib.resolve(PromptId::Reflect).text, "changed");
  EXPECT_FALSE(lib.resolve(PromptId::Planner).overridden);
}

// Ids are matched as written: other case, a trailing space and the empty string are refused, and
// the error repeats the input and lists the valid ids.
TEST(Prompts, IdsParseExactly) {
  EXPECT_EQ(parse_prompt_id("acceptance_critic").value(), PromptId::AcceptanceCritic);
  for (const char* text : {"Planner", "planner ", "", "critic"}) {
    auto r = parse_prompt_id(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), std::string("unknown prompt id '") + text +
                             "' (planner|execute|reflect|constraint_critic|acceptance_critic|proposer)");
  }
}

}  // namespace
}  // namespace viduvurar::agent
