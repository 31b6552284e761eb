// Keyed hashing, HKDF, passphrase KDFs, key wrap and the key catalogue.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <string>

#include "storage/crypto/aes256_ctr_vaes.hpp"
#include "storage/crypto/hex.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/random.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::repeat;
using testing::unhex;

// Byte i is fill + i, wrapped modulo 256 by the cast, so key_from(7) is 07 08 up to 26 in hex. The
// 32 bytes are distinct, which makes a swapped or dropped byte change the result.
SecretKey32 key_from(std::uint8_t fill) {
  SecretKey32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// Unlike key_from, this repeats one byte sixteen times; the tests only need salts that are fixed
// and reproducible.
Salt16 salt_from(std::uint8_t fill) {
  Salt16 s;
  s.fill(fill);
  return s;
}

// A storage error of another kind fails the expectation but does not end the test. The null check
// then turns a missing I/O error into an empty string, so the caller's text comparison fails too
// instead of dereferencing null.
std::string io_text(const StorageError& e) {
  EXPECT_EQ(e.kind(), StorageError::Kind::Io);
  return e.io_error() ? e.io_error()->message() : std::string();
}

// The keys of 4, 20 and 25 bytes fit into SHA-256's 64-byte block and are zero-padded, while the
// 131-byte keys take the other branch and are hashed down first.
TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key, data;
    const char* mac;
  };
  const Case cases[] = {
      {repeat(0x0b, 20), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The "
                "key needs "
                "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
    // The same MAC from a copied keyed state fed in two pieces.
    const HmacSha256 keyed(c.key);
    // The copy has to carry the absorbed key on its own, since the original is const and never
    // sees any data. Callers can thus key once and compute several MACs from copies.
    HmacSha256 copy = keyed;
    // Integer division leaves the extra byte of an odd length to the second piece. The 28 bytes of
    // the second case split 14 and 14, so neither update lands on a block boundary.
    const std::size_t half = c.data.size() / 2;
    copy.update(std::span(c.data).first(half));
    copy.update(std::span(c.data).subspan(half));
    EXPECT_EQ(hex(copy.finish()), c.mac);
  }
}

// The integer 0x04030201 has to enter the MAC as the bytes 01 02 03 04, whatever the byte order of
// the host. The one-shot MAC over those four bytes followed by "tail" is the reference.
TEST(Hmac, StartU32AbsorbsLittleEndianPrefix) {
  const SecretKey32 key = key_from(7);
  HmacSha256 state = hmac_sha256_start_u32(key, 0x04030201);
  state.update(bytes_of("tail"));
  std::vector<std::uint8_t> message = {1, 2, 3, 4, 't', 'a', 'i', 'l'};
  EXPECT_EQ(state.finish(), hmac_sha256(key.span(), message));
  // The variant for a message of exactly 32 bytes must equal the general one, so the two can
  // replace each other without changing any stored MAC.
  const SecretKey32 dek = key_from(100);
  EXPECT_EQ(hmac_sha256_32(key, dek), hmac_sha256(key.span(), dek.span()));
}

TEST(Hmac, ConstantTimeEquality) {
  Tag32 a{}, b{};
  // The largest value is 31 * 3 = 93, so nothing wraps and the bytes all differ; equality cannot
  // come from comparing the wrong positions.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<std::uint8_t>(i * 3);
  EXPECT_TRUE(ct_eq_32(a, b));
  // One bit in the last byte catches a comparison that stops early. The same flip is undone below
  // before the top bit of the first byte changes, so each inequality rests on a single bit.
  b[31] ^= 1;
  EXPECT_FALSE(ct_eq_32(a, b));
  b[31] ^= 1;
  b[0] ^= 0x80;
  EXPECT_FALSE(ct_eq_32(a, b));
}

