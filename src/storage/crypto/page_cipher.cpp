#include "storage/crypto/page_cipher.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

#include "common/bytes.hpp"
#include "storage/crypto/aes_ctr.hpp"
#include "common/panic.hpp"
#include "storage/crypto/random.hpp"
#include "storage/crypto/sha256_streams.hpp"
#include "storage/crypto/sha256_x16.hpp"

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

// Fewer frames than this are tagged in interleaved SHA-NI streams: a lane
// pass costs the same whether 1 or 16 lanes carry a frame, about what ten
// frames cost in streams of three or four (bench_cipher: page_mac16 40 us,
// page_mac_small_4 16.4 us and _3 11.8 us; one stream alone 5.4 us a frame).
constexpr std::size_t kMinLaneFrames = 10;
// Without SHA-NI a frame is tagged by the library's scalar SHA-256 alone, and
// a lane pass costs what three such frames do (Xeon with AVX-512 and no SHA
// extensions, bench_cipher: page_mac16 80 us, page_mac_small_3 83 us, _4
// 111 us, 27.6 us a frame): from four frames on the pass is cheaper.
constexpr std::size_t kMinLaneFramesScalar = 4;

// The fewest frames a lane pass is used for, with or without the streams.
std::size_t min_lane_frames() noexcept {
  return sha256_streams_supported() ? kMinLaneFrames : kMinLaneFramesScalar;
}

// Frames tagged together in interleaved SHA-NI streams, at most, in a batch
// of more than kShaStreams frames. On AMD Zen 3 three streams tag a frame
// for less than four: per frame of a 16-frame batch copied out of memory as
// it is tagged, 2.80 us in groups of three (and the two of two that 16
// leaves), 2.90 us in groups of four, 3.18 us in groups of two, 5.7 us one
// at a time (thread CPU time, 17 Dec 2026).
constexpr std::size_t kMacStreamGroup = 3;
static_assert(kMacStreamGroup <= kShaStreams);

// The inner message after the prepared state is: the bytes the state still
// holds (mac_domain, not yet a whole block), page id, IV, ciphertext. Lane-
// wise it is absorbed as a head (those bytes and the ciphertext's first bytes
// up to a block boundary, copied per lane), the ciphertext's whole blocks in
// place, and a tail (the ciphertext's last bytes and the SHA-256 padding,
// copied per lane). The outer hash is one more block: inner digest, padding.
struct LaneLayout {
  std::size_t pending = 0;     // bytes held by the inner state
  std::size_t head_len = 0;    // 64 or 128
  std::size_t from_ct = 0;     // ciphertext bytes in the head
  std::size_t body_blocks = 0; // whole ciphertext blocks absorbed in place
  std::size_t rest = 0;        // ciphertext bytes in the tail
  std::size_t tail_len = 0;    // 64 or 128
  std::uint64_t inner_bits = 0;
  std::uint64_t outer_bits = 0;
};

LaneLayout lane_layout(const PageMacState& mac) {
  const SHA256_CTX& inner = mac.inner_state();
  LaneLayout l;
  l.pending = inner.num;
  const std::size_t prefix = l.pending + 4 + kIvLen;
  l.head_len = (prefix + kShaBlock - 1) / kShaBlock * kShaBlock;
  l.from_ct = l.head_len - prefix;
  l.body_blocks = (kPageBodySize - l.from_ct) / kShaBlock;
  l.rest = kPageBodySize - l.from_ct - l.body_blocks * kShaBlock;
  l.tail_len = l.rest + 9 <= kShaBlock ? kShaBlock : 2 * kShaBlock;
  l.inner_bits = sha256_bits(inner) + 8 * (4 + kIvLen + kPageBodySize);
  l.outer_bits = sha256_bits(mac.outer_state()) + 8 * 32;
  return l;
}

