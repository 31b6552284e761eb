/*
 * Turns the result of one statement into the text the shell prints. format_result answers a row
 * count with a message, drops a result with neither columns nor rows, and hands the rest to one
 * formatter per output mode. The table formatter builds all cells first, because the layout
 * depends on every row; the CSV, JSON and line formatters append row by row to one string and
 * reserve room for the rest after a sample of rows.
 */
#include "cli/formatter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "cli/cell.hpp"
#include "cli/editor/terminal.hpp"
#include "cli/table_render.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::cli {

namespace {

using connection::QueryResult;

// Once the first rows are written, room for all of them at the same bytes
// per row (an eighth more, at most 256 MiB): the text of a large result
// then grows without being copied at every doubling.
constexpr std::size_t kSampleRows = 256;
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;

// Called before each row with the number already written, it acts only at row 256 and only if more
// rows follow. If 256 rows took 25600 bytes and 10000 are due, per_row is 101, the estimate
// 1010000, and 1136250 bytes are reserved.
void reserve_for_rows(std::string& out, std::size_t done, std::size_t total) {
  if (done != kSampleRows || total <= done) return;
  const std::size_t per_row = out.size() / done + 1;
  // Dividing the limit instead of multiplying the estimate keeps the product below from
  // overflowing; total is above 256 here, so it is never zero.
  if (per_row > kMaxReserve / total) {
    out.reserve(kMaxReserve);
    return;
  }
  const std::size_t estimate = per_row * total;
  out.reserve(std::min(kMaxReserve, estimate + estimate / 8));
}

std::string format_table(const QueryResult& q, const ShellSettings& s, std::optional<std::size_t> width) {
  std::vector<std::string> header;
  if (s.headers) header = q.columns;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(q.rows.size());
  for (const auto& row : q.rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const sql::Value& v : row) {
      std::string text;
      append_cell_text(text, v, s.null_value);
      cells.push_back(std::move(text));
    }
    rows.push_back(std::move(cells));
  }
  TableLayout layout;
  layout.terminal_width = width;
  // With headers off the header is empty, so the column count has to come from the longest row as
  // well.
  std::size_t columns = header.size();
  for (const auto& r : rows) columns = std::max(columns, r.size());
  // Widths apply by position, and those past the last column are ignored.
  for (std::size_t i = 0; i < s.widths.size() && i < columns; ++i) {
    layout.column_limits.push_back(static_cast<std::uint16_t>(s.widths[i]));
  }
  std::string out = render_table(s.mode == OutputMode::Box ? box_style() : table_style(), header, rows, layout);
  if (!out.empty()) out += '\n';
  fmt::format_to(std::back_inserter(out), "({} row{})", q.rows.size(), q.rows.size() == 1 ? "" : "s");
  return out;
}

std::string format_csv(const QueryResult& q, const ShellSettings& s) {
  std::string out;
  if (s.headers && !q.columns.empty()) {
    for (std::size_t i = 0; i < q.columns.size(); ++i) {
      if (i > 0) out += ',';
      append_csv_field(out, q.columns[i]);
    }
    out += '\n';
  }
  std::string cell;
  for (std::size_t r = 0; r < q.rows.size(); ++r) {
    reserve_for_rows(out, r, q.rows.size());
    const auto& row = q.rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      // Written in place; quoted afterwards in the rare case it needs it.
      const std::size_t at = out.size();
      append_cell_text(out, row[i], s.null_value);
      // The field just written is the tail of out from at. If it needs quotes, it is copied to
      // cell, cut off and appended again in quoted form; cell lives outside the loops so that its
      // buffer is reused.
      if (csv_needs_quotes(std::string_view(out).substr(at))) {
        cell.assign(out, at);
        out.resize(at);
        append_csv_field(out, cell);
      }
    }
    out += '\n';
  }
  // Every line above ends in a line feed, and the last one is dropped because the text must not
  // end with one.
  if (!out.empty()) out.pop_back();
  return out;
}

// The members of each row's object: for every distinct name, in byte order,
// the position of the value it shows (the last with that name).
std::vector<std::pair<std::string, std::size_t>> json_members(const std::vector<std::string>& names) {
  // The map sorts the names, and a later index overwrites an earlier one: b, a, b gives a at 1 and
  // b at 2.
  std::map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < names.size(); ++i) by_name[names[i]] = i;
  return {by_name.begin(), by_name.end()};
}

