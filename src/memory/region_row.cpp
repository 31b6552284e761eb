/*
 * Turns stored region rows and their metadata JSON into checked values, and decides from them
 * whether a region can be used. Lookups run a SELECT and pass its values by position to the column
 * parsers, where the first bad column ends the read with an error. The re-embed mark is parsed
 * separately from the metadata text, either fetched by id or taken as an eighth column of the same
 * row. Maintenance resolution chains these steps: find the row, refuse a marked region, check the
 * key of an encrypted one, then name its atom table. No state is kept between calls.
 */
#include "memory/region_row.hpp"

#include <charconv>

#include "memory/marked_region.hpp"
#include "memory/schema.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::memory {

namespace {

std::string debug(const sql::Value& v) { return sql::debug_string(v); }

// A number text made of digits only, as an unsigned value when it fits.
std::optional<std::uint64_t> plain_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // With only digits left, overflow is the one way this can fail: 18446744073709551616 is one past
  // the 64-bit maximum and gives no value.
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The whole text must be consumed: "1e3" stops at the e and is refused. A minus sign is accepted,
// so the caller has to check the range itself.
std::optional<std::int64_t> signed_integer(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

MemError stopped_during_reembed(std::string_view name, std::string_view to_model) {
  return MemError::msg("region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", name,
                       to_model);
}

Result<bool, MemError> parse_encrypted_flag(const sql::Value& v) {
  // The tag is tested before as_int is called, and an integer such as 2 is an error rather than
  // being read as true.
  if (v.is(sql::ValueTag::Integer) && (v.as_int() == 0 || v.as_int() == 1)) return v.as_int() == 1;
  return Err{MemError::msg("stored {} must be INTEGER 0 or 1, got {}", "encrypted", debug(v))};
}

Result<std::uint16_t, MemError> parse_stored_dim(const sql::Value& v) {
  const std::int64_t dim = VIDU_TRY(expect_integer(v));
  // The range is checked before narrowing, since 65536 would otherwise wrap to 0. Zero passes
  // here, although a re-embed mark requires a dimension of at least 1.
  if (dim < 0 || dim > 65535) return Err{MemError::message("stored embedding_dim out of range")};
  return static_cast<std::uint16_t>(dim);
}

Result<std::optional<std::uint32_t>, MemError> parse_rsk_slot(const sql::Value& v) {
  // NULL is a valid stored state, not an error; check_region_key_slot later treats an encrypted
  // region without a slot as forgotten.
  if (v.is_null()) return std::optional<std::uint32_t>{};
  if (!v.is(sql::ValueTag::Integer)) return Err{MemError::msg("expected integer rsk_slot, got {}", debug(v))};
  const std::int64_t slot = v.as_int();
  // Without this bound 4294967296 would narrow to 0 and point at another slot.
  if (slot < 0 || slot > 4294967295LL) return Err{MemError::message("rsk_slot out of range")};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(slot));
}

Result<std::optional<std::uint64_t>, MemError> parse_rsk_gen(const sql::Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  if (!v.is(sql::ValueTag::Integer)) return Err{MemError::msg("expected integer key generation, got {}", debug(v))};
  // SQL integers are signed, so generations end at 2^63 - 1; insert_encrypted_region refuses to
  // store a larger one.
  if (v.as_int() < 0) return Err{MemError::message("key generation out of range")};
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.as_int()));
}

Result<RegionRow, MemError> parse_region_columns(std::span<const sql::Value> values) {
  if (values.size() < 5) return Err{MemError::msg("region row has {} columns, expected 7", values.size())};
  RegionRow row;
  row.id = VIDU_TRY(expect_integer(values[0]));
  // Later code converts the id to unsigned to compare it with a key slot's owner, where a negative
  // id would turn into a huge number.
  if (row.id < 0) return Err{MemError::msg("stored region id {} is out of range", row.id)};
  row.embedding_dim = VIDU_TRY(parse_stored_dim(values[1]));
  const std::string metric = VIDU_TRY(expect_text(values[2]));
  row.embedding_metric = VIDU_TRY(parse_metric(metric));
  row.model_id = VIDU_TRY(expect_text(values[3]));
  row.encrypted = VIDU_TRY(parse_encrypted_flag(values[4]));
  return row;
}

Result<RegionRow, MemError> parse_region_row(std::span<const sql::Value> values) {
  if (values.size() < 7) return Err{MemError::msg("region row has {} columns, expected 7", values.size())};
  RegionRow row = VIDU_TRY(parse_region_columns(values));
  row.rsk_slot = VIDU_TRY(parse_rsk_slot(values[5]));
  row.rsk_gen = VIDU_TRY(parse_rsk_gen(values[6]));
  return row;
}

