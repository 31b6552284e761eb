/*
 * Turns stored atom rows into AtomHit records and settles which sealed rows can be opened at all.
 * Single-value readers check each column's type and give a MemError instead of coercing; the two
 * row decoders are built from them and charge the row-decoding budget as they go. For sealed rows
 * the key step comes first: key references are taken from the rows, their slots are read in one
 * batch, and the resulting KeyEntry is what decode_sealed_atom_row opens the blob with. Entries
 * and flags are matched to references by position, so callers must keep rows and results in the
 * same order. The result budget is a separate, later charge over the finished hits.
 */
#include "memory/atom_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "memory/frame.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "vector/ann/float_text.hpp"

namespace viduvurar::memory {

namespace {

std::string debug(const sql::Value& v) { return sql::debug_string(v); }

// All three tests are needed because a slot can hold a key that is not this row's. For a reference
// to atom 7 at generation 2, a Live slot owned by 7 but at generation 3 is refused, as is one
// owned by atom 8.
bool slot_usable(const storage::SlotRecord& r, const AtomKeyRef& ref) {
  return r.state == storage::SlotState::Live && r.owner == ref.atom_id && r.generation == ref.generation;
}

// Columns 3..7 of a sealed row or 4..8 of a plaintext row: importance,
// confidence, immutable, created_at, expires_at at the given positions.
Result<void, MemError> read_plain_columns(std::span<const sql::Value> row, AtomHit& hit, std::size_t importance,
                                          std::size_t confidence, std::size_t immutable, std::size_t created,
                                          std::size_t expires) {
  // The order of reads decides which error is reported when several columns are bad: the flag
  // comes last, although its column precedes the timestamps. It is also the one column here where
  // NULL is an error; a NULL score, confidence or created_at becomes 0.
  hit.importance = VIDU_TRY(expect_f32(row[importance]));
  hit.confidence = VIDU_TRY(expect_f32(row[confidence]));
  hit.created_at = VIDU_TRY(expect_timestamp(row[created]));
  hit.expires_at = VIDU_TRY(expect_nullable_timestamp(row[expires]));
  hit.immutable = VIDU_TRY(expect_flag(row[immutable]));
  return {};
}

}  // namespace

Result<std::string, MemError> expect_optional_text(const sql::Value& v) {
  if (v.is_null()) return std::string();
  if (!v.is(sql::ValueTag::Text)) return Err{MemError::msg("stored text has unexpected type: {}", debug(v))};
  return std::string(v.as_text());
}

Result<sql::JsonValue, MemError> decode_stored_payload(const sql::Value& v) {
  if (v.is_null()) return sql::JsonValue::null();
  if (v.is(sql::ValueTag::Jsonb)) {
    // The stored bytes decoded in place: the document CAST(payload AS TEXT)
    // renders, without the text in between.
    auto decoded = sql::decode_jsonb(v.as_bytes());
    if (!decoded.ok()) {
      return Err{MemError::msg("stored payload is invalid JSON: {}", strip_json_prefix(decoded.error().message()))};
    }
    return std::move(decoded).value();
  }
  if (!v.is(sql::ValueTag::Text)) return Err{MemError::msg("stored payload has unexpected type: {}", debug(v))};
  auto parsed = sql::parse_json(v.as_text());
  if (!parsed.ok()) {
    return Err{MemError::msg("stored payload is invalid JSON: {}", strip_json_prefix(parsed.error().message()))};
  }
  return std::move(parsed).value();
}

Result<float, MemError> expect_f32(const sql::Value& v) {
  if (v.is_null()) return 0.0f;
  // No range check is needed: every 64-bit integer lies within float's range. Precision can still
  // be lost, as 16777217 becomes 16777216.
  if (v.is(sql::ValueTag::Integer)) return static_cast<float>(v.as_int());
  if (v.is(sql::ValueTag::Real)) {
    const double d = v.as_real();
    const float f = static_cast<float>(d);
    // The narrowed value is tested as well as the double: 1e39 is finite as a double but not as a
    // float. Tiny values pass and may round to 0.
    if (!std::isfinite(d) || !std::isfinite(f)) {
      return Err{MemError::msg("stored number is outside the finite f32 range: {}", zoziz::double_text(d))};
    }
    return f;
  }
  return Err{MemError::msg("stored number has unexpected type: {}", debug(v))};
}

Result<std::int64_t, MemError> expect_timestamp(const sql::Value& v) {
  if (v.is_null()) return std::int64_t{0};
  if (v.is(sql::ValueTag::Integer)) return v.as_int();
  if (v.is(sql::ValueTag::Timestamp)) return v.as_timestamp();
  return Err{MemError::msg("stored timestamp has unexpected type: {}", debug(v))};
}

// NULL must stay apart from 0 here, unlike in expect_timestamp: the live-atom statements take a
// NULL expires_at as no expiry, while 0 would be compared as a real time.
Result<std::optional<std::int64_t>, MemError> expect_nullable_timestamp(const sql::Value& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  if (v.is(sql::ValueTag::Integer)) return std::optional<std::int64_t>(v.as_int());
  if (v.is(sql::ValueTag::Timestamp)) return std::optional<std::int64_t>(v.as_timestamp());
  return Err{MemError::msg("expected nullable stored timestamp, got {}", debug(v))};
}

Result<bool, MemError> expect_flag(const sql::Value& v) {
  if (v.is(sql::ValueTag::Integer) && (v.as_int() == 0 || v.as_int() == 1)) return v.as_int() == 1;
  return Err{MemError::msg("stored {} must be INTEGER 0 or 1, got {}", "boolean", debug(v))};
}

// The span points into the value's own bytes, so it must not be used after the value is changed or
// released.
Result<std::span<const std::uint8_t>, MemError> expect_blob(const sql::Value& v) {
  if (!v.is(sql::ValueTag::Blob)) return Err{MemError::msg("expected blob, got {}", debug(v))};
  const std::string_view b = v.as_bytes();
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}

// The comparison is strict: an atom whose expires_at equals the reference time is already not
// live.
std::string live_atom_by_id_statement(std::string_view columns, std::string_view table) {
  return fmt::format("SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)",
                     columns, table);
}

// The doubled braces come out of this format call as a literal "{}", left for the id list to be
// put in later. The parameters are numbered differently from the by-id statement: the region is $1
// here and $2 there.
std::string live_atoms_in_statement(std::string_view columns, std::string_view table) {
  return fmt::format(
      "SELECT {} FROM {} WHERE region_id = $1 AND id IN ({{}}) AND (expires_at IS NULL OR expires_at > $2)", columns,
      table);
}

Result<AtomHit, MemError> decode_plain_atom_row(std::span<const sql::Value> row) {
  if (row.size() < 9) return Err{MemError::message("unexpected fetch row shape")};
  AtomHit hit;
  hit.kind = VIDU_TRY(expect_text(row[1]));
  hit.payload = VIDU_TRY(decode_stored_payload(row[2]));
  // The text goes straight from the column into the hit's SecretText. Going through
  // expect_optional_text would give the same result but leave a copy in an ordinary std::string
  // that wipe_contents does not reach. NULL leaves the text empty.
  if (!row[3].is_null()) {
    if (!row[3].is(sql::ValueTag::Text)) return Err{MemError::msg("stored text has unexpected type: {}", debug(row[3]))};
    hit.text.assign(row[3].as_text());
  }
  // Charged as soon as the variable-size parts are known, so a row over budget is refused before
  // its remaining columns are read.
  VIDU_TRY(charge_atom(BudgetStack::RowDecoding, hit.kind.size(), hit.text.size(), hit.payload));
  hit.id = VIDU_TRY(expect_integer(row[0]));
  VIDU_TRY(read_plain_columns(row, hit, 4, 5, 6, 7, 8));
  return hit;
}

// The usable flag is not looked at here, so the caller must have skipped rows whose entry is
// unusable. The ten-value minimum covers key_slot and key_gen too, though they are read by the key
// loaders and not by this function.
Result<std::optional<AtomHit>, MemError> decode_sealed_atom_row(std::span<const sql::Value> row, const KeyEntry& key,
                                                                const SecretKey32& atom_wrap_key,
                                                                const sql::JsonValue* payload_filter,
                                                                bool kind_first) {
  if (row.size() < 10) return Err{MemError::message("unexpected fetch row shape")};
  AtomHit hit;
  hit.id = VIDU_TRY(expect_integer(row[0]));
  if (kind_first) hit.kind = VIDU_TRY(expect_text(row[1]));
  const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row[2]));
  // The row's id is passed along with the wrapped key, so the blob is opened as belonging to this
  // atom.
  OpenedAtom opened =
      VIDU_TRY(open_sealed_atom(atom_wrap_key, key.wrapped, static_cast<std::uint64_t>(hit.id), blob));
  // The filter can only run on the opened payload. It runs before the charge, so rows it drops
  // cost nothing in the row-decoding budget; without kind_first, a badly typed kind in a dropped
  // row is not reported either.
  if (payload_filter && !json_contains(opened.payload, *payload_filter)) return std::optional<AtomHit>{};
  if (!kind_first) hit.kind = VIDU_TRY(expect_text(row[1]));
  hit.text = std::move(opened.text);
  hit.payload = std::move(opened.payload);
  VIDU_TRY(charge_atom(BudgetStack::RowDecoding, hit.kind.size(), hit.text.size(), hit.payload));
  VIDU_TRY(read_plain_columns(row, hit, 3, 4, 5, 6, 7));
  return std::optional<AtomHit>(std::move(hit));
}

