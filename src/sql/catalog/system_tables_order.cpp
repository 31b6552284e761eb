/*
 * Compares finished rows by the text at index 2, and reports a tie when either row is too short or
 * holds another type there.
 */
#include "sql/catalog/system_tables_order.hpp"

namespace viduvurar::catalog {

std::strong_ordering tables_row_order(const SystemRow& a, const SystemRow& b) noexcept {
  if (a.size() < 3 || b.size() < 3) return std::strong_ordering::equal;
  const sql::Value& x = a[2];
  const sql::Value& y = b[2];
  if (!x.is(sql::ValueTag::Text) || !y.is(sql::ValueTag::Text)) return std::strong_ordering::equal;
  return name_order(x.as_text(), y.as_text());
}

}  // namespace viduvurar::catalog
