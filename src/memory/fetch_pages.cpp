/*
 * Reads a region's atoms from its table, by page or by id, and decodes the rows into hits. Filters
 * are gathered as numbered parameters beside the SQL text that names them, and each statement also
 * binds the current time so that expired atoms stay out. Plaintext rows are decoded directly,
 * while sealed rows first need their key entries, and a row without a usable key is dropped
 * without an error. The page readers return ascending ids; the by-id readers fill a map, which
 * order_by_request then empties into the order of the request.
 */
#include "memory/fetch_pages.hpp"

#include <algorithm>
#include <limits>

#include "memory/id_lookups.hpp"
#include "memory/writes.hpp"
#include "sql/connection/bounded_query.hpp"

namespace viduvurar::memory {

namespace {

// A limit as an SQL literal: clamped to the largest signed 64-bit value.
std::uint64_t sql_limit(std::uint64_t limit) {
  return std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// Keeps the bound values and the WHERE text that refers to them in step. add returns the new
// value's placeholder number, counted from 1: with the region already added, adding a kind returns
// 2 and the clause becomes "AND kind = $2".
struct Params {
  std::vector<sql::Value> values;
  std::string clauses;
  std::size_t add(sql::Value v) {
    values.push_back(std::move(v));
    return values.size();
  }
};

}  // namespace

Result<QueryResult, MemError> query_with_clock(Connection& c, std::string_view sql,
                                               std::span<const sql::Value> params) {
  auto r = connection::query_bounded(c, sql, params, exec::PlanOptions{.cache_use = exec::ResultCacheUse::Bypassed});
  if (!r.ok()) return Err{MemError(std::move(r).error())};
  return std::move(r).value();
}

// Applies all the filters in SQL, so the LIMIT counts matching atoms and one statement is enough.
// The sealed reader cannot do this for the payload filter and has to loop.
Result<std::vector<AtomHit>, MemError> fetch_plaintext_page(Connection& c, std::string_view table,
                                                           std::int64_t region_id, const FetchQuery& query,
                                                           const CancelTokenRef& token) {
  Params p;
  // Must be the first value added, because the statement text below names the region as $1.
  p.add(sql::Value::integer(region_id));
  if (query.kind) p.clauses += fmt::format(" AND kind = ${}", p.add(sql::Value::text(*query.kind)));
  if (query.payload_filter) {
    // JSONB containment, not equality: a filter of {"a":1} also matches a payload of
    // {"a":1,"b":2}.
    p.clauses += fmt::format(" AND payload @> CAST(${} AS JSONB)",
                             p.add(sql::Value::text(render_payload(*query.payload_filter))));
  }
  if (query.after_id) p.clauses += fmt::format(" AND id > ${}", p.add(sql::Value::integer(*query.after_id)));
  // The creation range is half open: from 100 and before 200 takes atoms created at 100 and 199
  // but not at 200, so adjoining ranges do not overlap.
  if (query.created_from) {
    p.clauses += fmt::format(" AND created_at >= ${}", p.add(sql::Value::timestamp(*query.created_from)));
  }
  if (query.created_before) {
    p.clauses += fmt::format(" AND created_at < ${}", p.add(sql::Value::timestamp(*query.created_before)));
  }
  // A NULL expiry means the atom does not expire. The comparison is strict, so an atom whose
  // expiry equals the current time already counts as expired.
  p.clauses += fmt::format(" AND (expires_at IS NULL OR expires_at > ${})", p.add(sql::Value::timestamp(now_micros())));
  const std::string statement =
      fmt::format("SELECT {} FROM {} WHERE region_id = $1{} ORDER BY id {} LIMIT {}", kPlainAtomColumns, table,
                  p.clauses, query.newest ? "DESC" : "ASC", sql_limit(query.limit));
  QueryResult rows = VIDU_TRY(query_with_clock(c, statement, p.values));
  std::vector<AtomHit> hits;
  hits.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    VIDU_TRY(check_cancel(token));
    hits.push_back(VIDU_TRY(decode_plain_atom_row(row)));
  }
  // Descending order was needed for the LIMIT to pick the highest ids. With ids 1 to 5 and limit 2
  // the statement yields 5, 4 and the caller gets 4, 5.
  if (query.newest) std::reverse(hits.begin(), hits.end());
  return hits;
}

namespace {

// The key entries of a model-free page: each row's reference decoded and its
// slot read through atom_store_read; failures kept for the row loop.
Result<std::vector<Result<KeyEntry, MemError>>, MemError> maintenance_page_keys(
    storage::Database& db, const std::vector<std::vector<sql::Value>>& rows) {
  std::vector<Result<AtomKeyRef, MemError>> refs;
  std::vector<std::uint32_t> slots;
  for (const auto& row : rows) {
    auto id = expect_integer(row.at(0));
    if (!id.ok()) {
      refs.emplace_back(Err{std::move(id).error()});
      continue;
    }
    refs.push_back(decode_atom_key_ref(*id, row.at(8), row.at(9)));
    // Only references that decoded ask for a slot, so slots can be shorter than refs; the loop
    // below has to pair them up again.
    if (refs.back().ok()) slots.push_back(refs.back()->slot);
  }
  auto read = db.atom_store_read(slots);
  // A failure of the read as a whole fails the page at once, unlike a failure of one slot, which
  // is stored for its row.
  if (!read.ok()) return Err{key_store_error(std::move(read).error())};
  std::vector<Result<KeyEntry, MemError>> out;
  out.reserve(rows.size());
  // Index into the slot results, advanced only for rows whose reference decoded. With three rows
  // and a bad second one, the third row takes slot result 1, not 2.
  std::size_t next = 0;
  for (auto& ref : refs) {
    if (!ref.ok()) {
      out.emplace_back(Err{std::move(ref).error()});
      continue;
    }
    auto& slot = (*read)[next++];
    if (!slot.ok()) {
      out.emplace_back(Err{MemError(std::move(slot).error())});
      continue;
    }
    KeyEntry entry;
    // The slot must be live and still carry this atom's id and generation. Without the owner and
    // generation tests, a slot now held by another atom would hand over the wrong key.
    if (slot->state == storage::SlotState::Live && slot->owner == ref->atom_id && slot->generation == ref->generation) {
      entry.usable = true;
      entry.wrapped = slot->wrapped_key;
    }
    // Wipes the read result's copy of the wrapped key whether or not it was taken; the entry holds
    // its own copy by now.
    secure_zero(slot->wrapped_key.data(), slot->wrapped_key.size());
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace

// SQL narrows the rows by kind, creation time, expiry and id, while the payload filter can run
// only after a row is opened. A page may therefore give fewer hits than rows, and the loop goes on
// until the limit is met or the rows run out. The limit must be above zero, since it is tested
// only after a hit is added.
Result<std::vector<AtomHit>, MemError> fetch_sealed_page(storage::Database& db, Connection& c, std::string_view table,
                                                        std::int64_t region_id, const SecretKey32& atom_wrap_key,
                                                        const FetchQuery& query, const CancelTokenRef& token,
                                                        SealedPageMode mode) {
  const bool engine = mode == SealedPageMode::Engine;
  Params p;
  p.add(sql::Value::integer(region_id));
  if (query.kind) p.clauses += fmt::format(" AND kind = ${}", p.add(sql::Value::text(*query.kind)));
  if (query.created_from) {
    p.clauses += fmt::format(" AND created_at >= ${}", p.add(sql::Value::timestamp(*query.created_from)));
  }
  if (query.created_before) {
    p.clauses += fmt::format(" AND created_at < ${}", p.add(sql::Value::timestamp(*query.created_before)));
  }
  p.clauses += fmt::format(" AND (expires_at IS NULL OR expires_at > ${})", p.add(sql::Value::timestamp(now_micros())));
  // A newest walk moves its cursor downwards from the top, so after_id needs a clause of its own
  // as the lower bound. An ascending walk uses after_id as its starting cursor instead.
  if (query.newest && query.after_id) {
    p.clauses += fmt::format(" AND id > ${}", p.add(sql::Value::integer(*query.after_id)));
  }
  // Counted once all the fixed filters are in; a value added to p later would shift the numbering.
  // With region, kind and clock bound, the cursor is $4 and the page size $5, while a page without
  // a cursor takes the size as $4.
  const std::size_t cursor_param = p.values.size() + 1;
  const bool full_pages = query.payload_filter.has_value() || (engine && query.newest);
  const auto page_size = [&](std::size_t collected) {
    // Without full pages only the missing hits are asked for: limit 10 reads 10 rows, and if 3 of
    // them have unusable keys the next page asks for 3. The subtraction cannot wrap, because the
    // loop ends once the limit is reached.
    return full_pages ? kSealedPageSize : std::min<std::uint64_t>(query.limit - collected, kSealedPageSize);
  };
  // The first page of a walk that starts at an end of the id order takes no
  // cursor bound: with the kind fixed it then walks the (region_id, kind)
  // index in id order and reads only rows of the kind, where the cursor's
  // range would take the (region_id, id) index through every row of the
  // region. Later pages bound the id by the cursor.
  const std::string_view order = query.newest ? "DESC" : "ASC";
  const std::string open_head =
      fmt::format("SELECT {} FROM {} WHERE region_id = $1{} ORDER BY id {} LIMIT ", kSealedAtomColumns, table,
                  p.clauses, order);
  const std::string head = fmt::format("SELECT {} FROM {} WHERE region_id = $1{} AND id {} ${} ORDER BY id {} LIMIT ",
                                       kSealedAtomColumns, table, p.clauses, query.newest ? "<" : ">", cursor_param,
                                       order);
  const std::string open_statement = fmt::format("{}${}", open_head, cursor_param);
  const std::string engine_statement = fmt::format("{}${}", head, cursor_param + 1);

  std::int64_t cursor = query.newest ? std::numeric_limits<std::int64_t>::max()
                                     : query.after_id.value_or(std::numeric_limits<std::int64_t>::min());
  // While this is set the cursor is not bound, so the extreme starting values above never reach a
  // statement; the first row read replaces them. An ascending walk with after_id starts with a
  // bound page.
  bool open_page = query.newest || !query.after_id;
  std::vector<AtomHit> hits;
  const sql::JsonValue* filter = query.payload_filter ? &*query.payload_filter : nullptr;
  for (;;) {
    VIDU_TRY(check_cancel(token));
    const std::uint64_t size = page_size(hits.size());
    std::vector<sql::Value> params = p.values;
    // Pushed before the page size, to match the placeholder numbers given out above.
    if (!open_page) params.push_back(sql::Value::integer(cursor));
    if (engine) params.push_back(sql::Value::integer(static_cast<std::int64_t>(size)));
    const std::string text = engine ? std::string(open_page ? open_statement : engine_statement)
                                    : fmt::format("{}{}", open_page ? open_head : head, size);
    open_page = false;
    QueryResult rows = VIDU_TRY(query_with_clock(c, text, params));
    if (rows.rows.empty()) break;
    std::vector<KeyEntry> keys;
    std::vector<Result<KeyEntry, MemError>> lazy_keys;
    if (engine) {
      keys = VIDU_TRY(load_atom_keys(db, rows.rows, 8, 9));
    } else {
      lazy_keys = VIDU_TRY(maintenance_page_keys(db, rows.rows));
    }
    bool full = false;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      VIDU_TRY(check_cancel(token));
      // Advances before the row can be skipped. Otherwise a full page of rows with unusable keys
      // or unmatched payloads would leave the cursor in place, and the same page would be read
      // again without end.
      cursor = VIDU_TRY(expect_integer(rows.rows[i].at(0)));
      const KeyEntry* key = nullptr;
      if (engine) {
        key = &keys[i];
      } else {
        // A stored key failure surfaces only here, so if the limit is met at the third row, a bad
        // fifth row goes unreported.
        if (!lazy_keys[i].ok()) return Err{std::move(lazy_keys[i]).error()};
        key = &*lazy_keys[i];
      }
      if (!key->usable) continue;
      std::optional<AtomHit> hit = VIDU_TRY(decode_sealed_atom_row(rows.rows[i], *key, atom_wrap_key, filter));
      if (!hit) continue;
      hits.push_back(std::move(*hit));
      if (hits.size() >= query.limit) {
        full = true;
        break;
      }
    }
    // Compares rows read, not hits, with the size asked for: 1000 rows out of 4096 mean that the
    // walk has reached its end, whereas 4096 rows with no hits mean that it must go on.
    if (full || rows.rows.size() < size) break;
  }
  if (query.newest) std::reverse(hits.begin(), hits.end());
  return hits;
}

namespace {

// The ids in chunks of 4096 (the live atoms of the region among them, in
// `columns`); `decode` turns a chunk's rows into hits. A chunk is one
// statement, its ids bound as an IN list the planner probes on the primary
// key, so that no row the request does not name is read or decoded.
template <class Decode>
Result<std::map<std::int64_t, AtomHit>, MemError> fetch_id_chunks(Connection& c, std::string_view columns,
                                                                  std::string_view table, std::int64_t region_id,
                                                                  std::span<const std::int64_t> ids,
                                                                  const CancelTokenRef& token, Decode&& decode) {
  std::map<std::int64_t, AtomHit> found;
  const std::string statement = live_atoms_in_statement(columns, table);
  // The clock is read once for all chunks, so a long request judges expiry at a single moment.
  const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::timestamp(now_micros())};
  for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
    VIDU_TRY(check_cancel(token));
    // The last chunk is cut to what remains: 10000 ids are read as 4096, 4096 and 1808.
    const auto rows = VIDU_TRY(query_ids(c, statement, ids.subspan(start, std::min(kIdChunk, ids.size() - start)), params));
    VIDU_TRY(decode(rows, found));
  }
  return found;
}

}  // namespace

// Opens the rows of each chunk with keys loaded for the chunk as a whole, where keys[i] belongs to
// rows[i]. An id that is absent, expired or without a usable key is simply left out of the map.
Result<std::map<std::int64_t, AtomHit>, MemError> fetch_sealed_by_ids(storage::Database& db, Connection& c,
                                                                     std::string_view table, std::int64_t region_id,
                                                                     const SecretKey32& atom_wrap_key,
                                                                     std::span<const std::int64_t> ids,
                                                                     const CancelTokenRef& token) {
  return fetch_id_chunks(c, kSealedAtomColumns, table, region_id, ids, token,
                         [&](const std::vector<std::vector<sql::Value>>& rows,
                             std::map<std::int64_t, AtomHit>& found) -> Result<void, MemError> {
                           const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows, 8, 9));
                           for (std::size_t i = 0; i < rows.size(); ++i) {
                             VIDU_TRY(check_cancel(token));
                             const std::int64_t id = VIDU_TRY(expect_integer(rows[i].at(0)));
                             if (!keys[i].usable) continue;
                             std::optional<AtomHit> hit =
                                 VIDU_TRY(decode_sealed_atom_row(rows[i], keys[i], atom_wrap_key, nullptr, true));
                             if (hit) found.insert_or_assign(id, std::move(*hit));
                           }
                           return {};
                         });
}

