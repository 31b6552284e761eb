/*
 * Lets window calls with equal sort keys share one sorted and partitioned copy of the input order.
 * group_window_calls assigns each call a group index and records the group's last user;
 * prepare_sort_group builds the group on first use and returns the same data to later users;
 * release_sort_group drops it after the last one. Calls must therefore be prepared and released in
 * index order, and a group must not be prepared again once released.
 */
#include "sql/exec/window/sort_groups.hpp"

#include <map>

#include "sql/eval/collation.hpp"
#include "sql/sort/interruptible.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::exec {

namespace {

Collation key_collation(const sql::Expr& e, const eval::ColumnScope& scope) {
  // Grouping and building both take collations from here, so calls that share a group agree with
  // the collations it is sorted by.
  return eval::expr_collation_any(e, scope).value_or(Collation::Binary);
}

}  // namespace

std::optional<std::uint64_t> key_column_position(const sql::Expr& e, const eval::ColumnScope& scope) {
  const sql::Expr* x = &e;
  while (const auto* c = x->as<sql::ex::Collate>()) x = c->expr.get();
  if (const auto* r = x->as<sql::ex::InputRef>()) return r->index;
  if (const auto* c = x->as<sql::ex::Column>()) {
    // A name that does not resolve is not an error here; the call merely gets its own group.
    auto pos = eval::resolve_column(scope, c->name);
    if (pos.ok()) return *pos;
  }
  return std::nullopt;
}

Result<WindowGrouping, SqlError> group_window_calls(std::span<const sql::WindowSpec* const> calls,
                                                   const eval::ColumnScope& scope, const CancelToken* token) {
  WindowGrouping out;
  // The partition key count is part of the map key because PARTITION BY a ORDER BY b and PARTITION
  // BY a, b can have the same key list, yet cut the rows differently.
  std::map<std::pair<std::size_t, std::vector<WindowKey>>, std::size_t> shared;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    VIDU_TRY(window_poll(i, token));
    const sql::WindowSpec& spec = *calls[i];
    std::vector<WindowKey> keys;
    bool shareable = true;
    auto add_key = [&](const sql::Expr& e, bool descending, bool nulls_first) {
      const auto pos = key_column_position(e, scope);
      if (!pos) {
        shareable = false;
        return;
      }
      keys.push_back({*pos, key_collation(e, scope), descending, nulls_first});
    };
    // Ascending with NULLs first must match the items prepare_sort_group builds for partition
    // keys, or the map would describe a different sort from the one performed.
    for (const sql::Expr& e : spec.partition_by) add_key(e, false, true);
    for (const sql::OrderByItem& item : spec.order_by)
      add_key(*item.expr, item.descending, sort::effective_nulls_first(item));
    std::size_t g = out.groups.size();
    if (shareable) {
      // g is the index a new group would get; when the keys are already known, the earlier group's
      // index replaces it and no group is added.
      const auto [it, fresh] = shared.try_emplace({spec.partition_by.size(), std::move(keys)}, g);
      g = it->second;
      if (fresh) out.groups.emplace_back();
    } else {
      out.groups.emplace_back();
    }
    // Later calls overwrite this, so it ends as the highest user. If calls 0 and 2 share and call
    // 1 does not, group_of_call is 0, 1, 0 and the last users are 2 and 1.
    out.groups[g].last_user = i;
    out.group_of_call.push_back(g);
  }
  return out;
}

Result<const WindowSortGroup*, SqlError> prepare_sort_group(WindowGrouping& grouping, std::size_t call_index,
                                                            const sql::WindowSpec& spec,
                                                            std::span<const std::vector<Value>> rows,
                                                            const eval::ColumnScope& scope,
                                                            const eval::RowContext& row_template,
                                                            eval::InputSlotProvider* slots) {
  VIDU_ASSERT(call_index < grouping.group_of_call.size(), "window call index out of bounds");
  WindowSortGroup& g = grouping.groups[grouping.group_of_call[call_index]];
  VIDU_ASSERT(!g.released, "window sort group used after its last user");
  if (g.built) return &g;
  const CancelToken* token = row_template.cancel;
  // Everything is built in a local and moved into the group at the end, so an error on the way
  // leaves the group unbuilt and not half filled.
  WindowSortGroup fresh;
  fresh.last_user = g.last_user;
  fresh.partition_keys = spec.partition_by.size();
  std::vector<const sql::Expr*> key_exprs;
  for (const sql::Expr& e : spec.partition_by) {
    sql::OrderByItem item;
    item.expr = e;
    item.nulls_first = true;
    fresh.items.push_back(std::move(item));
  }
  for (const sql::OrderByItem& item : spec.order_by) fresh.items.push_back(item);
  // The pointers refer into fresh.items, so they are collected only once that list has stopped
  // growing.
  for (const sql::OrderByItem& item : fresh.items) {
    key_exprs.push_back(&*item.expr);
    fresh.collations.push_back(key_collation(*item.expr, scope));
  }
  eval::RowContext ctx = row_template;
  ctx.scope = &scope;
  fresh.key_rows = VIDU_TRY(evaluate_window_keys(key_exprs, rows, ctx, slots));
  fresh.order = sort::identity_positions(rows.size());
  if (token) {
    VIDU_TRY(sort_window_rows(fresh.order, fresh.sort_context(), token));
  } else {
    WindowRowsSorter sorter;
    VIDU_TRY(sort::sort_driver_window(fresh.order, fresh.sort_context(), &sorter));
  }
  fresh.partitions =
      VIDU_TRY(cut_partitions(fresh.order, fresh.key_rows, fresh.partition_keys, fresh.collations, token));
  fresh.built = true;
  g = std::move(fresh);
  // The pointer leads into grouping.groups, and its data lasts only until the group's last user
  // releases it.
  return &g;
}

void release_sort_group(WindowGrouping& grouping, std::size_t call_index) {
  VIDU_ASSERT(call_index < grouping.group_of_call.size(), "window call index out of bounds");
  WindowSortGroup& g = grouping.groups[grouping.group_of_call[call_index]];
  // Calls other than the last user change nothing, so release can follow every call.
  if (g.last_user != call_index) return;
  const std::size_t last = g.last_user;
  // Assigning an empty group frees the key rows, order and partitions; last_user and the released
  // flag are then set again so that a later prepare trips its assertion.
  g = WindowSortGroup{};
  g.last_user = last;
  g.released = true;
}

}  // namespace viduvurar::exec
