// Primary-key lookups of compiled plans: one KeyTerm per primary-key column,
// each a literal or a 1-based parameter number, turned into the stored key
// at every run from the parameters of that run, which the caller hands in.
//
// build_key_from_terms: the terms' values in order (a parameter beyond the
// given ones fails with "parameter count mismatch: expected {}, got {}"),
// each converted to its key column's type exactly as an equality key bound
// is (coerce_key_bound); a value that cannot be converted means no key (the
// caller then reads the whole table and lets the WHERE clause decide).
// Otherwise the order-preserving key encodings, concatenated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

struct KeyTerm {
  struct Parameter {
    std::uint64_t number = 1;  // 1-based
  };
  std::variant<sql::Value, Parameter> term;

  static KeyTerm literal(sql::Value v) { return KeyTerm{std::move(v)}; }
  static KeyTerm parameter(std::uint64_t n) { return KeyTerm{Parameter{n}}; }
};

// The planner's key items (literals and parameter references) as terms.
std::vector<KeyTerm> key_terms_of(const std::vector<plan::KeyItem>& key);

Result<std::optional<sql::ByteBuffer>, sql::SqlError> build_key_from_terms(const std::vector<KeyTerm>& terms,
                                                                           const sql::TableSchema& table,
                                                                           std::span<const sql::Value> params);

}  // namespace viduvurar::exec
