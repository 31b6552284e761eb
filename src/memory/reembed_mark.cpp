// The re-embed mark's writes (see reembed_mark.hpp).
#include "memory/reembed_mark.hpp"

#include <fmt/format.h>

#include <array>

#include "sql/connection/recovery_batch.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::memory {

namespace {

// These are the five names merge_reembed_mark sets and parse_reembed_mark looks up. A key added
// there but not here would survive clear_reembed_mark and leave an incomplete mark behind.
constexpr std::array<std::string_view, 5> kMarkKeys = {"reembed_to_model", "reembed_to_dim", "reembed_to_metric",
                                                      "reembed_done_through", "reembed_phase"};

sql::Value text_or_null(const std::optional<std::string>& text) {
  return text ? sql::Value::text(*text) : sql::Value::null();
}

// Runs one statement through recovery_execute_one and drops its success value, so a caller learns
// of a failure but not whether any row matched.
Result<void, MemError> recovery_update(Connection& c, std::string_view sql, std::span<const sql::Value> params) {
  auto done = connection::recovery_execute_one(c, sql, params);
  if (!done.ok()) return Err{MemError(std::move(done).error())};
  return {};
}

// Reads the current metadata, overlays the mark and renders the result, so unrelated keys survive.
// Malformed or non-object metadata fails here, before anything is written. The read and the
// caller's UPDATE are separate statements, so a metadata change made between them would be
// overwritten; the caller must keep other writers out.
Result<std::string, MemError> merged_metadata(Connection& c, std::int64_t region_id, const ReembedMark& mark) {
  const std::optional<std::string> text = VIDU_TRY(read_region_metadata(c, region_id));
  sql::JsonValue object = VIDU_TRY(parse_region_metadata(text));
  merge_reembed_mark(object, mark);
  return sql::compact_json(object);
}

}  // namespace

// The two words are a stored format: parse_reembed_mark accepts exactly these, and
// withdraw_reembed_mark compares against them in SQL.
std::string_view reembed_phase_name(ReembedPhase phase) noexcept {
  return phase == ReembedPhase::Vectors ? "vectors" : "repair";
}

bool reembed_mark_eq(const ReembedMark& a, const ReembedMark& b) noexcept {
  return a.to_model == b.to_model && a.to_dim == b.to_dim && a.to_metric == b.to_metric &&
         a.done_through == b.done_through && a.phase == b.phase;
}

void merge_reembed_mark(sql::JsonValue& metadata, const ReembedMark& mark) {
  metadata.set("reembed_to_model", sql::JsonValue::string(mark.to_model));
  // Numbers are stored as plain decimal text, 768 rather than 768.0, because parse_reembed_mark
  // refuses a dimension containing anything but digits.
  metadata.set("reembed_to_dim", sql::JsonValue::number(std::to_string(mark.to_dim)));
  metadata.set("reembed_to_metric", sql::JsonValue::string(mark.to_metric));
  metadata.set("reembed_done_through", sql::JsonValue::number(std::to_string(mark.done_through)));
  metadata.set("reembed_phase", sql::JsonValue::string(std::string(reembed_phase_name(mark.phase))));
}

Result<void, MemError> write_reembed_mark(Connection& c, std::int64_t region_id, const ReembedMark& mark) {
  const std::string text = VIDU_TRY(merged_metadata(c, region_id, mark));
  const sql::Value params[] = {sql::Value::text(text), sql::Value::integer(region_id)};
  VIDU_TRY(execute(c, "UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
  return {};
}

// A single UPDATE keeps the provenance columns and the mark in step: a reader sees the old model
// with the earlier mark or the new model with this one, never a mix. The phase and done_through
// are stored as passed, so the caller must already have set them for the repair stage.
Result<void, MemError> finalize_reembed(Connection& c, std::int64_t region_id, const ReembedMark& mark) {
  const std::string text = VIDU_TRY(merged_metadata(c, region_id, mark));
  const sql::Value params[] = {sql::Value::text(mark.to_model), sql::Value::integer(mark.to_dim),
                               sql::Value::text(mark.to_metric), sql::Value::text(text),
                               sql::Value::integer(region_id)};
  VIDU_TRY(execute(c,
                   "UPDATE memory_regions SET model_id = $1, embedding_dim = $2, embedding_metric = $3, "
                   "metadata = $4 WHERE id = $5",
                   params));
  return {};
}

Result<void, MemError> clear_reembed_mark(Connection& c, std::int64_t region_id) {
  const std::optional<std::string> text = VIDU_TRY(read_region_metadata(c, region_id));
  sql::JsonValue object = VIDU_TRY(parse_region_metadata(text));
  auto& members = object.members();
  // Erasing from the parsed object leaves other keys alone: {"note":"x"} plus a mark becomes
  // {"note":"x"}. Absent metadata parses as an empty object and is written back as NULL, so
  // clearing twice is harmless.
  std::erase_if(members, [](const sql::JsonMember& m) {
    return std::find(kMarkKeys.begin(), kMarkKeys.end(), m.key) != kMarkKeys.end();
  });
  if (members.empty()) {
    const sql::Value params[] = {sql::Value::integer(region_id)};
    VIDU_TRY(execute(c, "UPDATE memory_regions SET metadata = NULL WHERE id = $1", params));
    return {};
  }
  const sql::Value params[] = {sql::Value::text(sql::compact_json(object)), sql::Value::integer(region_id)};
  VIDU_TRY(execute(c, "UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
  return {};
}

Result<void, MemError> restore_region_metadata(Connection& c, std::int64_t region_id,
                                               const std::optional<std::string>& prior) {
  // The prior text is bound as it was read, without parsing or rendering it again; an absent one
  // becomes NULL rather than an empty object.
  const sql::Value params[] = {text_or_null(prior), sql::Value::integer(region_id)};
  return recovery_update(c, "UPDATE memory_regions SET metadata = $1 WHERE id = $2", params);
}

Result<void, MemError> withdraw_reembed_mark(Connection& c, std::int64_t region_id, const ReembedMark& mark,
                                             const std::optional<std::string>& prior) {
  const sql::Value params[] = {text_or_null(prior),
                               sql::Value::integer(region_id),
                               sql::Value::text(mark.to_model),
                               sql::Value::text(std::to_string(mark.to_dim)),
                               sql::Value::text(mark.to_metric),
                               sql::Value::text(std::to_string(mark.done_through)),
                               sql::Value::text(std::string(reembed_phase_name(mark.phase)))};
  // The comparison and the write are one statement, so no other run can change the mark between
  // them. If another run has advanced done_through from 0 to 500, say, $6 no longer matches and
  // its metadata stays. NULL metadata matches nothing either. Both cases still return success.
  return recovery_update(c,
                         "UPDATE memory_regions SET metadata = $1 WHERE id = $2 AND metadata ->> 'reembed_to_model' = "
                         "$3 AND metadata ->> 'reembed_to_dim' = $4 AND metadata ->> 'reembed_to_metric' = $5 AND "
                         "metadata ->> 'reembed_done_through' = $6 AND metadata ->> 'reembed_phase' = $7",
                         params);
}

}  // namespace viduvurar::memory
