// The persisted sealed segment of an encrypted region: its nearest-neighbour
// index frozen, sealed under a key of its own that lives in an atom key slot
// (so it is erased like an atom's key), and read back only after proving it
// intact, live, built under today's configuration and describing exactly the
// region's rows.
//
// Body (the plaintext that is sealed; integers little-endian):
//
//   offset        size     field
//   0             32       content fingerprint of the region at build time
//                          (sealed_scan.hpp)
//   32            32       ann_config_fingerprint of the fixed build
//                          configuration with the region's metric tag
//   64            4        K (u32): kind dictionary entries, K >= 1
//   68            8 + L    K entries in code order: L (u32), L bytes of UTF-8
//                          kind text (distinct), code (u32) = the entry's
//                          position
//   68 + entries  rest     the encoded index (vector/segment.hpp) without its
//                          vectors, which the loader refills from the rows
//
// Sealed form: storage::seal of the body under the key pair derived from a
// fresh random 32-byte segment key, bound to the segment id (a value of
// "next_atom_id", so never an atom's id): IV (16) || AES-256-CTR || tag (32).
// The segment key, wrapped under the region's atom-wrap key (AES-KW, 40
// bytes), is the Live key of an atom key slot owned by the segment id.
//
// Segment table: the named storage table "__annseg_r{region id}__{shape
// table}":
//
//   key (4 bytes)                    value
//   00 00 00 00                      chunk count C (u32 LE), 1..65536
//   i as u32 big-endian, i = 1..C    bytes (i-1) MiB .. min(i MiB, length)
//                                    of the sealed form
//
// Key record: memory_meta rows "annseg_slot:{R}", "annseg_gen:{R}" and
// "annseg_id:{R}" (slot, generation, segment id); at most one segment per
// region. The open-time recovery keeps a segment only when record, Live key
// and every chunk agree, so a writer that dies midway leaves the old
// segment, the new one, or none.
//
// Manifest: BLAKE3 of the sealed form (`segment_b3`), the content
// fingerprint, n (atoms indexed), C, the dimension and the metric tag.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/attached_region.hpp"
#include "memory/engine.hpp"
#include "memory/error.hpp"
#include "memory/sealed_index.hpp"
#include "sql/exec/ann/ann_persist.hpp"
#include "vector/ann/alloc.hpp"
#include "vector/segment.hpp"

namespace viduvurar::memory {

using SegmentManifest = exec::AnnSegmentManifest;

inline constexpr std::size_t kSegmentChunkBytes = 1048576;
inline constexpr std::uint32_t kSegmentChunkLimit = 65536;

// The number of chunks of a sealed form of `length` bytes (rounded up).
std::uint64_t segment_chunk_count(std::uint64_t length) noexcept;
// The table key of chunk `i` (0: the chunk-count row), big-endian.
std::array<std::uint8_t, 4> segment_chunk_key(std::uint32_t i) noexcept;

// The dictionary's (code, kind) entries by ascending code.
std::vector<std::pair<std::uint32_t, const std::string*>> sort_segment_entries(const KindDictionary& kinds);

// The body's header and dictionary followed by the encoded index.
struct SegmentBodyParts {
  vector::Digest content_fingerprint{};
  vector::Digest config_fingerprint{};
  const KindDictionary* kinds = nullptr;
  std::span<const std::uint8_t> encoded_index;
};
// The body, its buffer reserved for the index plus 256 bytes (wiped when
// released); Interrupted when the token trips between entries.
Result<zoziz::WipedVec<std::uint8_t>, MemError> assemble_segment_body(const SegmentBodyParts& parts,
                                                                     const CancelTokenRef& token);

// A parsed body: the fingerprints, the dictionary and the index without
// vectors.
struct SegmentInner {
  vector::Digest content_fingerprint{};
  vector::Digest config_fingerprint{};
  KindDictionary kinds;
  vector::DecodedAnnSegment index;
};
// Why a body did not parse: cancelled, an allocation that failed (its
// name), a malformed layout, or the index decoder's refusal (its text).
struct SegmentInnerError {
  enum class Kind : std::uint8_t { Cancelled, Allocation, Malformed, Decode };
  Kind kind = Kind::Malformed;
  std::string text;
};
// Parses a body (see the byte map): the token is tested at the start,
// before each dictionary entry and before decoding; the index's attribute
// codes must lie below K.
Result<SegmentInner, SegmentInnerError> parse_sealed_segment_inner(std::span<const std::uint8_t> plaintext,
                                                                   const CancelTokenRef& token);

// A segment codec failure as the memory store reports it: Interrupted,
// "ANN segment allocation failed in {}", "ANN segment operation failed: {}".
MemError segment_error(const vector::SegmentError& e);

// Memory.persist_ann_index of an encrypted region: under the memory-operation
// lock (and the memory write lock) with a use of the region registered,
// scans and opens every usable row's vector, builds and encodes the index,
// seals the body under a fresh segment key, replaces the region's previous
// segment and stores the new one with its key record. "nothing to persist:
// the sealed region has no live atoms" when no row has a usable key. A
// failure before the previous segment is removed leaves it in place; later
// the new key is tombstoned and the new table and record removed ("{};
// additionally failed to tombstone pending atom keys: {}", "{};
// additionally failed to clean pending sealed segment: {}").
Result<SegmentManifest, MemError> persist_sealed_ann_index(MemoryEngine& engine, std::string_view name,
                                                           const AttachedRegion& region, const CancelTokenRef& token);

}  // namespace viduvurar::memory
