// A text-table renderer for the box and table output modes.
//
// A style gives the 19 border pieces in this order: left border, right
// border, top border line, bottom border line, header separator left end,
// header separator line, header separator crossing, header separator right
// end, vertical line between columns, horizontal line between rows,
// crossing of row and column lines, row line left end, row line right end,
// top border crossing, bottom border crossing, and the four corners
// top-left, top-right, bottom-left, bottom-right.
//
// Layout: one space on each side of a cell's text, left alignment, a line
// between every two rows and a header separator under the header. A cell's
// text may hold line feeds (several lines in its row). A column is as wide
// as its widest line (display width), at most its limit when it has one;
// with a terminal width the table is narrowed to fit by giving the columns
// that need most room less (each keeps at least one column of text). Text
// wider than its column wraps at blanks where it can, else inside words.
// A table with a header and no rows shows the header between the top and
// bottom borders; a table without columns renders as nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viduvurar::cli {

struct TableStyle {
  std::array<std::string, 19> pieces;
  // The pieces of a preset: 19 characters, in the order above.
  static TableStyle from_preset(std::string_view preset);
};

const TableStyle& box_style();    // "││──╞═╪╡┆╌┼├┤┬┴┌┐└┘"
const TableStyle& table_style();  // "||--+==+|-+||++++++"

struct TableLayout {
  // The width to fit into; none: columns as wide as their content.
  std::optional<std::size_t> terminal_width;
  // Upper width limits of the columns' text, by column (0: none).
  std::vector<std::size_t> column_limits;
};

// The rendered table without a final line feed. `header` may be empty (no
// header row); every row has as many cells as the widest of header and rows
// (missing cells are empty).
std::string render_table(const TableStyle& style, const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows, const TableLayout& layout);

// Splits one line of text into pieces of at most `width` columns.
std::vector<std::string_view> wrap_line(std::string_view line, std::size_t width);

}  // namespace viduvurar::cli
