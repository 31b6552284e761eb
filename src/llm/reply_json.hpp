// Reading JSON that came from a language-model service (reply bodies and the
// argument texts of tool calls) into a JsonValue whose numbers keep the exact
// text they had there ("1E3" stays "1E3", "-0" stays "-0", "1.50" stays
// "1.50"), so that a recorded reply hashes and replays byte for byte. The
// grammar, the 127-level nesting limit (no recursion: a body of ten million
// "[" fails at once) and the failure texts are those of the system's one JSON
// reader; only the number texts differ from `sql::parse_json`.
//
// Replies must be UTF-8: a text holding an invalid UTF-8 sequence is refused
// with a description of the sequence.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::llm {

// The value, or the reader's description of the failure
// ("invalid JSON: trailing characters at line 1 column 8").
Result<sql::JsonValue, std::string> read_reply_json(std::string_view text);

}  // namespace viduvurar::llm
