/*
 * Lays out rows of text cells as a bordered table in one string. render_table measures each cell
 * once, column_widths turns the widest contents into final widths, and append_border and
 * append_row then draw with the pieces of a TableStyle. Widths are display columns and not bytes,
 * and they exclude the blank on either side of a cell. Cells too wide for their column are wrapped
 * by wrap_line, never cut off, which makes their row taller.
 */
#include "cli/table_render.hpp"

#include <algorithm>
#include <numeric>

#include "cli/editor/text_width.hpp"

namespace viduvurar::cli {

namespace {

// The values index TableStyle::pieces and also give the order of characters in the preset strings,
// so a change of order here must be made in both presets too.
enum Piece : std::size_t {
  kLeft,
  kRight,
  kTop,
  kBottom,
  kHeadLeft,
  kHeadLine,
  kHeadCross,
  kHeadRight,
  kVertical,
  kHorizontal,
  kCross,
  kRowLeft,
  kRowRight,
  kTopCross,
  kBottomCross,
  kTopLeft,
  kTopRight,
  kBottomLeft,
  kBottomRight,
};

// The width of a text and whether it holds a line feed, in one pass.
struct Measure {
  std::size_t width = 0;  // of its widest line
  bool multi_line = false;
};

// Printable ASCII takes one column per byte, so its length is its width. Any other byte, a line
// feed included, leads to the slower path, which measures line by line.
Measure measure(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return {text.size(), false};
  Measure m;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    // On the last line nl is npos, and substr cuts the oversized count down to what is left.
    m.width = std::max(m.width, display_width(text.substr(start, nl - start)));
    if (nl == std::string_view::npos) break;
    m.multi_line = true;
    start = nl + 1;
  }
  return m;
}

void append_repeat(std::string& out, const std::string& piece, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out += piece;
}

// Gives each column its width: the content width (capped by its limit);
// when a terminal width is set and the table does not fit, the available
// room is shared out, smallest columns first.
std::vector<std::size_t> column_widths(const std::vector<std::size_t>& content, const TableLayout& layout) {
  std::vector<std::size_t> widths = content;
  for (std::size_t i = 0; i < widths.size() && i < layout.column_limits.size(); ++i) {
    if (layout.column_limits[i] > 0) widths[i] = std::min(widths[i], layout.column_limits[i]);
  }
  if (!layout.terminal_width || widths.empty()) return widths;
  const std::size_t n = widths.size();
  // Each column has two blanks and one vertical line, plus one closing line: two columns need 7,
  // so widths 3 and 2 make a table 12 wide.
  const std::size_t borders = 3 * n + 1;
  const std::size_t total = std::accumulate(widths.begin(), widths.end(), std::size_t{0}) + borders;
  if (total <= *layout.terminal_width) return widths;
  // When the terminal cannot hold even one position per column, the room is set to one per column
  // and the table comes out wider than the terminal.
  std::size_t room = *layout.terminal_width > borders + n ? *layout.terminal_width - borders : n;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });
  std::size_t left = n;
  // Columns no wider than an equal share keep their width and leave the unused part to the others.
  // With widths 5, 20, 30 and a terminal of 40, the room is 30: 5 stays, and 25 is split between
  // two columns at 12 each with 1 over, giving 5, 13 and 12. `left` equals n - k, so the division
  // never meets zero.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const std::size_t share = std::max<std::size_t>(1, room / left);
    if (widths[i] > share) {
      // This and every wider column get an equal share (the remainder to the first ones).
      std::size_t extra = room > share * left ? room - share * left : 0;
      for (std::size_t j = k; j < n; ++j) {
        widths[order[j]] = share + (extra > 0 ? 1 : 0);
        if (extra > 0) --extra;
      }
      break;
    }
    room -= widths[i];
    --left;
  }
  return widths;
}

void append_border(std::string& out, const TableStyle& s, const std::vector<std::size_t>& widths, Piece left,
                   Piece line, Piece cross, Piece right) {
  out += s.pieces[left];
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out += s.pieces[cross];
    // The 2 stands for the blanks that append_row puts around each cell; the two must change
    // together.
    append_repeat(out, s.pieces[line], widths[i] + 2);
  }
  out += s.pieces[right];
  out += '\n';
}

// Appends the text padded with blanks to `width` columns.
void append_padded(std::string& out, std::string_view text, std::size_t text_width, std::size_t width) {
  out += text;
  // Text wider than the column, such as a double-width character in a column of 1, gets no
  // padding; the subtraction would wrap around otherwise.
  if (text_width < width) out.append(width - text_width, ' ');
}

// `measures` must hold one entry for each cell, in the same order. A row shorter than the table is
// filled up with blank cells.
void append_row(std::string& out, const TableStyle& s, const std::vector<std::size_t>& widths,
                const std::vector<std::string>& cells, const Measure* measures) {
  const std::size_t n = widths.size();
  bool simple = true;
  for (std::size_t i = 0; i < n && simple; ++i) {
    if (i < cells.size() && (measures[i].multi_line || measures[i].width > widths[i])) simple = false;
  }
  if (simple) {
    out += s.pieces[kLeft];
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += s.pieces[kVertical];
      out += ' ';
      if (i < cells.size()) {
        append_padded(out, cells[i], measures[i].width, widths[i]);
      } else {
        out.append(widths[i], ' ');
      }
      out += ' ';
    }
    out += s.pieces[kRight];
    out += '\n';
    return;
  }
  // Several lines: each cell split at line feeds, each line wrapped.
  std::vector<std::vector<std::string_view>> lines(n);
  std::size_t height = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= cells.size()) continue;
    std::string_view text = cells[i];
    for (;;) {
      const std::size_t nl = text.find('\n');
      // The pieces are views into the cells, which outlive this call. wrap_line gives at least one
      // piece even for an empty line, so blank lines inside a cell keep their height.
      for (std::string_view piece : wrap_line(text.substr(0, nl), widths[i])) lines[i].push_back(piece);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    height = std::max(height, lines[i].size());
  }
  for (std::size_t row = 0; row < height; ++row) {
    out += s.pieces[kLeft];
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += s.pieces[kVertical];
      out += ' ';
      if (row < lines[i].size()) {
        append_padded(out, lines[i][row], display_width(lines[i][row]), widths[i]);
      } else {
        out.append(widths[i], ' ');
      }
      out += ' ';
    }
    out += s.pieces[kRight];
    out += '\n';
  }
}

}  // namespace

