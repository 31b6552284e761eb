// The JSON layer's implementation of JsonAggregateServices: the arrays and
// objects JSON_AGG, JSONB_AGG, JSON_OBJECT_AGG and JSONB_OBJECT_AGG build.
//
// Arrays: one element per value (`value_to_json`; NULL a JSON null). Objects:
// a NULL key drops its pair; a TEXT or JSON key's text is the member name
// unchanged; any other key its rendered text (render_value); the last value
// given for a name wins and members come out in byte order of their names.
// The result is compact JSON text or JSONB; under a token the conversion
// polls it, and long key texts are copied in 8,192-byte pieces.
#pragma once

#include "sql/exec/aggregate/json_aggregates.hpp"

namespace viduvurar::exec {

// One shared, stateless instance.
const JsonAggregateServices& json_aggregate_services() noexcept;

}  // namespace viduvurar::exec
