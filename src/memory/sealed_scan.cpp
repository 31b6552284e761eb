/*
 * Reads the sealed rows of one region in a single pass ordered by id, and opens single rows.
 * sealed_ann_scan feeds each row into the fingerprint and hands those with a usable key to the
 * visitor. rehydrate_scanned_row does the work of such a visitor: it opens the row through
 * open_scanned_row, copies the vector into a shared buffer and files what atom_metadata returns
 * under the row's id. RehydrationContext carries the state between these calls, so its pointers
 * must be set before the scan, and its unknown and filled fields mean something only after it.
 */
#include "memory/sealed_scan.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "memory/read_limits.hpp"
#include "sql/json/parse.hpp"
#include "sql/types/text_util.hpp"
#include "storage/crypto/blake3.hpp"

namespace viduvurar::memory {

namespace {

// Changing the label changes every fingerprint, so segments stored earlier would be refused as
// stale when their rows are scanned again.
constexpr std::string_view kFingerprintLabel = "viduvurar-sealed-ann-fp-v01";
static_assert(kFingerprintLabel.size() == 27);

// Shifting the value out low byte first keeps the digest independent of the host's byte order: a
// 16-bit 258 goes in as the bytes 2, 1.
template <class T>
void feed_le(storage::Blake3& h, T value) {
  std::uint8_t bytes[sizeof(T)];
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<std::uint8_t>(u & 0xFF);
    // A one-byte value is promoted to int before the shift, so shifting by 8 is well defined and
    // leaves 0.
    u = static_cast<U>(u >> 8);
  }
  h.update(std::span<const std::uint8_t>(bytes, sizeof(T)));
}

// Hashing the bits means that 0.0 and -0.0 give different digests although they compare equal.
void feed_f32(storage::Blake3& h, float f) { feed_le(h, std::bit_cast<std::uint32_t>(f)); }

}  // namespace

// An empty span counts as all zero, and so does -0.0.
bool all_zero(std::span<const float> v) noexcept {
  for (float x : v) {
    if (!(x == 0.0f)) return false;
  }
  return true;
}

Result<ScanResult, MemError> sealed_ann_scan(Connection& c, storage::Database& db, const AttachedRegion& region,
                                             const CancelTokenRef& token, const ScanVisitor& visit) {
  storage::Blake3 hasher;
  hasher.update(kFingerprintLabel);
  feed_le(hasher, region.region_id);
  feed_le(hasher, region.dim);
  feed_le(hasher, metric_tag(region.metric));
  const sql::Value param = sql::Value::integer(region.region_id);
  // The digest depends on the order of the rows, so ORDER BY id is what makes it repeatable.
  QueryResult rows = VIDU_TRY(query(c,
                                    fmt::format("SELECT id, kind, sealed, score, confidence, created_at, immutable, "
                                                "expires_at, key_slot, key_gen FROM {} WHERE region_id = $1 ORDER BY id",
                                                region.table()),
                                    {&param, 1}));
  // 8 and 9 are the positions of key_slot and key_gen in the select list; the loop pairs keys[i]
  // with rows.rows[i].
  const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows.rows, 8, 9));
  ScanResult result;
  bool going = true;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const std::vector<sql::Value>& row = rows.rows[i];
    VIDU_TRY(check_cancel(token));
    const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
    const std::span<const std::uint8_t> sealed = VIDU_TRY(expect_blob(row.at(2)));
    feed_le(hasher, id);
    // The length goes in before the bytes to fix where the blob ends; otherwise different splits
    // of the same bytes between neighbouring fields could hash alike.
    feed_le(hasher, static_cast<std::uint64_t>(sealed.size()));
    hasher.update(sealed);
    const bool usable = keys[i].usable;
    // Hashed before the skip, so that a key becoming unusable changes the digest even though the
    // row's other columns are then left out.
    feed_le(hasher, static_cast<std::uint8_t>(usable ? 1 : 0));
    if (!usable) continue;
    ScannedRow scanned;
    scanned.id = id;
    const sql::Value& kind = row.at(1);
    if (!kind.is(sql::ValueTag::Text)) return Err{MemError::msg("expected text, got {}", sql::debug_string(kind))};
    scanned.kind = kind.as_text();
    scanned.sealed = sealed;
    scanned.importance = VIDU_TRY(expect_f32(row.at(3)));
    scanned.confidence = VIDU_TRY(expect_f32(row.at(4)));
    scanned.created_at = VIDU_TRY(expect_timestamp(row.at(5)));
    scanned.immutable = VIDU_TRY(expect_flag(row.at(6)));
    scanned.expires_at = VIDU_TRY(expect_nullable_timestamp(row.at(7)));
    // Points into keys, which dies when the scan returns, so a visitor must copy whatever it wants
    // to keep.
    scanned.wrapped = &keys[i].wrapped;
    scanned.key = VIDU_TRY(decode_atom_key_ref(id, row.at(8), row.at(9)));
    feed_le(hasher, static_cast<std::uint64_t>(scanned.kind.size()));
    hasher.update(scanned.kind);
    feed_f32(hasher, scanned.importance);
    feed_f32(hasher, scanned.confidence);
    feed_le(hasher, scanned.created_at);
    feed_le(hasher, static_cast<std::uint8_t>(scanned.immutable ? 1 : 0));
    // The leading byte tells NULL from a stored 0: NULL hashes as the single byte 0, an expiry of
    // 0 as 1 followed by eight zero bytes.
    if (scanned.expires_at) {
      feed_le(hasher, std::uint8_t{1});
      feed_le(hasher, *scanned.expires_at);
    } else {
      feed_le(hasher, std::uint8_t{0});
    }
    // After a stop the remaining rows are still decoded and hashed, so a bad column in a later row
    // still fails the scan.
    if (going) {
      going = VIDU_TRY(visit(scanned));
      if (!going) result.completed = false;
    }
  }
  // The loop tests the token only at the start of a row, and not at all for an empty region.
  VIDU_TRY(check_cancel(token));
  result.fingerprint = hasher.finalize();
  return result;
}

