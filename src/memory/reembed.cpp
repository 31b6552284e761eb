// Re-embedding a region: every atom's vector recomputed from its text with
// a new embedder, ids kept, rows moved to the new shape table when the
// dimension or metric changes, then the similar_to web rebuilt.
//
// Vectors phase (operation lock, given up around every embedder call): the
// mark written (vectors, done_through = the cursor); a scan refusing atoms
// without text; pages of 256 atoms by id, each embedded unlocked, then
// checked against the region row and the mark re-read under the lock, and
// written with the mark's progress in one transaction. The finalisation
// stores the new provenance and the repair mark in one statement.
// Repair phase: the region attached with the new embedder, a plaintext
// region's persisted ANN segment rebuilt (best effort), then under both
// locks the web rebuilt and the mark cleared. A stop anywhere leaves a mark
// from which the same call resumes; a fresh run that committed no page puts
// the prior metadata back.
#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "memory/engine.hpp"
#include "memory/erasure.hpp"
#include "memory/reembed_mark.hpp"
#include "memory/region_row.hpp"
#include "memory/sealed_atom.hpp"
#include "memory/sealed_scan.hpp"
#include "memory/writes.hpp"
#include "sql/connection/ann_methods.hpp"
#include "storage/crypto/sealed_blob.hpp"

namespace viduvurar::memory {

// What the page loop needs of the operation.
struct ReembedRun {
  std::string name;
  RegionRow row;
  // Set only when the region row says encrypted, so the rest of the run takes its presence as the
  // choice between the sealed and the plaintext path.
  std::optional<RegionContentKey> key;
  std::shared_ptr<Embedder> embedder;
  std::uint16_t new_dim = 0;
  Metric new_metric = Metric::Cosine;
  std::string new_model;
  std::string old_table;
  std::string new_table;
  bool tables_differ = false;
  // Exclusive lower bound for the next page: rows with a greater id are still to be read. It
  // starts at 0, or at the stored mark's done_through when a run is resumed.
  std::int64_t cursor = 0;
  // The mark as this run last committed it. It is compared with the stored one after each embedder
  // call, so it must change only once a page's transaction has gone through.
  ReembedMark mark;
  std::uint64_t atoms_migrated = 0;
  bool committed_page = false;
};

namespace {

constexpr std::size_t kReembedPage = 256;

struct ReembedEntry {
  std::int64_t id = 0;
  SecretText text;
  SecretText payload;  // encrypted regions: the opened payload as compact JSON
  bool has_payload = false;
  ReembedEntry() = default;
  // Declaring the moves removes the copies, so growing the entries vector cannot leave a second
  // copy of the plaintext behind. They have to be spelled out because the destructor below would
  // otherwise suppress them.
  ReembedEntry(ReembedEntry&&) noexcept = default;
  ReembedEntry& operator=(ReembedEntry&&) noexcept = default;
  ~ReembedEntry() {
    wipe(text);
    wipe(payload);
  }
};

// any_row and entries answer different questions. A page can hold rows and still yield no entries,
// when every row lacks text or has an unusable key, so callers must end their paging on any_row
// and never on an empty entries list.
struct ReembedPage {
  std::vector<ReembedEntry> entries;
  bool any_row = false;
  std::int64_t last_id = 0;
  std::uint64_t without_text = 0;
};

// Reads up to one page of rows with ids above `after`, in id order. A null wrap_key selects the
// plaintext columns; otherwise each sealed blob is opened with its atom's own key. Both the
// refusing scan and the page loop go through here, so they agree on what counts as an atom without
// text.
Result<ReembedPage, MemError> read_reembed_page(storage::Database& db, Connection& c, std::string_view table,
                                                std::int64_t region_id, const SecretKey32* wrap_key,
                                                std::int64_t after, const CancelTokenRef& token) {
  VIDU_TRY(check_cancel(token));
  ReembedPage page;
  const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::integer(after)};
  if (!wrap_key) {
    const QueryResult rows = VIDU_TRY(query(
        c,
        fmt::format("SELECT id, text_content FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT {}", table,
                    kReembedPage),
        params));
    for (const std::vector<sql::Value>& row : rows.rows) {
      VIDU_TRY(check_cancel(token));
      const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
      page.any_row = true;
      page.last_id = id;
      // Empty text is treated like null: there is nothing to embed, so the row is counted and not
      // returned. A value of some other type is an error, since counting it would report a damaged
      // row as a merely missing text.
      if (row.at(1).tag() == sql::ValueTag::Text && !row.at(1).as_text().empty()) {
        ReembedEntry entry;
        entry.id = id;
        entry.text.assign(row.at(1).as_text());
        page.entries.push_back(std::move(entry));
      } else if (row.at(1).is_null() || row.at(1).tag() == sql::ValueTag::Text) {
        ++page.without_text;
      } else {
        return Err{MemError::msg("stored text has unexpected type: {}", sql::debug_string(row.at(1)))};
      }
    }
    return page;
  }
  const QueryResult rows = VIDU_TRY(query(
      c,
      fmt::format("SELECT id, sealed, key_slot, key_gen FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT {}",
                  table, kReembedPage),
      params));
  const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows.rows, 2, 3));
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const std::vector<sql::Value>& row = rows.rows[i];
    page.any_row = true;
    // Set before the skips below, because the caller pages on from last_id. If a page of 256
    // unusable keys left it at 0, the next read would begin at the start again and the loop would
    // not end.
    page.last_id = VIDU_TRY(expect_integer(row.at(0)));
    // A row whose key is not usable cannot be opened. It is passed over without being counted as
    // lacking text, so it does not make the scan refuse the region.
    if (!keys[i].usable) continue;
    VIDU_TRY(check_cancel(token));
    const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row.at(1)));
    OpenedAtom opened =
        VIDU_TRY(open_sealed_atom(*wrap_key, keys[i].wrapped, static_cast<std::uint64_t>(page.last_id), blob));
    if (opened.text.empty()) {
      ++page.without_text;
      continue;
    }
    ReembedEntry entry;
    entry.id = page.last_id;
    entry.text = std::move(opened.text);
    // The payload is carried as text because resealing needs it next to the new vector; the
    // intermediate string is wiped once it has been copied into the entry.
    std::string rendered = render_payload(opened.payload);
    entry.payload.assign(rendered);
    wipe(rendered);
    entry.has_payload = true;
    page.entries.push_back(std::move(entry));
  }
  return page;
}

