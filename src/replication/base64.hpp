// Standard base64 (RFC 4648: A-Z a-z 0-9 "+" "/", "=" padding), the text
// form of sync keys. The decoder is strict: only alphabet symbols, the
// padding exactly as the canonical form has it, and no stray low bits in the
// last symbol, so every byte string has exactly one accepted text. Both
// directions work in wiped buffers, since what they carry is key material.
#pragma once

#include <string>
#include <string_view>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace viduvurar::replication {

// The encoded text of `bytes` (with padding), in a buffer zeroed when dropped.
SecretBytes base64_encode(ByteView bytes);

// The decoded bytes, or the decoder's description of the first fault:
// "Invalid symbol {}, offset {}." (a byte outside the alphabet, or padding
// followed by a symbol; the byte's value and its offset from 0), "Invalid
// input length: {}" (a count of symbols that no byte string encodes to),
// "Invalid padding" (padding other than the canonical form's), "Invalid last
// symbol {}, offset {}." (a last symbol with low bits that encode nothing).
Result<SecretBytes, std::string> base64_decode(std::string_view text);

}  // namespace viduvurar::replication
