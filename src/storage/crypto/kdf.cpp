/*
 * Turns a passphrase and a salt into a 32-byte KEK with PBKDF2 or Argon2id, refusing costs outside
 * the engine's limits before the derivation starts. derive_kek picks the algorithm from stored
 * parameters and caps Argon2id memory; argon2id_derive checks the costs and the machine's memory,
 * then calls argon2id_hash, which fills libargon2's context and supplies its working memory
 * through two callbacks. Nothing is kept between calls.
 */
#include "storage/crypto/kdf.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "storage/crypto/hmac.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

namespace {

// Bad parameters keep the default kind, and memory shortages pass OutOfMemory, so a caller can
// tell them apart without reading the text.
StorageError kdf_error(std::string text, IoError::Kind kind = IoError::Kind::InvalidInput) {
  return StorageError::io(IoError::make(kind, std::move(text)));
}

// Physical memory in bytes, or 0 when the system cannot tell.
std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot determine; testing before the casts keeps that from
  // becoming a huge unsigned count. The 0 returned makes argon2id_derive skip its memory
  // comparison.
  if (pages <= 0 || page_size <= 0) return 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size),
                             &total)) {
    return 0;
  }
  return total;
}

// Bytes of Argon2's working memory: the memory cost rounded down to whole
// blocks per lane and sync point; 2^64 - 1 when that does not fit.
std::uint64_t argon2_bytes_needed(std::uint32_t memory_kib, std::uint32_t parallelism) {
  const std::uint64_t per_slice = 4 * std::uint64_t{parallelism};
  if (per_slice == 0) return 0;
  // The integer division drops the remainder: 100 KiB with 3 lanes gives per_slice 12 and 100 / 12
  // = 8, so 96 blocks or 98304 bytes. The desktop profile, 65536 KiB with 4 lanes, divides evenly
  // by 16 and needs 64 MiB.
  const std::uint64_t blocks = per_slice * (memory_kib / per_slice);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, std::uint64_t{1024}, &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

// Argon2's working memory: whole 1 KiB blocks in a fresh anonymous mapping,
// which is page-aligned (so 64-byte aligned) and zero-filled by the kernel.
// libargon2 wipes the blocks before it hands them back.
int allocate_blocks(std::uint8_t** memory, std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not null, so it is tested before *memory is
  // written.
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

// munmap needs the mapped length, so bytes must equal the size given to allocate_blocks.
void free_blocks(std::uint8_t* memory, std::size_t bytes) { munmap(memory, bytes); }

// The engine's texts for libargon2's parameter errors.
std::string argon2_error_text(int code) {
  switch (code) {
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    case ARGON2_AD_TOO_LONG: return "associated data is too long";
    case ARGON2_INCORRECT_TYPE: return "algorithm identifier invalid";
    case ARGON2_SECRET_TOO_LONG: return "key ID is too long";
    case ARGON2_MEMORY_TOO_LITTLE: return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH: return "memory cost is too large";
    case ARGON2_OUTPUT_TOO_SHORT: return "output is too short";
    case ARGON2_OUTPUT_TOO_LONG: return "output is too long";
    case ARGON2_TIME_TOO_SMALL: return "time cost is too small";
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_THREADS_TOO_FEW: return "not enough threads";
    default: return argon2_error_message(code);
  }
}

// The parameter limits of argon2id_derive, in their order, before any memory is looked at.
Result<void, StorageError> check_argon2_parameters(std::uint32_t memory_kib, std::uint32_t time_cost,
                                                   std::uint32_t parallelism) {
  if (time_cost > kArgon2MaxTimeCost) {
    return Err{
        kdf_error(fmt::format("Argon2 time cost too high: {} (maximum {})", time_cost, kArgon2MaxTimeCost))};
  }
  if (parallelism > kArgon2MaxParallelism) {
    return Err{kdf_error(
        fmt::format("Argon2 parallelism too high: {} (maximum {})", parallelism, kArgon2MaxParallelism))};
  }
  // The product is taken in 64 bits so that it cannot wrap. With parallelism 0 it is 0, so the
  // zero passes this test and is caught by the last one.
  if (memory_kib < kArgon2MinMemoryKib || memory_kib < std::uint64_t{kArgon2MinMemoryKib} * parallelism) {
    return Err{kdf_error("memory cost is too small")};
  }
  if (time_cost == 0) return Err{kdf_error("time cost is too small")};
  if (parallelism == 0) return Err{kdf_error("not enough threads")};
  return {};
}

}  // namespace

Result<void, StorageError> argon2id_hash(std::span<const std::uint8_t> passphrase,
                                         std::span<const std::uint8_t> salt,
                                         std::span<const std::uint8_t> secret,
                                         std::span<const std::uint8_t> ad, std::uint32_t memory_kib,
                                         std::uint32_t time_cost, std::uint32_t parallelism,
                                         std::span<std::uint8_t> out) {
  // argon2_context holds lengths as 32-bit numbers, so a longer input would be cut by the casts
  // below: 2^32 + 8 bytes would count as 8.
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (passphrase.size() > kMax) return Err{kdf_error("password is too long")};
  if (ad.size() > kMax) return Err{kdf_error("associated data is too long")};
  if (secret.size() > kMax) return Err{kdf_error("key ID is too long")};
  if (out.size() > kMax) return Err{kdf_error("output is too long")};
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 only reads these inputs (no ARGON2_FLAG_CLEAR_* flag is set).
  ctx.pwd = const_cast<std::uint8_t*>(passphrase.data());
  ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_kib;
  // The lane count changes the resulting hash; the thread count does not.
  ctx.lanes = parallelism;
  ctx.threads = 1;  // every lane is filled on the calling thread
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate_blocks;
  ctx.free_cbk = free_blocks;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return {};
  // After a failed argon2_ctx the whole of out is zeroed, so no leftover bytes can be taken for a
  // key. The length refusals above return without touching out.
  secure_zero(out.data(), out.size());
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) {
    return Err{kdf_error(fmt::format("Argon2 memory cost of {} MiB cannot be allocated",
                                     argon2_bytes_needed(memory_kib, parallelism) >> 20),
                         IoError::Kind::OutOfMemory)};
  }
  return Err{kdf_error(argon2_error_text(rc))};
}

