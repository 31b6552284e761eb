// The engine's ranked read: the best atoms of some kinds by a number of
// their payload, reading as little of each row as the region's form allows.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <cstring>
#include <limits>

#include "memory/engine.hpp"
#include "memory/fetch_pages.hpp"
#include "memory/number_rank.hpp"
#include "memory/read_frame.hpp"
#include "memory/read_limits.hpp"
#include "memory/sealed_read.hpp"
#include "memory/sealed_recall.hpp"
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
  VIDU_TRY(read_in_frame(*this, name, handle, [&](Connection& c) -> Result<void, MemError> {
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
      const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::text(std::string(kind)),
                                   now};
      batches.push_back(VIDU_TRY(memory::query(c, statement, params)));
      const auto& rows = batches.back().rows;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() < 3) return Err{MemError::message("unexpected fetch row shape")};
        const sql::Value& text = rows[i][2];
        if (!text.is_null() && !text.is(sql::ValueTag::Text))
          return Err{MemError::msg("stored text has unexpected type: {}", sql::debug_string(text))};
        const sql::Value& payload = rows[i][1];
        const std::size_t payload_size = payload.is(sql::ValueTag::Jsonb)  ? payload.as_bytes().size()
                                         : payload.is(sql::ValueTag::Text) ? payload.as_text().size()
                                                                           : 0;
        VIDU_TRY(charge_bytes(BudgetStack::RowDecoding,
                              kind.size() + payload_size + (text.is_null() ? 0 : text.as_text().size())));
        numbers.push_back(VIDU_TRY(stored_number(payload, key)));
        places.emplace_back(batches.size() - 1, i);
      }
    }
    for (std::size_t at :
         rank_by_number(numbers, static_cast<std::size_t>(std::min<std::uint64_t>(k, numbers.size())))) {
      const std::vector<sql::Value>& row = batches[places[at].first].rows[places[at].second];
      const std::int64_t id = VIDU_TRY(expect_integer(row[0]));
      std::string text = row[2].is_null() ? std::string() : std::string(row[2].as_text());
      VIDU_TRY(charge_bytes(BudgetStack::Result, kinds[places[at].first].size() + text.size() + 16));
      out.push_back(RankedAtom{id, std::move(text), numbers[at]});
    }
    return {};
  }));
  VIDU_TRY(check_cancel(token));
  return out;
}

}  // namespace viduvurar::memory
