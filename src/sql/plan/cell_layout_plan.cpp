#include "sql/plan/cell_layout_plan.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "sql/encoding/key_tag.hpp"

namespace viduvurar::plan {

namespace {

// The physical position of a record column, or none for a key column.
std::optional<std::uint16_t> physical_position(const sql::TableSchema& t, std::uint16_t column) {
  for (std::size_t k = 0; k < t.non_key_columns.size(); ++k)
    if (t.non_key_columns[k] == column) return t.physical_position_of[k];
  return std::nullopt;
}

void sort_pairs(std::vector<std::pair<std::uint32_t, std::uint16_t>>& pairs) {
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i)
      for (std::size_t j = i; j > 0 && pairs[j - 1].first > pairs[j].first; --j) std::swap(pairs[j - 1], pairs[j]);
  } else {
    std::sort(pairs.begin(), pairs.end());
  }
}

std::optional<sql::FixedCells> fixed_cells(const sql::TableSchema& t, const sql::CellLayout& layout) {
  const std::size_t slots = t.physical_columns.size();
  std::vector<std::uint8_t> tags(slots, 0);
  for (std::size_t p = 0; p < slots; ++p)
    if (t.physical_columns[p] != sql::TableSchema::kPhysicalHole)
      tags[p] = static_cast<std::uint8_t>(sql::key_tag_of(t.columns[t.physical_columns[p]].data_type.tag));
  const std::uint32_t last = layout.cell_positions.back();
  std::vector<std::uint32_t> offsets(last + 1, 0);
  std::uint32_t offset = 0;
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
  for (std::uint32_t p = 0; p <= last; ++p) f.null_mask[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
  f.slot_tags.assign(tags.begin(), tags.begin() + last + 1);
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
  f.header = static_cast<std::uint16_t>(slots | 0x8000u);
  return f;
}

}  // namespace

std::optional<sql::CellLayout> build_cell_layout(const sql::TableSchema& table, std::span<const LayoutColumn> columns) {
  if (table.primary_key.size() != 1 || table.physical_columns.size() > 0x7FFF) return std::nullopt;
  const std::uint16_t key = table.primary_key[0];
  sql::CellLayout layout;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> pairs;
  pairs.reserve(columns.size());
  std::vector<bool> seen(table.columns.size(), false);
  for (const LayoutColumn& c : columns) {
    if (c.column >= table.columns.size() || seen[c.column]) return std::nullopt;
    seen[c.column] = true;
    const sql::ColumnDef& def = table.columns[c.column];
    if (def.generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
    if (c.column == key) {
      layout.key_needed = true;
      layout.key_output = c.output;
      continue;
    }
    const std::optional<std::uint16_t> physical = physical_position(table, c.column);
    if (def.default_expr || !physical) return std::nullopt;
    pairs.emplace_back(*physical, c.output);
  }
  sort_pairs(pairs);
  layout.cell_positions.reserve(pairs.size());
  layout.cell_outputs.reserve(pairs.size());
  for (const auto& [p, out] : pairs) {
    layout.cell_positions.push_back(p);
    layout.cell_outputs.push_back(out);
  }
  if (!pairs.empty()) layout.fixed = fixed_cells(table, layout);
  layout.needed_count = static_cast<std::uint16_t>(columns.size());
  layout.key_is_integer = table.columns[key].data_type.tag == sql::ValueTag::Integer;
  layout.in_order = layout.key_needed && layout.key_output == 0;
  for (std::size_t i = 0; layout.in_order && i < layout.cell_outputs.size(); ++i)
    layout.in_order = layout.cell_outputs[i] == i + 1;
  return layout;
}

std::optional<sql::CellLayout> build_cell_layout_for(const sql::TableSchema& table,
                                                     std::span<const std::uint16_t> columns) {
  std::vector<LayoutColumn> list;
  list.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i)
    list.push_back(LayoutColumn{columns[i], static_cast<std::uint16_t>(i)});
  return build_cell_layout(table, list);
}

std::optional<sql::CellLayout> decoder_cell_layout(const sql::TableSchema& table, const RowDecoder& decoder,
                                                   bool with_key) {
  if (!decoder.plan.generated.empty() || !decoder.plan.defaults.empty() || table.primary_key.size() != 1)
    return std::nullopt;
  std::vector<LayoutColumn> columns;
  columns.reserve(decoder.needed.size() + 1);
  const std::uint16_t key = table.primary_key[0];
  if (with_key && !std::binary_search(decoder.needed.begin(), decoder.needed.end(), key))
    columns.push_back(LayoutColumn{key, key});
  for (std::uint16_t c : decoder.needed) columns.push_back(LayoutColumn{c, c});
  return build_cell_layout(table, columns);
}

}  // namespace viduvurar::plan
