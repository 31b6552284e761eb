/*
 * Turns input rows into output rows for SELECT and RETURNING lists. prepare_into picks the output
 * names and the cheapest strategy that fits; project_rows and project_owned_rows then hand its
 * answer to project_prepared, except that an owned list of expressions that needs evaluation runs
 * in a loop of its own, which moves values where it can. RETURNING skips the strategies and
 * evaluates against the old and new images of each change. A scope built while preparing is kept
 * in the caller's optional and reused for evaluation, so that optional must outlive the
 * projection.
 */
#include "sql/exec/projection.hpp"

#include "sql/exec/owned_projection.hpp"
#include "sql/exec/rows_ahead.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <optional>

#include "sql/eval/column_binding.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

using sql::SelectItem;

// The rows past which project_rows binds its items' column names once.
constexpr std::size_t kBindItemsAbove = 8;

// The rows a slot provider is told of at once before they are evaluated
// (RowsAhead): enough keys for several lane passes of
// page loads, few enough that an error early in a run wastes little.
constexpr std::size_t kRowsAhead = 64;

bool tripped(const CancelToken* t) { return t && t->is_cancelled(); }

// Before rows 0, 256, 512, ...
Result<void, sql::SqlError> poll(const CancelToken* cancel, std::size_t row) {
  // Between polled rows the token is not read at all: over 300 rows it is tested at 0 and 256, and
  // a cancel at row 270 is seen only by the check after the loop.
  if (row % 256 == 0 && tripped(cancel)) return Err{sql::SqlError::interrupted()};
  return {};
}

std::string item_name(const SelectItem& item) {
  if (item.alias) return *item.alias;
  return sql::expr_to_sql(**item.expr);
}

std::vector<std::string> output_names(std::span<const sql::ColumnDef> input, const std::vector<SelectItem>& items) {
  std::vector<std::string> names;
  for (const SelectItem& item : items) {
    // A kind other than Expr counts as a star and takes one name per input column, so the number
    // of names, not the number of items, is the output width.
    if (item.kind == SelectItem::Kind::Expr)
      names.push_back(item_name(item));
    else
      for (const sql::ColumnDef& c : input) names.push_back(c.name);
  }
  return names;
}

// The rows passed through, cut to the input width.
Result<Projection, sql::SqlError> pass_through(std::vector<std::string> names, std::vector<Row>& rows,
                                               std::size_t width, const CancelToken* cancel) {
  Projection out;
  out.names = std::move(names);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    VIDU_TRY(poll(cancel, i));
    if (rows[i].size() > width) rows[i].resize(width);
  }
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  out.rows = std::move(rows);
  return out;
}

// Item i is a plain reference to input column i.
bool names_input_column(const SelectItem& item, std::span<const sql::ColumnDef> input, std::size_t i) {
  if (item.kind != SelectItem::Kind::Expr) return false;
  const sql::Expr& e = **item.expr;
  // The reference is folded to lowercase but the input name is not, so an input name with capitals
  // never matches here and the list is left to the scope lookup.
  if (const auto* q = e.as<sql::ex::QualifiedColumn>())
    return eval::to_ascii_lowercase(q->table) + "." + eval::to_ascii_lowercase(q->column) == input[i].name;
  const auto* c = e.as<sql::ex::Column>();
  if (!c) return false;
  const std::string name = eval::to_ascii_lowercase(c->name);
  std::optional<std::size_t> match;
  std::size_t matches = 0;
  for (std::size_t k = 0; k < input.size(); ++k) {
    const std::string& n = input[k].name;
    // An unqualified name matches a whole input name or the part after its last dot: over "t.a"
    // and "t.b", `b` matches index 1 only.
    const auto dot = n.rfind('.');
    if (n == name || (dot != std::string::npos && n.compare(dot + 1, std::string::npos, name) == 0)) {
      ++matches;
      match = k;
    }
  }
  // Two matches make the name ambiguous, so `a` over "t.a" and "u.a" is refused even at its own
  // index; passing the rows through would hide the ambiguity from the scope lookup.
  return matches == 1 && *match == i;
}

