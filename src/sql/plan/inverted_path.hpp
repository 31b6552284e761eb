// Inverted-index paths: a WHERE that is exactly one `column @@ query` (a
// full-text index on the column) or `column @> value` (a GIN index on it)
// is answered through the index's terms.
//
// The deciding index is the first non-B-tree index without a predicate whose
// first column key part is the column; an index after it is never tried. A
// full-text index serves only @@ with a TSQUERY constant, a GIN index only
// @>; an ANN index serves neither. A full-text index over a TEXT column
// serves only under the english configuration, because @@ reads a TEXT
// column as its english vector: under another configuration its terms are
// not the terms the match compares.
//
// Lookup keys:
//   full text  the lexemes every matching document must hold (AND chains,
//              both sides of a phrase; nothing under OR or NOT; prefix
//              lexemes give nothing), in ascending byte order; none when
//              the query requires no lexeme.
//   GIN        the keys of gin_entry_keys of the value; under jsonb_ops the
//              member-name keys (first byte 0x01) are left out.
// The rows holding every key answer the match exactly only for a full-text
// conjunction of plain lexemes; every other path is rechecked.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <vector>

#include "sql/encoding/bytes.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::plan {

std::optional<InvertedScan> plan_select_inverted(const sql::TableSchema& table, const sql::Expr& where,
                                                 std::span<const Value> params);

// The keys to look up for `value` (none: no usable key list).
std::optional<std::vector<ByteBuffer>> inverted_lookup_keys(const Value& value, sql::InvertedKind::Kind kind,
                                                            std::uint8_t setting);

// False only for a full-text TSQUERY that decodes to a plain conjunction.
bool inverted_needs_recheck(sql::InvertedKind::Kind kind, const Value& value);

// Adds the lexemes every matching document must hold; true when the node
// alone requires at least one.
bool collect_required_lexemes(const sql::TsQueryNode& node, std::set<ByteBuffer>& out);

// AND nodes down to lexemes without a prefix flag or weight restriction.
bool tsquery_is_plain_conjunction(const sql::TsQueryNode& node);

}  // namespace viduvurar::plan
