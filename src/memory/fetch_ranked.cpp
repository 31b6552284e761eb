// The engine's ranked read: the best atoms of some kinds by a number of
// their payload, reading as little of each row as the region's form allows.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <cstring>
#include <limits>
#include <utility>

#include "memory/engine.hpp"
#include "memory/fetch_pages.hpp"
#include "memory/number_rank.hpp"
#include "memory/read_frame.hpp"
#include "memory/read_limits.hpp"
#include "memory/sealed_read.hpp"
#include "memory/sealed_recall.hpp"
#include "memory/writes.hpp"
#include "sql/connection/bounded_query.hpp"
#include "sql/json/jsonb.hpp"

namespace viduvurar::memory {

namespace {

double finite_or_zero(std::optional<double> v) { return v && std::isfinite(*v) ? *v : 0.0; }

// The member's number in a decoded payload; 0 when there is none.
double document_number(const sql::JsonValue& payload, std::string_view key) {
  if (payload.kind() != sql::JsonKind::Object) return 0.0;
  const sql::JsonValue* v = payload.find(key);
  if (!v || v->kind() != sql::JsonKind::Number) return 0.0;
  return finite_or_zero(sql::json_number_as_f64(v->text()));
}

Result<double, MemError> invalid_payload(const sql::SqlError& e) {
  return Err{MemError::msg("stored payload is invalid JSON: {}", strip_json_prefix(e.message()))};
}

// The member's number in a stored payload column: JSONB read in place (the
// member's item only), text parsed, NULL 0.
Result<double, MemError> stored_number(const sql::Value& payload, std::string_view key) {
  if (!payload.is(sql::ValueTag::Jsonb))
    return document_number(VIDU_TRY(decode_stored_payload(payload)), key);
  const std::string_view bytes = payload.as_bytes();
  sql::JsonbHeader root;
  if (!sql::jsonb_try_header(bytes, root)) return invalid_payload(sql::jsonb_header_error(bytes));
  if (root.type != sql::JsonbType::Object) return 0.0;
  auto field = sql::jsonb_object_field(bytes, key);
  if (!field.ok()) return invalid_payload(field.error());
  if (!*field) return 0.0;
  const std::string_view item = **field;
  const auto h = sql::jsonb_read_header(item);
  if (!h.ok()) return invalid_payload(h.error());
  if (item.size() < h->header_size + 8) return 0.0;
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i)
    bits = bits << 8 | static_cast<unsigned char>(item[h->header_size + static_cast<std::size_t>(i)]);
  if (h->type == sql::JsonbType::Integer) return static_cast<double>(static_cast<std::int64_t>(bits));
  if (h->type != sql::JsonbType::Real) return 0.0;
  double d = 0;
  std::memcpy(&d, &bits, 8);
  return std::isfinite(d) ? d : 0.0;
}

// The ranked read of an encrypted region by its rows: each row of the kinds
// opened (fetch_sealed_page, which charges each to the row-decoding budget).
Result<std::vector<RankedAtom>, MemError> sealed_rows_ranked(storage::Database& db, Connection& c,
                                                            const AttachedRegion& handle,
                                                            std::span<const std::string_view> kinds,
                                                            std::string_view key, std::uint64_t k,
                                                            std::uint64_t per_kind_limit, const CancelTokenRef& token) {
  std::vector<double> numbers;
  std::vector<std::pair<std::size_t, std::size_t>> places;  // (batch, row)
  std::vector<std::vector<AtomHit>> batches;
  for (std::string_view kind : kinds) {
    FetchQuery q;
    q.kind = std::string(kind);
    q.limit = per_kind_limit;
    batches.push_back(VIDU_TRY(fetch_sealed_page(db, c, handle.table(), handle.region_id,
                                                 *handle.content_key->atom_wrap_key, q, token, SealedPageMode::Engine)));
    for (std::size_t i = 0; i < batches.back().size(); ++i) {
      numbers.push_back(document_number(batches.back()[i].payload, key));
      places.emplace_back(batches.size() - 1, i);
    }
  }
  std::vector<RankedAtom> out;
  for (std::size_t at : rank_by_number(numbers, static_cast<std::size_t>(std::min<std::uint64_t>(k, numbers.size())))) {
    const AtomHit& hit = batches[places[at].first][places[at].second];
    VIDU_TRY(charge_bytes(BudgetStack::Result, hit.kind.size() + hit.text.size() + 16));
    out.push_back(RankedAtom{hit.id, std::string(hit.text.data(), hit.text.size()), numbers[at]});
  }
  return out;
}

// One atom a ranked read considers: where its kind stands in the request,
// its id, and its opened kind, text and payload (owned by the cache entry
// or the tail rows, both held while the read runs).
struct ConsideredAtom {
  std::size_t kind_at = 0;
  std::int64_t id = 0;
  const std::string* kind = nullptr;
  const SecretText* text = nullptr;
  const sql::JsonValue* payload = nullptr;
  std::uint64_t read_charge = 0;  // 0: charged from the opened atom
};

// The ranked read served from the region's sealed ANN cache entry: the
// entry's opened atoms and the rows above its index, opened here; the
// rows of the entry are not read again. Each kind position of the request
// takes that kind's live atoms in ascending id order, at most `row_limit`,
// each charged to the row-decoding budget as a row read would be. None when
// the entry cannot be used as of now, or could not be made or completed (a
// row that does not open, of any kind): the caller then reads the rows, so
// that what it reports is what the row read reports.
Result<std::optional<std::vector<RankedAtom>>, MemError> ranked_from_sealed_entry(
    MemoryEngine& engine, const AttachedRegion& handle, Connection& c, OperationGuard& guard,
    std::span<const std::string_view> kinds, std::string_view key, std::uint64_t k, std::uint64_t row_limit,
    const CancelTokenRef& token) {
  storage::Database& db = *engine.database();
  SealedAnnCache& cache = *handle.sealed_ann_cache;
  const std::optional<std::vector<RankedAtom>> none;
  const auto at = sealed_read_point(db, handle, token);
  if (!at.ok()) return none;
  bool fresh = false;
  {
    std::shared_lock lock(cache.mu);
    const SealedIndexEntry* entry = entry_of(cache);
    fresh = entry && entry->fresh(at->epoch, at->stamp);
  }
  if (!fresh && !settle_sealed_entry(engine, handle, c, guard, *at, token).ok()) return none;

  std::shared_lock lock(cache.mu);
  const SealedIndexEntry* entry = entry_of(cache);
  const std::uint64_t epoch = db.sealed_epoch().load(std::memory_order_acquire);
  const auto stamp = sealed_table_stamp(db, handle, token);
  if (!stamp.ok() || !entry || !entry->fresh(epoch, *stamp)) return none;
  auto opened_tail = load_sealed_rows(c, db, *handle.content_key->atom_wrap_key, handle.table(), handle.region_id,
                                      static_cast<std::int64_t>(entry->index.max_row_id()), token);
  if (!opened_tail.ok()) return none;
  const std::vector<OpenedSealedRow>& tail = *opened_tail;
  const std::int64_t now = now_micros();
  std::vector<ConsideredAtom> atoms;
  const auto consider = [&](std::int64_t id, const std::string& kind, const std::optional<std::int64_t>& expires_at,
                            const SecretText& text, const sql::JsonValue& payload, std::uint64_t charge) {
    if (expires_at && !(*expires_at > now)) return;
    for (std::size_t p = 0; p < kinds.size(); ++p)
      if (kinds[p] == kind) atoms.push_back(ConsideredAtom{p, id, &kind, &text, &payload, charge});
  };
  for (const auto& [id, m] : entry->metadata) consider(id, m.kind, m.expires_at, m.text, m.payload, m.read_charge);
  for (const OpenedSealedRow& row : tail) {
    if (entry->metadata.contains(row.id)) continue;
    consider(row.id, row.kind, row.expires_at, row.text, row.payload, 0);
  }
  VIDU_TRY(check_cancel(token));
  // The read order: kind positions in request order, ids ascending.
  std::sort(atoms.begin(), atoms.end(), [](const ConsideredAtom& a, const ConsideredAtom& b) {
    return a.kind_at != b.kind_at ? a.kind_at < b.kind_at : a.id < b.id;
  });
  std::vector<double> numbers;
  std::vector<std::size_t> places;
  numbers.reserve(atoms.size());
  places.reserve(atoms.size());
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const ConsideredAtom& a = atoms[i];
    if (i > 0 && atoms[i - 1].kind_at != a.kind_at) taken = 0;
    if (taken == row_limit) continue;
    ++taken;
    if ((i & 1023) == 0) VIDU_TRY(check_cancel(token));
    if (a.read_charge > 0) {
      VIDU_TRY(charge_bytes(BudgetStack::RowDecoding, a.read_charge));
    } else {
      VIDU_TRY(charge_atom(BudgetStack::RowDecoding, a.kind->size(), a.text->size(), *a.payload));
    }
    numbers.push_back(document_number(*a.payload, key));
    places.push_back(i);
  }
  std::vector<RankedAtom> out;
  for (std::size_t at_rank : rank_by_number(numbers, static_cast<std::size_t>(std::min<std::uint64_t>(k, numbers.size())))) {
    const ConsideredAtom& a = atoms[places[at_rank]];
    VIDU_TRY(charge_bytes(BudgetStack::Result, a.kind->size() + a.text->size() + 16));
    out.push_back(RankedAtom{a.id, std::string(a.text->data(), a.text->size()), numbers[at_rank]});
  }
  return std::optional<std::vector<RankedAtom>>(std::move(out));
}

