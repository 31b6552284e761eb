// Named tables: the table directory's records, the locations reads resolve
// names to, and the caches that keep resolutions.
//
// The table directory is a B+ tree from table name to a 20-byte TableRecord
// (u32 root, u64 entry count, u16 depth, 6 bytes written as zero). The
// commit slot also carries a few named-table entries keyed by a 32-bit hash
// of the name; a matching entry, when present, gives the table's current
// root, depth and count.
#pragma once

#include <algorithm>
#include <array>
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

#include "common/bytes.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

inline constexpr std::size_t kTableRecordSize = 20;

struct TableRecord {
  PageId root = 0;
  std::uint64_t entry_count = 0;
  std::uint16_t depth = 1;
  std::uint16_t reserved = 0;  // bytes 14..15, written as zero

  std::array<std::uint8_t, kTableRecordSize> encode() const {
    std::array<std::uint8_t, kTableRecordSize> out{};
    store_le32(out.data(), root);
    store_le64(out.data() + 4, entry_count);
    store_le16(out.data() + 12, depth);
    return out;
  }
  static TableRecord decode(const std::uint8_t* bytes) {
    return {load_le32(bytes), load_le64(bytes + 4), load_le16(bytes + 12), load_le16(bytes + 14)};
  }
};

// The location of a named table as reads use it.
struct TableEntry {
  std::uint64_t entry_count = 0;
  PageId root = 0;
  std::uint16_t depth = 1;
  std::uint16_t reserved = 0;
  bool operator==(const TableEntry&) const = default;
};

// Heterogeneous lookup of names by string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// A name as error texts show it: invalid UTF-8 sequences replaced by U+FFFD.
std::string display_name(std::string_view name);

// Resolutions from the table directory, shared by every read transaction
// begun while the same directory root was committed. Grows to at most 256
// names.
class SharedTableCache {
 public:
  std::optional<TableEntry> get(std::string_view name) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void insert(std::string_view name, const TableEntry& entry) {
    std::lock_guard lock(mu_);
    if (map_.size() > 255) return;
    map_.insert_or_assign(std::string(name), entry);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  NameMap<TableEntry> map_;
};

// A read view of an uncommitted write transaction: the writer's tables and
// its directory root replace the snapshot's.
struct TableOverlay {
  NameMap<TableEntry> tables;
  PageId directory_root = kNoPage;
};

// One named table as the directory of the last commit lists it.
struct NamedTableInfo {
  std::string name;
  std::uint64_t entry_count = 0;
  PageId root = 0;
  std::uint16_t depth = 0;
  std::uint16_t reserved = 0;
};

// The first named-table entry of a commit slot with the given name hash, or null.
template <class Entries>
auto first_named_entry(const Entries& entries, std::uint32_t hash) -> decltype(&*entries.begin()) {
  for (const auto& e : entries) {
    if (e.name_hash == hash) return &e;
  }
  return nullptr;
}

// The name hashes of the tables a transaction opened or changed: a commit
// names a few tables, so they are kept in one sorted array (one allocation)
// rather than a hash set. Add them all, then `finish` before any look-up.
class NameHashList {
 public:
  void reserve(std::size_t n) { hashes_.reserve(n); }
  void add(std::uint32_t hash) { hashes_.push_back(hash); }
  // Sorts the hashes and drops repeats.
  void finish() {
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
  }
  bool contains(std::uint32_t hash) const { return std::binary_search(hashes_.begin(), hashes_.end(), hash); }

 private:
  std::vector<std::uint32_t> hashes_;
};

// Name hashes shared by two directory names: hash -> (first, second) in walk order.
using CollisionIndex = std::unordered_map<std::uint32_t, std::pair<std::string, std::string>>;

// One step of building the collision index.
void record_directory_name(std::string_view key, std::unordered_map<std::uint32_t, std::string>& first,
                           CollisionIndex& pairs);

}  // namespace viduvurar::storage
