/*
 * Lays down the tables of the memory engine and hands out their ids. The fixed tables come from
 * one script, while atoms tables are made on demand, one for each mix of dimension, metric and
 * encryption, with the name built from those three. Ids come from counters in memory_meta,
 * advanced inside the caller's transaction. A memo can spare the read of a counter: a write stages
 * the next value, and only a confirm after the commit makes it usable for later writes.
 */
#include "memory/schema.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "sql/types/text_util.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::memory {

// Can be run again on an existing database: tables and indexes are made only if absent, and ON
// CONFLICT DO NOTHING keeps counters that have already moved on. Both counters start at 1, which
// leaves 0 free to mean "no atoms yet". The unique index on atom_id allows an atom at most one
// idempotency key.
const std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_regions (id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT NULL,embedding_dim "
    "INTEGER NOT NULL,embedding_metric TEXT NOT NULL,model_id TEXT NOT NULL,encrypted INTEGER NOT NULL DEFAULT "
    "0,rsk_slot INTEGER,rsk_gen INTEGER,created_at TIMESTAMP NOT NULL,metadata JSONB);\n"
    "CREATE TABLE IF NOT EXISTS memory_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,kind TEXT NOT "
    "NULL,weight REAL DEFAULT 1.0,evidence_ref JSONB,PRIMARY KEY (src_id, dst_id, kind));\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_policies (region_id INTEGER NOT NULL,src_id INTEGER PRIMARY "
    "KEY,neighbors INTEGER NOT NULL,max_distance REAL NOT NULL,kinds JSONB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,PRIMARY "
    "KEY (src_id, dst_id));\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_policies_region ON memory_similarity_policies (region_id, "
    "src_id);\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_edges_dst ON memory_similarity_edges (dst_id);\n"
    "CREATE TABLE IF NOT EXISTS memory_idempotency (region_id INTEGER NOT NULL,kind TEXT NOT NULL,key_mac TEXT "
    "NOT NULL,request_mac TEXT NOT NULL,atom_id INTEGER NOT NULL,PRIMARY KEY (region_id, kind, key_mac));\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS memory_idempotency_atom ON memory_idempotency (atom_id);\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO NOTHING;\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_atom_id', 1) ON CONFLICT (key) DO NOTHING;";

namespace {

// Takes two arguments, the table name and then the dimension, which fixes the width of the
// embedding column.
constexpr std::string_view kPlainLayout =
    "CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,embedding "
    "VECTOR({}) NOT NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT 0,confidence REAL DEFAULT "
    "1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT NULL,accessed_at "
    "TIMESTAMP NOT NULL,expires_at TIMESTAMP)";

// Takes only the table name. One sealed blob stands in place of embedding, payload and text, so
// the dimension shows in the name alone and there is no column for a vector or JSON index.
constexpr std::string_view kSealedLayout =
    "CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,sealed "
    "BLOB NOT NULL,key_slot INTEGER NOT NULL,key_gen INTEGER NOT NULL,score REAL DEFAULT 0,confidence REAL DEFAULT "
    "1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT NULL,accessed_at "
    "TIMESTAMP NOT NULL,expires_at TIMESTAMP)";

std::optional<std::uint16_t> column_position(const sql::TableSchema& t, std::string_view name) {
  for (const sql::ColumnDef& c : t.columns) {
    if (sql::ascii_iequals(c.name, name)) return c.position;
  }
  return std::nullopt;
}

// The pointer leads into the schema passed in and dies with it; after the schema is read again,
// the index must be looked up again too.
const sql::IndexSchema* find_index(const sql::TableSchema& t, std::string_view name) {
  for (const sql::IndexSchema& ix : t.indexes) {
    if (sql::ascii_iequals(ix.name, name)) return &ix;
  }
  return nullptr;
}

// Accepts a bare column in binary order only; an expression or another collation would give the
// index a different order.
bool plain_column_part(const sql::IndexKeyPart& part, std::uint16_t column) {
  return part.column && *part.column == column && !part.expr && part.collation == sql::Collation::Binary;
}

Result<void, MemError> run(Connection& c, const std::string& sql) {
  VIDU_TRY(execute(c, sql));
  return {};
}

}  // namespace

// The name is the only record of a table's shape, so the format must stay stable: 384 gives a name
// starting with memory_atoms_d384_, and encryption appends _enc. Regions of equal shape share the
// table and are told apart by region_id.
std::string atoms_table_name(std::uint16_t dim, Metric metric, bool encrypted) {
  return fmt::format("memory_atoms_d{}_{}{}", dim, metric_name(metric), encrypted ? "_enc" : "");
}

// Recognises encrypted atoms tables only and returns their metric; a plain table's name gives
// nothing. The parts are read loosely first, then the name is rebuilt from them and must come out
// identical.
std::optional<Metric> parse_atoms_table_name(std::string_view name) {
  constexpr std::string_view kPrefix = "memory_atoms_d";
  constexpr std::string_view kSuffix = "_enc";
  if (name.size() <= 13 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // Keeps the unsigned subtraction in the next line from wrapping.
  if (name.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // The digit reader accepts one leading '+'; the canonical rebuild below
  // refuses such names again.
  std::string_view digits_part = middle;
  if (digits_part.starts_with('+')) digits_part.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < digits_part.size() && digits_part[digits] >= '0' && digits_part[digits] <= '9') ++digits;
  if (digits == 0 || digits >= digits_part.size() || digits_part[digits] != '_') return std::nullopt;
  std::uint32_t dim = 0;
  auto [ptr, ec] = std::from_chars(digits_part.data(), digits_part.data() + digits, dim);
  // A number too long for 32 bits fails in from_chars; one such as 70000 parses, but is above what
  // a dimension can be.
  if (ec != std::errc{} || ptr != digits_part.data() + digits || dim > 0xFFFF) return std::nullopt;
  const std::optional<Metric> metric = metric_from_name(digits_part.substr(digits + 1));
  if (!metric) return std::nullopt;
  // Refuses spellings that the reader tolerates but atoms_table_name never produces, such as
  // d0384, which would be rebuilt as d384.
  if (atoms_table_name(static_cast<std::uint16_t>(dim), *metric, true) != name) return std::nullopt;
  return metric;
}

// Creates the index if its name is absent, then checks its definition in either case, since an
// index of that name could cover other columns.
Result<void, MemError> ensure_atom_cursor_index(Connection& c, std::string_view table) {
  const std::string index = fmt::format("{}_ri", table);
  std::optional<sql::TableSchema> schema = c.table_schema(table);
  if (!schema) return Err{MemError::msg("atom table '{}' is missing", table)};
  if (!find_index(*schema, index)) {
    VIDU_TRY(run(c, fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} (region_id, id)", index, table)));
    // The copy read earlier predates the new index, so the check needs a fresh one.
    schema = c.table_schema(table);
  }
  const auto bad = [&] {
    return Err{MemError::msg("atom cursor index '{}' must cover (region_id, id) without a predicate", index)};
  };
  if (!schema) return bad();
  const std::optional<std::uint16_t> region_col = column_position(*schema, "region_id");
  const std::optional<std::uint16_t> id_col = column_position(*schema, "id");
  const sql::IndexSchema* ix = find_index(*schema, index);
  if (!region_col || !id_col || !ix) return bad();
  // A predicate would leave rows out of the index, and the column order matters: region first,
  // then id within it.
  if (ix->kind.inverted || ix->predicate || ix->predicate_sql || ix->key_parts.size() != 2) return bad();
  if (!plain_column_part(ix->key_parts[0], *region_col) || !plain_column_part(ix->key_parts[1], *id_col)) return bad();
  return {};
}

// Does nothing for a plain table that exists. An encrypted one is inspected even then: it must
// have both key columns, and its cursor index is added if absent. Only encrypted tables get that
// index here; plain ones get the vector and JSON indexes instead.
Result<void, MemError> ensure_shape_table(Connection& c, std::uint16_t dim, Metric metric, bool encrypted) {
  const std::string name = atoms_table_name(dim, metric, encrypted);
  if (std::optional<sql::TableSchema> existing = c.table_schema(name)) {
    if (!encrypted) return {};
    bool has_slot = false, has_gen = false;
    for (const sql::ColumnDef& col : existing->columns) {
      has_slot = has_slot || col.name == "key_slot";
      has_gen = has_gen || col.name == "key_gen";
    }
    if (!has_slot || !has_gen) {
      return Err{MemError::msg(
          "encrypted atoms table '{}' is missing key_slot/key_gen columns (pre-per-atom-erasure schema); recreate "
          "the database",
          name)};
    }
    return ensure_atom_cursor_index(c, name);
  }
  if (encrypted) {
    VIDU_TRY(run(c, fmt::format(fmt::runtime(kSealedLayout), name)));
    VIDU_TRY(run(c, fmt::format("CREATE INDEX IF NOT EXISTS {}_rk ON {} (region_id, kind)", name, name)));
    return ensure_atom_cursor_index(c, name);
  }
  VIDU_TRY(run(c, fmt::format(fmt::runtime(kPlainLayout), name, dim)));
  VIDU_TRY(run(c, fmt::format("CREATE INDEX IF NOT EXISTS {}_ann ON {} USING ann (embedding) WITH (metric = '{}', "
                              "filters = 'region_id,kind')",
                              name, name, metric_name(metric))));
  VIDU_TRY(run(c, fmt::format("CREATE INDEX IF NOT EXISTS {}_rk ON {} (region_id, kind)", name, name)));
  VIDU_TRY(run(c, fmt::format("CREATE INDEX IF NOT EXISTS {}_jsonb ON {} USING gin (payload) WITH (ops = "
                              "'jsonb_path_ops')",
                              name, name)));
  return {};
}

namespace {

// Returns the first id of a block and sets left to the first one after it. With 41 stored and a
// count of 3, the caller owns 41, 42 and 43, and 44 is written back. A known value replaces the
// read, but the counter is still updated.
Result<std::int64_t, MemError> reserve_ids(Connection& c, std::string_view key, std::int64_t count,
                                           std::optional<std::int64_t> known, std::int64_t& left) {
  const sql::Value key_value = sql::Value::text(key);
  std::int64_t v = 0;
  if (known) {
    v = *known;
  } else {
    QueryResult rows = VIDU_TRY(query(c, "SELECT value FROM memory_meta WHERE key = $1", {&key_value, 1}));
    if (rows.rows.empty() || rows.rows.front().empty()) return Err{MemError::msg("memory_meta missing key '{}'", key)};
    v = VIDU_TRY(expect_integer(rows.rows.front().front()));
  }
  if (v < 0) return Err{MemError::msg("memory_meta key '{}' contains negative next id {}", key, v)};
  // Checked before the update, so a sequence that would overflow leaves the stored counter
  // untouched.
  if (__builtin_add_overflow(v, count, &left)) {
    return Err{MemError::msg("memory_meta key '{}' id sequence overflowed", key)};
  }
  const sql::Value params[] = {sql::Value::integer(left), key_value};
  VIDU_TRY(execute(c, "UPDATE memory_meta SET value = $1 WHERE key = $2", params));
  return v;
}

}  // namespace

// Opens no transaction of its own: the reservation lasts only if the caller commits.
Result<std::int64_t, MemError> next_id(Connection& c, std::string_view key, std::int64_t count) {
  std::int64_t left = 0;
  return reserve_ids(c, key, count, std::nullopt, left);
}

Result<std::int64_t, MemError> next_id(Connection& c, IdSequenceMemo& memo, std::int64_t count) {
  std::int64_t left = 0;
  const std::int64_t first = VIDU_TRY(reserve_ids(c, memo.key(), count, memo.base_value(c), left));
  // Staged only after the counter was updated. The value still depends on the commit, so
  // base_value does not use it before confirm.
  memo.stage(c, left);
  return first;
}

// The remembered value counts only if this write starts from the very commit it was confirmed at.
// After another commit the stamps differ, nothing is returned, and reserve_ids reads the table.
std::optional<std::int64_t> IdSequenceMemo::base_value(const Connection& c) const {
  const std::optional<CommitStamp> base = write_base_stamp(c);
  if (!base) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!known_ || !(known_->at == *base)) return std::nullopt;
  return known_->value;
}

void IdSequenceMemo::stage(const Connection& c, std::int64_t next) {
  const std::optional<CommitStamp> at = write_commit_stamp(c);
  std::lock_guard lock(mu_);
  // Clears what an earlier write may have left, even when this one has no stamp, so a failed
  // write's value cannot be confirmed later.
  staged_.reset();
  if (at) staged_ = Known{*at, next};
}

void IdSequenceMemo::confirm(storage::Database& db) {
  const CommitStamp last = committed_stamp(db);
  std::lock_guard lock(mu_);
  // If another commit came after this one, the stamps differ and the staged value is dropped. That
  // costs the next write a read, never a wrong id.
  if (staged_ && staged_->at == last) known_ = staged_;
  staged_.reset();
}

// Runs in its own transaction, so the id stays used even if the caller's later work fails.
Result<std::int64_t, MemError> next_id_committed(Connection& c, std::string_view key) {
  VIDU_TRY(begin(c));
  auto id = next_id(c, key, 1);
  if (!id.ok()) {
    rollback_quietly(c);
    return id;
  }
  VIDU_TRY(commit_or_rollback(c));
  return id;
}

}  // namespace viduvurar::memory
