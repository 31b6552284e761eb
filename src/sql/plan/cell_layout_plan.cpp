/*
 * Works out which stored slots of a record a reader has to visit, and which output each value goes
 * to, for tables with a single-column primary key. The three other public functions turn their own
 * column choice into a list of column and output pairs and pass it to build_cell_layout. That one
 * separates the key from the record cells, sorts the cells by physical position and, where slot
 * sizes permit, adds byte offsets computed in advance. A table or list that does not fit gives no
 * layout.
 */
#include "sql/plan/cell_layout_plan.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "sql/encoding/key_tag.hpp"

namespace viduvurar::plan {

namespace {

// The physical position of a record column, or none for a key column.
std::optional<std::uint16_t> physical_position(const sql::TableSchema& t, std::uint16_t column) {
  // The two schema vectors run in parallel: entry k of one names the column, entry k of the other
  // its slot.
  for (std::size_t k = 0; k < t.non_key_columns.size(); ++k)
    if (t.non_key_columns[k] == column) return t.physical_position_of[k];
  return std::nullopt;
}

// Working storage of `n` values of a layout being built: on the stack for a
// table of up to `N` columns (nearly all), on the heap past that.
template <class T, std::size_t N>
class Scratch {
 public:
  // The size alone decides which store is used, here and in data(), and it never changes. Spans
  // and pointers handed out are valid only while the object lives, and indexes are not checked.
  explicit Scratch(std::size_t n, T fill = T{}) : n_(n) {
    if (n > N) heap_.assign(n, fill);
    else std::fill_n(small_.begin(), n, fill);
  }
  T* data() noexcept { return n_ > N ? heap_.data() : small_.data(); }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  std::span<T> first(std::size_t count) noexcept { return std::span<T>(data(), count); }

 private:
  std::size_t n_;
  std::array<T, N> small_;
  std::vector<T> heap_;
};
constexpr std::size_t kStackColumns = 64;

// Orders by slot position. The insertion sort compares positions only, std::sort the whole pair;
// the results agree as long as no position repeats.
void sort_pairs(std::span<std::pair<std::uint32_t, std::uint16_t>> pairs) {
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i)
      for (std::size_t j = i; j > 0 && pairs[j - 1].first > pairs[j].first; --j) std::swap(pairs[j - 1], pairs[j]);
  } else {
    std::sort(pairs.begin(), pairs.end());
  }
}

// Needs cell_positions ascending and not empty, since its last entry is taken as the furthest slot
// to read. Gives nothing if a slot before that one has no fixed size.
std::optional<sql::FixedCells> fixed_cells(const sql::TableSchema& t, const sql::CellLayout& layout) {
  const std::size_t slots = t.physical_columns.size();
  // Holes keep tag 0.
  Scratch<std::uint8_t, kStackColumns> tags(slots, 0);
  for (std::size_t p = 0; p < slots; ++p)
    if (t.physical_columns[p] != sql::TableSchema::kPhysicalHole)
      tags[p] = static_cast<std::uint8_t>(sql::key_tag_of(t.columns[t.physical_columns[p]].data_type.tag));
  const std::uint32_t last = layout.cell_positions.back();
  Scratch<std::uint32_t, kStackColumns> offsets(last + 1, 0);
  std::uint32_t offset = 0;
  // Unwanted slots count too, because their bytes lie in between. With sizes 9 and 5 the offsets
  // are 0, 9 and 14. The last slot's own size is never asked for, as no offset depends on it.
  for (std::uint32_t p = 0; p < last; ++p) {
    offsets[p] = offset;
    const std::uint32_t size = sql::fixed_cell_size(tags[p]);
    if (size == 0) return std::nullopt;
    offset += size;
  }
  offsets[last] = offset;
  sql::FixedCells f;
  f.cells.reserve(layout.cell_positions.size());
  f.null_mask.assign((slots + 7) / 8, 0);
  // Sets one bit per slot up to the last, lowest bit first: for last = 9 the bytes are 0xFF and
  // 0x03.
  for (std::uint32_t p = 0; p <= last; ++p) f.null_mask[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
  f.slot_tags.assign(tags.data(), tags.data() + last + 1);
  for (std::size_t i = 0; i < layout.cell_positions.size(); ++i) {
    const std::uint32_t p = layout.cell_positions[i];
    const std::uint8_t tag = tags[p];
    sql::FixedCellEntry e;
    e.fixed = sql::is_fixed_width_tag(tag);
    e.width = e.fixed ? static_cast<std::uint8_t>(sql::fixed_width_of(tag)) : 0;
    e.offset = offsets[p];
    e.output = layout.cell_outputs[i];
    e.tag = tag;
    f.cells.push_back(e);
  }
  f.header_len = static_cast<std::uint16_t>(2 + f.null_mask.size());
  // The slot count shares 16 bits with a flag in the top bit, so 10 slots give 0x800A. The 0x7FFF
  // limit in build_cell_layout keeps the two apart.
  f.header = static_cast<std::uint16_t>(slots | 0x8000u);
  return f;
}

}  // namespace

