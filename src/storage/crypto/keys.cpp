#include "storage/crypto/keys.hpp"

#include "storage/crypto/hmac.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

bool KeySet::operator==(const KeySet& o) const {
  // Every comparison runs (no short-circuit), so the time does not depend on which key differs.
  const unsigned same = static_cast<unsigned>(ct_eq_32(dek.data(), o.dek.data())) &
                        static_cast<unsigned>(ct_eq_32(mac_key.data(), o.mac_key.data())) &
                        static_cast<unsigned>(ct_eq_32(audit_key.data(), o.audit_key.data()));
  return same != 0;
}

// Each key comes from a fresh extract of its input key (the extract is the same
// every time; keeping it per key keeps no PRK alive between derivations).
KeySet derive_key_set(const SecretKey32& root_key) {
  return {hkdf_derive(root_key, kLabelDek), hkdf_derive(root_key, kLabelMacKey),
          hkdf_derive(root_key, kLabelAuditKey)};
}

SecretKey32 derive_keyfile_data_mac_key(const SecretKey32& mac_key) {
  return hkdf_derive(mac_key, kLabelKeyFileDataMac);
}

SecretKey32 derive_legacy_keyfile_mac_key(const SecretKey32& kek) {
  return hkdf_derive(kek, kLabelLegacyKeyFileMac);
}

RegionKeys derive_region_keys(const SecretKey32& root_key) {
  return {hkdf_derive(root_key, kLabelRegionWrap), hkdf_derive(root_key, kLabelRegionStoreMac)};
}

// Derived for every sealed value (each atom has its own content key): both
// subkeys expand from one extract (hkdf_derive's, the same for both labels),
// whose PRK is wiped on return. The second extract was a third of the cost.
ContentKeys derive_rck_subkeys(const SecretKey32& content_key) {
  const HkdfPrk prk = hkdf_extract({}, content_key.span());
  const auto expand = [&](std::string_view label) {
    return hkdf_expand_block(prk.state, std::span<const std::uint8_t>(
                                            reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  };
  return {expand(kLabelContentEnc), expand(kLabelContentMac)};
}

SecretKey32 derive_atom_wrap_key(const SecretKey32& region_content_key) {
  return hkdf_derive(region_content_key, kLabelAtomWrap);
}

SecretKey32 derive_identity_mac_key(const SecretKey32& region_content_key) {
  return hkdf_derive(region_content_key, kLabelIdentityMac);
}

SecretKey32 derive_backup_mac_key(const SecretKey32& backup_kek) {
  return hkdf_derive(backup_kek, kLabelBackupMac);
}

void zeroize_key_set(KeySet& keys) noexcept {
  keys.dek.clear();
  keys.mac_key.clear();
  keys.audit_key.clear();
}

void zeroize_key64(ContentKeys& keys) noexcept {
  keys.enc_key.clear();
  keys.mac_key.clear();
}

void zeroize_key64(RegionKeys& keys) noexcept {
  keys.wrap_key.clear();
  keys.store_mac_key.clear();
}

void zeroize_restore_keys(SecretKey32& key) noexcept { key.clear(); }

}  // namespace viduvurar::storage