// What the ranked read takes of a row (id, payload, text_content, ...): its
// text and the bytes it charges, after the row read's checks.
struct RowFacts {
  std::string_view text;  // empty for a NULL text
  std::uint64_t payload_size = 0;
};

Result<RowFacts, MemError> row_facts(const std::vector<sql::Value>& row) {
  if (row.size() < 3) return Err{MemError::message("unexpected fetch row shape")};
  const sql::Value& text = row[2];
  if (!text.is_null() && !text.is(sql::ValueTag::Text))
    return Err{MemError::msg("stored text has unexpected type: {}", sql::debug_string(text))};
  const sql::Value& payload = row[1];
  RowFacts out;
  out.payload_size = payload.is(sql::ValueTag::Jsonb)  ? payload.as_bytes().size()
                     : payload.is(sql::ValueTag::Text) ? payload.as_text().size()
                                                       : 0;
  if (!text.is_null()) out.text = text.as_text();
  return out;
}

// The ranked read of a plaintext region by its rows: per kind position, the
// live rows of the kind as id, payload and text, at most `row_limit`.
Result<std::vector<RankedAtom>, MemError> plain_rows_ranked(Connection& c, const AttachedRegion& handle,
                                                            std::span<const std::string_view> kinds,
                                                            std::string_view key, std::uint64_t k,
                                                            std::uint64_t row_limit, const CancelTokenRef& token) {
  // Every atom read, in read order: its number, and where its text is.
  std::vector<double> numbers;
  std::vector<std::pair<std::size_t, std::size_t>> places;  // (batch, row)
  const std::string statement = fmt::format(
      "SELECT id, payload, text_content FROM {} WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL "
      "OR "
      "expires_at > $3) ORDER BY id ASC LIMIT {}",
      handle.table(), row_limit);
  const sql::Value now = sql::Value::timestamp(now_micros());
  std::vector<QueryResult> batches;
  for (std::string_view kind : kinds) {
    VIDU_TRY(check_cancel(token));
    const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::text(std::string(kind)), now};
    batches.push_back(VIDU_TRY(memory::query(c, statement, params)));
    const auto& rows = batches.back().rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const RowFacts facts = VIDU_TRY(row_facts(rows[i]));
      VIDU_TRY(charge_bytes(BudgetStack::RowDecoding, kind.size() + facts.payload_size + facts.text.size()));
      numbers.push_back(VIDU_TRY(stored_number(rows[i][1], key)));
      places.emplace_back(batches.size() - 1, i);
    }
  }
  std::vector<RankedAtom> out;
  for (std::size_t at : rank_by_number(numbers, static_cast<std::size_t>(std::min<std::uint64_t>(k, numbers.size())))) {
    const std::vector<sql::Value>& row = batches[places[at].first].rows[places[at].second];
    const std::int64_t id = VIDU_TRY(expect_integer(row[0]));
    std::string text = row[2].is_null() ? std::string() : std::string(row[2].as_text());
    VIDU_TRY(charge_bytes(BudgetStack::Result, kinds[places[at].first].size() + text.size() + 16));
    out.push_back(RankedAtom{id, std::move(text), numbers[at]});
  }
  return out;
}

