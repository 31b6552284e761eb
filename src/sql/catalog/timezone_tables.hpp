// The time-zone system tables. They show the present: the instant is the
// system time read once when `rows` starts (not the statement clock, not
// the session zone), so two reads in one transaction can differ.
//
// pg_timezone_names: (name TEXT, utc_offset INTERVAL, is_dst BOOLEAN), one
// row per zone the time-zone database lists, in its listing order.
// pg_timezone_abbrevs: (abbrev TEXT, utc_offset INTERVAL, is_dst BOOLEAN),
// one row per distinct abbreviation in effect now, carrying the offset and
// flag of the first zone in listing order that shows it.
// The offset is 0 months, 0 days and offset seconds x 1,000,000 micros,
// never normalised; a zone that cannot be loaded is skipped silently. The
// catalog is not read, and nothing is sorted.
#pragma once

#include <array>
#include <string_view>

#include "sql/catalog/system_tables.hpp"

namespace viduvurar::catalog {

class PgTimezoneNames final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 3> kColumns{"name", "utc_offset", "is_dst"};
  std::string_view name() const noexcept override { return "pg_timezone_names"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

class PgTimezoneAbbrevs final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 3> kColumns{"abbrev", "utc_offset", "is_dst"};
  std::string_view name() const noexcept override { return "pg_timezone_abbrevs"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

}  // namespace viduvurar::catalog
