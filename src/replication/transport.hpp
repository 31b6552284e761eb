// The replication channel: the sync key, the Noise handshake over a
// connected socket, and NoiseTransport, which carries SyncMessage frames
// (message.hpp) encrypted after the handshake.
//
// Framing on the socket:
//
//   handshake   one Noise handshake message: u16 length (LE), the message (48 bytes)
//   transport   one frame of S bytes: u32 S (LE, at most 67,108,864), then
//               ceil(S / 65,519) chunks
//   chunk       u16 ciphertext length (LE), then one Noise transport message:
//               the next at most 65,519 frame bytes and a 16-byte tag
//               (at most 65,535 bytes)
//
// Each direction's nonce starts at 0 after the handshake and grows by one
// per chunk; the associated data is empty. Nothing but the handshake goes
// out before the handshake has verified the peer: the sync key is the only
// gate of the channel.
//
// NoiseTransport serialises send, receive and close with one mutex, held for
// a whole frame, so frames never interleave. The closed flag is atomic and
// set by close before it waits for the lock: an operation that begins
// afterwards fails with TransportClosed at once. A failed send or receive
// leaves the byte stream possibly mid-frame; callers end the run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "replication/message.hpp"
#include "replication/noise.hpp"
#include "replication/socket.hpp"
#include "replication/sync_error.hpp"

namespace viduvurar::replication {

// The most frame bytes one chunk carries.
inline constexpr std::size_t kNoiseChunkPlaintext = kNoiseMaxMessage - kNoiseTagSize;  // 65,519

// The 32-byte pre-shared key, zeroed when dropped.
using SyncKey = NoiseKey;

// The key from its base64 text: the decoder's description of a bad text, or
// "expected 32 bytes, got {}".
Result<SyncKey, std::string> decode_sync_key(std::string_view text);

// The channel operations the initiator and the tree difference use.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual Result<void, SyncError> send(const SyncMessage& message) = 0;
  virtual Result<SyncMessage, SyncError> receive() = 0;
  virtual Result<void, SyncError> close() = 0;
};

// A u16 little-endian length, then that many bytes.
Result<std::vector<std::uint8_t>, IoError> read_handshake_message(const Socket& socket);

// The two sides of the handshake. A peer that closes or stays silent before
// its message arrives is "connection lost (wrong sync key?)", a message that
// does not verify "decryption failed (wrong sync key?)" (both Handshake);
// a failed write is TransportIo.
Result<NoiseSession, SyncError> noise_handshake_initiator(const Socket& socket, const SyncKey& key);
Result<NoiseSession, SyncError> noise_handshake_responder(const Socket& socket, const SyncKey& key);

class NoiseTransport final : public SyncTransport {
 public:
  NoiseTransport(Socket socket, NoiseSession session);
  // Drops the socket (closing it) and both cipher states; never fails.
  ~NoiseTransport() override = default;

  Result<void, SyncError> send(const SyncMessage& message) override;
  Result<SyncMessage, SyncError> receive() override;
  // Sets the closed flag, waits for an operation under way, shuts the socket
  // down both ways; never fails.
  Result<void, SyncError> close() override;

  // The framing without the codec: one encoded frame out, one frame in.
  Result<void, SyncError> send_frame(ByteView frame);
  Result<std::vector<std::uint8_t>, SyncError> receive_frame();

 private:
  // A received frame: its first (at most 5) bytes and the rest.
  struct Received {
    std::array<std::uint8_t, 5> head{};
    std::size_t head_size = 0;
    std::vector<std::uint8_t> body;
  };
  // Sends the frame `first` ++ `second`.
  Result<void, SyncError> send_frame_locked(ByteView first, ByteView second);
  Result<Received, SyncError> receive_frame_locked();

  std::mutex mu_;
  NoiseSession session_;
  Socket socket_;
  BufferedReader reader_;
  std::unique_ptr<std::uint8_t[]> batch_;
  std::atomic<bool> closed_{false};
};

}  // namespace viduvurar::replication
