// Fuzz target: the 124-byte key backup.
//
// Input: the backup bytes (zero-padded or cut to 124). Before restoring, KDF
// parameters the engine would accept are made cheap (kdf_budget.hpp), so
// every execution reaches the tag check and the root-key unwrap. The seeds
// are backups exported by the engine under the passphrase of fuzz_fixtures.hpp.
//
// Oracles: restore checks the fields in their documented order (magic,
// version, cipher, KDF, flags) before any key work, refuses a wrong
// passphrase, and what it restores reports the stored fields and makes a
// key file that unlocks to the same keys.
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "kdf_budget.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/crypto/key_file.hpp"

namespace viduvurar::storage {
namespace {

using fuzz::kBackupPass;
using fuzz::kBackupWrongPass;
using fuzz::kNewPass;
using fuzz::pass_bytes;
constexpr std::size_t kRecordFileIdOffset = 8, kCipherOffset = 16, kKdfOffset = 17, kFlagsOffset = 18,
                      kP1Offset = 20, kP2Offset = 24, kP3Offset = 28, kMacDomainOffset = 88;

// The error the field checks must give, or Ok to go on to the key work.
std::optional<StorageError::Kind> field_error(const KeyBackupBytes& b) {
  using K = StorageError::Kind;
  if (load_le32(b.data()) != kKeyBackupMagic) return K::InvalidMagic;
  if (load_le32(b.data() + 4) != kKeyBackupVersion) return K::UnsupportedVersion;
  if (b[kCipherOffset] > 1) return K::UnsupportedCipher;
  if (b[kKdfOffset] > 1) return K::UnsupportedKdf;
  if (!key_file_flags_valid(load_le16(b.data() + kFlagsOffset))) return K::KeyFileIntegrity;
  return std::nullopt;
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  using namespace viduvurar::storage;
  using K = StorageError::Kind;
  KeyBackupBytes bytes{};
  std::memcpy(bytes.data(), data, std::min(size, kKeyBackupLen));
  fuzz::cheapen_kdf_fields(bytes, kKdfOffset, kP1Offset);

  const auto restored = KeyBackup::restore(bytes, pass_bytes(kBackupPass));
  if (const auto expected = field_error(bytes)) {
    FUZZ_CHECK(!restored.ok() && restored.error().kind() == *expected);
    return 0;
  }
  FUZZ_CHECK(!KeyBackup::restore(bytes, pass_bytes(kBackupWrongPass)).ok());
  if (!restored.ok()) {
    const K k = restored.error().kind();
    FUZZ_CHECK(k == K::KeyFileIntegrity || k == K::BadPassphrase || k == K::Io);
    return 0;
  }
  const RestoredKeys& r = restored.value();
  FUZZ_CHECK(r.file_id == load_le64(bytes.data() + kRecordFileIdOffset));
  FUZZ_CHECK(r.flags == load_le16(bytes.data() + kFlagsOffset) && r.kdf == bytes[kKdfOffset]);
  FUZZ_CHECK(r.kdf_p1 == load_le32(bytes.data() + kP1Offset) &&
             r.kdf_p2 == load_le32(bytes.data() + kP2Offset) &&
             r.kdf_p3 == load_le32(bytes.data() + kP3Offset));
  FUZZ_CHECK(r.mac_domain == load_le32(bytes.data() + kMacDomainOffset));
  FUZZ_CHECK(derive_key_set(r.root_key) == r.keys);

  for (const std::uint16_t flags : {r.flags, static_cast<std::uint16_t>(r.flags | kKeyFileFlagDataMac)}) {
    const auto fresh = key_file_from_restored(r, pass_bytes(kNewPass), flags);
    FUZZ_CHECK(fresh.ok() && fresh->flags == flags && fresh->mac_domain == r.mac_domain);
    const auto unlocked = KeyFile::unlock(fresh->encode(), pass_bytes(kNewPass), r.file_id);
    FUZZ_CHECK(unlocked.ok() && unlocked->keys == r.keys);
  }
  return 0;
}
