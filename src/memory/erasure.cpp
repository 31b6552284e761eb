/*
 * Erases atoms of one region with the rows that point at them, and for sealed atoms destroys the
 * keys before the rows go. Plaintext atoms pass through delete_plaintext_atoms, which wraps
 * execute_in_transaction in its own transaction. Sealed atoms pass through erase_sealed_atoms,
 * which reads the key references, discards the region's persisted ANN segment, tombstones the key
 * slots and then deletes rows in a batch. An id list that parse_id_list can read becomes bound ids
 * in chunks; other text goes into the SQL as it stands. The remaining functions name, look up,
 * probe and remove persisted segments.
 */
#include "memory/erasure.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "memory/atom_rows.hpp"
#include "memory/id_lookups.hpp"
#include "memory/schema.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/recovery_batch.hpp"

namespace viduvurar::memory {

// The flags are derived from `encrypted` and the number of erased slots alone. An encrypted
// erasure that found no atom still reports cryptographic_erasure, the algorithm and the key size,
// but leaves readback_confirmed and fsync false, since no slot was touched.
ErasureReceipt ErasureReceipt::of(bool encrypted, std::uint64_t rows_deleted, std::vector<SlotErasure> erased,
                                  std::vector<std::int64_t> immutable_skipped) {
  ErasureReceipt r;
  // Counted before the next line moves `erased` away; in the other order the count would be taken
  // from a moved-from vector.
  r.erased_count = erased.size();
  r.slots_erased = std::move(erased);
  r.immutable_skipped = std::move(immutable_skipped);
  r.rows_deleted = rows_deleted;
  r.cryptographic_erasure = encrypted;
  r.algorithm = encrypted ? "AES-256-KW(RFC3394)" : "";
  // RFC 3394 key wrapping adds one 8-byte block to the key, so a 32-byte AES-256 key takes 32 + 8
  // = 40 bytes wrapped.
  r.wrapped_key_size = encrypted ? 40 : 0;
  r.readback_confirmed = encrypted && r.erased_count > 0;
  r.fsync = r.readback_confirmed;
  r.scope_caveat = std::string(kScopeCaveat);
  return r;
}

// Ids that have no row in the region drop out through the region_id condition, so the result may
// be shorter than the list. It has to run before the atom rows are deleted, because those rows
// hold the slot and generation needed to destroy the keys.
Result<std::vector<AtomKeyRef>, MemError> read_atom_key_rows(Connection& c, std::int64_t region_id,
                                                             std::string_view table, std::string_view id_list) {
  const sql::Value param = sql::Value::integer(region_id);
  std::vector<std::vector<sql::Value>> rows;
  if (const std::optional<std::vector<std::int64_t>> ids = parse_id_list(id_list)) {
    // The doubled braces survive fmt::format as a single {} placeholder, which query_ids needs for
    // the ids; the region stays bound as $1.
    rows = VIDU_TRY(query_ids(
        c, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({{}})", table), *ids,
        {&param, 1}));
  } else {
    QueryResult all = VIDU_TRY(query(
        c, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})", table, id_list),
        {&param, 1}));
    rows = std::move(all.rows);
  }
  std::vector<AtomKeyRef> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
    out.push_back(VIDU_TRY(decode_atom_key_ref(id, row.at(1), row.at(2))));
  }
  // Receipts list their slots in ascending atom id order.
  std::sort(out.begin(), out.end(), [](const AtomKeyRef& a, const AtomKeyRef& b) { return a.atom_id < b.atom_id; });
  return out;
}

// All slots go to the key store in one call, and an error from it returns no partial list. The old
// and new generations in the result come from the store's own erasure records, not from the
// references passed in.
Result<std::vector<SlotErasure>, MemError> destroy_atom_keys(OperationGuard& guard, std::span<const AtomKeyRef> keys) {
  std::vector<SlotErasure> out;
  if (keys.empty()) return out;
  std::vector<storage::AtomBatchItem> items;
  items.reserve(keys.size());
  for (const AtomKeyRef& k : keys) items.push_back({k.atom_id, k.slot, k.generation});
  auto records = guard.database().tombstone_atom_slots(guard.pending(), items);
  if (!records.ok()) return Err{MemError(std::move(records).error())};
  out.reserve(records->size());
  for (const storage::ErasureRecord& r : *records) {
    out.push_back(SlotErasure{r.slot, static_cast<std::int64_t>(r.atom_id), r.old_generation, r.new_generation});
  }
  return out;
}