// A kept entry stops growing past this many bytes of rows: the read is then
// served from the rows it read and nothing is kept.
constexpr std::uint64_t kRankedEntryByteLimit = std::uint64_t{256} << 20;

// A row (id, payload, text_content, expires_at[, kind]) as the entry keeps
// it; none for one the row read would refuse or take otherwise, whose
// outcome is then the row read's to give.
std::optional<RankedRow> kept_row_of(const std::vector<sql::Value>& row, std::string_view key) {
  if (row.size() < 4) return std::nullopt;
  const auto facts = row_facts(row);
  const auto id = expect_integer(row[0]);
  const sql::Value& expiry = row[3];
  if (!facts.ok() || !id.ok() || !(expiry.is_null() || expiry.is(sql::ValueTag::Timestamp))) return std::nullopt;
  const auto number = stored_number(row[1], key);
  if (!number.ok()) return std::nullopt;
  std::optional<std::int64_t> expires_at;
  if (!expiry.is_null()) expires_at = expiry.as_timestamp();
  return RankedRow{*id, *number, expires_at, facts->payload_size + facts->text.size(), std::string(facts->text)};
}

std::uint64_t kept_size(const RankedRow& row) { return sizeof(RankedRow) + row.text.capacity(); }

// Reads every row of the region's kinds (expired ones too, no limit) into a
// new entry for `key`; none when a row is one kept_row_of refuses. The
// caller stamps it.
Result<std::optional<RankedReadEntry>, MemError> read_ranked_entry(Connection& c, const AttachedRegion& handle,
                                                                   std::span<const std::string_view> kinds,
                                                                   std::string_view key, const CancelTokenRef& token) {
  // Under a LIMIT, as the row read: the kind's index walk then fetches the
  // rows by key in batches.
  const std::string statement = fmt::format(
      "SELECT id, payload, text_content, expires_at FROM {} WHERE region_id = $1 AND kind = $2 ORDER BY id ASC "
      "LIMIT {}",
      handle.table(), std::numeric_limits<std::int64_t>::max());
  RankedReadEntry entry;
  entry.key = std::string(key);
  for (std::string_view kind : kinds) {
    if (entry.kinds.contains(kind)) continue;
    VIDU_TRY(check_cancel(token));
    const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::text(std::string(kind))};
    const QueryResult read = VIDU_TRY(memory::query(c, statement, params));
    std::vector<RankedRow>& rows = entry.kinds[std::string(kind)];
    rows.reserve(read.rows.size());
    for (const std::vector<sql::Value>& row : read.rows) {
      std::optional<RankedRow> kept = kept_row_of(row, key);
      if (!kept) return std::optional<RankedReadEntry>{};
      entry.watermark = std::max(entry.watermark, kept->id);
      entry.bytes += kept_size(*kept);
      rows.push_back(std::move(*kept));
    }
  }
  return std::optional<RankedReadEntry>(std::move(entry));
}

