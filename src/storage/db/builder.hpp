// DatabaseBuilder: everything an open or a create needs (data path,
// passphrase, key-file location, audit settings, cache and durability
// options), the checks that run before any file is touched, and the key
// material made at create time. DatabaseOptions: the create-time knobs a
// front door (the Python `connect`) may override on top of the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"
#include "storage/txn/manager.hpp"

namespace viduvurar::storage {

// A row of kArgon2Profiles (the value is the row's index).
enum class Argon2ProfileId : std::uint8_t { Iot = 0, Desktop = 1, Server = 2 };

// Defaults of a new builder.
inline constexpr std::uint64_t kDefaultAuditSegmentBytes = 10485760;  // 10 MiB
inline constexpr std::uint32_t kDefaultMaxRotatedFiles = 3;
inline constexpr std::uint64_t kDefaultCacheSize = 256;  // pages
inline constexpr std::uint32_t kDefaultPbkdf2Iterations = 600000;

// Suffix appended to the data path (no separator) to name its key file.
inline constexpr std::string_view kKeyFileSuffix = ".reduvez-keys";

class DatabaseBuilder {
 public:
  // A builder with every default; `path` empty means an in-memory database.
  explicit DatabaseBuilder(std::filesystem::path path) : path_(std::move(path)) {}

  // Copies the bytes into a new zeroing buffer; the previous passphrase, if
  // any, is wiped and released first. An empty span is a present, empty passphrase.
  DatabaseBuilder& passphrase(std::span<const std::uint8_t> bytes);
  DatabaseBuilder& passphrase(std::string_view text);
  DatabaseBuilder& key_path(std::filesystem::path path) {
    key_path_ = std::move(path);
    return *this;
  }
  DatabaseBuilder& max_segment_bytes(std::uint64_t v) {
    max_segment_bytes_ = v;
    return *this;
  }
  DatabaseBuilder& max_rotated_files(std::uint32_t v) {
    max_rotated_files_ = v;
    return *this;
  }
  DatabaseBuilder& audit_enabled(bool v) {
    audit_enabled_ = v;
    return *this;
  }
  DatabaseBuilder& cache_size(std::uint64_t v) {
    cache_size_ = v;
    return *this;
  }
  DatabaseBuilder& pbkdf2_iterations(std::uint32_t v) {
    pbkdf2_iterations_ = v;
    return *this;
  }
  DatabaseBuilder& kdf(KdfKind v) {
    kdf_ = v;
    return *this;
  }
  DatabaseBuilder& region_keys(bool v) {
    region_keys_ = v;
    return *this;
  }
  DatabaseBuilder& secure_delete(bool v) {
    secure_delete_ = v;
    return *this;
  }
  DatabaseBuilder& argon2_profile(Argon2ProfileId v) {
    argon2_profile_ = v;
    return *this;
  }
  DatabaseBuilder& sync_mode(SyncMode v) {
    sync_mode_ = v;
    return *this;
  }

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::optional<std::filesystem::path>& key_path() const noexcept { return key_path_; }
  // The passphrase buffer, or null when none was set.
  const SecretBytes* passphrase() const noexcept { return passphrase_ ? &*passphrase_ : nullptr; }
  std::uint64_t max_segment_bytes() const noexcept { return max_segment_bytes_; }
  std::uint32_t max_rotated_files() const noexcept { return max_rotated_files_; }
  bool audit_enabled() const noexcept { return audit_enabled_; }
  std::uint64_t cache_size() const noexcept { return cache_size_; }
  std::uint32_t pbkdf2_iterations() const noexcept { return pbkdf2_iterations_; }
  KdfKind kdf() const noexcept { return kdf_; }
  bool region_keys() const noexcept { return region_keys_; }
  bool secure_delete() const noexcept { return secure_delete_; }
  Argon2ProfileId argon2_profile() const noexcept { return argon2_profile_; }
  SyncMode sync_mode() const noexcept { return sync_mode_; }

  // `key_path` when set, else the data path followed by ".reduvez-keys".
  std::filesystem::path key_file_path() const;
  // The three KDF words of a new key file: (iterations, 0, 0) for PBKDF2,
  // the profile row for Argon2id.
  KdfParams kdf_params() const;

  // Checks of open_database and create_database, in order: cache_size 0, audit
  // on with max_rotated_files 0 (both Io, invalid input), no passphrase
  // (PassphraseRequired). Touches no file.
  Result<void, StorageError> validate_for_file() const;
  // Checks of the in-memory create, in order: cache_size 0,
  // region_keys on (RegionKeysRequireFile), no passphrase.
  Result<void, StorageError> validate_for_memory() const;

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> key_path_;
  std::optional<SecretBytes> passphrase_;
  std::uint64_t max_segment_bytes_ = kDefaultAuditSegmentBytes;
  std::uint32_t max_rotated_files_ = kDefaultMaxRotatedFiles;
  bool audit_enabled_ = true;
  std::uint64_t cache_size_ = kDefaultCacheSize;
  std::uint32_t pbkdf2_iterations_ = kDefaultPbkdf2Iterations;
  KdfKind kdf_ = KdfKind::Argon2id;
  bool region_keys_ = false;
  bool secure_delete_ = false;
  Argon2ProfileId argon2_profile_ = Argon2ProfileId::Desktop;
  SyncMode sync_mode_ = SyncMode::Full;
};

// The key material of a new database.
struct GeneratedKeyFile {
  KeyFile record;
  KeySet keys;
  // Present only when the builder asked for region keys; otherwise the pair
  // was wiped as soon as it was derived.
  std::optional<RegionKeys> region_keys;
};

// A new key file for `file_id` with the builder's KDF choice (KeyFile::create);
// the KDF's refusals (iteration and cost limits) come back unchanged.
Result<GeneratedKeyFile, StorageError> generate_key_file(const DatabaseBuilder& builder,
                                                         std::span<const std::uint8_t> passphrase,
                                                         std::uint64_t file_id);

// A text option of DatabaseOptions that names no known choice.
struct OptionValueError {
  std::string message;
};

// Parsers of the text options: ASCII letters are lower-cased (nothing is
// trimmed) and matched; the error names the lower-cased text.
Result<SyncMode, OptionValueError> parse_sync_mode(std::string_view text);
Result<KdfKind, OptionValueError> parse_kdf(std::string_view text);
Result<Argon2ProfileId, OptionValueError> parse_argon2_profile(std::string_view text);

// The create-time and per-open options a caller may give; an unset field
// leaves the builder's value in place. No range is checked here: cache_size
// 0 or an out-of-range iteration count is refused when the builder is used.
struct DatabaseOptions {
  bool secure_delete = false;
  std::optional<std::uint64_t> cache_size;
  std::optional<SyncMode> sync_mode;
  std::optional<KdfKind> kdf;
  std::optional<std::uint32_t> pbkdf2_iterations;
  std::optional<Argon2ProfileId> argon2_profile;

  // Options from their text forms, checked in the order sync_mode, kdf,
  // argon2_profile; the first unknown text is the error.
  static Result<DatabaseOptions, OptionValueError> from_text(bool secure_delete,
                                                             std::optional<std::uint64_t> cache_size,
                                                             std::optional<std::string_view> sync_mode,
                                                             std::optional<std::string_view> kdf,
                                                             std::optional<std::uint32_t> pbkdf2_iterations,
                                                             std::optional<std::string_view> argon2_profile);

  // secure_delete always; every other field only when set.
  void apply_to(DatabaseBuilder& builder) const;
};

}  // namespace viduvurar::storage
