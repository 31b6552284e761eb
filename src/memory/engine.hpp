// MemoryEngine: the memory store over one open Database.
//
// Everything the store keeps lives in SQL tables of the database (schema.hpp)
// and in the database's two key stores; the engine itself holds only caches:
// the attached-region registry (lower-cased name -> AttachedRegion), the
// highest-atom-id cache per shape table, and two change hooks registered with
// the database. Engines are shared (Python's Memory and MemoryMaintenance,
// the MCP server, agents) and used from any thread; each operation runs in
// the frame of frame.hpp on an SQL connection of its own: a read, a region
// check, a single remember, a forget, creation and attachment take an idle
// one from the engine's pool (read_connections.hpp), other writes open one.
//
// Open (`open`), in order, on one pooled connection: the schema script
// (parsed once per process; not run where a write transaction begun for it
// sees every table, index and sequence row it makes already there); the
// compatibility check (memory_regions must have `encrypted`); the cursor
// index of every sealed shape table; the hooks; with region keys, the
// region-key sweep and the atom-key recovery (each when its key store file
// exists; a file that cannot be stat'ed for another reason than absence
// fails open); the idempotency sweep in one read snapshot; the similarity
// repair (a write transaction only when needed). The sweep and the repair's
// scans are passed over where the tables they read hold no row, as the
// directory's row counts tell (stored_rows.hpp); the repair still reads and
// checks every region row first.
//
// Hooks: the region hook detaches the handle of a forgotten region; the atom
// hook empties every sealed cache that holds an erased atom. They capture
// only a weak reference to the registry and hand what they remove back to
// the erasing operation's guard, released after its locks.
//
// Locks (database-wide, frame.hpp): the memory-operation lock, then the
// memory write lock, then the transaction manager's writer flag. The
// registry mutex and the max-id cache mutex are held only for a lookup,
// insert or removal, never across SQL, key-store or model work. Nothing here
// waits for another writer: the schema script, region creation and the
// sweep meet one with "a write transaction is already active".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/atoms.hpp"
#include "memory/attached_region.hpp"
#include "memory/edges.hpp"
#include "memory/embedder.hpp"
#include "memory/erasure.hpp"
#include "memory/error.hpp"
#include "memory/eviction.hpp"
#include "memory/frame.hpp"
#include "memory/read_connections.hpp"
#include "memory/recall.hpp"
#include "memory/recall_query.hpp"
#include "memory/recall_state.hpp"
#include "memory/reembed.hpp"
#include "memory/region_row.hpp"
#include "memory/sealed_index.hpp"
#include "memory/similarity.hpp"
#include "memory/secret_text.hpp"
#include "memory/verify.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

class MemoryEngine;

// The attached-region registry, shared with the hooks by weak reference.
struct RegionRegistry {
  std::mutex mu;
  std::unordered_map<std::string, AttachedRegion> regions;
};

// The validated model id: trimmed of Unicode White_Space; "model id must not
// be empty"; "unknown" and "default" in any ASCII case refused as
// placeholders.
Result<std::string, MemError> check_model_id(std::string_view model_id);

// A re-embed mark in phase Repair must name exactly the stored model id,
// dimension and metric ("memory region {} has a repair mark that disagrees
// with its stored provenance"); a Vectors mark passes.
Result<void, MemError> check_repair_mark(const ReembedMark& mark, std::string_view stored_model,
                                         std::uint16_t stored_dim, Metric stored_metric, std::int64_t region_id);

// Charges an opened sealed atom to the row-decoding budget; on refusal the
// text is zeroed over its capacity, the payload wiped, and the read-limit
// error returned.
Result<void, MemError> charge_sealed_read(std::uint64_t kind_length, SecretText& text, sql::JsonValue& payload);