// The lane pass needs the outer state at a block boundary (it always is: the
// HMAC key block is exactly one block).
bool lanes_fit(const PageMacState& mac) { return mac.outer_state().num == 0 && sha256_x16_supported(); }

void start_lanes(Sha256Lanes& lanes, const SHA256_CTX& from) {
  for (std::size_t w = 0; w < 8; ++w) std::fill_n(lanes.h[w], kShaLanes, from.h[w]);
}

// The SHA-256 digest of one lane: its chaining words, big-endian.
void store_digest(std::uint8_t* out32, const Sha256Lanes& lanes, std::size_t lane) {
  for (std::size_t w = 0; w < 8; ++w) store_be<std::uint32_t>(out32 + 4 * w, lanes.h[w][lane]);
}

// Frames a batch tags while copying them: from[i] (full frames, in memory
// others may write) into to[i] (private, full size).
struct FrameCopy {
  const std::uint8_t* const* from;
  std::uint8_t* const* to;
};

// Tags of frames [0, count) (1 <= count <= 16) in one lane pass; unused lanes
// repeat lane 0 and their results are dropped. With `copy`, ivs and cts point
// into the private frames copy->to, whose bytes outside the ciphertext's
// whole blocks are already there; the whole blocks are copied from
// copy->from as they are hashed.
void mac_lanes(const PageMacState& mac, const LaneLayout& l, std::size_t count, const PageId* pages,
               const std::uint8_t* const* ivs, const std::uint8_t* const* cts, Tag32* tags,
               const FrameCopy* copy) {
  alignas(64) std::uint8_t head[kShaLanes][2 * kShaBlock];
  alignas(64) std::uint8_t tail[kShaLanes][2 * kShaBlock];
  alignas(64) std::uint8_t outer[kShaLanes][kShaBlock];
  Sha256Lanes lanes;
  std::array<const std::uint8_t*, kShaLanes> in{};
  const std::uint8_t* pending = reinterpret_cast<const std::uint8_t*>(mac.inner_state().data);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* h = head[i];
    std::memcpy(h, pending, l.pending);
    store_le32(h + l.pending, pages[i]);
    std::memcpy(h + l.pending + 4, ivs[i], kIvLen);
    std::memcpy(h + l.pending + 4 + kIvLen, cts[i], l.from_ct);
    std::uint8_t* t = tail[i];
    std::memcpy(t, cts[i] + kPageBodySize - l.rest, l.rest);
    sha256_pad(t, l.rest, l.inner_bits);
  }
  auto lane_of = [&](std::size_t lane) { return lane < count ? lane : 0; };

  start_lanes(lanes, mac.inner_state());
  for (std::size_t lane = 0; lane < kShaLanes; ++lane) in[lane] = head[lane_of(lane)];
  sha256_x16_blocks(lanes, in, l.head_len / kShaBlock);
  if (copy == nullptr) {
    for (std::size_t lane = 0; lane < kShaLanes; ++lane) in[lane] = cts[lane_of(lane)] + l.from_ct;
    sha256_x16_blocks(lanes, in, l.body_blocks);
  } else {
    const std::size_t at = kFrameBodyOffset + l.from_ct;
    std::array<std::uint8_t*, kShaLanes> out{};
    for (std::size_t lane = 0; lane < kShaLanes; ++lane) {
      in[lane] = copy->from[lane_of(lane)] + at;
      if (lane < count) out[lane] = copy->to[lane] + at;
    }
    sha256_x16_blocks_copying(lanes, in, out, l.body_blocks);
  }
  for (std::size_t lane = 0; lane < kShaLanes; ++lane) in[lane] = tail[lane_of(lane)];
  sha256_x16_blocks(lanes, in, l.tail_len / kShaBlock);

  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* o = outer[i];
    store_digest(o, lanes, i);
    sha256_pad(o, 32, l.outer_bits);
  }
  start_lanes(lanes, mac.outer_state());
  for (std::size_t lane = 0; lane < kShaLanes; ++lane) in[lane] = outer[lane_of(lane)];
  sha256_x16_blocks(lanes, in, 1);
  for (std::size_t i = 0; i < count; ++i) store_digest(tags[i].data(), lanes, i);

  // Lane states started from the keyed mid-states; the outer blocks hold
  // inner digests.
  secure_zero(&lanes, sizeof lanes);
  secure_zero(outer, sizeof outer);
}

