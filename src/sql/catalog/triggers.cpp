/*
 * Serves triggers when they are created, when they fire and when their bodies need the changed
 * rows. check_trigger_when vets a condition up front; select_triggers and eval_trigger_when decide
 * what runs, the latter through a per-thread store of parsed conditions. transition_table_schema
 * writes the changed rows to a tree and registers its definition in the catalog, which then points
 * at memory the caller owns.
 */
#include "sql/catalog/triggers.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "common/panic.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/stored_eval.hpp"
#include "sql/catalog/stored_expr_calls.hpp"
#include "sql/catalog/stored_expr_types.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/catalog/table_record_writer.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;

// Column lists matter for UPDATE only. A trigger without a list matches any UPDATE, and an UPDATE
// that names no columns matches only such triggers. Otherwise one shared name is enough: a trigger
// on a, b matches an update of b, c but not one of c alone.
bool event_matches(const sql::TriggerEvent& e, const TriggerEventRequest& req) {
  if (e.kind != req.kind) return false;
  if (e.kind != sql::TriggerEvent::Kind::Update) return true;
  if (req.columns.empty()) return e.columns.empty();
  if (e.columns.empty()) return true;
  for (const std::string& mine : e.columns)
    for (const std::string& asked : req.columns)
      if (names_equal(mine, asked)) return true;
  return false;
}

// Parsed WHEN conditions by their text: a condition is parsed once per
// thread, not once per fired row. Parsing depends on the text alone, so an
// entry never goes stale; the map is emptied when it grows past a bound.
constexpr std::size_t kParsedWhenLimit = 256;
thread_local std::unordered_map<std::string, std::shared_ptr<const sql::Expr>> tl_parsed_when;

// Returns shared ownership, so a tree being evaluated survives if the map is emptied meanwhile. A
// failed parse returns before the insertion and is tried again on the next call.
Result<std::shared_ptr<const sql::Expr>, SqlError> parsed_when(std::string_view when_sql) {
  if (auto it = tl_parsed_when.find(std::string(when_sql)); it != tl_parsed_when.end()) return it->second;
  auto parsed = std::make_shared<const sql::Expr>(VIDU_TRY(parse_stored_expr(when_sql)));
  // Emptied before the insertion, so the map holds at most 256 entries.
  if (tl_parsed_when.size() >= kParsedWhenLimit) tl_parsed_when.clear();
  tl_parsed_when.emplace(std::string(when_sql), parsed);
  return parsed;
}

}  // namespace

std::vector<TriggerDefinition> select_triggers(std::span<const TriggerDefinition> list, sql::TriggerTiming timing,
                                               const TriggerEventRequest& event) {
  std::vector<TriggerDefinition> out;
  for (const TriggerDefinition& t : list) {
    if (!t.enabled || t.timing != timing || t.granularity != sql::TriggerGranularity::ForEachStatement) continue;
    for (const sql::TriggerEvent& e : t.events) {
      if (event_matches(e, event)) {
        // Stops at the first matching event, so a trigger with several matching events is still
        // copied once.
        out.push_back(t);
        break;
      }
    }
  }
  return out;
}

Result<bool, SqlError> eval_trigger_when(std::string_view when_sql, const TriggerWhenContext& ctx,
                                         const CancelTokenRef& cancel) {
  const std::shared_ptr<const sql::Expr> parsed = VIDU_TRY(parsed_when(when_sql));
  const sql::Expr& e = *parsed;
  static const std::vector<sql::Value> kEmpty;
  // Bare column names read this row, NEW ahead of OLD. Both rows are also passed separately to the
  // evaluation below, so an UPDATE condition can compare them.
  const std::vector<sql::Value>& row = ctx.new_row ? *ctx.new_row : ctx.old_row ? *ctx.old_row : kEmpty;
  // Without a row no column resolves: a name is not found (it would read
  // past the empty row otherwise).
  const bool has_row = ctx.new_row || ctx.old_row;
  const eval::ColumnScope scope = eval::build_column_scope(has_row ? std::span<const sql::ColumnDef>(ctx.columns)
                                                                   : std::span<const sql::ColumnDef>());
  const sql::Value v = VIDU_TRY(eval_stored_expr(e, scope, row, cancel, ctx.old_row ? &*ctx.old_row : nullptr,
                                                 ctx.new_row ? &*ctx.new_row : nullptr));
  return condition_holds(v);
}