// Every statement refers to the region as $1 and finds its atoms through a subselect on the atom
// table. The atom-row delete therefore has to stay last: run earlier, it would leave the
// subselects empty and the pointing rows behind. Callers also rely on that position to take the
// last statement's count as the number of atoms deleted.
std::vector<std::string> build_erasure_deletes(std::string_view table, std::string_view id_list, bool policies,
                                               bool similarity_edges) {
  const std::string in = fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, id_list);
  std::vector<std::string> out;
  out.push_back(fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", in));
  if (policies) out.push_back(fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", in));
  if (similarity_edges) {
    out.push_back(fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", in));
  }
  out.push_back(fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", in));
  out.push_back(fmt::format("DELETE FROM {} WHERE region_id = $1 AND id IN ({})", table, id_list));
  return out;
}

namespace {

// A result that carries no affected-row count adds 0 to the sum.
std::uint64_t rows_of(const connection::ExecutionResult& r) {
  if (const auto* n = r.affected()) return n->count;
  return 0;
}

}  // namespace

namespace {

// Ids bound to one erasure DELETE. Each row a DELETE probes is checked
// against its bound IN list item by item, so the check grows with the list:
// shorter lists cost more statements but far fewer comparisons.
constexpr std::size_t kErasureIdsPerDelete = 128;

// The statements deleting the rows that point at the atoms `atoms`
// (ascending ids of the region's rows), the ids bound as parameters, at most
// kErasureIdsPerDelete to a statement: for each chunk the idempotency
// bindings, similarity policies, similarity edges and typed edges in both
// directions. Every IN list is on a key or an indexed column, so each
// statement probes the listed ids only (the typed edges' dst_id has no
// index: that side reads the table).
std::vector<connection::BatchStatement> pointing_deletes(std::span<const std::int64_t> atoms, bool policies,
                                                         bool similarity_edges) {
  // None of these statements names the region, so the caller must pass only ids already known to
  // be atoms of the region; a foreign id would lose its bindings and edges here.
  std::vector<std::string> pointing;
  pointing.push_back("DELETE FROM memory_idempotency WHERE atom_id IN ({})");
  if (policies) pointing.push_back("DELETE FROM memory_similarity_policies WHERE src_id IN ({})");
  if (similarity_edges) {
    // Two statements, so each side probes its own key or index.
    pointing.push_back("DELETE FROM memory_similarity_edges WHERE src_id IN ({})");
    pointing.push_back("DELETE FROM memory_similarity_edges WHERE dst_id IN ({})");
  }
  pointing.push_back("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})");
  std::vector<connection::BatchStatement> out;
  for (std::size_t start = 0; start < atoms.size(); start += kErasureIdsPerDelete) {
    const std::size_t count = std::min(kErasureIdsPerDelete, atoms.size() - start);
    std::vector<sql::Value> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ids.push_back(sql::Value::integer(atoms[start + i]));
    // Parameters are numbered from 1 because the ids are the only values bound. In the typed-edge
    // statement both {0} places take the same list, so each id is bound once, and every statement
    // carries its own copy of the chunk's ids.
    for (const std::string& statement : pointing) out.push_back({with_id_parameters(statement, 1, count), ids});
  }
  return out;
}

// The statements deleting the region's rows among `ids` (ascending), at most
// kErasureIdsPerDelete ids to a statement, the region bound as $1; with
// `returning`, each gives the ids it deleted.
std::vector<connection::BatchStatement> atom_row_deletes(std::int64_t region_id, std::string_view table,
                                                         std::span<const std::int64_t> ids, bool returning) {
  // The id placeholder is written with doubled braces so that this format call fills in only the
  // table and the RETURNING part, leaving {} for with_id_parameters.
  const std::string row_delete = fmt::format("DELETE FROM {} WHERE region_id = $1 AND id IN ({{}}){}", table,
                                             returning ? " RETURNING id" : "");
  std::vector<connection::BatchStatement> out;
  for (std::size_t start = 0; start < ids.size(); start += kErasureIdsPerDelete) {
    const std::size_t count = std::min(kErasureIdsPerDelete, ids.size() - start);
    std::vector<sql::Value> bound;
    bound.reserve(count + 1);
    bound.push_back(sql::Value::integer(region_id));
    for (std::size_t i = 0; i < count; ++i) bound.push_back(sql::Value::integer(ids[start + i]));
    // Id parameters start at $2 since $1 is the region. A full chunk of 128 ids thus binds 129
    // values, $1 to $129.
    out.push_back({with_id_parameters(row_delete, 2, count), std::move(bound)});
  }
  return out;
}

// The erasure deletes of the region's atoms `atoms` (already looked up): the
// rows pointing at them, then the atom rows. The atom-row statements are
// the last `atom_statements` of the list.
struct AtomDeletes {
  std::vector<connection::BatchStatement> statements;
  std::size_t atom_statements = 0;
};

// With 300 atoms and both flags set, the chunks are 128, 128 and 44 ids. Five pointing statements
// for each chunk make 15, three atom-row statements follow, and atom_statements is 3 of 18.
AtomDeletes atom_deletes(std::int64_t region_id, std::string_view table, std::span<const std::int64_t> atoms,
                         bool policies, bool similarity_edges) {
  AtomDeletes out{pointing_deletes(atoms, policies, similarity_edges), 0};
  std::vector<connection::BatchStatement> rows = atom_row_deletes(region_id, table, atoms, false);
  out.atom_statements = rows.size();
  for (connection::BatchStatement& statement : rows) out.statements.push_back(std::move(statement));
  return out;
}

// The erasure deletes of the region's atoms `atoms` as one uncancellable
// batch; the atom rows deleted.
Result<std::uint64_t, MemError> run_atom_delete_batch(Connection& c, std::int64_t region_id, std::string_view table,
                                                      std::span<const std::int64_t> atoms, bool policies,
                                                      bool similarity_edges) {
  // With no atoms there is nothing to run, so neither the exclusive use nor the batch is started.
  if (atoms.empty()) return std::uint64_t{0};
  const AtomDeletes deletes = atom_deletes(region_id, table, atoms, policies, similarity_edges);
  connection::ExclusiveUse use(c);
  auto results = connection::execute_recovery_statement(c, deletes.statements);
  if (!results.ok()) return Err{MemError(std::move(results).error())};
  std::uint64_t rows = 0;
  // Only the trailing atom-row statements are counted; deleted bindings, policies and edges are
  // left out of the total. With 18 statements of which 3 delete atom rows, the sum runs over
  // results 15 to 17.
  for (std::size_t i = deletes.statements.size() - deletes.atom_statements; i < results->size(); ++i)
    rows += rows_of((*results)[i]);
  return rows;
}

}  // namespace

Result<std::uint64_t, MemError> run_delete_batch(Connection& c, std::int64_t region_id, std::string_view table,
                                                 std::string_view id_list, bool policies, bool similarity_edges) {
  if (const std::optional<std::vector<std::int64_t>> ids = parse_id_list(id_list)) {
    // The lookup narrows the requested ids to atoms of this region before any delete is built,
    // which the pointing statements depend on because they filter by id alone.
    const std::vector<std::int64_t> atoms = VIDU_TRY(region_atoms_among(c, table, region_id, *ids));
    return run_atom_delete_batch(c, region_id, table, atoms, policies, similarity_edges);
  }
  std::vector<connection::BatchStatement> batch;
  for (std::string& sql : build_erasure_deletes(table, id_list, policies, similarity_edges)) {
    // Each statement gets the region as its single parameter; the id text is already part of the
    // SQL.
    batch.push_back({std::move(sql), {sql::Value::integer(region_id)}});
  }
  connection::ExclusiveUse use(c);
  auto results = connection::execute_recovery_statement(c, batch);
  if (!results.ok()) return Err{MemError(std::move(results).error())};
  // The last result belongs to the atom-row delete, the final statement of build_erasure_deletes,
  // so its count is the number of atoms removed.
  return results->empty() ? 0 : rows_of(results->back());
}

// The atom rows go first (inside one transaction the order is not
// observable): their deletes (RETURNING id) name the region's atoms among
// the ids, and the rows pointing at exactly those go next, so no separate
// lookup reads the atom rows before their delete reads them again.
Result<std::uint64_t, MemError> execute_in_transaction(Connection& c, std::int64_t region_id, std::string_view table,
                                                       std::string_view id_list, bool policies,
                                                       bool similarity_edges) {
  // The caller must have a transaction open: this function neither begins, commits nor rolls back,
  // and an error midway leaves the earlier deletes for the caller to undo.
  const sql::Value param = sql::Value::integer(region_id);
  if (const std::optional<std::vector<std::int64_t>> ids = parse_id_list(id_list)) {
    std::vector<std::int64_t> atoms;
    for (const connection::BatchStatement& statement : atom_row_deletes(region_id, table, *ids, true)) {
      auto deleted = c.execute(statement.sql, statement.parameters);
      if (!deleted.ok()) return Err{MemError(std::move(deleted).error())};
      const QueryResult* returned = deleted->rows();
      if (returned == nullptr) return Err{MemError::message("an atom delete returned no ids")};
      // Only rows that existed in this region come back, so absent and foreign ids vanish here. An
      // id repeated in a later chunk returns nothing the second time, because its row is already
      // gone, and so atoms.size() is the exact number deleted.
      for (const auto& row : returned->rows) atoms.push_back(VIDU_TRY(expect_integer(row.at(0))));
    }
    // Rows come back statement by statement in no promised order, while pointing_deletes expects
    // ascending ids.
    std::sort(atoms.begin(), atoms.end());
    for (const connection::BatchStatement& statement : pointing_deletes(atoms, policies, similarity_edges))
      VIDU_TRY(execute(c, statement.sql, statement.parameters));
    return static_cast<std::uint64_t>(atoms.size());
  }
  // Overwritten by each statement, it ends as the count of the final one, which deletes the atom
  // rows.
  std::uint64_t last = 0;
  for (const std::string& statement : build_erasure_deletes(table, id_list, policies, similarity_edges)) {
    last = VIDU_TRY(execute(c, statement, {&param, 1}));
  }
  return last;
}

// Policies and similarity edges are both included here without asking the caller. A failed delete
// rolls everything back and keeps its own error; the count is returned only once the commit has
// succeeded.
Result<std::uint64_t, MemError> delete_plaintext_atoms(Connection& c, std::int64_t region_id, std::string_view table,
                                                       std::string_view id_list) {
  VIDU_TRY(begin(c));
  auto deleted = execute_in_transaction(c, region_id, table, id_list, true, true);
  if (!deleted.ok()) {
    rollback_quietly(c);
    return deleted;
  }
  VIDU_TRY(commit_or_rollback(c));
  return deleted;
}

// The steps that can refuse come first: atoms in use and a cancelled token stop the call before
// any key or segment is changed. After the keys are destroyed the token is not tested again, since
// rows without keys can no longer be opened and should go too. If the row deletes fail, the error
// is returned although the keys are already gone.
Result<std::pair<std::uint64_t, std::vector<SlotErasure>>, MemError> erase_sealed_atoms(
    storage::Database& db, Connection& c, std::int64_t region_id, std::string_view table, std::string_view id_list,
    OperationGuard& guard, const CancelTokenRef& token, bool policies, bool similarity_edges) {
  const std::vector<AtomKeyRef> keys = VIDU_TRY(read_atom_key_rows(c, region_id, table, id_list));
  std::vector<std::uint64_t> atom_ids;
  atom_ids.reserve(keys.size());
  for (const AtomKeyRef& k : keys) atom_ids.push_back(k.atom_id);
  if (auto free = db.check_atoms_not_in_use(atom_ids); !free.ok()) return Err{MemError(free.error())};
  VIDU_TRY(check_cancel(token));
  // The segment goes before the atom keys, so a failure while discarding it leaves every atom key
  // and row in place.
  VIDU_TRY(discard_sealed_ann_segment(db, c, region_id, table, guard));
  std::vector<SlotErasure> erased = VIDU_TRY(destroy_atom_keys(guard, keys));
  std::uint64_t rows = 0;
  if (parse_id_list(id_list)) {
    std::vector<std::int64_t> atoms;
    atoms.reserve(keys.size());
    for (const AtomKeyRef& k : keys) atoms.push_back(static_cast<std::int64_t>(k.atom_id));
    // The key references came from a region-filtered read, so their ids are already proven to
    // belong to the region and the lookup of run_delete_batch is not repeated.
    rows = VIDU_TRY(run_atom_delete_batch(c, region_id, table, sorted_unique_ids(atoms), policies, similarity_edges));
  } else {
    // Here the id text is evaluated a second time, after the keys were read through it, so it has
    // to select the same atoms both times.
    rows = VIDU_TRY(run_delete_batch(c, region_id, table, id_list, policies, similarity_edges));
  }
  return std::pair{rows, std::move(erased)};
}

// Only ids with an immutable row in this region are taken out; absent and foreign ids stay in
// `remaining`. That list keeps the caller's order and duplicates, while `skipped` is ascending and
// distinct. For ids 7, 3, 7, 5 with 3 and 5 immutable, `remaining` is 7, 7 and `skipped` is 3, 5.
Result<ImmutableSplit, MemError> split_immutable(Connection& c, std::int64_t region_id, std::string_view table,
                                                 std::span<const std::int64_t> ids, const CancelTokenRef& token) {
  ImmutableSplit split{{ids.begin(), ids.end()}, {}};
  if (ids.empty()) return split;
  const sql::Value param = sql::Value::integer(region_id);
  const std::vector<std::vector<sql::Value>> rows = VIDU_TRY(query_ids(
      c, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({{}}) AND immutable = 1", table), ids,
      {&param, 1}));
  std::set<std::int64_t> immutable;
  for (const auto& row : rows) {
    VIDU_TRY(check_cancel(token));
    immutable.insert(VIDU_TRY(expect_integer(row.at(0))));
  }
  std::erase_if(split.remaining, [&](std::int64_t id) { return immutable.contains(id); });
  split.skipped.assign(immutable.begin(), immutable.end());
  return split;
}

// ---------------------------------------------------------------------------
// Persisted sealed segments
// ---------------------------------------------------------------------------

std::string annseg_name(std::int64_t region_id, std::string_view table) {
  // Region 7 and table T give __annseg_r7__T; parse_annseg_name takes this form apart again and
  // must change with it.
  return fmt::format("__annseg_r{}__{}", region_id, table);
}

// Accepts exactly the names annseg_name can produce for a valid atoms table and returns none for
// everything else, so an unrelated table is not mistaken for a segment.
std::optional<std::pair<std::int64_t, std::string>> parse_annseg_name(std::string_view name) {
  constexpr std::string_view kPrefix = "__annseg_r";
  if (name.size() < 10 || !name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t split = rest.find("__");
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, split);
  if (number.empty()) return std::nullopt;
  const bool sign = number[0] == '+' || number[0] == '-';
  // A lone sign is refused here so that removing a plus below still leaves a character for
  // digits[0] to read.
  if (sign && number.size() == 1) return std::nullopt;
  std::string_view digits = number;
  // std::from_chars takes a leading minus but no plus, so the plus is removed first.
  if (digits[0] == '+') digits.remove_prefix(1);
  for (char ch : digits.substr(digits[0] == '-' ? 1 : 0)) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::int64_t region = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), region);
  // A number too large for 64 bits is reported through `ec` and gives none instead of a wrapped
  // region id.
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  const std::string_view table = rest.substr(split + 2);
  if (!parse_atoms_table_name(table)) return std::nullopt;
  // Building the name again rejects spellings that parse but are not canonical: +7 and 007 both
  // read as 7, whose name contains r7, so neither matches.
  if (annseg_name(region, table) != name) return std::nullopt;
  return std::pair{region, std::string(table)};
}

// A record exists only when all three keys hold integers; a missing or differently typed value
// gives none, not an error. Integers outside their range do give an error, because the casts would
// otherwise change them: slot 4294967296 would become slot 0.
Result<std::optional<AnnsegRecord>, MemError> read_annseg_meta(Connection& c, std::int64_t region_id) {
  std::optional<std::int64_t> values[3];
  const char* fields[] = {"slot", "gen", "id"};
  for (int i = 0; i < 3; ++i) {
    const sql::Value key = sql::Value::text(fmt::format("annseg_{}:{}", fields[i], region_id));
    QueryResult rows = VIDU_TRY(query(c, "SELECT value FROM memory_meta WHERE key = $1", {&key, 1}));
    if (!rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0].is(sql::ValueTag::Integer)) {
      values[i] = rows.rows[0][0].as_int();
    }
  }
  if (!values[0] || !values[1] || !values[2]) return std::optional<AnnsegRecord>{};
  if (*values[0] < 0 || *values[0] > 4294967295LL) return Err{MemError::message("sealed ANN slot is out of range")};
  if (*values[1] < 0) return Err{MemError::message("sealed ANN key generation is out of range")};
  if (*values[2] < 0) return Err{MemError::message("sealed ANN id is out of range")};
  return std::optional<AnnsegRecord>(AnnsegRecord{static_cast<std::uint32_t>(*values[0]),
                                                  static_cast<std::uint64_t>(*values[1]), *values[2]});
}