// Only an I/O "not found" gets the special message; other storage errors are passed on as they
// are.
MemError key_store_error(storage::StorageError error) {
  if (error.is(storage::StorageError::Kind::Io) && error.io_error() && error.io_error()->is_not_found()) {
    return MemError::message("atom key store is missing for a non-empty encrypted region");
  }
  return MemError(std::move(error));
}

Result<std::vector<KeyEntry>, MemError> read_key_slots(storage::Database& db, std::span<const AtomKeyRef> refs) {
  std::vector<KeyEntry> entries(refs.size());
  // With no references the key store is not touched, so a region without sealed rows does not fail
  // when the store is missing.
  if (refs.empty()) return entries;
  std::vector<std::uint32_t> slots;
  slots.reserve(refs.size());
  for (const AtomKeyRef& r : refs) slots.push_back(r.slot);
  auto records = db.read_atom_slots(slots);
  if (!records.ok()) return Err{key_store_error(std::move(records).error())};
  // Entries start out unusable, so a slot that fails the check needs no action: its entry keeps an
  // empty key and the row is left for the caller to skip.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    storage::SlotRecord& r = (*records)[i];
    if (slot_usable(r, refs[i])) {
      entries[i].usable = true;
      entries[i].wrapped = r.wrapped_key;
    }
    // Zeroed whether or not the slot was usable, and only after the copy above. The entry's copy
    // is zeroed by its own destructor.
    secure_zero(r.wrapped_key.data(), r.wrapped_key.size());
  }
  return entries;
}

