// Persisted sealed segments of encrypted regions: loading one into the
// sealed cache, and retiring one that was refused (sealed_segment.hpp).
#include <fmt/format.h>

#include <cstdio>

#include "common/panic.hpp"
#include "memory/erasure.hpp"
#include "memory/sealed_recall.hpp"
#include "memory/sealed_segment.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/sealed_blob.hpp"
#include "vector/segment_validate.hpp"

namespace viduvurar::memory {

namespace {

// A refusal, or Interrupted when the token has tripped meanwhile.
Result<SegmentLoadOutcome, MemError> refuse_unless_cancelled(std::string text, const CancelTokenRef& token) {
  // A refusal travels as a successful Result, so VIDU_TRY lets it through and the caller has to
  // look at kind.
  VIDU_TRY(check_cancel(token));
  SegmentLoadOutcome out;
  out.kind = SegmentLoadOutcome::Kind::Refused;
  out.refusal = std::move(text);
  return out;
}

// Only used to word the slot mismatch refusal, where Free reads as Empty; the last return covers a
// value outside the enum.
const char* slot_state_name(storage::SlotState state) noexcept {
  switch (state) {
    case storage::SlotState::Free: return "Empty";
    case storage::SlotState::Live: return "Live";
    case storage::SlotState::Tombstone: return "Tombstone";
  }
  return "Unknown";
}

// The key slot's record; its wrapped key is zeroed when released.
struct SegmentSlot {
  storage::SlotRecord record;
  ~SegmentSlot() { secure_zero(record.wrapped_key.data(), record.wrapped_key.size()); }
};

// The chunks of the segment table, concatenated (steps 4 and 5): the sealed
// form, or the refusal text.
struct ChunkRead {
  std::vector<std::uint8_t> sealed;
  std::optional<std::string> refusal;
};
// A failed read and an absent row both end as a refusal; only cancellation comes back as an error.
Result<ChunkRead, MemError> read_segment_chunks(storage::Database& db, std::string_view name,
                                                const CancelTokenRef& token) {
  ChunkRead out;
  const auto refuse = [&](const char* text) {
    // Moves the local result away, so each call has to be returned at once.
    out.refusal = text;
    return std::move(out);
  };
  // One snapshot serves the count row and all chunks, so a commit in between cannot mix the pieces
  // of two segments.
  storage::ReadTxn snapshot = db.begin_read();
  const auto zero = segment_chunk_key(0);
  auto count_row = snapshot.get(name, zero);
  if (!count_row.ok() || !count_row->has_value()) return refuse("chunk count row missing");
  const std::vector<std::uint8_t>& v = **count_row;
  if (v.size() != 4) return refuse("chunk count malformed");
  // The count is little-endian, unlike the chunk keys: the bytes 3, 0, 0, 0 mean three chunks.
  const std::uint32_t count = static_cast<std::uint32_t>(v[0]) | static_cast<std::uint32_t>(v[1]) << 8 |
                              static_cast<std::uint32_t>(v[2]) << 16 | static_cast<std::uint32_t>(v[3]) << 24;
  // Bounds the loop before anything is collected. Zero is refused too, since chunks are numbered
  // from 1 and there would be nothing to open.
  if (count < 1 || count > kSegmentChunkLimit) return refuse("chunk count implausible");
  for (std::uint32_t i = 1; i <= count; ++i) {
    VIDU_TRY(check_cancel(token));
    const auto key = segment_chunk_key(i);
    auto chunk = snapshot.get(name, key);
    if (!chunk.ok() || !chunk->has_value()) return refuse("chunk missing");
    out.sealed.insert(out.sealed.end(), (*chunk)->begin(), (*chunk)->end());
  }
  VIDU_TRY(check_cancel(token));
  return out;
}

}  // namespace

// Checks run from cheap to costly: record, key slot, chunks, decryption, parsing, configuration,
// and only then the scan of all rows. Without a record the default outcome is returned. Content
// that does not fit is refused, while cancellation and failed allocations are errors. The caller
// must have taken s2 before the call, because the last check compares the table with it.
Result<SegmentLoadOutcome, MemError> load_sealed_segment(const AttachedRegion& region, Connection& c,
                                                         storage::Database& db, std::uint64_t e0,
                                                         const AtomTableStamp& s2, const CancelTokenRef& token) {
  const auto refuse = [&](std::string text) { return refuse_unless_cancelled(std::move(text), token); };
  const std::optional<AnnsegRecord> record = VIDU_TRY(read_annseg_meta(c, region.region_id));
  if (!record) return SegmentLoadOutcome{};

  SegmentSlot slot;
  {
    const std::uint32_t slots[] = {record->slot};
    auto read = db.read_atom_slots(slots);
    if (!read.ok()) return refuse(fmt::format("slot read: {}", read.error().message()));
    VIDU_ASSERT(!read->empty(), "one requested atom slot returns one record");
    slot.record = read->front();
    // Wipes the wrapped key in each returned record; the copy kept in slot is wiped by its
    // destructor.
    for (storage::SlotRecord& r : *read) secure_zero(r.wrapped_key.data(), r.wrapped_key.size());
  }
  const storage::SlotRecord& s = slot.record;
  // All three must agree, because a slot that now belongs to another owner or generation holds a
  // key that did not seal this segment.
  if (s.state != storage::SlotState::Live || s.owner != static_cast<std::uint64_t>(record->segment_id) ||
      s.generation != record->generation) {
    return refuse(fmt::format("slot mismatch: state={} owner={} (want {}) gen={} (want {})", slot_state_name(s.state),
                              s.owner, record->segment_id, s.generation, record->generation));
  }

  ChunkRead chunks = VIDU_TRY(read_segment_chunks(db, annseg_name(region.region_id, region.table()), token));
  if (chunks.refusal) return refuse(std::move(*chunks.refusal));

  // Declared outside the block so that only the decrypted body outlives it, while the key objects
  // end with the block.
  SecretByteVector plaintext;
  {
    auto segment_key = storage::unwrap_key32(*region.content_key->atom_wrap_key, s.wrapped_key);
    if (!segment_key.ok()) return refuse("segment key unwrap failed");
    storage::ContentKeys keys = storage::derive_rck_subkeys(*segment_key);
    segment_key->clear();
    // The segment id is part of what is authenticated, so a form sealed for another id fails here
    // even under the right key.
    auto opened = storage::open_sealed(keys, static_cast<std::uint64_t>(record->segment_id), chunks.sealed);
    // Comes before the result is tested, so the failure path also leaves no derived keys behind.
    storage::zeroize_key64(keys);
    if (!opened.ok()) {
      VIDU_TRY(check_cancel(token));
      std::fprintf(stderr,
                   "rorezov-ava: sealed ANN segment for region %lld failed authenticated decryption (corrupt); "
                   "rebuilding from scan\n",
                   static_cast<long long>(region.region_id));
      std::fflush(stderr);
      return refuse("authenticated decryption failed");
    }
    plaintext.assign(opened->begin(), opened->end());
    // Clears by capacity, which also covers room beyond the current size.
    secure_zero(opened->data(), opened->capacity());
  }
  VIDU_TRY(check_cancel(token));

  auto parsed = parse_sealed_segment_inner(plaintext, token);
  // Swapping with an empty vector releases the plaintext now; clear() would keep its memory until
  // the function ends.
  SecretByteVector().swap(plaintext);
  if (!parsed.ok()) {
    const SegmentInnerError& e = parsed.error();
    // The first two cases say nothing about the stored segment and are errors; the other two mean
    // that its contents are unusable and become refusals.
    switch (e.kind) {
      case SegmentInnerError::Kind::Cancelled: return Err{MemError::interrupted()};
      case SegmentInnerError::Kind::Allocation: return Err{MemError::msg("ANN segment allocation failed in {}", e.text)};
      case SegmentInnerError::Kind::Malformed: return refuse("inner parse/decode failed");
      case SegmentInnerError::Kind::Decode: return refuse(fmt::format("inner segment decode failed: {}", e.text));
    }
  }
  SegmentInner inner = std::move(parsed).value();
  const viduvurar::Metric metric = index_metric(region.metric);
  // Computed afresh from the current build parameters and compared before the costly part, so an
  // outdated index is refused without scanning a row.
  if (vector::ann_config_fingerprint(vector::AnnIndex::fixed_build_params(metric)) != inner.config_fingerprint) {
    return refuse("zoziz config changed since the segment was built");
  }

  // Gives each row id its place in the index: for row_ids 40, 7 the vector of row 40 goes to
  // position 0 and that of row 7 to position 1, although the scan meets row 7 first.
  const std::unordered_map<std::uint64_t, std::uint32_t> positions = vector::u64_position_map(inner.index.row_ids);
  const std::uint64_t n = inner.index.point_count;
  WipedFloatVector buffer;
  std::uint64_t cells = 0;
  // The point count comes from the stored body, so the product is checked before it sizes the
  // buffer: 1000 points of dimension 768 need 768000 floats.
  if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(region.dim), &cells) ||
      !zoziz::try_resize(buffer, cells).ok()) {
    return Err{MemError::msg("ANN segment allocation failed in {}", "sealed ANN rehydration buffer")};
  }
  std::unordered_set<std::int64_t> zero_ids;
  std::unordered_map<std::int64_t, AtomMetadata> metadata;
  RehydrationContext context;
  // The context only borrows these locals; they must not be moved or resized until the scan is
  // over.
  context.positions = &positions;
  context.atom_wrap_key = region.content_key->atom_wrap_key.get();
  context.region = &region;
  context.zero_vector_ids = &zero_ids;
  context.buffer = &buffer;
  context.metadata = &metadata;
  const ScanResult scan = VIDU_TRY(
      sealed_ann_scan(c, db, region, token, [&](const ScannedRow& row) { return rehydrate_scanned_row(context, row); }));
  // The three tests complement each other: unknown means a row the index lacks, a low filled means
  // an indexed row is gone or its key unusable, and the fingerprint catches a change in place.
  // Losing one of five rows reads "stale: unknown=false fp_match=false filled=4/5".
  const bool fp_match = scan.fingerprint == inner.content_fingerprint;
  if (context.unknown || !fp_match || context.filled != n) {
    return refuse(fmt::format("stale: unknown={} fp_match={} filled={}/{}", context.unknown, fp_match, context.filled,
                              n));
  }

  vector::CancelContext ctx{token.get(), 0};
  // Taken over the sealed form, not the plaintext, and kept as the entry's segment_b3.
  auto digest = vector::blake3_digest_cancellable(chunks.sealed, ctx);
  if (!digest.ok()) return Err{segment_error(digest.error())};
  if (context.filled != n || cells != buffer.size()) return refuse("sealed ANN vector rehydration shape changed");
  // Consumes the index and the buffer; from here on only the kinds of inner are still used.
  auto index = vector::attach_index_vectors(std::move(inner.index), std::move(buffer), context.filled);
  if (!index.ok()) return refuse(fmt::format("into_index: {}", vector::fmt_segment_error(index.error())));
  VIDU_TRY(check_cancel(token));
  // The entry is filed under s2, so a table that has moved on since then must not be cached under
  // that stamp.
  const AtomTableStamp now = VIDU_TRY(sealed_table_stamp(db, region, token));
  if (!(now == s2)) return refuse("atom table changed while the sealed segment was loaded");

  SealedAnnSource source;
  source.kind = SealedAnnSource::Kind::Loaded;
  source.segment_b3 = *digest;
  auto entry = std::make_unique<SealedIndexEntry>(std::move(index).value(), std::move(source));
  entry->kinds = std::move(inner.kinds);
  // Safe to move only now that the scan is finished, since the context pointed at both containers.
  entry->metadata = std::move(metadata);
  entry->zero_vector_ids = std::move(zero_ids);
  entry->epoch = e0;
  entry->stamp = s2;
  SegmentLoadOutcome out;
  out.kind = SegmentLoadOutcome::Kind::Loaded;
  out.entry = std::move(entry);
  return out;
}

// Goes by region id and table name alone, so the reason for the refusal plays no part.
Result<void, MemError> discard_refused_segment(storage::Database& db, Connection& c, const AttachedRegion& region,
                                               OperationGuard& guard) {
  return discard_sealed_ann_segment(db, c, region.region_id, region.table(), guard);
}

}  // namespace viduvurar::memory
