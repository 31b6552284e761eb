/*
 * Sends one JSON POST through libcurl and turns what came back into a parsed value or an LlmError.
 * post_json checks and copies the headers, then runs a blocking transfer during which libcurl
 * calls on_header, on_body and on_progress, which share one Exchange on post_json's stack. The
 * header and progress callbacks stamp the phase marks against which the progress callback measures
 * its limits, while the body callback gathers bytes up to a cap. After the transfer, the status
 * recorded in the Exchange decides first which kind of result is given; libcurl's code only
 * refines it.
 */
#include "llm/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/secret.hpp"
#include "llm/decimal.hpp"
#include "llm/reply_json.hpp"
#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::llm {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Comparing a with max - b detects the overflow without performing the addition, so the sum
  // cannot wrap.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t seconds_to_ms(std::uint64_t s) noexcept {
  return s > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : s * 1000;
}

// libcurl's millisecond options take a long; 0 means "no limit" there, so a
// limit is at least 1 ms, and larger ones are clamped to the largest long.
long curl_ms(std::uint64_t ms) noexcept {
  if (ms == 0) return 1;
  if (ms > static_cast<std::uint64_t>(LONG_MAX)) return LONG_MAX;
  return static_cast<long>(ms);
}

// libcurl's global state is set up once per process, on first use.
const char* curl_global_failure() {
  // call_once makes concurrent first callers wait until the set-up has finished. The code is kept,
  // so a failed set-up is reported to later calls as well and is not tried again.
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK ? nullptr : curl_easy_strerror(code);
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating NUL of its list, so the test on c keeps a NUL byte from
  // passing as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Header names compare without regard to case. Only A-Z is folded, so the locale has no influence
// and other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The header list handed to libcurl: every line is wiped before it is freed,
// since lines carry keys.
class HeaderList {
 public:
  HeaderList() = default;
  // A copy would wipe and free the same list a second time.
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* p = list_; p; p = p->next)
      if (p->data) secure_zero(p->data, std::strlen(p->data));
    curl_slist_free_all(list_);
  }

  // False when libcurl could not take the line.
  bool add(std::string_view name, std::string_view value) {
    // "name: value", or "name;" for an empty value (libcurl drops "name:").
    const std::size_t len = name.size() + (value.empty() ? 1 : 2 + value.size());
    // curl_slist_append makes its own copy, so this buffer is temporary. The extra byte holds the
    // NUL that libcurl needs: for "a" and "bc", len is 1 + 2 + 2 = 5 ("a: bc") and the buffer is 6
    // bytes.
    SecretBytes line(len + 1);
    char* p = reinterpret_cast<char*>(line.data());
    std::memcpy(p, name.data(), name.size());
    if (value.empty()) {
      p[name.size()] = ';';
    } else {
      p[name.size()] = ':';
      p[name.size() + 1] = ' ';
      std::memcpy(p + name.size() + 2, value.data(), value.size());
    }
    p[len] = '\0';
    curl_slist* next = curl_slist_append(list_, p);
    // A failed append leaves the old list intact and still owned by list_, so the destructor can
    // wipe and free it.
    if (!next) return false;
    list_ = next;
    return true;
  }

  curl_slist* get() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What one exchange has seen so far: the phase marks of the watchdog, the
// final status and its "retry-after", and the body bytes.
struct Exchange {
  const HttpAgent* agent = nullptr;
  CURL* handle = nullptr;
  Clock::time_point start;
  // Length of the body in bytes; the upload counts as finished once libcurl's sent count reaches
  // it.
  curl_off_t request_size = 0;

  // This flag and head_done each guard the time point declared after them, which means nothing
  // until the flag is set.
  bool request_out = false;
  Clock::time_point request_out_at;
  bool head_done = false;
  Clock::time_point head_done_at;
  const char* expired = nullptr;  // the phase the watchdog ended
  std::uint64_t expired_after_ms = 0;

  int line_status = 0;   // status of the head being read (1xx heads come first)
  int final_status = 0;  // the first status of 200 or more, once its line arrived
  bool retry_after_seen = false;
  std::string retry_after;

  std::string body;
  bool too_large = false;
};

