// MemoryEngine: open, the change hooks, the region-key sweep and the
// idempotency sweep of open.
#include "memory/engine.hpp"

#include <array>
#include <map>
#include <set>
#include <span>
#include <unordered_set>
#include <vector>

#include "memory/schema.hpp"
#include "memory/stored_rows.hpp"
#include "common/panic.hpp"
#include "sql/catalog/catalog_records.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/connection/text_execution.hpp"
#include "sql/encoding/key.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::memory {

// ---------------------------------------------------------------------------
// Change hooks
// ---------------------------------------------------------------------------

class MemoryEngine::RegionHook final : public storage::RegionListener {
 public:
  explicit RegionHook(std::weak_ptr<RegionRegistry> registry) : registry_(std::move(registry)) {}

  storage::ListenerResult region_forgotten(std::uint64_t region_id) override {
    std::shared_ptr<RegionRegistry> registry = registry_.lock();
    if (!registry) return nullptr;
    auto detached = std::make_shared<DetachedRegion>();
    {
      std::lock_guard lock(registry->mu);
      auto it = registry->regions.begin();
      for (; it != registry->regions.end(); ++it) {
        if (it->second.region_id == static_cast<std::int64_t>(region_id)) break;
      }
      if (it == registry->regions.end()) return nullptr;
      detached->entry = std::move(it->second);
      registry->regions.erase(it);
    }
    detached->region_id = detached->entry.region_id;
    if (detached->entry.sealed_ann_cache) detached->cache = detached->entry.sealed_ann_cache->take();
    return detached;
  }

 private:
  std::weak_ptr<RegionRegistry> registry_;
};

class MemoryEngine::AtomHook final : public storage::AtomListener {
 public:
  explicit AtomHook(std::weak_ptr<RegionRegistry> registry) : registry_(std::move(registry)) {}

  std::vector<storage::ListenerResult> atoms_erased(std::span<const std::uint64_t> atom_ids) override {
    std::vector<storage::ListenerResult> out;
    std::shared_ptr<RegionRegistry> registry = registry_.lock();
    if (!registry) return out;
    std::unordered_set<std::int64_t> ids;
    for (std::uint64_t id : atom_ids) {
      if (id <= static_cast<std::uint64_t>(INT64_MAX)) ids.insert(static_cast<std::int64_t>(id));
    }
    if (ids.empty()) return out;
    std::vector<std::shared_ptr<SealedAnnCache>> cells;
    {
      std::lock_guard lock(registry->mu);
      for (const auto& [name, handle] : registry->regions) {
        if (handle.sealed_ann_cache) cells.push_back(handle.sealed_ann_cache);
      }
    }
    for (const std::shared_ptr<SealedAnnCache>& cell : cells) {
      std::unique_lock lock(cell->mu);
      if (cell->entry && cell->entry->holds_any_atom(ids)) {
        out.push_back(std::shared_ptr<SealedAnnEntry>(std::move(cell->entry)));
      }
    }
    return out;
  }

 private:
  std::weak_ptr<RegionRegistry> registry_;
};

// ---------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------

