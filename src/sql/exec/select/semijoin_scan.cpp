/*
 * Scans one table while deciding leading WHERE conjuncts by prebuilt probes. Each entry is first
 * decoded only as far as the plain filter and the probes need, either column by column through
 * locators or by a partial decode plan. An entry that passes is completed to a full row and kept.
 * The conjuncts without a probe are returned folded together for the caller to apply.
 */
#include "sql/exec/select/semijoin_scan.hpp"

#include <algorithm>
#include <memory>

#include "sql/encoding/key.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/join/walkers.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec {

// Finds where one column can be read without a decode plan. A single key column is required
// because decode_located_column reads just one value from the key.
std::optional<ColumnLocator> column_locator(const sql::TableSchema& table, std::uint32_t column) {
  if (table.primary_key.size() != 1 || column >= table.columns.size()) return std::nullopt;
  // One virtual or defaulted column anywhere in the table rules out locators for all its columns,
  // since a located read computes no value and fills in no default.
  for (const sql::ColumnDef& c : table.columns)
    if (c.generated_kind == sql::GeneratedColumnKind::Virtual || c.default_expr) return std::nullopt;
  if (table.primary_key[0] == column) {
    const bool integer = table.columns[column].data_type.tag == sql::ValueTag::Integer;
    return ColumnLocator{integer ? ColumnLocator::Kind::IntegerKey : ColumnLocator::Kind::Key, 0};
  }
  // Record positions are indexed by place among the non-key columns. With columns (a, id, b) and
  // key id, the list is {0, 2}, so column 2 is found at j = 1 and uses physical_position_of[1].
  for (std::size_t j = 0; j < table.non_key_columns.size(); ++j)
    if (table.non_key_columns[j] == column) return ColumnLocator{ColumnLocator::Kind::Record, table.physical_position_of[j]};
  return std::nullopt;
}

Result<sql::Value, sql::SqlError> decode_located_column(const ColumnLocator& at, ByteView key, ByteView record) {
  switch (at.kind) {
    case ColumnLocator::Kind::IntegerKey: {
      sql::Value v = VIDU_TRY(sql::decode_key_value(key)).value;
      if (!v.is(sql::ValueTag::Integer)) return Err{sql::SqlError::invalid_value("not an integer key")};
      return v;
    }
    case ColumnLocator::Kind::Key:
      return VIDU_TRY(sql::decode_key_value(key)).value;
    case ColumnLocator::Kind::Record: {
      const std::optional<sql::ValueRef> cell = VIDU_TRY(sql::decode_column_at(record, at.position));
      // An absent cell can be read as NULL because column_locator refused tables with defaults.
      if (!cell) return sql::Value::null();
      return sql::to_owned_value(*cell);
    }
  }
  return sql::Value::null();
}

namespace {

// The stored row being decided: the probes' columns first, the rest once.
class StoredRow final : public OuterRowSource {
 public:
  StoredRow(const plan::RowDecoder& full, const plan::RowDecoder* rest, const CancelToken* cancel)
      : full_(full), rest_(rest), cancel_(cancel) {}

  // Must run for each entry before the probes see it; otherwise complete would still take the
  // previous row as whole.
  void reset(ByteView key, ByteView record) {
    key_ = key;
    record_ = record;
    whole_ = false;
  }

  Result<void, sql::SqlError> complete(Row& row) override {
    if (whole_) return {};
    // With a partial plan only the missing columns are added to the same row. Without one the row
    // is replaced by a full decode, so values already located are decoded again. A second call for
    // the same entry does nothing.
    if (rest_) VIDU_TRY(plan::decode_into(*rest_, key_, record_, row, cancel_));
    else row = VIDU_TRY(plan::decode_row_with_plan(full_, key_, record_, cancel_));
    whole_ = true;
    return {};
  }

 private:
  const plan::RowDecoder& full_;
  const plan::RowDecoder* rest_;  // the columns the first plan left out; none with locators
  const CancelToken* cancel_;
  ByteView key_, record_;
  bool whole_ = false;
};

}  // namespace

