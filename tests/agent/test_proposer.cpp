// The language-model proposer: its requests and the decoding of replies.
#include <gtest/gtest.h>

#include "agent/propose/llm_proposer.hpp"
#include "json_support.hpp"

namespace viduvurar::agent {
namespace {

using sql::compact_json;
using testing::json;

// Answers every request with one reply and keeps the request.
class OneReply final : public Completer {
 public:
  explicit OneReply(llm::CompletionResponse reply) : reply_(std::move(reply)) {}
  Result<llm::CompletionResponse, ProposalError> complete(const llm::CompletionRequest& request) override {
    // Keeps a copy, so the tests can inspect a request after the call that built it has returned.
    // The index in this list is the order of the calls.
    requests.push_back(request);
    return reply_;
  }
  std::vector<llm::CompletionRequest> requests;

 private:
  llm::CompletionResponse reply_;
};

llm::CompletionResponse text(std::string content) {
  llm::CompletionResponse r;
  r.content = std::move(content);
  return r;
}

// Turns each candidate into compact JSON text, so that expectations can be written as plain
// strings.
std::vector<std::string> decoded(const llm::CompletionResponse& r) {
  std::vector<std::string> out;
  for (const auto& v : decode_candidates(r)) out.push_back(compact_json(v));
  return out;
}

// Each archive string must be JSON. The two numbers given to each entry are fixed, as the tests
// here look only at the artifacts.
ProposalContext context(std::vector<std::string> archive = {}) {
  ProposalContext c;
  c.goal.prompt = "find x";
  for (const std::string& a : archive) c.archive.push_back(ArchiveEntry{json(a), 1, 0.5});
  c.prompt = PromptLibrary().resolve(PromptId::Proposer);
  return c;
}

// Candidates are taken from the JSON found in the reply's text, with prose around it allowed.
// Replies that hold nothing usable give an empty list, not an error.
TEST(ProposerDecoding, TextReplies) {
  using V = std::vector<std::string>;
  struct Case {
    std::string content;
    V expected;
  };
  // An object with "candidates" as its sole key is unwrapped; with a second key it is itself the
  // candidate. Brackets inside strings do not count, so the quoted one before [7] is skipped. In
  // "[1,2,] [3]" the first array is malformed and the later one is not tried. Bare numbers and
  // strings are no candidates, though they may be elements of an array. The 100000 nested brackets
  // check that deep input gives an empty list.
  const Case cases[] = {
      {R"(see [{"a":1},{"b":2}] ok)", V{R"({"a":1})", R"({"b":2})"}},
      {R"({"candidates":[1,2]})", V{"1", "2"}},
      {R"({"candidates":[1,2],"other":3})", V{R"({"candidates":[1,2],"other":3})"}},
      {R"({"candidates":{"a":1}})", V{R"({"a":1})"}},
      {R"({"s":"]"})", V{R"({"s":"]"})"}},
      {R"(x "[" [7])", V{"7"}},
      {"  \u3000[1]\n", V{"1"}},
      {"[1,2,] [3]", V{}},
      {"[", V{}},
      {"no brackets", V{}},
      {R"("a string")", V{}},
      {"42", V{}},
      {"[]", V{}},
      {std::string(100000, '[') + std::string(100000, ']'), V{}},
      {"[{]}", V{}},
  };
  // Cutting the label to 40 characters keeps a failure of the 200000-character case readable.
  for (const Case& c : cases) EXPECT_EQ(decoded(text(c.content)), c.expected) << c.content.substr(0, 40);
}

// With tool calls present the text is ignored. The arguments are taken in call order, and the
// tool's name is not checked, so the call to "other" counts too.
TEST(ProposerDecoding, ToolCallsWinOverText) {
  llm::CompletionResponse r = text(R"([{"ignored":true}])");
  r.tool_calls.push_back({"1", "propose", json(R"({"x":1})")});
  r.tool_calls.push_back({"2", "other", json(R"({"y":2})")});
  EXPECT_EQ(decoded(r), (std::vector<std::string>{R"({"x":1})", R"({"y":2})"}));
}

// Default options offer a single propose tool and require a tool call, so no output schema is
// sent. The reply is an empty array, which is a success with no candidates.
TEST(LlmProposer, ToolCallModeRequest) {
  LlmProposer p;
  OneReply completer(text("[]"));
  auto out = p.propose(context(), completer);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  const llm::CompletionRequest& r = completer.requests.at(0);
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].name, "propose");
  EXPECT_EQ(r.tools[0].description.size(), 99u);
  EXPECT_EQ(compact_json(r.tools[0].input_schema), R"({"type":"object"})");
  EXPECT_EQ(r.tool_choice.kind, llm::ToolChoice::Kind::Any);
  EXPECT_EQ(r.temperature, 0.9f);
  EXPECT_FALSE(r.output_schema);
  EXPECT_FALSE(r.effort);
  EXPECT_FALSE(r.seed);
  EXPECT_FALSE(r.max_tokens);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(std::get<llm::SystemMessage>(r.messages[0].body).content, shipped_prompt(PromptId::Proposer));
  EXPECT_EQ(
      std::get<llm::UserMessage>(r.messages[1].body).content,
      "Goal: find x\nBest-known artifacts (mutate or improve on these): []\nCall the propose tool once per "
      "candidate artifact.");
}