// Tags of frames [0, count) (1 <= count <= kShaStreams) in interleaved
// SHA-NI streams, all continuing the file's keyed state: the page id and IV
// are each stream's prefix, the ciphertext is hashed in place. With `copy`,
// ivs and cts point into the private frames copy->to: the IV and the stored
// tag are copied first, the ciphertext as it is hashed.
void mac_streams(const PageMacState& mac, std::size_t count, const PageId* pages, const std::uint8_t* const* ivs,
                 const std::uint8_t* const* cts, Tag32* tags, const FrameCopy* copy) {
  constexpr std::size_t kPrefix = 4 + kIvLen;
  std::uint8_t prefix[kShaStreams][kPrefix];
  std::array<const std::uint8_t*, kShaStreams> prefixes{};
  std::array<const HmacSha256*, kShaStreams> keyed{};
  std::array<const std::uint8_t*, kShaStreams> sources{};
  std::array<std::uint8_t*, kShaStreams> copies{};
  for (std::size_t i = 0; i < count; ++i) {
    if (copy != nullptr) {
      std::memcpy(copy->to[i], copy->from[i], kIvLen);
      std::memcpy(copy->to[i] + kFrameTagOffset, copy->from[i] + kFrameTagOffset, kMacLen);
      sources[i] = copy->from[i] + kFrameBodyOffset;
      copies[i] = copy->to[i] + kFrameBodyOffset;
    }
    store_le32(prefix[i], pages[i]);
    std::memcpy(prefix[i] + 4, ivs[i], kIvLen);
    prefixes[i] = prefix[i];
    keyed[i] = &mac;
  }
  if (copy == nullptr) {
    hmac_sha256_streams(std::span(keyed.data(), count), std::span(prefixes.data(), count), kPrefix,
                        std::span(cts, count), kPageBodySize, std::span(tags, count));
  } else {
    hmac_sha256_streams_copying(std::span(keyed.data(), count), std::span(prefixes.data(), count), kPrefix,
                                std::span(sources.data(), count), std::span(copies.data(), count), kPageBodySize,
                                std::span(tags, count));
  }
}

}  // namespace

bool page_mac_batch_in_lanes(std::size_t frames) noexcept {
  return frames >= min_lane_frames() && sha256_x16_supported();
}

