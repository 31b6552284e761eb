#include "storage/crypto/key_file.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"

namespace viduvurar::storage {

namespace {

// Field offsets of the 172-byte layout.
constexpr std::size_t kOffVersion = 4, kOffFileId = 8, kOffSalt = 16, kOffP1 = 32, kOffP2 = 36, kOffP3 = 40,
                      kOffCipher = 44, kOffKdf = 45, kOffFlags = 46, kOffWrapped = 48, kOffMacDomain = 88,
                      kOffReserved = 92, kOffReservedWord = 132, kOffReservedFlag = 136, kOffZero = 137;

template <std::size_t N>
void put(std::uint8_t* dst, const std::array<std::uint8_t, N>& src) {
  std::memcpy(dst, src.data(), N);
}
template <std::size_t N>
void get(std::array<std::uint8_t, N>& dst, const std::uint8_t* src) {
  std::memcpy(dst.data(), src, N);
}

Tag32 tag_of(const KeyFile& kf, const SecretKey32& key) {
  const KeyFileBytes bytes = kf.encode();
  return key_file_mac(std::span<const std::uint8_t, kKeyFileMacOffset>(bytes.data(), kKeyFileMacOffset), key);
}

// The root key under kek, with an unwrap failure reported as `failure`.
Result<SecretKey32, StorageError> unwrap_root(const KeyFile& kf, const SecretKey32& kek,
                                              StorageError failure) {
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
  store_le32(p + kOffVersion, version);
  store_le64(p + kOffFileId, file_id);
  put(p + kOffSalt, salt);
  store_le32(p + kOffP1, kdf_p1);
  store_le32(p + kOffP2, kdf_p2);
  store_le32(p + kOffP3, kdf_p3);
  p[kOffCipher] = cipher;
  p[kOffKdf] = kdf;
  store_le16(p + kOffFlags, flags);
  put(p + kOffWrapped, wrapped_root_key);
  store_le32(p + kOffMacDomain, mac_domain);
  put(p + kOffReserved, reserved);
  store_le32(p + kOffReservedWord, reserved_word);
  p[kOffReservedFlag] = reserved_flag;
  put(p + kOffZero, zero);
  put(p + kKeyFileMacOffset, mac);
  return b;
}

Result<KeyFile, StorageError> KeyFile::parse(std::span<const std::uint8_t, kKeyFileLen> bytes) {
  const std::uint8_t* p = bytes.data();
  KeyFile kf;
  kf.magic = load_le32(p);
  if (kf.magic != kKeyFileMagic) return Err{StorageError::invalid_key_file_magic()};
  kf.version = load_le32(p + kOffVersion);
  if (kf.version != kKeyFileVersion) return Err{StorageError::unsupported_version(kf.version)};
  kf.cipher = p[kOffCipher];
  if (kf.cipher > 1) return Err{StorageError::unsupported_cipher(kf.cipher)};
  kf.kdf = p[kOffKdf];
  if (kf.kdf > 1) return Err{StorageError::unsupported_kdf(kf.kdf)};
  kf.flags = load_le16(p + kOffFlags);
  kf.reserved_flag = p[kOffReservedFlag];
  get(kf.zero, p + kOffZero);
  if (!key_file_flags_valid(kf.flags) || kf.reserved_flag > 1 ||
      std::any_of(kf.zero.begin(), kf.zero.end(), [](std::uint8_t b) { return b != 0; })) {
    return Err{StorageError::key_file_integrity()};
  }
  kf.file_id = load_le64(p + kOffFileId);
  get(kf.salt, p + kOffSalt);
  kf.kdf_p1 = load_le32(p + kOffP1);
  kf.kdf_p2 = load_le32(p + kOffP2);
  kf.kdf_p3 = load_le32(p + kOffP3);
  get(kf.wrapped_root_key, p + kOffWrapped);
  kf.mac_domain = load_le32(p + kOffMacDomain);
  get(kf.reserved, p + kOffReserved);
  kf.reserved_word = load_le32(p + kOffReservedWord);
  get(kf.mac, p + kKeyFileMacOffset);
  return kf;
}

Result<KeyFile, StorageError> KeyFile::read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeyFileLen) return Err{StorageError::key_file_integrity()};
  KeyFile kf = VIDU_TRY(parse(bytes.first<kKeyFileLen>()));
  const KeyFileBytes again = kf.encode();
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
  kf.mac = tag_of(kf, data_mac_key);
  return UnlockedKeyFile{kf, std::move(keys), std::move(region_keys)};
}

Result<UnlockedKeyFile, StorageError> KeyFile::unlock(std::span<const std::uint8_t, kKeyFileLen> bytes,
                                                      Passphrase passphrase, std::uint64_t expected_file_id) {
  const KeyFile kf = VIDU_TRY(parse(bytes));
  if (kf.file_id != expected_file_id) return Err{StorageError::key_file_mismatch()};
  const SecretKey32 kek = VIDU_TRY(derive_kek(kf.kdf_params(), passphrase, kf.salt));
  if (!kf.data_mac_scheme()) VIDU_TRY(kf.verify_with_kek(kek));
  const SecretKey32 root_key = VIDU_TRY(unwrap_root(kf, kek, StorageError::bad_passphrase()));
  KeySet keys = derive_key_set(root_key);
  if (kf.data_mac_scheme()) VIDU_TRY(kf.verify_mac(derive_keyfile_data_mac_key(keys.mac_key)));
  RegionKeys region_keys = derive_region_keys(root_key);
  return UnlockedKeyFile{kf, std::move(keys), std::move(region_keys)};
}

Result<void, StorageError> KeyFile::verify_mac(const SecretKey32& mac_key) const {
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
  if (!data_mac_scheme()) {
    mac = tag_of(*this, derive_legacy_keyfile_mac_key(kek));
    return {};
  }
  const SecretKey32 root_key = VIDU_TRY(unwrap_root(*this, kek, StorageError::key_file_integrity()));
  mac = tag_of(*this, data_mac_key_of_root(root_key));
  return {};
}

void KeyFile::recompute_mac(const SecretKey32& key) {
  cipher = 0;
  mac = tag_of(*this, key);
}

void KeyFile::recompute_mac_upgrade(const SecretKey32& key) {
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
  if (kf.data_mac_scheme()) {
    kf.mac = tag_of(kf, derive_keyfile_data_mac_key(mac_key));
  } else {
    VIDU_TRY(kf.seal_with_kek(kek));
  }
  return kf;
}

}  // namespace viduvurar::storage
