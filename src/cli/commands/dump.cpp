/*
 * Writes tables as an SQL script: for each one the CREATE TABLE text, then its indexes, then an
 * INSERT per row, inside a single transaction. The text collects in a buffer that is handed to the
 * destination in pieces. A failed write ends the dump, while a table that is missing or unreadable
 * leaves an error comment and the next one follows. The functions for the table text and the index
 * column names also serve the listing commands, which ask for unquoted names.
 */
#include "cli/commands/dump.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/sql_literal.hpp"
#include "sql/connection/bounded_query.hpp"

namespace viduvurar::cli {

namespace {

// 65536 bytes; tested after text is added, so a piece can exceed this by part of its last line.
constexpr std::size_t kFlushBytes = 1 << 16;

// Gathers the dump's text and hands it to the destination in large pieces.
class DumpOut {
 public:
  explicit DumpOut(TextWriter& destination) : destination_(destination) {}
  Result<void, storage::IoError> line(std::string_view text) {
    buf_ += text;
    buf_ += '\n';
    if (buf_.size() >= kFlushBytes) return flush();
    return {};
  }
  // Lets a row be built in place without a temporary string; end_line() must follow, since it adds
  // the newline and makes the size check.
  std::string& buffer() { return buf_; }
  Result<void, storage::IoError> end_line() {
    buf_ += '\n';
    if (buf_.size() >= kFlushBytes) return flush();
    return {};
  }
  // There is no flush on destruction, so the user of the class must call this last. The buffer is
  // emptied even when the write fails, and the error goes back to the caller.
  Result<void, storage::IoError> flush() {
    if (buf_.empty()) return {};
    auto written = destination_.write(buf_);
    buf_.clear();
    return written;
  }

 private:
  TextWriter& destination_;
  std::string buf_;
};

std::string index_statement(const std::string& table, const sql::TableSchema& schema, const sql::IndexSchema& index) {
  return fmt::format("CREATE {}INDEX {} ON {} ({});", index.unique ? "UNIQUE " : "", quote_name(index.name),
                     quote_name(table), fmt::join(index_column_names(schema, index, true), ", "));
}

std::string name_text(std::string_view name, bool quoted) { return quoted ? quote_name(name) : std::string(name); }

}  // namespace

std::string create_table_text(std::string_view name, const sql::TableSchema& schema, bool quoted) {
  std::string out = fmt::format("CREATE TABLE {} (\n", name_text(name, quoted));
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    const sql::ColumnDef& c = schema.columns[i];
    if (i > 0) out += ",\n";
    fmt::format_to(std::back_inserter(out), "  {} {}{}", name_text(c.name, quoted), sql::fmt_data_type(c.data_type),
                   c.nullable ? "" : " NOT NULL");
  }
  std::vector<std::string> key;
  for (std::uint16_t p : schema.primary_key) {
    if (p < schema.columns.size()) key.push_back(name_text(schema.columns[p].name, quoted));
  }
  if (!key.empty()) fmt::format_to(std::back_inserter(out), ",\n  PRIMARY KEY ({})", fmt::join(key, ", "));
  out += "\n);";
  return out;
}

std::vector<std::string> index_column_names(const sql::TableSchema& schema, const sql::IndexSchema& index,
                                            bool quoted) {
  std::vector<std::string> columns;
  for (const sql::IndexKeyPart& part : index.key_parts) {
    // Parts without a plain column or out of range are passed over, so the result can be shorter
    // than the key.
    if (part.column && *part.column < schema.columns.size()) {
      columns.push_back(name_text(schema.columns[*part.column].name, quoted));
    }
  }
  return columns;
}

Result<bool, storage::IoError> dump_command(connection::Connection& connection, const std::optional<std::string>& table,
                                           TextWriter& destination) {
  std::vector<std::string> names;
  if (table) {
    names.push_back(*table);
  } else {
    names = connection.table_names();
    std::sort(names.begin(), names.end());
  }
  DumpOut out(destination);
  bool complete = true;
  VIDU_TRY(out.line("BEGIN TRANSACTION;"));
  for (const std::string& name : names) {
    const std::optional<sql::TableSchema> schema = connection.table_schema(name);
    if (!schema) {
      VIDU_TRY(out.line(fmt::format("-- Error: table '{}' not found", name)));
      complete = false;
      continue;
    }
    VIDU_TRY(out.line(create_table_text(name, *schema, true)));
    for (const sql::IndexSchema& index : schema->indexes) VIDU_TRY(out.line(index_statement(name, *schema, index)));
    std::vector<std::string> column_names;
    for (const sql::ColumnDef& c : schema->columns) column_names.push_back(quote_name(c.name));
    const std::string column_list = fmt::format("{}", fmt::join(column_names, ", "));

    // By now the CREATE statements are in the script, so after a failed query it still creates the
    // table, without rows.
    auto rows = connection::query_bounded(connection, fmt::format("SELECT * FROM {};", quote_name(name)), {});
    if (!rows.ok()) {
      VIDU_TRY(out.line(fmt::format("-- Error dumping {}: {}", name, rows.error().message())));
      complete = false;
      continue;
    }
    // Built once per table. The values follow by position, so the column list must be in the order
    // SELECT * returns.
    const std::string prefix = fmt::format("INSERT INTO {} ({}) VALUES (", quote_name(name), column_list);
    for (const auto& row : rows->rows) {
      std::string& buf = out.buffer();
      buf += prefix;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) buf += ", ";
        append_sql_literal(buf, row[i]);
      }
      buf += ");";
      VIDU_TRY(out.end_line());
    }
  }
  VIDU_TRY(out.line("COMMIT;"));
  // Whatever has not reached the flush size is still in the buffer here.
  VIDU_TRY(out.flush());
  return complete;
}

}  // namespace viduvurar::cli
