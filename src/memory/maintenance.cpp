/*
 * Lists regions, takes an inventory of them with live atom counts, and counts or fetches the atoms
 * of one region. The region row leads to the atom table and, for an encrypted region, to the key
 * slot that is checked before sealed atoms are read. Calls that read atoms do so under an
 * OperationGuard on a connection of their own, and check the cancel token between steps. The
 * listing and fetching methods charge their results only after the reads are finished.
 */
#include "memory/maintenance.hpp"

#include <algorithm>
#include <map>

#include "memory/fetch_pages.hpp"
#include "memory/region_row.hpp"
#include "memory/schema.hpp"
#include "storage/crypto/keys.hpp"

namespace viduvurar::memory {

namespace {

// Rows per page of the sealed count. It is both the LIMIT of the statement and the size that tells
// a full page from the last one, so the two must stay equal.
constexpr std::uint64_t kCountPage = 4096;

void sort_by_name(std::vector<MemoryRegionInfo>& regions) {
  std::sort(regions.begin(), regions.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

MemoryRegionInfo info_of(std::string name, const RegionRow& row) {
  return MemoryRegionInfo{std::move(name), row.embedding_dim, row.embedding_metric, row.encrypted, row.model_id};
}

// The database can count these rows by itself, as no key decides whether one is live. An atom
// without expires_at does not expire, and one whose time equals now is already out: at now = 1000,
// 1000 is left out and 1001 is counted.
Result<std::uint64_t, MemError> count_plaintext(Connection& c, std::string_view table, std::int64_t region_id,
                                                std::int64_t now) {
  const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::timestamp(now)};
  QueryResult rows = VIDU_TRY(query(
      c, fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2)", table),
      params));
  // COUNT yields one row with one integer even for an empty region, so any other shape is reported
  // as an error and not taken for zero.
  if (rows.rows.empty() || rows.rows.front().empty()) {
    return Err{MemError::message("COUNT returned no non-negative integer: none")};
  }
  const sql::Value& v = rows.rows.front().front();
  if (!v.is(sql::ValueTag::Integer) || v.as_int() < 0) {
    return Err{MemError::msg("COUNT returned no non-negative integer: {}", sql::debug_string(v))};
  }
  return static_cast<std::uint64_t>(v.as_int());
}

// COUNT(*) is not enough for sealed atoms, since an unexpired row counts only when its key is
// usable. The rows are therefore read in pages by ascending id and their keys checked page by
// page, which bounds the memory used. The caller passes now once, so all pages apply the same
// expiry time.
Result<std::uint64_t, MemError> count_live_sealed(storage::Database& db, Connection& c, std::string_view table,
                                                  std::int64_t region_id, std::int64_t now,
                                                  const CancelTokenRef& token) {
  const std::string statement = fmt::format(
      "SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2) AND id "
      "> $3 ORDER BY id LIMIT {}",
      table, kCountPage);
  // Starts at the bottom of the range so that the first page takes in negative ids too.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  std::uint64_t count = 0;
  for (;;) {
    VIDU_TRY(check_cancel(token));
    const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::timestamp(now),
                                 sql::Value::integer(cursor)};
    QueryResult rows = VIDU_TRY(query(c, statement, params));
    if (rows.rows.empty()) break;
    // The next page begins after the last id read, whether or not that row's key was usable;
    // otherwise a page of unusable rows would be read again without end.
    cursor = VIDU_TRY(expect_integer(rows.rows.back().at(0)));
    // The numbers 0, 1 and 2 are the positions of id, key_slot and key_gen in the SELECT above and
    // must change with it.
    const std::vector<bool> usable = VIDU_TRY(load_atom_keys_maintenance(db, rows.rows, 0, 1, 2));
    for (bool u : usable) {
      VIDU_TRY(check_cancel(token));
      if (!u) continue;
      if (count == std::numeric_limits<std::uint64_t>::max()) return Err{MemError::message("live atom count overflow")};
      ++count;
    }
    // A short page is the last one: 5000 rows take pages of 4096 and 904. With exactly 4096 rows a
    // second query is made, and its empty result ends the loop.
    if (rows.rows.size() < kCountPage) break;
  }
  return count;
}

// The region key slots an inventory pass read, once for all encrypted rows.
struct KeyState {
  // NoneRead means that no encrypted row called for a read. StoreMissing and StoreUnreadable hold
  // for every encrypted region at once, while SlotMap leaves the decision to each slot.
  enum class Kind : std::uint8_t { NoneRead, StoreMissing, StoreUnreadable, SlotMap } kind = Kind::NoneRead;
  // Set only together with StoreUnreadable.
  std::string unreadable;
  // A slot that failed to read keeps its own error text, so only the regions bound to that slot
  // are affected.
  std::map<std::uint32_t, Result<storage::SlotRecord, std::string>> slots;
};

// Decides from the key state already read whether a region's key is still there, without
// unwrapping it. A missing binding, store or slot counts as forgotten, whereas a read error keeps
// its own message, because it does not show that the key is gone.
Result<void, MemError> inventory_key_state(std::string_view name, const RegionRow& row, const KeyState& state) {
  const auto forgotten = [&] { return Err{MemError::region_forgotten(std::string(name))}; };
  if (!row.rsk_slot || !row.rsk_gen) return forgotten();
  switch (state.kind) {
    case KeyState::Kind::NoneRead:
      return Err{MemError::message("region key inventory is unavailable for an encrypted region")};
    case KeyState::Kind::StoreMissing: return forgotten();
    case KeyState::Kind::StoreUnreadable: return Err{MemError::message(state.unreadable)};
    case KeyState::Kind::SlotMap: break;
  }
  auto it = state.slots.find(*row.rsk_slot);
  if (it == state.slots.end()) return forgotten();
  if (!it->second.ok()) return Err{MemError::message(it->second.error())};
  const storage::SlotRecord& r = *it->second;
  // All three must agree, because a slot number alone does not prove that the key belongs to this
  // region. A row bound to slot 7 at generation 3 is forgotten if slot 7 now holds generation 4.
  if (r.state == storage::SlotState::Live && r.owner == static_cast<std::uint64_t>(row.id) &&
      r.generation == *row.rsk_gen) {
    return {};
  }
  return forgotten();
}

// Only the variable-length strings are charged, by their size in bytes. The first charge that
// fails ends the call, and its error makes the whole listing fail.
Result<void, MemError> charge_listing(const MemoryRegionInfo& info, const std::optional<std::string>& unavailable) {
  VIDU_TRY(charge_bytes(BudgetStack::Result, info.name.size()));
  VIDU_TRY(charge_bytes(BudgetStack::Result, info.model_id.size()));
  if (unavailable) VIDU_TRY(charge_bytes(BudgetStack::Result, unavailable->size()));
  return {};
}

}  // namespace