class MemoryEngine : public std::enable_shared_from_this<MemoryEngine> {
 public:
  // Opens the memory store on the database (see the header comment). The
  // database reference is kept for the engine's life.
  static Result<std::shared_ptr<MemoryEngine>, MemError> open(std::shared_ptr<storage::Database> database);
  ~MemoryEngine();
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  const std::shared_ptr<storage::Database>& database() const noexcept { return database_; }
  // A connection for one read, single remember or forget, from the engine's
  // pool of idle ones (read_connections.hpp); other writers open their own.
  Result<ReadConnection, MemError> read_connection() { return read_pool_->take(); }

  // ---- regions -------------------------------------------------------------
  // Creates the region, or attaches it when it exists and matches (dimension,
  // metric, model id, encryption), or returns the registered id when it is
  // attached and matches. The region id.
  Result<std::int64_t, MemError> create_region(std::string_view name, std::shared_ptr<Embedder> embedder);
  // The same for an encrypted region (RegionKeysDisabled without region keys).
  Result<std::int64_t, MemError> create_encrypted_region(std::string_view name, std::shared_ptr<Embedder> embedder);
  Result<std::int64_t, MemError> ensure_region(std::string_view name, std::shared_ptr<Embedder> embedder,
                                               bool encrypted, const CancelTokenRef& token);
  // Attaches a region that exists, taking its encryption from the row.
  // `allow_repair` lets a region whose re-embed mark is in phase Repair in.
  Result<std::int64_t, MemError> attach_existing_region(std::string_view name, std::shared_ptr<Embedder> embedder,
                                                        const CancelTokenRef& token, bool allow_repair);
  // The region's identity without attaching it; none when no region has the name.
  Result<std::optional<RegionIdentity>, MemError> region(std::string_view name);

  // ---- writes (remember.cpp, keyed.cpp) --------------------------------------
  // Stores one atom (embedded first unless it carries a vector) with a
  // "derived_from" edge to each distinct source, which must be live atoms of
  // the region. The new id.
  Result<std::int64_t, MemError> remember(std::string_view region, NewAtom atom,
                                          std::span<const std::int64_t> sources = {},
                                          const std::optional<sql::JsonValue>& evidence_ref = std::nullopt);
  // Stores every atom in one transaction with one embedder call; consecutive
  // ids in input order. An empty list returns at once.
  Result<std::vector<std::int64_t>, MemError> remember_batch(std::string_view region, std::vector<NewAtom> atoms);
  // Stores the atom unless `key` is bound, within the region and the atom's
  // kind, to a live atom: an identical request returns the bound atom
  // (inserted false), a different one fails with IdempotencyConflict.
  Result<RememberOutcome, MemError> remember_if_absent_keyed(
      std::string_view region, NewAtom atom, std::span<const std::int64_t> provenance,
      const std::optional<sql::JsonValue>& evidence_ref, std::string_view key);
  // The same for (atom, key) entries in one transaction; outcomes in input order.
  Result<std::vector<RememberOutcome>, MemError> remember_if_absent_keyed_batch(
      std::string_view region, std::vector<std::pair<NewAtom, std::string>> entries);

  // The atom stored as the sole occupant of `key` (within the region and the
  // atom's kind): an identical request replays, a different one is inserted
  // and the atom the key named before is deleted (its key destroyed on an
  // encrypted region). Outcomes in input order; keys must be distinct.
  Result<RememberOutcome, MemError> remember_replacing_keyed(std::string_view region, NewAtom atom, std::string key);
  Result<std::vector<RememberOutcome>, MemError> remember_replacing_keyed_batch(
      std::string_view region, std::vector<std::pair<NewAtom, std::string>> entries);
  // Replaces a live, mutable atom's payload; false when it already equals it.
  Result<bool, MemError> update_atom_payload(std::string_view region, std::int64_t atom_id,
                                             const sql::JsonValue& payload);

