// The name of the tree that holds the entries of index `index` of table
// `table`: "__idx_{table}_{index}". Every reader and writer of index entries
// (DDL, index upkeep, the planner's access paths, foreign-key probes) names
// the tree through here, so the name is built in one place.
#pragma once

#include <string>
#include <string_view>

namespace viduvurar::catalog {

std::string index_tree_name(std::string_view table, std::string_view index);

// The same name written into `out` (its capacity reused on hot paths).
void index_tree_name_into(std::string& out, std::string_view table, std::string_view index);

}  // namespace viduvurar::catalog
