// JSON text to its canonical compact text in one pass: exactly the text that
// writing the text as JSONB (`jsonb_from_json_text`) and that JSONB back as
// text (`jsonb_to_text`) gives, without the JSONB in between. This is what
// `CAST(CAST(x AS JSONB) AS TEXT)` (or `AS JSON`) makes of TEXT or JSON x:
// whitespace dropped, members in key order (json_key_less) with the last of
// repeated keys kept, numbers as JSONB keeps them (an i64 in its shortest
// digits, anything else as the double's float text), strings with the
// writer's escapes.
//
// `json_text_to_canonical_text` appends that text to `out` and answers true,
// or answers false (with `out` in any state) wherever the two steps have
// something else to say: a text that does not read as JSON, a string or key
// holding U+0000 or bytes that are not UTF-8, a number beyond a double. The
// caller then takes the two steps for their exact result or error. Without a
// token only: callers under a token take the two steps, which poll.
//
// Output layout as it is written: an object's members are written in input
// order, each `"key":value` with its start and end recorded; when the object
// closes and its keys were not already strictly ascending, its members are
// copied out in key order and written back over them. A nested object is
// reordered inside the member that holds it, so the recorded spans of the
// enclosing object's earlier members stay valid.
#pragma once

#include <string>
#include <string_view>

namespace viduvurar::sql {

bool json_text_to_canonical_text(std::string_view text, std::string& out);

}  // namespace viduvurar::sql
