// The keys derived from a root key (or from a content key) and the records
// that carry them. Every key is a zeroing SecretKey32.
#pragma once

#include "common/secret.hpp"

namespace viduvurar::storage {

// DEK, MAC key and audit key of a data file, derived from its root key.
struct KeySet {
  SecretKey32 dek;
  SecretKey32 mac_key;
  SecretKey32 audit_key;

  KeySet clone() const { return {dek.clone(), mac_key.clone(), audit_key.clone()}; }
  bool operator==(const KeySet& o) const;
};

// The region key store's keys: wrap key first, store MAC key second.
struct RegionKeys {
  SecretKey32 wrap_key;
  SecretKey32 store_mac_key;

  RegionKeys clone() const { return {wrap_key.clone(), store_mac_key.clone()}; }
};

// The key pair of a sealed blob: encryption key first, MAC key second.
struct ContentKeys {
  SecretKey32 enc_key;
  SecretKey32 mac_key;

  ContentKeys clone() const { return {enc_key.clone(), mac_key.clone()}; }
};

KeySet derive_key_set(const SecretKey32& root_key);
SecretKey32 derive_keyfile_data_mac_key(const SecretKey32& mac_key);
SecretKey32 derive_legacy_keyfile_mac_key(const SecretKey32& kek);
RegionKeys derive_region_keys(const SecretKey32& root_key);
ContentKeys derive_rck_subkeys(const SecretKey32& content_key);
SecretKey32 derive_atom_wrap_key(const SecretKey32& region_content_key);
SecretKey32 derive_identity_mac_key(const SecretKey32& region_content_key);
SecretKey32 derive_backup_mac_key(const SecretKey32& backup_kek);

// Early clearing of key records (their destructors clear them as well).
void zeroize_key_set(KeySet& keys) noexcept;
void zeroize_key64(ContentKeys& keys) noexcept;
void zeroize_key64(RegionKeys& keys) noexcept;
void zeroize_restore_keys(SecretKey32& key) noexcept;

}  // namespace viduvurar::storage
