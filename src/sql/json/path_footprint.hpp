// What part of a JSONB document a path can observe, so that only that part
// is decoded.
//
// A path whose every use of `$` is a member step (`$.tags[*]`, `$.o.k`) sees
// the root object only through those members; when the caller needs only
// whether an item exists, a path that is nothing but filters on the root
// whose `@` is only ever a member step (`$ ? (@.x * @.y > 1)`) qualifies too
// (its item would be the root itself); a step after such a filter
// (`$ ? (...).keyvalue()`) observes the whole root. Decoding just those members of a root object gives the same
// items, errors and ids as decoding the whole document: lax and strict
// member steps see the same keys, and nothing else reaches the root.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/path_tree.hpp"

namespace viduvurar::sql {

// The root members the path reads, or none when it may observe more.
std::optional<std::vector<std::string>> path_root_members(const ParsedPath& path, bool existence_only);
// The same as views into the path's tree, written to `out` (ascending,
// distinct): their count, or none when the path may observe more or reads
// more members than `out` holds.
std::optional<std::size_t> path_root_member_views(const ParsedPath& path, bool existence_only,
                                                  std::span<std::string_view> out);

// The object of those members of a JSONB object (absent ones left out);
// none when the JSONB value is not an object.
Result<std::optional<JsonValue>, SqlError> decode_jsonb_members(std::string_view bytes,
                                                                const std::vector<std::string>& keys,
                                                                InterruptContext* ctx);

}  // namespace viduvurar::sql