std::uint64_t elapsed_ms(Clock::time_point since, Clock::time_point now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// The watchdog: a nonzero return makes libcurl abort the transfer. The marks tell which phase is
// running, and the time since that phase began is held against its limit. Limits are noticed only
// when libcurl calls back, so a phase can overrun slightly.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& x = *static_cast<Exchange*>(data);
  const Clock::time_point now = Clock::now();
  auto expire = [&](const char* phase, std::uint64_t limit) {
    x.expired = phase;
    x.expired_after_ms = limit;
    return 1;
  };
  if (!x.request_out) {
    curl_off_t pretransfer_us = 0;
    if (curl_easy_getinfo(x.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) != CURLE_OK || pretransfer_us <= 0)
      return 0;  // still connecting: libcurl's connection limit applies
    // Once the whole body is out, control falls through to the head check in the same call with
    // zero time elapsed, so a head limit of 0 expires at once.
    if (ulnow >= x.request_size) {
      x.request_out = true;
      x.request_out_at = now;
    } else {
      const Clock::time_point connected = x.start + std::chrono::microseconds(pretransfer_us);
      // connected is derived from libcurl's own timing and may lie slightly after now. Testing the
      // order first keeps a negative difference from becoming a huge unsigned one in elapsed_ms.
      if (now > connected && elapsed_ms(connected, now) >= x.agent->send_request_ms)
        return expire("sending the request", x.agent->send_request_ms);
      return 0;
    }
  }
  if (!x.head_done) {
    if (elapsed_ms(x.request_out_at, now) >= x.agent->response_head_ms)
      return expire("waiting for the response head", x.agent->response_head_ms);
    return 0;
  }
  if (elapsed_ms(x.head_done_at, now) >= x.agent->response_body_ms)
    return expire("reading the response body", x.agent->response_body_ms);
  return 0;
}

// Receives one header line per call, status lines and the blank line after each head included. The
// data is not NUL-terminated, hence the view with a length. Returning anything but n would make
// libcurl fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 200"
    int status = 0;
    const std::size_t sp = line.find(' ');
    // Three characters must follow the space. In "HTTP/2 200" the space is at index 6, so the
    // digits are at 7 to 9 and build up 2, 20, 200. A non-digit gives 0, which is not taken as a
    // final status.
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
    }
    x.line_status = status;
    // An interim head such as 100 fails this test and leaves final_status at 0; its blank line
    // does not end the head phase either.
    if (status >= 200 && x.final_status == 0) {
      x.final_status = status;
      if (!x.request_out) {  // a server may answer before it has read everything
        // Ends the sending phase early, so on_progress goes on with the head limit instead of the
        // upload limit.
        x.request_out = true;
        x.request_out_at = Clock::now();
      }
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (x.line_status >= 200 && !x.head_done) {
      x.head_done = true;
      x.head_done_at = Clock::now();
    }
    return n;
  }
  // Only the first such header counts, and none from an interim head. The raw text is kept here;
  // parse_retry_after judges it after the transfer.
  if (x.line_status >= 200 && !x.retry_after_seen) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequal(line.substr(0, colon), "retry-after")) {
      std::string_view value = line.substr(colon + 1);
      if (value.ends_with("\r\n")) value.remove_suffix(2);
      else if (value.ends_with("\n")) value.remove_suffix(1);
      x.retry_after_seen = true;
      x.retry_after.assign(value);
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The check comes before the append, so the stored body cannot grow past the cap; a body of
  // exactly kMaxResponseBody bytes is still accepted.
  if (x.body.size() + n > kMaxResponseBody) {
    x.too_large = true;
    return 0;  // fails the transfer with a write error
  }
  x.body.append(data, n);
  return n;
}

// Why the transfer failed, in words: the watchdog's phase, the body limit, or
// libcurl's own description.
std::string failure_text(const Exchange& x, CURLcode rc, const char* errbuf) {
  // Our own reasons come first, because after a callback has stopped the transfer libcurl would
  // only report an abort or a write error.
  if (x.expired) return fmt::format("timed out after {} ms {}", x.expired_after_ms, x.expired);
  if (x.too_large) return fmt::format("response body exceeds {} bytes", kMaxResponseBody);
  if (errbuf[0]) return errbuf;
  return curl_easy_strerror(rc);
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

// With t = 120 the call gets 180,000 ms, sending 60,000 ms, and head and body 120,000 ms each;
// with t = 40 sending still gets 30,000 ms, since t / 2 is only 20. Head and body together may
// take 2t, so for larger t the whole-call limit can strike before a phase limit does.
HttpAgent build_http_agent(std::uint64_t t) noexcept {
  HttpAgent a;
  a.whole_call_ms = seconds_to_ms(saturating_add(t, 60));
  a.connect_ms = 15'000;
  a.send_request_ms = seconds_to_ms(t / 2 > 30 ? t / 2 : 30);
  a.response_head_ms = seconds_to_ms(t);
  a.response_body_ms = seconds_to_ms(t);
  return a;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept {
  // Each byte is checked before trimming, so a control or non-ASCII byte rejects the value even at
  // its edges.
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u <= 0x7E) || u == '\t')) return std::nullopt;
  }
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_ws(value.back())) value.remove_suffix(1);
  return parse_plus_u64(value);
}

