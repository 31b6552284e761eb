/*
 * Converts a key file between bytes and fields, and creates, opens and re-tags it. A passphrase
 * gives a KEK, the KEK unwraps the root key, and the root key gives the working keys.
 * data_mac_scheme selects one of two tag keys: one derived from the KEK, the other from the MAC
 * key below the root key, which is reached by unwrapping first. Tags are computed over the encoded
 * fields, so a field must be changed before the tag is made.
 */
#include "storage/crypto/key_file.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"

namespace viduvurar::storage {

namespace {

// Field offsets of the 172-byte layout.
constexpr std::size_t kKeyOffVersion = 4, kKeyOffFileId = 8, kKeyOffSalt = 16, kKeyOffP1 = 32, kKeyOffP2 = 36, kKeyOffP3 = 40,
                      kKeyOffCipher = 44, kKeyOffKdf = 45, kKeyOffFlags = 46, kKeyOffWrapped = 48, kKeyOffMacDomain = 88,
                      kKeyOffReserved = 92, kKeyOffReservedWord = 132, kKeyOffReservedFlag = 136, kKeyOffZero = 137;

template <std::size_t N>
void put(std::uint8_t* dst, const std::array<std::uint8_t, N>& src) {
  std::memcpy(dst, src.data(), N);
}
template <std::size_t N>
void get(std::array<std::uint8_t, N>& dst, const std::uint8_t* src) {
  std::memcpy(dst.data(), src, N);
}

// Encodes the current fields and tags the bytes before kKeyFileMacOffset, so the value held in mac
// plays no part. The other fields must be final when this is called.
Tag32 tag_of(const KeyFile& kf, const SecretKey32& key) {
  const KeyFileBytes bytes = kf.encode();
  return key_file_mac(std::span<const std::uint8_t, kKeyFileMacOffset>(bytes.data(), kKeyFileMacOffset), key);
}

// The root key under kek, with an unwrap failure reported as `failure`.
Result<SecretKey32, StorageError> unwrap_root(const KeyFile& kf, const SecretKey32& kek,
                                              StorageError failure) {
  // The caller chooses the error: unlock and verify_with_kek report a bad passphrase,
  // seal_with_kek an integrity failure.
  auto root = unwrap_key32(kek, kf.wrapped_root_key);
  if (!root) return Err{std::move(failure)};
  return root;
}

// The data-MAC key of a root key: HKDF of the MAC key of its key set.
SecretKey32 data_mac_key_of_root(const SecretKey32& root_key) {
  const KeySet keys = derive_key_set(root_key);
  return derive_keyfile_data_mac_key(keys.mac_key);
}

}  // namespace

Tag32 key_file_mac(std::span<const std::uint8_t, kKeyFileMacOffset> body, const SecretKey32& key) {
  return hmac_sha256(key.span(), body);
}

KeyFileBytes KeyFile::encode() const {
  KeyFileBytes b{};
  std::uint8_t* p = b.data();
  store_le32(p, magic);
  store_le32(p + kKeyOffVersion, version);
  store_le64(p + kKeyOffFileId, file_id);
  put(p + kKeyOffSalt, salt);
  store_le32(p + kKeyOffP1, kdf_p1);
  store_le32(p + kKeyOffP2, kdf_p2);
  store_le32(p + kKeyOffP3, kdf_p3);
  p[kKeyOffCipher] = cipher;
  p[kKeyOffKdf] = kdf;
  store_le16(p + kKeyOffFlags, flags);
  put(p + kKeyOffWrapped, wrapped_root_key);
  store_le32(p + kKeyOffMacDomain, mac_domain);
  put(p + kKeyOffReserved, reserved);
  store_le32(p + kKeyOffReservedWord, reserved_word);
  p[kKeyOffReservedFlag] = reserved_flag;
  put(p + kKeyOffZero, zero);
  put(p + kKeyFileMacOffset, mac);
  return b;
}

// Checks the format without a passphrase. The loaded tag is not compared with anything, so the
// result is unauthenticated until verify_mac passes.
Result<KeyFile, StorageError> KeyFile::parse(std::span<const std::uint8_t, kKeyFileLen> bytes) {
  const std::uint8_t* p = bytes.data();
  KeyFile kf;
  kf.magic = load_le32(p);
  if (kf.magic != kKeyFileMagic) return Err{StorageError::invalid_key_file_magic()};
  kf.version = load_le32(p + kKeyOffVersion);
  if (kf.version != kKeyFileVersion) return Err{StorageError::unsupported_version(kf.version)};
  kf.cipher = p[kKeyOffCipher];
  if (kf.cipher > 1) return Err{StorageError::unsupported_cipher(kf.cipher)};
  kf.kdf = p[kKeyOffKdf];
  if (kf.kdf > 1) return Err{StorageError::unsupported_kdf(kf.kdf)};
  kf.flags = load_le16(p + kKeyOffFlags);
  kf.reserved_flag = p[kKeyOffReservedFlag];
  get(kf.zero, p + kKeyOffZero);
  // reserved_flag may be 0 or 1, but the zero bytes must all be 0. The reserved array and
  // reserved_word are kept whatever they hold, so that encode can write back the same bytes.
  if (!key_file_flags_valid(kf.flags) || kf.reserved_flag > 1 ||
      std::any_of(kf.zero.begin(), kf.zero.end(), [](std::uint8_t b) { return b != 0; })) {
    return Err{StorageError::key_file_integrity()};
  }
  kf.file_id = load_le64(p + kKeyOffFileId);
  get(kf.salt, p + kKeyOffSalt);
  kf.kdf_p1 = load_le32(p + kKeyOffP1);
  kf.kdf_p2 = load_le32(p + kKeyOffP2);
  kf.kdf_p3 = load_le32(p + kKeyOffP3);
  get(kf.wrapped_root_key, p + kKeyOffWrapped);
  kf.mac_domain = load_le32(p + kKeyOffMacDomain);
  get(kf.reserved, p + kKeyOffReserved);
  kf.reserved_word = load_le32(p + kKeyOffReservedWord);
  get(kf.mac, p + kKeyFileMacOffset);
  return kf;
}

Result<KeyFile, StorageError> KeyFile::read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeyFileLen) return Err{StorageError::key_file_integrity()};
  KeyFile kf = VIDU_TRY(parse(bytes.first<kKeyFileLen>()));
  const KeyFileBytes again = kf.encode();
  // Encoding the parsed fields again must reproduce the input exactly, which rejects bytes that
  // parse did not carry into a field.
  if (!std::equal(again.begin(), again.end(), bytes.begin())) return Err{StorageError::key_file_integrity()};
  return kf;
}

