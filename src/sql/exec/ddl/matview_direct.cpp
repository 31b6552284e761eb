#include "sql/exec/ddl/matview_direct.hpp"

#include <algorithm>
#include <variant>

#include "sql/catalog/lookup.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/projection_scan.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/scan_projection.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using storage::ScanStep;
using Out = std::optional<MatviewQueryResult>;

// Caps of what a read reserves ahead from the table's row count (a key
// range may hold far fewer rows than the table).
inline constexpr std::uint64_t kReserveRows = 1u << 21;
inline constexpr std::uint64_t kReserveBytes = 128u << 20;

// How the rows are found: the whole table, a key range, or one key.
using DirectAccess = std::variant<plan::FullScan, plan::PrimaryKeyRange, plan::PrimaryKeyLookup>;

// The storage table's bytes of an output row straight from the stored cells:
// per output column the table's key or one record position. Only for a
// table with a one-column key and output columns that are all stored.
struct BytePlan {
  static constexpr std::uint32_t kKey = 0xFFFFFFFFu;
  std::vector<std::uint32_t> source;     // per output column: kKey or an index into `positions`
  std::vector<std::uint32_t> positions;  // distinct record positions, ascending
};

struct DirectPlan {
  const sql::SelectStmt* block = nullptr;
  const sql::TableSchema* table = nullptr;
  std::optional<ProjectionReader> reader;
  DirectAccess access;
  std::optional<BytePlan> bytes;
};

// The table columns of the output, in output order (`*` as all columns).
std::vector<std::uint16_t> output_columns(const sql::SelectStmt& s, const sql::TableSchema& table) {
  std::vector<std::uint16_t> out;
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind == sql::SelectItem::Kind::AllColumns) {
      for (std::size_t c = 0; c < table.columns.size(); ++c) out.push_back(static_cast<std::uint16_t>(c));
    } else {
      const sql::ColumnDef* col = select_table_column(**item.expr, s, table);
      out.push_back(static_cast<std::uint16_t>(col - table.columns.data()));
    }
  }
  return out;
}