namespace {

// The schema script's statements, parsed once per process: the text is a
// constant, and the parsed statements are never changed, so every open on
// any thread runs the same ones.
std::span<const sql::Statement> schema_statements() {
  static const std::vector<sql::Statement> parsed = [] {
    auto script = sql::parse_script(kSchemaScript, false);
    VIDU_ASSERT(script.ok(), "the memory schema script parses");
    return std::move(script).value();
  }();
  return parsed;
}

// Whether a statement of the script changes nothing in this catalog: a
// CREATE TABLE IF NOT EXISTS of a name a table (not a view) holds, or a
// CREATE INDEX IF NOT EXISTS of an index its table already has.
bool creates_nothing(const catalog::Catalog& catalog, const sql::Statement& s) {
  if (const auto* t = s.as<sql::CreateTableStmt>()) {
    return t->if_not_exists && !t->temporary && catalog::find_table(catalog, t->name) != nullptr &&
           catalog::find_view(catalog, t->name) == nullptr;
  }
  if (const auto* ix = s.as<sql::CreateIndexStmt>()) {
    if (!ix->if_not_exists) return false;
    const sql::TableSchema* table = catalog::find_table(catalog, ix->table_name);
    return table != nullptr && catalog::find_index(*table, catalog::fold_name(ix->index_name)) != nullptr;
  }
  return false;
}

// The script's statements left to run in this catalog: past the leading
// CREATE statements that would change nothing (on a store that has its
// tables, only the sequence rows' inserts remain).
std::span<const sql::Statement> statements_to_run(const catalog::Catalog& catalog,
                                                  std::span<const sql::Statement> statements) {
  std::size_t first = 0;
  while (first < statements.size() && creates_nothing(catalog, statements[first])) ++first;
  return statements.subspan(first);
}

// The script's closing statements: the inserts of the two sequence rows
// (each ON CONFLICT (key) DO NOTHING), and the keys they insert.
constexpr std::size_t kSequenceInserts = 2;
constexpr std::string_view kSequenceKeys[kSequenceInserts] = {"next_region_id", "next_atom_id"};

// A memory_meta of the script's own shape, (key TEXT PRIMARY KEY, value
// INTEGER NOT NULL) with nothing attached (no default, CHECK, generated
// column, foreign key or trigger), in a catalog with no upkeep pending for
// a write transaction: there each sequence insert does nothing exactly when
// its key's row is there, and the row's key is the plain encoding of the
// key text.
bool plain_sequence_table(const catalog::Catalog& catalog) {
  if (catalog.primary_key_index_note || catalog.constraint_index_note) return false;
  if (catalog::find_view(catalog, "memory_meta") != nullptr || catalog.triggers.contains("memory_meta")) return false;
  const sql::TableSchema* t = catalog::find_table(catalog, "memory_meta");
  if (t == nullptr || t->columns.size() != 2 || t->primary_key != std::vector<std::uint16_t>{0} ||
      !t->checks.empty() || !t->foreign_keys.empty()) {
    return false;
  }
  const auto plain = [](const sql::ColumnDef& c, std::string_view name, sql::ValueTag tag) {
    return c.name == name && c.data_type.tag == tag && c.collation == sql::Collation::Binary && !c.default_sql &&
           !c.check_sql && c.generated_kind == sql::GeneratedColumnKind::None;
  };
  return plain(t->columns[0], "key", sql::ValueTag::Text) && plain(t->columns[1], "value", sql::ValueTag::Integer) &&
         !t->columns[1].nullable;
}

// Whether the script would change nothing in this store, told without
// running it: every CREATE of it passed over (as `statements_to_run`
// does), and both sequence rows there. It looks in a write transaction
// begun as the script's own would be, then ended without a change: an open
// beside another writer, or on a database that must be reopened, still
// fails, since this answers false when the begin fails and the script then
// runs and fails as it always has. Anything it cannot tell answers false.
bool schema_complete(Connection& c, std::span<const sql::Statement> statements) {
  if (c.in_transaction()) return false;
  auto begun = c.database->begin_write();
  if (!begun.ok()) return false;
  storage::WriteTxn txn = std::move(begun).value();
  // Held by the writer, the last commit cannot move on: the catalog brought
  // up to it describes the transaction's own state.
  if (!c.refresh_catalog_if_idle().ok()) return false;
  if (statements_to_run(c.catalog, statements).size() != kSequenceInserts || !plain_sequence_table(c.catalog)) {
    return false;
  }
  const std::string& tree = catalog::find_table(c.catalog, "memory_meta")->name;
  for (const std::string_view key : kSequenceKeys) {
    sql::ByteBuffer encoded;
    sql::encode_key_value(sql::Value::text(key), encoded);
    auto row = txn.get(tree, encoded);
    if (!row.ok() || !row->has_value()) return false;
  }
  return true;
}

// The schema script, tried first as one transaction: a fresh store then
// costs one commit instead of one per statement (each a durable write), and
// an existing one none. Inside it the leading CREATE statements whose tables
// and indexes the transaction's catalog already holds are passed over: they
// would change nothing. Any failure rolls that back and runs the script
// again statement by statement, each in its own implicit transaction, from
// the same starting state: it then fails, or succeeds, exactly as the script
// does on its own, leaving the statements before a failing one committed.
// A store whose schema is complete (the common open) is seen to be so
// first, and the script is not run at all: its transaction would change
// nothing.
Result<void, MemError> run_schema_script(Connection& c) {
  const std::span<const sql::Statement> statements = schema_statements();
  if (schema_complete(c, statements)) return {};
  if (begin(c).ok()) {
    Connection::ScriptOutcome batched = connection::execute_statements(c, statements_to_run(c.catalog, statements));
    if (!batched.error && commit(c).ok()) return {};
    rollback_quietly(c);
  }
  Connection::ScriptOutcome script = connection::execute_statements(c, statements);
  if (script.error) return Err{MemError(std::move(*script.error))};
  return {};
}

// The trees an open reads (the catalog's and the store's own tables; each
// one page on a small store), their roots loaded in one batch before the
// open's first statement: on a file just opened every page still has to be
// authenticated, and a batch tags them all in one pass instead of one at a
// time as each statement comes to its table. A prefetch: a tree that does
// not resolve, or a root that does not load, is passed over and left to the
// statement that reads it, which reports it.
void prefetch_open_trees(storage::Database& db) {
  static constexpr std::string_view kTrees[] = {catalog::kSchemaTree,         "memory_meta",
                                                "memory_regions",             "memory_idempotency",
                                                "memory_similarity_policies", "memory_similarity_edges"};
  static_assert(std::size(kTrees) <= storage::kLoadBatch);
  if (!storage::batch_loads_pay()) return;
  storage::ReadTxn snapshot = db.begin_read();
  std::array<storage::PageId, std::size(kTrees)> roots;
  std::size_t n = 0;
  for (const std::string_view tree : kTrees) {
    auto entry = snapshot.open_table(tree);
    if (entry.ok() && entry->root < snapshot.high_water_mark()) roots[n++] = entry->root;
  }
  if (n < 2) return;
  std::array<storage::SharedPage, std::size(kTrees)> loaded;
  snapshot.manager().pool().get_or_load(std::span<const storage::PageId>(roots.data(), n),
                                        std::span(loaded.data(), n));
}

}  // namespace