TableStyle TableStyle::from_preset(std::string_view preset) {
  TableStyle s;
  std::size_t pos = 0;
  // Pieces are strings because a box-drawing character takes three bytes in UTF-8; the preset is
  // split at character boundaries, one character to a piece.
  for (std::string& piece : s.pieces) {
    const std::size_t next = next_char_boundary(preset, pos);
    piece.assign(preset.substr(pos, next - pos));
    pos = next;
  }
  return s;
}

const TableStyle& box_style() {
  // Built on the first call and shared by later ones.
  static const TableStyle s = TableStyle::from_preset("││──╞═╪╡┆╌┼├┤┬┴┌┐└┘");
  return s;
}

const TableStyle& table_style() {
  static const TableStyle s = TableStyle::from_preset("||--+==+|-+||++++++");
  return s;
}

// Splits a line into views of at most `width` columns, at blanks where possible. "hello world" at
// width 8 fits "hello wo", goes back to the blank at 5 and gives "hello" and "world"; the blank at
// the break is dropped. The views are valid only as long as the caller's text.
std::vector<std::string_view> wrap_line(std::string_view line, std::size_t width) {
  std::vector<std::string_view> out;
  if (width == 0) width = 1;
  while (display_width(line) > width) {
    // The longest prefix that fits, by characters.
    std::size_t fit = 0;
    std::size_t used = 0;
    while (fit < line.size()) {
      const std::size_t next = next_char_boundary(line, fit);
      const std::size_t w = display_width(line.substr(fit, next - fit));
      if (used + w > width) break;
      used += w;
      fit = next;
    }
    // Taking one character regardless keeps the loop moving; with fit at 0 nothing would be
    // removed and it would never end.
    if (fit == 0) fit = next_char_boundary(line, 0);  // a character wider than the column
    // Break at the last blank inside the prefix (or right after it), when there is one.
    std::size_t cut = fit;
    std::size_t resume = fit;
    if (fit < line.size() && line[fit] == ' ') {
      resume = fit + 1;
    } else {
      const std::size_t blank = line.substr(0, fit).rfind(' ');
      // A blank at position 0 is no use as a break, since it would yield an empty piece: " abcdef"
      // at width 4 becomes " abc" and "def".
      if (blank != std::string_view::npos && blank > 0) {
        cut = blank;
        resume = blank + 1;
      }
    }
    out.push_back(line.substr(0, cut));
    line.remove_prefix(resume);
  }
  out.push_back(line);
  return out;
}

std::string render_table(const TableStyle& style, const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows, const TableLayout& layout) {
  std::size_t n = header.size();
  // A row may have more cells than the header, so the widest of them sets the column count.
  for (const auto& r : rows) n = std::max(n, r.size());
  if (n == 0) return {};

  std::vector<std::size_t> content(n, 0);
  std::vector<Measure> header_measures(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    header_measures[i] = measure(header[i]);
    content[i] = std::max(content[i], header_measures[i].width);
  }
  std::vector<Measure> measures;  // all cells, row by row
  std::size_t cell_count = 0;
  for (const auto& r : rows) cell_count += r.size();
  measures.reserve(cell_count);
  std::size_t text_bytes = 0;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      measures.push_back(measure(r[i]));
      content[i] = std::max(content[i], measures.back().width);
      text_bytes += r[i].size();
    }
  }
  const std::vector<std::size_t> widths = column_widths(content, layout);

  std::string out;
  // Only an estimate to spare reallocations; a wrapped row may need more, and the string then
  // grows.
  std::size_t row_width_bytes = 8;
  for (std::size_t w : widths) row_width_bytes += w + 8;
  out.reserve(text_bytes + (rows.size() * 2 + 4) * row_width_bytes);

  append_border(out, style, widths, kTopLeft, kTop, kTopCross, kTopRight);
  if (!header.empty()) {
    append_row(out, style, widths, header, header_measures.data());
    if (!rows.empty()) append_border(out, style, widths, kHeadLeft, kHeadLine, kHeadCross, kHeadRight);
  }
  // The line between rows is the same each time, so it is drawn once and copied.
  std::string row_line;
  append_border(row_line, style, widths, kRowLeft, kHorizontal, kCross, kRowRight);
  std::size_t at = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += row_line;
    append_row(out, style, widths, rows[r], measures.data() + at);
    // Rows may differ in length, so the offset into the flat list of measures advances by this
    // row's own cell count.
    at += rows[r].size();
  }
  append_border(out, style, widths, kBottomLeft, kBottom, kBottomCross, kBottomRight);
  // Removes the line feed that append_border put after the bottom border, so the result ends
  // without one.
  out.pop_back();
  return out;
}

}  // namespace viduvurar::cli
