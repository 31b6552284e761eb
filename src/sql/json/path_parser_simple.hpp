// The simple route of path parsing: a single forward pass over the common
// short forms, with no backtracking and no memo.
//
// The subset: `$`, `@`, plain string literals (no escapes), plain decimal
// numbers (`7`, `0.5`, `100.5`: no sign, exponent, underscore or base
// prefix), `true`, `false`, `null`; accessors `.key`, `."key"`, `.*`, `[*]`,
// `? (...)` and item methods without arguments (`.datetime` also with a
// template literal); `* / % + -` between such operands; comparisons joined
// by `&&` and `||` inside filters and at the top.
//
// Invariant: for every text it accepts, the tree is exactly the one the
// general parser builds (before the placement check, which the caller
// applies to either route). Everything else — every other form, every
// malformed text — returns nullopt and goes to the general parser, which
// therefore produces every error message and position.
#pragma once

#include <optional>
#include <string_view>

#include "sql/json/path_tree.hpp"

namespace viduvurar::sql {

// What the simple route saw while parsing, so the caller can skip the
// placement walk: whether `@` appears outside every filter (the walk then
// reports it) and whether `.keyvalue()` is called.
struct SimpleRouteNotes {
  bool current_at_root = false;
  bool calls_keyvalue = false;
};

std::optional<ParsedPath> parse_simple_json_path(std::string_view text, SimpleRouteNotes* notes = nullptr);

}  // namespace viduvurar::sql