// Adds the region's rows above the entry's watermark (the noted inserts) to
// the kinds it holds; false when a row is one kept_row_of refuses (the entry
// is then as it was).
Result<bool, MemError> read_ranked_tail(Connection& c, const AttachedRegion& handle, RankedReadEntry& entry,
                                        const CancelTokenRef& token) {
  VIDU_TRY(check_cancel(token));
  const std::string statement = fmt::format(
      "SELECT id, payload, text_content, expires_at, kind FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id "
      "ASC",
      handle.table());
  const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::integer(entry.watermark)};
  const QueryResult read = VIDU_TRY(memory::query(c, statement, params));
  std::vector<std::pair<std::vector<RankedRow>*, RankedRow>> added;
  std::int64_t watermark = entry.watermark;
  for (const std::vector<sql::Value>& row : read.rows) {
    if (row.size() < 5 || !row[4].is(sql::ValueTag::Text)) return false;
    std::optional<RankedRow> kept = kept_row_of(row, entry.key);
    if (!kept) return false;
    watermark = std::max(watermark, kept->id);
    const auto at = entry.kinds.find(row[4].as_text());
    if (at == entry.kinds.end()) continue;
    if (!at->second.empty() && at->second.back().id >= kept->id) continue;  // held already
    added.emplace_back(&at->second, std::move(*kept));
  }
  for (auto& [rows, row] : added) {
    entry.bytes += kept_size(row);
    rows->push_back(std::move(row));
  }
  entry.watermark = watermark;
  entry.tail_pending = false;
  return true;
}