// Input slots per output column, or nothing when an item is not a plain
// reference, a name does not resolve or a slot repeats.
std::optional<std::vector<std::uint32_t>> slot_list(const eval::ColumnScope& scope,
                                                    std::span<const sql::ColumnDef> input,
                                                    const std::vector<SelectItem>& items) {
  std::vector<std::uint32_t> slots;
  std::vector<bool> used;
  // Returns false when a slot is asked for twice. Values are later moved out of the row, so a
  // second column from the same slot would get a moved-from value: `a, b, a` over slots 0 and 1 is
  // refused at its third item.
  auto add = [&](std::uint32_t s) {
    if (s >= used.size()) used.resize(s + 1, false);
    if (used[s]) return false;
    used[s] = true;
    slots.push_back(s);
    return true;
  };
  for (const SelectItem& item : items) {
    if (item.kind == SelectItem::Kind::AllColumns) {
      for (const sql::ColumnDef& c : input)
        if (!add(c.position)) return std::nullopt;
      continue;
    }
    if (item.kind != SelectItem::Kind::Expr) return std::nullopt;
    const sql::Expr& e = **item.expr;
    std::optional<std::uint32_t> slot;
    if (const auto* r = e.as<sql::ex::InputRef>()) {
      slot = static_cast<std::uint32_t>(r->index);
    } else if (const auto* c = e.as<sql::ex::Column>()) {
      auto s = eval::resolve_column(scope, c->name);
      if (s.ok()) slot = *s;
    } else if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
      auto s = eval::resolve_qualified_column(scope, q->table, q->column);
      if (s.ok()) slot = *s;
    }
    if (!slot || !add(*slot)) return std::nullopt;
  }
  return slots;
}

}  // namespace

namespace {

// prepare_projection, building the input's scope into `built` when it needs
// one and none is given.
PreparedProjection prepare_into(std::span<const sql::ColumnDef> input, const std::vector<SelectItem>& items,
                                const eval::ColumnScope* input_scope, bool reads_slots,
                                std::optional<eval::ColumnScope>& built) {
  PreparedProjection p;
  p.names = output_names(input, items);
  // Pass-through is the starting answer: the first two early returns leave it in place, and leave
  // `built` empty because no scope was needed.
  p.strategy = PreparedProjection::Strategy::PassThrough;
  if (items.size() == 1 && items[0].kind == SelectItem::Kind::AllColumns) return p;
  if (items.size() == input.size()) {
    bool identity = true;
    for (std::size_t i = 0; i < items.size() && identity; ++i) identity = names_input_column(items[i], input, i);
    if (identity) return p;
  }
  // The pointer may point into `built`, which belongs to the caller, so the scope survives this
  // function and can serve the evaluation too.
  const eval::ColumnScope* scope = input_scope ? input_scope : &built.emplace(eval::build_column_scope(input));
  if (auto moved = reads_slots ? std::nullopt : slot_list(*scope, input, items)) {
    // Slots [0, 1] over two columns are the rows unchanged, so this is a pass-through as well;
    // InputRef items get here because the name test above refuses them. [1, 0], or [0] alone,
    // stays on the slot strategy.
    bool sequential = moved->size() == input.size();
    for (std::size_t i = 0; i < moved->size() && sequential; ++i) sequential = (*moved)[i] == i;
    if (sequential) return p;
    p.strategy = PreparedProjection::Strategy::Slots;
    p.slots = std::move(*moved);
    return p;
  }
  p.strategy = PreparedProjection::Strategy::Evaluate;
  return p;
}

}  // namespace

PreparedProjection prepare_projection(std::span<const sql::ColumnDef> input, const std::vector<SelectItem>& items,
                                      const eval::ColumnScope* input_scope, bool reads_slots) {
  std::optional<eval::ColumnScope> built;
  return prepare_into(input, items, input_scope, reads_slots, built);
}

Result<Projection, sql::SqlError> project_rows(std::span<const sql::ColumnDef> input,
                                               const std::vector<SelectItem>& items, std::vector<Row>& rows,
                                               std::span<const sql::Value> params, const CancelToken* cancel,
                                               const eval::ColumnScope* input_scope,
                                               eval::InputSlotProvider* slots) {
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  std::optional<eval::ColumnScope> built;
  PreparedProjection prepared = prepare_into(input, items, input_scope, slots != nullptr, built);
  // Null only when preparing settled on pass-through before it needed a scope; that strategy reads
  // none.
  const eval::ColumnScope* scope = input_scope ? input_scope : (built ? &*built : nullptr);
  return project_prepared(std::move(prepared.names), prepared, input, items, rows, params, cancel, scope, slots);
}

