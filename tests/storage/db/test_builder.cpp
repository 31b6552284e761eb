// DatabaseBuilder defaults and checks, DatabaseOptions parsing and
// application, and the key material made at create time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "storage/db/builder.hpp"

namespace viduvurar::storage {
namespace {

using K = StorageError::Kind;

// Checks the settings a database is created from: their defaults, the order and wording of
// refusals, their parsing from text, and the key file they lead to. Setters only store a value;
// validate_for_file, validate_for_memory and generate_key_file judge it later, so a builder can
// hold bad values for a while. DatabaseOptions sits in front of the builder: from_text parses,
// apply_to copies the result over. Tests start from valid_builder, which passes validation as it
// stands, and change only what they are about.
DatabaseBuilder valid_builder() {
  DatabaseBuilder b("/data/agent.db");
  b.passphrase("pw");
  return b;
}

TEST(DatabaseBuilder, DefaultsAndPaths) {
  const DatabaseBuilder b("/data/agent.db");
  EXPECT_EQ(b.max_segment_bytes(), 10485760u);
  EXPECT_EQ(b.max_rotated_files(), 3u);
  EXPECT_TRUE(b.audit_enabled());
  EXPECT_EQ(b.cache_size(), 256u);
  // This is also the lowest count generate_key_file accepts for PBKDF2, so any smaller setting is
  // refused there.
  EXPECT_EQ(b.pbkdf2_iterations(), 600000u);
  EXPECT_EQ(b.kdf(), KdfKind::Argon2id);
  EXPECT_FALSE(b.region_keys());
  EXPECT_FALSE(b.secure_delete());
  EXPECT_EQ(b.argon2_profile(), Argon2ProfileId::Desktop);
  EXPECT_EQ(b.sync_mode(), SyncMode::Full);
  // Null means that no passphrase was given, which validation refuses; an empty passphrase is a
  // different state.
  EXPECT_EQ(b.passphrase(), nullptr);
  // The suffix follows the whole file name, extension included.
  EXPECT_EQ(b.key_file_path().native(), "/data/agent.db.reduvez-keys");

  DatabaseBuilder other("/data/agent.db");
  other.key_path("/keys/k");
  EXPECT_EQ(other.key_file_path().native(), "/keys/k");
  // A second passphrase replaces the first; an empty one is present.
  other.passphrase("first").passphrase("second");
  EXPECT_EQ(other.passphrase()->view(), "second");
  other.passphrase("");
  ASSERT_NE(other.passphrase(), nullptr);
  EXPECT_TRUE(other.passphrase()->empty());
}

TEST(DatabaseBuilder, ValidationOrderAndTexts) {
  struct Case {
    const char* name;
    std::function<void(DatabaseBuilder&)> change;
    bool in_memory;
    const char* expected;  // nullptr: accepted
    // Read only for refused cases; accepted rows carry K::Io as filler.
    K kind;
  };
  const Case cases[] = {
      {"valid file", [](DatabaseBuilder&) {}, false, nullptr, K::Io},
      {"cache 1", [](DatabaseBuilder& b) { b.cache_size(1); }, false, nullptr, K::Io},
      {"cache 0", [](DatabaseBuilder& b) { b.cache_size(0); }, false,
       "I/O error: cache_size must be at least 1 page", K::Io},
      {"cache 0 before passphrase",
       [](DatabaseBuilder& b) {
         // The new builder has no passphrase, so two checks would fail, and the cache size must be
         // the one reported.
         b = DatabaseBuilder("/x");
         b.cache_size(0);
       },
       false, "I/O error: cache_size must be at least 1 page", K::Io},
      {"no rotated generations", [](DatabaseBuilder& b) { b.max_rotated_files(0); }, false,
       "I/O error: audit max_rotated_files must be at least 1", K::Io},
      {"no rotated generations, audit off",
       [](DatabaseBuilder& b) { b.max_rotated_files(0).audit_enabled(false); }, false, nullptr, K::Io},
      {"no passphrase", [](DatabaseBuilder& b) { b = DatabaseBuilder("/x"); }, false,
       "passphrase is required", K::PassphraseRequired},
      {"memory ignores audit", [](DatabaseBuilder& b) { b.max_rotated_files(0); }, true, nullptr, K::Io},
      {"memory cache 0 first", [](DatabaseBuilder& b) { b.cache_size(0).region_keys(true); }, true,
       "I/O error: cache_size must be at least 1 page", K::Io},
      {"memory region keys before passphrase",
       [](DatabaseBuilder& b) {
         // Both the region keys and the missing passphrase are wrong here. With the row above,
         // this fixes the order for memory: cache size, region keys, passphrase.
         b = DatabaseBuilder("");
         b.region_keys(true);
       },
       true, "per-region cryptographic erasure requires a file-backed database (not in-memory)",
       K::RegionKeysRequireFile},
      {"memory no passphrase", [](DatabaseBuilder& b) { b = DatabaseBuilder(""); }, true,
       "passphrase is required", K::PassphraseRequired},
  };
  for (const Case& c : cases) {
    DatabaseBuilder b = valid_builder();
    c.change(b);
    // Audit limits count only for files: max_rotated_files(0) passes the memory check and fails
    // the file check unless audit is off.
    const auto r = c.in_memory ? b.validate_for_memory() : b.validate_for_file();
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // InvalidInput inside the Io error tells a rejected setting from a failed disk operation.
    if (c.kind == K::Io) {
      EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::InvalidInput) << c.name;
    }
  }
}

TEST(DatabaseOptions, TextOptionsAreMatchedCaseInsensitively) {
  struct Case {
    std::optional<std::string_view> sync_mode, kdf, profile;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"FULL", "Argon2ID", "IoT", nullptr},
      {"normal", "pbkdf2", "server", nullptr},
      {"Off", "PBKDF2HMACSHA256", "desktop", nullptr},
      {"fsync", std::nullopt, std::nullopt, "unknown sync_mode 'fsync' (full|normal|off)"},
      {" full", std::nullopt, std::nullopt, "unknown sync_mode ' full' (full|normal|off)"},
      {std::nullopt, "SCRYPT", std::nullopt, "unknown kdf 'scrypt' (argon2id|pbkdf2)"},
      {std::nullopt, std::nullopt, "Tiny", "unknown argon2_profile 'tiny' (iot|desktop|server)"},
      // Only ASCII letters are folded.
      {"FÜLL", std::nullopt, std::nullopt, "unknown sync_mode 'fÜll' (full|normal|off)"},
      // The first failing option, in the order sync_mode, kdf, argon2_profile.
      {"x", "y", "z", "unknown sync_mode 'x' (full|normal|off)"},
      {std::nullopt, "y", "z", "unknown kdf 'y' (argon2id|pbkdf2)"},
  };
  for (const Case& c : cases) {
    auto r = DatabaseOptions::from_text(false, std::nullopt, c.sync_mode, c.kdf, std::nullopt, c.profile);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // The message quotes the value after case folding but otherwise untouched: "SCRYPT" comes
      // back as 'scrypt', and " full" keeps the space that made it fail.
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message;
    }
  }
  // Five iterations parse without complaint even for PBKDF2, though generate_key_file wants at
  // least 600000.
  auto parsed = DatabaseOptions::from_text(true, 0, "Off", "PBKDF2HMACSHA256", 5, "IoT");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->sync_mode, SyncMode::Off);
  EXPECT_EQ(parsed->kdf, KdfKind::Pbkdf2);
  EXPECT_EQ(parsed->argon2_profile, Argon2ProfileId::Iot);
  EXPECT_EQ(parsed->cache_size, 0u);  // ranges are checked when the builder is used
}

