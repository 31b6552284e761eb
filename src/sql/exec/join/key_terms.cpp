/*
 * Splits key building in two: key_terms_of turns the planner's items into terms without needing
 * parameter values, and build_key_from_terms later resolves those terms against one run's
 * parameters and encodes the result.
 */
#include "sql/exec/join/key_terms.hpp"

#include "sql/encoding/key.hpp"
#include "sql/plan/key_bound.hpp"

namespace viduvurar::exec {

std::vector<KeyTerm> key_terms_of(const std::vector<plan::KeyItem>& key) {
  std::vector<KeyTerm> terms;
  terms.reserve(key.size());
  for (const plan::KeyItem& item : key) {
    if (const auto* p = std::get_if<plan::ParameterRef>(&item)) {
      terms.push_back(KeyTerm::parameter(p->index));
    } else {
      terms.push_back(KeyTerm::literal(std::get<sql::Value>(item)));
    }
  }
  return terms;
}

Result<std::optional<sql::ByteBuffer>, sql::SqlError> build_key_from_terms(const std::vector<KeyTerm>& terms,
                                                                           const sql::TableSchema& table,
                                                                           std::span<const sql::Value> params) {
  std::vector<sql::Value> values;
  values.reserve(terms.size());
  for (const KeyTerm& t : terms) {
    if (const auto* p = std::get_if<KeyTerm::Parameter>(&t.term)) {
      // With two parameters, number 2 reads params[1], while 0 and 3 both fail.
      if (p->number == 0 || p->number - 1 >= params.size())
        return Err{sql::SqlError::parameter_count_mismatch(p->number, params.size())};
      values.push_back(params[p->number - 1]);
    } else {
      values.push_back(std::get<sql::Value>(t.term));
    }
  }
  // Encodes only the columns both sides have: two terms on a three-column key give a two-column
  // prefix. Surplus terms were still resolved above, so a bad parameter number among them fails.
  const std::size_t k = std::min(values.size(), table.primary_key.size());
  sql::ByteBuffer key;
  for (std::size_t i = 0; i < k; ++i) {
    const sql::DataType type = table.columns[table.primary_key[i]].data_type;
    std::optional<plan::KeyBound> b = plan::coerce_key_bound(type, sql::BinOp::Eq, values[i]);
    // Success without a key, unlike the Err above; columns already encoded are dropped.
    if (!b) return std::optional<sql::ByteBuffer>();
    sql::encode_key_value(b->value, key);
  }
  return std::optional<sql::ByteBuffer>(std::move(key));
}

}  // namespace viduvurar::exec
