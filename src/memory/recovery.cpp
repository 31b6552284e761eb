// The open-time repairs: the atom key store, the persisted sealed segments
// and the encrypted shape tables brought back into agreement, and stale
// similarity policies and edges removed.
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "memory/engine.hpp"
#include "memory/erasure.hpp"
#include "memory/marked_region.hpp"
#include "memory/schema.hpp"
#include "memory/stored_rows.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::memory {

namespace {

// Lets (slot, owner) pairs key the unordered containers below. The slot is multiplied by a large
// odd constant, wrapping modulo 2^64, before the owner is mixed in, so pairs with slot and owner
// swapped do not simply collide as they would under a plain xor.
struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::int64_t>& p) const noexcept {
    return std::hash<std::uint64_t>{}(p.first * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(p.second));
  }
};
using SlotOwner = std::pair<std::uint64_t, std::int64_t>;  // (slot, owner)

// Tells a store file that does not exist from other I/O failures; recover_atom_keys takes the
// first as an empty key store and stops on the rest.
bool is_not_found(const storage::StorageError& e) {
  return e.is(storage::StorageError::Kind::Io) && e.io_error() && e.io_error()->is_not_found();
}

// The part after the first ':' as a signed 64-bit decimal (an optional sign).
std::optional<std::int64_t> annseg_key_region(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = key.substr(colon + 1);
  // from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // The whole remainder must be digits within range: a key ending in ":12" gives 12, while ":12x"
  // or a number too large for 64 bits gives nothing.
  if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

// Deletes one table's dead rows in a single transaction. `dead` must not be empty, since it is
// written straight into an IN list; the caller lists only tables that have dead rows.
// `without_copy` is the part of `dead` with no live row in any sealed table, and only those atoms
// lose their idempotency entries, policies and edges, which are keyed by atom id and would still
// belong to a surviving copy.
Result<void, MemError> purge_dead_atom_rows(Connection& c, std::string_view table, std::span<const std::int64_t> dead,
                                            std::span<const std::int64_t> without_copy) {
  VIDU_TRY(begin(c));
  // The lambda catches the early returns of VIDU_TRY, so that a failed statement reaches the
  // rollback below instead of leaving the function with the transaction open.
  Result<void, MemError> purged = [&]() -> Result<void, MemError> {
    if (!without_copy.empty()) {
      const std::string list = join_ids(without_copy, ", ");
      VIDU_TRY(execute(c, fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", list)));
      VIDU_TRY(execute(c, fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", list)));
      VIDU_TRY(execute(c, fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", list)));
      VIDU_TRY(execute(c, fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", list)));
    }
    VIDU_TRY(execute(c, fmt::format("DELETE FROM {} WHERE id IN ({})", table, join_ids(dead, ", "))));
    return {};
  }();
  if (!purged.ok()) {
    rollback_quietly(c);
    return purged;
  }
  return commit_or_rollback(c);
}

}  // namespace

Result<void, MemError> MemoryEngine::recover_atom_keys() {
  // Works in two halves: the steps up to 11 only gather what is live and what claims it, and the
  // later ones delete. A key, a row or a segment stays only if the others agree with it, so an
  // error while gathering must end the run: treating unread data as absent would turn it into
  // deletions. Both guards are held until the function returns, over the gathering and the
  // deleting alike.
  OperationGuard guard(database_);
  MemoryWriteGuard write_lock(*database_);
  // Comes before the live slots are listed, so that the list reflects the reconciled store.
  if (auto reconciled = database_->reconcile_atom_tombstones(); !reconciled.ok()) {
    return Err{MemError(std::move(reconciled).error())};
  }
  ConnectionPtr c = VIDU_TRY(open_connection(database_));

  // Step 4: the live atom slots.
  std::unordered_map<SlotOwner, std::uint64_t, PairHash> live_atoms;
  std::vector<storage::LiveAtomSlot> live_list;
  // A missing key store leaves the live list empty and is no error. No row or segment can then be
  // claimed, so every sealed row found below counts as dead.
  if (auto live = database_->live_atom_slots(); live.ok()) {
    live_list = std::move(live).value();
  } else if (!is_not_found(live.error())) {
    return Err{MemError(std::move(live).error())};
  }
  // Owners are unsigned in the key store and signed in SQL; the cast gives both sides the same key
  // type. The generation is kept as the value because a match on slot and owner alone is not
  // enough.
  for (const auto& s : live_list) live_atoms[{s.slot, static_cast<std::int64_t>(s.owner)}] = s.generation;

  // Step 5: the live region slots (none when the region key store is missing).
  std::map<std::pair<std::uint64_t, std::int64_t>, std::uint64_t> live_regions;
  if (VIDU_TRY(database_->region_store_exists())) {
    auto regions = database_->live_region_slots();
    if (!regions.ok()) return Err{MemError(std::move(regions).error())};
    for (const auto& s : *regions) live_regions[{s.slot, static_cast<std::int64_t>(s.owner)}] = s.generation;
  }

  // Step 6: the encrypted regions whose key is live, with their tables.
  std::unordered_map<std::int64_t, std::string> own_table;
  std::unordered_map<std::int64_t, std::string> target_table;
  {
    QueryResult rows = VIDU_TRY(query(*c,
                                      "SELECT id, embedding_dim, embedding_metric, rsk_slot, rsk_gen, model_id, "
                                      "CAST(metadata AS TEXT) FROM memory_regions WHERE encrypted = 1"));
    for (const auto& row : rows.rows) {
      // Shape and id are parsed before the key is looked at, so a malformed region row stops
      // recovery even if its key is gone.
      const std::uint16_t dim = VIDU_TRY(parse_stored_dim(row.at(1)));
      const std::string metric_text = VIDU_TRY(expect_text(row.at(2)));
      const Metric metric = VIDU_TRY(parse_metric(metric_text));
      const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
      std::optional<std::uint64_t> gen;
      const sql::Value& g = row.at(4);
      // A NULL generation is allowed and means the region is passed over below; a negative one or
      // another type is an error.
      if (g.is(sql::ValueTag::Integer)) {
        if (g.as_int() < 0) return Err{MemError::message("key generation out of range")};
        gen = static_cast<std::uint64_t>(g.as_int());
      } else if (!g.is_null()) {
        return Err{MemError::msg("expected integer key generation, got {}", sql::debug_string(g))};
      }
      const sql::Value& slot = row.at(3);
      // A region skipped here or below gets no entry in own_table, and step 8 then treats all its
      // sealed rows as dead.
      if (!slot.is(sql::ValueTag::Integer)) continue;
      // The slot must fit 32 bits and the id must not be negative before either is cast to
      // unsigned for the lookup.
      if (slot.as_int() < 0 || slot.as_int() > 4294967295LL || id < 0 || !gen) continue;
      auto live = live_regions.find({static_cast<std::uint64_t>(slot.as_int()), id});
      // The generation must match exactly: a row that names slot 7 at generation 3 has no live key
      // if the store holds slot 7 at generation 4.
      if (live == live_regions.end() || live->second != *gen) continue;
      const std::string own = atoms_table_name(dim, metric, true);
      std::optional<std::string> metadata;
      const sql::Value& meta = row.at(6);
      if (meta.is(sql::ValueTag::Text)) {
        metadata = std::string(meta.as_text());
      } else if (!meta.is_null()) {
        return Err{MemError::msg("memory region {} has unreadable metadata", id)};
      }
      // A re-embed mark means the region's rows may sit in a second table of the target shape.
      // Rows there are as valid as those in its own table.
      if (const std::optional<ReembedMark> mark = VIDU_TRY(parse_reembed_mark(metadata, id))) {
        const std::string model = VIDU_TRY(expect_text(row.at(5)));
        VIDU_TRY(check_repair_mark(*mark, model, dim, metric, id));
        const Metric to_metric = VIDU_TRY(parse_metric(mark->to_metric));
        std::string target = atoms_table_name(mark->to_dim, to_metric, true);
        // When the target has the same dimension and metric, both names are equal and own_table
        // already covers it.
        if (target != own) target_table[id] = std::move(target);
      }
      own_table[id] = own;
    }
  }

  // Step 7: the encrypted shape tables.
  std::set<std::string> sealed_tables;
  for (const std::string& t : c->table_names()) {
    if (parse_atoms_table_name(t)) sealed_tables.insert(t);
  }

  // Step 8: claimed and dead rows.
  std::unordered_set<SlotOwner, PairHash> claimed_by_rows;
  std::unordered_set<std::int64_t> live_copy;
  std::unordered_set<std::int64_t> regions_with_dead_rows;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> dead_rows;
  for (const std::string& table : sealed_tables) {
    QueryResult rows = VIDU_TRY(query(*c, fmt::format("SELECT id, key_slot, region_id, key_gen FROM {}", table)));
    std::vector<std::int64_t> dead;
    for (const auto& row : rows.rows) {
      const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
      const std::int64_t region = VIDU_TRY(expect_integer(row.at(2)));
      const sql::Value& slot = row.at(1);
      const sql::Value& gen = row.at(3);
      // Range checks come first so that the casts below cannot turn a negative value into a large
      // slot or generation. A bad slot or generation only makes the row dead, whereas an
      // unreadable id or region has already ended the run.
      bool claimed = id >= 0 && slot.is(sql::ValueTag::Integer) && slot.as_int() >= 0 &&
                     slot.as_int() <= 4294967295LL && gen.is(sql::ValueTag::Integer) && gen.as_int() >= 0;
      if (claimed) {
        // The key must be live for this very atom: same slot, same owner, same generation.
        auto live = live_atoms.find({static_cast<std::uint64_t>(slot.as_int()), id});
        claimed = live != live_atoms.end() && live->second == static_cast<std::uint64_t>(gen.as_int());
      }
      if (claimed) {
        // A live key is not enough. The row must also lie in its region's own table or re-embed
        // target, so a row left in a table of some other shape is dead.
        auto own = own_table.find(region);
        auto target = target_table.find(region);
        claimed = (own != own_table.end() && own->second == table) ||
                  (target != target_table.end() && target->second == table);
      }
      if (claimed) {
        // Two sets, because they answer different questions: the first protects the key from step
        // 12, the second protects the atom's edges and policies in step 15 when another copy of it
        // is dead.
        claimed_by_rows.insert({static_cast<std::uint64_t>(slot.as_int()), id});
        live_copy.insert(id);
      } else {
        dead.push_back(id);
        // Step 11 drops the segment of such a region, as it may still cover the rows about to be
        // deleted.
        regions_with_dead_rows.insert(region);
      }
    }
    if (!dead.empty()) dead_rows.emplace_back(table, std::move(dead));
  }

  // Steps 9 and 10: regions with segment records, and segment objects.
  std::set<std::int64_t> segment_regions;
  {
    // Only the region number is taken from each key. The set merges several keys of one region and
    // visits regions in ascending order in step 11.
    QueryResult keys = VIDU_TRY(query(*c, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'"));
    for (const auto& row : keys.rows) {
      const std::string key = VIDU_TRY(expect_text(row.at(0)));
      if (const std::optional<std::int64_t> region = annseg_key_region(key)) segment_regions.insert(*region);
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> objects;
  {
    auto names = database_->named_table_names();
    if (!names.ok()) return Err{MemError(std::move(names).error())};
    for (const std::string& name : *names) {
      // A name that is not valid UTF-8 is left out of both collections, so nothing below deletes
      // it.
      if (!sql::is_valid_utf8(name)) continue;
      if (auto parsed = parse_annseg_name(name)) {
        // An object adds its region even without a metadata record, so that step 11 also judges
        // segments whose record is gone.
        segment_regions.insert(parsed->first);
        objects.emplace_back(parsed->first, name);
      }
    }
  }

  // Step 11: the segments that stay.
  std::unordered_set<SlotOwner, PairHash> claimed_by_segments;
  std::unordered_map<std::int64_t, std::string> kept;
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> to_drop;
  for (std::int64_t region : segment_regions) {
    std::optional<std::string> expected;
    // Without a live region key or an existing table there is no expected name, and the region's
    // segment cannot stay.
    if (auto own = own_table.find(region); own != own_table.end() && sealed_tables.contains(own->second)) {
      expected = annseg_name(region, own->second);
    }
    std::optional<AnnsegRecord> record;
    // An error of kind Message is taken as an unreadable record: `record` stays empty and the
    // segment is dropped. Errors of other kinds stop the run before anything is deleted.
    if (auto read = read_annseg_meta(*c, region); read.ok()) {
      record = *read;
    } else if (!read.error().is(MemError::Kind::Message)) {
      return Err{std::move(read).error()};
    }
    bool stays = expected && record && !regions_with_dead_rows.contains(region);
    if (stays) {
      // A segment has an atom key of its own, with the segment id as owner. The key must be live
      // at the recorded generation and claimed by no atom row and no earlier region's segment; if
      // two records name the same key, the lower region id keeps it.
      const SlotOwner key{record->slot, record->segment_id};
      auto live = live_atoms.find(key);
      stays = !claimed_by_rows.contains(key) && !claimed_by_segments.contains(key) && live != live_atoms.end() &&
              live->second == record->generation;
    }
    // The stored object is probed last, only for segments that passed the checks on data already
    // in memory.
    if (stays) stays = VIDU_TRY(probe_annseg_object(*database_, *expected)) == AnnsegObject::Complete;
    if (stays) {
      claimed_by_segments.insert({record->slot, record->segment_id});
      kept[region] = *expected;
    } else {
      to_drop.emplace_back(region, expected);
    }
  }

  // Step 12: the orphan keys.
  std::vector<storage::AtomBatchItem> orphans;
  // Whatever neither a row nor a kept segment claims is an orphan. That includes the keys of
  // segments dropped in step 11, since only kept ones were added to the claimed set.
  for (const auto& s : live_list) {
    const SlotOwner key{s.slot, static_cast<std::int64_t>(s.owner)};
    if (claimed_by_rows.contains(key) || claimed_by_segments.contains(key)) continue;
    orphans.push_back({s.owner, s.slot, s.generation});
  }
  // The first deleting step. Dead rows and dropped segments are still in place here, so a run that
  // stops after it leaves them for the next run to find and judge again.
  if (!orphans.empty()) {
    auto tombstoned = database_->tombstone_atom_slots(guard.pending(), orphans);
    if (!tombstoned.ok()) return Err{MemError(std::move(tombstoned).error())};
  }

  // Steps 13 and 14: the segments to drop and the leftover objects.
  for (const auto& [region, expected] : to_drop) {
    for (const auto& [owner, name] : objects) {
      if (owner == region) VIDU_TRY(delete_annseg_segment(*database_, name));
    }
    // The loop above may already have deleted this name, or no such object was listed, so the call
    // relies on a missing object being no error. The same holds for the repeated deletes in the
    // next loop.
    if (expected) VIDU_TRY(delete_annseg_segment(*database_, *expected));
    VIDU_TRY(delete_annseg_meta(*c, region));
  }
  // Catches the objects of kept regions that bear another name than the kept one, such as a
  // segment named after a different table.
  for (const auto& [region, name] : objects) {
    auto k = kept.find(region);
    if (k != kept.end() && k->second == name) continue;
    VIDU_TRY(delete_annseg_segment(*database_, name));
  }

  // Step 15: the dead rows.
  for (const auto& [table, dead] : dead_rows) {
    // If atom 5 has a live row in the re-embed target and a dead one in the old table, only the
    // dead row goes and its edges stay. If both rows are dead, it is listed for both tables, and
    // the second round of edge deletes finds nothing.
    std::vector<std::int64_t> without_copy;
    for (std::int64_t id : dead) {
      if (!live_copy.contains(id)) without_copy.push_back(id);
    }
    // One transaction per table: a failure here keeps the tables already purged, and the next run
    // finds the remaining dead rows again.
    VIDU_TRY(purge_dead_atom_rows(*c, table, dead, without_copy));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Similarity repair
// ---------------------------------------------------------------------------

namespace {

// Bounds both the pages of policies read and the ids written into one IN list.
constexpr std::size_t kSimilarityPage = 256;

// Returns those of `ids` that have a row of this region in at least one of its tables, so an atom
// counts as present during a re-embed whichever table holds it. 600 ids are asked for in chunks of
// 256, 256 and 88, each against every table; an empty list runs no query and gives an empty set.
Result<std::set<std::int64_t>, MemError> live_ids_in_region(Connection& c, std::span<const std::string> tables,
                                                            std::int64_t region, std::span<const std::int64_t> ids) {
  std::set<std::int64_t> out;
  const sql::Value param = sql::Value::integer(region);
  for (std::size_t start = 0; start < ids.size(); start += kSimilarityPage) {
    const auto chunk = ids.subspan(start, std::min(kSimilarityPage, ids.size() - start));
    for (const std::string& t : tables) {
      QueryResult rows = VIDU_TRY(query(
          c, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", t, format_id_list(chunk)),
          {&param, 1}));
      for (const auto& row : rows.rows) out.insert(VIDU_TRY(expect_integer(row.at(0))));
    }
  }
  return out;
}

// One record whose policy is gone, if any (what the write phase's last
// delete removes); where the read phase found no policy at all, any record.
constexpr std::string_view kOrphanRecordProbe =
    "SELECT src_id FROM memory_similarity_edges WHERE src_id NOT IN (SELECT src_id FROM memory_similarity_policies) "
    "LIMIT 1";
constexpr std::string_view kAnyRecordProbe = "SELECT src_id FROM memory_similarity_edges LIMIT 1";

// Applies what repair_similarity found, all in one transaction. `stale` holds (source, target)
// pairs whose target is gone, and `dead` the sources that no longer exist.
Result<void, MemError> apply_similarity_repair(Connection& c,
                                               std::span<const std::pair<std::int64_t, std::int64_t>> stale,
                                               const std::set<std::int64_t>& dead) {
  VIDU_TRY(begin(c));
  Result<void, MemError> applied = [&]() -> Result<void, MemError> {
    for (const auto& [src, dst] : stale) {
      const sql::Value p[] = {sql::Value::integer(src), sql::Value::integer(dst)};
      // The kind is part of the condition so that edges of other kinds between the same two atoms
      // survive.
      VIDU_TRY(execute(c, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'", p));
    }
    for (const auto& [src, dst] : stale) {
      const sql::Value p[] = {sql::Value::integer(src), sql::Value::integer(dst)};
      VIDU_TRY(execute(c, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2", p));
    }
    // The set is copied to a vector because the chunks below are taken as spans, which need
    // contiguous memory.
    const std::vector<std::int64_t> sorted(dead.begin(), dead.end());
    for (std::size_t start = 0; start < sorted.size(); start += kSimilarityPage) {
      const std::string list = format_id_list(
          std::span<const std::int64_t>(sorted).subspan(start, std::min(kSimilarityPage, sorted.size() - start)));
      // The similarity records are the list of edges to remove for a dead source, so they must be
      // read before the statements after the loop delete them.
      QueryResult rows =
          VIDU_TRY(query(c, fmt::format("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN ({})", list)));
      for (const auto& row : rows.rows) {
        const std::int64_t src = VIDU_TRY(expect_integer(row.at(0)));
        const std::int64_t dst = VIDU_TRY(expect_integer(row.at(1)));
        const sql::Value p[] = {sql::Value::integer(src), sql::Value::integer(dst)};
        VIDU_TRY(execute(c, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'", p));
      }
      VIDU_TRY(execute(c, fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({})", list)));
      VIDU_TRY(execute(c, fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", list)));
    }
    // Runs after the policies of dead sources are gone and sweeps the records no policy accounts
    // for, including those that were there before this repair.
    VIDU_TRY(execute(c, "DELETE FROM memory_similarity_edges WHERE src_id NOT IN (SELECT src_id FROM "
                        "memory_similarity_policies)"));
    return {};
  }();
  if (!applied.ok()) {
    rollback_quietly(c);
    return applied;
  }
  return commit_or_rollback(c);
}

}  // namespace

// Runs on a connection of the engine's pool: on open's, handed back by the
// steps before.
Result<void, MemError> MemoryEngine::repair_similarity() {
  // Reads first and writes at the end: pages through the policies, sorts their sources into live
  // and dead, collects the live ones' stale pairs, and hands both lists to
  // apply_similarity_repair. The write guard is held from before the reads until after the commit,
  // so the lists are applied under the same guard they were made under.
  OperationGuard guard(database_);
  ReadConnection pooled = VIDU_TRY(read_connection());
  MemoryWriteGuard write_lock(*database_);
  Connection& c = *pooled;
  // Covers plaintext and encrypted regions alike, with one or two tables each; a region id absent
  // from this map no longer exists.
  std::unordered_map<std::int64_t, std::vector<std::string>> region_tables;
  {
    // Each row's metadata comes with it: its re-embed mark names the second
    // table, if any, without a query per region.
    QueryResult rows = VIDU_TRY(query(c,
                                      "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, "
                                      "rsk_gen, CAST(metadata AS TEXT) FROM memory_regions"));
    for (const auto& row : rows.rows) {
      const RegionRow region = VIDU_TRY(parse_region_row(row));
      const std::optional<ReembedMark> mark = VIDU_TRY(parse_row_mark(row, region.id));
      region_tables[region.id] = VIDU_TRY(region_shape_tables(region, mark));
    }
  }
  // No policy and no record (the common store): nothing for either phase to
  // find, told by the two tables' row counts instead of by their reads.
  if (known_empty(c, "memory_similarity_policies") && known_empty(c, "memory_similarity_edges")) return {};
  std::set<std::int64_t> dead;
  std::vector<std::pair<std::int64_t, std::int64_t>> stale;
  // Pages by key instead of by offset: each page starts after the last src_id of the one before.
  // With 600 policies the pages hold 256, 256 and 88 rows, and a fourth, empty one ends the loop.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  bool any_policy = false;
  for (;;) {
    const sql::Value param = sql::Value::integer(cursor);
    QueryResult page = VIDU_TRY(query(c,
                                      fmt::format("SELECT region_id, src_id FROM memory_similarity_policies WHERE "
                                                  "src_id > $1 ORDER BY src_id LIMIT {}",
                                                  kSimilarityPage),
                                      {&param, 1}));
    if (page.rows.empty()) break;
    any_policy = true;
    cursor = VIDU_TRY(expect_integer(page.rows.back().at(1)));
    // Grouped by region because the tables to search depend on it; each group then needs one
    // lookup instead of one per source.
    std::map<std::int64_t, std::vector<std::int64_t>> groups;
    for (const auto& row : page.rows) {
      const std::int64_t region = VIDU_TRY(expect_integer(row.at(0)));
      groups[region].push_back(VIDU_TRY(expect_integer(row.at(1))));
    }
    for (const auto& [region, sources] : groups) {
      auto tables = region_tables.find(region);
      // The region itself is gone, so all its sources are dead without a look at any table.
      if (tables == region_tables.end()) {
        dead.insert(sources.begin(), sources.end());
        continue;
      }
      const std::set<std::int64_t> present = VIDU_TRY(live_ids_in_region(c, tables->second, region, sources));
      std::vector<std::int64_t> live;
      for (std::int64_t s : sources) {
        if (present.contains(s)) {
          live.push_back(s);
        } else {
          dead.insert(s);
        }
      }
      // An empty list would make an invalid IN clause, and dead sources have their records read in
      // the write phase.
      if (live.empty()) continue;
      QueryResult edges = VIDU_TRY(query(
          c, fmt::format("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN ({})", format_id_list(live))));
      std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
      for (const auto& row : edges.rows) {
        const std::int64_t src = VIDU_TRY(expect_integer(row.at(0)));
        const std::int64_t dst = VIDU_TRY(expect_integer(row.at(1)));
        pairs.emplace_back(src, dst);
      }
      std::vector<std::int64_t> targets;
      for (const auto& p : pairs) targets.push_back(p.second);
      // Many sources can share a target, so each target is looked up once.
      targets = sorted_unique_ids(targets);
      // Targets are searched in the source's region only. A target that now exists solely in
      // another region counts as missing, and its pair is stale.
      const std::set<std::int64_t> present_targets = VIDU_TRY(live_ids_in_region(c, tables->second, region, targets));
      for (const auto& p : pairs) {
        if (!present_targets.contains(p.second)) stale.push_back(p);
      }
    }
  }
  // Nothing found to delete: the last delete of the write phase (records
  // whose policy is gone) is the one thing left to look for. With none
  // either, the write transaction would change nothing; it is not begun, so
  // an open of a store in order writes nothing and takes no writer flag here.
  if (stale.empty() && dead.empty()) {
    const QueryResult orphans = VIDU_TRY(query(c, any_policy ? kOrphanRecordProbe : kAnyRecordProbe));
    if (orphans.rows.empty()) return {};
  }
  return apply_similarity_repair(c, stale, dead);
}

}  // namespace viduvurar::memory
