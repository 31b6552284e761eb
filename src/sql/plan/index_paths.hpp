// What a secondary B-tree index can do for a WHERE clause: whether a partial
// index may serve it, the equality prefix and range bounds a plain-column
// index offers, and the single equality an expression index offers.
//
// Index key values in a path are converted with coerce_key_bound and then
// normalised by the key part's collation, exactly as the index stores them,
// so a prefix found here matches stored entries byte for byte.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::plan {

bool partial_index_applies(const sql::IndexSchema& index, const sql::Expr& where,
                           const std::vector<const sql::Expr*>& conjuncts);

// `candidates` is aligned with the conjuncts (none for a conjunct that offers
// no key bound). `sources`, when given, receives the candidate each of the
// path's equalities and then each of its bounds was made from, in the
// path's order.
std::optional<IndexScan> build_index_path(const sql::TableSchema& table, const sql::IndexSchema& index,
                                          const std::vector<std::optional<KeyCandidate>>& candidates,
                                          std::vector<std::size_t>* sources = nullptr);

// The converted and collation-normalised key value of a candidate (column
// `op` value) on an index key part under `key_collation`, as index paths
// hold it; nothing when the value cannot bound the column exactly.
std::optional<KeyBound> index_key_bound(const sql::ColumnDef& column, sql::Collation key_collation, BinOp op,
                                        const Value& value);

// For an index whose first key part is an expression.
std::optional<IndexScan> expression_index_path(const sql::TableSchema& table, const sql::IndexSchema& index,
                                               const std::vector<const sql::Expr*>& conjuncts,
                                               std::span<const Value> params);

// The path's index is a plain B-tree column index whose key column after
// the equality prefix is `column`, with BINARY collations on both: entries
// with equal prefixes then come in the key order of that column.
bool index_path_orders_column(const sql::TableSchema& table, const IndexScan& path, std::uint16_t column);

// The table has one primary-key column and index_path_orders_column holds
// for it: entries with equal prefixes come in primary-key order.
bool index_path_on_pk_column(const sql::TableSchema& table, const IndexScan& path);

std::vector<std::uint16_t> plain_column_positions(const std::vector<sql::IndexKeyPart>& parts);
bool is_pure_column_index(const sql::IndexSchema& index);

// The type an index key expression is known to produce, or nothing.
std::optional<sql::DataType> index_expr_type(const sql::Expr& e);
// The same tree with the same operators, literals and identifiers (case included).
bool exprs_identical(const sql::Expr& a, const sql::Expr& b);
// The normalised form compared by match_keys_equal: names lower-cased,
// qualifiers dropped, operands of commutative operators in a fixed order.
sql::ExprKey expr_match_key(const sql::Expr& e);
bool match_keys_equal(const sql::ExprKey& a, const sql::ExprKey& b);
bool expr_contains_parameter(const sql::Expr& e);

}  // namespace viduvurar::plan
