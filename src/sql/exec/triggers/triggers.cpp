/*
 * Selects and runs SQL triggers, and creates and drops their definitions in the catalog. Row
 * triggers go through fire_triggers, which exposes one OLD and NEW row to the body; statement
 * triggers go through build_transition_tables, which materialises the changed rows as temporary
 * tables reachable by alias. Both hand the stored body text to execute_trigger_body, which parses
 * it or takes it from a cache, checks names and passes each statement to the runner installed on
 * this thread. Runner, depth, alias count and cache are thread-local, so a statement and the
 * triggers nested under it must stay on one thread, inside a TriggerBodyRunnerScope.
 */
#include "sql/exec/triggers/triggers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/catalog/catalog_records.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/bind/name_check.hpp"
#include "sql/translate/classify.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/tree/debug_render.hpp"

namespace viduvurar::exec {

namespace {

using catalog::Catalog;
using catalog::TriggerDefinition;
using sql::SqlError;

// Not owned; TriggerBodyRunnerScope sets and restores it. While it is null, a body containing any
// statement fails.
thread_local TriggerBodyRunner* tl_runner = nullptr;
// Levels now active, counting row and statement triggers together, so a chain that alternates
// between the two kinds still reaches the limit.
thread_local std::uint32_t tl_depth = 0;
// Goes up for each transition table and is not reset between statements, so a trigger that fires
// again while its earlier tables still exist passes a different number into the table name.
thread_local std::uint64_t tl_transition_seq = 0;
// Transition-table alias maps this thread pushed and has not popped yet.
thread_local std::uint32_t tl_alias_scopes = 0;

// A trigger body parsed once per thread, not once per fired row. Parsing
// depends on the text alone, so the statements never go stale. The name
// check (bind/name_check.hpp) depends on the catalog too: its pass is
// remembered for one catalog owner (TriggerBodyRunner::owner) under one
// catalog generation, and only for a body run with no transition-table
// aliases in force (those change what its names resolve to).
struct BodyEntry {
  // Shared by all runs of the same text on this thread, including nested ones, so a run must not
  // modify them.
  std::vector<sql::Statement> statements;
  std::uint64_t names_owner = 0;  // 0: not passed
  std::uint64_t names_generation = 0;
};
// Bodies by their text; the map is emptied when it grows past a bound.
using ParsedBody = std::shared_ptr<BodyEntry>;
constexpr std::size_t kParsedBodyLimit = 256;
thread_local std::unordered_map<std::string, ParsedBody> tl_parsed_bodies;

// Returns the cached entry for this exact text or parses and stores a new one. A parse error
// returns before the insertion, so bad text is parsed again on its next use.
Result<ParsedBody, SqlError> parsed_body(std::string_view body_sql) {
  if (auto it = tl_parsed_bodies.find(std::string(body_sql)); it != tl_parsed_bodies.end()) return it->second;
  // Lenient: the body's NEW. and OLD. qualifiers name the trigger's rows, not
  // a source of the statement.
  auto parsed = std::make_shared<BodyEntry>(BodyEntry{VIDU_TRY(sql::parse_script(body_sql, true)), 0, 0});
  // With 256 entries held, the next new text empties the map and is then stored alone. A body that
  // is running at that moment survives, because its caller holds its own shared pointer.
  if (tl_parsed_bodies.size() >= kParsedBodyLimit) tl_parsed_bodies.clear();
  tl_parsed_bodies.emplace(std::string(body_sql), parsed);
  return parsed;
}

// One level of trigger depth for the scope's lifetime.
class DepthLevel {
 public:
  // The constructor does not test the limit; callers compare tl_depth with kTriggerDepthLimit
  // first. A call entered at one below the limit still runs, and what it fires is refused.
  DepthLevel() noexcept { ++tl_depth; }
  ~DepthLevel() {
    if (tl_depth > 0) --tl_depth;
  }
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;
};

SqlError recursion_limit() {
  return SqlError::unsupported(fmt::format("trigger recursion limit ({}) exceeded", kTriggerDepthLimit));
}

// An UPDATE trigger without a column list matches any update. With a list, one shared name is
// enough: a trigger on (a, b) matches a request for (b, c), but not one for (c) or one with no
// columns.
bool event_matches(const sql::TriggerEvent& e, const TriggerEventRequest& req) {
  if (e.kind != req.kind) return false;
  if (e.kind != sql::TriggerEvent::Kind::Update) return true;
  if (e.columns.empty()) return true;
  for (const std::string& mine : e.columns)
    for (const std::string& asked : req.columns)
      if (catalog::names_equal(mine, asked)) return true;
  return false;
}

// Shared by has_row_trigger and select_row_triggers, so asking whether a trigger would fire and
// choosing those that do cannot disagree. It returns at the first matching event, so a trigger
// listing several events is selected once.
bool row_trigger_selected(const TriggerDefinition& t, sql::TriggerTiming timing, const TriggerEventRequest& event) {
  if (!t.enabled || t.timing != timing || t.granularity != sql::TriggerGranularity::ForEachRow) return false;
  for (const sql::TriggerEvent& e : t.events)
    if (event_matches(e, event)) return true;
  return false;
}

// Returns copies in catalog order, so the firing loop does not depend on the catalog's own list
// staying in place while bodies run.
std::vector<TriggerDefinition> select_row_triggers(std::span<const TriggerDefinition> list, sql::TriggerTiming timing,
                                                   const TriggerEventRequest& event) {
  std::vector<TriggerDefinition> out;
  for (const TriggerDefinition& t : list)
    if (row_trigger_selected(t, timing, event)) out.push_back(t);
  return out;
}

bool allowed_body_statement(const sql::Statement& s) {
  return s.is<sql::InsertStmt>() || s.is<sql::SelectQuery>() || s.is<sql::UpdateStmt>() || s.is<sql::DeleteStmt>();
}

// The transition tables of one statement trigger; dropped from the catalog
// and the write transaction when the scope ends (errors of the drop ignored).
class TransitionTables {
 public:
  TransitionTables(storage::WriteTxn& txn, Catalog& c) : txn_(txn), c_(c) {}
  ~TransitionTables() {
    for (const std::string& tree : trees_) {
      c_.transition_tables.erase(tree);
      (void)txn_.drop_table(tree);
    }
  }
  TransitionTables(const TransitionTables&) = delete;
  TransitionTables& operator=(const TransitionTables&) = delete;

