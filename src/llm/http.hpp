// The one HTTP exchange of every networked language-model client: a single
// blocking POST of a JSON body, turned into the parsed JSON answer or one
// LlmError. No retry, no streaming, no connection reuse (one fresh easy
// handle and connection per call), no redirects followed.
//
// Phases and their limits (an HttpAgent holds them, from the client's time-out
// t in seconds; all arithmetic saturates):
//
//   whole call            t + 60 s     libcurl's own limit
//   connection with TLS   15 s         libcurl's own limit
//   sending the request   max(30, t/2) s  from connected until the body is out
//   response head         t s          from the request being out until the head ends
//   response body         t s          from the head's end until the body ends
//
// The last three are kept by a watchdog in libcurl's progress callback, with
// phase marks from the read, header and write callbacks. t = 0 means what it
// says (zero-second head and body phases); libcurl is never handed a 0,
// which would mean "no limit".
//
// Outcome by what arrived, not by libcurl's code:
// - nothing usable before a final status line: Transport, libcurl's own
//   description (or the watchdog's);
// - a 2xx status: the body (at most 10,485,760 bytes, counted as it
//   arrives) must be one JSON value with only white space after it, else
//   Backend "malformed response body: {}";
// - another status (3xx included: redirects are not followed, which would
//   send the key to wherever Location points): Http with the status, the
//   body as text (invalid UTF-8 replaced by U+FFFD; "<no body>" when it could
//   not be read whole), cut to 500 characters plus "...", and retry_after
//   from the first "retry-after" header when it is a plain number of seconds.
//
// Only http and https URLs are fetched. A header name that is not an HTTP
// token, or a value holding CR, LF or NUL, is Transport before anything is
// sent. Header values are treated as secrets: the list handed to libcurl is
// wiped before it is freed and no value appears in any error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "llm/completion.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::llm {

// The time-outs of one client's calls, in milliseconds.
struct HttpAgent {
  std::uint64_t whole_call_ms = 0;
  std::uint64_t connect_ms = 0;
  std::uint64_t send_request_ms = 0;
  std::uint64_t response_head_ms = 0;
  std::uint64_t response_body_ms = 0;
  bool operator==(const HttpAgent&) const = default;
};

// The agent for a time-out of t seconds.
HttpAgent build_http_agent(std::uint64_t t_secs) noexcept;

// A request header. The value may be a secret: it is a view of memory the
// caller owns (a SecretBytes for keys).
struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBodyChars = 500;

// Posts `body` (written as pretty JSON) and returns the answer's JSON value.
Result<sql::JsonValue, LlmError> post_json(const HttpAgent& agent, std::string_view url,
                                           const std::vector<HttpHeader>& headers, const sql::JsonValue& body);

// The seconds of a "retry-after" value: visible ASCII or tabs only, trimmed,
// "+"? digits fitting u64; anything else (the date form, "1.5") is none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept;

// An error body as kept in Http: invalid UTF-8 replaced by U+FFFD, more
// than 500 characters cut to 500 plus "...".
std::string http_error_body(std::string_view bytes);

// The pretty JSON text of a request body (two-space indent, sorted keys).
std::string request_body_text(const sql::JsonValue& body);

}  // namespace viduvurar::llm