Result<UnlockedKeyFile, StorageError> KeyFile::create(Passphrase passphrase, std::uint64_t file_id,
                                                      const KdfParams& kdf) {
  KeyFile kf;
  kf.file_id = file_id;
  kf.salt = random_salt16();
  const SecretKey32 root_key = random_key32();
  const SecretKey32 kek = VIDU_TRY(derive_kek(kdf, passphrase, kf.salt));
  kf.wrapped_root_key = aes_kw_wrap_key32(kek, root_key);
  KeySet keys = derive_key_set(root_key);
  RegionKeys region_keys = derive_region_keys(root_key);
  const SecretKey32 data_mac_key = derive_keyfile_data_mac_key(keys.mac_key);
  kf.kdf_p1 = kdf.p1;
  kf.kdf_p2 = kdf.p2;
  kf.kdf_p3 = kdf.p3;
  kf.cipher = 0;
  kf.kdf = static_cast<std::uint8_t>(kdf.kind);
  kf.flags = kKeyFileFlagsCreated;
  kf.mac_domain = kDefaultMacDomain;
  // The tag is made last because it covers the fields set above. The root key goes into the result
  // in wrapped form, beside the key sets derived from it.
  kf.mac = tag_of(kf, data_mac_key);
  return UnlockedKeyFile{kf, std::move(keys), std::move(region_keys)};
}