std::optional<Argon2Profile> argon2_profile(std::string_view name) {
  for (const Argon2Profile& p : kArgon2Profiles) {
    // The match is exact and case-sensitive: "server" yields 131072 KiB, time cost 4 and 4 lanes,
    // while "Server" yields no profile.
    if (p.name == name) return p;
  }
  return std::nullopt;
}

Result<SecretKey32, StorageError> pbkdf2_hmac_sha256(std::span<const std::uint8_t> passphrase,
                                                     const Salt16& salt, std::uint32_t iterations) {
  // Both limits are inclusive and are tested here because pbkdf2_hmac_sha256_block sets none.
  // derive_kek passes p1 straight from a stored file, so the upper limit also bounds the time such
  // a file can demand.
  if (iterations < kPbkdf2MinIterations) {
    return Err{kdf_error(
        fmt::format("PBKDF2 iterations too low: {} (minimum {})", iterations, kPbkdf2MinIterations))};
  }
  if (iterations > kPbkdf2MaxIterations) {
    return Err{kdf_error(
        fmt::format("PBKDF2 iterations too high: {} (maximum {})", iterations, kPbkdf2MaxIterations))};
  }
  SecretKey32 kek;
  pbkdf2_hmac_sha256_block(passphrase, salt, iterations, kek);
  return kek;
}

Result<SecretKey32, StorageError> argon2id_derive(std::span<const std::uint8_t> passphrase,
                                                  const Salt16& salt, std::uint32_t memory_kib,
                                                  std::uint32_t time_cost, std::uint32_t parallelism) {
  VIDU_TRY(check_argon2_parameters(memory_kib, time_cost, parallelism));
  const std::uint64_t bytes_needed = argon2_bytes_needed(memory_kib, parallelism);
  const std::uint64_t physical = physical_memory_bytes();
  // This compares with total memory, not free memory, so a request that passes can still fail in
  // allocate_blocks and come back as the "cannot be allocated" error. The server profile needs 128
  // MiB and is refused on a machine with less.
  if (physical != 0 && bytes_needed > physical) {
    return Err{
        kdf_error(fmt::format("Argon2 memory cost of {} MiB exceeds this machine's {} MiB of physical memory",
                              bytes_needed >> 20, physical >> 20),
                  IoError::Kind::OutOfMemory)};
  }

  SecretKey32 kek;
  VIDU_TRY(argon2id_hash(passphrase, salt, {}, {}, memory_kib, time_cost, parallelism, kek.span()));
  return kek;
}

Result<SecretKey32, StorageError> derive_kek(const KdfParams& params,
                                             std::span<const std::uint8_t> passphrase, const Salt16& salt) {
  // Any other kind goes on to Argon2id, so a kind taken from a stored byte has to be range-checked
  // beforehand, as KeyBackup::restore and KeyFile::parse do.
  if (params.kind == KdfKind::Pbkdf2) return pbkdf2_hmac_sha256(passphrase, salt, params.p1);
  // The limits of argon2id_derive come first, so their texts stay the ones reported.
  VIDU_TRY(check_argon2_parameters(params.p1, params.p2, params.p3));
  // The cap is the server profile's cost, so 131072 KiB passes and 131073 is refused. It does not
  // apply to direct callers of argon2id_derive.
  if (params.p1 > kArgon2MaxStoredMemoryKib) {
    return Err{kdf_error(fmt::format("Argon2 memory cost too high: {} KiB (maximum {})", params.p1,
                                     kArgon2MaxStoredMemoryKib))};
  }
  return argon2id_derive(passphrase, salt, params.p1, params.p2, params.p3);
}

}  // namespace viduvurar::storage
