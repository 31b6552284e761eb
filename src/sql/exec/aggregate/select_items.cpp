/*
 * Names SELECT items, filters out those with window calls, and removes duplicate rows. The removal
 * feeds normalised copies of each row to a KeyRowTable and compacts the surviving rows towards the
 * front of the same vector.
 */
#include "sql/exec/aggregate/select_items.hpp"

#include "sql/exec/aggregate/key_table.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec {

using sql::SelectItem;

std::string select_item_name(const SelectItem& item) {
  switch (item.kind) {
    case SelectItem::Kind::AllColumns: return "*";
    case SelectItem::Kind::AllFromOld: return "old.*";
    case SelectItem::Kind::AllFromNew: return "new.*";
    case SelectItem::Kind::Expr: break;
  }
  return item.alias ? *item.alias : sql::expr_to_sql(**item.expr);
}

std::vector<std::string> select_item_names(std::span<const SelectItem> items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const SelectItem& item : items) names.push_back(select_item_name(item));
  return names;
}

std::vector<SelectItem> plain_select_items(std::span<const SelectItem> items) {
  std::vector<SelectItem> out;
  for (const SelectItem& item : items)
    if (item.kind == SelectItem::Kind::Expr && !plan::expr_contains_window_function(**item.expr))
      out.push_back(item);
  return out;
}

Result<void, SqlError> distinct_rows_in_place(std::vector<InputRow>& rows, std::span<const Collation> collations,
                                              std::vector<InputRow>* parallel, const CancelToken* token) {
  // The number of collations decides how many leading values are compared; anything beyond them in
  // a row is ignored, and a shorter row counts as padded with NULLs.
  const std::size_t width = collations.size();
  KeyRowTable seen(width);
  std::vector<Value> key(width);
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // A cancellation in mid-walk leaves the rows partly compacted, some of them already moved
    // from.
    VIDU_TRY(poll_at(r, token));
    for (std::size_t i = 0; i < width; ++i)
      key[i] = normalize_key_value(i < rows[r].size() ? rows[r][i] : Value::null(), collations[i]);
    if (!seen.find_or_insert(key).inserted) continue;
    // Skips moving a row onto itself, which could empty it. If rows 0 and 2 are new and row 1
    // repeats row 0, row 2 moves to place 1.
    if (kept != r) {
      rows[kept] = std::move(rows[r]);
      if (parallel && !parallel->empty()) (*parallel)[kept] = std::move((*parallel)[r]);
    }
    ++kept;
  }
  rows.resize(kept);
  if (parallel && !parallel->empty()) parallel->resize(kept);
  if (token && token->is_cancelled()) return Err{SqlError::interrupted()};
  return {};
}

}  // namespace viduvurar::exec
