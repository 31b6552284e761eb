// A database whose key file derives its KEK at the lowest Argon2id costs an
// open accepts (8 KiB, one pass, one lane), for tests that open one database
// many times and are about something else than key derivation (the crash
// loops: each kill costs an open in the child and one in the parent). The
// creation profiles start at "iot", which costs tens of milliseconds a
// derivation; these costs cost microseconds.
//
// Only the key file changes: the same root key is wrapped again under the
// cheap KEK with a fresh salt, and the file keeps its flags, its mac domain,
// its per-region-keys byte and every reserved field, so the data file, the
// audit log and the key stores beside it read exactly as before.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/random.hpp"
#include "storage/db/builder.hpp"
#include "storage/io/key_file_io.hpp"

namespace viduvurar::testing_support {

inline constexpr storage::KdfParams kCheapestKdf{storage::KdfKind::Argon2id, storage::kArgon2MinMemoryKib, 1, 1};

// Rewrites the key file of the (closed) database at `data_path`, which opens
// with `passphrase`, to derive its KEK with kCheapestKdf.
inline Result<void, storage::StorageError> use_cheapest_kdf(const std::filesystem::path& data_path,
                                                            std::string_view passphrase) {
  using namespace storage;
  std::filesystem::path key_path = data_path;
  key_path += kKeyFileSuffix;
  const Passphrase pass(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size());
  const KeyFileBytes bytes = VIDU_TRY(read_key_file_bytes(key_path));
  const KeyFile old = VIDU_TRY(KeyFile::read(bytes));
  const SecretKey32 old_kek = VIDU_TRY(derive_kek(old.kdf_params(), pass, old.salt));
  VIDU_TRY(old.verify_with_kek(old_kek));
  const SecretKey32 root = VIDU_TRY(unwrap_key32(old_kek, old.wrapped_root_key));
  const KeySet keys = derive_key_set(root);

  const Salt16 salt = random_salt16();
  const SecretKey32 kek = VIDU_TRY(derive_kek(kCheapestKdf, pass, salt));
  KeyFile cheap = VIDU_TRY(KeyFile::reseal(old.file_id, salt, kCheapestKdf, old.flags,
                                           aes_kw_wrap_key32(kek, root), old.mac_domain, kek, keys.mac_key));
  cheap.cipher = old.cipher;
  cheap.reserved = old.reserved;
  cheap.reserved_word = old.reserved_word;
  cheap.reserved_flag = old.reserved_flag;
  VIDU_TRY(cheap.seal_with_kek(kek));
  VIDU_TRY(write_key_file(key_path, cheap));
  return {};
}

}  // namespace viduvurar::testing_support