  // Builds one table filled with the given rows and returns its generated name, which the caller
  // maps to the alias used in the body.
  Result<std::string, SqlError> create(std::string_view trigger, bool new_rows, std::string_view subject,
                                       std::span<const sql::ColumnDef> columns,
                                       std::span<const std::vector<sql::Value>> rows) {
    std::string tree = catalog::transition_table_name(trigger, ++tl_transition_seq, new_rows);
    // Recorded before the table is built, so a build that fails halfway is still cleaned up by the
    // destructor.
    trees_.push_back(tree);
    storage_.emplace_back();
    VIDU_TRY(catalog::transition_table_schema(txn_, c_, tree, subject, columns, rows, storage_.back()));
    return tree;
  }

 private:
  storage::WriteTxn& txn_;
  Catalog& c_;
  std::vector<std::string> trees_;
  // Holds the table schemas. The destructor body erases the catalog entries before this member is
  // freed, so an entry does not outlive its schema.
  std::vector<std::unique_ptr<sql::TableSchema>> storage_;
};

}  // namespace

// Saves the previous runner so that scopes can nest; they must end in reverse order of creation
// for the right one to come back.
TriggerBodyRunnerScope::TriggerBodyRunnerScope(TriggerBodyRunner* runner) noexcept : saved_(tl_runner) {
  tl_runner = runner;
}
TriggerBodyRunnerScope::~TriggerBodyRunnerScope() { tl_runner = saved_; }

std::uint32_t trigger_depth() noexcept { return tl_depth; }

// The span points into the catalog's own vector and is valid only until that table's trigger list
// changes. The name is folded before the lookup, and an unknown table gives an empty span.
std::span<const TriggerDefinition> triggers_of_table(const Catalog& c, std::string_view table) {
  if (c.triggers.empty()) return {};
  std::string storage;
  auto it = c.triggers.find(catalog::fold_name_into(table, storage));
  if (it == c.triggers.end()) return {};
  return it->second;
}

bool has_row_trigger(const Catalog& c, std::string_view table, sql::TriggerTiming timing,
                     const TriggerEventRequest& event) {
  for (const TriggerDefinition& t : triggers_of_table(c, table))
    if (row_trigger_selected(t, timing, event)) return true;
  return false;
}

// Ignores timing, granularity and event; disabled triggers do not count.
bool has_any_trigger(const Catalog& c, std::string_view table) {
  for (const TriggerDefinition& t : triggers_of_table(c, table))
    if (t.enabled) return true;
  return false;
}

// Stops at the first statement that fails. Effects of earlier statements are not undone here, so
// the caller has to deal with the transaction.
Result<void, SqlError> execute_trigger_body(storage::WriteTxn& txn, Catalog& c, std::string_view body_sql) {
  // Keeps the entry alive even if a nested trigger empties the cache during the loop below.
  const ParsedBody body = VIDU_TRY(parsed_body(body_sql));
  const std::uint64_t owner = tl_runner != nullptr ? tl_runner->owner() : 0;
  const std::uint64_t generation = c.generation;
  // A nested row trigger fired while an outer statement trigger has aliases pushed also counts as
  // running under aliases, so its pass is neither used nor saved.
  const bool remembered = owner != 0 && tl_alias_scopes == 0;
  const bool names_passed = remembered && body->names_owner == owner && body->names_generation == generation;
  for (const sql::Statement& s : body->statements) {
    if (!allowed_body_statement(s))
      return Err{SqlError::unsupported("trigger body cannot execute " + sql::debug_string(s))};
    if (tl_runner == nullptr)
      return Err{SqlError::unsupported("trigger bodies outside a connection's statement")};
    // Each statement's names are checked right before it runs, as a
    // statement of a script is when it is prepared: a misspelt column fails
    // even when no row would evaluate it.
    if (!names_passed) VIDU_TRY(bind::check_statement_names(s, c));
    VIDU_TRY(tl_runner->run_body_statement(txn, c, s));
  }
  // Saved only if the whole body succeeded and the catalog did not change meanwhile. Entering at
  // generation 7 and leaving at 7 lets the next run for this owner skip the checks; leaving at 8
  // saves nothing, since some names may have been checked against the older catalog.
  if (remembered && !names_passed && c.generation == generation) {
    body->names_owner = owner;
    body->names_generation = generation;
  }
  return {};
}

// Runs the matching row triggers for one changed row, in catalog order. The result is true when at
// least one INSTEAD OF body ran to its end, and false when nothing matched or each match was
// skipped by its WHEN condition.
Result<bool, SqlError> fire_triggers(storage::WriteTxn& txn, Catalog& c, std::string_view subject,
                                     sql::TriggerTiming timing, const TriggerEventRequest& event,
                                     const std::vector<sql::Value>* old_row, const std::vector<sql::Value>* new_row,
                                     std::span<const sql::ColumnDef> columns) {
  // Tested before selection, so a call made at the limit fails even when no trigger would match.
  if (tl_depth >= kTriggerDepthLimit) return Err{recursion_limit()};
  DepthLevel level;
  const std::vector<TriggerDefinition> selected = select_row_triggers(triggers_of_table(c, subject), timing, event);
  if (selected.empty()) return false;
  eval::TriggerRows rows;
  rows.old_columns.assign(columns.begin(), columns.end());
  rows.new_columns = rows.old_columns;
  // A null pointer means that side does not exist for the event, and its row is left as
  // default-constructed.
  if (old_row) rows.old_row = *old_row;
  if (new_row) rows.new_row = *new_row;
  bool instead = false;
  std::optional<catalog::TriggerWhenContext> when;  // built for the first WHEN condition
  for (const TriggerDefinition& t : selected) {
    if (t.when_sql) {
      if (!when) {
        when.emplace();
        when->columns = rows.new_columns;
        when->old_row = rows.old_row;
        when->new_row = rows.new_row;
      }
      // A condition that does not hold skips just this trigger; an error while evaluating it ends
      // the whole call.
      if (!VIDU_TRY(catalog::eval_trigger_when(*t.when_sql, *when, txn.cancel()))) continue;
    }
    {
      // The inner block ends this scope before the next trigger's condition is evaluated, so the
      // rows are installed only while a body runs.
      eval::TriggerRowsScope installed(rows);
      VIDU_TRY(execute_trigger_body(txn, c, t.body_sql));
    }
    if (t.timing == sql::TriggerTiming::InsteadOf) instead = true;
  }
  return instead;
}

// Runs the selected triggers with their own fresh set of tables each. Per trigger the order is:
// test WHEN, build tables, push aliases, run the body, pop aliases, drop tables.
Result<void, SqlError> build_transition_tables(storage::WriteTxn& txn, Catalog& c, std::string_view subject,
                                               sql::TriggerTiming timing, const TriggerEventRequest& event,
                                               std::span<const sql::ColumnDef> columns,
                                               std::span<const std::vector<sql::Value>> old_rows,
                                               std::span<const std::vector<sql::Value>> new_rows) {
  const std::vector<TriggerDefinition> selected =
      catalog::select_triggers(triggers_of_table(c, subject), timing, event);
  for (const TriggerDefinition& t : selected) {
    if (tl_depth >= kTriggerDepthLimit) return Err{recursion_limit()};
    // Lives for one iteration, so triggers that run one after another share the same depth; only
    // nesting adds to it.
    DepthLevel level;
    if (t.when_sql) {
      const catalog::TriggerWhenContext when;  // no OLD or NEW row
      if (!VIDU_TRY(catalog::eval_trigger_when(*t.when_sql, when, txn.cancel()))) continue;
    }
    // Declared before the aliases are pushed and destroyed at the end of the iteration, so the
    // tables outlast the aliases that name them. An early return from a failed create also drops
    // what was already built.
    TransitionTables tables(txn, c);
    catalog::NameMap<std::string> aliases;
    if (t.referencing && t.referencing->new_table_alias) {
      std::string tree = VIDU_TRY(tables.create(t.name, true, subject, columns, new_rows));
      aliases.insert_or_assign(catalog::fold_name(*t.referencing->new_table_alias), std::move(tree));
    }
    if (t.referencing && t.referencing->old_table_alias) {
      std::string tree = VIDU_TRY(tables.create(t.name, false, subject, columns, old_rows));
      aliases.insert_or_assign(catalog::fold_name(*t.referencing->old_table_alias), std::move(tree));
    }
    const bool pushed = !aliases.empty();
    if (pushed) {
      catalog::push_table_aliases(std::move(aliases));
      ++tl_alias_scopes;
    }
    // The result is held rather than returned at once, so the aliases and their counter are
    // unwound on failure too. Otherwise later statements on this thread would resolve names
    // through tables already dropped.
    auto ran = execute_trigger_body(txn, c, t.body_sql);
    if (pushed) --tl_alias_scopes;
    catalog::pop_table_aliases(pushed);
    VIDU_TRY(std::move(ran));
  }
  return {};
}

// Validates the whole statement before changing anything. IF NOT EXISTS is considered after the
// target, WHEN and body checks, so an invalid statement fails even when a trigger of that name
// exists.
Result<void, SqlError> execute_create_trigger(storage::WriteTxn& txn, Catalog& c, const sql::CreateTriggerStmt& s) {
  const std::string folded = catalog::fold_name(s.target);
  const catalog::ViewDefinition* view = catalog::find_view(c, folded);
  const sql::TableSchema* table = catalog::find_table(c, folded);
  if (s.timing == sql::TriggerTiming::InsteadOf) {
    if (view == nullptr) return Err{SqlError::unsupported("INSTEAD OF triggers can only be created on views")};
    if (s.granularity == sql::TriggerGranularity::ForEachStatement)
      return Err{SqlError::unsupported("INSTEAD OF triggers must be FOR EACH ROW")};
    if (s.when_sql) return Err{SqlError::unsupported("INSTEAD OF triggers cannot have WHEN conditions")};
    for (const sql::TriggerEvent& event : s.events)
      if (!event.columns.empty()) return Err{SqlError::unsupported("INSTEAD OF triggers cannot have column lists")};
  } else if (view == nullptr && table == nullptr) {
    return Err{SqlError::table_not_found(s.target)};
  }
  if (s.when_sql) {
    // The stored text is parsed again because that text, not the statement's expression, is what
    // gets evaluated when the trigger fires. Both forms are searched for subqueries.
    const sql::Expr parsed = VIDU_TRY(catalog::parse_stored_expr(*s.when_sql));
    if ((s.when_expr && sql::contains_subquery(*s.when_expr)) || sql::contains_subquery(parsed))
      return Err{SqlError::unsupported("subqueries are not supported in trigger WHEN conditions")};
    // The condition is checked now against the subject table; the body is
    // not: it may name tables created after the trigger.
    const std::vector<sql::ColumnDef>* columns =
        table != nullptr && s.timing != sql::TriggerTiming::InsteadOf ? &table->columns : nullptr;
    VIDU_TRY(catalog::check_trigger_when(parsed, columns, s.granularity, s.events, txn.cancel()));
  }
  for (const sql::Statement& b : s.body)
    if (!allowed_body_statement(b))
      return Err{SqlError::unsupported("trigger body may only contain INSERT/UPDATE/DELETE/SELECT, got: " +
                                       sql::debug_string(b))};
  if (catalog::find_trigger_by_name(c, s.name)) {
    if (s.if_not_exists) return {};
    return Err{SqlError::unsupported(fmt::format("trigger '{}' already exists", s.name))};
  }
  TriggerDefinition def;
  def.name = catalog::fold_name(s.name);
  def.events = s.events;
  if (table != nullptr && s.timing != sql::TriggerTiming::InsteadOf) {
    def.target = table->name;
  } else {
    if (view == nullptr) return Err{SqlError::table_not_found(s.target)};
    def.target = folded;
  }
  def.body_sql = s.body_sql;
  def.when_sql = s.when_sql;
  def.referencing = s.referencing;
  def.created_at = catalog::catalog_creation_time();
  def.granularity = s.granularity;
  def.enabled = true;
  def.timing = s.timing;
  // The stored record is written first; if that fails, the in-memory catalog is left untouched.
  VIDU_TRY(catalog::store_trigger_record(txn, def));
  catalog::catalog_add_trigger(c, std::move(def));
  return {};
}

Result<void, SqlError> execute_drop_trigger(storage::WriteTxn& txn, Catalog& c, const sql::DropTriggerStmt& s) {
  auto found = catalog::find_trigger_by_name(c, s.name);
  if (!found) {
    if (s.if_exists) return {};
    return Err{SqlError::unsupported(fmt::format("trigger '{}' not found", s.name))};
  }
  // Copied because the lookup result refers to the definition, which is erased below while the
  // name is still being compared.
  const std::string table = found->first;
  const std::string name = found->second->name;
  VIDU_TRY(catalog::delete_trigger_record(txn, name));
  if (auto list = c.triggers.find(table); list != c.triggers.end()) {
    auto it = std::find_if(list->second.begin(), list->second.end(),
                           [&](const TriggerDefinition& t) { return catalog::names_equal(t.name, name); });
    if (it != list->second.end()) list->second.erase(it);
    // Removing the empty list lets triggers_of_table take its early exit again once the last
    // trigger is gone.
    if (list->second.empty()) c.triggers.erase(list);
  }
  // Makes name checks remembered under the earlier generation invalid, so bodies are checked again
  // on their next run.
  ++c.generation;
  return {};
}

}  // namespace viduvurar::exec