// Walks the whole table with no embedder call and returns how many atoms have no text. For 600
// atoms the pages hold 256, 256 and 88 rows, and a fourth, empty read ends the loop. In an
// encrypted region this opens every atom with a usable key, and each page's plaintext is wiped as
// the page goes out of scope.
Result<std::uint64_t, MemError> reembed_scan(storage::Database& db, Connection& c, std::string_view table,
                                             std::int64_t region_id, const SecretKey32* wrap_key,
                                             const CancelTokenRef& token) {
  std::uint64_t without_text = 0;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    const ReembedPage page = VIDU_TRY(read_reembed_page(db, c, table, region_id, wrap_key, after, token));
    if (!page.any_row) return without_text;
    without_text += page.without_text;
    after = page.last_id;
  }
}

// The atoms of the page whose key slot is usable: id -> wrapped key.
Result<std::unordered_map<std::int64_t, storage::WrappedKey>, MemError> load_page_atom_keys(
    storage::Database& db, Connection& c, std::string_view table, std::int64_t region_id,
    std::span<const std::int64_t> ids) {
  // Runs inside the page's write transaction, after the lock was given up and taken again, so it
  // sees keys as they are now and not as they were when the page was read. An id missing from the
  // result tells write_entry to skip that atom. The id list is never empty here, since the caller
  // skips pages without entries.
  const sql::Value params[] = {sql::Value::integer(region_id)};
  const QueryResult rows = VIDU_TRY(query(
      c, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})", table,
                     format_id_list(ids)),
      params));
  const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows.rows, 1, 2));
  std::unordered_map<std::int64_t, storage::WrappedKey> out;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (!keys[i].usable) continue;
    const std::int64_t id = VIDU_TRY(expect_integer(rows.rows[i].at(0)));
    out[id] = keys[i].wrapped;
  }
  return out;
}

