/*
 * Measures the storage a value holds and vets the names a statement declares, building the error
 * text from the caller's kind word.
 */
#include "sql/limits.hpp"

#include <fmt/format.h>

namespace viduvurar::sql {

std::uint64_t built_value_bytes(const Value& v) noexcept {
  if (is_byte_tag(v.tag())) return v.bytes_unchecked().size();
  // Only the slots are counted, not text or nested arrays the elements hold; widening first makes
  // the product 64-bit.
  if (v.is(ValueTag::Array)) return std::uint64_t{v.as_array().size()} * sizeof(Value);
  if (v.is(ValueTag::Vector)) return std::uint64_t{v.as_vector().size()} * sizeof(float);
  return 0;
}

Result<void, SqlError> check_declared_name(std::string_view kind, std::string_view name) {
  if (name.empty()) return Err{SqlError::parse(fmt::format("{} name cannot be empty", kind))};
  if (name.size() <= kMaxIdentifierBytes) return {};
  return Err{SqlError::invalid_value(fmt::format("{} name of {} bytes is longer than the limit of {} bytes", kind,
                                                 name.size(), kMaxIdentifierBytes))};
}

}  // namespace viduvurar::sql
