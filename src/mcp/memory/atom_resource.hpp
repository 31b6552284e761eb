// The atom resource: "memory://atom/{id}" reads one live atom of the served
// region as compact JSON (the atom object of forms.hpp).
//
//   uri not beginning "memory://atom/" (bytes, case-sensitive)  not handled
//   the rest not an optional sign and digits within i64         InvalidParams
//                                                               "invalid atom id in uri: {uri}"
//   no live atom with the id in the region                      NotFound "no atom with id {id}"
//   the read over the request's read budget                     Engine, the store's text
//   any other store failure                                     Internal, the store's text
//   found: one entry {"mimeType":"application/json","text":<atom>,"uri":<uri as received>}
#pragma once

#include <memory>

#include "mcp/tool/tool.hpp"

namespace viduvurar::mcp {

std::unique_ptr<McpResource> make_atom_resource();

}  // namespace viduvurar::mcp
