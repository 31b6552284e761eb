// Fuzz target: SQL/JSON path text (sql/json/path_parser.hpp) and its
// evaluation (sql/json/path_eval.hpp), over decoded documents and over JSONB
// bytes read in place.
//
// Input: the path text, optionally followed by a NUL byte and a JSON text to
// run it over; without one (or when that text does not parse) the path runs
// over two fixed documents.
//
// Oracles: the short-path route of `parse_json_path` and the general parser
// fail alike (message and position) or give paths that evaluate alike; over
// every document whose JSONB bytes `jsonb_readable_in_place` accepts, a path
// `path_readable_in_place` accepts gives over the bytes read in place
// exactly the items, order and errors (and the same existence answer) that
// it gives over the decoded document, with and without the first-item flag.
#include <string>
#include <string_view>
#include <vector>

#include "../sql/json/path_test_util.hpp"
#include "fuzz_support.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_parser.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_json_path {
namespace {

using namespace viduvurar;
using namespace viduvurar::sql;

const char* const kDocs[] = {
    R"({"a":{"b":[1,2,{"c":3}],"":null,"a b":true},"tags":["t1","t3"],"x":12.25,"y":-7,)"
    R"("big":12345678901234567890,"ts":"2024-07-05 10:20:30","u":"2024-02-29","s":"ÄÖé"})",
    R"([1,"two",{"three":3},[4,[5]],null,true,2.5,-0.0,1e300])",
};

std::string parse_outcome(const Result<ParsedPath, PathParseError>& r) {
  return r ? std::string("ok") : format_path_parse_error(r.error());
}

// The path's answers over one document, after checking the in-place read
// where the document's JSONB bytes and the path allow it.
std::string run_over(const ParsedPath& path, const JsonValue& doc, const JsonValue& vars) {
  std::string out;
  for (bool first : {false, true}) {
    PathRunOptions opts;
    opts.first_item = first;
    opts.vars = &vars;
    out += testing::path_items_text(run_json_path(path, doc, opts)) + " / " +
           testing::has_items_text(json_path_has_items(path, doc, opts)) + "\n";
    const testing::InPlaceComparison cmp = testing::compare_in_place(doc, path, opts);
    FUZZ_CHECK(cmp.in_place == cmp.decoded);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view path_text = input.substr(0, nul);

  const auto path = parse_json_path(path_text);
  const auto general = parse_json_path_general(path_text);
  FUZZ_CHECK(parse_outcome(path) == parse_outcome(general));
  if (!path) return 0;

  static const JsonValue vars = parse_json(R"({"min":"t3","n":2,"o":{"k":[1]}})").value();
  std::vector<JsonValue> docs;
  if (nul != std::string_view::npos) {
    if (auto doc = parse_json(input.substr(nul + 1))) docs.push_back(std::move(*doc));
  }
  if (docs.empty()) {
    for (const char* text : kDocs) docs.push_back(parse_json(text).value());
  }
  for (const JsonValue& doc : docs) FUZZ_CHECK(run_over(*path, doc, vars) == run_over(*general, doc, vars));
  return 0;
}

}  // namespace fuzz_json_path