Result<std::map<std::int64_t, AtomHit>, MemError> fetch_plaintext_by_ids(Connection& c, std::string_view table,
                                                                        std::int64_t region_id,
                                                                        std::span<const std::int64_t> ids,
                                                                        const CancelTokenRef& token) {
  return fetch_id_chunks(c, kPlainAtomColumns, table, region_id, ids, token,
                         [&](const std::vector<std::vector<sql::Value>>& rows,
                             std::map<std::int64_t, AtomHit>& found) -> Result<void, MemError> {
                           for (const auto& row : rows) {
                             VIDU_TRY(check_cancel(token));
                             AtomHit hit = VIDU_TRY(decode_plain_atom_row(row));
                             // Copied out first, because the hit is moved into the map in the next
                             // statement.
                             const std::int64_t id = hit.id;
                             found.insert_or_assign(id, std::move(hit));
                           }
                           return {};
                         });
}

// Empties the map as it goes, to avoid copying atoms. Each id can be served once, so the ids must
// be unique, and the caller must not expect the hits in found afterwards.
std::vector<std::optional<AtomHit>> order_by_request(std::map<std::int64_t, AtomHit>& found,
                                                     std::span<const std::int64_t> ids) {
  std::vector<std::optional<AtomHit>> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    auto it = found.find(id);
    if (it == found.end()) {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(it->second));
      found.erase(it);
    }
  }
  return out;
}

}  // namespace viduvurar::memory
