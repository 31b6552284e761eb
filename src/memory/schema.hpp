// The memory store's tables, kept as ordinary SQL tables of the database
// that hosts it, and the operations that create, name and check them.
//
// The schema script (kSchemaScript, run on every open; every statement is
// idempotent; its outcome is that of each statement in its own implicit
// transaction, though open tries it as one transaction first, see engine.cpp):
//   memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)
//       "next_region_id", "next_atom_id": the id sequences (both start at 1;
//       an id committed once is never handed out again); "annseg_{field}:{region}"
//       records of persisted sealed segments.
//   memory_regions (id, name UNIQUE, embedding_dim, embedding_metric,
//       model_id, encrypted 0/1, rsk_slot, rsk_gen, created_at, metadata JSONB)
//   memory_edges (src_id, dst_id, kind, weight, evidence_ref; PK src, dst, kind)
//   memory_similarity_policies (region_id, src_id PK, neighbors, max_distance,
//       kinds), index memory_similarity_policies_region (region_id, src_id)
//   memory_similarity_edges (src_id, dst_id; PK), index memory_similarity_edges_dst
//   memory_idempotency (region_id, kind, key_mac, request_mac, atom_id;
//       PK region_id, kind, key_mac), unique index memory_idempotency_atom (atom_id)
//
// Shape tables: every region of one dimension, metric and storage form
// shares "memory_atoms_d{dim}_{metric}[_enc]"; `region_id` tells the regions
// apart. Plaintext layout:
//   id, region_id, kind, embedding VECTOR(dim), payload JSONB, text_content,
//   score, confidence, access_count, immutable, created_at, accessed_at, expires_at
//   indexes {t}_ann (ANN on embedding, metric, filters region_id, kind),
//           {t}_rk (region_id, kind), {t}_jsonb (GIN jsonb_path_ops on payload)
// Sealed layout (encrypted regions): embedding, payload, text_content are
// replaced in place by sealed BLOB, key_slot, key_gen;
//   indexes {t}_rk (region_id, kind), {t}_ri (region_id, id): the cursor index.
// Nothing in the memory store drops a shape table.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "memory/commit_stamp.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/metric.hpp"

namespace viduvurar::memory {

// The schema script, byte for byte.
extern const std::string_view kSchemaScript;

// "memory_atoms_d{dim}_{metric}" with "_enc" for an encrypted region.
std::string atoms_table_name(std::uint16_t dim, Metric metric, bool encrypted);
// The metric of a canonical sealed shape table name, else none (plaintext
// names, signs and leading zeros included).
std::optional<Metric> parse_atoms_table_name(std::string_view name);

// Makes sure the shape table and its indexes exist, on the caller's
// connection and inside its transaction; an existing sealed table must have
// key_slot and key_gen and a sound cursor index; an existing plaintext table
// is accepted as it is.
Result<void, MemError> ensure_shape_table(Connection& c, std::uint16_t dim, Metric metric, bool encrypted);
// Makes sure `{table}_ri` exists and is a plain index on exactly
// (region_id, id) without a predicate.
Result<void, MemError> ensure_atom_cursor_index(Connection& c, std::string_view table);

// The value one memory_meta sequence key was left holding by the last
// commit of a write that reserved ids through it: a write transaction whose
// base is exactly that commit reads the value from here instead of the
// table (any other change of the row is a newer commit, whoever made it).
// A write stages the value it leaves (stage) and, once its COMMIT has
// succeeded, confirms it (confirm): kept only when the database's last
// commit is still that write's, so a write that failed or was overtaken
// leaves nothing behind that a later transaction could trust. For any
// number of threads.
class IdSequenceMemo {
 public:
  explicit IdSequenceMemo(std::string_view key) : key_(key) {}
  IdSequenceMemo(const IdSequenceMemo&) = delete;
  IdSequenceMemo& operator=(const IdSequenceMemo&) = delete;

  const std::string& key() const noexcept { return key_; }
  // The key's value in the base of the connection's write transaction,
  // when known.
  std::optional<std::int64_t> base_value(const Connection& c) const;
  // `next` is the value the connection's write transaction leaves.
  void stage(const Connection& c, std::int64_t next);
  // After the staging write's COMMIT succeeded.
  void confirm(storage::Database& db);

 private:
  struct Known {
    CommitStamp at;
    std::int64_t value = 0;
  };
  const std::string key_;
  mutable std::mutex mu_;
  std::optional<Known> known_;
  std::optional<Known> staged_;
};

// Reserves `count` consecutive ids of the memory_meta sequence `key` and
// returns the first; must run inside the caller's explicit transaction.
Result<std::int64_t, MemError> next_id(Connection& c, std::string_view key, std::int64_t count);
// The same for memo's key, the current value taken from `memo` when it
// knows it; the value left is staged in it (the caller confirms after its
// commit).
Result<std::int64_t, MemError> next_id(Connection& c, IdSequenceMemo& memo, std::int64_t count);
// One id of the sequence in a transaction of its own (BEGIN, next_id,
// COMMIT; ROLLBACK, ignored, when either fails).
Result<std::int64_t, MemError> next_id_committed(Connection& c, std::string_view key);

}  // namespace viduvurar::memory