// Ranks the entry's rows as plain_rows_ranked ranks the rows it reads: per
// kind position the kind's rows live at `now` in id order, at most
// `row_limit`, with the same charges.
Result<std::vector<RankedAtom>, MemError> rank_entry(const RankedReadEntry& entry,
                                                     std::span<const std::string_view> kinds, std::uint64_t k,
                                                     std::uint64_t row_limit, std::int64_t now,
                                                     const CancelTokenRef& token) {
  std::vector<double> numbers;
  std::vector<std::pair<std::size_t, const RankedRow*>> places;  // (kind position, row)
  for (std::size_t p = 0; p < kinds.size(); ++p) {
    VIDU_TRY(check_cancel(token));
    const auto at = entry.kinds.find(kinds[p]);
    if (at == entry.kinds.end()) continue;
    std::uint64_t taken = 0;
    for (const RankedRow& row : at->second) {
      if (row.expires_at && !(*row.expires_at > now)) continue;
      if (taken == row_limit) break;
      ++taken;
      VIDU_TRY(charge_bytes(BudgetStack::RowDecoding, kinds[p].size() + row.charge));
      numbers.push_back(row.number);
      places.emplace_back(p, &row);
    }
  }
  std::vector<RankedAtom> out;
  for (std::size_t at : rank_by_number(numbers, static_cast<std::size_t>(std::min<std::uint64_t>(k, numbers.size())))) {
    const auto [p, row] = places[at];
    VIDU_TRY(charge_bytes(BudgetStack::Result, kinds[p].size() + row->text.size() + 16));
    out.push_back(RankedAtom{row->id, row->text, numbers[at]});
  }
  return out;
}

bool holds_kinds(const RankedReadEntry& entry, std::string_view key, std::span<const std::string_view> kinds) {
  if (entry.key != key) return false;
  for (std::string_view kind : kinds)
    if (!entry.kinds.contains(kind)) return false;
  return true;
}

