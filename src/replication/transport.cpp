#include "replication/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "replication/base64.hpp"
#include "replication/reserve.hpp"

namespace viduvurar::replication {

namespace {

// Chunks are gathered into writes of about this size.
constexpr std::size_t kSendBatch = 1024 * 1024;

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

SyncError connection_lost() { return SyncError::handshake("connection lost (wrong sync key?)"); }
SyncError decryption_failed() { return SyncError::handshake("decryption failed (wrong sync key?)"); }

}  // namespace

Result<SyncKey, std::string> decode_sync_key(std::string_view text) {
  SecretBytes bytes = VIDU_TRY(base64_decode(text));
  if (bytes.size() != kNoiseKeySize)
    return Err{fmt::format("expected {} bytes, got {}", kNoiseKeySize, bytes.size())};
  return SyncKey(std::span<const std::uint8_t, kNoiseKeySize>(bytes.data(), kNoiseKeySize));
}

Result<std::vector<std::uint8_t>, IoError> read_handshake_message(const Socket& socket) {
  std::uint8_t head[2];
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
  const std::vector<std::uint8_t> frame = VIDU_TRY(encode_sync_message(message));
  std::lock_guard lock(mu_);
  return send_frame_locked(frame);
}

Result<void, SyncError> NoiseTransport::send_frame(ByteView frame) {
  if (closed_.load(std::memory_order_acquire)) return Err{SyncError::transport_closed()};
  std::lock_guard lock(mu_);
  return send_frame_locked(frame);
}

Result<void, SyncError> NoiseTransport::send_frame_locked(ByteView frame) {
  std::vector<std::uint8_t> out;
  out.reserve(std::min<std::size_t>(4 + frame.size() + (frame.size() / kNoiseChunkPlaintext + 1) * 18,
                                    kSendBatch + 65537));
  out.resize(4);
  store_le32(out.data(), static_cast<std::uint32_t>(frame.size()));
  auto flush = [&]() -> Result<void, SyncError> {
    auto written = socket_write_all(socket_, out);
    out.clear();
    if (!written.ok()) return Err{SyncError::transport_io(std::move(written).error())};
    return {};
  };
  for (std::size_t at = 0; at < frame.size(); at += kNoiseChunkPlaintext) {
    const ByteView piece = frame.subspan(at, std::min(kNoiseChunkPlaintext, frame.size() - at));
    const std::size_t start = out.size();
    const std::size_t length = piece.size() + kNoiseTagSize;
    out.resize(start + 2 + length);
    store_le16(out.data() + start, static_cast<std::uint16_t>(length));
    auto sealed = session_.send.encrypt_with_ad(ByteView(), piece, out.data() + start + 2);
    if (!sealed.ok()) return Err{SyncError::handshake(std::move(sealed).error())};
    if (out.size() >= kSendBatch) VIDU_TRY(flush());
  }
  if (!out.empty()) VIDU_TRY(flush());
  return {};
}

Result<SyncMessage, SyncError> NoiseTransport::receive() {
  if (closed_.load(std::memory_order_acquire)) return Err{SyncError::transport_closed()};
  std::lock_guard lock(mu_);
  const std::vector<std::uint8_t> frame = VIDU_TRY(receive_frame_locked());
  return VIDU_TRY(decode_sync_message(frame));
}

Result<std::vector<std::uint8_t>, SyncError> NoiseTransport::receive_frame() {
  if (closed_.load(std::memory_order_acquire)) return Err{SyncError::transport_closed()};
  std::lock_guard lock(mu_);
  return receive_frame_locked();
}

Result<std::vector<std::uint8_t>, SyncError> NoiseTransport::receive_frame_locked() {
  auto read = [&](std::uint8_t* out, std::size_t n) -> Result<void, SyncError> {
    auto got = reader_.read_exact(socket_, out, n);
    if (!got.ok()) return Err{SyncError::transport_io(std::move(got).error())};
    return {};
  };
  std::uint8_t head[4];
  VIDU_TRY(read(head, sizeof head));
  const std::uint64_t size = load_le32(head);
  if (size > kMaxFrameSize) return Err{invalid_data(fmt::format("message too large: {} bytes", size))};
  std::vector<std::uint8_t> frame;
  if (!try_reserve(frame, size))
    return Err{SyncError::transport_io(IoError::make(IoError::Kind::OutOfMemory, "out of memory"))};
  frame.resize(static_cast<std::size_t>(size));
  std::vector<std::uint8_t> chunk(kNoiseMaxMessage, 0);
  std::vector<std::uint8_t> spare;
  std::uint64_t total = 0;
  while (total < size) {
    std::uint8_t length_bytes[2];
    VIDU_TRY(read(length_bytes, sizeof length_bytes));
    const std::size_t length = load_le16(length_bytes);
    VIDU_TRY(read(chunk.data(), length));
    const ByteView sealed(chunk.data(), length);
    const std::size_t plain = length >= kNoiseTagSize ? length - kNoiseTagSize : 0;
    // A chunk that fits is opened in place; one that would not is opened
    // aside first, so that its own fault is reported in the usual order.
    const bool fits = length >= kNoiseTagSize && total + plain <= size;
    std::uint8_t* target = frame.data() + total;
    if (!fits) {
      spare.assign(kNoiseMaxMessage, 0);
      target = spare.data();
    }
    auto opened = session_.receive.decrypt_with_ad(ByteView(), sealed, target);
    if (!opened.ok()) return Err{SyncError::handshake(std::move(opened).error())};
    if (plain == 0) return Err{invalid_data("Noise frame made no progress")};
    if (total > UINT64_MAX - plain) return Err{invalid_data("Noise message length overflow")};
    if (total + plain > size) return Err{invalid_data("Noise chunk exceeds the declared message length")};
    total += plain;
  }
  secure_zero(chunk.data(), chunk.size());
  if (total != size) return Err{invalid_data("Noise message length mismatch")};
  return frame;
}

Result<void, SyncError> NoiseTransport::close() {
  closed_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  socket_shutdown(socket_);
  return {};
}

}  // namespace viduvurar::replication