Result<std::uint64_t, MemError> count_live_atoms(storage::Database& db, Connection& c, std::string_view table,
                                                 std::int64_t region_id, bool encrypted, const CancelTokenRef& token) {
  // Read once here, so that the count refers to a single moment however long it takes.
  const std::int64_t now = now_micros();
  if (encrypted) return count_live_sealed(db, c, table, region_id, now, token);
  return count_plaintext(c, table, region_id, now);
}

// Checks the region's slot first, then unwraps the content key and returns the atom wrap key
// derived from it, so callers do not receive the content key itself.
Result<SecretKey32, MemError> maintenance_open_region_key(storage::Database& db, std::string_view name,
                                                          const RegionRow& row) {
  storage::SlotRecord record = VIDU_TRY(maintenance_check_region_key(db, name, row));
  auto content_key = db.unwrap_region_key(record.wrapped_key);
  // Done before the result is tested, so that the wrapped key is also cleared when unwrapping
  // fails.
  secure_zero(record.wrapped_key.data(), record.wrapped_key.size());
  if (!content_key.ok()) return Err{MemError(std::move(content_key).error())};
  return storage::derive_atom_wrap_key(*content_key);
}

Result<std::vector<MemoryRegionInfo>, MemError> MemoryMaintenance::regions() {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  ConnectionPtr c = VIDU_TRY(open_connection(database_));
  QueryResult rows = VIDU_TRY(query(
      *c, "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions"));
  std::vector<MemoryRegionInfo> out;
  for (const auto& row : rows.rows) {
    VIDU_TRY(check_cancel(token));
    std::string name = VIDU_TRY(expect_text(row.at(0)));
    // The name is column 0, and the parser is given the columns from id onwards, in the order of
    // the SELECT.
    const RegionRow parsed = VIDU_TRY(parse_region_row(std::span<const sql::Value>(row).subspan(1)));
    out.push_back(info_of(std::move(name), parsed));
  }
  // The query has no ORDER BY, so the order of the result is set here.
  sort_by_name(out);
  VIDU_TRY(check_cancel(token));
  for (const MemoryRegionInfo& info : out) VIDU_TRY(charge_listing(info, std::nullopt));
  return out;
}