// Works in a storage write transaction of its own, not on an SQL connection. A table that is
// already gone counts as success, so an interrupted removal can be repeated.
Result<void, MemError> delete_annseg_segment(storage::Database& db, std::string_view name) {
  auto begun = db.begin_write();
  if (!begun.ok()) return Err{MemError(std::move(begun).error())};
  storage::WriteTxn txn = std::move(begun).value();
  if (auto dropped = txn.drop_table(name);
      !dropped.ok() && !dropped.error().is(storage::StorageError::Kind::TableNotFound)) {
    return Err{MemError(std::move(dropped).error())};
  }
  auto committed = txn.commit();
  if (!committed.ok()) return Err{MemError(std::move(committed).error())};
  return {};
}

// Removes the same three keys that read_annseg_meta requires, after which the region has no
// segment record.
Result<void, MemError> delete_annseg_meta(Connection& c, std::int64_t region_id) {
  std::vector<connection::BatchStatement> batch;
  for (const char* field : {"slot", "gen", "id"}) {
    batch.push_back({"DELETE FROM memory_meta WHERE key = $1",
                     {sql::Value::text(fmt::format("annseg_{}:{}", field, region_id))}});
  }
  connection::ExclusiveUse use(c);
  auto done = connection::execute_recovery_statement(c, batch);
  if (!done.ok()) return Err{MemError(std::move(done).error())};
  return {};
}

