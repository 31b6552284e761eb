/*
 * Turns an atom's vector, text and payload into one sealed blob with a wrapped key, and back
 * again. Sealing frames the three parts into a single plaintext, encrypts it under subkeys derived
 * from a fresh atom key, and wraps that key. Opening runs the same steps in reverse, then checks
 * the UTF-8 and parses the payload before handing anything out. Decoding yields views that borrow
 * from the plaintext buffer, so that buffer must outlive them. No state is kept between calls.
 */
#include "memory/sealed_atom.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/bytes.hpp"
#include "sql/json/containment.hpp"
#include "sql/json/parse.hpp"
#include "sql/types/text_util.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/random.hpp"
#include "storage/crypto/sealed_blob.hpp"

namespace viduvurar::memory {

namespace {

// Assembling the value by shifts works at an unaligned address and on a host of either byte order;
// the bytes 01 02 00 00 give 513. The caller must already have checked that four bytes are there.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string_view chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Two components, the text "hi" and the payload "{}" make 10 + 8 + 2 + 2 = 22 bytes. The size must
// match the writes below exactly, since they go through a raw pointer without bounds checks.
SecretByteVector encode_sealed_atom(std::span<const float> vector, std::string_view text, std::string_view payload) {
  // Sized once and filled in place: the vector's components are most of
  // the bytes, and appending them a byte at a time cost more than sealing.
  SecretByteVector out(10 + 4 * vector.size() + text.size() + payload.size());
  std::uint8_t* at = out.data();
  store_le16(at, static_cast<std::uint16_t>(vector.size()));
  at += 2;
  for (float f : vector) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    store_le32(at, bits);
    at += 4;
  }
  store_le32(at, static_cast<std::uint32_t>(text.size()));
  at += 4;
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at += text.size();
  store_le32(at, static_cast<std::uint32_t>(payload.size()));
  at += 4;
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  return out;
}

// Each length is read only after the bytes that hold it are known to exist, and the views are cut
// only once all the lengths add up. For a 22-byte plaintext with dim 2 and two-byte text and
// payload, vec_end is 10, text_end is 16 and payload_end is 22.
Result<SealedAtomView, MemError> decode_sealed_atom(std::span<const std::uint8_t> p) {
  const auto truncated = [] { return Err{MemError::message("sealed atom blob is truncated")}; };
  const std::uint64_t len = p.size();
  if (len < 2) return truncated();
  SealedAtomView view;
  view.dim = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  const std::uint64_t vec_end = 2 + 4 * static_cast<std::uint64_t>(view.dim);
  if (len < vec_end || len < vec_end + 4) return truncated();
  const std::uint64_t text_len = get_u32(p.data() + vec_end);
  const std::uint64_t text_end = vec_end + 4 + text_len;
  if (len < text_end || len < text_end + 4) return truncated();
  const std::uint64_t payload_len = get_u32(p.data() + text_end);
  const std::uint64_t payload_end = text_end + 4 + payload_len;  // below 2^35: no overflow
  if (payload_end > len) return truncated();
  if (payload_end != len) return Err{MemError::message("sealed atom blob has trailing bytes")};
  view.vector = p.subspan(2, 4 * static_cast<std::size_t>(view.dim));
  view.text = chars(p.subspan(vec_end + 4, text_len));
  view.payload = chars(p.subspan(text_end + 4, payload_len));
  return view;
}

std::vector<float> sealed_vector(const SealedAtomView& view) {
  std::vector<float> out(view.dim);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = get_u32(view.vector.data() + 4 * i);
    // The bit pattern is copied rather than converted, so every component comes back exactly as it
    // was framed.
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

Result<SecretByteVector, MemError> open_sealed_plaintext(const SecretKey32& atom_wrap_key,
                                                          const storage::WrappedKey& wrapped, std::uint64_t atom_id,
                                                          std::span<const std::uint8_t> blob) {
  auto atom_key = storage::unwrap_key32(atom_wrap_key, wrapped);
  if (!atom_key.ok()) return Err{MemError(std::move(atom_key).error())};
  storage::ContentKeys keys = storage::derive_rck_subkeys(*atom_key);
  // The subkeys are all that is needed from here on, so the unwrapped key is cleared before the
  // blob is even looked at.
  atom_key->clear();
  auto opened = storage::open_sealed(keys, atom_id, blob);
  // Wiping comes before the result check so that a blob that fails to open leaves no subkeys
  // behind either.
  storage::zeroize_key64(keys);
  if (!opened.ok()) return Err{MemError(std::move(opened).error())};
  SecretByteVector plaintext(opened->begin(), opened->end());
  // The opened buffer is an ordinary container, so it is wiped by hand after the copy, over its
  // whole capacity and not just its size.
  secure_zero(opened->data(), opened->capacity());
  return plaintext;
}

Result<OpenedAtom, MemError> open_sealed_atom(const SecretKey32& atom_wrap_key, const storage::WrappedKey& wrapped,
                                              std::uint64_t atom_id, std::span<const std::uint8_t> blob) {
  const SecretByteVector plaintext = VIDU_TRY(open_sealed_plaintext(atom_wrap_key, wrapped, atom_id, blob));
  const SealedAtomView view = VIDU_TRY(decode_sealed_atom(plaintext));
  if (!sql::is_valid_utf8(view.text)) return Err{MemError::message("sealed text is not valid UTF-8")};
  if (!sql::is_valid_utf8(view.payload)) return Err{MemError::message("sealed payload is not valid UTF-8")};
  OpenedAtom atom;
  auto payload = sql::parse_json(view.payload);
  if (!payload.ok()) {
    return Err{MemError::msg("sealed payload is invalid JSON: {}", strip_json_prefix(payload.error().message()))};
  }
  atom.payload = std::move(payload).value();
  // The text has to be copied, because the view points into the plaintext, which goes away on
  // return.
  atom.text.assign(view.text);
  return atom;
}

SealedAtomBlob seal_atom(const SecretKey32& atom_wrap_key, std::int64_t atom_id, std::span<const float> vector,
                         std::string_view text, std::string_view payload) {
  std::array<std::uint8_t, kAtomSealRandomBytes> fresh;
  storage::random_bytes(fresh);
  SealedAtomBlob sealed = seal_atom_with(atom_wrap_key, atom_id, vector, text, payload, fresh);
  secure_zero(fresh.data(), fresh.size());
  return sealed;
}

SealedAtomBlob seal_atom_with(const SecretKey32& atom_wrap_key, std::int64_t atom_id, std::span<const float> vector,
                              std::string_view text, std::string_view payload,
                              std::span<const std::uint8_t, kAtomSealRandomBytes> fresh) {
  SecretKey32 atom_key;
  // The first 32 random bytes are the atom key and the rest are the IV. Both must be new for each
  // seal: reusing a key together with its IV would repeat the CTR keystream.
  std::copy(fresh.begin(), fresh.begin() + 32, atom_key.span().begin());
  storage::ContentKeys keys = storage::derive_rck_subkeys(atom_key);
  SealedAtomBlob sealed;
  {
    // The inner block ends the plaintext's life as soon as the blob exists, before the key is
    // wrapped.
    const SecretByteVector plaintext = encode_sealed_atom(vector, text, payload);
    sealed.blob = storage::seal_with_iv(keys, static_cast<std::uint64_t>(atom_id),
                                        fresh.subspan<32, storage::kIvLen>(), plaintext);
  }
  storage::zeroize_key64(keys);
  // Wrapping needs the raw atom key, so it can be cleared only after this step.
  sealed.wrapped_key = storage::aes_kw_wrap_key32(atom_wrap_key, atom_key);
  atom_key.clear();
  return sealed;
}

Result<AtomKeyRef, MemError> decode_atom_key_ref(std::int64_t atom_id, const sql::Value& key_slot,
                                                 const sql::Value& key_gen) {
  if (!key_slot.is(sql::ValueTag::Integer)) {
    return Err{MemError::msg("expected integer, got {}", sql::debug_string(key_slot))};
  }
  // The unsigned cast lets one comparison test both ends of the range: -1 becomes 2^64 - 1 and is
  // refused, while 4294967295 is the largest slot accepted.
  if (static_cast<std::uint64_t>(key_slot.as_int()) > 0xFFFFFFFFull) {
    return Err{MemError::msg("atom {} key_slot is out of range", atom_id)};
  }
  if (atom_id < 0) return Err{MemError::msg("atom id {} is out of range", atom_id)};
  if (!key_gen.is(sql::ValueTag::Integer)) {
    return Err{MemError::msg("expected integer, got {}", sql::debug_string(key_gen))};
  }
  if (key_gen.as_int() < 0) return Err{MemError::msg("atom {} key generation is out of range", atom_id)};
  return AtomKeyRef{static_cast<std::uint64_t>(atom_id), static_cast<std::uint32_t>(key_slot.as_int()),
                    static_cast<std::uint64_t>(key_gen.as_int())};
}

bool json_contains(const sql::JsonValue& container, const sql::JsonValue& contained) {
  return sql::json_value_contains(container, contained);
}

}  // namespace viduvurar::memory