// The atom sealed again under its own key (fresh IV).
Result<std::vector<std::uint8_t>, MemError> reseal_atom(const SecretKey32& wrap_key,
                                                        const storage::WrappedKey& wrapped, std::int64_t atom_id,
                                                        std::span<const float> vector, std::string_view text,
                                                        std::string_view payload) {
  auto atom_key = storage::unwrap_key32(wrap_key, wrapped);
  if (!atom_key.ok()) return Err{MemError(std::move(atom_key).error())};
  storage::ContentKeys keys = storage::derive_rck_subkeys(*atom_key);
  // Only the derived subkeys are needed from here on, so the unwrapped key is cleared at once. The
  // inner block below likewise ends the encoded plaintext's life as soon as it has been sealed.
  atom_key->clear();
  std::vector<std::uint8_t> blob;
  {
    const SecretByteVector plaintext = encode_sealed_atom(vector, text, payload);
    blob = storage::seal(keys, static_cast<std::uint64_t>(atom_id), plaintext);
  }
  storage::zeroize_key64(keys);
  return blob;
}

// Tells whether the region is still the one this run began with. The row is looked up by name, so
// comparing the id catches a region dropped and created again under the same name, and the slot
// and generation catch a changed region key.
bool same_row(const RegionRow& a, const RegionRow& b) {
  return a.embedding_dim == b.embedding_dim && a.encrypted == b.encrypted && a.id == b.id &&
         a.embedding_metric == b.embedding_metric && a.model_id == b.model_id && a.rsk_slot == b.rsk_slot &&
         a.rsk_gen == b.rsk_gen;
}

void wipe_vectors(EmbeddingVectors& vectors) {
  for (std::vector<float>& v : vectors) secure_zero(v.data(), v.capacity() * sizeof(float));
}

// Writes one entry of a page inside its transaction.
Result<void, MemError> write_entry(Connection& c, const ReembedRun& run, const ReembedEntry& entry,
                                   std::span<const float> vector,
                                   const std::unordered_map<std::int64_t, storage::WrappedKey>& keys) {
  const sql::Value id = sql::Value::integer(entry.id);
  const bool sealed = run.key.has_value();
  std::vector<std::uint8_t> blob;
  if (sealed) {
    auto key = keys.find(entry.id);
    // The atom had a usable key when the page was read but has none now, or its row has gone.
    // Skipping it counts as success, so one removed atom does not fail the rest of the page.
    if (key == keys.end()) return {};
    if (!entry.has_payload) return Err{MemError::msg("sealed atom {} is missing its opened payload", entry.id)};
    blob = VIDU_TRY(reseal_atom(*run.key->atom_wrap_key, key->second, entry.id, vector, entry.text, entry.payload));
  }
  const sql::Value fresh = sealed ? sql::Value::blob(blob) : sql::Value::vector(vector);
  // With dimension, metric and encryption unchanged, both table names are equal and the row is
  // updated in place. Done and pending rows then share one table, and only the cursor tells them
  // apart.
  if (!run.tables_differ) {
    const sql::Value params[] = {fresh, id};
    VIDU_TRY(execute(c, fmt::format("UPDATE {} SET {} = $1 WHERE id = $2", run.old_table, sealed ? "sealed" : "embedding"),
                     params));
    return {};
  }
  const sql::Value one[] = {id};
  // Both lists select eleven columns and begin with region_id and kind; the parameter layout below
  // relies on that count and order. A sealed row keeps its key_slot and key_gen because the blob
  // was sealed again under that same atom key.
  const std::string columns = sealed ? "region_id, kind, key_slot, key_gen, score, confidence, access_count, "
                                       "immutable, created_at, accessed_at, expires_at"
                                     : "region_id, kind, payload, text_content, score, confidence, access_count, "
                                       "immutable, created_at, accessed_at, expires_at";
  const QueryResult rows =
      VIDU_TRY(query(c, fmt::format("SELECT {} FROM {} WHERE id = $1", columns, run.old_table), one));
  // The row has left the old table since the page was read, so there is nothing to move. Inserting
  // from the page's copy would bring a deleted atom back.
  if (rows.rows.empty()) return {};
  const std::vector<sql::Value>& old = rows.rows[0];
  if (old.size() < 11) return Err{MemError::message("unexpected re-embed row shape")};
  // id, the copied values with the new vector or blob in fourth place, all eleven selected values kept.
  std::vector<sql::Value> params;
  params.reserve(13);
  params.push_back(id);
  params.push_back(old[0]);
  params.push_back(old[1]);
  params.push_back(fresh);
  // Thirteen parameters result: id, old[0], old[1], the new value, then old[2] to old[10]. So $5
  // is payload in a plaintext region or key_slot in a sealed one, and $13 is expires_at in both. A
  // column added to one list must be added to the select, the insert and this bound together.
  for (std::size_t i = 2; i < 11; ++i) params.push_back(old[i]);
  const std::string insert_columns =
      sealed ? "id, region_id, kind, sealed, key_slot, key_gen, score, confidence, access_count, immutable, "
               "created_at, accessed_at, expires_at"
             : "id, region_id, kind, embedding, payload, text_content, score, confidence, access_count, immutable, "
               "created_at, accessed_at, expires_at";
  VIDU_TRY(execute(c,
                   fmt::format("INSERT INTO {} ({}) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)",
                               run.new_table, insert_columns),
                   params));
  // Shares the caller's transaction with the insert, so after a commit or a rollback the atom is
  // in exactly one of the two tables.
  VIDU_TRY(execute(c, fmt::format("DELETE FROM {} WHERE id = $1", run.old_table), one));
  return {};
}

}  // namespace