// Searches every atoms table and sets no region condition, so an atom of any region with this id
// counts.
Result<bool, MemError> sealed_id_has_row(Connection& c, std::int64_t id) {
  const sql::Value param = sql::Value::integer(id);
  for (const std::string& table : c.table_names()) {
    if (!parse_atoms_table_name(table)) continue;
    QueryResult rows = VIDU_TRY(query(c, fmt::format("SELECT id FROM {} WHERE id = $1", table), {&param, 1}));
    if (!rows.rows.empty()) return true;
  }
  return false;
}

// The order is key, segment, then record. The record is what leads back to the slot and
// generation, so it goes last: if an earlier step fails, the next call still finds it and can go
// through the steps again. Without a full record nothing is touched.
Result<void, MemError> discard_sealed_ann_segment(storage::Database& db, Connection& c, std::int64_t region_id,
                                                  std::string_view table, OperationGuard& guard) {
  const std::optional<AnnsegRecord> record = VIDU_TRY(read_annseg_meta(c, region_id));
  if (!record) return {};
  const std::uint32_t slots[] = {record->slot};
  auto read = db.read_atom_slots(slots);
  if (!read.ok()) return Err{MemError(std::move(read).error())};
  const storage::SlotRecord& slot = read->at(0);
  bool tombstone = false;
  if (slot.state == storage::SlotState::Live && slot.owner == static_cast<std::uint64_t>(record->segment_id) &&
      slot.generation == record->generation) {
    // A live slot is given up only if its owner and generation match the record and no atom row
    // has that id. If the slot has since passed to another owner or generation, or an atom uses
    // the id, its key is kept and only the segment and its record are removed.
    tombstone = !VIDU_TRY(sealed_id_has_row(c, record->segment_id));
  } else if (slot.state == storage::SlotState::Tombstone) {
    // A slot already tombstoned, as after a run that stopped before the record was deleted, still
    // goes through forget_atom_key with the recorded generation.
    tombstone = true;
  }
  if (tombstone) {
    auto forgotten = db.forget_atom_key(guard.pending(), record->slot, static_cast<std::uint64_t>(record->segment_id),
                                        record->generation);
    if (!forgotten.ok()) return Err{MemError(std::move(forgotten).error())};
  }
  VIDU_TRY(delete_annseg_segment(db, annseg_name(region_id, table)));
  return delete_annseg_meta(c, region_id);
}

