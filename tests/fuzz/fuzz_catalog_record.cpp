// Fuzz target: the stored records of the SQL catalog, as the catalog loader
// reads them: table definitions (`decode_table_schema`, every version, with
// the stored expressions parsed again), views (`decode_view_record`),
// triggers (`decode_trigger_record`) and materialized views
// (`decode_matview_record`), with their encoders.
//
// Input: one byte choosing the record kind (its value modulo 4: table, view,
// trigger, materialized view), then the record's bytes.
//
// Oracles: a record that decodes encodes again (a table definition may be
// refused by the encoder's own checks, a failure as a value), and that
// encoding is a fixed point: it decodes, and encodes to the same bytes; the
// encoding cut by one byte fails its decode cleanly. A failed view, trigger or
// materialized-view decode is an InvalidValue error (a table definition may
// also fail as its stored expressions fail to parse).
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sql/catalog/catalog_records.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/catalog/table_record_writer.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_catalog_record {
namespace {

using namespace viduvurar;
using namespace viduvurar::catalog;

// Checks the fixed point of one record kind. `decode` returns a Result of a
// definition, `encode` a Result<std::string> of one.
template <class Decode, class Encode>
void check_kind(std::string_view record, Decode decode, Encode encode, bool table) {
  auto decoded = decode(record);
  if (!decoded.ok()) {
    FUZZ_CHECK(table || decoded.error().kind() == sql::SqlError::Kind::InvalidValue);
    return;
  }
  const auto encoded = encode(*decoded);
  if (!encoded.ok()) {
    FUZZ_CHECK(table);
    return;
  }
  const std::string& canonical = *encoded;
  FUZZ_CHECK(!canonical.empty());
  const auto again = decode(canonical);
  FUZZ_CHECK(again.ok());
  const auto reencoded = encode(*again);
  FUZZ_CHECK(reencoded.ok() && *reencoded == canonical);
  FUZZ_CHECK(!decode(std::string_view(canonical).substr(0, canonical.size() - 1)).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view record(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_kind(record, decode_table_schema, sql::encode_table_schema, true);
      break;
    case 1:
      check_kind(record, decode_view_record, encode_view_metadata, false);
      break;
    case 2:
      check_kind(record, decode_trigger_record, encode_trigger_record, false);
      break;
    default:
      check_kind(record, decode_matview_record, encode_definition_record, false);
      break;
  }
  return 0;
}

}  // namespace fuzz_catalog_record