  // ---- forgetting (forget.cpp, verify.cpp, drop_region.cpp) -----------------
  // Forgets the atoms of the region among `ids` with their bindings, edges
  // and similarity rows; immutable atoms are skipped unless `force`. On an
  // encrypted region their keys are destroyed first.
  Result<ErasureReceipt, MemError> forget(std::string_view region, std::span<const std::int64_t> ids, bool force);
  // The erasure core (no immutable filter): rows deleted and keys destroyed.
  Result<std::pair<std::uint64_t, std::vector<SlotErasure>>, MemError> force_delete_atoms(
      std::string_view name, const AttachedRegion& handle, std::span<const std::int64_t> ids,
      const CancelTokenRef& token);
  // Forgets the roots and every atom of the region derived from them
  // ("derived_from", transitively, at most 10000 atoms); an immutable atom in
  // the closure refuses the whole cascade unless `force`.
  Result<ErasureReceipt, MemError> forget_with_dependents(std::string_view region, std::span<const std::int64_t> ids,
                                                          bool force);
  // One attestation per requested id, in request order.
  Result<std::vector<AtomAttestation>, MemError> verify(std::string_view region, std::span<const std::int64_t> ids);
  // Removes the region with all its atoms, edges, similarity and idempotency
  // rows; an encrypted region's keys are destroyed first. A missing region
  // only detaches a handle registered under the name.
  Result<void, MemError> drop_region(std::string_view region);
  // The shape tables that may hold the region's atoms: its own, and the
  // target of an unfinished re-embedding.
  Result<std::vector<std::string>, MemError> drop_region_plan(Connection& c, const RegionRow& row);

  // ---- reads (fetch.cpp, summarize.cpp) -------------------------------------
  // A page of live atoms in ascending id order, charged to the result budget.
  Result<std::vector<AtomHit>, MemError> fetch(std::string_view region, const FetchQuery& query);
  // The same page without the result-budget charge.
  Result<std::vector<AtomHit>, MemError> build_fetch_query(std::string_view region, const FetchQuery& query);
  // The newest live atom of the kind.
  Result<std::optional<AtomHit>, MemError> fetch_last(std::string_view region, std::string_view kind);
  // One entry per requested id (unique), none for an absent, foreign or expired atom.
  Result<std::vector<std::optional<AtomHit>>, MemError> fetch_by_ids(std::string_view region,
                                                                    std::span<const std::int64_t> ids);
  // One atom by id; none when absent, foreign, expired or (sealed) unopenable.
  Result<std::optional<AtomHit>, MemError> fetch_one(std::string_view region, std::int64_t atom_id);
  // The best `k` live atoms of `kinds` by the number their payload holds
  // under `key` (fetch_ranked.cpp): each kind, in the order given, read in
  // ascending id order, at most `per_kind_limit` atoms of it; an atom whose
  // payload is not an object, or whose member is absent, not a number or not
  // finite, counts 0; ranked as rank_by_number (number_rank.hpp). A
  // plaintext region's rows are read as id, payload, text and expiry, the
  // number taken from the stored payload bytes without decoding the rest,
  // into the handle's ranked-read entry (ranked_cache.hpp), which later
  // reads rank from while the atom table is unchanged, reading only the
  // rows of inserts it was told of; inside a read-budget scope the rows are
  // read each time. An encrypted region's atoms are
  // taken from its sealed ANN cache entry (made as a recall makes it when
  // the slot holds none usable) and the rows above the entry's index, so
  // that only those rows are opened; without a current entry every row of
  // the kinds is opened. Every atom read is charged to the row-decoding
  // budget, the ones returned to the result budget.
  Result<std::vector<RankedAtom>, MemError> top_by_payload_number(std::string_view region,
                                                                  std::span<const std::string_view> kinds,
                                                                  std::string_view key, std::uint64_t k,
                                                                  std::uint64_t per_kind_limit);
  // One page (at most `limit` kinds, 1..4096) of the per-kind digest of the
  // region's live atoms created after `since`.
  Result<SummaryPage, MemError> summarize(std::string_view region, std::int64_t since,
                                          const std::optional<std::string>& after_kind, std::uint64_t limit);

