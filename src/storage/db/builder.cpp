/*
 * Turns option texts into typed settings, checks a filled-in builder and makes the key material of
 * a new database. Text enters through DatabaseOptions::from_text, whose result apply_to copies
 * onto a DatabaseBuilder. The two validate functions then judge that builder, one for files and
 * one for memory. generate_key_file reads its KDF choice through kdf_params and hands back the
 * region keys only when the builder asks for them.
 */
#include "storage/db/builder.hpp"

#include <fmt/format.h>

namespace viduvurar::storage {

namespace {

StorageError invalid_input(const char* text) {
  return StorageError::io(IoError::make(IoError::Kind::InvalidInput, text));
}

// Changes only the bytes A to Z, whatever the locale, so bytes of multi-byte characters pass
// through untouched; "Full" becomes "full".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

DatabaseBuilder& DatabaseBuilder::passphrase(std::span<const std::uint8_t> bytes) {
  // The old buffer is cleared before the new bytes are copied, so `bytes` must not point into the
  // passphrase this builder already holds.
  if (passphrase_) passphrase_->clear();
  passphrase_.emplace(bytes.data(), bytes.size());
  return *this;
}

DatabaseBuilder& DatabaseBuilder::passphrase(std::string_view text) {
  return passphrase(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::filesystem::path DatabaseBuilder::key_file_path() const {
  if (key_path_) return *key_path_;
  std::filesystem::path p = path_;
  // += appends to the last path component, where /= would start a new one: "dir/a.db" becomes
  // "dir/a.db.reduvez-keys".
  p += kKeyFileSuffix;
  return p;
}

KdfParams DatabaseBuilder::kdf_params() const {
  if (kdf_ == KdfKind::Pbkdf2) return pbkdf2_params(pbkdf2_iterations_);
  // The enum value is used directly as the row number, so Desktop (1) takes the second row;
  // reordering the table or the enum alone would select other costs. pbkdf2_iterations_ has no
  // effect on this branch.
  return kArgon2Profiles[static_cast<std::size_t>(argon2_profile_)].params();
}

Result<void, StorageError> DatabaseBuilder::validate_for_file() const {
  if (cache_size_ == 0) return Err{invalid_input("cache_size must be at least 1 page")};
  // A rotation limit of 0 is accepted when auditing is off.
  if (audit_enabled_ && max_rotated_files_ == 0)
    return Err{invalid_input("audit max_rotated_files must be at least 1")};
  // Tests presence only: an empty passphrase that was set passes.
  if (!passphrase_) return Err{StorageError::passphrase_required()};
  return {};
}

Result<void, StorageError> DatabaseBuilder::validate_for_memory() const {
  if (cache_size_ == 0) return Err{invalid_input("cache_size must be at least 1 page")};
  if (region_keys_) return Err{StorageError::region_keys_require_file()};
  if (!passphrase_) return Err{StorageError::passphrase_required()};
  return {};
}

Result<GeneratedKeyFile, StorageError> generate_key_file(const DatabaseBuilder& builder,
                                                         std::span<const std::uint8_t> passphrase,
                                                         std::uint64_t file_id) {
  UnlockedKeyFile made = VIDU_TRY(KeyFile::create(passphrase, file_id, builder.kdf_params()));
  // region_keys starts as nullopt, so a caller can tell from its presence whether the pair was
  // kept.
  GeneratedKeyFile out{made.record, std::move(made.keys), std::nullopt};
  if (builder.region_keys()) {
    out.region_keys = std::move(made.region_keys);
  } else {
    zeroize_key64(made.region_keys);
  }
  return out;
}

Result<SyncMode, OptionValueError> parse_sync_mode(std::string_view text) {
  const std::string v = ascii_lower(text);
  if (v == "full") return SyncMode::Full;
  if (v == "normal") return SyncMode::Normal;
  if (v == "off") return SyncMode::Off;
  return Err{OptionValueError{fmt::format("unknown sync_mode '{}' (full|normal|off)", v)}};
}

Result<KdfKind, OptionValueError> parse_kdf(std::string_view text) {
  const std::string v = ascii_lower(text);
  if (v == "argon2id") return KdfKind::Argon2id;
  // Both spellings mean the same KDF; a hyphenated form matches neither and is refused.
  if (v == "pbkdf2" || v == "pbkdf2hmacsha256") return KdfKind::Pbkdf2;
  return Err{OptionValueError{fmt::format("unknown kdf '{}' (argon2id|pbkdf2)", v)}};
}

Result<Argon2ProfileId, OptionValueError> parse_argon2_profile(std::string_view text) {
  const std::string v = ascii_lower(text);
  for (const Argon2Profile& p : kArgon2Profiles) {
    // The result comes from the row's index field, not the loop position, so that field must equal
    // the row's place in the table for kdf_params to pick the same row.
    if (p.name == v) return static_cast<Argon2ProfileId>(p.index);
  }
  return Err{OptionValueError{fmt::format("unknown argon2_profile '{}' (iot|desktop|server)", v)}};
}

Result<DatabaseOptions, OptionValueError> DatabaseOptions::from_text(
    bool secure_delete, std::optional<std::uint64_t> cache_size, std::optional<std::string_view> sync_mode,
    std::optional<std::string_view> kdf, std::optional<std::uint32_t> pbkdf2_iterations,
    std::optional<std::string_view> argon2_profile) {
  DatabaseOptions o;
  o.secure_delete = secure_delete;
  o.cache_size = cache_size;
  o.pbkdf2_iterations = pbkdf2_iterations;
  if (sync_mode) o.sync_mode = VIDU_TRY(parse_sync_mode(*sync_mode));
  if (kdf) o.kdf = VIDU_TRY(parse_kdf(*kdf));
  if (argon2_profile) o.argon2_profile = VIDU_TRY(parse_argon2_profile(*argon2_profile));
  return o;
}

void DatabaseOptions::apply_to(DatabaseBuilder& builder) const {
  // A plain bool has no unset state, so the default false overwrites a true set on the builder
  // earlier.
  builder.secure_delete(secure_delete);
  if (cache_size) builder.cache_size(*cache_size);
  if (sync_mode) builder.sync_mode(*sync_mode);
  if (kdf) builder.kdf(*kdf);
  if (pbkdf2_iterations) builder.pbkdf2_iterations(*pbkdf2_iterations);
  if (argon2_profile) builder.argon2_profile(*argon2_profile);
}

}  // namespace viduvurar::storage