TEST(DatabaseOptions, OnlyGivenOptionsOverrideTheBuilder) {
  DatabaseBuilder b = valid_builder();
  b.secure_delete(true).cache_size(99);
  // Default options hold a plain false for secure_delete and nothing for the rest, so this turns
  // the builder's true off and leaves the cache at 99.
  DatabaseOptions{}.apply_to(b);
  EXPECT_FALSE(b.secure_delete());  // always applied
  EXPECT_EQ(b.cache_size(), 99u);
  EXPECT_EQ(b.sync_mode(), SyncMode::Full);
  EXPECT_EQ(b.kdf(), KdfKind::Argon2id);

  DatabaseOptions o;
  // Zero is a given value, not an absent one, so it must reach the builder and be refused there.
  o.cache_size = 0;
  o.sync_mode = SyncMode::Normal;
  o.kdf = KdfKind::Pbkdf2;
  o.pbkdf2_iterations = 700000;
  o.argon2_profile = Argon2ProfileId::Server;
  o.apply_to(b);
  EXPECT_EQ(b.cache_size(), 0u);
  EXPECT_EQ(b.sync_mode(), SyncMode::Normal);
  EXPECT_EQ(b.pbkdf2_iterations(), 700000u);
  EXPECT_EQ(b.argon2_profile(), Argon2ProfileId::Server);
  ASSERT_FALSE(b.validate_for_file().ok());
  EXPECT_EQ(b.validate_for_file().error().message(), "I/O error: cache_size must be at least 1 page");
}