std::string http_error_body(std::string_view bytes) {
  std::string text;
  // The counting below relies on valid UTF-8, so broken input is repaired first.
  if (sql::is_valid_utf8(bytes)) text.assign(bytes);
  else sql::append_utf8_lossy(text, bytes);
  // Cut after 500 scalar values: count the bytes that start a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of character 501, so i is a character boundary and exactly 500
    // whole characters stay. A text of just 500 never gets here and keeps its end without dots.
    if (chars == kMaxErrorBodyChars) {
      text.resize(i);
      text += "...";
      return text;
    }
    ++chars;
  }
  return text;
}

std::string request_body_text(const sql::JsonValue& body) {
  // Without a cancellation token the writer cannot fail.
  return sql::render_json(body, true).value();
}

Result<sql::JsonValue, LlmError> post_json(const HttpAgent& agent, std::string_view url,
                                           const std::vector<HttpHeader>& headers, const sql::JsonValue& body) {
  if (const char* failure = curl_global_failure()) return Err{LlmError::transport(failure)};

  // Declared before easy and so destroyed after it: libcurl does not copy the list, which must
  // stay valid while the handle uses it.
  HeaderList list;
  bool has_content_type = false;
  for (const HttpHeader& h : headers) {
    if (h.name.empty()) return Err{LlmError::transport("a request header has an empty name")};
    for (char c : h.name)
      if (!is_token_char(static_cast<unsigned char>(c)))
        return Err{LlmError::transport("a request header name holds a character that is not allowed there")};
    // A line break would end the header line early and start another, and a NUL would cut the C
    // string short. The message gives the header's name but not its value.
    for (char c : h.value)
      if (c == '\r' || c == '\n' || c == '\0')
        return Err{LlmError::transport(
            fmt::format("the value of request header {} holds a line break or NUL byte", h.name))};
    if (ascii_iequal(h.name, "content-type")) has_content_type = true;
    if (!list.add(h.name, h.value)) return Err{LlmError::transport("out of memory building the request headers")};
  }
  if (!has_content_type && !list.add("content-type", "application/json; charset=utf-8"))
    return Err{LlmError::transport("out of memory building the request headers")};

  const std::string text = request_body_text(body);
  const std::string url_text(url);

  EasyHandle easy;
  if (!easy.h) return Err{LlmError::transport("could not create an HTTP handle")};
  CURL* h = easy.h;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  Exchange x;
  x.agent = &agent;
  x.handle = h;
  x.request_size = static_cast<curl_off_t>(text.size());

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "viduvurar");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_ms(agent.whole_call_ms));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_ms(agent.connect_ms));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the bytes, so text must stay alive and unchanged
  // until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, x.request_size);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Progress calls are off by default; without this line on_progress would not run and its three
  // phase limits would not apply.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  if (const CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url_text.c_str()); rc != CURLE_OK)
    return Err{LlmError::transport(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)))};

  // Taken right before the transfer, since on_progress adds libcurl's time from the start of the
  // transfer to it.
  x.start = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const bool failed = rc != CURLE_OK || x.expired || x.too_large;

  if (x.final_status == 0) {
    return Err{LlmError::transport(failed ? failure_text(x, rc, errbuf) : std::string("no response status"))};
  }
  if (x.final_status >= 200 && x.final_status <= 299) {
    // A partial body is not parsed, because a cut text can still be valid JSON: 123 cut short
    // reads as 12.
    if (failed) return Err{LlmError::backend("malformed response body: " + failure_text(x, rc, errbuf))};
    auto value = read_reply_json(x.body);
    if (!value.ok()) return Err{LlmError::backend("malformed response body: " + value.error())};
    return std::move(value).value();
  }
  // Status and retry-after come with the head, so they are reported even when reading the body
  // failed.
  const std::optional<std::uint64_t> retry_after =
      x.retry_after_seen ? parse_retry_after(x.retry_after) : std::nullopt;
  std::string text_body = failed ? std::string("<no body>") : http_error_body(x.body);
  return Err{LlmError::http(static_cast<std::uint16_t>(x.final_status), std::move(text_body), retry_after)};
}

}  // namespace viduvurar::llm