MemoryEngine::MemoryEngine(std::shared_ptr<storage::Database> database)
    : database_(std::move(database)),
      registry_(std::make_shared<RegionRegistry>()),
      read_pool_(std::make_shared<ReadConnectionPool>(database_)) {}

MemoryEngine::~MemoryEngine() = default;

// One connection serves every step of the open: the engine is made first
// (its hooks are registered only after the checks) and each step takes the
// connection from the engine's pool and hands it back. Between its
// statements the connection holds no transaction, so each statement reads
// the last commit (and brings the connection's catalog up to it) exactly as
// on a connection opened for that step; a step that fails with a
// transaction still open ends the connection instead. The engine's first
// operation (a create or an attach, as a rule) then finds it in the pool.
Result<std::shared_ptr<MemoryEngine>, MemError> MemoryEngine::open(std::shared_ptr<storage::Database> database) {
  std::shared_ptr<MemoryEngine> engine(new MemoryEngine(database));
  prefetch_open_trees(*database);
  {
    ReadConnection c = VIDU_TRY(engine->read_connection());
    VIDU_TRY(run_schema_script(*c));

    bool compatible = false;
    if (std::optional<sql::TableSchema> regions = c->table_schema("memory_regions")) {
      for (const sql::ColumnDef& col : regions->columns) compatible = compatible || col.name == "encrypted";
    }
    if (!compatible) {
      return Err{MemError::message(
          "incompatible memory schema (pre-region-erasure): recreate the database or export and reimport its "
          "memories")};
    }
    for (const std::string& table : c->table_names()) {
      if (parse_atoms_table_name(table)) VIDU_TRY(ensure_atom_cursor_index(*c, table));
    }
  }

  engine->region_hook_ = std::make_shared<RegionHook>(engine->registry_);
  engine->atom_hook_ = std::make_shared<AtomHook>(engine->registry_);
  database->add_region_listener(engine->region_hook_);
  database->add_atom_listener(engine->atom_hook_);

  if (database->region_keys_enabled()) {
    if (VIDU_TRY(database->region_store_exists())) VIDU_TRY(engine->recover_region_keys());
    if (VIDU_TRY(database->atom_store_exists())) VIDU_TRY(engine->recover_atom_keys());
  }

  {
    ReadConnection c = VIDU_TRY(engine->read_connection());
    VIDU_TRY(engine->sweep_idempotency(*c));
  }
  VIDU_TRY(engine->repair_similarity());
  return engine;
}

