/*
 * Builds an index's tree name, in a caller's buffer or a new string.
 */
#include "sql/catalog/index_tree_name.hpp"

namespace viduvurar::catalog {

void index_tree_name_into(std::string& out, std::string_view table, std::string_view index) {
  out.assign("__idx_");
  out.append(table);
  out.push_back('_');
  out.append(index);
}

std::string index_tree_name(std::string_view table, std::string_view index) {
  std::string out;
  // Prefix 6, separator 1: names "t" and "a" need 9.
  out.reserve(6 + table.size() + 1 + index.size());
  index_tree_name_into(out, table, index);
  return out;
}

}  // namespace viduvurar::catalog
