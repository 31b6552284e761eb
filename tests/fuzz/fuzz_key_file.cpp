// Fuzz target: the 172-byte key file.
//
// Input: the key-file bytes, any length (KeyFile::read sees them as they
// are; parse and unlock see the first 172, zero-padded). Before unlocking,
// KDF parameters the engine would accept are made cheap (kdf_budget.hpp), so
// every execution reaches the tag checks and the root-key unwrap. The seeds
// are key files made by the engine under the passphrase of fuzz_fixtures.hpp.
//
// Oracles: read accepts exactly the 172-byte inputs that parse accepts and
// re-encodes them byte for byte; unlock fails with parse's error when parse
// fails, refuses another file id before any key work and refuses a wrong
// passphrase; an unlocked file re-encodes to its bytes, re-tags, backs up
// and restores to the same keys.
#include <array>
#include <cstring>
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
using fuzz::kKeyFilePass;
using fuzz::kKeyFileWrongPass;
using fuzz::kNewPass;
using fuzz::pass_bytes;
constexpr std::size_t kKeyFileKdfOffset = 45, kKeyFileP1Offset = 32, kKeyFileIdOffset = 8;

bool expected_unlock_error(StorageError::Kind k) {
  using K = StorageError::Kind;
  return k == K::InvalidKeyFileMagic || k == K::UnsupportedVersion || k == K::UnsupportedCipher ||
         k == K::UnsupportedKdf || k == K::KeyFileIntegrity || k == K::BadPassphrase || k == K::Io;
}

// What an unlocked key file must still do: verify, re-tag, back up, restore.
void check_unlocked(const KeyFileBytes& bytes, const UnlockedKeyFile& unlocked) {
  const KeyFile& kf = unlocked.record;
  FUZZ_CHECK(kf.encode() == bytes);
  const SecretKey32 data_mac_key = derive_keyfile_data_mac_key(unlocked.keys.mac_key);
  if (kf.data_mac_scheme()) FUZZ_CHECK(kf.verify_mac(data_mac_key).ok());

  KeyFile upgraded = kf;
  upgraded.recompute_mac_policy(data_mac_key);
  FUZZ_CHECK(upgraded.flags == kKeyFileFlagsCreated && upgraded.cipher == 0);
  const auto again = KeyFile::unlock(upgraded.encode(), pass_bytes(kKeyFilePass), kf.file_id);
  FUZZ_CHECK(again.ok() && again->keys == unlocked.keys);

  const auto backup = KeyBackup::export_from(kf, pass_bytes(kKeyFilePass), pass_bytes(kBackupPass));
  FUZZ_CHECK(backup.ok());
  const auto restored = KeyBackup::restore(backup.value(), pass_bytes(kBackupPass));
  FUZZ_CHECK(restored.ok() && restored->keys == unlocked.keys && restored->file_id == kf.file_id);
  const auto fresh = key_file_from_restored(restored.value(), pass_bytes(kNewPass), restored->flags);
  FUZZ_CHECK(fresh.ok());
  const auto reopened = KeyFile::unlock(fresh->encode(), pass_bytes(kNewPass), kf.file_id);
  FUZZ_CHECK(reopened.ok() && reopened->keys == unlocked.keys);
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  using namespace viduvurar::storage;
  const std::span<const std::uint8_t> input(data, size);

  const auto read = KeyFile::read(input);
  if (size != kKeyFileLen) {
    FUZZ_CHECK(!read.ok() && read.error().kind() == StorageError::Kind::KeyFileIntegrity);
  } else {
    const auto parsed = KeyFile::parse(input.first<kKeyFileLen>());
    FUZZ_CHECK(read.ok() == parsed.ok());
    if (read.ok()) {
      const KeyFileBytes again = read->encode();
      FUZZ_CHECK(std::equal(again.begin(), again.end(), input.begin()));
    }
  }

  KeyFileBytes bytes{};
  std::memcpy(bytes.data(), data, std::min(size, kKeyFileLen));
  fuzz::cheapen_kdf_fields(bytes, kKeyFileKdfOffset, kKeyFileP1Offset);
  const auto parsed = KeyFile::parse(bytes);
  const std::uint64_t file_id = load_le64(bytes.data() + kKeyFileIdOffset);

  const auto unlocked = KeyFile::unlock(bytes, pass_bytes(kKeyFilePass), file_id);
  if (!parsed.ok()) {
    FUZZ_CHECK(!unlocked.ok() && unlocked.error().kind() == parsed.error().kind());
    return 0;
  }
  const auto mismatch = KeyFile::unlock(bytes, pass_bytes(kKeyFilePass), file_id + 1);
  FUZZ_CHECK(!mismatch.ok() && mismatch.error().kind() == StorageError::Kind::KeyFileMismatch);
  FUZZ_CHECK(!KeyFile::unlock(bytes, pass_bytes(kKeyFileWrongPass), file_id).ok());
  if (!unlocked.ok()) {
    FUZZ_CHECK(expected_unlock_error(unlocked.error().kind()));
    return 0;
  }
  check_unlocked(bytes, unlocked.value());
  return 0;
}
