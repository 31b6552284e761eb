#include "storage/crypto/page_cipher.hpp"

#include "storage/crypto/aes_ctr.hpp"
#include "storage/crypto/random.hpp"

namespace viduvurar::storage {

Tag32 page_mac(const PageMacState& mac, PageId page, std::span<const std::uint8_t, kIvLen> iv,
               std::span<const std::uint8_t, kPageBodySize> ciphertext) {
  HmacSha256 state = mac;
  state.update_u32_le(page);
  state.update(iv);
  state.update(ciphertext);
  return state.finish();
}

void encrypt_page(const SecretKey32& dek, const PageMacState& mac, PageId page, PageBodyIn body,
                  FrameOut frame) {
  const auto iv = frame.first<kIvLen>();
  random_bytes(iv);
  const auto ciphertext = frame.subspan<kFrameBodyOffset, kPageBodySize>();
  aes256_ctr(dek, iv.data(), body.data(), ciphertext.data(), kPageBodySize);
  const Tag32 tag = page_mac(mac, page, iv, ciphertext);
  std::copy(tag.begin(), tag.end(), frame.subspan<kFrameTagOffset, kMacLen>().begin());
}

void encrypt_page_with_keys(const SecretKey32& dek, const SecretKey32& mac_key, PageId page,
                            std::uint32_t mac_domain, PageBodyIn body, FrameOut frame) {
  encrypt_page(dek, hmac_sha256_start_u32(mac_key, mac_domain), page, body, frame);
}

Result<void, StorageError> decrypt_page(const SecretKey32& dek, const PageMacState& mac, PageId page,
                                        FrameIn frame, PageBodyOut body_out) {
  const auto iv = frame.first<kIvLen>();
  const auto ciphertext = frame.subspan<kFrameBodyOffset, kPageBodySize>();
  const Tag32 expected = page_mac(mac, page, iv, ciphertext);
  if (!ct_eq_32(expected.data(), frame.subspan<kFrameTagOffset, kMacLen>().data())) {
    return Err{StorageError::page_tampered(page)};
  }
  aes256_ctr(dek, iv.data(), ciphertext.data(), body_out.data(), kPageBodySize);
  return {};
}

}  // namespace viduvurar::storage