TEST(DatabaseBuilder, KeyDerivationParameters) {
  struct Case {
    KdfKind kdf;
    Argon2ProfileId profile;
    std::uint32_t p1, p2, p3;
  };
  const Case cases[] = {
      {KdfKind::Argon2id, Argon2ProfileId::Iot, 19456, 2, 1},
      {KdfKind::Argon2id, Argon2ProfileId::Desktop, 65536, 3, 4},
      {KdfKind::Argon2id, Argon2ProfileId::Server, 131072, 4, 4},
      {KdfKind::Pbkdf2, Argon2ProfileId::Server, 700000, 0, 0},
  };
  for (const Case& c : cases) {
    DatabaseBuilder b = valid_builder();
    // Each row sets both the profile and the iteration count to show which one the kdf uses:
    // Argon2id ignores the 700000, and PBKDF2 ignores the Server profile.
    b.kdf(c.kdf).argon2_profile(c.profile).pbkdf2_iterations(700000);
    const KdfParams p = b.kdf_params();
    EXPECT_EQ(p.kind, c.kdf);
    EXPECT_EQ(p.p1, c.p1);
    EXPECT_EQ(p.p2, c.p2);
    EXPECT_EQ(p.p3, c.p3);
  }
}

TEST(DatabaseBuilder, GeneratedKeyFileFollowsTheBuilder) {
  DatabaseBuilder b = valid_builder();
  b.argon2_profile(Argon2ProfileId::Iot).pbkdf2_iterations(5);  // ignored under Argon2id
  auto plain = generate_key_file(b, b.passphrase()->span(), 42);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->record.file_id, 42u);
  EXPECT_EQ(plain->record.kdf_p1, 19456u);
  EXPECT_EQ(plain->record.kdf_p2, 2u);
  EXPECT_FALSE(plain->region_keys.has_value());

  b.region_keys(true);
  auto with_regions = generate_key_file(b, b.passphrase()->span(), 43);
  ASSERT_TRUE(with_regions.ok());
  ASSERT_TRUE(with_regions->region_keys.has_value());
  // The pair is the one the key file yields when it is unlocked again.
  const KeyFileBytes image = with_regions->record.encode();
  auto unlocked = KeyFile::unlock(image, b.passphrase()->span(), 43);
  ASSERT_TRUE(unlocked.ok());
  const auto& kept = *with_regions->region_keys;
  EXPECT_TRUE(std::ranges::equal(kept.store_mac_key.span(), unlocked->region_keys.store_mac_key.span()));
  EXPECT_TRUE(std::ranges::equal(kept.wrap_key.span(), unlocked->region_keys.wrap_key.span()));

  // The 5 iterations set at the start now take effect, and the call refuses them instead of
  // raising them to the minimum.
  b.kdf(KdfKind::Pbkdf2);
  auto too_few = generate_key_file(b, b.passphrase()->span(), 44);
  ASSERT_FALSE(too_few.ok());
  EXPECT_EQ(too_few.error().message(), "I/O error: PBKDF2 iterations too low: 5 (minimum 600000)");
}

}  // namespace
}  // namespace viduvurar::storage
