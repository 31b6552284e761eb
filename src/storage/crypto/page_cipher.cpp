#include "storage/crypto/page_cipher.hpp"

#include <algorithm>

#include "storage/crypto/aes_ctr.hpp"
#include "common/panic.hpp"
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

namespace {

// The frame of `body` under the IV already in the frame's first bytes:
// `encrypt(iv, in, out, len)` writes the ciphertext, then the tag follows.
template <class Encrypt>
void seal_under_iv(const PageMacState& mac, PageId page, PageBodyIn body, FrameOut frame, Encrypt&& encrypt) {
  const auto iv = frame.first<kIvLen>();
  const auto ciphertext = frame.subspan<kFrameBodyOffset, kPageBodySize>();
  encrypt(iv.data(), body.data(), ciphertext.data(), kPageBodySize);
  const Tag32 tag = page_mac(mac, page, iv, ciphertext);
  std::copy(tag.begin(), tag.end(), frame.subspan<kFrameTagOffset, kMacLen>().begin());
}

}  // namespace

void encrypt_page(const SecretKey32& dek, const PageMacState& mac, PageId page, PageBodyIn body,
                  FrameOut frame) {
  random_bytes(frame.first<kIvLen>());
  seal_under_iv(mac, page, body, frame,
                [&](const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
                  aes256_ctr(dek, iv, in, out, len);
                });
}

PageSealer::PageSealer(const SecretKey32& dek, const PageMacState& mac) : aes_(dek), mac_(mac) {}

void PageSealer::prepare(std::size_t count) {
  VIDU_ASSERT(count >= 1 && count <= kBatch, "a sealer draws between one and a batch of IVs at once");
  random_bytes(std::span(ivs_.data(), count * kIvLen));
  next_ = 0;
  drawn_ = count;
}

void PageSealer::seal(PageId page, PageBodyIn body, FrameOut frame) {
  if (next_ == drawn_) prepare(1);
  std::copy_n(ivs_.data() + next_ * kIvLen, kIvLen, frame.begin());
  ++next_;
  seal_under_iv(mac_, page, body, frame,
                [&](const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
                  aes_.apply(iv, in, out, len);
                });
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