Result<UnlockedKeyFile, StorageError> KeyFile::unlock(std::span<const std::uint8_t, kKeyFileLen> bytes,
                                                      Passphrase passphrase, std::uint64_t expected_file_id) {
  const KeyFile kf = VIDU_TRY(parse(bytes));
  // Comparing the id first reports a key file that belongs to another data file without running
  // the slow derivation.
  if (kf.file_id != expected_file_id) return Err{StorageError::key_file_mismatch()};
  const SecretKey32 kek = VIDU_TRY(derive_kek(kf.kdf_params(), passphrase, kf.salt));
  // With the KEK-based scheme the tag can be checked before anything is unwrapped, and a wrong
  // passphrase appears as an integrity error. With the other scheme the tag key depends on the
  // root key, so the unwrap runs first and reports a bad passphrase.
  if (!kf.data_mac_scheme()) VIDU_TRY(kf.verify_with_kek(kek));
  const SecretKey32 root_key = VIDU_TRY(unwrap_root(kf, kek, StorageError::bad_passphrase()));
  KeySet keys = derive_key_set(root_key);
  // The unwrap vouches for the wrapped key alone; this check covers the other fields, such as
  // flags and mac_domain, before any keys are handed out.
  if (kf.data_mac_scheme()) VIDU_TRY(kf.verify_mac(derive_keyfile_data_mac_key(keys.mac_key)));
  RegionKeys region_keys = derive_region_keys(root_key);
  return UnlockedKeyFile{kf, std::move(keys), std::move(region_keys)};
}

Result<void, StorageError> KeyFile::verify_mac(const SecretKey32& mac_key) const {
  // The tag is recomputed from the fields as they are now, so a field changed after parsing fails
  // too unless mac was renewed.
  const Tag32 expected = tag_of(*this, mac_key);
  if (!ct_eq_32(expected, mac)) return Err{StorageError::key_file_integrity()};
  return {};
}

Result<void, StorageError> KeyFile::verify_with_kek(const SecretKey32& kek) const {
  if (!data_mac_scheme()) return verify_mac(derive_legacy_keyfile_mac_key(kek));
  const SecretKey32 root_key = VIDU_TRY(unwrap_root(*this, kek, StorageError::bad_passphrase()));
  return verify_mac(data_mac_key_of_root(root_key));
}

Result<void, StorageError> KeyFile::seal_with_kek(const SecretKey32& kek) {
  // flags must already be final, since the scheme decides which key is used. If the unwrap below
  // fails, mac keeps its earlier value.
  if (!data_mac_scheme()) {
    mac = tag_of(*this, derive_legacy_keyfile_mac_key(kek));
    return {};
  }
  const SecretKey32 root_key = VIDU_TRY(unwrap_root(*this, kek, StorageError::key_file_integrity()));
  mac = tag_of(*this, data_mac_key_of_root(root_key));
  return {};
}

void KeyFile::recompute_mac(const SecretKey32& key) {
  // The cipher byte is covered by the tag, so it is reset first. key is used as given: the caller
  // must pass the one that verification will derive for this file.
  cipher = 0;
  mac = tag_of(*this, key);
}

void KeyFile::recompute_mac_upgrade(const SecretKey32& key) {
  // The tag covers flags, so the bit must be set before tagging, and key has to fit the scheme in
  // force after the change.
  flags |= kKeyFileFlagDataMac;
  recompute_mac(key);
}

void KeyFile::recompute_mac_policy(const SecretKey32& key) {
  flags |= kKeyFileFlagDataMac | kKeyFileFlagAuthPolicy;
  recompute_mac(key);
}

Result<KeyFile, StorageError> KeyFile::reseal(std::uint64_t file_id, const Salt16& salt, const KdfParams& kdf,
                                              std::uint16_t flags, const WrappedKey& wrapped_root_key,
                                              std::uint32_t mac_domain, const SecretKey32& kek,
                                              const SecretKey32& mac_key) {
  if (!key_file_flags_valid(flags)) return Err{StorageError::key_file_integrity()};
  KeyFile kf;
  kf.file_id = file_id;
  kf.salt = salt;
  kf.kdf = static_cast<std::uint8_t>(kdf.kind);
  kf.kdf_p1 = kdf.p1;
  kf.kdf_p2 = kdf.p2;
  kf.kdf_p3 = kdf.p3;
  kf.cipher = 0;
  kf.flags = flags;
  kf.wrapped_root_key = wrapped_root_key;
  kf.mac_domain = mac_domain;
  // flags are assigned above because the scheme has to be settled here. One branch uses mac_key
  // and the other kek, and neither opens wrapped_root_key, so the caller must supply a wrapping
  // that was made under kek.
  if (kf.data_mac_scheme()) {
    kf.mac = tag_of(kf, derive_keyfile_data_mac_key(mac_key));
  } else {
    VIDU_TRY(kf.seal_with_kek(kek));
  }
  return kf;
}

}  // namespace viduvurar::storage
