// information_schema.triggers: one row per trigger and event.
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "sql/catalog/info_schema.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables_catalog.hpp"
#include "sql/catalog/system_tables_order.hpp"

namespace viduvurar::catalog {

using sql::SqlError;
using sql::Value;

namespace {

// The switch has no default label, so a compiler's switch warning can point here when a kind is
// added; the return after it serves a value that no case names.
std::string_view event_text(sql::TriggerEvent::Kind kind) noexcept {
  switch (kind) {
    case sql::TriggerEvent::Kind::Insert: return "INSERT";
    case sql::TriggerEvent::Kind::Update: return "UPDATE";
    case sql::TriggerEvent::Kind::Delete: return "DELETE";
  }
  return "INSERT";
}

std::string_view timing_text(sql::TriggerTiming timing) noexcept {
  switch (timing) {
    case sql::TriggerTiming::Before: return "BEFORE";
    case sql::TriggerTiming::After: return "AFTER";
    case sql::TriggerTiming::InsteadOf: return "INSTEAD OF";
  }
  return "BEFORE";
}

std::string_view orientation_text(sql::TriggerGranularity granularity) noexcept {
  return granularity == sql::TriggerGranularity::ForEachRow ? "ROW" : "STATEMENT";
}

// Only an absent string becomes NULL; one that is present but empty still goes through
// Value::text.
Value optional_text(const std::optional<std::string>& s) { return s ? Value::text(*s) : Value::null(); }

}  // namespace

Result<SystemTableRows, SqlError> InfoSchemaTriggers::rows(const Catalog& catalog,
                                                           const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = system_table_frame::start_result(kColumns);
  // Sorting has to come before the loop, because action_order is counted in the order the triggers
  // are visited. The pointers and the string views used as counter keys borrow from the trigger
  // definitions, which must stay unchanged until the call ends.
  const std::vector<const TriggerDefinition*> triggers =
      VIDU_TRY(order_triggers(collect_trigger_defs(catalog), cancel));
  // action_order: a counter per (table, event, timing, orientation), raised
  // for every row in output order.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>, std::int64_t>
      order;
  system_table_frame::StepPoller poller(cancel);
  for (const TriggerDefinition* trigger : triggers) {
    const std::string_view timing = timing_text(trigger->timing);
    const std::string_view orientation = orientation_text(trigger->granularity);
    for (const sql::TriggerEvent& event : trigger->events) {
      VIDU_TRY(poller.before_step());
      const std::string_view manipulation = event_text(event.kind);
      // A new key starts at 0, so the first row of a group gets 1. Two AFTER INSERT row triggers a
      // and b on one table get 1 and 2; if a also fires on UPDATE, that row has another key and
      // gets 1 again.
      const std::int64_t action_order = ++order[{trigger->target, manipulation, timing, orientation}];
      Value old_table = Value::null();
      Value new_table = Value::null();
      // Either alias may be missing on its own, and then just that column is NULL.
      if (trigger->referencing) {
        old_table = optional_text(trigger->referencing->old_table_alias);
        new_table = optional_text(trigger->referencing->new_table_alias);
      }
      // Values are matched to kColumns by position, so the 17 pushes below must keep that array's
      // order.
      SystemRow row;
      row.reserve(kColumns.size());
      row.push_back(Value::text(kCatalogName));
      row.push_back(Value::text(kSchemaName));
      row.push_back(Value::text(trigger->name));
      row.push_back(Value::text(manipulation));
      row.push_back(Value::text(kCatalogName));
      row.push_back(Value::text(kSchemaName));
      // The counter above is keyed by the stored target name, while the row shows a TEMP table
      // under its alias.
      row.push_back(Value::text(user_table_name(catalog, trigger->target)));
      row.push_back(Value::integer(action_order));
      row.push_back(optional_text(trigger->when_sql));
      row.push_back(Value::text(trigger->body_sql));
      row.push_back(Value::text(orientation));
      row.push_back(Value::text(timing));
      row.push_back(std::move(old_table));
      row.push_back(std::move(new_table));
      // The two row-reference columns are NULL for every trigger.
      row.push_back(Value::null());
      row.push_back(Value::null());
      row.push_back(Value::timestamp(static_cast<std::int64_t>(trigger->created_at)));
      result.rows.push_back(std::move(row));
    }
  }
  return system_table_frame::finish(std::move(result), cancel);
}

}  // namespace viduvurar::catalog
