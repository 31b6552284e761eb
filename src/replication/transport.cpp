/*
 * Sets up an encrypted channel over a connected socket and moves frames through it. A handshake
 * function exchanges one message each way and yields a NoiseSession, which NoiseTransport then
 * owns together with the socket. Sending cuts a frame into sealed chunks gathered in a batch
 * buffer; receiving opens the chunks and rebuilds the frame as a short head and a body for the
 * message decoder. The public send and receive calls test the closed flag, take the mutex and hand
 * over to a `_locked` function, which keeps chunks and nonces in step.
 */
#include "replication/transport.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "replication/base64.hpp"
#include "replication/reserve.hpp"

namespace viduvurar::replication {

namespace {

// Sealed chunks are gathered into writes of up to this size (16 chunks).
constexpr std::size_t kSendBatchCapacity = 16 * (2 + kNoiseMaxMessage) + 4;

SyncError invalid_data(std::string text) {
  return SyncError::transport_io(IoError::make(IoError::Kind::InvalidData, std::move(text)));
}

Result<void, SyncError> send_handshake_message(const Socket& socket,
                                               const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> out(2 + message.size());
  store_le16(out.data(), static_cast<std::uint16_t>(message.size()));
  std::copy(message.begin(), message.end(), out.begin() + 2);
  auto written = socket_write_all(socket, out);
  if (!written.ok()) return Err{SyncError::transport_io(std::move(written).error())};
  return {};
}

// A large frame buffer is fresh memory that the receive touches once, front
// to back: backed by huge pages where the system offers them on request, it
// takes a few hundred page faults instead of one per 4 KiB. Only the whole
// huge pages inside the buffer are advised; a refusal changes nothing.
void advise_huge_pages(std::uint8_t* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (size < 2 * kHuge) return;
  // The start is rounded up and the end down to 2 MiB boundaries. A 5 MiB buffer that starts 1 MiB
  // past a boundary loses its first 1 MiB and has the other 4 MiB advised.
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

SyncError connection_lost() { return SyncError::handshake("connection lost (wrong sync key?)"); }
SyncError decryption_failed() { return SyncError::handshake("decryption failed (wrong sync key?)"); }

}  // namespace

Result<SyncKey, std::string> decode_sync_key(std::string_view text) {
  SecretBytes bytes = VIDU_TRY(base64_decode(text));
  // Checked before the fixed-size span is formed, which would otherwise reach past the end of a
  // shorter buffer.
  if (bytes.size() != kNoiseKeySize)
    return Err{fmt::format("expected {} bytes, got {}", kNoiseKeySize, bytes.size())};
  return SyncKey(std::span<const std::uint8_t, kNoiseKeySize>(bytes.data(), kNoiseKeySize));
}

Result<std::vector<std::uint8_t>, IoError> read_handshake_message(const Socket& socket) {
  std::uint8_t head[2];
  // Takes exactly the handshake bytes from the socket. Reading ahead here would swallow the start
  // of the first frame, which NoiseTransport's own reader_ expects to find on the socket.
  VIDU_TRY(socket_read_exact(socket, head, sizeof head));
  std::vector<std::uint8_t> message(load_le16(head));
  VIDU_TRY(socket_read_exact(socket, message.data(), message.size()));
  return message;
}

Result<NoiseSession, SyncError> noise_handshake_initiator(const Socket& socket, const SyncKey& key) {
  NoiseHandshake handshake(NoiseRole::Initiator, key);
  auto first = handshake.write_message(ByteView());
  if (!first.ok()) return Err{SyncError::handshake(std::move(first).error())};
  VIDU_TRY(send_handshake_message(socket, *first));
  auto reply = read_handshake_message(socket);
  // A responder that cannot verify the first message returns without replying, so a key mismatch
  // shows up here as a failed read; hence the hint in the error text.
  if (!reply.ok()) return Err{connection_lost()};
  if (!handshake.read_message(*reply).ok()) return Err{decryption_failed()};
  auto session = handshake.into_session();
  if (!session.ok()) return Err{SyncError::handshake(std::move(session).error())};
  return std::move(session).value();
}

Result<NoiseSession, SyncError> noise_handshake_responder(const Socket& socket, const SyncKey& key) {
  NoiseHandshake handshake(NoiseRole::Responder, key);
  auto first = read_handshake_message(socket);
  if (!first.ok()) return Err{connection_lost()};
  if (!handshake.read_message(*first).ok()) return Err{decryption_failed()};
  auto reply = handshake.write_message(ByteView());
  if (!reply.ok()) return Err{SyncError::handshake(std::move(reply).error())};
  VIDU_TRY(send_handshake_message(socket, *reply));
  auto session = handshake.into_session();
  if (!session.ok()) return Err{SyncError::handshake(std::move(session).error())};
  return std::move(session).value();
}

NoiseTransport::NoiseTransport(Socket socket, NoiseSession session)
    : session_(std::move(session)), socket_(std::move(socket)) {}

Result<void, SyncError> NoiseTransport::send(const SyncMessage& message) {
  if (closed_.load(std::memory_order_acquire)) return Err{SyncError::transport_closed()};
  // Encoded before the lock is taken, so a message that cannot be encoded leaves the stream and
  // the nonces untouched.
  const EncodedFrame frame = VIDU_TRY(encode_sync_frame(message));
  std::lock_guard lock(mu_);
  return send_frame_locked(frame.bytes, frame.tail);
}

Result<void, SyncError> NoiseTransport::send_frame(ByteView frame) {
  if (closed_.load(std::memory_order_acquire)) return Err{SyncError::transport_closed()};
  std::lock_guard lock(mu_);
  return send_frame_locked(frame, ByteView());
}

Result<void, SyncError> NoiseTransport::send_frame_locked(ByteView first, ByteView second) {
  const std::size_t size = first.size() + second.size();
  // Chunks are sealed into one batch buffer, kept for the transport's life
  // and never cleared: every byte sent is written first.
  if (!batch_) batch_.reset(new std::uint8_t[kSendBatchCapacity]);
  std::uint8_t* const out = batch_.get();
  std::size_t used = 4;
  store_le32(out, static_cast<std::uint32_t>(size));
  auto flush = [&]() -> Result<void, SyncError> {
    auto written = socket_write_all(socket_, ByteView(out, used));
    used = 0;
    if (!written.ok()) return Err{SyncError::transport_io(std::move(written).error())};
    return {};
  };
  // A chunk that spans both pieces is gathered here first.
  std::vector<std::uint8_t> gathered;
  // A 70,000-byte frame goes out as chunks of 65,519 and 4,481 bytes. An empty frame has no
  // chunks, and the last flush sends just its 4 size bytes.
  for (std::size_t at = 0; at < size; at += kNoiseChunkPlaintext) {
    const std::size_t n = std::min(kNoiseChunkPlaintext, size - at);
    ByteView piece;
    if (at + n <= first.size()) {
      piece = first.subspan(at, n);
    } else if (at >= first.size()) {
      piece = second.subspan(at - first.size(), n);
    } else {
      // With 100 bytes in `first` and 70,000 in `second`, the first chunk joins those 100 with
      // 65,419 bytes of `second`; the next chunk lies wholly in `second`, from offset 65,419.
      gathered.assign(first.begin() + static_cast<std::ptrdiff_t>(at), first.end());
      gathered.insert(gathered.end(), second.begin(),
                      second.begin() + static_cast<std::ptrdiff_t>(at + n - first.size()));
      piece = gathered;
    }
    // The capacity has room for the 4 size bytes and 16 full chunks, so a seventeenth forces a
    // write; later batches start at 0, without a size prefix.
    if (used + 2 + n + kNoiseTagSize > kSendBatchCapacity) VIDU_TRY(flush());
    store_le16(out + used, static_cast<std::uint16_t>(n + kNoiseTagSize));
    auto sealed = session_.send.encrypt_with_ad(ByteView(), piece, out + used + 2);
    if (!sealed.ok()) return Err{SyncError::handshake(std::move(sealed).error())};
    used += 2 + n + kNoiseTagSize;
  }
  if (used > 0) VIDU_TRY(flush());
  return {};
}

Result<SyncMessage, SyncError> NoiseTransport::receive() {
  if (closed_.load(std::memory_order_acquire)) return Err{SyncError::transport_closed()};
  std::lock_guard lock(mu_);
  Received frame = VIDU_TRY(receive_frame_locked());
  // A frame shorter than the head has no body, so the bytes that did arrive go to the general
  // decoder.
  if (frame.head_size < kFrameHeadSize)
    return VIDU_TRY(decode_sync_message(ByteView(frame.head.data(), frame.head_size)));
  return VIDU_TRY(decode_sync_frame(frame.head, std::move(frame.body)));
}

Result<std::vector<std::uint8_t>, SyncError> NoiseTransport::receive_frame() {
  if (closed_.load(std::memory_order_acquire)) return Err{SyncError::transport_closed()};
  std::lock_guard lock(mu_);
  Received frame = VIDU_TRY(receive_frame_locked());
  std::vector<std::uint8_t> bytes(frame.head.begin(),
                                  frame.head.begin() + static_cast<std::ptrdiff_t>(frame.head_size));
  bytes.insert(bytes.end(), frame.body.begin(), frame.body.end());
  return bytes;
}

Result<NoiseTransport::Received, SyncError> NoiseTransport::receive_frame_locked() {
  auto io = [](IoError e) { return SyncError::transport_io(std::move(e)); };
  std::uint8_t size_bytes[4];
  if (auto got = reader_.read_exact(socket_, size_bytes, sizeof size_bytes); !got.ok())
    return Err{io(std::move(got).error())};
  const std::uint64_t size = load_le32(size_bytes);
  // The size arrives unencrypted and unauthenticated, so it is bounded before it decides how much
  // memory is reserved.
  if (size > kMaxFrameSize) return Err{invalid_data(fmt::format("message too large: {} bytes", size))};
  Received frame;
  if (size > kFrameHeadSize && !try_reserve(frame.body, size - kFrameHeadSize))
    return Err{io(IoError::make(IoError::Kind::OutOfMemory, "out of memory"))};
  // The body's size is still 0 here; its capacity gives the extent of the reserved memory.
  advise_huge_pages(frame.body.data(), frame.body.capacity());
  // Chunks that carry the head, or that fail, are opened here; the others
  // straight into the body.
  std::vector<std::uint8_t> aside(kNoiseMaxMessage, 0);
  std::uint64_t total = 0;
  while (total < size) {
    std::uint8_t length_bytes[2];
    if (auto got = reader_.read_exact(socket_, length_bytes, sizeof length_bytes); !got.ok())
      return Err{io(std::move(got).error())};
    const std::size_t length = load_le16(length_bytes);
    auto sealed = reader_.read_view(socket_, length);
    if (!sealed.ok()) return Err{io(std::move(sealed).error())};
    // A length below the tag size would wrap the unsigned subtraction. It counts as 0 plain bytes
    // instead, which can never pass the progress check below.
    const std::size_t plain = length >= kNoiseTagSize ? length - kNoiseTagSize : 0;
    // In a 70,000-byte frame the first chunk is opened aside, giving 5 bytes to the head and
    // 65,514 to the body; the second is opened in place at body offset 65,514. A chunk too long
    // for the frame also goes aside, so it cannot write past the reserved body.
    const bool straight = length >= kNoiseTagSize && total >= kFrameHeadSize && total + plain <= size;
    std::uint8_t* target = aside.data();
    if (straight) {
      // Once the head is full, the body's size equals total minus the head size, so the new space
      // begins exactly at the target offset.
      frame.body.resize(frame.body.size() + plain);
      target = frame.body.data() + (total - kFrameHeadSize);
    }
    auto opened = session_.receive.decrypt_with_ad(ByteView(), *sealed, target);
    if (!opened.ok()) return Err{SyncError::handshake(std::move(opened).error())};
    // A chunk holding nothing but a tag would leave total unchanged, and a run of them would keep
    // this loop going without end.
    if (plain == 0) return Err{invalid_data("Noise frame made no progress")};
    if (total > UINT64_MAX - plain) return Err{invalid_data("Noise message length overflow")};
    if (total + plain > size) return Err{invalid_data("Noise chunk exceeds the declared message length")};
    if (!straight) {
      // The head's bytes, then the rest of this chunk into the body.
      std::size_t used = 0;
      while (frame.head_size < kFrameHeadSize && used < plain) frame.head[frame.head_size++] = aside[used++];
      frame.body.insert(frame.body.end(), aside.begin() + static_cast<std::ptrdiff_t>(used),
                        aside.begin() + static_cast<std::ptrdiff_t>(plain));
    }
    total += plain;
  }
  secure_zero(aside.data(), aside.size());
  if (total != size) return Err{invalid_data("Noise message length mismatch")};
  return frame;
}

Result<void, SyncError> NoiseTransport::close() {
  // Set before waiting for the lock, so calls that start from now on fail at their first check
  // instead of queueing behind the operation under way. The release store pairs with their acquire
  // loads.
  closed_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  // Shuts the connection down but keeps the socket object, which is released with the transport.
  socket_shutdown(socket_);
  return {};
}

}  // namespace viduvurar::replication
