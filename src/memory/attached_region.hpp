// AttachedRegion: the engine's handle for one attached region, the binding
// of the region to a live Embedder and, for an encrypted region, to the keys
// derived from its content key. The engine's registry maps the lower-cased
// region name to one handle; copies share every reference-counted part
// (embedder, model id, sealed cache slot, ranked-read slot, max_atom_id,
// content key) with the registered entry.
//
// A handle is a cache of the region row: it is trusted only after
// MemoryEngine::validate_region has proved, on the operation's own
// connection, that the stored region is still the one it describes.
//
// Invariants: `content_key` is present exactly for an encrypted region;
// `dim` is 1..65535; `max_atom_id` only rises (atomic maximum); the shape
// table is atoms_table_name(dim, metric, encrypted()).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/secret.hpp"
#include "memory/embedder.hpp"
#include "memory/metric.hpp"
#include "memory/ranked_cache.hpp"
#include "memory/schema.hpp"
#include "memory/sealed_cache.hpp"

namespace viduvurar::memory {

// The keys an encrypted region's handle carries, derived from its content
// key (which no handle keeps): the atom-wrap key wraps the per-atom keys and
// the sealed segment key; the identity-MAC key keys the idempotency digests.
struct RegionContentKey {
  std::shared_ptr<const SecretKey32> atom_wrap_key;
  std::shared_ptr<const SecretKey32> identity_mac_key;
};

struct AttachedRegion {
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<const std::string> model_id;
  std::shared_ptr<SealedAnnCache> sealed_ann_cache;
  // A plaintext region's ranked-read state (ranked_cache.hpp); null: none kept.
  std::shared_ptr<RankedReadCache> ranked_read_cache;
  std::shared_ptr<std::atomic<std::int64_t>> max_atom_id;
  std::int64_t region_id = 0;
  std::optional<RegionContentKey> content_key;
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;
  // The lower-cased name it is registered under.
  std::string name;

  bool encrypted() const noexcept { return content_key.has_value(); }
  std::string table() const { return atoms_table_name(dim, metric, encrypted()); }
  // Raises max_atom_id to at least `id`.
  void raise_max_atom_id(std::int64_t id) const noexcept {
    std::int64_t seen = max_atom_id->load(std::memory_order_acquire);
    while (seen < id && !max_atom_id->compare_exchange_weak(seen, id, std::memory_order_acq_rel)) {
    }
  }
};

// A handle removed from the registry, with its sealed cache's entry moved
// out; dropping it releases the entry and the handle's references (the
// embedder among them), so it is dropped only after the operation's locks.
struct DetachedRegion {
  AttachedRegion entry;
  std::unique_ptr<SealedAnnEntry> cache;
  std::int64_t region_id = 0;
};

// A region's identity as reported without attaching it.
struct RegionIdentity {
  std::string name;
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;
  bool encrypted = false;
  std::string model_id;
};

}  // namespace viduvurar::memory
