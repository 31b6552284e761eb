// JSON-RPC messages: request ids, the envelope, the bounded writer and the
// framing of oversized responses.
#include <gtest/gtest.h>

#include "mcp/protocol/json_rpc.hpp"
#include "mcp_support.hpp"

namespace viduvurar::mcp {
namespace {

using sql::compact_json;
using test::json;

TEST(RequestIdTest, RecognisesIdsAndTheirCanonicalText) {
  struct Case {
    const char* id;
    std::optional<RequestId> expected;
  };
  const RequestId::Kind N = RequestId::Kind::Number, S = RequestId::Kind::String;
  // Equal numbers must give equal text whatever their spelling, so 1, 1.0 and 1e0 all become "1"
  // and 1E3 becomes "1000". Plain integers are taken up to 18446744073709551615, but a form with a
  // fraction or exponent stops at 9007199254740991, which is why 9007199254740992.0 has no id.
  const Case cases[] = {
      {"1", RequestId{N, "1"}},
      {"1.0", RequestId{N, "1"}},
      {"1e0", RequestId{N, "1"}},
      {"1E3", RequestId{N, "1000"}},
      {"-0", RequestId{N, "0"}},
      {"-0.0", RequestId{N, "0"}},
      {"-9223372036854775808", RequestId{N, "-9223372036854775808"}},
      {"18446744073709551615", RequestId{N, "18446744073709551615"}},
      {"9007199254740991.0", RequestId{N, "9007199254740991"}},
      {"-9007199254740991e0", RequestId{N, "-9007199254740991"}},
      {"\"1\"", RequestId{S, "1"}},
      {"\"\"", RequestId{S, ""}},
      {"1.5", std::nullopt},
      {"1e300", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"9007199254740992.0", std::nullopt},
      {"1e400", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(RequestId::from_value(json(c.id)), c.expected);
  }
  // The kind is part of the identity, so string "7" and number 7 must not match even though their
  // text is the same.
  EXPECT_NE(RequestId::from_value(json("\"7\"")), RequestId::from_value(json("7")));
}

TEST(JsonRpcTest, EnvelopesAreCompactWithSortedMembers) {
  // The response repeats the id as it was written: 1.0 stays 1.0 and is not reduced to the
  // canonical "1" used for comparing ids.
  EXPECT_EQ(compact_json(success_response(json("1.0"), json("{}"))), R"({"id":1.0,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(compact_json(error_response(json("null"), kParseError, "parse error: invalid JSON")),
            R"({"error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(compact_json(error_response(json("\"a\""), kServerBusy, "server is busy", json(R"({"z":1,"a":2})"))),
            R"({"error":{"code":-31998,"data":{"a":2,"z":1},"message":"server is busy"},"id":"a","jsonrpc":"2.0"})");
}

TEST(JsonRpcTest, ExtractResponseIdTakesOnlyValidIds) {
  EXPECT_EQ(compact_json(extract_response_id(json(R"({"id":"x"})"))), R"("x")");
  EXPECT_EQ(compact_json(extract_response_id(json(R"({"id":1e0})"))), "1e+0");  // echoed as read
  // An id that RequestId would not accept is answered as null, and so is a message that is not an
  // object, so an error response can still be built.
  EXPECT_EQ(compact_json(extract_response_id(json(R"({"id":1.5})"))), "null");
  EXPECT_EQ(compact_json(extract_response_id(json(R"({"id":true})"))), "null");
  EXPECT_EQ(compact_json(extract_response_id(json("[1]"))), "null");
}

TEST(JsonRpcTest, BoundedWriterEscapesAndStopsAtTheLimit) {
  const JsonValue s = JsonValue::string("\t\x01/\xc3\xa9\"\\\x7f");
  EXPECT_EQ(write_json_bounded(s, 100), std::optional<std::string>("\"\\t\\u0001/\xc3\xa9\\\"\\\\\x7f\""));
  const std::string text = R"({"a":[1,2,{"b":null}],"c":"d"})";
  // The limit is inclusive: a text of exactly that many bytes is written, and one byte less gives
  // no text rather than a cut one.
  EXPECT_EQ(write_json_bounded(json(text), text.size()), text);
  EXPECT_EQ(write_json_bounded(json(text), text.size() - 1), std::nullopt);
  // Past the 8 KiB start the buffer grows, but never past the limit.
  const JsonValue big = JsonValue::string(std::string(100000, 'x'));
  // The 100000 characters plus two quotes make 100002 bytes.
  EXPECT_EQ(write_json_bounded(big, 100002)->size(), 100002u);
  EXPECT_EQ(write_json_bounded(big, 100001), std::nullopt);
}

TEST(JsonRpcTest, FramingReplacesWhatDoesNotFit) {
  const JsonValue response = success_response(json("7"), JsonValue::string(std::string(600, 'x')));
  const std::string whole = compact_json(response);
  EXPECT_EQ(frame_response(response, whole.size()), whole);
  // One byte short is enough to replace the whole response. The error keeps id 7 and reports the
  // limit that was exceeded.
  EXPECT_EQ(frame_response(response, whole.size() - 1),
            R"({"error":{"code":-32603,"data":{"hint":"narrow the query or lower its limit","maxFrameBytes":)" +
                std::to_string(whole.size() - 1) +
                R"(},"message":"response exceeds stdio frame limit"},"id":7,"jsonrpc":"2.0"})");
  // Too small for the data: id null and no data.
  const JsonValue long_id = success_response(JsonValue::string(std::string(200, 'i')), json("0"));
  // The 200-character id alone is longer than 120 bytes, so an error that repeated it could not
  // fit.
  EXPECT_EQ(frame_response(long_id, 120),
            R"({"error":{"code":-32603,"message":"response exceeds stdio frame limit"},"id":null,"jsonrpc":"2.0"})");
  // Below that, the fixed line.
  EXPECT_EQ(kFrameFallback.size(), 98u);
  // The fixed line is returned even where it exceeds the limit: 98 bytes come back for limits of
  // 50 and 0, so a caller cannot take the result to be within its limit.
  EXPECT_EQ(frame_response(response, 50), kFrameFallback);
  EXPECT_EQ(frame_response(response, 0), kFrameFallback);
}

}  // namespace
}  // namespace viduvurar::mcp