std::string format_json(const QueryResult& q) {
  if (q.rows.empty()) return "[]";
  std::string out = "[\n";
  // names, members and quoted describe the same row shape and must change together. They are
  // rebuilt only when a row's size differs from that of names, so rows of equal size share the
  // quoted keys.
  std::vector<std::string> names = q.columns;
  auto members = json_members(names);
  std::vector<std::string> quoted;  // "name": written once per distinct member
  auto quote_all = [&] {
    quoted.clear();
    for (const auto& [name, at] : members) {
      std::string k = "    ";
      sql::write_json_string(name, k);
      k += ": ";
      quoted.push_back(std::move(k));
    }
  };
  quote_all();
  for (std::size_t r = 0; r < q.rows.size(); ++r) {
    reserve_for_rows(out, r, q.rows.size());
    const auto& row = q.rows[r];
    if (row.size() != names.size()) {
      // A row with more values than names shows the extra ones under "?".
      names = q.columns;
      names.resize(std::max(row.size(), q.columns.size()), "?");
      // names now has exactly one entry per value, which keeps the member positions inside the
      // row. With columns a and b, a row of three values gives a, b, ? and a row of one gives a;
      // of several extra values only the last is shown, since they share the name "?".
      names.resize(row.size());
      members = json_members(names);
      quote_all();
    }
    if (members.empty()) {
      out += "  {}";
    } else {
      out += "  {\n";
      for (std::size_t m = 0; m < members.size(); ++m) {
        out += quoted[m];
        append_cell_json(out, row[members[m].second], 4);
        out += m + 1 < members.size() ? ",\n" : "\n";
      }
      out += "  }";
    }
    out += r + 1 < q.rows.size() ? ",\n" : "\n";
  }
  out += ']';
  return out;
}

std::string format_line(const QueryResult& q, const ShellSettings& s) {
  std::size_t w = 0;
  for (const auto& c : q.columns) w = std::max(w, c.size());
  // "   name = " of each column, made once; a value past the names shows
  // under "?".
  const auto prefix_of = [w](std::string_view name) {
    // The size test keeps the subtraction from wrapping around, as it would for "?" when there are
    // no columns and w is 0. With columns id and name, w is 4 and id gets two leading spaces.
    std::string p(name.size() < w ? w - name.size() : 0, ' ');
    p += name;
    p += " = ";
    return p;
  };
  std::vector<std::string> prefixes;
  prefixes.reserve(q.columns.size());
  for (const auto& c : q.columns) prefixes.push_back(prefix_of(c));
  const std::string unnamed = prefix_of("?");
  std::string out;
  for (std::size_t r = 0; r < q.rows.size(); ++r) {
    reserve_for_rows(out, r, q.rows.size());
    // The previous row's last value already ended its line, so this line feed makes the empty line
    // between rows.
    if (r > 0) out += '\n';
    const auto& row = q.rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += i < prefixes.size() ? prefixes[i] : unnamed;
      append_cell_text(out, row[i], s.null_value);
      out += '\n';
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

std::string format_result(const connection::ExecutionResult& result, const ShellSettings& settings,
                          std::optional<std::size_t> terminal_width) {
  if (const auto* n = result.affected()) {
    return settings.changes ? fmt::format("{} row(s) affected", n->count) : std::string();
  }
  const QueryResult* q = result.rows();
  // A result with columns but no rows passes this test, so table mode still prints its "(0 rows)".
  if (q == nullptr || (q->columns.empty() && q->rows.empty())) return {};
  switch (settings.mode) {
    case OutputMode::Box:
    case OutputMode::Table: return format_table(*q, settings, terminal_width);
    case OutputMode::Csv: return format_csv(*q, settings);
    case OutputMode::Json: return format_json(*q);
    case OutputMode::Line: return format_line(*q, settings);
  }
  return {};
}

std::string format_result(const connection::ExecutionResult& result, const ShellSettings& settings) {
  // The width is asked for on each call, so a resized terminal counts from the next result on.
  std::optional<std::size_t> width;
  if (is_terminal(1)) width = terminal_columns(1);
  return format_result(result, settings, width);
}

}  // namespace viduvurar::cli
