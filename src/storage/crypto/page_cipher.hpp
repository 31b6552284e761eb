// The page cipher: one decrypted 8160-byte page body <-> the 8208-byte frame
// stored on disk (16-byte IV, AES-256-CTR ciphertext, 32-byte HMAC-SHA256
// tag). Encrypt-then-MAC; the tag binds mac_domain and the page id and is
// checked in constant time before anything is decrypted. Stateless: any
// number of threads may use it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/aes_ctr.hpp"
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

// The tags of many frames at once: tags[i] = page_mac(mac, pages[i], iv i,
// ciphertext i) where ivs[i] and ciphertexts[i] point at the frame's IV and
// ciphertext. Up to 16 frames share one pass of the lane-wise SHA-256 where
// the CPU has it; fewer frames than pay for a pass, and other CPUs, go in
// groups of up to 3 interleaved SHA-NI streams, or page_mac one by one.
void page_mac_batch(const PageMacState& mac, std::span<const PageId> pages,
                    std::span<const std::uint8_t* const> ivs, std::span<const std::uint8_t* const> ciphertexts,
                    std::span<Tag32> tags);

// Whether page_mac_batch tags `frames` frames in lane passes (enough of
// them, and the CPU's lane kernel on) rather than one frame at a time.
bool page_mac_batch_in_lanes(std::size_t frames) noexcept;

// Encrypts body as page `page` into frame under a fresh random IV. Cannot fail.
void encrypt_page(const SecretKey32& dek, const PageMacState& mac, PageId page, PageBodyIn body,
                  FrameOut frame);

// The same for callers that hold the raw MAC key and mac_domain instead of a
// prepared state (creation of a data file, the compaction copy).
void encrypt_page_with_keys(const SecretKey32& dek, const SecretKey32& mac_key, PageId page,
                            std::uint32_t mac_domain, PageBodyIn body, FrameOut frame);

// Seals a run of pages under one file's keys, as a commit writes them: the
// AES context is keyed once for the run, and the IVs of up to kBatch pages
// come from one call of the random generator (each page still gets 16 fresh
// random bytes of its own, never used twice). IVs not prepared for the
// sealer come from a stock kept per thread across sealers (so across
// commits), drawn a batch at a time; a process made by fork draws its own.
// A frame is exactly what encrypt_page gives for the same IV. For one thread at a time; the key schedule is wiped when the
// sealer goes. Holds a reference to `mac`, which must outlive it.
class PageSealer {
 public:
  static constexpr std::size_t kBatch = kCommitBatchPages;

  PageSealer(const SecretKey32& dek, const PageMacState& mac);

  // Draws the IVs of the next `count` seals (at most kBatch) in one call.
  // Optional: a seal without a drawn IV left takes one from the stock.
  void prepare(std::size_t count);
  // Encrypts body as page `page` into frame under the next fresh IV.
  void seal(PageId page, PageBodyIn body, FrameOut frame);
  // The same for pages[i], bodies[i] -> frames[i] (at most kBatch pages,
  // each body and frame of full size): all encrypted first, then all tagged
  // by page_mac_batch. The frames equal seal's for the same IVs.
  void seal_batch(std::span<const PageId> pages, std::span<const std::uint8_t* const> bodies,
                  std::span<std::uint8_t* const> frames);

 private:
  Aes256CtrKeyed aes_;
  const PageMacState& mac_;
  std::array<std::uint8_t, kBatch * kIvLen> ivs_{};
  std::size_t next_ = 0;
  std::size_t drawn_ = 0;

  void take_iv(std::span<std::uint8_t, kIvLen> out);
};

// Verifies the frame's tag as page `page` and decrypts it into body_out.
// PageTampered(page) when the tag does not match; body_out is then untouched.
Result<void, StorageError> decrypt_page(const SecretKey32& dek, const PageMacState& mac, PageId page,
                                        FrameIn frame, PageBodyOut body_out);
// The same with AES contexts already keyed with the DEK (an open file's page
// loads): no key schedule is built or wiped per page.
Result<void, StorageError> decrypt_page(const Aes256CtrContexts& aes, const PageMacState& mac, PageId page,
                                        FrameIn frame, PageBodyOut body_out);

// Opens a batch of frames: frames[i] as page pages[i] into bodies[i] (each
// frame and body of full size). All tags come from one page_mac_batch;
// each is compared with the stored tag in constant time, and only a frame
// whose tag matched is decrypted (opened[i] = true). A frame whose tag does
// not match leaves its body untouched and opened[i] = false: the caller
// reports it through the one-page path (PageTampered). The AES contexts
// are those of decrypt_page's keyed form.
void open_frames(const Aes256CtrContexts& aes, const PageMacState& mac, std::span<const PageId> pages,
                 std::span<const std::uint8_t* const> frames, std::span<std::uint8_t* const> bodies,
                 std::span<bool> opened);
// The same, keying AES from the DEK once for the batch.
void open_frames(const SecretKey32& dek, const PageMacState& mac, std::span<const PageId> pages,
                 std::span<const std::uint8_t* const> frames, std::span<std::uint8_t* const> bodies,
                 std::span<bool> opened);

// open_frames over frames that live in memory another process may write
// (the data file's shared mapping): sources[i] is copied into frames[i]
// (private, full size) in the same pass that tags it, each byte tagged
// exactly as it was copied, and after that only frames[i] is read: the
// stored tag compared, the IV, the ciphertext decrypted. So a page that
// opens is the decryption of bytes that were authenticated, whatever
// happens to its source meanwhile. Outcomes as open_frames' over the
// copies; a frame that does not open leaves frames[i] holding what was
// tagged.
void open_frames_copying(const Aes256CtrContexts& aes, const PageMacState& mac, std::span<const PageId> pages,
                         std::span<const std::uint8_t* const> sources, std::span<std::uint8_t* const> frames,
                         std::span<std::uint8_t* const> bodies, std::span<bool> opened);
// The same, keying AES from the DEK once for the batch.
void open_frames_copying(const SecretKey32& dek, const PageMacState& mac, std::span<const PageId> pages,
                         std::span<const std::uint8_t* const> sources, std::span<std::uint8_t* const> frames,
                         std::span<std::uint8_t* const> bodies, std::span<bool> opened);

}  // namespace viduvurar::storage