// Entry i belongs to row i. One row with a malformed id or key reference fails the whole batch,
// whereas a well-formed reference to an unusable key only clears its entry's flag. Rows must be
// long enough to hold both given columns.
Result<std::vector<KeyEntry>, MemError> load_atom_keys(storage::Database& db,
                                                       std::span<const std::vector<sql::Value>> rows,
                                                       std::size_t slot_column, std::size_t gen_column) {
  std::vector<AtomKeyRef> refs;
  refs.reserve(rows.size());
  for (const auto& row : rows) {
    const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
    refs.push_back(VIDU_TRY(decode_atom_key_ref(id, row.at(slot_column), row.at(gen_column))));
  }
  return read_key_slots(db, refs);
}

Result<KeyEntry, MemError> load_atom_key(storage::Database& db, std::int64_t atom_id, const sql::Value& key_slot,
                                         const sql::Value& key_gen) {
  const AtomKeyRef ref = VIDU_TRY(decode_atom_key_ref(atom_id, key_slot, key_gen));
  std::vector<KeyEntry> entries = VIDU_TRY(read_key_slots(db, {&ref, 1}));
  VIDU_ASSERT(entries.size() == 1, "one binding returns one result");
  return std::move(entries.front());
}

Result<std::vector<bool>, MemError> read_atom_key_slots(storage::Database& db, std::span<const AtomKeyRef> refs) {
  if (refs.empty()) return std::vector<bool>{};
  std::vector<storage::AtomMaintenanceRow> rows;
  rows.reserve(refs.size());
  // Only ids, slots and generations go in and only flags come back, so no wrapped keys have to be
  // held or zeroed here.
  for (const AtomKeyRef& r : refs) rows.push_back({r.atom_id, r.slot, r.generation});
  auto checked = db.atom_maintenance_check(rows);
  if (!checked.ok()) return Err{key_store_error(std::move(checked).error())};
  return std::move(checked).value();
}

