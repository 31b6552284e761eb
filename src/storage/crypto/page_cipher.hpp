// The page cipher: one decrypted 8160-byte page body <-> the 8208-byte frame
// stored on disk (16-byte IV, AES-256-CTR ciphertext, 32-byte HMAC-SHA256
// tag). Encrypt-then-MAC; the tag binds mac_domain and the page id and is
// checked in constant time before anything is decrypted. Stateless: any
// number of threads may use it at once.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

using PageBodyIn = std::span<const std::uint8_t, kPageBodySize>;
using PageBodyOut = std::span<std::uint8_t, kPageBodySize>;
using FrameIn = std::span<const std::uint8_t, kPageFrameSize>;
using FrameOut = std::span<std::uint8_t, kPageFrameSize>;

// The tag of a frame: HMAC-SHA256 under the MAC key over mac_domain (already
// in mac), page id (u32 LE), IV and ciphertext.
Tag32 page_mac(const PageMacState& mac, PageId page, std::span<const std::uint8_t, kIvLen> iv,
               std::span<const std::uint8_t, kPageBodySize> ciphertext);

// Encrypts body as page `page` into frame under a fresh random IV. Cannot fail.
void encrypt_page(const SecretKey32& dek, const PageMacState& mac, PageId page, PageBodyIn body,
                  FrameOut frame);

// The same for callers that hold the raw MAC key and mac_domain instead of a
// prepared state (creation of a data file, the compaction copy).
void encrypt_page_with_keys(const SecretKey32& dek, const SecretKey32& mac_key, PageId page,
                            std::uint32_t mac_domain, PageBodyIn body, FrameOut frame);

// Verifies the frame's tag as page `page` and decrypts it into body_out.
// PageTampered(page) when the tag does not match; body_out is then untouched.
Result<void, StorageError> decrypt_page(const SecretKey32& dek, const PageMacState& mac, PageId page,
                                        FrameIn frame, PageBodyOut body_out);

}  // namespace viduvurar::storage
