// Rows made from JSON documents for FROM sources: record population into a
// table's row type (JSONB_POPULATE_RECORD[SET]) and JSON_TABLE.
//
// Population: each column takes the object member of the same name (bytes
// compared exactly); a missing member or JSON null gives NULL; a TEXT column
// takes a string's characters; JSON/JSONB columns take the member as a
// document; any other pairing makes an intermediate value (boolean BOOLEAN;
// number INTEGER when it reads as a signed 64-bit literal, else REAL when it
// reads as a finite double, else NULL; string TEXT; containers their compact
// text) and converts it as CAST does. No constraint of the table applies.
//
// JSON_TABLE: the output columns are the leaf columns (ORDINALITY and named
// ones) depth-first; per row item, named columns take the first item their
// text path selects (EXISTS columns a BOOLEAN of whether any was selected),
// and NESTED lists contribute their rows, several NESTED lists giving the
// cross product of their rows (the last varying fastest), a list selecting
// nothing giving one row of NULLs. A failure appends nothing.
//
// Everything is built in memory; the flag of the context is read at counted
// steps (columns, elements, items, rows) and long strings are copied in
// 8,192-byte pieces.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/set_returning.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::eval {

using sql::JsonRow;

Result<JsonRow, sql::SqlError> json_populate_record(const sql::JsonValue& object,
                                                    std::span<const sql::ColumnDef> columns,
                                                    sql::InterruptContext* ctx = nullptr);
Result<std::vector<JsonRow>, sql::SqlError> populate_recordset_rows(std::span<const sql::JsonValue> elements,
                                                                    std::span<const sql::ColumnDef> columns,
                                                                    sql::InterruptContext* ctx = nullptr);
// InvalidValue "jsonb_populate_record requires JSON object" /
// "jsonb_populate_recordset requires JSON array".
sql::SqlError populate_record_requires_object();
sql::SqlError populate_recordset_requires_array();

std::vector<std::string> json_table_column_names(std::span<const sql::JsonTableColumn> columns);

// Appends the rows of one row item, whose ORDINALITY value is `ordinality`.
Result<void, sql::SqlError> json_table_rows(const sql::JsonValue& item, std::span<const sql::JsonTableColumn> columns,
                                            std::int64_t ordinality, std::vector<JsonRow>& rows,
                                            sql::InterruptContext* ctx = nullptr);
// The same rows of one item of canonical JSONB bytes (sql/json/scan.hpp),
// read in place: what the decoded item would give.
Result<void, sql::SqlError> jsonb_table_rows(std::string_view item, std::span<const sql::JsonTableColumn> columns,
                                             std::int64_t ordinality, std::vector<JsonRow>& rows,
                                             sql::InterruptContext* ctx = nullptr);

}  // namespace viduvurar::eval