Result<Projection, sql::SqlError> project_prepared(std::vector<std::string> names, const PreparedProjection& prepared,
                                                   std::span<const sql::ColumnDef> input,
                                                   const std::vector<SelectItem>& items, std::vector<Row>& rows,
                                                   std::span<const sql::Value> params, const CancelToken* cancel,
                                                   const eval::ColumnScope* input_scope, eval::InputSlotProvider* slots) {
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  if (prepared.strategy == PreparedProjection::Strategy::PassThrough)
    return pass_through(std::move(names), rows, input.size(), cancel);
  if (prepared.strategy == PreparedProjection::Strategy::Slots) {
    Projection out;
    out.names = std::move(names);
    out.rows.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      VIDU_TRY(poll(cancel, i));
      Row r;
      r.reserve(prepared.slots.size());
      for (std::uint32_t s : prepared.slots) {
        // Slots come from the input layout, not from the row itself, so a narrower row is reported
        // as a plan error: slot 2 in a row of two values fails because 2 >= 2.
        if (s >= rows[i].size())
          return Err{sql::SqlError::plan(fmt::format("input slot {} is outside the projection row", s))};
        // The move takes the value from the caller's row; an error or a cancel at a later row
        // leaves the earlier rows consumed and their output discarded.
        r.push_back(std::move(rows[i][s]));
      }
      out.rows.push_back(std::move(r));
    }
    if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
    return out;
  }
  std::optional<eval::ColumnScope> built;
  const eval::ColumnScope* scope = input_scope ? input_scope : &built.emplace(eval::build_column_scope(input));
  // Over more than a few rows each item's column names are resolved once,
  // not per row (the values, collations and errors stay those of the names).
  std::vector<sql::Expr> bound;
  // With 8 rows the items are evaluated by name, with 9 they are bound first. A star gets no
  // entry, so `bound` can be shorter than `items`.
  if (rows.size() > kBindItemsAbove) {
    bound.reserve(items.size());
    for (const SelectItem& item : items)
      if (item.kind == SelectItem::Kind::Expr) bound.push_back(eval::bind_column_positions(**item.expr, *scope));
  }
  // Null when there is no provider or it is not a RowsAhead; the loop then skips the
  // announcements. Over 100 rows a provider is told of rows 1 to 64 at row 1 and of rows 65 to 99
  // at row 65.
  RowsAhead* ahead = dynamic_cast<RowsAhead*>(slots);
  Projection out;
  out.names = std::move(names);
  out.rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    VIDU_TRY(poll(cancel, i));
    // From the second row on: the first row's evaluation prepares what
    // the provider reads ahead by.
    if (ahead && i % kRowsAhead == 1)
      ahead->rows_ahead(std::span<const Row>(rows).subspan(i, std::min(kRowsAhead, rows.size() - i)));
    const eval::RowContext rc = eval::row_context(*scope, rows[i], params, cancel);
    Row r;
    r.reserve(out.names.size());
    // Counts expression items apart from stars and restarts for each row: in `x + 1, *, y` the
    // star has no entry, so y is bound[1] although it is item 2.
    std::size_t expr_at = 0;
    for (const SelectItem& item : items) {
      if (item.kind == SelectItem::Kind::Expr) {
        const sql::Expr& e = bound.empty() ? **item.expr : bound[expr_at++];
        r.push_back(VIDU_TRY(eval::eval_expr(e, eval::EvalContext{rc, slots})));
      } else {
        for (const sql::ColumnDef& c : input) r.push_back(rows[i].at(c.position));
      }
    }
    out.rows.push_back(std::move(r));
  }
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  return out;
}

namespace {

// Per bound item: the slot it takes out of the row, when it is a plain
// reference to a slot that nothing else in the list reads; none for every
// item when a reference is left unbound (a name the scope does not resolve,
// a statement qualifier) or the list reads a nested query, whose reads are
// not counted here.
std::vector<std::optional<std::uint32_t>> movable_slots(const std::vector<sql::Expr>& bound) {
  std::vector<std::optional<std::uint32_t>> out(bound.size());
  std::vector<std::uint32_t> reads;
  bool countable = true;
  for (const sql::Expr& e : bound) {
    sql::walk_expr(e, [&](const sql::Expr& x) {
      if (const auto* r = x.as<sql::ex::InputRef>()) {
        // The counts grow on demand and cover references deep inside an expression. For bound
        // items #0, #1 and #1 + 1 they end as 1 and 2, so only the first item may move: slot 1 is
        // still needed by the third.
        if (r->index >= reads.size()) reads.resize(r->index + 1, 0);
        ++reads[r->index];
      } else if (x.as<sql::ex::Column>() || x.as<sql::ex::QualifiedColumn>() || x.as<sql::ex::InSubquery>() ||
                 x.as<sql::ex::Exists>() || x.as<sql::ex::ScalarSubquery>() || x.as<sql::ex::Quantified>()) {
        countable = false;
      }
    });
  }
  if (!countable) return out;
  for (std::size_t i = 0; i < bound.size(); ++i)
    if (const auto* r = bound[i].as<sql::ex::InputRef>(); r && reads[r->index] == 1)
      out[i] = static_cast<std::uint32_t>(r->index);
  return out;
}

}  // namespace

