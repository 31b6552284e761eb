/*
 * Folds and compares names by ASCII case, and turns away table names the engine needs for itself.
 * The reserved-name check runs its tests in order, and the first match decides the error text.
 */
#include "sql/catalog/names.hpp"

#include <fmt/format.h>

#include "sql/types/text_util.hpp"

namespace viduvurar::catalog {

std::string fold_name(std::string_view name) { return sql::ascii_lower(name); }

// On the first capital the whole name is folded into storage, so the result then lasts only while
// storage is neither changed nor destroyed; otherwise it views the caller's bytes. "Users" comes
// back as "users" in storage, "users" as itself.
std::string_view fold_name_into(std::string_view name, std::string& storage) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      storage = sql::ascii_lower(name);
      return storage;
    }
  }
  return name;
}

bool names_equal(std::string_view a, std::string_view b) noexcept { return sql::ascii_iequals(a, b); }

namespace {

// "r", an optional sign, digits, "__": the head of a memory region's table
// names as its ANN segment tree carries them.
bool names_region_segment(std::string_view name) noexcept {
  std::size_t i = 0;
  if (i >= name.size() || (name[i] != 'r' && name[i] != 'R')) return false;
  ++i;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  // At least one digit is required: "r7__x" and "R-12__x" match, "r__x" stops here, and "r7_x"
  // fails the test below.
  if (i == digits) return false;
  return name.substr(i).starts_with("__");
}

}  // namespace

Result<void, sql::SqlError> check_reserved_table_name(std::string_view written) {
  if (written.size() >= 2 && written[0] == '_' && written[1] == '_')
    return Err{sql::SqlError::unsupported(
        fmt::format("table name '{}' is reserved: names beginning with \"__\" belong to the engine", written))};
  for (std::string_view internal : {"_schema", "_views", "_triggers", "_matviews"}) {
    if (names_equal(written, internal))
      return Err{sql::SqlError::unsupported(
          fmt::format("table name '{}' is reserved: it names the engine's catalog tree \"{}\"", written, internal))};
  }
  if (names_region_segment(written))
    return Err{sql::SqlError::unsupported(
        fmt::format("table name '{}' is reserved: \"__annseg_{}\" would name a memory region's ANN segment", written,
                    fold_name(written)))};
  return {};
}

}  // namespace viduvurar::catalog
