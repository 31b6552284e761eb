// The C++ side of the language-model client benchmarks (bench/llm/run.py
// drives it and times the Python peers in the same run):
//
//   bench_llm prepare <dir>        writes the requests' texts for the peers:
//                                  chat20_body.json (the body `complete` posts),
//                                  big_canonical.json, big_hash.txt, big_chat_body.json
//   bench_llm complete <n>         n sequential `complete` calls of the
//                                  20-message request (OPENAI_BASE_URL names the server)
//   bench_llm hash <n>             request_hash of the 200-message, 50-tool request
//   bench_llm body <n>             its Chat Completions body: build and pretty text
//   bench_llm decode <file> <n>    reading a reply body as post_json does
//
// Each timing command prints {"seconds_per_op": x, "ops": n} (best of three
// rounds of n).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "llm/canonical.hpp"
#include "llm/factory.hpp"
#include "llm/http.hpp"
#include "llm/openai_client.hpp"
#include "llm/reply_json.hpp"

namespace {

using namespace viduvurar::llm;

// Repeatable text without a random generator. As 13 and 16 share no factor, any 16 words in a row
// are all different; words(1, 3) takes the indexes 7, 4 and 1 and gives "régión vector index".
// Texts of 16 words or more therefore always contain the non-ASCII word, the quotes and the line
// break, which JSON writing must handle. Seeds must not be negative, or the index could be.
std::string words(int seed, int n) {
  static const char* kWords[] = {"query", "index", "the", "page", "vector", "recall", "atom", "régión", "budget",
                                 "\"quoted\"", "line\nbreak", "tool", "of", "a", "memory", "and"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += kWords[(seed * 7 + i * 13) % 16];
  }
  return out;
}

// The digits of i are pasted into the threshold, not added: i = 102 gives limit 2, threshold
// 0.1025 and the tag "a102". Doubled braces are fmt's escape for a literal one.
JsonValue arguments(int i) {
  return read_reply_json(fmt::format(R"({{"query":"{}","limit":{},"threshold":0.{}5,"tags":["a{}","b"],"deep":{{"x":[1,2,3]}}}})",
                                     "item " + std::to_string(i), i % 50, i, i))
      .value();
}

// Odd parameters are strings and even ones numbers. A comma goes before each property but the
// first, which keeps the joined text valid JSON for the parser.
JsonValue schema(int t) {
  std::string props;
  for (int p = 0; p < 6; ++p) {
    if (p) props += ",";
    props += fmt::format(R"("p{}":{{"type":"{}","description":"parameter {} of tool {}"}})", p,
                         p % 2 ? "string" : "number", p, t);
  }
  return read_reply_json(fmt::format(R"({{"type":"object","properties":{{{}}},"required":["p0","p1"]}})", props))
      .value();
}

// One system message and 19 more, with the user at odd i and the assistant at even i, so the
// conversation ends on a user message.
CompletionRequest chat20() {
  CompletionRequest r;
  r.messages.push_back(ChatMessage::system(words(1, 40)));
  for (int i = 1; i < 20; ++i)
    r.messages.push_back(i % 2 ? ChatMessage::user(words(i, 35)) : ChatMessage::assistant(words(i, 45)));
  r.max_tokens = 512;
  r.temperature = 0.2f;
  return r;
}

// One system message and 199 more in a cycle of four: two user messages, an assistant message with
// a tool call, and the tool's answer. At i = 6 the assistant makes call_6 to tool_6; at i = 7 the
// answer names call_6 through i - 1. The last message, i = 199, is such an answer, so no call is
// left open.
CompletionRequest big() {
  CompletionRequest r;
  r.messages.push_back(ChatMessage::system(words(0, 80)));
  for (int i = 1; i < 200; ++i) {
    switch (i % 4) {
      case 0:
      case 1: r.messages.push_back(ChatMessage::user(words(i, 30))); break;
      case 2:
        r.messages.push_back(ChatMessage::assistant(words(i, 10), {ToolCall{fmt::format("call_{}", i),
                                                                            fmt::format("tool_{}", i % 50),
                                                                            arguments(i)}}));
        break;
      default: r.messages.push_back(ChatMessage::tool(fmt::format("call_{}", i - 1), words(i, 25), i % 8 == 7));
    }
  }
  // 17 and 50 share no factor, so the names cover tool_0 to tool_49 once each but out of order: 0,
  // 17, 34, 1 and so on. Each tool called in the messages is thus defined.
  for (int t = 0; t < 50; ++t)
    r.tools.push_back(ToolSpec{fmt::format("tool_{}", (t * 17) % 50), words(t, 12), schema(t)});
  r.tool_choice = ToolChoice::any();
  r.max_tokens = 1024;
  r.temperature = 0.7f;
  r.stop = {"END"};
  r.seed = 42;
  return r;
}

// Used by both prepare and body, so the text written for the peers and the timed body come from
// the same settings.
ChatBodyOptions options() { return ChatBodyOptions{"openai", "gpt-4o", "max_completion_tokens", {}, false, true}; }

// n must be at least 1. std::atol turns text that is not a number into 0; no operation then runs
// and the starting 1e300 is printed.
template <class F>
void time_ops(long n, F&& op) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) op();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s / static_cast<double>(n));
  }
  std::cout << fmt::format(R"({{"seconds_per_op": {}, "ops": {}}})", best, n) << '\n';
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns. Binary mode keeps line ends as they are.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Writes to a volatile must be carried out, so storing each result's size here keeps the timed
// work from being optimised away.
volatile std::size_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_llm prepare <dir> | complete <n> | hash <n> | body <n> | decode <file> <n>\n";
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "prepare") {
    const std::string dir = argv[2];
    write_file(dir + "/chat20_body.json", request_body_text(build_chat_body(chat20(), options()).value()));
    write_file(dir + "/big_canonical.json", canonical_request_json(big()));
    write_file(dir + "/big_hash.txt", request_hash("gpt-4o", big()));
    write_file(dir + "/big_chat_body.json", request_body_text(build_chat_body(big(), options()).value()));
    return 0;
  }
  if (cmd == "complete") {
    auto client = provider_factory("openai", "gpt-4o");
    if (!client.ok()) {
      std::cerr << client.error() << '\n';
      return 1;
    }
    const CompletionRequest request = chat20();
    // An untimed call that reports a failing setup with a readable message. The timed calls below
    // dereference their results without a check.
    auto first = (*client)->complete(request);
    if (!first.ok()) {
      std::cerr << first.error().display() << '\n';
      return 1;
    }
    time_ops(std::atol(argv[2]), [&] { g_sink = (*client)->complete(request)->content.size(); });
    return 0;
  }
  if (cmd == "hash") {
    const CompletionRequest request = big();
    time_ops(std::atol(argv[2]), [&] { g_sink = request_hash("gpt-4o", request).size(); });
    return 0;
  }
  if (cmd == "body") {
    const CompletionRequest request = big();
    // The request is built once outside the timer, while the options, the body and its text are
    // made anew in each operation.
    time_ops(std::atol(argv[2]),
             [&] { g_sink = request_body_text(build_chat_body(request, options()).value()).size(); });
    return 0;
  }
  if (cmd == "decode" && argc >= 4) {
    std::ifstream in(argv[2], std::ios::binary);
    // The extra parentheses around the first iterator make this a variable; without them it would
    // parse as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsed once before timing, so that the unchecked dereference in the timed loop works on text
    // known to parse.
    if (!read_reply_json(text).ok()) {
      std::cerr << "the reply does not read\n";
      return 1;
    }
    time_ops(std::atol(argv[3]), [&] { g_sink = read_reply_json(text)->size(); });
    return 0;
  }
  std::cerr << "unknown command\n";
  return 2;
}
