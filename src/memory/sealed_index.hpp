// The sealed nearest-neighbour cache entry of an encrypted region: an
// AnnIndex over the region's opened atoms with their opened metadata, so a
// recall ranks and materialises candidates without opening their rows.
//
// Fields: the index (atom ids, the kind code as its one attribute column);
// its source (built from a scan, with the refusal of a persisted segment
// that was turned down, or loaded from the persisted segment with the
// BLAKE3 of its sealed bytes); the kind dictionary (codes 0, 1, ... in
// order of first appearance in id order); per atom its opened metadata and
// the key reference (key_slot, key_gen) of its row, which stays the row's
// while the entry stays in the slot (a commit that changes a row it holds
// drops it; an insert moves its stamp on); the atoms whose vector is all zeros (cosine regions only, where their
// distance is undefined); and the freshness pair (epoch, stamp) of
// sealed_cache.hpp.
//
// Freshness: an entry is fresh for (e, s) when its epoch is e and its stamp
// s. A fresh entry is usable while gap = max(max_atom_id, 0) - index max id
// (0 when negative) stays <= 2048 and <= floor(len / 4): atoms above the
// index are scored exactly on every recall, and the gap bounds that work.
//
// Dropping an entry zeroes every opened kind, text and payload; the index
// wipes its vectors and ids itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/vector_math.hpp"
#include "memory/metric.hpp"
#include "memory/sealed_atom.hpp"
#include "memory/sealed_cache.hpp"
#include "memory/secret_text.hpp"
#include "sql/json/document.hpp"
#include "vector/ann_index.hpp"
#include "vector/segment.hpp"

namespace viduvurar::memory {

// The metric in the index's numbering (0 l2, 1 inner, 2 cosine), the byte
// that enters fingerprints, segments and manifests.
viduvurar::Metric index_metric(Metric metric) noexcept;
inline std::uint8_t metric_tag(Metric metric) noexcept { return static_cast<std::uint8_t>(index_metric(metric)); }

struct AtomMetadata {
  std::optional<std::int64_t> expires_at;
  std::string kind;
  SecretText text;
  sql::JsonValue payload;
  std::uint64_t read_charge = 0;  // kind + text + the payload's estimated size, saturating
  AtomKeyRef key;                 // the row's key_slot and key_gen when the entry was made
  std::int64_t created_at = 0;
  float importance = 0.0f;
  float confidence = 0.0f;
  bool immutable = false;

  AtomMetadata() = default;
  AtomMetadata(AtomMetadata&&) noexcept = default;
  AtomMetadata& operator=(AtomMetadata&&) noexcept = default;
  ~AtomMetadata() {
    wipe(text);
    wipe(kind);
    wipe_json(payload);
  }
};

// Kind text -> code; codes are 0, 1, 2, ... in order of first appearance.
using KindDictionary = std::unordered_map<std::string, std::uint32_t>;
// The code of a kind, a new kind taking the next one.
std::uint32_t kind_code(KindDictionary& kinds, std::string_view kind);

struct SealedAnnSource {
  enum class Kind : std::uint8_t { Built, Loaded };
  Kind kind = Kind::Built;
  std::optional<std::string> refusal;  // Built: why a persisted segment was turned down
  vector::Digest segment_b3{};          // Loaded: BLAKE3 of the stored sealed segment
  bool operator==(const SealedAnnSource&) const = default;
};

class SealedIndexEntry final : public SealedAnnEntry {
 public:
  SealedIndexEntry(vector::AnnIndex built, SealedAnnSource from) : index(std::move(built)), source(std::move(from)) {}

  bool holds_any_atom(const std::unordered_set<std::int64_t>& ids) const override;
  // Whether the entry may serve a recall now: fresh for (epoch, stamp) and
  // within the gap bound of `max_atom_id`.
  bool fresh(std::uint64_t at_epoch, const AtomTableStamp& at_stamp) const noexcept;
  bool usable(std::uint64_t at_epoch, const AtomTableStamp& at_stamp, std::int64_t max_atom_id) const noexcept;

  vector::AnnIndex index;
  SealedAnnSource source;
  KindDictionary kinds;
  std::unordered_map<std::int64_t, AtomMetadata> metadata;
  std::unordered_set<std::int64_t> zero_vector_ids;
};

// The most ids above an index that the exact tail scoring will take.
inline constexpr std::uint64_t kSealedGapLimit = 2048;

}  // namespace viduvurar::memory