// hkdf_expand_block yields one 32-byte block, so the expected output is only the first block of
// the longer RFC output. The second case has an empty salt and an empty info, which must be
// accepted as they are.
TEST(Hkdf, Rfc5869FirstBlock) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    const char* prk;
    const char* okm_first_block;
  };
  const Case cases[] = {
      // Test case 1.
      {repeat(0x0b, 22), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      // Test case 3: no salt, no info.
      {repeat(0x0b, 22),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const Case& c : cases) {
    HkdfPrk prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(hex(prk.prk.span()), c.prk);
    // The expansion starts from the keyed state kept beside the PRK bytes, so this also proves
    // that the state was keyed with the PRK checked one line above.
    EXPECT_EQ(hex(hkdf_expand_block(prk.state, c.info).span()), c.okm_first_block);
  }
}

// Every derived key against OpenSSL's own HKDF with a salt of 32 zero bytes.
TEST(KeyCatalogue, MatchesOpenSslHkdfWithEachLabel) {
  // An independent derivation: the label goes in as the HKDF info and the output is 32 bytes,
  // which is a single expand block. A mistake shared by the project's own extract and expand would
  // therefore still show.
  auto openssl_hkdf = [](const SecretKey32& ikm, std::string_view label) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    std::uint8_t salt[32] = {};
    // The label is copied because the parameter constructor takes a non-const pointer. The
    // parameters only point at the buffers, so this string and the salt must live until the derive
    // call has returned.
    std::string info(label);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::uint8_t out[32];
    EXPECT_EQ(EVP_KDF_derive(ctx, out, sizeof out, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return hex(out);
  };
  // One root feeds every derivation here, although the key file tests derive the data MAC key from
  // the set's mac_key and the legacy one from a KEK. With equal input, the label is all that
  // separates the results.
  const SecretKey32 root = key_from(1);
  const KeySet set = derive_key_set(root);
  const RegionKeys region = derive_region_keys(root);
  const ContentKeys content = derive_rck_subkeys(root);
  struct Case {
    const SecretKey32& key;
    std::string_view label;
  };
  // The table below holds references, so these keys are named locals that live as long as it does.
  const SecretKey32 kfmac = derive_keyfile_data_mac_key(root);
  const SecretKey32 legacy = derive_legacy_keyfile_mac_key(root);
  const SecretKey32 atom = derive_atom_wrap_key(root);
  const SecretKey32 identity = derive_identity_mac_key(root);
  const SecretKey32 backup = derive_backup_mac_key(root);
  const Case cases[] = {
      {set.dek, kLabelDek},
      {set.mac_key, kLabelMacKey},
      {set.audit_key, kLabelAuditKey},
      {kfmac, kLabelKeyFileDataMac},
      {legacy, kLabelLegacyKeyFileMac},
      {region.wrap_key, kLabelRegionWrap},
      {region.store_mac_key, kLabelRegionStoreMac},
      {content.enc_key, kLabelContentEnc},
      {content.mac_key, kLabelContentMac},
      {atom, kLabelAtomWrap},
      {identity, kLabelIdentityMac},
      {backup, kLabelBackupMac},
  };
  // Two purposes sharing a label would get the same key from the same root. The set drops
  // duplicates, so its size matches the table only if all the labels differ. A new key needs a row
  // here to be covered.
  std::set<std::string_view> labels;
  for (const Case& c : cases) {
    EXPECT_EQ(hex(c.key.span()), openssl_hkdf(root, c.label)) << c.label;
    EXPECT_TRUE(c.label.starts_with(kLabelPrefix)) << c.label;
    labels.insert(c.label);
  }
  EXPECT_EQ(labels.size(), std::size(cases));
}

// pbkdf2_hmac_sha256_block accepts counts as low as 1, which the short vectors need; the minimum
// and maximum belong to pbkdf2_hmac_sha256. The expected keys are the first 32 bytes of the RFC's
// 64-byte outputs.
TEST(Pbkdf2, Rfc7914VectorsAndOpenSsl) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    const char* key;
  };
  const Case cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
  };
  for (const Case& c : cases) {
    SecretKey32 out;
    pbkdf2_hmac_sha256_block(bytes_of(c.password), bytes_of(c.salt), c.iterations, out);
    EXPECT_EQ(hex(out.span()), c.key);
  }
  // At the minimum count the limited function agrees with OpenSSL's PBKDF2.
  const Salt16 salt = salt_from(9);
  const auto pass = bytes_of("correct horse battery staple");
  // The lowest accepted count keeps the comparison as cheap as the limits permit: 600000
  // iterations here and as many again in OpenSSL.
  auto kek = pbkdf2_hmac_sha256(pass, salt, kPbkdf2MinIterations);
  ASSERT_TRUE(kek.ok());
  std::uint8_t expected[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()), static_cast<int>(pass.size()),
                              salt.data(), static_cast<int>(salt.size()), kPbkdf2MinIterations, EVP_sha256(),
                              32, expected),
            1);
  EXPECT_EQ(hex(kek->span()), hex(expected));
}

