// AES-256 key wrap (RFC 3394, default initial value A6A6A6A6A6A6A6A6) of
// 32-byte keys: the root key in the key file and the backup, content keys in
// the key stores.
#pragma once

#include <array>
#include <cstdint>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

using WrappedKey = std::array<std::uint8_t, kWrappedKeyLen>;

WrappedKey aes_kw_wrap_key32(const SecretKey32& kek, const SecretKey32& key);

// KeyUnwrapFailed when the integrity block does not come out as the default
// initial value (a wrong KEK or changed bytes); nothing of the attempt is kept.
Result<SecretKey32, StorageError> unwrap_key32(const SecretKey32& kek, const WrappedKey& wrapped);

}  // namespace viduvurar::storage
