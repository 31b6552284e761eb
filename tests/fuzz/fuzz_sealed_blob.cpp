// Fuzz target: sealed blobs (IV || AES-256-CTR ciphertext || HMAC tag, bound
// to an owner id) and the exact-size readers of the key file and the key
// backup.
//
// Input: u8 control, u64 bound id, then the blob. Control bit 0 opens the
// blob under the fixtures' store keys swapped (MAC key as encryption key and
// the reverse); bit 1 binds it to the id plus one.
//
// The blob is also written to a scratch file and read back by
// read_key_file_bytes and read_key_backup_bytes.
//
// Oracles: open_sealed accepts only blobs of at least 48 bytes, and what it
// accepts has a plaintext of exactly size - 48 bytes; an accepted blob is
// refused under another id, under the swapped keys and with any one byte
// changed (the input decides which); the plaintext sealed again (fresh IV)
// opens to itself and is refused under another id. The file readers accept
// exactly the files of their size and return their bytes unchanged.
#include <cstring>

#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/crypto/sealed_blob.hpp"
#include "storage/io/key_file_io.hpp"

namespace viduvurar::storage {
namespace {

ContentKeys fixture_keys(bool swapped) {
  SecretKey32 a{std::span<const std::uint8_t, 32>(fuzz::kStoreMacKey)};
  SecretKey32 b{std::span<const std::uint8_t, 32>(fuzz::kSlotMacKey)};
  if (swapped) return {std::move(b), std::move(a)};
  return {std::move(a), std::move(b)};
}

void check_blob(std::uint8_t control, std::uint64_t id, std::span<const std::uint8_t> blob) {
  const ContentKeys keys = fixture_keys((control & 1) != 0);
  const ContentKeys other = fixture_keys((control & 1) == 0);
  const std::uint64_t bound = (control & 2) ? id + 1 : id;

  const auto opened = open_sealed(keys, bound, blob);
  if (blob.size() < 48) FUZZ_CHECK(!opened.ok());
  if (opened.ok()) {
    FUZZ_CHECK(opened->size() == blob.size() - 48);
    FUZZ_CHECK(!open_sealed(keys, bound + 1, blob).ok());
    FUZZ_CHECK(!open_sealed(other, bound, blob).ok());
    std::vector<std::uint8_t> changed(blob.begin(), blob.end());
    const std::size_t at = static_cast<std::size_t>(id % changed.size());
    changed[at] ^= static_cast<std::uint8_t>(1u << (control >> 5));
    FUZZ_CHECK(!open_sealed(keys, bound, changed).ok());
    changed.pop_back();
    FUZZ_CHECK(!open_sealed(keys, bound, changed).ok());
  }

  // Whatever the bytes, sealed as a plaintext they open again.
  const std::vector<std::uint8_t> again = seal(keys, bound, blob);
  FUZZ_CHECK(again.size() == blob.size() + 48);
  const auto round = open_sealed(keys, bound, again);
  FUZZ_CHECK(round.ok() && std::equal(round->begin(), round->end(), blob.begin(), blob.end()));
  FUZZ_CHECK(!open_sealed(keys, bound ^ 0x8000000000000000ull, again).ok());
}

void check_file_readers(std::span<const std::uint8_t> bytes) {
  const auto path = fuzz::fresh_scratch_dir() / "keys";
  fuzz::write_file(path, bytes);
  const auto key_file = read_key_file_bytes(path);
  FUZZ_CHECK(key_file.ok() == (bytes.size() == kKeyFileLen));
  if (key_file.ok()) FUZZ_CHECK(std::equal(key_file->begin(), key_file->end(), bytes.begin(), bytes.end()));
  const auto image = read_key_file_image(path);
  FUZZ_CHECK(image.ok() == key_file.ok());
  if (image.ok()) FUZZ_CHECK(image->bytes == key_file.value());
  const auto backup = read_key_backup_bytes(path);
  FUZZ_CHECK(backup.ok() == (bytes.size() == kKeyBackupLen));
  if (backup.ok()) FUZZ_CHECK(std::equal(backup->begin(), backup->end(), bytes.begin(), bytes.end()));
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  fuzz::Input in(data, size);
  const std::uint8_t control = in.u8();
  const std::uint64_t id = in.u64();
  const auto blob = in.rest();
  storage::check_blob(control, id, blob);
  storage::check_file_readers(blob);
  return 0;
}
