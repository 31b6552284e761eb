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
// only strings opening at the root's depth, not after a colon and with the
// key's first and last bytes and a closing quote where the key would put
// them are compared with the key. Text with a backslash is stepped through
// value by value instead. The block bits come from the widest kernel the
// processor has (SSE2, AVX2 or AVX-512BW, picked once); every kernel gives
// the same bits, so the same spans.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace viduvurar::sql {

bool json_text_member_skim(std::string_view text, std::string_view key, std::optional<std::string_view>& out);

// The block kernels, for a caller that picks one (tests compare them); a
// kernel the processor lacks is not available and its skim steps through
// the text value by value.
enum class SkimBlocks : std::uint8_t { Sse2, Avx2, Avx512 };
bool skim_blocks_available(SkimBlocks kernel) noexcept;
bool json_text_member_skim_with(SkimBlocks kernel, std::string_view text, std::string_view key,
                                std::optional<std::string_view>& out);
bool json_text_element_skim(std::string_view text, std::uint64_t index, std::optional<std::string_view>& out);

}  // namespace viduvurar::sql
