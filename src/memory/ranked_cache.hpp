// RankedReadCache: the slot in which a plaintext region's handle keeps what
// its ranked read (MemoryEngine::top_by_payload_number) took from the atom
// table, so that a later read ranks from memory and reads only the rows
// committed since. Created empty with the AttachedRegion and shared by every
// copy of the handle; guarded by its reader-writer lock.
//
// An entry describes the atom table as of `stamp` (its root page and root
// transaction in the last commit), for one payload member `key` and the
// kinds it holds: for each kind, the region's rows of that kind ascending by
// id, expired ones included (expiry is decided at each read's own time),
// each with the member's number as the row read takes it, its text and its
// row-decoding charge. With `tail_pending` false that is every such row at
// `stamp`; with it true, every such row at or below `watermark`, and each
// row of the region above it is one a noted insert added.
//
// How it stays valid: any committed change of the table changes its stamp,
// so an entry whose stamp is not the table's is never ranked from (it is
// read again). A memory-store insert that is the only commit between its
// pre-write stamp and its own commit, and finds the entry stamped with the
// pre-write stamp, re-stamps it and sets `tail_pending`: its rows all have
// ids above every id committed before it (the atom id counter) and so above
// `watermark`. The next read then reads the rows above `watermark` and adds
// those of the held kinds (ids above the kind's last held id). Updates,
// forgets, re-embeds, evictions, erasures, supersessions and other
// connections' writes are never noted, so they always mean a full read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory/cache_slot.hpp"
#include "memory/sealed_cache.hpp"

namespace viduvurar::memory {

struct RankedRow {
  std::int64_t id = 0;
  double number = 0.0;
  std::optional<std::int64_t> expires_at;
  std::uint64_t charge = 0;  // payload bytes + text bytes, as the row read charges them
  std::string text;          // empty for a NULL text
};

struct RankedReadEntry {
  AtomTableStamp stamp;
  std::string key;
  std::int64_t watermark = 0;
  bool tail_pending = false;
  std::uint64_t bytes = 0;  // what the rows hold, roughly
  std::map<std::string, std::vector<RankedRow>, std::less<>> kinds;
};

struct RankedReadCache : CacheSlot<RankedReadEntry> {};

}  // namespace viduvurar::memory