  // ---- handles -------------------------------------------------------------
  // A copy of the registered handle of the lower-cased name; RegionNotFound
  // or RegionNotAttached when none is registered.
  Result<AttachedRegion, MemError> attached_region(std::string_view name);
  // Proves on the operation's connection that the stored region is still the
  // one the handle describes (see the errors in engine.cpp).
  Result<void, MemError> validate_region(Connection& c, const AttachedRegion& handle, std::string_view name,
                                         bool allow_repair);
  // Removes the name's handle (only while it has `region_id` when
  // `only_if_same`), its sealed cache emptied; none when nothing was removed.
  std::shared_ptr<DetachedRegion> detach_region(std::string_view name, bool only_if_same, std::int64_t region_id);
  // After a RegionNotFound error: detaches the handle if it still has
  // `region_id`, deferring its release to the guard. Other errors: nothing.
  void detach_if_vanished(std::string_view name, std::int64_t region_id, const MemError& error,
                          OperationGuard& guard);
  // The preparation of an operation that calls out (embeds) before it
  // writes: tests the token, validates the handle under the operation lock
  // on a fresh connection (a vanished region detaches it), registers a use
  // of the region, releases the lock, tests the token again. `validated_at`,
  // when given, receives a commit no newer than the state the validation
  // read (read before it).
  Result<storage::RegionUseGuard, MemError> preflight_region(std::string_view name, const AttachedRegion& handle,
                                                             const CancelTokenRef& token,
                                                             CommitStamp* validated_at = nullptr);
  // validate_region on the connection's write transaction, which a plaintext
  // handle passes without a statement when the transaction started from the
  // commit `validated_at` names: the region row is then the one the
  // preflight read. An encrypted handle is always validated in full (its
  // region key lives outside the data file).
  Result<void, MemError> validate_region_for_write(Connection& c, const AttachedRegion& handle,
                                                   std::string_view name, const CommitStamp& validated_at);

  // The highest atom id of the region in the shape table (0 when none or the
  // table does not exist), from a per-table cache trusted while the commit
  // counter has not moved.
  Result<std::int64_t, MemError> max_atom_id(Connection& c, std::string_view table, std::int64_t region_id,
                                             const CancelTokenRef& token);

  // Tombstones every Live region key that no encrypted region row claims at
  // its generation. Runs under the memory-operation lock.
  Result<void, MemError> recover_region_keys();
  // The atom key store, the persisted sealed segments and the encrypted
  // shape tables brought back into agreement (orphan keys erased, untrusted
  // segments removed, rows whose key is gone deleted).
  Result<void, MemError> recover_atom_keys();
  // Similarity policies whose source is gone and recorded similarity edges
  // whose target is gone removed, in one write transaction (none if no such).
  Result<void, MemError> repair_similarity();

  // ---- recall (recall.cpp, mmr_select.cpp, sealed_*.cpp) ---------------------
  // Ranked hits of the region for the request (see recall.hpp), charged to
  // the result budget; the returned atoms are recorded as accessed.
  Result<std::vector<AtomHit>, MemError> recall(std::string_view region, RecallQuery query);
  // recall's hits and the live edges among them (at most `edge_limit`).
  Result<RecallProfile, MemError> profile(std::string_view region, RecallQuery query, std::uint64_t edge_limit);
  // recall of query.k fused candidates, then `mmr.k` of them by maximal
  // marginal relevance over their stored embeddings (cosine regions).
  Result<std::vector<AtomHit>, MemError> recall_mmr(std::string_view region, RecallQuery query, MmrRequest mmr);
  // The limits recall_mmr would check, without embedding or reading atoms.
  Result<void, MemError> preflight_mmr(std::string_view region, std::uint64_t fetch_k, std::uint64_t k);
  // The pipeline behind every recall; `rerank` consults the reranker slot,
  // `record_access` records the hits. Hits are not charged to the result budget.
  // `pool` Nearest: the caller reads only the hits' ids and distances
  // (recall_query.hpp, "Nearest pools").
  Result<std::vector<AtomHit>, MemError> run_recall(std::string_view region, RecallQuery query, bool rerank,
                                                    bool record_access, std::optional<MmrRequest> mmr,
                                                    const CancelTokenRef& token, RecallPool pool = RecallPool::Full);
  // The reranker used by recalls that rerank; the constant is checked when used.
  void set_reranker(std::shared_ptr<Reranker> reranker, RerankStrategy strategy, float rrf_k);
  void clear_reranker();
  RecallState& recall_state() noexcept { return *recall_; }
  // Where the region's nearest-neighbour cache came from, when it holds a
  // current entry: the sealed cache of an encrypted region, the SQL ANN cache
  // of a plaintext region's shape table.
  Result<std::optional<SealedAnnSource>, MemError> ann_cache_status(std::string_view region);