std::optional<BytePlan> plan_bytes(const sql::SelectStmt& s, const sql::TableSchema& table) {
  if (table.primary_key.size() != 1) return std::nullopt;
  const std::vector<std::uint16_t> columns = output_columns(s, table);
  if (columns.empty() || columns.size() > sql::kMaxRecordPositions + 1) return std::nullopt;
  BytePlan p;
  std::vector<std::uint32_t> wanted;
  for (const std::uint16_t c : columns) {
    if (table.columns[c].generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
    if (c != table.primary_key[0]) wanted.push_back(static_cast<std::uint32_t>(record_position(table, c)));
  }
  p.positions = wanted;
  std::sort(p.positions.begin(), p.positions.end());
  p.positions.erase(std::unique(p.positions.begin(), p.positions.end()), p.positions.end());
  std::size_t next = 0;
  for (const std::uint16_t c : columns) {
    if (c == table.primary_key[0]) {
      p.source.push_back(BytePlan::kKey);
    } else {
      const auto at = std::lower_bound(p.positions.begin(), p.positions.end(), wanted[next++]);
      p.source.push_back(static_cast<std::uint32_t>(at - p.positions.begin()));
    }
  }
  return p;
}

// A stored cell as the general path would write it again: its tag and
// payload, when decoding and encoding it gives back the same bytes and
// decoding it cannot fail.
bool cell_copies_exactly(std::uint8_t tag, ByteView payload) {
  switch (static_cast<sql::KeyTag>(tag)) {
    case sql::KeyTag::Boolean: return payload.size() == 1 && payload[0] <= 1;
    case sql::KeyTag::Integer:
    case sql::KeyTag::Real:
    case sql::KeyTag::Time:
    case sql::KeyTag::Date:
    case sql::KeyTag::Timestamp:
    case sql::KeyTag::Interval: return payload.size() == sql::fixed_width_of(tag);
    case sql::KeyTag::Text:
    case sql::KeyTag::Json:
      return payload.size() <= 0xFFFFFFFFu && sql::is_valid_utf8(as_chars(payload));
    default: return false;
  }
}

// A table key's value: the integer key form straight, any other key (or an
// integer form that does not decode whole) through the key decoder.
Result<sql::Value, SqlError> key_value_of(ByteView key) {
  if (!key.empty() && key[0] == static_cast<std::uint8_t>(sql::KeyTag::Integer)) {
    auto k = sql::decode_key_int(key.subspan(1));
    if (k.ok() && k.value().used + 1 == key.size()) return sql::Value::integer(k.value().value);
  }
  return VIDU_TRY(sql::decode_key_value(key)).value;
}

struct CellView {
  std::uint8_t tag = 0;  // 0: NULL
  ByteView payload;
};

// Writes the row's key and record behind `out.arena` and adds the row;
// false (nothing written) when the row has a shape the byte form does not
// take: the caller then reads it through the values.
bool add_row_bytes(const BytePlan& p, ByteView key, const sql::Value* decoded_key, ByteView record,
                   std::vector<CellView>& cells, MatviewRowBytes& out) {
  // The needed cells, in one forward walk.
  if (record.size() < 2) return false;
  const std::uint16_t word = load_le16(record.data());
  const std::size_t count = word & 0x7FFF;
  const bool compact = (word & sql::kCompactFlag) != 0;
  const std::size_t bitmap = (count + 7) / 8;
  if (record.size() < 2 + bitmap) return false;
  if (!p.positions.empty() && p.positions.back() >= count) return false;  // older than the column: DEFAULT rules
  std::size_t pos = 2 + bitmap;
  std::size_t want = 0;
  for (std::size_t i = 0; want < p.positions.size(); ++i) {
    const bool wanted = p.positions[want] == i;
    if (sql::record_position_is_null(record, i)) {
      if (wanted) cells[want++] = CellView{};
      continue;
    }
    std::size_t start = 0, len = 0;
    if (sql::locate_record_cell(record, pos, compact, start, len) != nullptr) return false;
    if (wanted) {
      const ByteView payload = record.subspan(start, len);
      if (!cell_copies_exactly(record[pos], payload)) return false;
      cells[want++] = CellView{record[pos], payload};
    }
    pos = start + len;
  }
  // The table key's value when an output column shows it; the first
  // output value (the view's key). Whatever fails here is left to the values.
  std::optional<sql::Value> key_value;
  if (std::find(p.source.begin(), p.source.end(), BytePlan::kKey) != p.source.end()) {
    if (decoded_key) {
      key_value = *decoded_key;
    } else {
      auto decoded = key_value_of(key);
      if (!decoded.ok()) return false;
      key_value = std::move(decoded).value();
    }
  }
  sql::Value first;
  if (p.source[0] == BytePlan::kKey) {
    first = *key_value;
  } else if (const CellView& c = cells[p.source[0]]; c.tag != 0) {
    auto decoded = sql::decode_row_column(c.tag, c.payload);
    if (!decoded.ok()) return false;
    first = std::move(decoded).value();
  }
  if (first.is_null()) return false;  // the values give the refusal
  const std::size_t at = out.arena.size();
  sql::encode_key_value(first, out.arena);
  const std::size_t key_len = out.arena.size() - at;
  const std::size_t width = p.source.size() - 1;
  const std::size_t head = out.arena.size();
  out.arena.resize(head + 2 + (width + 7) / 8, 0);
  store_le16(out.arena.data() + head, static_cast<std::uint16_t>(width | sql::kCompactFlag));
  for (std::size_t j = 1; j < p.source.size(); ++j) {
    if (p.source[j] == BytePlan::kKey) {
      sql::encode_column_cell(*key_value, out.arena);
      continue;
    }
    const CellView& c = cells[p.source[j]];
    if (c.tag == 0) {
      out.arena[head + 2 + (j - 1) / 8] |= static_cast<std::uint8_t>(1u << ((j - 1) % 8));
      continue;
    }
    out.arena.push_back(c.tag);
    if (!sql::is_fixed_width_tag(c.tag)) {
      const std::size_t l = out.arena.size();
      out.arena.resize(l + 4);
      store_le32(out.arena.data() + l, static_cast<std::uint32_t>(c.payload.size()));
    }
    out.arena.insert(out.arena.end(), c.payload.begin(), c.payload.end());
  }
  out.add_row(at, key_len);
  return true;
}

bool single_table_block(const sql::SelectStmt& s) {
  return !s.from.empty() && !s.from_subquery && !s.from_args && !s.from_json_table && s.joins.empty() &&
         !s.distinct && s.order_by.empty() && !s.limit && !s.offset && s.group_by.empty() && !s.having &&
         !s.columns.empty();
}

bool items_are_table_columns(const sql::SelectStmt& s, const sql::TableSchema& table) {
  return std::all_of(s.columns.begin(), s.columns.end(), [&](const sql::SelectItem& item) {
    if (item.kind == sql::SelectItem::Kind::AllColumns) return true;
    return item.kind == sql::SelectItem::Kind::Expr && item.expr && select_table_column(**item.expr, s, table);
  });
}

std::optional<DirectAccess> plan_access(const sql::SelectStmt& s, const sql::TableSchema& table,
                                        std::span<const sql::Value> params) {
  if (!s.where_clause) return DirectAccess(plan::FullScan{});
  plan::AccessPath path =
      plan::plan_access_path(table, &**s.where_clause, false, params);
  if (auto* range = std::get_if<plan::PrimaryKeyRange>(&path); range && range->exact && range->key_columns == 1)
    return DirectAccess(std::move(*range));
  if (auto* point = std::get_if<plan::PrimaryKeyLookup>(&path); point && point->exact)
    return DirectAccess(std::move(*point));
  return std::nullopt;
}

std::optional<DirectPlan> plan_direct(const catalog::Catalog& c, const sql::SelectQuery& q,
                                      std::span<const sql::Value> params, bool bytes) {
  if (!q.ctes.empty()) return std::nullopt;
  const sql::SelectStmt* s = q.body.as<sql::SelectStmt>();
  if (s == nullptr || !single_table_block(*s) || query_has_subquery(*s)) return std::nullopt;
  // The general pipeline's name resolution: system tables and views come
  // before stored tables.
  if (bind::resolve_relation_name(eval::to_ascii_lowercase(s->from), c) != nullptr) return std::nullopt;
  if (catalog::find_view(c, s->from) != nullptr) return std::nullopt;
  const sql::TableSchema* table = catalog::find_table(c, s->from);
  if (table == nullptr || !items_are_table_columns(*s, *table)) return std::nullopt;
  const std::optional<plan::ScanProjection> projection = plan::plan_scan_projection(s->columns, *table);
  if (!projection) return std::nullopt;
  std::optional<ProjectionReader> reader = ProjectionReader::make(*projection, *table);
  if (!reader) return std::nullopt;
  std::optional<DirectAccess> access = plan_access(*s, *table, params);
  if (!access) return std::nullopt;
  DirectPlan p{s, table, std::move(reader), std::move(*access), std::nullopt};
  if (bytes) p.bytes = plan_bytes(*s, *table);
  return p;
}

// Runs the plan over a transaction's tree: `from(start, visit)` walks the
// entries from a key in key order, `get(key)` reads one record.
template <class From, class Get>
Result<MatviewQueryResult, SqlError> run_direct(const DirectPlan& p, const CancelToken* cancel,
                                                std::uint64_t table_rows, From&& from, Get&& get) {
  MatviewQueryResult out;
  out.names = projection_names(p.table->columns, p.block->columns);
  if (cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
  std::size_t n = 0;
  std::vector<CellView> cells(p.bytes ? p.bytes->positions.size() : 0);
  if (p.bytes) {
    out.rows.bytes.emplace();
    out.rows.bytes->width = p.bytes->source.size();
    out.rows.bytes->rows.reserve(std::min<std::uint64_t>(table_rows, kReserveRows));
  }
  const auto add = [&](ByteView key, const sql::Value* decoded_key, ByteView record) -> Result<void, SqlError> {
    if ((n++ % kRowPollInterval) == 0 && cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
    if (n == kRowPollInterval && p.bytes) {
      // Room for the table's rows at the size of the first ones: the arena
      // is then filled without being moved.
      MatviewRowBytes& b = *out.rows.bytes;
      const std::uint64_t want = b.arena.size() / kRowPollInterval * std::min<std::uint64_t>(table_rows, kReserveRows);
      b.arena.reserve(std::min<std::uint64_t>(want + want / 8, kReserveBytes));
    }
    if (!p.bytes) {
      out.rows.values.push_back(VIDU_TRY(p.reader->read(key, record, cancel)));
      return {};
    }
    MatviewRowBytes& b = *out.rows.bytes;
    if (b.failed) {
      // Past a row the view cannot store: the rows are still read, so that
      // a later read error is the result as with the values.
      VIDU_TRY(p.reader->read(key, record, cancel));
      return {};
    }
    if (add_row_bytes(*p.bytes, key, decoded_key, record, cells, b)) return {};
    const plan::Row row = VIDU_TRY(p.reader->read(key, record, cancel));
    b.add_values(row, row.size());
    return {};
  };
  VIDU_TRY(std::visit(
      [&](const auto& a) -> Result<void, SqlError> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, plan::FullScan>) {
          return from(ByteView(), [&](ByteView key, ByteView record) -> Result<ScanStep, SqlError> {
            VIDU_TRY(add(key, nullptr, record));
            return ScanStep::Continue;
          });
        } else if constexpr (std::is_same_v<T, plan::PrimaryKeyRange>) {
          // The general scan's spans, in key order.
          const plan::KeySpans spans = plan::range_key_spans({}, a.bounds);
          for (const plan::KeySpan& span : spans.spans) {
            VIDU_TRY(from(ByteView(span.seek), [&](ByteView key, ByteView record) -> Result<ScanStep, SqlError> {
              const sql::Value k = VIDU_TRY(key_value_of(key));
              const auto in_range = [&](ByteView) -> Result<KeyRangeVerdict, SqlError> {
                return first_failing_bound(k, a.bounds);
              };
              switch (VIDU_TRY(span_verdict(spans, span, key, in_range))) {
                case KeyRangeVerdict::Stop: return ScanStep::Stop;
                case KeyRangeVerdict::Skip: return ScanStep::Continue;
                case KeyRangeVerdict::Inside: break;
              }
              VIDU_TRY(add(key, &k, record));
              return ScanStep::Continue;
            }));
          }
          return {};
        } else {
          sql::ByteBuffer key;
          for (const sql::Value& v : a.key_values) sql::encode_key_value(v, key);
          if (const auto record = VIDU_TRY(get(ByteView(key)))) VIDU_TRY(add(key, nullptr, *record));
          return {};
        }
      },
      p.access));
  if (cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
  if (out.rows.bytes) out.rows.bytes->order_by_key();
  return out;
}

}  // namespace

Result<Out, SqlError> read_matview_query_direct(storage::ReadTxn& snapshot, const catalog::Catalog& c,
                                                const sql::SelectQuery& q, std::span<const sql::Value> params,
                                                bool bytes) {
  const std::optional<DirectPlan> p = plan_direct(c, q, params, bytes);
  if (!p) return Out();
  const CancelTokenRef token = snapshot.cancel();
  const std::string& name = p->table->name;
  const std::uint64_t table_rows = VIDU_TRY(snapshot.open_table(name)).entry_count;
  return Out(VIDU_TRY(run_direct(
      *p, token.get(), table_rows,
      [&](ByteView start, auto&& visit) -> Result<void, SqlError> {
        if (start.empty()) return snapshot.walk_entries<SqlError>(name, visit);
        return snapshot.for_each_from<SqlError, storage::ScanPoll::PerLeaf>(name, start, visit);
      },
      [&](ByteView key) { return snapshot.get(name, key); })));
}

Result<Out, SqlError> read_matview_query_direct(storage::WriteTxn& txn, const catalog::Catalog& c,
                                                const sql::SelectQuery& q, std::span<const sql::Value> params,
                                                bool bytes) {
  const std::optional<DirectPlan> p = plan_direct(c, q, params, bytes);
  if (!p) return Out();
  const CancelTokenRef token = txn.cancel();
  const std::string& name = p->table->name;
  const std::uint64_t table_rows = VIDU_TRY(txn.table_entry_count(name));
  return Out(VIDU_TRY(run_direct(
      *p, token.get(), table_rows,
      [&](ByteView start, auto&& visit) -> Result<void, SqlError> {
        return txn.for_each_from<SqlError>(name, start, visit);
      },
      [&](ByteView key) { return txn.get(name, key); })));
}

}  // namespace viduvurar::exec