// HMAC replaces a key longer than its 64-byte block by the key's SHA-256 digest, and 65 is the
// first such length. The long passphrase and its digest therefore derive the same key, an
// equivalence PBKDF2 inherits from HMAC.
TEST(Pbkdf2, LongPassphraseEqualsItsDigest) {
  const auto long_pass = repeat('p', 65);
  std::uint8_t digest[32];
  EVP_Digest(long_pass.data(), long_pass.size(), digest, nullptr, EVP_sha256(), nullptr);
  SecretKey32 a, b;
  pbkdf2_hmac_sha256_block(long_pass, bytes_of("salt"), 3, a);
  pbkdf2_hmac_sha256_block(digest, bytes_of("salt"), 3, b);
  EXPECT_EQ(hex(a.span()), hex(b.span()));
}

// The rows lie one step outside each end of the accepted range, 600000 to 10000000, and zero gets
// the same text as any other low count.
TEST(Pbkdf2, IterationLimits) {
  const Salt16 salt = salt_from(1);
  struct Case {
    std::uint32_t iterations;
    const char* message;
  };
  const Case cases[] = {
      {599999, "PBKDF2 iterations too low: 599999 (minimum 600000)"},
      {0, "PBKDF2 iterations too low: 0 (minimum 600000)"},
      {10000001, "PBKDF2 iterations too high: 10000001 (maximum 10000000)"},
  };
  for (const Case& c : cases) {
    auto r = pbkdf2_hmac_sha256(bytes_of("pw"), salt, c.iterations);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_text(r.error()), c.message);
    EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::InvalidInput);
    // The outer error puts "I/O error: " before the text of the inner one, which is why io_text
    // reads the inner one.
    EXPECT_EQ(r.error().message(), std::string("I/O error: ") + c.message);
  }
}

// RFC 9106 section 5.3, with secret and associated data.
TEST(Argon2id, Rfc9106Vector) {
  // Inputs in order: a 32-byte password, a 16-byte salt, an 8-byte secret and 12 bytes of
  // associated data, then 32 KiB, 3 passes and 4 lanes. argon2id_derive has no parameter for a
  // secret or associated data, so the vector has to call the hash directly.
  std::uint8_t tag[32];
  auto r =
      argon2id_hash(repeat(0x01, 32), repeat(0x02, 16), repeat(0x03, 8), repeat(0x04, 12), 32, 3, 4, tag);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The rows fix which complaint wins when several limits are broken: too much time, then too many
// lanes, then too little memory. Argon2 needs 8 KiB per lane, so 4 lanes fail at 31 and pass at
// 32. The row with 16777216 lanes also has far too little memory, yet it reports the lanes.
TEST(Argon2id, ParameterChecksInOrder) {
  const Salt16 salt = salt_from(2);
  struct Case {
    std::uint32_t memory, time, lanes;
    const char* message;  // nullptr: succeeds
  };
  const Case cases[] = {
      {8, 16, 1, nullptr},
      {8, 17, 1, "Argon2 time cost too high: 17 (maximum 16)"},
      {8, 17, 16777216, "Argon2 time cost too high: 17 (maximum 16)"},
      {8, 1, 16777216, "Argon2 parallelism too high: 16777216 (maximum 16777215)"},
      {31, 1, 4, "memory cost is too small"},
      {32, 1, 4, nullptr},
      {7, 0, 0, "memory cost is too small"},
      {8, 0, 1, "time cost is too small"},
      {8, 1, 0, "not enough threads"},
  };
  for (const Case& c : cases) {
    auto r = argon2id_derive(bytes_of("pw"), salt, c.memory, c.time, c.lanes);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << c.memory << "/" << c.time << "/" << c.lanes;
      // Successful rows have no error to read, so they must leave the loop body here.
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_text(r.error()), c.message);
    EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::InvalidInput);
  }
}

