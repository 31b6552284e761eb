#include "storage/crypto/page_cipher.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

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

// Forks seen by this process (its child side), counted by an at-fork
// handler installed on first use.
std::atomic<std::uint64_t> forks_seen{0};
void count_fork() noexcept { forks_seen.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t fork_generation() noexcept {
  static std::once_flag installed;
  std::call_once(installed, [] {
    VIDU_ASSERT(pthread_atfork(nullptr, nullptr, count_fork) == 0, "the at-fork handler installs");
  });
  return forks_seen.load(std::memory_order_relaxed);
}

// IVs drawn ahead for the sealers of one thread, a batch per call of the
// random generator, each handed out once. IVs are not secret (they are
// stored in the frame); what matters is that none is used twice under a
// key, so a child process made by fork draws afresh instead of using the
// ones its parent will use.
struct IvStock {
  std::array<std::uint8_t, PageSealer::kBatch * kIvLen> ivs{};
  std::size_t next = PageSealer::kBatch;
  std::uint64_t drawn_in = 0;
};

void take_stocked_iv(std::span<std::uint8_t, kIvLen> out) {
  thread_local IvStock stock;
  const std::uint64_t generation = fork_generation();
  if (stock.next == PageSealer::kBatch || stock.drawn_in != generation) {
    random_bytes(stock.ivs);
    stock.next = 0;
    stock.drawn_in = generation;
  }
  std::copy_n(stock.ivs.data() + stock.next * kIvLen, kIvLen, out.begin());
  ++stock.next;
}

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
  if (next_ < drawn_) {
    std::copy_n(ivs_.data() + next_ * kIvLen, kIvLen, frame.begin());
    ++next_;
  } else {
    take_stocked_iv(frame.first<kIvLen>());
  }
  seal_under_iv(mac_, page, body, frame,
                [&](const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
                  aes_.apply(iv, in, out, len);
                });
}

void encrypt_page_with_keys(const SecretKey32& dek, const SecretKey32& mac_key, PageId page,
                            std::uint32_t mac_domain, PageBodyIn body, FrameOut frame) {
  encrypt_page(dek, hmac_sha256_start_u32(mac_key, mac_domain), page, body, frame);
}

namespace {

// Verifies the tag, then `decrypt(iv, in, out, len)` writes the body.
template <class Decrypt>
Result<void, StorageError> open_frame(const PageMacState& mac, PageId page, FrameIn frame, PageBodyOut body_out,
                                      Decrypt&& decrypt) {
  const auto iv = frame.first<kIvLen>();
  const auto ciphertext = frame.subspan<kFrameBodyOffset, kPageBodySize>();
  const Tag32 expected = page_mac(mac, page, iv, ciphertext);
  if (!ct_eq_32(expected.data(), frame.subspan<kFrameTagOffset, kMacLen>().data())) {
    return Err{StorageError::page_tampered(page)};
  }
  decrypt(iv.data(), ciphertext.data(), body_out.data(), kPageBodySize);
  return {};
}

}  // namespace

Result<void, StorageError> decrypt_page(const SecretKey32& dek, const PageMacState& mac, PageId page,
                                        FrameIn frame, PageBodyOut body_out) {
  return open_frame(mac, page, frame, body_out,
                    [&](const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
                      aes256_ctr(dek, iv, in, out, len);
                    });
}

Result<void, StorageError> decrypt_page(const Aes256CtrContexts& aes, const PageMacState& mac, PageId page,
                                        FrameIn frame, PageBodyOut body_out) {
  return open_frame(mac, page, frame, body_out,
                    [&](const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
                      aes.apply(iv, in, out, len);
                    });
}

}  // namespace viduvurar::storage
