// SyncPatch: the entries one side of a table sync writes into one table of
// the other side, and its byte form (the body of a PatchData message).
//
// Byte form. Magic, lengths and count are little-endian; the node id and
// the stamps big-endian.
//
//   head, 18 bytes
//   offset  width  field
//   0       4      magic 0x53594E43, u32 LE (bytes 43 4E 59 53, "CNYS")
//   4       1      format version, 2
//   5       1      flags: 0 plain patch, 1 CRDT patch
//   6       8      origin node id, u64 BE
//   14      4      entry count, u32 LE
//
//   each entry, directly after the previous one (head 7 bytes plain, 27 CRDT)
//   0       2      key length, u16 LE (<= 2048)
//   2       4      value length, u32 LE (<= 67,106,766)
//   6       1      kind: 0 Put, 1 Tombstone
//   7       8      stamp time, i64 BE      } CRDT patch only
//   15      4      stamp counter, i32 BE   }
//   19      8      stamp node, u64 BE      }
//   7 / 27  k      key
//   then    v      value
//
// A CRDT value (every value of a CRDT patch) is: u8 kind (0 value, 1
// tombstone), 3 zero bytes, the stamp again (i64 time BE, i32 counter BE,
// u64 node BE), then the payload (empty for a tombstone).
//
// Invariants: an encoded patch is at most 67,108,859 bytes (the sync payload
// limit) and holds at most 1,000,000 entries; every patch passes
// validate_patch before it is encoded and after it is decoded, and the
// decoder requires that the entries end exactly at the end of its input. A
// decoded entry count is bounded by what the input can hold before the entry
// list is reserved. Decoding and validating work on copies; nothing here
// touches stored data. The sessions of this system build only plain patches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_view.hpp"
#include "common/result.hpp"

namespace viduvurar::replication {

inline constexpr std::uint32_t kPatchMagic = 0x53594E43u;
inline constexpr std::uint8_t kPatchVersion = 2;
inline constexpr std::size_t kPatchHeadSize = 18;
inline constexpr std::size_t kPlainEntryHead = 7;
inline constexpr std::size_t kCrdtEntryHead = 27;
inline constexpr std::size_t kCrdtValueHead = 24;
// The engine's own largest value (1 GiB).
inline constexpr std::uint64_t kEngineMaxValue = 1073741824;

enum class PatchEntryKind : std::uint8_t { Put = 0, Tombstone = 1 };

struct CrdtStamp {
  std::int64_t time = 0;
  std::int32_t counter = 0;
  std::uint64_t node = 0;
  bool operator==(const CrdtStamp&) const = default;
};

struct PatchEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;  // empty for a plain Tombstone
  PatchEntryKind kind = PatchEntryKind::Put;
  std::optional<CrdtStamp> stamp;  // present exactly in a CRDT patch
  bool operator==(const PatchEntry&) const = default;
};

struct SyncPatch {
  std::vector<PatchEntry> entries;
  std::uint64_t origin_node_id = 0;
  bool crdt = false;
  bool operator==(const SyncPatch&) const = default;
};

class PatchError {
 public:
  enum class Kind : std::uint8_t {
    BadMagic,          // expected, got
    BadVersion,        // version
    TruncatedPatch,    // expected, got
    BadEntryKind,      // kind
    BadFlags,          // flags
    TooManyEntries,    // count, maximum
    EntryStorage,      // count
    InvalidEntry,      // index, reason
    InvalidCrdtEntry,  // index, reason
    PatchTooLarge,     // size, limit
    TrailingBytes,     // end, total
  };

  static PatchError bad_magic(std::uint32_t expected, std::uint32_t got) {
    return {Kind::BadMagic, expected, got};
  }
  static PatchError bad_version(std::uint8_t v) { return {Kind::BadVersion, v, 0}; }
  static PatchError truncated(std::uint64_t expected, std::uint64_t got) {
    return {Kind::TruncatedPatch, expected, got};
  }
  static PatchError bad_entry_kind(std::uint8_t k) { return {Kind::BadEntryKind, k, 0}; }
  static PatchError bad_flags(std::uint8_t f) { return {Kind::BadFlags, f, 0}; }
  static PatchError too_many_entries(std::uint64_t count, std::uint64_t max) {
    return {Kind::TooManyEntries, count, max};
  }
  static PatchError entry_storage(std::uint64_t count) { return {Kind::EntryStorage, count, 0}; }
  static PatchError invalid_entry(std::uint64_t index, std::string reason) {
    return {Kind::InvalidEntry, index, 0, std::move(reason)};
  }
  static PatchError invalid_crdt_entry(std::uint64_t index, std::string reason) {
    return {Kind::InvalidCrdtEntry, index, 0, std::move(reason)};
  }
  static PatchError too_large(std::uint64_t size, std::uint64_t limit) {
    return {Kind::PatchTooLarge, size, limit};
  }
  static PatchError trailing_bytes(std::uint64_t end, std::uint64_t total) {
    return {Kind::TrailingBytes, end, total};
  }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t first() const noexcept { return a_; }
  std::uint64_t second() const noexcept { return b_; }
  const std::string& reason() const noexcept { return reason_; }
  // patch_error_text: the error's display text.
  std::string message() const;

  bool operator==(const PatchError&) const = default;

 private:
  PatchError(Kind kind, std::uint64_t a, std::uint64_t b, std::string reason = {})
      : kind_(kind), a_(a), b_(b), reason_(std::move(reason)) {}
  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
  std::string reason_;
};

const char* patch_entry_kind_name(PatchEntryKind kind) noexcept;

Result<void, PatchError> validate_patch(const SyncPatch& patch);
Result<std::vector<std::uint8_t>, PatchError> encode_patch(const SyncPatch& patch);
Result<SyncPatch, PatchError> decode_patch(ByteView bytes);

}  // namespace viduvurar::replication