// The lane count enters Argon2's hash, so it must be stored beside the salt: the same passphrase
// with other lanes gives another key. At 64 KiB both one and two lanes are well above their
// minimum of 8 and 16.
TEST(Argon2id, ParallelismChangesTheKeyAndDeriveKekDispatches) {
  const Salt16 salt = salt_from(3);
  const auto pass = bytes_of("pw");
  auto one = argon2id_derive(pass, salt, 64, 1, 1);
  auto two = argon2id_derive(pass, salt, 64, 1, 2);
  auto via = derive_kek({KdfKind::Argon2id, 64, 1, 2}, pass, salt);
  ASSERT_TRUE(one.ok() && two.ok() && via.ok());
  EXPECT_NE(hex(one->span()), hex(two->span()));
  EXPECT_EQ(hex(two->span()), hex(via->span()));
  // The kind in the parameters picks the function. The PBKDF2 limit text shows that the call
  // reached PBKDF2, without paying for a real derivation.
  auto pb = derive_kek(pbkdf2_params(599999), pass, salt);
  ASSERT_FALSE(pb.ok());
  EXPECT_EQ(io_text(pb.error()), "PBKDF2 iterations too low: 599999 (minimum 600000)");
}

// Stored parameters are derived from before their file is authenticated:
// a memory cost past every creation profile is refused without any work.
TEST(Argon2id, DeriveKekRefusesMemoryPastTheLargestProfile) {
  // 131072 KiB is 128 MiB. The literal pins the constant, because lowering it could make stored
  // files with a larger memory cost impossible to open.
  EXPECT_EQ(kArgon2MaxStoredMemoryKib, 131072u);
  const Salt16 salt = salt_from(5);
  auto past = derive_kek({KdfKind::Argon2id, kArgon2MaxStoredMemoryKib + 1, 1, 1}, bytes_of("pw"), salt);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(io_text(past.error()), "Argon2 memory cost too high: 131073 KiB (maximum 131072)");
  EXPECT_EQ(past.error().io_error()->kind(), IoError::Kind::InvalidInput);
  // The limits of argon2id_derive keep their texts and their order ahead of the bound.
  const std::pair<KdfParams, const char*> ordered[] = {
      {{KdfKind::Argon2id, 1u << 30, 17, 1}, "Argon2 time cost too high: 17 (maximum 16)"},
      {{KdfKind::Argon2id, 1u << 30, 1, 16777216},
       "Argon2 parallelism too high: 16777216 (maximum 16777215)"},
      {{KdfKind::Argon2id, 1u << 30, 0, 1}, "time cost is too small"},
      {{KdfKind::Argon2id, 1u << 30, 1, 0}, "not enough threads"},
  };
  // Every row also asks for 1 << 30 KiB, or 1 TiB, far above the bound. Getting the time or lane
  // text anyway proves that those checks run before the memory bound.
  for (const auto& [params, text] : ordered) {
    auto r = derive_kek(params, bytes_of("pw"), salt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_text(r.error()), text);
  }
  // What the bound allows, at the cheapest time cost.
  EXPECT_TRUE(derive_kek({KdfKind::Argon2id, kArgon2MaxStoredMemoryKib, 1, 4}, bytes_of("pw"), salt).ok());
}