Result<Projection, sql::SqlError> project_owned_rows(std::span<const sql::ColumnDef> input,
                                                     const std::vector<SelectItem>& items, std::vector<Row> rows,
                                                     std::span<const sql::Value> params, const CancelToken* cancel,
                                                     const eval::ColumnScope* input_scope) {
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  std::optional<eval::ColumnScope> built;
  PreparedProjection prepared = prepare_into(input, items, input_scope, false, built);
  const eval::ColumnScope* scope = input_scope ? input_scope : (built ? &*built : nullptr);
  // A star reads input columns without showing up in the reference counts, and it would break the
  // one-to-one match between items, `bound` and the output row, so a list with one takes the
  // copying path.
  bool exprs_only = true;
  for (const SelectItem& item : items) exprs_only = exprs_only && item.kind == SelectItem::Kind::Expr;
  if (prepared.strategy != PreparedProjection::Strategy::Evaluate || !exprs_only)
    return project_prepared(std::move(prepared.names), prepared, input, items, rows, params, cancel, scope);
  if (!scope) scope = &built.emplace(eval::build_column_scope(input));
  std::vector<sql::Expr> bound;
  bound.reserve(items.size());
  for (const SelectItem& item : items) bound.push_back(eval::bind_column_positions(**item.expr, *scope));
  const std::vector<std::optional<std::uint32_t>> moved = movable_slots(bound);
  Projection out;
  out.names = std::move(prepared.names);
  out.rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    VIDU_TRY(poll(cancel, i));
    // Sized at once instead of appended to, because two passes fill it out of list order: moved
    // items come second, whatever their place in the list.
    Row r(bound.size());
    {
      // The context is built over the row, so its block ends before a value is moved out, and each
      // evaluated item sees the row whole.
      const eval::RowContext rc = eval::row_context(*scope, rows[i], params, cancel);
      for (std::size_t j = 0; j < bound.size(); ++j)
        if (!moved[j]) r[j] = VIDU_TRY(eval::eval_expr(bound[j], eval::EvalContext{rc, nullptr}));
    }
    for (std::size_t j = 0; j < bound.size(); ++j) {
      if (!moved[j]) continue;
      if (*moved[j] >= rows[i].size())
        return Err{sql::SqlError::plan(fmt::format("internal input slot {} is outside the execution row", *moved[j]))};
      r[j] = std::move(rows[i][*moved[j]]);
    }
    Row().swap(rows[i]);  // freed while in cache, not in a pass of its own
    out.rows.push_back(std::move(r));
  }
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  return out;
}

Result<Projection, sql::SqlError> project_returning(const sql::TableSchema& table, const std::vector<SelectItem>& items,
                                                    const std::vector<RowChange>& changes,
                                                    std::span<const sql::Value> params, const CancelToken* cancel) {
  Projection out;
  for (const SelectItem& item : items) {
    if (item.kind == SelectItem::Kind::Expr)
      out.names.push_back(item_name(item));
    else
      for (const sql::ColumnDef& c : table.columns) out.names.push_back(c.name);
  }
  const eval::ColumnScope scope = eval::build_column_scope(table.columns);
  // Takes the place of an image that a change lacks: for an INSERT, AllFromOld yields this row, as
  // wide as the table, so the values still line up with the names.
  const Row nulls(table.columns.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    VIDU_TRY(poll(cancel, i));
    const RowChange& ch = changes[i];
    // `*` and the row given to the context use the new image if there is one: for an UPDATE that
    // is the new values, for a DELETE the old ones.
    const Row& current = ch.new_row ? *ch.new_row : (ch.old_row ? *ch.old_row : nulls);
    eval::RowContext rc = eval::row_context(scope, current, params, cancel);
    rc.trigger_scope = &scope;
    // The spans point into `changes` and are set only for images that exist; the context is built
    // anew for each change, so no image carries over from the one before.
    if (ch.old_row) rc.old_row = std::span<const sql::Value>(*ch.old_row);
    if (ch.new_row) rc.new_row = std::span<const sql::Value>(*ch.new_row);
    Row r;
    for (const SelectItem& item : items) {
      switch (item.kind) {
        case SelectItem::Kind::Expr:
          r.push_back(VIDU_TRY(eval::eval_expr(**item.expr, eval::EvalContext{rc, nullptr})));
          break;
        case SelectItem::Kind::AllColumns: r.insert(r.end(), current.begin(), current.end()); break;
        case SelectItem::Kind::AllFromOld: {
          const Row& src = ch.old_row ? *ch.old_row : nulls;
          r.insert(r.end(), src.begin(), src.end());
          break;
        }
        case SelectItem::Kind::AllFromNew: {
          const Row& src = ch.new_row ? *ch.new_row : nulls;
          r.insert(r.end(), src.begin(), src.end());
          break;
        }
      }
    }
    out.rows.push_back(std::move(r));
  }
  if (tripped(cancel)) return Err{sql::SqlError::interrupted()};
  return out;
}

std::vector<std::string> projection_names(std::span<const sql::ColumnDef> input,
                                          const std::vector<sql::SelectItem>& items) {
  return output_names(input, items);
}

}  // namespace viduvurar::exec