Result<OpenedRow, MemError> open_scanned_row(const SecretKey32& atom_wrap_key, const storage::WrappedKey& wrapped,
                                             std::int64_t atom_id, std::span<const std::uint8_t> blob) {
  const SecretByteVector plaintext =
      VIDU_TRY(open_sealed_plaintext(atom_wrap_key, wrapped, static_cast<std::uint64_t>(atom_id), blob));
  const SealedAtomView view = VIDU_TRY(decode_sealed_atom(plaintext));
  OpenedRow opened;
  opened.vector.resize(view.dim);
  // The guard keeps memcpy from being called with null pointers, which is undefined even for zero
  // bytes.
  if (view.dim > 0) std::memcpy(opened.vector.data(), view.vector.data(), view.vector.size());
  if (!sql::is_valid_utf8(view.text)) return Err{MemError::message("sealed text is not valid UTF-8")};
  opened.text.assign(view.text);
  // Tested before parsing so that bad bytes get their own message instead of a JSON error.
  if (!sql::is_valid_utf8(view.payload)) return Err{MemError::message("sealed payload is not valid UTF-8")};
  auto payload = sql::parse_json(view.payload);
  if (!payload.ok()) {
    return Err{MemError::msg("sealed payload is invalid JSON: {}", strip_json_prefix(payload.error().message()))};
  }
  opened.payload = std::move(payload).value();
  return opened;
}

// Text and payload are not checked here, so a row with a broken payload still yields its vector.
// Comparing the dimension with the region's is left to the caller.
Result<WipedFloatVector, MemError> open_sealed_vector(const SecretKey32& atom_wrap_key,
                                                      const storage::WrappedKey& wrapped, std::int64_t atom_id,
                                                      std::span<const std::uint8_t> blob) {
  const SecretByteVector plaintext =
      VIDU_TRY(open_sealed_plaintext(atom_wrap_key, wrapped, static_cast<std::uint64_t>(atom_id), blob));
  const SealedAtomView view = VIDU_TRY(decode_sealed_atom(plaintext));
  WipedFloatVector vector(view.dim);
  if (view.dim > 0) std::memcpy(vector.data(), view.vector.data(), view.vector.size());
  return vector;
}

// Moves text and payload out of opened, so it can serve an opened row only once; the vector stays
// untouched.
AtomMetadata atom_metadata(const ScannedRow& row, OpenedRow& opened) {
  AtomMetadata m;
  m.kind.assign(row.kind);
  m.text = std::move(opened.text);
  m.payload = std::move(opened.payload);
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
  };
  // Reads the sizes from m because opened has been emptied by now. Kind 4, text 10 and payload 20
  // give 34; a sum that would overflow stays at the maximum instead of wrapping to a small charge.
  m.read_charge = add(add(m.kind.size(), m.text.size()),
                      estimate_json_size(m.payload, std::numeric_limits<std::uint64_t>::max()));
  m.key = row.key;
  m.expires_at = row.expires_at;
  m.created_at = row.created_at;
  m.importance = row.importance;
  m.confidence = row.confidence;
  m.immutable = row.immutable;
  return m;
}

Result<bool, MemError> rehydrate_scanned_row(RehydrationContext& ctx, const ScannedRow& row) {
  const auto it = ctx.positions->find(static_cast<std::uint64_t>(row.id));
  if (ctx.positions->empty() || it == ctx.positions->end()) {
    ctx.unknown = true;
    return false;
  }
  OpenedRow opened = VIDU_TRY(open_scanned_row(*ctx.atom_wrap_key, *row.wrapped, row.id, row.sealed));
  const std::uint16_t dim = ctx.region->dim;
  // Must come before the copy below, which takes dim floats from the opened vector whatever its
  // real size.
  if (opened.vector.size() != dim) return Err{MemError::dim_mismatch("sealed ANN", dim, opened.vector.size())};
  for (std::size_t i = 0; i < opened.vector.size(); ++i) {
    if (!std::isfinite(opened.vector[i])) {
      return Err{MemError::msg("{} embedding for region '{}' has a non-finite component at index {}", "stored",
                               "sealed ANN", i)};
    }
  }
  // Cosine similarity is undefined for a vector without direction, so these ids are kept apart and
  // end up in the cache entry.
  if (ctx.region->metric == Metric::Cosine && all_zero(opened.vector)) ctx.zero_vector_ids->insert(row.id);
  // With dim 4, position 3 starts at float 12. The buffer must already hold dim floats for each
  // position, as load_sealed_segment sizes it.
  const std::size_t at = static_cast<std::size_t>(it->second) * dim;
  std::memcpy(ctx.buffer->data() + at, opened.vector.data(), dim * sizeof(float));
  ++ctx.filled;
  AtomMetadata m = atom_metadata(row, opened);
  ctx.metadata->insert_or_assign(row.id, std::move(m));
  return true;
}

}  // namespace viduvurar::memory
