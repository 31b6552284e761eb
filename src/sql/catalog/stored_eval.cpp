#include "sql/catalog/stored_eval.hpp"

namespace viduvurar::catalog {

namespace {

const char* use_name(StoredExprUse use) {
  switch (use) {
    case StoredExprUse::IndexKey: return "index key expressions";
    case StoredExprUse::IndexPredicate: return "partial-index predicates";
    case StoredExprUse::GeneratedColumn: return "VIRTUAL generated columns in index builds";
    case StoredExprUse::TriggerWhen: return "trigger WHEN conditions";
  }
  return "stored expressions";
}

}  // namespace

Result<sql::Value, sql::SqlError> eval_stored_expr(StoredExprUse use, const sql::Expr&,
                                                   std::span<const sql::ColumnDef>, std::span<const sql::Value>,
                                                   const CancelTokenRef& cancel, const std::vector<sql::Value>*,
                                                   const std::vector<sql::Value>*) {
  if (is_cancelled(cancel)) return Err{sql::SqlError::interrupted()};
  return Err{sql::SqlError::unsupported(std::string("evaluation of ") + use_name(use))};
}

bool condition_holds(const sql::Value& v) noexcept {
  switch (v.tag()) {
    case sql::ValueTag::Null: return false;
    case sql::ValueTag::Boolean: return v.as_bool();
    case sql::ValueTag::Integer: return v.as_int() != 0;
    default: return true;
  }
}

}  // namespace viduvurar::catalog