// ---------------------------------------------------------------------------
// Region-key sweep
// ---------------------------------------------------------------------------

Result<void, MemError> MemoryEngine::recover_region_keys() {
  OperationGuard guard(database_);
  auto live = database_->live_region_slots();
  if (!live.ok()) return Err{MemError(std::move(live).error())};
  if (live->empty()) return {};

  ReadConnection c = VIDU_TRY(read_connection());
  QueryResult rows = VIDU_TRY(
      query(*c, "SELECT id, rsk_slot, rsk_gen FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT NULL"));
  // (slot, region id) -> generation claimed by a region row.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> claimed;
  for (const auto& row : rows.rows) {
    if (row.size() < 3) continue;
    const sql::Value& gen = row[2];
    if (gen.is_null()) continue;
    if (!gen.is(sql::ValueTag::Integer)) {
      return Err{MemError::msg("expected integer key generation, got {}", sql::debug_string(gen))};
    }
    if (gen.as_int() < 0) return Err{MemError::message("key generation out of range")};
    const sql::Value& id = row[0];
    const sql::Value& slot = row[1];
    if (!id.is(sql::ValueTag::Integer) || id.as_int() < 0) continue;
    if (!slot.is(sql::ValueTag::Integer) || slot.as_int() < 0 || slot.as_int() > 4294967295LL) continue;
    claimed[{static_cast<std::uint64_t>(slot.as_int()), static_cast<std::uint64_t>(id.as_int())}] =
        static_cast<std::uint64_t>(gen.as_int());
  }
  for (const storage::LiveRegionSlot& s : *live) {
    auto it = claimed.find({s.slot, s.owner});
    if (it != claimed.end() && it->second == s.generation) continue;
    auto forgotten = database_->forget_region_key(guard.pending(), s.slot, s.owner, s.generation);
    if (!forgotten.ok()) return Err{MemError(std::move(forgotten).error())};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Idempotency sweep
// ---------------------------------------------------------------------------

namespace {

struct RegionTables {
  std::string own;
  std::optional<std::string> target;
};

Result<RegionTables, MemError> region_tables(const std::vector<sql::Value>& row) {
  // id, embedding_dim, embedding_metric, encrypted, model_id, metadata
  const std::uint16_t dim = VIDU_TRY(parse_stored_dim(row[1]));
  const std::string metric_text = VIDU_TRY(expect_text(row[2]));
  const Metric metric = VIDU_TRY(parse_metric(metric_text));
  const bool encrypted = VIDU_TRY(parse_encrypted_flag(row[3]));
  const std::int64_t id = VIDU_TRY(expect_integer(row[0]));
  RegionTables tables{atoms_table_name(dim, metric, encrypted), std::nullopt};
  std::optional<std::string> metadata;
  const sql::Value& meta = row[5];
  if (meta.is(sql::ValueTag::Text)) {
    metadata = std::string(meta.as_text());
  } else if (!meta.is_null()) {
    return Err{MemError::msg("memory region {} has unreadable metadata", id)};
  }
  std::optional<ReembedMark> mark = VIDU_TRY(parse_reembed_mark(metadata, id));
  if (!mark) return tables;
  const std::string model = VIDU_TRY(expect_text(row[4]));
  VIDU_TRY(check_repair_mark(*mark, model, dim, metric, id));
  const Metric to_metric = VIDU_TRY(parse_metric(mark->to_metric));
  std::string target = atoms_table_name(mark->to_dim, to_metric, encrypted);
  if (target != tables.own) tables.target = std::move(target);
  return tables;
}

}  // namespace

Result<void, MemError> MemoryEngine::sweep_idempotency(Connection& c) {
  // One snapshot for every read: an atom that a re-embedding moves from one
  // of its region's tables to the other between two reads would otherwise
  // look missing, and its binding would go. A store without bindings (the
  // common case) is told by the table's row count alone, or else by a first
  // read, before any snapshot is begun; with bindings, they are read again
  // inside it.
  constexpr std::string_view kBindings = "SELECT region_id, atom_id FROM memory_idempotency";
  if (known_empty(c, "memory_idempotency")) return {};
  if (VIDU_TRY(query(c, kBindings)).rows.empty()) return {};
  VIDU_TRY(execute(c, "BEGIN READ ONLY"));
  QueryResult bindings = VIDU_TRY(query(c, kBindings));
  if (bindings.rows.empty()) return commit(c);

  std::map<std::int64_t, std::vector<std::int64_t>> groups;
  for (const auto& row : bindings.rows) {
    const std::int64_t region = VIDU_TRY(expect_integer(row.at(0)));
    const std::int64_t atom = VIDU_TRY(expect_integer(row.at(1)));
    groups[region].push_back(atom);
  }

  QueryResult regions = VIDU_TRY(query(
      c,
      "SELECT id, embedding_dim, embedding_metric, encrypted, model_id, CAST(metadata AS TEXT) FROM memory_regions"));
  std::map<std::int64_t, RegionTables> tables;
  for (const auto& row : regions.rows) {
    RegionTables t = VIDU_TRY(region_tables(row));
    tables[VIDU_TRY(expect_integer(row[0]))] = std::move(t);
  }

  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> stale;
  for (const auto& [region, ids] : groups) {
    std::set<std::int64_t> found;
    auto t = tables.find(region);
    if (t != tables.end()) {
      const std::string list = join_ids(ids, ", ");
      const sql::Value param = sql::Value::integer(region);
      for (const std::optional<std::string>& table : {std::optional<std::string>(t->second.own), t->second.target}) {
        if (!table || !c.table_schema(*table)) continue;
        QueryResult rows = VIDU_TRY(
            query(c, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", *table, list), {&param, 1}));
        for (const auto& row : rows.rows) found.insert(VIDU_TRY(expect_integer(row.at(0))));
      }
    }
    std::vector<std::int64_t> missing;
    for (std::int64_t id : ids) {
      if (!found.contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) stale.emplace_back(region, std::move(missing));
  }
  VIDU_TRY(commit(c));
  if (stale.empty()) return {};
  return purge_stale_idempotency(c, stale);
}

Result<void, MemError> purge_stale_idempotency(
    Connection& c, std::span<const std::pair<std::int64_t, std::vector<std::int64_t>>> groups) {
  VIDU_TRY(begin(c));
  for (const auto& [region, ids] : groups) {
    const sql::Value param = sql::Value::integer(region);
    auto deleted = execute(
        c, fmt::format("DELETE FROM memory_idempotency WHERE region_id = $1 AND atom_id IN ({})", join_ids(ids, ", ")),
        {&param, 1});
    if (!deleted.ok()) {
      rollback_quietly(c);
      return Err{std::move(deleted).error()};
    }
  }
  return commit_or_rollback(c);
}

}  // namespace viduvurar::memory