Result<std::vector<MemoryRegionInventory>, MemError> MemoryMaintenance::inventory() {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  // Holds what is needed to judge a region after the first pass. binding_error keeps a bad slot or
  // generation value with its own region, so that the remaining rows can still be listed.
  struct Row {
    MemoryRegionInfo info;
    RegionRow region;
    std::optional<std::string> metadata;
    std::optional<std::string> binding_error;
  };
  std::vector<MemoryRegionInventory> out;
  {
    // The guard covers the region rows, the key slots and the counts. The block ends before
    // sorting and charging, which need only the collected entries.
    OperationGuard guard(database_);
    ConnectionPtr c = VIDU_TRY(open_connection(database_));
    QueryResult result = VIDU_TRY(query(*c,
                                        "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, "
                                        "rsk_slot, rsk_gen, CAST(metadata AS TEXT) FROM memory_regions"));
    std::vector<Row> rows;
    for (const auto& values : result.rows) {
      VIDU_TRY(check_cancel(token));
      Row r;
      // Null metadata is accepted and leaves the field empty; any other type that is not text
      // fails the whole inventory, unlike the errors kept per region further down.
      const sql::Value& meta = values.at(8);
      if (meta.is(sql::ValueTag::Text)) {
        r.metadata = std::string(meta.as_text());
      } else if (!meta.is_null()) {
        return Err{MemError::msg("expected region metadata text, got {}", sql::debug_string(meta))};
      }
      // Takes the five columns from id to encrypted and leaves out the key columns, which are
      // parsed separately below for encrypted regions only.
      r.region = VIDU_TRY(parse_region_columns(std::span<const sql::Value>(values).subspan(1, 5)));
      std::string name = VIDU_TRY(expect_text(values.at(0)));
      if (r.region.encrypted) {
        auto slot = parse_rsk_slot(values.at(6));
        auto gen = parse_rsk_gen(values.at(7));
        if (!slot.ok()) {
          r.binding_error = slot.error().message();
        } else if (!gen.ok()) {
          r.binding_error = gen.error().message();
        } else {
          // Slot and generation are stored only when both have parsed, so a region never carries
          // half a binding.
          r.region.rsk_slot = *slot;
          r.region.rsk_gen = *gen;
        }
      }
      r.info = info_of(std::move(name), r.region);
      rows.push_back(std::move(r));
    }

    KeyState keys;
    std::vector<std::uint32_t> slots;
    bool any_encrypted = false;
    for (const Row& r : rows) {
      if (!r.region.encrypted) continue;
      any_encrypted = true;
      if (r.region.rsk_slot && !r.binding_error) slots.push_back(*r.region.rsk_slot);
    }
    if (any_encrypted) {
      // One read serves all encrypted regions. It is made even when none of them has a usable slot
      // number, so the state of the store is known in that case too.
      auto read = database_->region_slot_inventory(slots);
      if (read.ok()) {
        keys.kind = KeyState::Kind::SlotMap;
        for (std::size_t i = 0; i < slots.size(); ++i) {
          // Results are matched to slots by position, so slots must not be reordered between the
          // read and this loop. If two regions name the same slot, the later entry replaces the
          // earlier one.
          auto& one = (*read)[i];
          if (one.ok()) {
            keys.slots.insert_or_assign(slots[i], Result<storage::SlotRecord, std::string>(std::move(one).value()));
          } else {
            keys.slots.insert_or_assign(slots[i], Result<storage::SlotRecord, std::string>(Err{one.error().message()}));
          }
        }
      } else if (read.error().is(storage::StorageError::Kind::Io) && read.error().io_error() &&
                 read.error().io_error()->is_not_found()) {
        keys.kind = KeyState::Kind::StoreMissing;
      } else {
        keys.kind = KeyState::Kind::StoreUnreadable;
        keys.unreadable = read.error().message();
      }
    }
    VIDU_TRY(check_cancel(token));
    // Taken once for all regions, so that their counts refer to the same moment.
    const std::int64_t now = now_micros();
    for (const Row& r : rows) {
      VIDU_TRY(check_cancel(token));
      const std::string& name = r.info.name;
      // Inside this lambda VIDU_TRY returns into counted and not out of inventory, which turns a
      // failure into a remark on one region. The checks run from the row itself to the keys, so
      // the first obstacle found is the one reported and no atoms are read after it.
      auto counted = [&]() -> Result<std::uint64_t, MemError> {
        if (r.binding_error) return Err{MemError::message(*r.binding_error)};
        if (const std::optional<ReembedMark> mark = VIDU_TRY(parse_reembed_mark(r.metadata, r.region.id))) {
          return Err{stopped_during_reembed(name, mark->to_model)};
        }
        const std::string table = atoms_table_name(r.region.embedding_dim, r.region.embedding_metric, r.region.encrypted);
        if (!r.region.encrypted) return count_plaintext(*c, table, r.region.id, now);
        if (!database_->region_keys_enabled()) return Err{MemError(storage::StorageError::region_keys_disabled())};
        VIDU_TRY(inventory_key_state(name, r.region, keys));
        return count_live_sealed(*database_, *c, table, r.region.id, now, token);
      }();
      MemoryRegionInventory entry;
      entry.region = r.info;
      if (counted.ok()) {
        // An entry gets either live_atoms or unavailable. An interruption is the exception and
        // ends the whole call, since it says nothing about the region.
        entry.live_atoms = *counted;
      } else if (counted.error().is_interrupted()) {
        return Err{std::move(counted).error()};
      } else {
        entry.unavailable = counted.error().message();
      }
      out.push_back(std::move(entry));
      VIDU_TRY(check_cancel(token));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.region.name < b.region.name; });
  VIDU_TRY(check_cancel(token));
  for (const MemoryRegionInventory& entry : out) VIDU_TRY(charge_listing(entry.region, entry.unavailable));
  return out;
}

