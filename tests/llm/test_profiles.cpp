// Wire profiles: the digests over endpoint and wire defaults, and what each
// client hands over.
#include <gtest/gtest.h>

#include "llm/claude_client.hpp"
#include "llm/factory.hpp"
#include "llm/mock_client.hpp"
#include "llm/openai_client.hpp"
#include "llm/wire_profile.hpp"

namespace viduvurar::llm {
namespace {

// Fills in only the four members set here and leaves the rest at their defaults, so the tests
// below also fix what those defaults contribute to the profile.
OpenAiSettings chat_settings(std::string provider, std::string base_url) {
  OpenAiSettings s;
  s.provider = std::move(provider);
  s.model = std::string("m");
  s.base_url = std::move(base_url);
  s.api_key = SecretBytes::from("sk-test-SECRET");
  return s;
}

TEST(ClientIdentity, EndpointTrimsOnlyTrailingSlashes) {
  // One set of wire defaults for all calls, so that any difference comes from the address.
  const WireDefaults d = {{"wire", "x"}};
  const WireProfile none = client_identity("p", "http://h/v1", d);
  EXPECT_EQ(client_identity("p", "http://h/v1/", d), none);
  EXPECT_EQ(client_identity("p", "http://h/v1///", d), none);
  // The space ends the address, so the slash before it is not trailing and stays. Letter case is
  // not folded either.
  EXPECT_NE(client_identity("p", "http://h/v1/ ", d).endpoint_digest, none.endpoint_digest);
  EXPECT_NE(client_identity("p", "http://h/V1", d).endpoint_digest, none.endpoint_digest);
  EXPECT_EQ(none.endpoint_digest.size(), 64u);
  // The digest is 64 lowercase hex digits.
  EXPECT_EQ(none.endpoint_digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(none.endpoint_digest, none.wire_digest);
}

TEST(ClientIdentity, WireDigestSeesOrderAndFieldBounds) {
  const WireProfile base = client_identity("p", "e", {{"a", "1"}, {"b", "2"}});
  // The defaults are hashed in the order given, so a client that lists them in another order gets
  // another digest.
  EXPECT_NE(client_identity("p", "e", {{"b", "2"}, {"a", "1"}}).wire_digest, base.wire_digest);
  // Both pairs run together as "abc". The digests can differ only if the boundary between name and
  // value is hashed as well.
  EXPECT_NE(client_identity("p", "e", {{"ab", "c"}}).wire_digest, client_identity("p", "e", {{"a", "bc"}}).wire_digest);
  // No defaults at all and one pair of empty strings must also stay apart.
  EXPECT_NE(client_identity("p", "e", {}).wire_digest, client_identity("p", "e", {{"", ""}}).wire_digest);
  // The provider name is a separate member of the profile and does not enter the wire digest.
  EXPECT_EQ(client_identity("q", "e", {{"a", "1"}, {"b", "2"}}).wire_digest, base.wire_digest);
}

TEST(ClientIdentity, ChatClientsDifferOnlyInProvider) {
  // Two providers at the same address with the same settings share both digests; only the provider
  // member tells their profiles apart.
  const WireProfile openai = OpenAiClient(chat_settings("openai", "http://127.0.0.1:9/v1")).wire_profile();
  const WireProfile gemini = OpenAiClient(chat_settings("gemini", "http://127.0.0.1:9/v1")).wire_profile();
  EXPECT_EQ(openai.provider, "openai");
  EXPECT_EQ(gemini.provider, "gemini");
  EXPECT_EQ(openai.endpoint_digest, gemini.endpoint_digest);
  EXPECT_EQ(openai.wire_digest, gemini.wire_digest);
  // The profile is the identity over the configured base URL and the listed defaults.
  OpenAiSettings s = chat_settings("openai", "http://127.0.0.1:9/v1//");
  // Trailing slashes in the settings do not matter, as the client's profile trims them like
  // client_identity does.
  EXPECT_EQ(OpenAiClient(chat_settings("openai", "http://127.0.0.1:9/v1//")).wire_profile(), openai);
  EXPECT_EQ(openai, client_identity("openai", "http://127.0.0.1:9/v1",
                                    {{"wire", "openai-chat-completions-v2"},
                                     {"max_tokens_field", "max_tokens"},
                                     {"reasoning_effort", "<none>"},
                                     {"structured_outputs", "unsupported"}}));
  s.reasoning_effort_profile = true;
  s.strict_schema = true;
  s.fixed_reasoning_effort = "high";
  s.token_field = "max_completion_tokens";
  EXPECT_EQ(chat_wire_defaults(s), (WireDefaults{{"wire", "openai-chat-completions-v3"},
                                                 {"max_tokens_field", "max_completion_tokens"},
                                                 {"reasoning_effort", "high"},
                                                 {"request_effort", "reasoning-effort-low-medium-high-v1"},
                                                 {"structured_outputs", "strict-json-schema-v1"}}));
  // Moves the settings away, so this has to stay the last use of s.
  EXPECT_NE(OpenAiClient(std::move(s)).wire_profile().wire_digest, openai.wire_digest);
}

TEST(ClientIdentity, ClaudeProfileNamesTheServiceAddress) {
  const ClaudeClient c("claude-sonnet-4-5", SecretBytes::from("sk-test-SECRET"));
  // Built for a local address and with another key, yet its profile equals that of the plain
  // client: the digest is taken over the service address, and neither the key nor the address
  // actually used enters it.
  const ClaudeClient at = ClaudeClient::at_address("claude-sonnet-4-5", SecretBytes::from("k2"), "http://127.0.0.1:1");
  EXPECT_EQ(c.wire_profile(), at.wire_profile());
  EXPECT_EQ(c.wire_profile(), client_identity("claude", "https://api.anthropic.com/v1/messages",
                                              {{"wire", "anthropic-messages-v2"},
                                               {"anthropic-version", "2023-06-01"},
                                               {"default_max_tokens", "4096"},
                                               {"structured_outputs", "json-schema-output-config-v1"}}));
  EXPECT_TRUE(c.supports_strict_schema());
  EXPECT_EQ(c.model_id(), "claude-sonnet-4-5");
}

TEST(ClientIdentity, InProcessClientsShareOneProfile) {
  // Model name and script differ, but neither is part of the in-process profile.
  const MockClient a("a", {});
  const MockClient b("b", {CompletionResponse{}});
  EXPECT_EQ(a.wire_profile(), b.wire_profile());
  EXPECT_EQ(a.wire_profile(), in_process_profile());
  EXPECT_EQ(in_process_profile(),
            client_identity("in-process", "in-process://llm-client", {{"wire", "completion-request-v1"}}));
  EXPECT_EQ(in_process_profile().provider, "in-process");
  EXPECT_FALSE(a.supports_strict_schema());
}

}  // namespace
}  // namespace viduvurar::llm