// The page loop. Holds `guard` on entry; gives it up around every embedder
// call; on success holds it again, on failure has let it go.
Result<void, MemError> MemoryEngine::reembed_vectors(ReembedRun& run, std::optional<OperationGuard>& guard,
                                                     Connection& c, const CancelTokenRef& token) {
  const SecretKey32* wrap_key = run.key ? run.key->atom_wrap_key.get() : nullptr;
  // Gives the lock up; a cancellation seen by a statement is reported as
  // the cancellation itself.
  auto fail = [&](MemError e) -> Result<void, MemError> {
    guard.reset();
    if (e.is_interrupted()) return Err{MemError::interrupted()};
    return Err{std::move(e)};
  };
  for (;;) {
    if (is_cancelled(token)) return fail(MemError::interrupted());
    auto read = read_reembed_page(*database_, c, run.old_table, run.row.id, wrap_key, run.cursor, token);
    if (!read.ok()) return fail(std::move(read).error());
    ReembedPage page = std::move(read).value();
    if (!page.any_row) break;
    // Moves on before the empty check, so a page with rows but no entries is stepped over without
    // calling the embedder or writing a mark.
    run.cursor = page.last_id;
    if (page.entries.empty()) continue;
    std::vector<std::string> texts;
    texts.reserve(page.entries.size());
    std::vector<std::int64_t> ids;
    for (const ReembedEntry& entry : page.entries) {
      // The embedder takes plain strings, which do not wipe themselves the way the entries do.
      // Each way out from here on therefore has to go through wipe_texts.
      texts.emplace_back(entry.text.begin(), entry.text.end());
      ids.push_back(entry.id);
    }
    const auto wipe_texts = [&] {
      for (std::string& t : texts) wipe(t);
    };
    if (is_cancelled(token)) {
      wipe_texts();
      return fail(MemError::interrupted());
    }
    for (std::int64_t id : ids) {
      if (id < 0) {
        wipe_texts();
        return fail(MemError::msg("atom id {} cannot name an atom key", id));
      }
    }
    std::optional<storage::AtomUseGuard> pinned;
    // Taken while the lock is still held and kept until the page has been committed, so that the
    // atoms' uses stay registered throughout the unlocked embedder call. On a failure it is
    // released when the function returns.
    if (run.key) pinned.emplace(database_->acquire_atom_uses(std::vector<std::uint64_t>(ids.begin(), ids.end())));
    guard.reset();
    auto embedded = run.embedder->embed_with_cancel(texts, token);
    wipe_texts();
    guard.emplace(database_);
    // Everything read before the unlock may be stale, so the region and the mark are checked first
    // and the embedder's own result only afterwards. A dropped or changed region is thus reported
    // as such even when the embedder failed too.
    auto vectors_or = [&]() -> Result<EmbeddingVectors, MemError> {
      const std::optional<RegionRow> now = VIDU_TRY(find_region_row(c, run.name));
      if (!now) return Err{MemError::region_not_found(run.name)};
      if (!same_row(*now, run.row)) {
        return Err{MemError::msg("region '{}' changed while its re-embedder was running; retry reembed_region",
                                 run.name)};
      }
      if (run.key) VIDU_TRY(check_region_key(run.name, *now));
      const std::optional<ReembedMark> stored = VIDU_TRY(read_reembed_mark(c, run.row.id));
      // Detects another run's progress. If this run's mark says 256 and the stored one now says
      // 512, those atoms have been handled elsewhere, and writing this page would set the mark
      // back.
      if (!stored || !reembed_mark_eq(*stored, run.mark)) {
        return Err{MemError::msg("region '{}' advanced while its re-embedder was running; retry reembed_region",
                                 run.name)};
      }
      if (!embedded.ok()) return Err{embed_failure(std::move(embedded).error())};
      VIDU_TRY(check_cancel(token));
      EmbeddingVectors vectors = std::move(embedded).value();
      // Vectors are matched to entries by position alone, so a count that differs would put a
      // vector on the wrong atom or read past the end.
      if (vectors.size() != page.entries.size()) {
        const std::size_t got = vectors.size();
        wipe_vectors(vectors);
        return Err{MemError::msg("embedder returned {} vectors for {} atoms", got, page.entries.size())};
      }
      for (const std::vector<float>& v : vectors) {
        auto checked = check_embedding(run.name, run.new_dim, v, "re-embedded");
        if (!checked.ok()) {
          wipe_vectors(vectors);
          return Err{std::move(checked).error()};
        }
      }
      return vectors;
    }();
    if (!vectors_or.ok()) {
      // Covers the failures that come before the vectors were moved out of `embedded`. Later
      // failures wipe the moved vectors themselves, and here only an emptied result is left.
      if (embedded.ok()) wipe_vectors(embedded.value());
      return fail(std::move(vectors_or).error());
    }
    EmbeddingVectors vectors = std::move(vectors_or).value();
    // done_through is the last entry's id, which can lie below run.cursor when the page ended in
    // rows with unusable keys. With entries up to 250 and a last row of 256, a resumed run reads
    // 251 to 256 again and skips them again.
    ReembedMark progress{run.new_model, run.new_dim, std::string(metric_name(run.new_metric)),
                         page.entries.back().id, ReembedPhase::Vectors};
    auto written = [&]() -> Result<void, MemError> {
      VIDU_TRY(begin(c));
      auto body = [&]() -> Result<void, MemError> {
        std::unordered_map<std::int64_t, storage::WrappedKey> keys;
        if (run.key) keys = VIDU_TRY(load_page_atom_keys(*database_, c, run.old_table, run.row.id, ids));
        for (std::size_t i = 0; i < page.entries.size(); ++i) {
          VIDU_TRY(check_cancel(token));
          VIDU_TRY(write_entry(c, run, page.entries[i], vectors[i], keys));
        }
        for (auto& [id, key] : keys) secure_zero(key.data(), key.size());
        VIDU_TRY(check_cancel(token));
        // The mark must be in the same transaction as the rows. Were it committed first, a stop in
        // between would make a resumed run pass over atoms that still hold old vectors.
        VIDU_TRY(write_reembed_mark(c, run.row.id, progress));
        VIDU_TRY(check_cancel(token));
        return {};
      }();
      if (!body.ok()) {
        rollback_quietly(c);
        return body;
      }
      return commit(c);
    }();
    wipe_vectors(vectors);
    if (!written.ok()) return fail(std::move(written).error());
    run.atoms_migrated += page.entries.size();
    // Follows the commit, because the next page compares this value with the stored mark; setting
    // it earlier would make a failed write look like progress.
    run.mark = progress;
    run.committed_page = true;
    pinned.reset();
    if (is_cancelled(token)) return fail(MemError::interrupted());
  }
  if (is_cancelled(token)) return fail(MemError::interrupted());
  // The persisted sealed segment indexes the old vectors.
  if (run.key) {
    // The guard can be dereferenced here: the loop is left only after a read made under the lock,
    // and the lock is given up later in the loop than that read.
    auto discarded = discard_sealed_ann_segment(*database_, c, run.row.id, run.old_table, *guard);
    if (!discarded.ok()) return fail(std::move(discarded).error());
  }
  return {};
}