Result<std::vector<bool>, MemError> load_atom_keys_maintenance(storage::Database& db,
                                                               std::span<const std::vector<sql::Value>> rows,
                                                               std::size_t id_column, std::size_t slot_column,
                                                               std::size_t gen_column) {
  std::vector<AtomKeyRef> refs;
  refs.reserve(rows.size());
  for (const auto& row : rows) {
    const std::int64_t id = VIDU_TRY(expect_integer(row.at(id_column)));
    refs.push_back(VIDU_TRY(decode_atom_key_ref(id, row.at(slot_column), row.at(gen_column))));
  }
  return read_atom_key_slots(db, refs);
}

std::string format_id_list(std::span<const std::int64_t> ids) { return join_ids(ids, ","); }

// insert reports true for a new id, hence the negation: true from this function means a duplicate.
bool id_set_insert(std::unordered_set<std::int64_t>& set, std::int64_t id) { return !set.insert(id).second; }

// For ids 4, 9, 4 the first two are inserted and the third is found present, so the error names 4.
// An empty list passes.
Result<void, MemError> check_unique_ids(std::span<const std::int64_t> ids) {
  std::unordered_set<std::int64_t> seen;
  seen.reserve(ids.size());
  for (std::int64_t id : ids) {
    if (id_set_insert(seen, id)) return Err{MemError::msg("atom ids must be unique; duplicate id {}", id)};
  }
  return {};
}

std::vector<std::int64_t> sorted_unique_ids(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out(ids.begin(), ids.end());
  // std::unique removes only neighbouring repeats, so the sort must come first: 9, 4, 9 becomes 4,
  // 9, 9 and then 4, 9.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// All or nothing: when one hit is refused, those already charged before it and those not yet
// reached are wiped too, so no partial result keeps its contents. The records stay in the span
// with their ids and numbers, so a caller must go by the returned error. Absent hits cost nothing.
Result<void, MemError> charge_fetched_atoms(std::span<std::optional<AtomHit>> hits) {
  for (std::optional<AtomHit>& hit : hits) {
    if (!hit) continue;
    auto charged = charge_atom(BudgetStack::Result, hit->kind.size(), hit->text.size(), hit->payload);
    if (!charged.ok()) {
      for (std::optional<AtomHit>& h : hits) {
        if (h) h->wipe_contents();
      }
      return charged;
    }
  }
  return {};
}

// The same rule for a list without gaps, where each element is a present hit.
Result<void, MemError> charge_fetched_atoms(std::span<AtomHit> hits) {
  for (AtomHit& hit : hits) {
    auto charged = charge_atom(BudgetStack::Result, hit.kind.size(), hit.text.size(), hit.payload);
    if (!charged.ok()) {
      for (AtomHit& h : hits) h.wipe_contents();
      return charged;
    }
  }
  return {};
}

}  // namespace viduvurar::memory
