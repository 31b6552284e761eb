#include "sql/json/json.hpp"

namespace viduvurar::sql {
namespace {

SqlError not_yet(const char* what) { return SqlError::unsupported(what); }

}  // namespace

Result<void, SqlError> validate_json_text(std::string_view, InterruptContext*) {
  return Err{not_yet("JSON text parsing")};
}

Result<Value, SqlError> json_text_to_jsonb(std::string_view, InterruptContext*) {
  return Err{not_yet("JSONB encoding")};
}

Result<std::string, SqlError> jsonb_to_json_text(std::string_view, InterruptContext*, bool) {
  return Err{not_yet("JSONB decoding")};
}

}  // namespace viduvurar::sql
