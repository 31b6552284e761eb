// The atom arguments shared by mem_remember and mem_remember_batch
// (AtomArgs), the idempotency-key check, the id-list checks, and the text
// checks of the tools.
//
// AtomArgs, in declaration order (values named "integer `5`" / "floating
// point `1.5`" in type errors; an unknown member is reported after the
// type errors and the missing text, without a list):
//   text        string, required
//   kind        string; absent "fact"; null a type error
//   payload     any JSON; absent or null: JSON null
//   importance  f32; absent or null: 0.0
//   confidence  f32; absent or null: 1.0
//   expires_at  integer or null; absent or null: never
//   created_at  integer or null; absent or null: the time of the write
//   immutable   boolean; absent false; null a type error
//
// Checks (into_new_atom), in order: "text must not be empty", "kind must not
// be empty" (empty after trimming Unicode White_Space; the stored texts are
// the ones sent), "importance must be finite", "confidence must be finite
// and between 0 and 1", "expires_at must be non-negative".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "mcp/memory/decode.hpp"
#include "memory/atoms.hpp"

namespace viduvurar::mcp {

extern const RecordSpec kAtomArgs;

// The NewAtom of decoded AtomArgs, or the first check's text.
Result<memory::NewAtom, std::string> into_new_atom(const Decoded& atom);

// The eight atom properties of the input schemas.
JsonValue atom_input_properties();

// "idempotency_key must not be empty" (after trimming), "idempotency_key
// must be at most 256 characters" (Unicode scalar values).
Result<void, std::string> check_idempotency_key(std::string_view key);

// "{name} must not be empty" for a text empty after trimming.
Result<void, std::string> check_not_blank(std::string_view name, std::string_view text);

// The id-list checks: "ids must not be empty", "ids must contain at most
// {max} entries", "atom ids must be positive integers", then `duplicate`
// for an id given twice.
Result<void, std::string> check_id_list(std::span<const std::int64_t> ids, std::size_t max,
                                        std::string_view duplicate = "atom ids must not contain duplicates");

bool is_blank(std::string_view text) noexcept;

}  // namespace viduvurar::mcp
