// Fuzz target: SQL text through the script splitter and the parser
// (sql/parser/script_splitter.hpp, parser.hpp), the printer that writes the
// canonical text the catalog stores (sql_printer.hpp), and the whole parse
// pipeline with translation (sql/translate/parse_pipeline.hpp), whose
// checks of declared names, WITH sizes and expression depth refuse what a
// hostile statement could build.
//
// Input: the first byte picks the dialect (low bit: the system's own or the
// generic one); the rest is a script.
//
// Oracles: splitting, parsing and translating end without a sanitizer report
// or an internal assertion for any bytes; every parsed statement prints to
// text that parses again in the same dialect (unless the printed parentheses
// pass the nesting limit) into one statement that prints to the same text.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sql/parser/parser.hpp"
#include "sql/parser/script_splitter.hpp"
#include "sql/parser/sql_printer.hpp"
#include "sql/translate/parse_pipeline.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_sql_text {
namespace {

using namespace viduvurar::sql::parser;

bool nesting_error(const ParserError& e) {
  return e.kind == ParserError::Kind::RecursionLimit || e.message.find("nesting too deep") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Dialect dialect = (data[0] & 1) ? Dialect::Generic : Dialect::Reduvez;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)split_script(text);
  (void)rewrite_matview_syntax(text);
  (void)parse_expression(text, dialect);
  (void)viduvurar::sql::parse_script(text, (data[0] & 2) != 0);

  const auto parsed = parse_statements(text, dialect);
  if (!parsed) return 0;
  for (const Statement& s : *parsed) {
    const std::string printed = to_sql(s);
    const auto again = parse_statements(printed, dialect);
    if (!again && nesting_error(again.error())) continue;
    if (!again) std::fprintf(stderr, "printed: %s\nerror: %s\n", printed.c_str(), again.error().message.c_str());
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->size() == 1);
    FUZZ_CHECK(to_sql((*again)[0]) == printed);
  }
  return 0;
}

}  // namespace fuzz_sql_text