  // ---- links (links.cpp, edge_listing.cpp) -----------------------------------
  // Creates src->dst of the kind, or replaces its weight and evidence.
  Result<void, MemError> link(std::string_view region, std::int64_t src, std::int64_t dst, float weight,
                              EdgeKind kind, const std::optional<sql::JsonValue>& evidence = std::nullopt);
  // Deletes that edge; whether one was there.
  Result<bool, MemError> unlink(std::string_view region, std::int64_t src, std::int64_t dst, EdgeKind kind);
  // The region's live edges passing the filters, in listing order.
  Result<std::vector<MemoryEdge>, MemError> fetch_edges(std::string_view region, const EdgeQuery& query);
  // A page of at most `limit` edges and the cursor after it when more follow.
  Result<EdgePage, MemError> fetch_edge_page(std::string_view region, std::optional<std::int64_t> src,
                                             std::optional<std::int64_t> dst, std::optional<EdgeKind> kind,
                                             std::optional<EdgeCursor> after, std::uint64_t limit);
  // (src, dst) of the derived_from edges leaving `ids`; at most 10001.
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>, MemError> fetch_edge_keys(
      std::string_view region, std::span<const std::int64_t> ids);

  // ---- evolution (evolve.cpp, similarity.cpp) ---------------------------------
  // Reweaves the atom's managed similar_to edges to its nearest neighbours
  // (at most `neighbors`, within `max_distance`), stores its similarity
  // policy and rewrites its importance from its access count and age.
  Result<EvolveOutcome, MemError> evolve(std::string_view region, std::int64_t atom_id, std::uint64_t neighbors,
                                         float max_distance);

  // ---- eviction (eviction.cpp) -------------------------------------------------
  // Forgets every atom of the region the policy selects (eviction.hpp); how many.
  Result<std::uint64_t, MemError> evict(std::string_view region, const EvictionPolicy& policy);

  // ---- re-embedding (reembed.cpp, similarity_rebuild.cpp) ---------------------
  // Recomputes every atom's vector with `embedder` from its text, moving rows
  // to the new shape table when the dimension or metric changes, then
  // rebuilds the similar_to web; resumable after any stop (the re-embed mark).
  Result<ReembedReport, MemError> reembed_region(std::string_view region, std::shared_ptr<Embedder> embedder);
  // Rewoven webs of every similarity policy of the (lower-cased) region over
  // its current vectors; the caller holds both memory locks (`guard`).
  Result<ReweaveCounts, MemError> rebuild_similarity(std::string_view name, const CancelTokenRef& token,
                                                     OperationGuard& guard);

  // The registry, for the recall and maintenance layers.
  const std::shared_ptr<RegionRegistry>& registry() const noexcept { return registry_; }

 private:
  class RegionHook;
  class AtomHook;
  struct MaxIdEntry {
    std::uint64_t counter = 0;
    std::unordered_map<std::int64_t, std::int64_t> maxima;
  };
  struct RegisteredCheck {
    bool attached = false;
    std::int64_t region_id = 0;
    bool stale = false;
  };