Result<std::optional<RegionRow>, MemError> find_region_row(Connection& c, std::string_view name) {
  const sql::Value param = sql::Value::text(name);
  // The name is matched exactly as given, so lower-casing is up to the caller. The SELECT order
  // must stay in step with the positions parse_region_row reads.
  QueryResult rows = VIDU_TRY(query(c,
                                    "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, "
                                    "rsk_gen FROM memory_regions WHERE name = $1",
                                    {&param, 1}));
  if (rows.rows.empty()) return std::optional<RegionRow>{};
  RegionRow row = VIDU_TRY(parse_region_row(rows.rows.front()));
  return std::optional<RegionRow>(std::move(row));
}

Result<std::optional<std::string>, MemError> read_region_metadata(Connection& c, std::int64_t region_id) {
  const sql::Value param = sql::Value::integer(region_id);
  QueryResult rows =
      VIDU_TRY(query(c, "SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1", {&param, 1}));
  // The tests run in this order so that front() is never called on an empty container. A missing
  // region and NULL metadata give the same empty result, so callers that need to tell them apart
  // must look up the row first.
  if (rows.rows.empty() || rows.rows.front().empty() || !rows.rows.front().front().is(sql::ValueTag::Text)) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::string(rows.rows.front().front().as_text()));
}

Result<sql::JsonValue, MemError> parse_region_metadata(const std::optional<std::string>& text) {
  // Starting from an empty object lets the mark writers add their keys to a region that had no
  // metadata.
  if (!text) return sql::JsonValue::object();
  auto parsed = sql::parse_json(*text);
  if (!parsed.ok()) {
    return Err{MemError::msg("memory region metadata is malformed JSON: {}",
                             strip_json_prefix(parsed.error().message()))};
  }
  if (parsed->kind() != sql::JsonKind::Object) {
    return Err{MemError::message("memory region metadata must be a JSON object")};
  }
  return std::move(parsed).value();
}

// Yields no mark, a complete mark or an error, so a damaged mark is never mistaken for a region at
// rest.
Result<std::optional<ReembedMark>, MemError> parse_reembed_mark(const std::optional<std::string>& text,
                                                                std::int64_t region_id) {
  if (!text) return std::optional<ReembedMark>{};
  const sql::JsonValue meta = VIDU_TRY(parse_region_metadata(text));
  if (meta.members().empty()) return std::optional<ReembedMark>{};
  const auto bad = [&](std::string_view key) {
    return Err{MemError::msg("memory region {} has an incomplete or invalid re-embed mark ({})", region_id, key)};
  };
  const sql::JsonValue* to_model = meta.find("reembed_to_model");
  if (!to_model) {
    // Without a target model, any leftover mark key is an error: {"reembed_phase":"repair"} fails,
    // while {"note":"x"} simply has no mark.
    for (std::string_view key : {"reembed_to_dim", "reembed_to_metric", "reembed_done_through", "reembed_phase"}) {
      if (meta.find(key)) return bad("reembed_to_model");
    }
    return std::optional<ReembedMark>{};
  }
  ReembedMark mark;
  if (to_model->kind() != sql::JsonKind::String || to_model->text().empty()) return bad("reembed_to_model");
  mark.to_model = to_model->text();

  const sql::JsonValue* to_dim = meta.find("reembed_to_dim");
  if (!to_dim || to_dim->kind() != sql::JsonKind::Number) return bad("reembed_to_dim");
  // The number is judged by its written text, so 768 passes but 768.0 and 7.68e2 are refused
  // although they are equal in value.
  const std::optional<std::uint64_t> dim = plain_digits(to_dim->text());
  if (!dim || *dim < 1 || *dim > 65535) return bad("reembed_to_dim");
  mark.to_dim = static_cast<std::uint16_t>(*dim);

  const sql::JsonValue* to_metric = meta.find("reembed_to_metric");
  // The name is checked here but kept as text; region_shape_tables converts it to a Metric when it
  // needs the table name.
  if (!to_metric || to_metric->kind() != sql::JsonKind::String || !metric_from_name(to_metric->text())) {
    return bad("reembed_to_metric");
  }
  mark.to_metric = to_metric->text();

  const sql::JsonValue* done = meta.find("reembed_done_through");
  if (!done || done->kind() != sql::JsonKind::Number) return bad("reembed_done_through");
  const std::optional<std::int64_t> through = signed_integer(done->text());
  if (!through || *through < 0) return bad("reembed_done_through");
  mark.done_through = *through;

  const sql::JsonValue* phase = meta.find("reembed_phase");
  if (!phase || phase->kind() != sql::JsonKind::String) return bad("reembed_phase");
  if (phase->text() == "vectors") {
    mark.phase = ReembedPhase::Vectors;
  } else if (phase->text() == "repair") {
    mark.phase = ReembedPhase::Repair;
  } else {
    return bad("reembed_phase");
  }
  return std::optional<ReembedMark>(std::move(mark));
}

