// View, trigger and materialized-view records: exact bytes, round trips and
// the refusals of damaged records.
#include <gtest/gtest.h>

#include "sql/catalog/catalog_records.hpp"
#include "sql/hex.hpp"

namespace viduvurar::catalog {
namespace {

using sql::testing::bytes_of_hex;

// Pins the byte layout the catalog's encoders write and checks that the decoders read it back or
// refuse it with a fixed message. One sample trigger feeds the byte comparison, the truncation
// sweep and the over-long name case, so changing it also means changing the expected hex. Views
// and materialized views are covered mainly by round trips. No database is opened: records are
// plain strings passed straight from encoder to decoder.
TriggerDefinition audit_trigger() {
  TriggerDefinition t;
  t.name = "Audit_Log";
  t.timing = sql::TriggerTiming::After;
  t.events = {sql::TriggerEvent{sql::TriggerEvent::Kind::Insert, {}},
              sql::TriggerEvent{sql::TriggerEvent::Kind::Update, {"a", "b"}}};
  t.target = "t";
  t.granularity = sql::TriggerGranularity::ForEachStatement;
  t.referencing = sql::TransitionTables{std::string("n"), std::nullopt};
  t.body_sql = "SELECT 1";
  t.enabled = true;
  // Eight different bytes make the byte order visible: the expected record ends in
  // 0807060504030201, low byte first.
  t.created_at = 0x0102030405060708;
  return t;
}

TEST(CatalogRecords, TriggerBytesAndRoundTrip) {
  const std::string record = *encode_trigger_record(audit_trigger());
  // Lengths are little-endian: 0900 is a 16-bit 9 for "Audit_Log", while 08000000 is a 32-bit 8
  // for "SELECT 1". The insert event is the bare tag 00; the update event is tag 02, the column
  // count 0200 and then the two names.
  EXPECT_EQ(record, bytes_of_hex("01 0900 41756469745F4C6F67 01 0200 00 02 0200 0100 61 0100 62 0100 74 01"
                          " 01 0100 6E 0000 00 08000000 53454C4543542031 01 0807060504030201"));
  auto back = decode_trigger_record(record);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->events[1].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back->referencing->new_table_alias, "n");
  EXPECT_FALSE(back->referencing->old_table_alias.has_value());
  EXPECT_FALSE(back->when_sql.has_value());
  // Encoding the decoded trigger again covers the fields not compared one by one above, such as
  // timing, target and created_at.
  EXPECT_EQ(*encode_trigger_record(*back), record);
}

TEST(CatalogRecords, ViewAndMatviewRoundTrip) {
  ViewDefinition v{"v", "SELECT a FROM t", {"x", "y"}};
  auto vb = decode_view_record(*encode_view_metadata(v));
  ASSERT_TRUE(vb.ok());
  EXPECT_EQ(*vb, v);
  // A hand-written record for view "v" with a zero 32-bit SQL length and a zero 16-bit alias
  // count: empty fields are still written out, and they decode.
  EXPECT_TRUE(decode_view_record(bytes_of_hex("01 0100 76 00000000 0000"))->column_aliases.empty());

  MatviewDefinition m{"mv", "SELECT 1", "__mv_mv", 42, false};
  auto mb = decode_matview_record(*encode_definition_record(m));
  ASSERT_TRUE(mb.ok());
  EXPECT_EQ(mb->storage_table, "__mv_mv");
  EXPECT_FALSE(mb->populated);
  EXPECT_EQ(mb->created_at, 42u);
}

TEST(CatalogRecords, DamagedRecordsFail) {
  const std::string trigger = *encode_trigger_record(audit_trigger());
  struct Case {
    int kind;  // 0 view, 1 trigger, 2 matview
    std::string record;
    std::string message;
  } cases[] = {
      {0, "", "invalid value: invalid view definition version"},
      {0, bytes_of_hex("02 0100 76"), "invalid value: invalid view definition version"},
      {1, bytes_of_hex("02"), "invalid value: invalid trigger definition version"},
      {2, bytes_of_hex("02"), "invalid value: invalid matview definition version"},
      {1, bytes_of_hex("01 0100 74 03"), "invalid value: invalid trigger timing tag"},
      {1, bytes_of_hex("01 0100 74 00 0100 03"), "invalid value: invalid trigger event tag"},
      {1, bytes_of_hex("01 0100 74 00 0100 00 0100 74 02"), "invalid value: invalid trigger granularity tag"},
      {1, trigger.substr(0, trigger.size() - 1), "invalid value: truncated schema metadata"},
      {0, bytes_of_hex("01 0100 76 05000000 41"), "invalid value: truncated schema metadata"},
  };
  // Each row must be refused, so error() is read without asking ok() first.
  for (const Case& c : cases) {
    std::string message;
    if (c.kind == 0) message = decode_view_record(c.record).error().message();
    if (c.kind == 1) message = decode_trigger_record(c.record).error().message();
    if (c.kind == 2) message = decode_matview_record(c.record).error().message();
    EXPECT_EQ(message, c.message);
  }
  // Every strict prefix of a record is refused (no field is optional at the end).
  for (std::size_t n = 0; n < trigger.size(); ++n)
    EXPECT_EQ(decode_trigger_record(std::string_view(trigger).substr(0, n)).error().kind(),
              sql::SqlError::Kind::InvalidValue)
        << n;
  // 65536 is one more than a 16-bit length can hold and would wrap to 0, so the encoder has to
  // fail instead of writing a record that misstates its name.
  TriggerDefinition long_name = audit_trigger();
  long_name.name.assign(65536, 'x');
  EXPECT_EQ(encode_trigger_record(long_name).error().message(),
            "invalid value: schema metadata field exceeds 65535 bytes or entries");
}

}  // namespace
}  // namespace viduvurar::catalog