// The ranked read of a plaintext region served from its kept entry (see
// ranked_cache.hpp): ranked at once when the entry is current for the
// table's stamp; after reading the rows above its watermark when it was told
// of inserts; otherwise from a full read of the kinds, kept when the table
// did not change during it. None when a row is one the kept form refuses or
// the read cannot be made: the caller then reads the rows, so that what it
// reports is what the row read reports.
Result<std::optional<std::vector<RankedAtom>>, MemError> ranked_from_plain_entry(
    storage::Database& db, const AttachedRegion& handle, Connection& c, std::span<const std::string_view> kinds,
    std::string_view key, std::uint64_t k, std::uint64_t row_limit, const CancelTokenRef& token) {
  using Out = std::optional<std::vector<RankedAtom>>;
  RankedReadCache& cache = *handle.ranked_read_cache;
  const std::int64_t now = now_micros();
  const std::int64_t known_max_id = handle.max_atom_id ? handle.max_atom_id->load(std::memory_order_acquire) : 0;
  const auto before = read_atom_table_stamp(db, handle.table(), token);
  if (!before.ok()) return Out{};
  {
    std::shared_lock lock(cache.mu);
    const RankedReadEntry* entry = cache.entry.get();
    if (entry && entry->stamp == *before && !entry->tail_pending && holds_kinds(*entry, key, kinds))
      return Out(VIDU_TRY(rank_entry(*entry, kinds, k, row_limit, now, token)));
  }
  std::unique_lock lock(cache.mu);
  RankedReadEntry* entry = cache.entry.get();
  if (entry && entry->stamp == *before && holds_kinds(*entry, key, kinds)) {
    if (entry->tail_pending) {
      auto read = read_ranked_tail(c, handle, *entry, token);
      if (!read.ok() || !*read) return Out{};
      const auto after = read_atom_table_stamp(db, handle.table(), token);
      // What a later commit made is not in the rows read: keep nothing.
      if (!after.ok() || !(*after == *before)) {
        cache.entry.reset();
        return Out{};
      }
    }
    return Out(VIDU_TRY(rank_entry(*entry, kinds, k, row_limit, now, token)));
  }
  auto read = read_ranked_entry(c, handle, kinds, key, token);
  if (!read.ok() || !*read) return Out{};
  RankedReadEntry& fresh = **read;
  fresh.stamp = *before;
  fresh.watermark = std::max(fresh.watermark, known_max_id);
  const auto after = read_atom_table_stamp(db, handle.table(), token);
  if (!after.ok() || !(*after == *before) || fresh.bytes > kRankedEntryByteLimit) {
    // The rows read are what the row read would have read, but they are not
    // of one commit: ranked, not kept.
    lock.unlock();
    return Out(VIDU_TRY(rank_entry(fresh, kinds, k, row_limit, now, token)));
  }
  std::unique_ptr<RankedReadEntry> old = std::exchange(cache.entry, std::make_unique<RankedReadEntry>(std::move(fresh)));
  return Out(VIDU_TRY(rank_entry(*cache.entry, kinds, k, row_limit, now, token)));
}

}  // namespace

Result<std::vector<RankedAtom>, MemError> MemoryEngine::top_by_payload_number(
    std::string_view region, std::span<const std::string_view> kinds, std::string_view key, std::uint64_t k,
    std::uint64_t per_kind_limit) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  std::vector<RankedAtom> out;
  if (k == 0 || kinds.empty() || per_kind_limit == 0) return out;
  const std::uint64_t row_limit = std::min<std::uint64_t>(
      per_kind_limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));

  if (handle.encrypted()) {
    out = VIDU_TRY(with_live_sealed_read(*this, name, handle, [&](Connection& c, OperationGuard& guard)
                                             -> Result<std::vector<RankedAtom>, MemError> {
      auto cached = VIDU_TRY(ranked_from_sealed_entry(*this, handle, c, guard, kinds, key, k, row_limit, token));
      if (cached) return std::move(*cached);
      return sealed_rows_ranked(*database_, c, handle, kinds, key, k, per_kind_limit, token);
    }));
    VIDU_TRY(check_cancel(token));
    return out;
  }
  out = VIDU_TRY(read_in_frame(*this, name, handle, [&](Connection& c) -> Result<std::vector<RankedAtom>, MemError> {
    if (handle.ranked_read_cache && !connection::read_budget_scope_active()) {
      auto kept = VIDU_TRY(ranked_from_plain_entry(*database_, handle, c, kinds, key, k, row_limit, token));
      if (kept) return std::move(*kept);
    }
    return plain_rows_ranked(c, handle, kinds, key, k, row_limit, token);
  }));
  VIDU_TRY(check_cancel(token));
  return out;
}

}  // namespace viduvurar::memory