std::optional<sql::CellLayout> build_cell_layout(const sql::TableSchema& table, std::span<const LayoutColumn> columns) {
  if (table.primary_key.size() != 1 || table.physical_columns.size() > 0x7FFF) return std::nullopt;
  const std::uint16_t key = table.primary_key[0];
  sql::CellLayout layout;
  Scratch<std::pair<std::uint32_t, std::uint16_t>, kStackColumns> cells(columns.size());
  std::size_t cell_count = 0;
  Scratch<std::uint8_t, kStackColumns> seen(table.columns.size(), 0);
  for (const LayoutColumn& c : columns) {
    // A column may be asked for once only, as the key and each cell have room for one output.
    if (c.column >= table.columns.size() || seen[c.column]) return std::nullopt;
    seen[c.column] = 1;
    const sql::ColumnDef& def = table.columns[c.column];
    if (def.generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
    // The key is not among the record cells, so it gets fields of its own and skips the default
    // and slot tests below.
    if (c.column == key) {
      layout.key_needed = true;
      layout.key_output = c.output;
      continue;
    }
    const std::optional<std::uint16_t> physical = physical_position(table, c.column);
    if (def.default_expr || !physical) return std::nullopt;
    cells[cell_count++] = {*physical, c.output};
  }
  const auto pairs = cells.first(cell_count);
  sort_pairs(pairs);
  layout.cell_positions.reserve(pairs.size());
  layout.cell_outputs.reserve(pairs.size());
  for (const auto& [p, out] : pairs) {
    layout.cell_positions.push_back(p);
    layout.cell_outputs.push_back(out);
  }
  // With only the key wanted there is no last cell, and fixed_cells must not be called.
  if (!pairs.empty()) layout.fixed = fixed_cells(table, layout);
  layout.needed_count = static_cast<std::uint16_t>(columns.size());
  layout.key_is_integer = table.columns[key].data_type.tag == sql::ValueTag::Integer;
  // True when the key goes to output 0 and the cells, in slot order, to 1, 2, 3 and so on. Outputs
  // 1, 2 pass; 2, 1 do not.
  layout.in_order = layout.key_needed && layout.key_output == 0;
  for (std::size_t i = 0; layout.in_order && i < layout.cell_outputs.size(); ++i)
    layout.in_order = layout.cell_outputs[i] == i + 1;
  return layout;
}

// Outputs follow the order of the list: columns {4, 2} send column 4 to output 0 and column 2 to
// output 1.
std::optional<sql::CellLayout> build_cell_layout_for(const sql::TableSchema& table,
                                                     std::span<const std::uint16_t> columns) {
  Scratch<LayoutColumn, kStackColumns> list(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) list[i] = LayoutColumn{columns[i], static_cast<std::uint16_t>(i)};
  return build_cell_layout(table, list.first(columns.size()));
}

// Each column goes to the output of its own number, so one virtual column, or one non-key column
// with a default, means no layout.
std::optional<sql::CellLayout> whole_row_cell_layout(const sql::TableSchema& table) {
  const std::size_t n = table.columns.size();
  Scratch<LayoutColumn, kStackColumns> list(n);
  for (std::size_t i = 0; i < n; ++i) list[i] = LayoutColumn{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i)};
  return build_cell_layout(table, list.first(n));
}

// Outputs are column numbers, not places in the needed list.
std::optional<sql::CellLayout> decoder_cell_layout(const sql::TableSchema& table, const RowDecoder& decoder,
                                                   bool with_key) {
  if (!decoder.plan.generated.empty() || !decoder.plan.defaults.empty() || table.primary_key.size() != 1)
    return std::nullopt;
  std::vector<LayoutColumn> columns;
  columns.reserve(decoder.needed.size() + 1);
  const std::uint16_t key = table.primary_key[0];
  // The binary search relies on decoder.needed being ascending. Adding a key that is already there
  // would be a duplicate, which build_cell_layout refuses.
  if (with_key && !std::binary_search(decoder.needed.begin(), decoder.needed.end(), key))
    columns.push_back(LayoutColumn{key, key});
  for (std::uint16_t c : decoder.needed) columns.push_back(LayoutColumn{c, c});
  return build_cell_layout(table, columns);
}

}  // namespace viduvurar::plan
