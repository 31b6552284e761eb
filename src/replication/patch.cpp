/*
 * Turns a SyncPatch into its byte form and back, with the same entry rules applied on both paths.
 * Encoding validates first, adds up the exact size, then fills a buffer of that size. Decoding
 * checks the head, bounds the entry count, walks the entries with a length check ahead of the
 * reads, and validates the finished patch last. Failures come back as PatchError values, and the
 * first one found ends the work.
 */
#include "replication/patch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/bytes.hpp"
#include "replication/limits.hpp"
#include "replication/reserve.hpp"

namespace viduvurar::replication {

namespace {

std::size_t entry_head(bool crdt) noexcept { return crdt ? kCrdtEntryHead : kPlainEntryHead; }

// Reads 20 bytes at p without a bounds check, so the caller must know they are present. The signed
// fields pass through their unsigned form, which keeps the bits: a time of -1 is eight 0xFF bytes.
CrdtStamp read_stamp(const std::uint8_t* p) noexcept {
  CrdtStamp s;
  s.time = static_cast<std::int64_t>(load_be<std::uint64_t>(p));
  s.counter = static_cast<std::int32_t>(load_be<std::uint32_t>(p + 8));
  s.node = load_be<std::uint64_t>(p + 12);
  return s;
}

void write_stamp(std::uint8_t* p, const CrdtStamp& s) noexcept {
  store_be<std::uint64_t>(p, static_cast<std::uint64_t>(s.time));
  store_be<std::uint32_t>(p + 8, static_cast<std::uint32_t>(s.counter));
  store_be<std::uint64_t>(p + 12, s.node);
}

// Compares the entry's own kind and stamp with the copies held at the start of its value; the two
// must agree. The length test has to precede the rest, because the later checks index bytes 0 to
// 23 of the value.
Result<void, PatchError> validate_crdt_entry(std::uint64_t i, const PatchEntry& e) {
  if (!e.stamp) return Err{PatchError::invalid_crdt_entry(i, "metadata is missing")};
  if (e.value.size() < kCrdtValueHead) {
    return Err{PatchError::invalid_crdt_entry(
        i, fmt::format("CRDT value too short: expected at least {} bytes, got {}", kCrdtValueHead,
                       e.value.size()))};
  }
  const std::uint8_t kind = e.value[0];
  // Tested before the cast below, since patch_entry_kind_name would call any byte other than 0 a
  // Tombstone.
  if (kind > 1)
    return Err{PatchError::invalid_crdt_entry(i, fmt::format("invalid CRDT entry kind: {}", kind))};
  if (kind != static_cast<std::uint8_t>(e.kind)) {
    return Err{PatchError::invalid_crdt_entry(
        i, fmt::format("wire kind {} does not match encoded kind {}", patch_entry_kind_name(e.kind),
                       patch_entry_kind_name(static_cast<PatchEntryKind>(kind))))};
  }
  if (read_stamp(e.value.data() + 4) != *e.stamp)
    return Err{PatchError::invalid_crdt_entry(i, "wire metadata does not match encoded metadata")};
  if (e.value[1] != 0 || e.value[2] != 0 || e.value[3] != 0)
    return Err{PatchError::invalid_crdt_entry(i, "encoded padding is not canonical")};
  if (e.kind == PatchEntryKind::Tombstone && e.value.size() != kCrdtValueHead)
    return Err{PatchError::invalid_crdt_entry(i, "encoded tombstone carries trailing data")};
  return {};
}

}  // namespace

const char* patch_entry_kind_name(PatchEntryKind kind) noexcept {
  return kind == PatchEntryKind::Put ? "Put" : "Tombstone";
}

std::string PatchError::message() const {
  switch (kind_) {
    // The width of 10 counts the 0x prefix, so eight digits are printed, as in 0x53594e43.
    case Kind::BadMagic: return fmt::format("invalid patch magic: expected {:#010x}, got {:#010x}", a_, b_);
    case Kind::BadVersion: return fmt::format("unsupported patch version: {}", a_);
    case Kind::TruncatedPatch:
      return fmt::format("patch data truncated: expected at least {} bytes, got {}", a_, b_);
    case Kind::BadEntryKind: return fmt::format("invalid entry kind: {}", a_);
    case Kind::BadFlags: return fmt::format("unsupported patch flags: {:#04x}", a_);
    case Kind::TooManyEntries: return fmt::format("invalid patch entry count {}: maximum is {}", a_, b_);
    case Kind::EntryStorage: return fmt::format("unable to reserve storage for {} patch entries", a_);
    case Kind::InvalidEntry: return fmt::format("invalid patch entry {}: {}", a_, reason_);
    case Kind::InvalidCrdtEntry: return fmt::format("invalid CRDT patch entry {}: {}", a_, reason_);
    case Kind::PatchTooLarge:
      return fmt::format("serialized patch is {} bytes, sync payload limit is {}", a_, b_);
    // The total in b_ is printed before the end offset in a_, the reverse of the other texts that
    // show two numbers.
    case Kind::TrailingBytes: return fmt::format("patch has {} bytes, but entries end at {}", b_, a_);
  }
  return "unknown patch error";
}

Result<void, PatchError> validate_patch(const SyncPatch& patch) {
  if (patch.entries.size() > kMaxSyncItems)
    return Err{PatchError::too_many_entries(patch.entries.size(), kMaxSyncItems)};
  for (std::uint64_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntry& e = patch.entries[i];
    if (e.key.size() > kMaxSyncKey)
      return Err{PatchError::invalid_entry(
          i, fmt::format("key is {} bytes, maximum is {}", e.key.size(), kMaxSyncKey))};
    if (e.value.size() > kEngineMaxValue) {
      return Err{PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, maximum is {}", e.value.size(), kEngineMaxValue))};
    }
    // Tested after the engine's limit so that the reason tells the two cases apart: a value of
    // 100,000,000 bytes gets this text, one of 2,000,000,000 bytes the text above.
    if (e.value.size() > kSyncValueLimit) {
      return Err{PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, sync limit is {}; streaming sync is required", e.value.size(),
                         kSyncValueLimit))};
    }
    if (!patch.crdt) {
      if (e.stamp) return Err{PatchError::invalid_entry(i, "non-CRDT patch carries CRDT metadata")};
      if (e.kind == PatchEntryKind::Tombstone && !e.value.empty())
        return Err{PatchError::invalid_entry(i, "physical tombstone carries a value")};
    } else {
      VIDU_TRY(validate_crdt_entry(i, e));
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>, PatchError> encode_patch(const SyncPatch& patch) {
  // Must come first: it keeps key lengths within 16 bits and value lengths and the count within
  // 32, so the narrowing casts below lose nothing, and it ensures that each entry of a CRDT patch
  // has a stamp.
  VIDU_TRY(validate_patch(patch));
  const std::size_t head = entry_head(patch.crdt);
  // Summed in 64 bits before anything is allocated. A plain patch with one entry, a 3-byte key and
  // a 5-byte value, comes to 18 + 7 + 3 + 5 = 33 bytes.
  std::uint64_t size = kPatchHeadSize;
  for (const PatchEntry& e : patch.entries) size += head + e.key.size() + e.value.size();
  if (size > kSyncPayloadLimit) return Err{PatchError::too_large(size, kSyncPayloadLimit)};
  std::vector<std::uint8_t> out;
  // Reserving first turns an allocation failure into an error value; the resize after it stays
  // within the reserved capacity.
  if (!try_reserve(out, size)) return Err{PatchError::entry_storage(patch.entries.size())};
  out.resize(static_cast<std::size_t>(size));
  std::uint8_t* p = out.data();
  store_le32(p, kPatchMagic);
  p[4] = kPatchVersion;
  p[5] = patch.crdt ? 1 : 0;
  store_be<std::uint64_t>(p + 6, patch.origin_node_id);
  store_le32(p + 14, static_cast<std::uint32_t>(patch.entries.size()));
  p += kPatchHeadSize;
  for (const PatchEntry& e : patch.entries) {
    store_le16(p, static_cast<std::uint16_t>(e.key.size()));
    store_le32(p + 2, static_cast<std::uint32_t>(e.value.size()));
    p[6] = static_cast<std::uint8_t>(e.kind);
    if (patch.crdt) write_stamp(p + kPlainEntryHead, e.stamp.value_or(CrdtStamp{}));
    p += head;
    p = std::copy(e.key.begin(), e.key.end(), p);
    p = std::copy(e.value.begin(), e.value.end(), p);
  }
  return out;
}

Result<SyncPatch, PatchError> decode_patch(ByteView bytes) {
  const std::uint64_t n = bytes.size();
  if (n > kSyncPayloadLimit) return Err{PatchError::too_large(n, kSyncPayloadLimit)};
  if (n < kPatchHeadSize) return Err{PatchError::truncated(kPatchHeadSize, n)};
  const std::uint8_t* b = bytes.data();
  const std::uint32_t magic = load_le32(b);
  if (magic != kPatchMagic) return Err{PatchError::bad_magic(kPatchMagic, magic)};
  if (b[4] != kPatchVersion) return Err{PatchError::bad_version(b[4])};
  if (b[5] > 1) return Err{PatchError::bad_flags(b[5])};
  SyncPatch patch;
  patch.crdt = b[5] == 1;
  patch.origin_node_id = load_be<std::uint64_t>(b + 6);
  const std::uint32_t count = load_le32(b + 14);
  const std::size_t head = entry_head(patch.crdt);
  // n is at least the head size here, so the subtraction cannot wrap. A plain patch of 100 bytes
  // has room for (100 - 18) / 7 = 11 entry heads, so a count of 12 is refused before storage is
  // reserved for it.
  const std::uint64_t maximum = std::min<std::uint64_t>((n - kPatchHeadSize) / head, kMaxSyncItems);
  if (count > maximum) return Err{PatchError::too_many_entries(count, maximum)};
  if (!try_reserve(patch.entries, count)) return Err{PatchError::entry_storage(count)};
  std::uint64_t p = kPatchHeadSize;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Covers the fixed head, including the stamp of a CRDT entry. p never passes n, which is
    // within the payload limit, so these 64-bit sums cannot overflow.
    if (p + head > n) return Err{PatchError::truncated(p + head, n)};
    const std::uint16_t key_len = load_le16(b + p);
    const std::uint32_t value_len = load_le32(b + p + 2);
    const std::uint8_t kind = b[p + 6];
    if (kind > 1) return Err{PatchError::bad_entry_kind(kind)};
    if (key_len > kMaxSyncKey)
      return Err{
          PatchError::invalid_entry(i, fmt::format("key is {} bytes, maximum is {}", key_len, kMaxSyncKey))};
    if (value_len > kSyncValueLimit) {
      return Err{PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, sync limit is {}", value_len, kSyncValueLimit))};
    }
    PatchEntry e;
    e.kind = static_cast<PatchEntryKind>(kind);
    if (patch.crdt) e.stamp = read_stamp(b + p + kPlainEntryHead);
    const std::uint64_t end = p + head + key_len + value_len;
    // The lengths come from the input, so the entry's end must be checked before its key and value
    // are copied.
    if (end > n) return Err{PatchError::truncated(end, n)};
    const std::uint8_t* key = b + p + head;
    e.key.assign(key, key + key_len);
    e.value.assign(key + key_len, key + key_len + value_len);
    patch.entries.push_back(std::move(e));
    p = end;
  }
  // p cannot exceed n here, so a difference means bytes left over after the last entry.
  if (p != n) return Err{PatchError::trailing_bytes(p, n)};
  // Catches what the loop lets through: a plain tombstone with a value, or a CRDT value whose
  // inner kind, stamp or padding is wrong.
  VIDU_TRY(validate_patch(patch));
  return patch;
}

}  // namespace viduvurar::replication