// In this mode the tool is replaced by an output schema that wraps the artifact schema in a
// "candidates" array, and the reply is unwrapped again into two proposals.
TEST(LlmProposer, PlainJsonModeRequestAndRepair) {
  LlmProposer::Options o;
  o.plain_json = true;
  o.max_tokens = 300;
  o.artifact_schema = json(R"({"type":"object","required":["x"]})");
  LlmProposer p(o);
  OneReply completer(text(R"({"candidates":[{"x":1},{"x":2}]})"));
  auto out = p.propose(context({R"({"x":0})", R"({"b":[1,2]})"}), completer);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[1].provenance, "proposed");
  const llm::CompletionRequest& r = completer.requests.at(0);
  EXPECT_TRUE(r.tools.empty());
  EXPECT_EQ(r.tool_choice.kind, llm::ToolChoice::Kind::Auto);
  EXPECT_EQ(r.effort, llm::Effort::Low);
  EXPECT_EQ(r.max_tokens, 300u);
  // Object keys come out sorted: the artifact schema was given with "type" first and appears here
  // with "required" first.
  EXPECT_EQ(
      compact_json(*r.output_schema),
      R"({"additionalProperties":false,"properties":{"candidates":{"items":{"required":["x"],"type":"object"},)"
      R"("type":"array"}},"required":["candidates"],"type":"object"})");
  // The archive is sent as one JSON array in the order given.
  EXPECT_NE(std::get<llm::UserMessage>(r.messages[1].body).content.find(R"(: [{"x":0},{"b":[1,2]}])"),
            std::string::npos);
  // Uses the same completer, so the repair request is the second one kept, at index 1. It quotes
  // the rejected candidate and the reason.
  auto repaired = p.repair(context(), RejectedCandidate{"too small", json(R"({"x":1})")}, completer);
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(
      std::get<llm::UserMessage>(completer.requests.at(1).messages[1].body).content,
      "Goal: find x\nThis candidate was REJECTED by the checker:\n{\"x\":1}\nRejection reason: too "
      "small\nFix the "
      "specific error and immediately output corrected candidate objects in the required JSON schema. Do NOT "
      "re-verify your fix - the external checker re-validates every candidate.");
}

// A failed model call must reach the caller as an error with its status and message, not as an
// empty list of candidates.
TEST(LlmProposer, CompleterErrorsPassThrough) {
  class Failing final : public Completer {
   public:
    Result<llm::CompletionResponse, ProposalError> complete(const llm::CompletionRequest&) override {
      return Err{ProposalError(llm::LlmError::http(503, "busy", std::nullopt))};
    }
  } failing;
  auto out = LlmProposer().propose(context(), failing);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "llm http 503: busy");
}

}  // namespace
}  // namespace viduvurar::agent
