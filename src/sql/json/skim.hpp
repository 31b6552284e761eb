// Skimming: finding the value one `->` step selects in text that is already
// valid JSON, without reading what lies around it.
//
// The same spans as `json_text_member` / `json_text_element` for text that
// is already valid JSON (every JSON value is: casts and the parameter bridge
// check it, the writers write it), found by skimming: values before and
// around the one wanted are stepped over by their delimiters without being
// read. False when skimming cannot decide (the root is not an object /
// array, a root key holds an escape, nesting comes near the reader's depth
// limit — a JSON value built by the functions may be deeper than text may
// be read — or the text is not what valid JSON looks like): the caller then
// reads the text in full. No polling: for calls without a token.
//
// A member is looked for by 64-byte blocks where the text has no backslash:
// quote, bracket and colon bits per block, the bits inside strings by a
// prefix XOR of the quote bits, the depth from the brackets outside strings;
// only strings opening at the root's depth and not after a colon are
// compared with the key. Text with a backslash is stepped through value by
// value instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace viduvurar::sql {

bool json_text_member_skim(std::string_view text, std::string_view key, std::optional<std::string_view>& out);
bool json_text_element_skim(std::string_view text, std::uint64_t index, std::optional<std::string_view>& out);

}  // namespace viduvurar::sql
