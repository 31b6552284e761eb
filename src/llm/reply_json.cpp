/*
 * Checks a reply text for valid UTF-8 before handing it to the JSON reader, so an encoding error
 * is reported ahead of a syntax error.
 */
#include "llm/reply_json.hpp"

#include "sql/json/parse.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::llm {

Result<sql::JsonValue, std::string> read_reply_json(std::string_view text) {
  if (!sql::is_valid_utf8(text)) return Err{sql::describe_invalid_utf8(text)};
  auto value = sql::parse_json_source_numbers(text);
  if (!value.ok()) return Err{std::string(value.error().text())};
  return std::move(value).value();
}

}  // namespace viduvurar::llm
