/*
 * Copies the table definition, then derives the scope, index expressions and an UPDATE's index
 * columns from that copy.
 */
#include "sql/exec/mutate/write_shape.hpp"

namespace viduvurar::exec {

std::shared_ptr<const WriteShape> make_write_shape(const sql::TableSchema& table, bool update) {
  auto shape = std::make_shared<WriteShape>();
  shape->table = std::make_shared<const sql::TableSchema>(table);
  // Built from the copy, since the scope borrows its columns and must not outlive them.
  shape->scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(shape->table->columns));
  shape->index_exprs = std::make_shared<const IndexExpressions>(*shape->table, *shape->scope);
  if (update) shape->index_columns = std::make_shared<const TableIndexColumns>(table_index_columns(*shape->table));
  return shape;
}

}  // namespace viduvurar::exec