namespace {

// page_mac_batch; with `copy`, over frames copied as they are tagged (see
// mac_lanes and mac_streams): the bytes of a frame outside the ciphertext's
// whole blocks are copied first and tagged from the copy, the whole blocks
// are stored as the kernel loads them.
void mac_batch(const PageMacState& mac, std::span<const PageId> pages, std::span<const std::uint8_t* const> ivs,
               std::span<const std::uint8_t* const> ciphertexts, std::span<Tag32> tags, const FrameCopy* copy) {
  const std::size_t n = pages.size();
  VIDU_ASSERT(ivs.size() == n && ciphertexts.size() == n && tags.size() == n,
              "a batch has one IV, ciphertext and tag per page");
  std::size_t at = 0;
  const std::size_t min_lanes = min_lane_frames();
  if (n >= min_lanes && lanes_fit(mac)) {
    const LaneLayout layout = lane_layout(mac);
    // The frame bytes before and after the ciphertext's whole blocks.
    const std::size_t head = kFrameBodyOffset + layout.from_ct;
    const std::size_t tail = head + layout.body_blocks * kShaBlock;
    while (n - at >= min_lanes) {
      const std::size_t count = std::min(kShaLanes, n - at);
      FrameCopy part{};
      if (copy != nullptr) {
        part = FrameCopy{copy->from + at, copy->to + at};
        for (std::size_t i = 0; i < count; ++i) {
          std::memcpy(part.to[i], part.from[i], head);
          std::memcpy(part.to[i] + tail, part.from[i] + tail, kPageFrameSize - tail);
        }
      }
      mac_lanes(mac, layout, count, pages.data() + at, ivs.data() + at, ciphertexts.data() + at, tags.data() + at,
                copy == nullptr ? nullptr : &part);
      at += count;
    }
  }
  // The rest in groups of interleaved streams, as even as they can be (a
  // group of one leaves the SHA unit mostly idle); up to kShaStreams frames
  // go as one group (four frames cost less in one group of four than in two
  // of two).
  const std::size_t left = n - at;
  const std::size_t group = left <= kShaStreams ? left : kMacStreamGroup;
  const std::size_t groups = left == 0 ? 0 : (left + group - 1) / group;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t count = left / groups + (g < left % groups ? 1 : 0);
    const FrameCopy part = copy == nullptr ? FrameCopy{} : FrameCopy{copy->from + at, copy->to + at};
    mac_streams(mac, count, pages.data() + at, ivs.data() + at, ciphertexts.data() + at, tags.data() + at,
                copy == nullptr ? nullptr : &part);
    at += count;
  }
}

}  // namespace

void page_mac_batch(const PageMacState& mac, std::span<const PageId> pages,
                    std::span<const std::uint8_t* const> ivs, std::span<const std::uint8_t* const> ciphertexts,
                    std::span<Tag32> tags) {
  mac_batch(mac, pages, ivs, ciphertexts, tags, nullptr);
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

void PageSealer::take_iv(std::span<std::uint8_t, kIvLen> out) {
  if (next_ < drawn_) {
    std::copy_n(ivs_.data() + next_ * kIvLen, kIvLen, out.begin());
    ++next_;
  } else {
    take_stocked_iv(out);
  }
}

void PageSealer::seal(PageId page, PageBodyIn body, FrameOut frame) {
  take_iv(frame.first<kIvLen>());
  seal_under_iv(mac_, page, body, frame,
                [&](const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
                  aes_.apply(iv, in, out, len);
                });
}

void PageSealer::seal_batch(std::span<const PageId> pages, std::span<const std::uint8_t* const> bodies,
                            std::span<std::uint8_t* const> frames) {
  const std::size_t n = pages.size();
  VIDU_ASSERT(bodies.size() == n && frames.size() == n && n <= kBatch, "a sealed batch has a body and frame per page");
  std::array<const std::uint8_t*, kBatch> ivs;
  std::array<const std::uint8_t*, kBatch> cts;
  std::array<Tag32, kBatch> tags;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* frame = frames[i];
    take_iv(std::span<std::uint8_t, kIvLen>(frame, kIvLen));
    aes_.apply(frame, bodies[i], frame + kFrameBodyOffset, kPageBodySize);
    ivs[i] = frame;
    cts[i] = frame + kFrameBodyOffset;
  }
  page_mac_batch(mac_, pages, std::span(ivs.data(), n), std::span(cts.data(), n), std::span(tags.data(), n));
  for (std::size_t i = 0; i < n; ++i) std::copy(tags[i].begin(), tags[i].end(), frames[i] + kFrameTagOffset);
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

namespace {

// Frames tagged per page_mac_batch call of open_frames.
constexpr std::size_t kOpenBatch = kShaLanes;

// open_frames with `decrypt(iv, in, out, len)` writing a body; with `copy`
// (copy->to[i] == frames[i]), each frame is copied from copy->from[i] as it
// is tagged, and only the private copy is read after that.
template <class Decrypt>
void open_frames_with(const PageMacState& mac, std::span<const PageId> pages,
                      std::span<const std::uint8_t* const> frames, std::span<std::uint8_t* const> bodies,
                      std::span<bool> opened, const FrameCopy* copy, Decrypt&& decrypt) {
  const std::size_t n = pages.size();
  VIDU_ASSERT(frames.size() == n && bodies.size() == n && opened.size() == n,
              "a batch has one frame, body and outcome per page");
  std::array<const std::uint8_t*, kOpenBatch> ivs;
  std::array<const std::uint8_t*, kOpenBatch> cts;
  std::array<Tag32, kOpenBatch> tags;
  for (std::size_t at = 0; at < n; at += kOpenBatch) {
    const std::size_t count = std::min(kOpenBatch, n - at);
    for (std::size_t i = 0; i < count; ++i) {
      ivs[i] = frames[at + i];
      cts[i] = frames[at + i] + kFrameBodyOffset;
    }
    const FrameCopy part = copy == nullptr ? FrameCopy{} : FrameCopy{copy->from + at, copy->to + at};
    mac_batch(mac, pages.subspan(at, count), std::span(ivs.data(), count), std::span(cts.data(), count),
              std::span(tags.data(), count), copy == nullptr ? nullptr : &part);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* frame = frames[at + i];
      opened[at + i] = ct_eq_32(tags[i].data(), frame + kFrameTagOffset);
      if (opened[at + i]) decrypt(frame, frame + kFrameBodyOffset, bodies[at + i], kPageBodySize);
    }
  }
}

// The decryption of open_frames_with by keyed AES contexts.
template <class Aes>
auto decrypt_by(Aes& aes) {
  return [&aes](const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    aes.apply(iv, in, out, len);
  };
}

// The private frames of a copying open, read-only from here on.
std::span<const std::uint8_t* const> as_read_only(std::span<std::uint8_t* const> frames) {
  return {const_cast<const std::uint8_t* const*>(frames.data()), frames.size()};
}

}  // namespace

