// Persisting an encrypted region's nearest-neighbour index as its sealed
// segment (sealed_segment.hpp).
#include <fmt/format.h>

#include "memory/erasure.hpp"
#include "memory/sealed_read.hpp"
#include "memory/sealed_scan.hpp"
#include "memory/sealed_segment.hpp"
#include "memory/writes.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/random.hpp"
#include "storage/crypto/sealed_blob.hpp"

namespace viduvurar::memory {

namespace {

// The scan's visitor: only the row's vector is opened; the kind gets its code.
Result<bool, MemError> persist_scan_row(const SecretKey32& atom_wrap_key, KindDictionary& kinds,
                                        std::vector<vector::AnnRow>& rows, const ScannedRow& row) {
  vector::AnnRow built;
  // Returning early on an unopenable row means nothing has been pushed yet, so rows never receives
  // a half-built entry.
  built.vector = VIDU_TRY(open_sealed_vector(atom_wrap_key, *row.wrapped, row.id, row.sealed));
  // The signed id is carried as unsigned bits; search_sealed_window casts it back when it reads a
  // hit.
  built.row_id = static_cast<std::uint64_t>(row.id);
  // The kind code sits at attribute position 0, and search_sealed_window filters on that same
  // position. The dictionary that gives the codes is stored in the segment body, so the two must
  // come from the same scan.
  built.attributes = {kind_code(kinds, row.kind)};
  rows.push_back(std::move(built));
  return true;
}

// The next "next_atom_id" in a transaction of its own.
Result<std::int64_t, MemError> allocate_annseg_id(Connection& c) {
  Result<std::int64_t, MemError> id = next_id_committed(c, "next_atom_id");
  if (!id.ok()) return id;
  // A negative id would turn into a huge number in the unsigned casts used for the key store and
  // for sealing.
  if (*id < 0) return Err{MemError::msg("allocated sealed ANN id {} is out of range", *id)};
  return id;
}

// The key record's three rows, replaced in one transaction.
Result<void, MemError> write_annseg_meta(Connection& c, std::int64_t region_id, std::uint32_t slot,
                                         std::uint64_t generation, std::int64_t segment_id) {
  // A generation of 2^63 or more turns negative in this cast and is refused below, before any
  // transaction is open.
  const auto signed_generation = static_cast<std::int64_t>(generation);
  if (signed_generation < 0) {
    return Err{MemError::msg("{} key generation {} cannot be represented in SQL metadata", "sealed ANN",
                             signed_generation)};
  }
  if (segment_id < 0) return Err{MemError::msg("sealed ANN id {} is out of range", segment_id)};
  VIDU_TRY(begin(c));
  // The lambda gathers a failure from any delete, insert or the commit into one result, so the
  // rollback is written once and the first error is what the caller sees.
  Result<void, MemError> written = [&]() -> Result<void, MemError> {
    const std::pair<const char*, std::int64_t> fields[] = {
        {"slot", static_cast<std::int64_t>(slot)}, {"gen", signed_generation}, {"id", segment_id}};
    for (const auto& [field, value] : fields) {
      // For region 7 the keys are annseg_slot:7, annseg_gen:7 and annseg_id:7.
      const sql::Value key = sql::Value::text(fmt::format("annseg_{}:{}", field, region_id));
      // Deleting first lets the insert work both for a first persist and for a replacement.
      VIDU_TRY(execute(c, "DELETE FROM memory_meta WHERE key = $1", {&key, 1}));
      const sql::Value params[] = {key, sql::Value::integer(value)};
      VIDU_TRY(execute(c, "INSERT INTO memory_meta (key, value) VALUES ($1, $2)", params));
    }
    return commit(c);
  }();
  if (!written.ok()) rollback_quietly(c);
  return written;
}

// The segment table: the chunk-count row, then the chunks, in one commit.
Result<void, MemError> write_segment_table(storage::Database& db, std::string_view name,
                                           std::span<const std::uint8_t> sealed) {
  const auto count = static_cast<std::uint32_t>(segment_chunk_count(sealed.size()));
  auto begun = db.begin_write();
  if (!begun.ok()) return Err{MemError(std::move(begun).error())};
  storage::WriteTxn txn = std::move(begun).value();
  const auto fail = [](storage::StorageError e) { return Err{MemError(std::move(e))}; };
  // A missing table is normal on a first persist; other drop errors end the write before the
  // commit.
  if (auto dropped = txn.drop_table(name);
      !dropped.ok() && !dropped.error().is(storage::StorageError::Kind::TableNotFound)) {
    return fail(std::move(dropped).error());
  }
  if (auto created = txn.create_table(name); !created.ok()) return fail(std::move(created).error());
  // The count is stored low byte first: 300 chunks become the bytes 44, 1, 0, 0.
  const std::uint8_t count_bytes[] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                                      static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
  // Key 0 is reserved for the count, so chunk keys start at 1 and chunk i holds the bytes from (i
  // - 1) * kSegmentChunkBytes.
  const auto zero = segment_chunk_key(0);
  if (auto put = txn.insert(name, zero, count_bytes); !put.ok()) return fail(std::move(put).error());
  for (std::uint32_t i = 1; i <= count; ++i) {
    const std::size_t from = static_cast<std::size_t>(i - 1) * kSegmentChunkBytes;
    const auto key = segment_chunk_key(i);
    // The last chunk may be short, so its length is cut to what remains.
    const ByteView chunk = sealed.subspan(from, std::min(kSegmentChunkBytes, sealed.size() - from));
    if (auto put = txn.insert(name, key, chunk); !put.ok()) return fail(std::move(put).error());
  }
  if (auto committed = txn.commit(); !committed.ok()) return fail(std::move(committed).error());
  return {};
}

// Carries the finished ciphertext, its wrapped key and the manifest values from seal_region_index
// to seal_annseg_key. The plaintext body and the bare segment key never enter it.
struct SealedForm {
  std::int64_t segment_id = 0;
  std::vector<std::uint8_t> sealed;
  storage::WrappedKey wrapped{};
  vector::Digest segment_b3{};
  vector::Digest content_fingerprint{};
  std::uint64_t n = 0;
  // Runs on every exit from write_sealed_segment, so the wrapped key is zeroed after failures too.
  ~SealedForm() { secure_zero(wrapped.data(), wrapped.size()); }
};

// Stores the key (pending until settled), the table and the key record.
Result<SegmentManifest, MemError> seal_annseg_key(storage::Database& db, const SealedForm& form,
                                                  PendingAtomKeys& pending, std::string_view name, Connection& c,
                                                  const AttachedRegion& region) {
  // The key is stored first because the key record needs the slot and generation this call
  // returns.
  auto slot = db.write_atom_key(static_cast<std::uint64_t>(form.segment_id), form.wrapped);
  if (!slot.ok()) return Err{MemError(std::move(slot).error())};
  // Tracking must come straight after the key write: if the table or the key record fails next,
  // finish_pending_atom_keys still knows which key is unsettled.
  pending.track(form.segment_id, slot->slot, slot->generation);
  // The table is committed before the key record is written, so the new record never names a table
  // that is still to be stored.
  VIDU_TRY(write_segment_table(db, name, form.sealed));
  VIDU_TRY(write_annseg_meta(c, region.region_id, slot->slot, slot->generation, form.segment_id));
  SegmentManifest manifest;
  manifest.segment_b3 = form.segment_b3;
  manifest.content_fingerprint = form.content_fingerprint;
  manifest.n = form.n;
  manifest.chunk_count = static_cast<std::uint32_t>(segment_chunk_count(form.sealed.size()));
  manifest.dimension = region.dim;
  manifest.metric = metric_tag(region.metric);
  return manifest;
}

// Removes a segment table, then its key record.
Result<void, MemError> remove_persisted_segment(storage::Database& db, Connection& c, std::int64_t region_id,
                                                std::string_view name) {
  // If the table cannot be deleted, the key record is left in place and the error is returned.
  VIDU_TRY(delete_annseg_segment(db, name));
  return delete_annseg_meta(c, region_id);
}

// Everything up to the sealed form; nothing stored yet.
Result<void, MemError> seal_region_index(storage::Database& db, Connection& c, const AttachedRegion& region,
                                         const CancelTokenRef& token, SealedForm& form) {
  // One key does both jobs here: it opens each row's vector during the scan and wraps the new
  // segment key at the end.
  const SecretKey32& atom_wrap_key = *region.content_key->atom_wrap_key;
  KindDictionary kinds;
  std::vector<vector::AnnRow> rows;
  // The scan fills rows and kinds through the visitor and returns the content fingerprint, which
  // goes into both the segment body and the manifest.
  const ScanResult scan = VIDU_TRY(sealed_ann_scan(
      c, db, region, token, [&](const ScannedRow& row) { return persist_scan_row(atom_wrap_key, kinds, rows, row); }));
  VIDU_TRY(check_cancel(token));
  // An empty region is an error, raised before a segment id is used up.
  if (rows.empty()) return Err{MemError::message("nothing to persist: the sealed region has no live atoms")};
  // The count must be read before rows is moved into the index build.
  form.n = rows.size();
  form.content_fingerprint = scan.fingerprint;
  const viduvurar::Metric metric = index_metric(region.metric);
  auto built = vector::AnnIndex::build(std::move(rows), 1, metric, region.dim);
  if (!built.ok()) return Err{MemError::msg("sealed ANN build: {}", built.error().display())};
  const vector::AnnIndex index = std::move(built).value();
  VIDU_TRY(check_cancel(token));
  auto encoded = vector::encode_segment(index, token.get(), vector::SegmentVectors::Omitted);
  if (!encoded.ok()) return Err{segment_error(encoded.error())};
  SegmentBodyParts parts;
  parts.content_fingerprint = scan.fingerprint;
  // The fingerprint comes from the build parameters of the same metric the index was built with,
  // so the two must not diverge.
  parts.config_fingerprint = vector::ann_config_fingerprint(vector::AnnIndex::fixed_build_params(metric));
  parts.kinds = &kinds;
  parts.encoded_index = *encoded;
  zoziz::WipedVec<std::uint8_t> body = VIDU_TRY(assemble_segment_body(parts, token));
  // The swap hands the encoded index to a temporary that dies at once, releasing that plaintext as
  // soon as the body has been assembled.
  zoziz::WipedVec<std::uint8_t>().swap(*encoded);
  // The size is checked before the id is allocated and the body sealed, so an oversized segment
  // costs neither.
  if (segment_chunk_count(body.size() + 48) > kSegmentChunkLimit) {
    return Err{MemError::msg("sealed ANN segment of {} bytes exceeds {} chunks", body.size() + 48,
                             kSegmentChunkLimit)};
  }
  VIDU_TRY(check_cancel(token));
  // The id is needed before sealing because the ciphertext is made under it. It is committed
  // separately, so a later failure leaves a gap in the ids.
  form.segment_id = VIDU_TRY(allocate_annseg_id(c));
  // Each persist draws a new random key; only its wrapped form leaves this function.
  SecretKey32 segment_key = storage::random_key32();
  {
    // The derived subkeys live only in this block and are zeroed as soon as the seal is made.
    storage::ContentKeys keys = storage::derive_rck_subkeys(segment_key);
    form.sealed = storage::seal(keys, static_cast<std::uint64_t>(form.segment_id), body);
    storage::zeroize_key64(keys);
  }
  zoziz::WipedVec<std::uint8_t>().swap(body);
  vector::CancelContext ctx{token.get(), 0};
  // The digest covers the sealed bytes, not the plaintext, so it can be compared without opening
  // the segment.
  auto digest = vector::blake3_digest_cancellable(form.sealed, ctx);
  if (!digest.ok()) {
    // The early return skips the clear at the end, so the key has to be cleared here as well.
    segment_key.clear();
    return Err{segment_error(digest.error())};
  }
  form.segment_b3 = *digest;
  form.wrapped = storage::aes_kw_wrap_key32(atom_wrap_key, segment_key);
  segment_key.clear();
  return {};
}

Result<SegmentManifest, MemError> write_sealed_segment(storage::Database& db, Connection& c,
                                                       const AttachedRegion& region, OperationGuard& guard,
                                                       const CancelTokenRef& token) {
  SealedForm form;
  // The long, cancellable work runs before the old segment is touched, so a cancel or build error
  // here leaves the stored one as it was.
  VIDU_TRY(seal_region_index(db, c, region, token, form));
  // This is the last look at the token; from the discard onwards the replacement is not
  // interrupted by a cancel.
  VIDU_TRY(check_cancel(token));
  VIDU_TRY(discard_sealed_ann_segment(db, c, region.region_id, region.table(), guard));
  PendingAtomKeys pending(&guard, 1);
  const std::string name = annseg_name(region.region_id, region.table());
  Result<SegmentManifest, MemError> stored =
      finish_pending_atom_keys(seal_annseg_key(db, form, pending, name, c, region), pending);
  if (stored.ok()) return stored;
  // The table and the key record commit separately, so a failure between them cannot be rolled
  // back as one. Both are removed instead, and if that fails too the caller gets both messages.
  if (auto removed = remove_persisted_segment(db, c, region.region_id, name); !removed.ok()) {
    return Err{MemError::msg("{}; additionally failed to clean pending sealed segment: {}", stored.error().message(),
                             removed.error().message())};
  }
  return stored;
}

}  // namespace

Result<SegmentManifest, MemError> persist_sealed_ann_index(MemoryEngine& engine, std::string_view name,
                                                           const AttachedRegion& region, const CancelTokenRef& token) {
  return with_live_sealed_read(engine, name, region,
                               [&](Connection& c, OperationGuard& guard) -> Result<SegmentManifest, MemError> {
                                 storage::Database& db = *engine.database();
                                 // Both guards are taken before the scan starts and held until the
                                 // result is ready, so scan, build and store run under one hold.
                                 // They are released in reverse order.
                                 const storage::RegionUseGuard use =
                                     db.acquire_region_use(static_cast<std::uint64_t>(region.region_id));
                                 MemoryWriteGuard write_lock(db);
                                 return write_sealed_segment(db, c, region, guard, token);
                               });
}

}  // namespace viduvurar::memory
