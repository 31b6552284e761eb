// Fuzz target: JSON text read without building a document (sql/json/scan.hpp)
// against the parser that builds one.
//
// Input: one JSON text, as a literal, a cast or a JSON value hands it over.
//
// Oracles: validation accepts exactly what `parse_json` accepts and fails
// with its message; the direct JSONB encoding equals the parse-then-encode
// route (bytes or error); `->` and `->>` steps found in the text (skimmed
// without a token, read whole under one) equal the steps over the parsed
// document; and the encoded bytes are canonical and
// written back as the parsed document renders; the one-pass minified text,
// when it answers, is the text of those bytes.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sql_outcomes.hpp"
#include "sql/json/canonical_text.hpp"
#include "sql/json/json.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/operators.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/value_json.hpp"
#include "sql/types/text_util.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_json_text {
namespace {

using namespace viduvurar;
using namespace viduvurar::sql;

using fuzzing::outcome;

std::string shown(const Result<Value, SqlError>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->is_null()) return "NULL";
  return std::string(r->as_bytes());
}

Result<Value, SqlError> step_by_tree(const Value& doc, const Value& key, bool text_mode) {
  const JsonValue d = VIDU_TRY(value_as_json(doc));
  const JsonValue* found = VIDU_TRY(json_step_by_value(d, key));
  if (!found) return Value::null();
  if (text_mode) return json_value_as_text(*found, nullptr);
  return json_operator_result(*found, DataType::of(ValueTag::Json), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_json(text);
  const auto scanned = scan_json_text(text);
  FUZZ_CHECK(outcome(parsed) == outcome(scanned));

  const auto direct = json_text_to_jsonb(text);
  const auto tree = json_text_to_jsonb_tree(text);
  FUZZ_CHECK(outcome(direct) == outcome(tree));
  if (direct.ok()) {
    FUZZ_CHECK(direct->as_bytes() == tree->as_bytes());
    const auto canonical = jsonb_is_canonical(direct->as_bytes());
    // Bytes that are not UTF-8 make the encoding non-canonical unless they
    // sit in a member a later repeat drops.
    FUZZ_CHECK(canonical.ok() && (*canonical || !is_valid_utf8(text)));
    FUZZ_CHECK(outcome(jsonb_to_json_text(direct->as_bytes(), nullptr, true)) ==
               outcome(jsonb_to_json_text_tree(direct->as_bytes(), nullptr, true)));
  }
  std::string minified;
  if (json_text_to_canonical_text(text, minified)) {
    FUZZ_CHECK(direct.ok());
    const auto rendered = jsonb_to_json_text(direct->as_bytes(), nullptr, true);
    FUZZ_CHECK(rendered.ok() && *rendered == minified);
  }

  // Without a token `->` skims the text, trusting it to be what a JSON value
  // holds: valid text, or text nested deeper than may be read (the functions
  // build such values). Under a token it is read whole, whatever its
  // structure; but a token's rendering also checks UTF-8, which the
  // reference here does not, and a JSON value is always UTF-8.
  const bool value_text =
      scanned.ok() || scanned.error().message().find("recursion limit exceeded") != std::string::npos;
  const bool utf8 = is_valid_utf8(text);
  CancelToken token;
  InterruptContext polled{&token};
  const Value doc = Value::json(text);
  for (const Value& key : {Value::text("a"), Value::text(""), Value::text("é"), Value::integer(0), Value::integer(1),
                           Value::integer(-1)}) {
    for (bool text_mode : {false, true}) {
      const std::string expected = shown(step_by_tree(doc, key, text_mode));
      if (value_text) FUZZ_CHECK(shown(json_get_step(doc, key, text_mode, nullptr)) == expected);
      if (utf8) FUZZ_CHECK(shown(json_get_step(doc, key, text_mode, &polled)) == expected);
    }
  }
  return 0;
}

}  // namespace fuzz_json_text