// This calls argon2id_derive directly, because derive_kek would refuse such a cost at its own
// 131072 KiB bound and never get to the comparison with physical memory.
TEST(Argon2id, MemoryBeyondPhysicalIsRefusedBeforeAllocating) {
  const std::uint64_t physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  const std::uint64_t needed = 0xFFFFFFFCull * 1024;  // 4 x floor(0xFFFFFFFF / 4) blocks
  // With that much memory the request would pass the check and try to allocate for real, so the
  // test is skipped there.
  if (physical >= needed) GTEST_SKIP() << "this machine has more than 4 TiB of memory";
  auto r = argon2id_derive(bytes_of("pw"), salt_from(4), 0xFFFFFFFF, 1, 1);
  ASSERT_FALSE(r.ok());
  // Argon2 rounds memory down to a multiple of four blocks per lane, so 0xFFFFFFFF KiB becomes
  // 0xFFFFFFFC, and dividing by 1024 gives 4194303 MiB. The shift by 20 turns the physical bytes
  // into MiB in the same rounded-down way.
  EXPECT_EQ(io_text(r.error()), "Argon2 memory cost of 4194303 MiB exceeds this machine's " +
                                    std::to_string(physical >> 20) + " MiB of physical memory");
  EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::OutOfMemory);
}

// A child process with a small address-space limit cannot allocate 1 GiB.
TEST(Argon2id, AllocationFailureIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The limit applies to a whole process, so it is set in a child and the test runner keeps its
  // own address space. The child's answer returns as text through the pipe.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // 512 MiB of address space against the 1 << 20 KiB, or 1 GiB, requested below, so the
    // allocation itself has to fail.
    rlimit limit{512ull << 20, 512ull << 20};
    setrlimit(RLIMIT_AS, &limit);
    auto r = argon2id_derive(bytes_of("pw"), salt_from(5), 1u << 20, 1, 1);
    std::string text = r.ok() ? "ok" : io_text(r.error());
    // A failed expectation in the child is not seen by the parent's test run. The wrong kind is
    // therefore added to the text, where it breaks the parent's comparison.
    if (!r.ok() && r.error().io_error()->kind() != IoError::Kind::OutOfMemory) text += " (wrong kind)";
    [[maybe_unused]] auto n = write(fds[1], text.data(), text.size());
    // _exit ends the child at once, without exit handlers or flushing inherited stdio buffers.
    // Returning instead would let the child carry on with the rest of the tests.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file and
  // would hang after the child is gone.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child so that no zombie remains. A child that died before writing leaves an empty
  // string, which fails the comparison below.
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, "Argon2 memory cost of 1024 MiB cannot be allocated");
#endif
}

// The AES kernel switched off (key wraps then take OpenSSL's ECB blocks) for a scope.
struct KernelSwitch {
  // Sets the switch in both directions, so false also makes sure that the kernel is enabled at the
  // start of the scope.
  explicit KernelSwitch(bool off) { aes256_ctr_vaes_set_disabled(off); }
  // Runs on an early return from a failed ASSERT too, so a failure cannot leave the kernel off for
  // later tests. It always enables the kernel instead of restoring the earlier state, so an inner
  // instance would end the effect of an outer one.
  ~KernelSwitch() { aes256_ctr_vaes_set_disabled(false); }
  // The destructor of a copy would turn the kernel back on while the original is still in scope.
  KernelSwitch(const KernelSwitch&) = delete;
  KernelSwitch& operator=(const KernelSwitch&) = delete;
};

TEST(KeyWrap, Rfc3394Section4_6AndWrongKek) {
  for (const bool kernel_off : {false, true}) {
    SCOPED_TRACE(kernel_off ? "OpenSSL ECB blocks" : "the default blocks");
    const KernelSwitch kernel(kernel_off);
    SecretKey32 kek;
    SecretKey32 key;
    const auto kek_bytes = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto key_bytes = unhex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
    std::copy(kek_bytes.begin(), kek_bytes.end(), kek.data());
    std::copy(key_bytes.begin(), key_bytes.end(), key.data());
    // Wrapping 32 bytes gives 40: the key plus an 8-byte integrity block, mixed together over
    // several passes. Unwrapping checks that block, which is how a wrong KEK or a changed byte is
    // noticed without a separate MAC.
    const WrappedKey wrapped = aes_kw_wrap_key32(kek, key);
    EXPECT_EQ(hex(wrapped), "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
    auto back = unwrap_key32(kek, wrapped);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(hex(back->span()), hex(key.span()));

    auto wrong = unwrap_key32(key_from(3), wrapped);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), StorageError::Kind::KeyUnwrapFailed);
    WrappedKey changed = wrapped;
    // Byte 20 lies in the middle of the wrapped data, away from both ends.
    changed[20] ^= 1;
    EXPECT_FALSE(unwrap_key32(kek, changed).ok());
  }
}