Result<std::uint64_t, MemError> MemoryMaintenance::count(std::string_view region) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  OperationGuard guard(database_);
  ConnectionPtr c = VIDU_TRY(open_connection(database_));
  // The region is resolved under the guard and on the same connection as the count, with the
  // lower-cased name.
  const auto [row, table] = VIDU_TRY(resolve_maintenance_region(*c, *database_, name));
  VIDU_TRY(check_cancel(token));
  return count_live_atoms(*database_, *c, table, row.id, row.encrypted, token);
}

Result<std::vector<AtomHit>, MemError> MemoryMaintenance::fetch(std::string_view region, const FetchQuery& query) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  std::vector<AtomHit> hits;
  {
    OperationGuard guard(database_);
    ConnectionPtr c = VIDU_TRY(open_connection(database_));
    const auto [row, table] = VIDU_TRY(resolve_maintenance_region(*c, *database_, name));
    std::optional<SecretKey32> wrap_key;
    // With a limit of 0 no key is opened and no page is read, but the region has still been
    // resolved, so an error from that step is returned.
    if (row.encrypted && query.limit > 0) wrap_key = VIDU_TRY(maintenance_open_region_key(*database_, name, row));
    VIDU_TRY(check_cancel(token));
    if (query.limit > 0) {
      // From here on, whether wrap_key is set decides between the sealed and the plaintext reader.
      // The key exists only inside this block, while the hits outlive it.
      hits = wrap_key ? VIDU_TRY(fetch_sealed_page(*database_, *c, table, row.id, *wrap_key, query, token,
                                                   SealedPageMode::Maintenance))
                      : VIDU_TRY(fetch_plaintext_page(*c, table, row.id, query, token));
    }
  }
  VIDU_TRY(check_cancel(token));
  VIDU_TRY(charge_fetched_atoms(std::span<AtomHit>(hits)));
  return hits;
}

Result<std::vector<std::optional<AtomHit>>, MemError> MemoryMaintenance::fetch_by_ids(
    std::string_view region, std::span<const std::int64_t> ids) {
  VIDU_TRY(check_unique_ids(ids));
  // An empty request returns before the region is looked up, so it succeeds whatever name is
  // given. Duplicate ids have been checked before this point.
  if (ids.empty()) return std::vector<std::optional<AtomHit>>{};
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  std::map<std::int64_t, AtomHit> found;
  {
    OperationGuard guard(database_);
    ConnectionPtr c = VIDU_TRY(open_connection(database_));
    const auto [row, table] = VIDU_TRY(resolve_maintenance_region(*c, *database_, name));
    std::optional<SecretKey32> wrap_key;
    // No limit has to be considered here, as ids is known not to be empty.
    if (row.encrypted) wrap_key = VIDU_TRY(maintenance_open_region_key(*database_, name, row));
    VIDU_TRY(check_cancel(token));
    found = wrap_key ? VIDU_TRY(fetch_sealed_by_ids(*database_, *c, table, row.id, *wrap_key, ids, token))
                     : VIDU_TRY(fetch_plaintext_by_ids(*c, table, row.id, ids, token));
  }
  VIDU_TRY(check_cancel(token));
  // The readers return a map keyed by id, which does not keep the order of the request, so the
  // reply is built from ids. The charge follows, on the final vector.
  std::vector<std::optional<AtomHit>> hits = order_by_request(found, ids);
  VIDU_TRY(charge_fetched_atoms(std::span<std::optional<AtomHit>>(hits)));
  return hits;
}

}  // namespace viduvurar::memory