// Checks which entries are present, not what the chunks contain. All reads use one snapshot, so a
// concurrent removal cannot make the count and the chunks disagree. A missing table is Absent, and
// a bad count or a missing chunk is Incomplete.
Result<AnnsegObject, MemError> probe_annseg_object(storage::Database& db, std::string_view name) {
  storage::ReadTxn snapshot = db.begin_read();
  const auto key_of = [](std::uint32_t i, bool big_endian) {
    std::array<std::uint8_t, 4> k{};
    // Keys are the index as four bytes with the highest first, so index 258 becomes 00 00 01 02.
    for (int b = 0; b < 4; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * (big_endian ? 3 - b : b)));
    return k;
  };
  const auto zero = key_of(0, true);
  auto count = snapshot.get(name, ByteView(zero.data(), zero.size()));
  if (!count.ok()) {
    if (count.error().is(storage::StorageError::Kind::TableNotFound)) return AnnsegObject::Absent;
    return Err{MemError(std::move(count).error())};
  }
  if (!count->has_value() || (*count)->size() != 4) return AnnsegObject::Incomplete;
  const std::vector<std::uint8_t>& v = **count;
  // The count under key 0 is stored lowest byte first, unlike the keys: 03 00 00 00 means 3
  // chunks. Each byte is widened to 32 unsigned bits before shifting, since a plain byte would be
  // promoted to signed int.
  const std::uint32_t n = static_cast<std::uint32_t>(v[0]) | static_cast<std::uint32_t>(v[1]) << 8 |
                          static_cast<std::uint32_t>(v[2]) << 16 | static_cast<std::uint32_t>(v[3]) << 24;
  // The upper bound limits the loop to 65536 lookups however large the stored count is, and a
  // count of 0 is not accepted as a complete object.
  if (n < 1 || n > 65536) return AnnsegObject::Incomplete;
  // Chunks are numbered from 1 because key 0 holds the count; a count of 3 requires keys 1, 2 and
  // 3.
  for (std::uint32_t i = 1; i <= n; ++i) {
    const auto key = key_of(i, true);
    auto chunk = snapshot.get(name, ByteView(key.data(), key.size()));
    if (!chunk.ok()) {
      if (chunk.error().is(storage::StorageError::Kind::TableNotFound)) return AnnsegObject::Incomplete;
      return Err{MemError(std::move(chunk).error())};
    }
    if (!chunk->has_value()) return AnnsegObject::Incomplete;
  }
  return AnnsegObject::Complete;
}

}  // namespace viduvurar::memory