void open_frames(const Aes256CtrContexts& aes, const PageMacState& mac, std::span<const PageId> pages,
                 std::span<const std::uint8_t* const> frames, std::span<std::uint8_t* const> bodies,
                 std::span<bool> opened) {
  open_frames_with(mac, pages, frames, bodies, opened, nullptr, decrypt_by(aes));
}

void open_frames(const SecretKey32& dek, const PageMacState& mac, std::span<const PageId> pages,
                 std::span<const std::uint8_t* const> frames, std::span<std::uint8_t* const> bodies,
                 std::span<bool> opened) {
  Aes256CtrKeyed aes(dek);
  open_frames_with(mac, pages, frames, bodies, opened, nullptr, decrypt_by(aes));
}

void open_frames_copying(const Aes256CtrContexts& aes, const PageMacState& mac, std::span<const PageId> pages,
                         std::span<const std::uint8_t* const> sources, std::span<std::uint8_t* const> frames,
                         std::span<std::uint8_t* const> bodies, std::span<bool> opened) {
  VIDU_ASSERT(sources.size() == frames.size(), "a copying open has one source per frame");
  const FrameCopy copy{sources.data(), frames.data()};
  open_frames_with(mac, pages, as_read_only(frames), bodies, opened, &copy, decrypt_by(aes));
}

void open_frames_copying(const SecretKey32& dek, const PageMacState& mac, std::span<const PageId> pages,
                         std::span<const std::uint8_t* const> sources, std::span<std::uint8_t* const> frames,
                         std::span<std::uint8_t* const> bodies, std::span<bool> opened) {
  VIDU_ASSERT(sources.size() == frames.size(), "a copying open has one source per frame");
  Aes256CtrKeyed aes(dek);
  const FrameCopy copy{sources.data(), frames.data()};
  open_frames_with(mac, pages, as_read_only(frames), bodies, opened, &copy, decrypt_by(aes));
}

}  // namespace viduvurar::storage