Result<std::optional<SemijoinScan>, sql::SqlError> semijoin_scan(RunView view,
                                                                 const sql::TableSchema& table,
                                                                 const DecorrelationContext& ctx,
                                                                 const NamedColumns& outer, const sql::Expr* plain,
                                                                 const sql::Expr& where) {
  using Out = std::optional<SemijoinScan>;
  VIDU_TRY(sql::poll_token(ctx.cancel));
  const std::vector<const sql::Expr*> conjuncts = plan::split_conjuncts(where);
  std::vector<std::unique_ptr<ConjunctProbe>> probes;
  std::size_t taken = 0;
  // Stops at the first conjunct that gets no probe. For a AND b AND c AND d with none for c, taken
  // ends at 2, and both c and d go to the rest without d being tried.
  for (; taken < conjuncts.size(); ++taken) {
    std::unique_ptr<ConjunctProbe> p = VIDU_TRY(build_conjunct_probe(ctx, *conjuncts[taken], outer));
    if (!p) break;
    probes.push_back(std::move(p));
  }
  // No leading probe means the scan does not apply, and the table has not been walked yet.
  if (probes.empty()) return Out();

  // The columns the plain conjuncts and the probes read, in order of first use.
  std::vector<std::uint32_t> needed;
  if (plain)
    for (std::uint16_t c : plan::referenced_columns(*plain, table)) needed.push_back(c);
  for (const auto& p : probes) p->needed_columns(needed);
  std::vector<std::uint32_t> distinct;
  for (std::uint32_t c : needed)
    if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(c);
  std::vector<ColumnLocator> locators;
  for (std::uint32_t c : distinct) {
    std::optional<ColumnLocator> at = column_locator(table, c);
    if (!at) {
      // One column without a locator sends the whole scan to the decode plan. Clearing the list
      // makes the size test below fail, as distinct then holds at least one column.
      locators.clear();
      break;
    }
    locators.push_back(*at);
  }
  const bool direct = locators.size() == distinct.size();
  const plan::RowDecoder full = plan::build_full_decoder(table);
  std::optional<plan::RowDecoder> first, rest;
  if (!direct) {
    std::vector<std::uint16_t> cols(distinct.begin(), distinct.end());
    std::sort(cols.begin(), cols.end());
    first = plan::build_decode_plan(table, std::move(cols), full.scope);
    // What the full decoder covers beyond the first plan, so a completed row does not decode the
    // same column twice.
    rest = plan::decode_plan_remove_columns(full, first->needed);
    plan::drop_unneeded_key_slots(*first, table);
  }

  SemijoinScan out;
  StoredRow stored(full, rest ? &*rest : nullptr, ctx.cancel);
  Row row;
  std::uint64_t seen = 0;
  const std::size_t width = table.columns.size();
  VIDU_TRY(view.walk_entries<sql::SqlError>(
      table.name, [&](ByteView key, ByteView record) -> Result<storage::ScanStep, sql::SqlError> {
        // Polls on entries 0, 256, 512 and so on, which bounds the work done after a cancellation
        // without testing the token on each entry.
        if (seen++ % 256 == 0) VIDU_TRY(sql::poll_token(ctx.cancel));
        stored.reset(key, record);
        if (direct) {
          // The row has full table width, so expressions and probes can index it by schema column;
          // the columns not located hold a default value until complete runs.
          row.assign(width, sql::Value());
          for (std::size_t i = 0; i < distinct.size(); ++i)
            row[distinct[i]] = VIDU_TRY(decode_located_column(locators[i], key, record));
        } else {
          row.assign(first->plan.width, sql::Value());
          VIDU_TRY(plan::decode_into(*first, key, record, row, ctx.cancel));
        }
        // The plain filter goes before the probes, so a row it rejects costs no probe.
        if (plain) {
          if (!filter_passes(VIDU_TRY(eval::eval_in_row(*plain, *full.scope, row, view.params, ctx.cancel))))
            return storage::ScanStep::Continue;
        }
        for (const auto& p : probes)
          if (!VIDU_TRY(p->decide(row, stored))) return storage::ScanStep::Continue;
        // Must come before the move: a row kept without it could lack the columns that neither
        // filter nor probes read.
        VIDU_TRY(stored.complete(row));
        out.rows.push_back(std::move(row));
        // Gives the moved-from variable a defined empty state before the next entry refills it.
        row = Row();
        return storage::ScanStep::Continue;
      }));
  VIDU_TRY(sql::poll_token(ctx.cancel));
  std::vector<sql::Expr> left;
  // The kept rows have not been tested against these conjuncts, so the caller still has to apply
  // them.
  for (std::size_t i = taken; i < conjuncts.size(); ++i) left.push_back(*conjuncts[i]);
  out.rest = and_fold(std::move(left));
  return Out(std::move(out));
}

}  // namespace viduvurar::exec