// Checks run in a fixed order: calls, column names, operand types, and last the refusal of a row
// the event lacks. That refusal is found early but held in `absent`, so a name or type error is
// reported in preference to it.
Result<void, SqlError> check_trigger_when(const sql::Expr& when, const std::vector<sql::ColumnDef>* columns,
                                         sql::TriggerGranularity granularity,
                                         std::span<const sql::TriggerEvent> events, const CancelTokenRef& cancel) {
  VIDU_TRY(check_stored_expr_calls(when));
  const bool per_row = granularity == sql::TriggerGranularity::ForEachRow;
  // A row no event of the trigger has: OLD of an INSERT, NEW of a DELETE.
  std::optional<SqlError> absent;
  if (per_row) {
    for (const sql::TriggerEvent& event : events) {
      const bool insert = event.kind == sql::TriggerEvent::Kind::Insert;
      // An UPDATE has both rows, so it can never make a reference absent.
      if (!insert && event.kind != sql::TriggerEvent::Kind::Delete) continue;
      const std::string_view row = insert ? "OLD" : "NEW";
      sql::walk_expr(
          when,
          [&](const sql::Expr& x) {
            const auto* q = x.as<sql::ex::QualifiedColumn>();
            if (absent || q == nullptr || !sql::ascii_iequals(q->table, row)) return;
            absent = SqlError::unsupported(fmt::format("{} trigger's WHEN condition cannot reference {} values",
                                                       insert ? "INSERT" : "DELETE", row));
          },
          false);
      if (absent) break;
    }
  }
  // Without columns, names and types cannot be checked, so the held refusal is reported at once.
  if (columns == nullptr) {
    if (absent) return Err{std::move(*absent)};
    return {};
  }
  const eval::ColumnScope scope =
      eval::build_column_scope(per_row ? std::span<const sql::ColumnDef>(*columns) : std::span<const sql::ColumnDef>());
  // The names as eval_qualified and the bare-column path resolve them.
  const auto resolve = [&](const sql::Expr& x) -> std::optional<Result<std::uint32_t, SqlError>> {
    if (const auto* c = x.as<sql::ex::Column>()) return eval::resolve_column(scope, c->name);
    const auto* q = x.as<sql::ex::QualifiedColumn>();
    if (q == nullptr) return std::nullopt;
    const bool trigger_row = sql::ascii_iequals(q->table, "new") || sql::ascii_iequals(q->table, "old");
    // NEW.x and OLD.x resolve to the same position as bare x, since both rows share the subject's
    // columns.
    if (per_row && trigger_row) return eval::resolve_column(scope, eval::to_ascii_lowercase(q->column));
    return eval::resolve_qualified_column(scope, q->table, q->column);
  };
  std::optional<SqlError> missing;
  // Positions of the columns the condition reads, for the type check; a column named twice is
  // listed twice.
  std::vector<std::size_t> read;
  sql::walk_expr(
      when,
      [&](const sql::Expr& x) {
        if (missing) return;
        std::optional<Result<std::uint32_t, SqlError>> pos = resolve(x);
        if (!pos) return;
        if (pos->ok())
          read.push_back(**pos);
        else
          missing = std::move(*pos).error();
      },
      false);
  if (missing) return Err{std::move(*missing)};
  // Statement-level conditions see no row whatever the event, so one check without columns
  // suffices. `absent` is never set for them.
  if (!per_row) return check_stored_expr_types({}, {}, when, std::nullopt, cancel);
  for (const sql::TriggerEvent& event : events) {
    // INSERT samples a NEW row only, DELETE an OLD row only, and UPDATE both. A condition must
    // pass for each event, and the first failure is returned.
    SampleTriggerRows rows;
    rows.old_row = event.kind != sql::TriggerEvent::Kind::Insert;
    rows.new_row = event.kind != sql::TriggerEvent::Kind::Delete;
    VIDU_TRY(check_stored_expr_types(*columns, read, when, std::nullopt, cancel, rows));
  }
  if (absent) return Err{std::move(*absent)};
  return {};
}

// Trigger "audit" with sequence 7 and new rows gives "__trans_audit_7_new".
std::string transition_table_name(std::string_view trigger, std::uint64_t sequence, bool new_rows) {
  return fmt::format("__trans_{}_{}_{}", trigger, sequence, new_rows ? "new" : "old");
}

Result<void, SqlError> transition_table_schema(storage::WriteTxn& txn, Catalog& c, std::string_view tree,
                                               std::string_view subject,
                                               std::span<const sql::ColumnDef> fallback_columns,
                                               std::span<const std::vector<sql::Value>> rows,
                                               std::unique_ptr<sql::TableSchema>& storage) {
  std::vector<sql::ColumnDef> columns;
  if (const sql::TableSchema* t = find_table(c, subject)) {
    columns = t->columns;
  } else {
    columns.assign(fallback_columns.begin(), fallback_columns.end());
  }
  auto made = new_table_schema(std::string(tree), std::move(columns), {}, {}, {}, {}, {});
  // A failure to build the definition is treated as a broken assumption and asserted, while
  // exceeding a layout limit is an ordinary error. Both are settled before the tree is created.
  VIDU_ASSERT(made.ok(), "unrepresentable schema column layout");
  VIDU_TRY(sql::check_physical_layout(*made));
  VIDU_TRY(txn.create_table(tree));
  storage = std::make_unique<sql::TableSchema>(std::move(made).value());
  // The catalog keeps a raw pointer to the definition owned by `storage`, so the entry must be
  // removed before `storage` is reset or destroyed.
  c.transition_tables.insert_or_assign(std::string(tree), storage.get());
  sql::ByteBuffer key, record;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    key.clear();
    // The row's index is its key, so identical rows get separate entries.
    sql::encode_key_int(sql::KeyTag::Integer, static_cast<std::int64_t>(i), key);
    sql::encode_row_record(rows[i], record);
    VIDU_TRY(txn.insert(tree, key, record));
  }
  return {};
}

}  // namespace viduvurar::catalog