Result<std::optional<ReembedMark>, MemError> read_reembed_mark(Connection& c, std::int64_t region_id) {
  const std::optional<std::string> meta = VIDU_TRY(read_region_metadata(c, region_id));
  return parse_reembed_mark(meta, region_id);
}

Result<storage::SlotRecord, MemError> check_region_key_slot(storage::Database& db, std::string_view name,
                                                            const RegionRow& row) {
  const auto forgotten = [&] { return Err{MemError::region_forgotten(std::string(name))}; };
  // Both key columns are needed, because a slot number alone does not identify the key.
  if (!row.rsk_slot || !row.rsk_gen) return forgotten();
  auto record = db.read_region_slot(*row.rsk_slot);
  if (!record.ok()) {
    const storage::StorageError& e = record.error();
    // Only a not-found I/O error means the key is gone. Other read failures are passed on, so a
    // passing disk error is not reported as a forgotten region.
    if (e.is(storage::StorageError::Kind::Io) && e.io_error() && e.io_error()->is_not_found()) return forgotten();
    return Err{MemError(std::move(record).error())};
  }
  const storage::SlotRecord& r = *record;
  // All three must agree: if the row says slot 4, generation 6 and slot 4 now holds generation 7,
  // the record belongs to a different key and the region is forgotten.
  if (r.state != storage::SlotState::Live || r.owner != static_cast<std::uint64_t>(row.id) ||
      r.generation != *row.rsk_gen) {
    return forgotten();
  }
  return std::move(record).value();
}

Result<std::pair<RegionRow, std::string>, MemError> resolve_maintenance_region(Connection& c, storage::Database& db,
                                                                              std::string_view name) {
  std::optional<RegionRow> row = VIDU_TRY(find_region_row(c, name));
  if (!row) return Err{MemError::region_not_found(std::string(name))};
  // The mark is checked before the key and the table name. While one exists, atoms may be spread
  // over the old and the new shape table, and the single name returned below would not cover them.
  if (std::optional<ReembedMark> mark = VIDU_TRY(read_reembed_mark(c, row->id))) {
    return Err{stopped_during_reembed(name, mark->to_model)};
  }
  if (row->encrypted) {
    if (!db.region_keys_enabled()) return Err{MemError(storage::StorageError::region_keys_disabled())};
    VIDU_TRY(maintenance_check_region_key(db, name, *row));
  }
  // The name is built from the row before the row is moved into the result.
  std::string table = atoms_table_name(row->embedding_dim, row->embedding_metric, row->encrypted);
  return std::pair{std::move(*row), std::move(table)};
}

// ---- rows read with their re-embed marks (marked_region.hpp) ----------------
Result<std::optional<MarkedRegionRow>, MemError> find_marked_region_row(Connection& c, std::string_view name) {
  const sql::Value param = sql::Value::text(name);
  // Row and metadata come from one SELECT, so the mark belongs to the same state of the row as the
  // columns beside it. The metadata must stay eighth, where parse_row_mark expects it.
  QueryResult rows = VIDU_TRY(query(c,
                                    "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, "
                                    "rsk_gen, CAST(metadata AS TEXT) FROM memory_regions WHERE name = $1",
                                    {&param, 1}));
  if (rows.rows.empty()) return std::optional<MarkedRegionRow>{};
  const std::vector<sql::Value>& values = rows.rows.front();
  MarkedRegionRow found{VIDU_TRY(parse_region_row(values)), std::nullopt};
  found.mark = VIDU_TRY(parse_row_mark(values, found.row.id));
  return std::optional<MarkedRegionRow>(std::move(found));
}

std::optional<std::string> metadata_text(const sql::Value& v) {
  if (!v.is(sql::ValueTag::Text)) return std::nullopt;
  return std::string(v.as_text());
}

Result<std::optional<ReembedMark>, MemError> parse_row_mark(std::span<const sql::Value> values,
                                                            std::int64_t region_id) {
  // A row of seven values or fewer counts as unmarked, so a query that leaves out the metadata
  // column cannot reveal a mark.
  return parse_reembed_mark(values.size() > 7 ? metadata_text(values[7]) : std::nullopt, region_id);
}

// Lists the tables that may hold the region's atoms, the current one first. The target keeps the
// row's encryption flag, since a mark carries only model, dimension and metric.
Result<std::vector<std::string>, MemError> region_shape_tables(const RegionRow& row,
                                                               const std::optional<ReembedMark>& mark) {
  std::vector<std::string> tables{atoms_table_name(row.embedding_dim, row.embedding_metric, row.encrypted)};
  if (mark) {
    const Metric metric = VIDU_TRY(parse_metric(mark->to_metric));
    std::string target = atoms_table_name(mark->to_dim, metric, row.encrypted);
    // Changing only the model keeps the same table, as does the repair phase, when the row already
    // has the new shape. Skipping the duplicate stops callers from visiting one table twice.
    if (target != tables.front()) tables.push_back(std::move(target));
  }
  return tables;
}

}  // namespace viduvurar::memory
