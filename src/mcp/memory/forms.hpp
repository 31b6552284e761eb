// The JSON forms of what the memory tools hand back, their schemas, and the
// resource links made from returned atoms.
//
// Atom object, always twelve members (null where the atom carries no value;
// a non-finite float is null too):
//   {"confidence","created_at","distance","expires_at","graph_depth","id",
//    "immutable","importance","kind","payload","relevance","text"}
// Edge object:         {"dst","evidence","kind","src","weight"}
// Attestation object:  {"aadBound","atomId","keyGen","keySlot","verdict"}
// Resource link:       {"mimeType":"application/json","name":"atom {id}",
//                       "type":"resource_link","uri":"memory://atom/{id}"}
//
// Floats are written in the shortest form that reads back as the same
// 32-bit float (numbers.hpp); payloads and evidence are copied as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool/tool.hpp"
#include "memory/atom_rows.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::mcp {

using sql::JsonValue;

inline constexpr std::string_view kAtomUriPrefix = "memory://atom/";

JsonValue atom_object(const memory::AtomHit& hit);
JsonValue atom_list(std::span<const memory::AtomHit> hits);
// The compact text of atom_object / atom_list appended to `out`, written
// without building the value.
void write_atom_object(const memory::AtomHit& hit, std::string& out);
void write_atom_list(std::span<const memory::AtomHit> hits, std::string& out);
JsonValue edge_object(std::int64_t src, std::int64_t dst, std::string_view kind, float weight,
                      const JsonValue* evidence);
JsonValue attestation_object(std::int64_t atom_id, std::string_view verdict, bool aad_bound,
                             std::optional<std::uint32_t> key_slot, std::optional<std::uint64_t> key_gen);

JsonValue atom_schema();
JsonValue atom_list_schema();
JsonValue attestation_schema();
JsonValue edge_schema();

// One link per element that is an object whose "id" is a JSON number
// written as a signed 64-bit integer (no fraction, no exponent); every
// other element is skipped.
std::vector<ContentItem> atom_links(std::span<const JsonValue> elements);
// atom_links over the array under `member` of a result (none when it is
// missing or not an array).
std::vector<ContentItem> atom_links_of(const JsonValue& result, std::string_view member);
// One link per hit, in order.
std::vector<ContentItem> atom_links_of_hits(std::span<const memory::AtomHit> hits);

}  // namespace viduvurar::mcp
