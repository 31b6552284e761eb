// The catalog records of views, triggers and materialized views: one record
// per object in the trees "_views", "_triggers" and "_matviews". The DDL
// statements write them with the encoders below and the catalog loader reads
// them back with the decoders; the encoding is deterministic (the same
// definition always gives the same bytes), which the concurrent refresh of a
// materialized view relies on.
//
// All integers little-endian. text16 = u16 length + bytes; opt-text16 = the
// same, length 0 meaning absent; text32 = u32 length + bytes. Decoded texts
// replace invalid UTF-8 by U+FFFD. Bytes after the last field are ignored.
//
// View record ("_views", key: the lower-cased view name)
//   u8 version = 1 | text16 name | text32 sql | u16 n | n x text16 alias
//
// Trigger record ("_triggers", key: the lower-cased trigger name)
//   u8 version = 1 | text16 name | u8 timing (0 BEFORE, 1 AFTER, 2 INSTEAD OF)
//   | u16 n | n x event: u8 (0 INSERT, 1 DELETE, 2 UPDATE [u16 m, m x text16])
//   | text16 target | u8 granularity (0 ROW, 1 STATEMENT)
//   | u8 referencing: 0, or 1 + opt-text16 new alias + opt-text16 old alias
//   | u8 when: 0, or 1 + text32 condition | text32 body | u8 enabled
//   | u64 created_at (microseconds since 1970-01-01 UTC)
//
// Materialized-view record ("_matviews", key: the lower-cased view name)
//   u8 version = 1 | text16 name | text32 select_sql | text16 storage_table
//   | u8 populated | u64 created_at
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

inline constexpr std::string_view kSchemaTree = "_schema";
inline constexpr std::string_view kViewsTree = "_views";
inline constexpr std::string_view kTriggersTree = "_triggers";
inline constexpr std::string_view kMatviewsTree = "_matviews";

struct ViewDefinition {
  std::string name;
  std::string sql;
  std::vector<std::string> column_aliases;
  bool operator==(const ViewDefinition&) const = default;
};

struct TriggerDefinition {
  std::string name;
  std::vector<sql::TriggerEvent> events;
  std::string target;
  std::string body_sql;
  std::optional<std::string> when_sql;
  std::optional<sql::TransitionTables> referencing;
  std::uint64_t created_at = 0;
  sql::TriggerGranularity granularity = sql::TriggerGranularity::ForEachRow;
  bool enabled = true;
  sql::TriggerTiming timing = sql::TriggerTiming::Before;
};

struct MatviewDefinition {
  std::string name;
  std::string select_sql;
  std::string storage_table;
  std::uint64_t created_at = 0;
  bool populated = false;
};

Result<std::string, sql::SqlError> encode_view_metadata(const ViewDefinition& view);
Result<std::string, sql::SqlError> encode_trigger_record(const TriggerDefinition& trigger);
Result<std::string, sql::SqlError> encode_definition_record(const MatviewDefinition& matview);

// Failures are InvalidValue: "invalid view definition version" (and the
// trigger and matview forms), "invalid trigger timing tag", "invalid trigger
// event tag", "invalid trigger granularity tag", "truncated schema metadata".
Result<ViewDefinition, sql::SqlError> decode_view_record(std::string_view bytes);
Result<TriggerDefinition, sql::SqlError> decode_trigger_record(std::string_view bytes);
Result<MatviewDefinition, sql::SqlError> decode_matview_record(std::string_view bytes);

// Encode (an error leaves the transaction untouched), create the tree when
// missing, insert under the lower-cased name, replacing an earlier record.
Result<void, sql::SqlError> store_trigger_record(storage::WriteTxn& txn, const TriggerDefinition& trigger);
Result<void, sql::SqlError> store_matview_record(storage::WriteTxn& txn, const MatviewDefinition& matview);

// The creation time of a trigger or materialized view: the statement clock
// when one is installed, else the system time, in microseconds since 1970.
std::uint64_t catalog_creation_time();

}  // namespace viduvurar::catalog
