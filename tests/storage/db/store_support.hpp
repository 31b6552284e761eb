// Shared pieces of the key-slot store tests: a data directory with a store
// MAC key and file id, wrapped keys, and raw access to slot copies.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/crypto/key_wrap.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/io/fs.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::storage::store_testing {

using testing_support::read_file;
using testing_support::TempDir;

inline constexpr std::uint64_t kFileId = 0x5EED;

inline SecretKey32 key_of(std::uint8_t seed) {
  SecretKey32 k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return k;
}

inline std::uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class StoreDir {
 public:
  explicit StoreDir(std::string_view extension) : path_(key_store_path(dir_ / "agent.db", extension)) {}

  const std::filesystem::path& path() const { return path_; }
  const SecretKey32& mac() const { return mac_; }
  const TempDir& dir() const { return dir_; }

  // A distinct wrapped key per number, and the key it wraps.
  WrappedKey wrapped(std::uint8_t n) const {
    const SecretKey32 kek = key_of(200);
    return aes_kw_wrap_key32(kek, key_of(n));
  }

  // The decoded copy at a slot (none when invalid), straight from the file.
  std::optional<SlotRecord> copy(std::uint32_t slot, SlotCopy c) const {
    const std::string bytes = read_file(path_);
    const std::uint64_t at = slot_copy_offset(slot, c);
    if (at + kSlotCopySize > bytes.size()) return std::nullopt;
    StoreCopyBytes raw;
    std::memcpy(raw.data(), bytes.data() + at, kSlotCopySize);
    return decode_slot_copy(raw, mac_);
  }

  // The raw bytes of a slot copy.
  std::string raw(std::uint64_t offset) const { return read_file(path_).substr(offset, kSlotCopySize); }

  // Overwrites one copy in place, as a crash or an attacker would leave it.
  void forge(std::uint64_t offset, const StoreCopyBytes& bytes) const {
    ASSERT_TRUE(write_slot_copy(path_, offset, bytes).ok());
  }
  void forge(std::uint32_t slot, SlotCopy c, const SlotRecord& content) const {
    forge(slot_copy_offset(slot, c), encode_slot_copy(content, mac_));
  }
  void damage(std::uint64_t offset) const {
    StoreCopyBytes junk;
    junk.fill(0xCD);
    forge(offset, junk);
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  SecretKey32 mac_ = key_of(1);
};

// Both copies are Tombstones at `generation` holding no key bytes and no owner.
inline void expect_erased(const StoreDir& d, std::uint32_t slot, std::uint64_t generation) {
  for (SlotCopy c : {SlotCopy::A, SlotCopy::B}) {
    const auto r = d.copy(slot, c);
    ASSERT_TRUE(r.has_value()) << "slot " << slot;
    EXPECT_EQ(r->state, SlotState::Tombstone);
    EXPECT_EQ(static_cast<int>(r->state), 2);
    EXPECT_EQ(r->generation, generation);
    EXPECT_EQ(r->owner, 0u);
    EXPECT_EQ(r->wrapped_key, WrappedKey{});
    const std::string raw = d.raw(slot_copy_offset(slot, c));
    EXPECT_EQ(raw.substr(4, 8), std::string(8, '\0'));     // owner
    EXPECT_EQ(raw.substr(20, 40), std::string(40, '\0'));  // wrapped key bytes
  }
}

}  // namespace viduvurar::storage::store_testing