  explicit MemoryEngine(std::shared_ptr<storage::Database> database);

  // The common preamble of ensure_region and attach_existing_region up to
  // the region row; holds the guard and the connection for the caller.
  struct Preamble {
    std::string name;
    std::uint16_t dim = 0;
    Metric metric = Metric::Cosine;
    std::string model_id;
  };
  Result<Preamble, MemError> region_preamble(std::string_view name, const Embedder& embedder,
                                             const CancelTokenRef& token);
  Result<RegisteredCheck, MemError> check_registered_region(std::string_view name, const RegionRow& row,
                                                            const Preamble& request, bool encrypted);
  // The rest of ensure_region / attach once the row is known (steps 10.2 on).
  Result<std::int64_t, MemError> attach_row(Connection& c, OperationGuard& guard, const Preamble& request,
                                            const RegionRow& row, std::shared_ptr<Embedder>& embedder,
                                            bool encrypted, const CancelTokenRef& token);
  std::int64_t register_region(OperationGuard& guard, const Preamble& request, std::int64_t region_id,
                               std::int64_t max_atom_id, std::optional<RegionContentKey> key,
                               std::shared_ptr<Embedder> embedder);
  Result<std::int64_t, MemError> insert_plain_region(Connection& c, const Preamble& request);

  // Encrypted regions' content keys (region_keys.cpp).
  Result<std::pair<std::int64_t, RegionContentKey>, MemError> insert_encrypted_region(Connection& c,
                                                                                      OperationGuard& guard,
                                                                                      const Preamble& request);
  Result<storage::SlotRecord, MemError> check_region_key(std::string_view name, const RegionRow& row);
  Result<RegionContentKey, MemError> open_region_key(std::string_view name, const RegionRow& row);

  // The page loop of reembed_region (reembed.cpp): holds `guard` on entry,
  // gives it up around each embedder call; held again on success, released
  // on failure.
  Result<void, MemError> reembed_vectors(ReembedRun& run, std::optional<OperationGuard>& guard, Connection& c,
                                         const CancelTokenRef& token);

  // The idempotency sweep of open.
  Result<void, MemError> sweep_idempotency(Connection& c);
  // The closure of forget_with_dependents as an IN list, or none.
  Result<std::optional<std::string>, MemError> collect_dependent_closure(Connection& c, const AttachedRegion& handle,
                                                                        std::string_view name,
                                                                        std::span<const std::int64_t> roots,
                                                                        const CancelTokenRef& token, bool force);

  std::shared_ptr<storage::Database> database_;
  std::shared_ptr<RegionRegistry> registry_;
  std::shared_ptr<RegionHook> region_hook_;
  std::shared_ptr<AtomHook> atom_hook_;
  std::unique_ptr<RecallState> recall_ = std::make_unique<RecallState>();
  std::shared_ptr<ReadConnectionPool> read_pool_;
  std::mutex max_id_mu_;
  std::unordered_map<std::string, MaxIdEntry> max_id_cache_;
  // next_atom_id as the last remember or remember_batch left it.
  IdSequenceMemo atom_ids_{"next_atom_id"};
};

// fetch with `kind`, an optional payload filter and `limit`, ascending, from the start.
Result<std::vector<AtomHit>, MemError> fetch_by_kind(MemoryEngine& engine, std::string_view region,
                                                     std::string_view kind,
                                                     const std::optional<sql::JsonValue>& payload_filter,
                                                     std::uint64_t limit);

// Deletes the idempotency rows of (region id, stale atom ids) groups in one
// transaction on the connection.
Result<void, MemError> purge_stale_idempotency(Connection& c,
                                               std::span<const std::pair<std::int64_t, std::vector<std::int64_t>>> groups);

}  // namespace viduvurar::memory
