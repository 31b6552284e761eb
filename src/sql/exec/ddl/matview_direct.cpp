#include "sql/exec/ddl/matview_direct.hpp"

#include <algorithm>
#include <variant>

#include "sql/catalog/lookup.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/scan_keys.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/projection_scan.hpp"
#include "sql/exec/select/shared_routines.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/scan_projection.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using storage::ScanStep;
using Out = std::optional<MatviewQueryResult>;

inline constexpr std::size_t kRowPoll = 256;

// How the rows are found: the whole table, a key range, or one key.
using DirectAccess = std::variant<plan::FullScan, plan::PrimaryKeyRange, plan::PrimaryKeyLookup>;

struct DirectPlan {
  const sql::SelectStmt* block = nullptr;
  const sql::TableSchema* table = nullptr;
  std::optional<ProjectionReader> reader;
  DirectAccess access;
};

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

std::optional<DirectAccess> plan_access(const sql::SelectStmt& s, const sql::TableSchema& table) {
  if (!s.where_clause) return DirectAccess(plan::FullScan{});
  plan::AccessPath path = plan::plan_access_path(table, &**s.where_clause, false);
  if (auto* range = std::get_if<plan::PrimaryKeyRange>(&path); range && range->exact && range->key_columns == 1)
    return DirectAccess(std::move(*range));
  if (auto* point = std::get_if<plan::PrimaryKeyLookup>(&path); point && point->exact)
    return DirectAccess(std::move(*point));
  return std::nullopt;
}

std::optional<DirectPlan> plan_direct(const catalog::Catalog& c, const sql::SelectQuery& q) {
  if (!q.ctes.empty()) return std::nullopt;
  const sql::SelectStmt* s = q.body.as<sql::SelectStmt>();
  if (s == nullptr || !single_table_block(*s) || query_has_subquery(*s)) return std::nullopt;
  // The general pipeline's name resolution: system tables and views come
  // before stored tables.
  if (resolve_relation_name(eval::to_ascii_lowercase(s->from), c) != nullptr) return std::nullopt;
  if (catalog::find_view(c, s->from) != nullptr) return std::nullopt;
  const sql::TableSchema* table = catalog::find_table(c, s->from);
  if (table == nullptr || !items_are_table_columns(*s, *table)) return std::nullopt;
  const std::optional<plan::ScanProjection> projection = plan::plan_scan_projection(s->columns, *table);
  if (!projection) return std::nullopt;
  std::optional<ProjectionReader> reader = ProjectionReader::make(*projection, *table);
  if (!reader) return std::nullopt;
  std::optional<DirectAccess> access = plan_access(*s, *table);
  if (!access) return std::nullopt;
  return DirectPlan{s, table, std::move(reader), std::move(*access)};
}

// Runs the plan over a transaction's tree: `from(start, visit)` walks the
// entries from a key in key order, `get(key)` reads one record.
template <class From, class Get>
Result<MatviewQueryResult, SqlError> run_direct(const DirectPlan& p, const CancelToken* cancel, From&& from,
                                                Get&& get) {
  MatviewQueryResult out;
  out.names = projection_names(p.table->columns, p.block->columns);
  if (cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
  std::size_t n = 0;
  const auto add = [&](ByteView key, ByteView record) -> Result<void, SqlError> {
    if ((n++ % kRowPoll) == 0 && cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
    out.rows.push_back(VIDU_TRY(p.reader->read(key, record, cancel)));
    return {};
  };
  VIDU_TRY(std::visit(
      [&](const auto& a) -> Result<void, SqlError> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, plan::FullScan>) {
          return from(ByteView(), [&](ByteView key, ByteView record) -> Result<ScanStep, SqlError> {
            VIDU_TRY(add(key, record));
            return ScanStep::Continue;
          });
        } else if constexpr (std::is_same_v<T, plan::PrimaryKeyRange>) {
          return from(ByteView(a.start_key), [&](ByteView key, ByteView record) -> Result<ScanStep, SqlError> {
            const sql::Decoded<sql::Value> k = VIDU_TRY(sql::decode_key_value(key));
            switch (first_failing_bound(k.value, a.bounds)) {
              case KeyRangeVerdict::Stop: return ScanStep::Stop;
              case KeyRangeVerdict::Skip: return ScanStep::Continue;
              case KeyRangeVerdict::Inside: break;
            }
            VIDU_TRY(add(key, record));
            return ScanStep::Continue;
          });
        } else {
          sql::ByteBuffer key;
          for (const sql::Value& v : a.key_values) sql::encode_key_value(v, key);
          if (const auto record = VIDU_TRY(get(ByteView(key)))) VIDU_TRY(add(key, *record));
          return {};
        }
      },
      p.access));
  if (cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
  return out;
}

}  // namespace

Result<Out, SqlError> read_matview_query_direct(storage::ReadTxn& snapshot, const catalog::Catalog& c,
                                                const sql::SelectQuery& q) {
  const std::optional<DirectPlan> p = plan_direct(c, q);
  if (!p) return Out();
  const CancelTokenRef token = snapshot.cancel();
  const std::string& name = p->table->name;
  return Out(VIDU_TRY(run_direct(
      *p, token.get(),
      [&](ByteView start, auto&& visit) -> Result<void, SqlError> {
        if (start.empty()) return snapshot.walk_entries<SqlError>(name, visit);
        return snapshot.for_each_from<SqlError, storage::ScanPoll::PerLeaf>(name, start, visit);
      },
      [&](ByteView key) { return snapshot.get(name, key); })));
}

Result<Out, SqlError> read_matview_query_direct(storage::WriteTxn& txn, const catalog::Catalog& c,
                                                const sql::SelectQuery& q) {
  const std::optional<DirectPlan> p = plan_direct(c, q);
  if (!p) return Out();
  const CancelTokenRef token = txn.cancel();
  const std::string& name = p->table->name;
  return Out(VIDU_TRY(run_direct(
      *p, token.get(),
      [&](ByteView start, auto&& visit) -> Result<void, SqlError> {
        return txn.for_each_from<SqlError>(name, start, visit);
      },
      [&](ByteView key) { return txn.get(name, key); })));
}

}  // namespace viduvurar::exec
