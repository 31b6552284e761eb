// Execution of a SQL text given without parameters.
//
// Two recognisers run before the general road (execute_with_params):
//   - "show triggers" [" on " name] and "show materialized views" (any
//     letter case, surrounding white space and trailing ";" ignored) run a
//     fixed query over the system tables; the table name is bound to that
//     query as its parameter $1, never spliced into SQL text;
//   - a single-row INSERT ... VALUES whose values are all plain literals
//     (strings, integers, decimals, TRUE, FALSE, NULL) runs as a template:
//     the text up to VALUES followed by ($1, ..., $n), the literals bound as
//     its parameters, so inserts that differ only in their values share one
//     statement-cache entry and one parse. The template entry's mark records
//     whether the catalog lets parameters stand in for the literals (a
//     DEFAULT, CHECK or trigger that reads parameters would see them); when
//     it does not, the given text runs unchanged.
// A text either recogniser does not accept whole runs unchanged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/execution_result.hpp"
#include "sql/error.hpp"
#include "sql/tree/statement.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::connection {

// The query a show command stands for (with the table name of "show
// triggers on" as its parameter), or none when the text is not one.
struct ShowCommand {
  std::string query;
  std::optional<sql::Value> table;
};
std::optional<ShowCommand> show_command_query(std::string_view sql);

// A literal INSERT lifted into its template and values.
struct InsertTemplate {
  std::string text;
  std::vector<sql::Value> values;
};
// The template of a single-row literal INSERT, or none.
std::optional<InsertTemplate> lift_insert_literals(std::string_view sql);

// Takes the connection in exclusive use for the call.
Result<ExecutionResult, sql::SqlError> execute_sql(Connection& c, std::string_view sql);

// Statements parsed beforehand (a script its caller keeps parsed and runs on
// many connections), run one after the other exactly as
// Connection::execute_script runs the statements of its text.
Connection::ScriptOutcome execute_statements(Connection& c, std::span<const sql::Statement> statements);

}  // namespace viduvurar::connection