// The wrap against OpenSSL's key-wrap cipher on random keys, and the unwrap
// refusing every single-bit change of the 40 bytes with the key left
// unreturned; keys of every thread come out the same (the block contexts
// are per thread). Both block paths: AES-NI on the stack schedule (where the
// CPU has it) and OpenSSL's ECB with the kernel switched off; a key wrapped
// by one unwraps by the other.
TEST(KeyWrap, AgreesWithOpenSslAndRefusesEveryBitFlip) {
  auto openssl_wrap = [](const SecretKey32& kek, const SecretKey32& key) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL refuses to initialise a wrap-mode cipher through the EVP calls unless this flag is
    // set first. The null IV further down selects the standard initial value.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr), 1);
    WrappedKey out{};
    int len = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, key.data(), 32), 1);
    EXPECT_EQ(len, 40);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  };
  for (const bool kernel_off : {false, true}) {
    SCOPED_TRACE(kernel_off ? "OpenSSL ECB blocks" : "the default blocks");
    const KernelSwitch kernel(kernel_off);
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      const SecretKey32 kek = random_key32();
      const SecretKey32 key = random_key32();
      const WrappedKey wrapped = aes_kw_wrap_key32(kek, key);
      EXPECT_EQ(hex(wrapped), hex(openssl_wrap(kek, key)));
      auto back = unwrap_key32(kek, wrapped);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(hex(back->span()), hex(key.span()));
      // Only this one unwrap runs on the opposite path. The setting goes back before the
      // assertion, so the rest of the loop stays on the path that the trace names.
      aes256_ctr_vaes_set_disabled(!kernel_off);
      auto across = unwrap_key32(kek, wrapped);
      aes256_ctr_vaes_set_disabled(kernel_off);
      ASSERT_TRUE(across.ok());
      EXPECT_EQ(hex(across->span()), hex(key.span()));
      // The keys do not matter for the bit flips, so the first round alone tries all 320 of them.
      if (round != 0) continue;
      for (std::size_t bit = 0; bit < 8 * wrapped.size(); ++bit) {
        WrappedKey changed = wrapped;
        // Bit 77, for example, is bit 5 of byte 9, giving the mask 0x20.
        changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        auto refused = unwrap_key32(kek, changed);
        ASSERT_FALSE(refused.ok()) << bit;
        EXPECT_EQ(refused.error().kind(), StorageError::Kind::KeyUnwrapFailed);
      }
    }
    const SecretKey32 kek = key_from(7);
    const SecretKey32 key = key_from(9);
    const std::string here = hex(aes_kw_wrap_key32(kek, key));
    std::string there;
    // Joining in the same statement finishes the write to the captured string before it is read.
    // Key wrap uses no nonce, so equal inputs must give equal bytes on both threads.
    std::thread([&] { there = hex(aes_kw_wrap_key32(kek, key)); }).join();
    EXPECT_EQ(there, here);
  }
}

TEST(Argon2Profiles, TableAndLookup) {
  for (const Argon2Profile& p : kArgon2Profiles) {
    // Ties the time cost to the profile's index: index 0 takes 2 passes, index 1 takes 3. A
    // profile added or reordered without adjusting both values fails here.
    EXPECT_EQ(p.time_cost, p.index + 2u);
    EXPECT_EQ(argon2_profile(p.name)->memory_kib, p.memory_kib);
  }
  EXPECT_EQ(argon2_profile("desktop")->parallelism, 4u);
  EXPECT_EQ(argon2_profile("iot")->memory_kib, 19456u);
  // An unknown name gives an empty optional and no default profile, so callers must test the
  // result before dereferencing it.
  EXPECT_FALSE(argon2_profile("laptop").has_value());
}

}  // namespace
}  // namespace viduvurar::storage
