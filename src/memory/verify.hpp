// Verification: what can be proven about stored atoms. On an encrypted
// region each atom's sealed bytes are authenticated again under its own key
// and bound to its id (this proves the bytes intact and this atom's, not
// their content harmless); a plaintext region's atoms are only present or
// missing. Verification writes nothing; expired atoms are attested too.
//
// Verdict of an encrypted region's atom (key_slot / key_gen / aad_bound):
//   no row in the region                    missing        -    -     no
//   key reference bad, sealed not a BLOB    tampered       -    -     no
//   atom key store file missing             key_erased     slot -     no
//   the slot's record failed to read        tampered       slot -     no
//   Live, owned, at key_gen; opens          authentic      slot gen   yes
//   Live, owned, at key_gen; fails to open  tampered       slot gen   yes
//   Live, owned, at key_gen; does not unwrap tampered      slot gen   no
//   any other record                        key_erased     slot slot's gen no
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

enum class Verdict : std::uint8_t { Authentic = 0, Tampered = 1, KeyErased = 2, Missing = 3, PlaintextUnattested = 4 };

constexpr std::string_view verdict_name(Verdict v) noexcept {
  switch (v) {
    case Verdict::Authentic: return "authentic";
    case Verdict::Tampered: return "tampered";
    case Verdict::KeyErased: return "key_erased";
    case Verdict::Missing: return "missing";
    case Verdict::PlaintextUnattested: return "plaintext_unattested";
  }
  return "missing";
}

struct AtomAttestation {
  std::int64_t atom_id = 0;
  Verdict verdict = Verdict::Missing;
  std::optional<std::uint32_t> key_slot;
  std::optional<std::uint64_t> key_gen;
  bool aad_bound = false;
  bool operator==(const AtomAttestation&) const = default;
};

// One attestation per requested id, in request order (chunks of 4096).
Result<std::vector<AtomAttestation>, MemError> attest_sealed_atoms(storage::Database& db, Connection& c,
                                                                   std::int64_t region_id, std::string_view table,
                                                                   const SecretKey32& atom_wrap_key,
                                                                   std::span<const std::int64_t> ids,
                                                                   const CancelTokenRef& token);
Result<std::vector<AtomAttestation>, MemError> attest_plaintext_atoms(Connection& c, std::int64_t region_id,
                                                                      std::string_view table,
                                                                      std::span<const std::int64_t> ids,
                                                                      const CancelTokenRef& token);

}  // namespace viduvurar::memory