// `expected` carries the outcome of the vectors phase. It stays empty when the region already has
// the target provenance and no mark, and the report is returned as it is. It takes the standing
// mark when only the repair is left, and a new repair mark once all pages are converted. The
// embedder is dereferenced at once, so it must not be null.
Result<ReembedReport, MemError> MemoryEngine::reembed_region(std::string_view region,
                                                             std::shared_ptr<Embedder> embedder) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  ReembedRun run;
  run.name = lower_name(region);
  const std::uint64_t dim = embedder->dim();
  if (dim == 0) return Err{MemError::message("embedding dimension must be at least 1, got 0")};
  // Checked before the narrowing below, where 65536 would turn into 0.
  if (dim > 65535) return Err{MemError::msg("embedding dimension must be between 1 and {}, got {}", 65535, dim)};
  run.new_dim = static_cast<std::uint16_t>(dim);
  run.new_metric = embedder->metric();
  run.new_model = VIDU_TRY(check_model_id(embedder->model_id()));
  run.embedder = embedder;
  ReembedReport report;
  report.model_id = run.new_model;
  const std::string new_metric_name(metric_name(run.new_metric));

  // Vectors phase.
  std::optional<ReembedMark> expected;
  {
    // Optional, so that reembed_vectors can give the lock up and take it again through the same
    // object, and so that it can be released before the repair phase.
    std::optional<OperationGuard> guard(std::in_place, database_);
    ConnectionPtr c = VIDU_TRY(open_connection(database_));
    // Declared outside the lambda so that the listener results outlive it and are dropped only
    // after the lock and the connection have been released.
    std::vector<storage::ListenerResult> notified;
    auto vectors = [&]() -> Result<bool, MemError> {
      const std::optional<RegionRow> row = VIDU_TRY(find_region_row(*c, run.name));
      if (!row) return Err{MemError::region_not_found(run.name)};
      run.row = *row;
      if (database_->region_in_use(static_cast<std::uint64_t>(row->id))) {
        return Err{MemError(storage::StorageError::region_in_use(static_cast<std::uint64_t>(row->id)))};
      }
      const std::optional<ReembedMark> standing = VIDU_TRY(read_reembed_mark(*c, row->id));
      const std::string stored_metric(metric_name(row->embedding_metric));
      // A repair mark names the provenance the region should already have. If the two differ,
      // there is no telling which embedder made the stored vectors, so the call stops without
      // touching them.
      if (standing && standing->phase == ReembedPhase::Repair &&
          (standing->to_model != row->model_id || standing->to_dim != row->embedding_dim ||
           standing->to_metric != stored_metric)) {
        return Err{MemError::msg("memory region {} has a repair mark that disagrees with its stored provenance",
                                 row->id)};
      }
      if (row->embedding_dim == run.new_dim && row->embedding_metric == run.new_metric &&
          row->model_id == run.new_model) {
        if (!standing) return false;
        if (standing->phase == ReembedPhase::Vectors) {
          return Err{MemError::msg(
              "memory region {} has a vectors-phase re-embed mark but already records its target provenance",
              row->id)};
        }
        // The vectors are already converted and only the repair is owed. Keeping the standing mark
        // lets the later comparison confirm that it is still the same repair.
        expected = standing;
        return false;
      }
      run.old_table = atoms_table_name(row->embedding_dim, row->embedding_metric, row->encrypted);
      run.new_table = atoms_table_name(run.new_dim, run.new_metric, row->encrypted);
      run.tables_differ = run.old_table != run.new_table;
      bool resumed = false;
      // Only a vectors-phase mark ties the caller to its target, since the region then holds
      // vectors from two models. A pending repair does not block a new target: the run starts
      // afresh and its own repair rebuilds the web anyway.
      if (standing && standing->phase == ReembedPhase::Vectors) {
        if (standing->to_model != run.new_model || standing->to_dim != run.new_dim ||
            standing->to_metric != new_metric_name) {
          return Err{MemError::msg(
              "region '{}' is part-way through a re-embed to model '{}' ({} dim, {}); finish that one before "
              "starting another",
              run.name, standing->to_model, standing->to_dim, standing->to_metric)};
        }
        resumed = true;
        run.cursor = standing->done_through;
      }
      VIDU_TRY(check_cancel(token));
      if (run.tables_differ) VIDU_TRY(ensure_shape_table(*c, run.new_dim, run.new_metric, row->encrypted));
      if (row->encrypted) run.key = VIDU_TRY(open_region_key(run.name, *row));
      // Read before the mark is written, so that a fresh run that gets nowhere can put back
      // exactly this value.
      const std::optional<std::string> prior = VIDU_TRY(read_region_metadata(*c, row->id));
      run.mark = ReembedMark{run.new_model, run.new_dim, new_metric_name, run.cursor, ReembedPhase::Vectors};
      VIDU_TRY(write_reembed_mark(*c, row->id, run.mark));
      const ReembedMark written = run.mark;
      // Held until this lambda returns, which spans the unlocked embedder calls and the
      // finalisation. It is taken after the region_in_use check above, which would otherwise see
      // this run's own use.
      const storage::RegionUseGuard use = database_->acquire_region_use(static_cast<std::uint64_t>(row->id));

      const SecretKey32* wrap_key = run.key ? run.key->atom_wrap_key.get() : nullptr;
      auto scanned = reembed_scan(*database_, *c, run.old_table, row->id, wrap_key, token);
      if (!scanned.ok() || *scanned > 0) {
        MemError error = scanned.ok()
                             ? MemError::msg("region '{}' has {} atom(s) stored with a vector but no text, so no new "
                                             "vector can be computed for them; re-embedding would leave them on the "
                                             "old model's vectors while reporting the region converted",
                                             run.name, *scanned)
                             : std::move(scanned).error();
        // A resumed run leaves its mark in place, because earlier pages may already hold new
        // vectors and the mark is the record of how far they go.
        if (!resumed) {
          auto restored = restore_region_metadata(*c, row->id, prior);
          if (!restored.ok()) return Err{std::move(restored).error()};
        }
        return Err{std::move(error)};
      }
      auto converted = reembed_vectors(run, guard, *c, token);
      if (!converted.ok()) {
        // Both conditions matter: once a page has been committed, by this run or an earlier one,
        // withdrawing the mark would leave mixed vectors with nothing to say so. The lock has
        // already been let go at this point.
        if (!resumed && !run.committed_page) {
          auto fresh = open_connection(database_);
          auto withdrawn = fresh.ok() ? withdraw_reembed_mark(**fresh, row->id, written, prior)
                                      : Result<void, MemError>(Err{std::move(fresh).error()});
          if (!withdrawn.ok()) return Err{std::move(withdrawn).error()};
        }
        return Err{std::move(converted).error()};
      }
      report.atoms_migrated = run.atoms_migrated;
      // The repair phase has no cursor, so done_through is 0. The same value is compared with the
      // stored mark before the web is rebuilt.
      expected = ReembedMark{run.new_model, run.new_dim, new_metric_name, 0, ReembedPhase::Repair};
      VIDU_TRY(finalize_reembed(*c, row->id, *expected));
      notified = database_->notify_region_listeners(static_cast<std::uint64_t>(row->id));
      return true;
    }();
    guard.reset();
    c.reset();
    notified.clear();
    if (!vectors.ok()) return Err{std::move(vectors).error()};
    if (!expected) return report;  // nothing to do
  }

  // Repair phase.
  VIDU_TRY(check_cancel(token));
  VIDU_TRY(attach_existing_region(run.name, embedder, token, true));
  const AttachedRegion handle = VIDU_TRY(attached_region(run.name));
  if (!handle.encrypted()) {
    // A failure to connect or to build the index only leaves ann_rebuilt false; a cancellation
    // alone ends the call, and the mark still stands then. Encrypted regions do not come here, as
    // their old segment was discarded at the end of the vectors phase.
    auto c = open_connection(database_);
    if (c.ok()) {
      auto persisted = connection::persist_ann_index(**c, handle.table(), "embedding");
      if (persisted.ok()) {
        report.ann_rebuilt = true;
      } else if (MemError(std::move(persisted).error()).is_interrupted()) {
        return Err{MemError::interrupted()};
      }
    }
  }
  VIDU_TRY(check_cancel(token));
  OperationGuard guard(database_);
  MemoryWriteGuard write(*database_);
  ConnectionPtr c = VIDU_TRY(open_connection(database_));
  // Read again because the locks were free while the region was attached and its index built. A
  // missing mark means the repair was finished meanwhile, so the report is returned with what this
  // call did itself.
  const std::optional<ReembedMark> standing = VIDU_TRY(read_reembed_mark(*c, handle.region_id));
  if (!standing) return report;
  if (!reembed_mark_eq(*standing, *expected)) {
    return Err{MemError::msg("region '{}' changed its re-embed repair while this retry was waiting", run.name)};
  }
  const ReweaveCounts counts = VIDU_TRY(rebuild_similarity(run.name, token, guard));
  report.similarity_edges_rewoven = counts.rewoven;
  report.similarity_edges_cleared = counts.cleared;
  VIDU_TRY(check_cancel(token));
  // Cleared last, so an error or a cancellation during the rebuild keeps the mark and the next
  // call goes straight back to the repair.
  VIDU_TRY(clear_reembed_mark(*c, handle.region_id));
  return report;
}

}  // namespace viduvurar::memory
