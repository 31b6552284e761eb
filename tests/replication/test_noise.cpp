// The Noise handshake against the published test vector, the sync key's
// text form, and the transport's framing over a real TCP connection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "common/bytes.hpp"
#include "replication/base64.hpp"
#include "replication/noise.hpp"
#include "replication/transport.hpp"
#include "support.hpp"

namespace viduvurar::replication {
namespace {

using testing::hex;
using testing::take;
using testing::unhex;

// The caller must pass at least 32 bytes: the span is built from the pointer and a fixed length,
// without looking at the vector's size.
NoiseKey key_from(const std::vector<std::uint8_t>& bytes) {
  return NoiseKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// The vector of Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s with no prologue and
// empty handshake payloads, as the Noise test vectors publish it.
struct Vector {
  // All values are hex text. The two handshake messages are 48 bytes each, a 32-byte ephemeral
  // public key and a 16-byte tag, because their payloads are empty. The later messages are 31
  // bytes, 15 of payload and 16 of tag.
  const char* init_ephemeral = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  const char* resp_ephemeral = "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";
  const char* psk = "2176657279736563726574766572797365637265747665727973656372657421";
  const char* msg0 =
      "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd16625429e02e0aff3585ba34213b02ce0584b1";
  const char* msg1 =
      "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484667e40f02cbf3aba406c8b3556958221ef";
  const char* msg2_payload = "79656c6c6f777375626d6172696e65";  // "yellowsubmarine"
  const char* msg2 = "45229f0fb23ccd92b0554c5be976ab8ccecf5f1e7503af4c5a1e4e45d35dd5";
  const char* msg3_payload = "7375626d6172696e6579656c6c6f77";  // "submarineyellow"
  const char* msg3 = "fcf39b68313e893f9682801d60aee12337d52a64661af37a0366b7924d1657";
};

// Seals with empty associated data and uses up one nonce of the cipher, so the order of calls
// decides the bytes that come out.
std::vector<std::uint8_t> seal(CipherState& c, const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(plain.size() + kNoiseTagSize);
  EXPECT_TRUE(c.encrypt_with_ad(ByteView(), plain, out.data()).ok());
  return out;
}

std::vector<std::uint8_t> open(CipherState& c, const std::vector<std::uint8_t>& sealed) {
  // The input must be at least as long as the tag, or the unsigned subtraction wraps round to a
  // huge size.
  std::vector<std::uint8_t> out(sealed.size() - kNoiseTagSize);
  EXPECT_TRUE(c.decrypt_with_ad(ByteView(), sealed, out.data()).ok());
  return out;
}

TEST(Noise, PublishedVectorForNNpsk0) {
  const Vector v;
  const NoiseKey psk = key_from(unhex(v.psk));
  const auto ie = unhex(v.init_ephemeral);
  const auto re = unhex(v.resp_ephemeral);
  // Fixed ephemerals make the output repeatable, which the comparison with the vector needs. The
  // plain constructor, used in the next test, draws fresh ones.
  NoiseHandshake initiator = NoiseHandshake::with_ephemeral(NoiseRole::Initiator, psk,
                                                            std::span<const std::uint8_t, 32>(ie.data(), 32));
  NoiseHandshake responder = NoiseHandshake::with_ephemeral(NoiseRole::Responder, psk,
                                                            std::span<const std::uint8_t, 32>(re.data(), 32));

  // The steps must alternate like this: each message is mixed into the state of both sides, and
  // the next one can only be read by a side that has taken in the one before.
  const std::vector<std::uint8_t> first = take(initiator.write_message(ByteView()));
  EXPECT_EQ(hex(first), v.msg0);
  EXPECT_EQ(first.size(), kNoiseHandshakeSize);
  EXPECT_TRUE(take(responder.read_message(first)).empty());
  const std::vector<std::uint8_t> second = take(responder.write_message(ByteView()));
  EXPECT_EQ(hex(second), v.msg1);
  EXPECT_TRUE(take(initiator.read_message(second)).empty());
  // Equal hashes show that both sides have processed the same transcript.
  EXPECT_TRUE(std::equal(initiator.handshake_hash().begin(), initiator.handshake_hash().end(),
                         responder.handshake_hash().begin()));

  // Sessions are taken only after both messages have been handled. The ciphers pair crosswise:
  // what a.send seals, b.receive opens, and the other way round.
  NoiseSession a = take(initiator.into_session());
  NoiseSession b = take(responder.into_session());
  const auto sealed2 = seal(a.send, unhex(v.msg2_payload));
  EXPECT_EQ(hex(sealed2), v.msg2);
  EXPECT_EQ(hex(open(b.receive, sealed2)), v.msg2_payload);
  const auto sealed3 = seal(b.send, unhex(v.msg3_payload));
  EXPECT_EQ(hex(sealed3), v.msg3);
  EXPECT_EQ(hex(open(a.receive, sealed3)), v.msg3_payload);
}

TEST(Noise, TheKeyAuthenticatesBothMessagesAndEphemeralsAreFresh) {
  const NoiseKey k1 = testing::key_of(1);
  const NoiseKey k2 = testing::key_of(2);
  // Another key fails the tag of the first message.
  NoiseHandshake i(NoiseRole::Initiator, k1);
  // The pre-shared key is mixed in before the first message is written, so a wrong key already
  // shows there and no second message is needed.
  NoiseHandshake r(NoiseRole::Responder, k2);
  const auto first = take(i.write_message(ByteView()));
  auto read = r.read_message(first);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "decrypt error");
  // One flipped bit of either message fails it.
  for (int which = 0; which < 2; ++which) {
    NoiseHandshake a(NoiseRole::Initiator, k1);
    NoiseHandshake b(NoiseRole::Responder, k1);
    auto m1 = take(a.write_message(ByteView()));
    // Byte 40 lies in the tag, which follows the 32 bytes of the ephemeral key.
    if (which == 0) m1[40] ^= 1;
    auto got = b.read_message(m1);
    if (which == 0) {
      EXPECT_FALSE(got.ok());
      // With the first message refused, this responder has nothing valid to answer, so the round
      // ends here.
      continue;
    }
    ASSERT_TRUE(got.ok());
    auto m2 = take(b.write_message(ByteView()));
    // Byte 3 lies in the ephemeral key itself. The tag at the end depends on that key, so the
    // change is still caught.
    m2[3] ^= 0x80;
    EXPECT_FALSE(a.read_message(m2).ok());
  }
  // Two handshakes with the same key draw different ephemerals.
  NoiseHandshake x(NoiseRole::Initiator, k1);
  NoiseHandshake y(NoiseRole::Initiator, k1);
  EXPECT_NE(hex(take(x.write_message(ByteView()))), hex(take(y.write_message(ByteView()))));
}

TEST(Noise, CipherStateRefusesShortTamperedAndExhausted) {
  CipherState c;
  const NoiseKey k = testing::key_of(3);
  c.initialize_key(k.span());
  CipherState d;
  d.initialize_key(k.span());
  auto sealed = seal(c, {1, 2, 3});
  std::vector<std::uint8_t> out(16);
  // Fifteen bytes cannot even hold the 16-byte tag, so this must be refused before any length is
  // subtracted.
  auto short_one = d.decrypt_with_ad(ByteView(), ByteView(sealed).first(15), out.data());
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error(), "decrypt error");
  sealed[0] ^= 1;
  EXPECT_EQ(d.decrypt_with_ad(ByteView(), sealed, out.data()).error(), "decrypt error");
  // Neither failed attempt used up a nonce, so the receiver is still in step with the sender's
  // first message.
  EXPECT_EQ(d.nonce(), 0u);
  // Noise reserves the largest nonce, so a cipher that has reached it must refuse to seal and not
  // wrap round to nonces already used.
  c.set_nonce(UINT64_MAX);
  std::uint8_t buf[32];
  auto exhausted = c.encrypt_with_ad(ByteView(), ByteView(), buf);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error(), "state error: Exhausted");
}

TEST(SyncKey, TextFormIsStrictBase64Of32Bytes) {
  // The text of the bytes 0 to 31: 44 symbols, the last of them padding.
  const std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const SyncKey key = take(decode_sync_key(good));
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(key[i], i);
  EXPECT_EQ(std::string(base64_encode(key.span()).view()), good);

  std::string bang = good;
  bang[10] = '!';
  // Symbols are named by their character code and offset: 33 is '!', 61 is '=', 10 is the newline.
  // The '9' (57) at offset 42 is refused because 43 symbols carry 258 bits for 256 bits of key,
  // and the two spare bits must be zero; '8' leaves them zero, '9' does not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AAAA", "expected 32 bytes, got 3"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", "expected 32 bytes, got 24"},
      {"", "expected 32 bytes, got 0"},
      {bang, "Invalid symbol 33, offset 10."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "Invalid padding"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", "Invalid padding"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", "Invalid last symbol 57, offset 42."},
      {"AAECA=QF", "Invalid symbol 61, offset 5."},
      {"AAAAA", "Invalid input length: 5"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", "Invalid symbol 10, offset 44."},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto r = decode_sync_key(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
  }
  // Every length encodes to its canonical text and back.
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(0xF0 + i));
    const SecretBytes text = base64_encode(bytes);
    const SecretBytes back = take(base64_decode(text.view()));
    EXPECT_EQ(std::vector<std::uint8_t>(back.data(), back.data() + back.size()), bytes);
  }
}

// ---- the transport over TCP -------------------------------------------------

TEST(NoiseTransport, MessagesTravelBothWaysAndChunkAt65519Bytes) {
  auto [a, b] = testing::noise_pair();
  // Sizes count the whole frame, including 5 header bytes. A chunk holds up to 65519 plaintext
  // bytes, so these take 1, 1, 2 (65519 + 1) and 4 chunks. The first has an empty body.
  for (std::size_t size : {std::size_t{5}, std::size_t{65519}, std::size_t{65520}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> body(size - 5);
    // The bytes change from one to the next, so a chunk lost, repeated or joined at the wrong
    // place shows up in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    const SyncMessage m = msg::PatchData{body};
    ASSERT_TRUE(a->send(m).ok());
    EXPECT_EQ(take(b->receive()), m);
    // The answer on the same connection checks the other direction's ciphers, whose nonces carry
    // on from round to round.
    ASSERT_TRUE(b->send(msg::Done{}).ok());
    EXPECT_TRUE(take(a->receive()).is<msg::Done>());
  }
}

// A peer that speaks the framing by hand over the raw socket.
struct RawPeer {
  Socket socket;
  NoiseSession session;
  // A failed ASSERT leaves only this function; the test that called it goes on.
  void write(ByteView bytes) { ASSERT_TRUE(socket_write_all(socket, bytes).ok()); }
  std::vector<std::uint8_t> read(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    EXPECT_TRUE(socket_read_exact(socket, out.data(), n).ok());
    return out;
  }
  // Builds one chunk: a two-byte little-endian length, then the ciphertext with its tag. It uses
  // up a send nonce even if the chunk is never written, so chunks must be written in the order
  // they were built.
  std::vector<std::uint8_t> chunk(ByteView plain) {
    std::vector<std::uint8_t> out(2 + plain.size() + kNoiseTagSize);
    // The length counts the tag but not its own two bytes. It must fit in 16 bits, so the
    // plaintext can be at most 65519 bytes.
    store_le16(out.data(), static_cast<std::uint16_t>(plain.size() + kNoiseTagSize));
    EXPECT_TRUE(session.send.encrypt_with_ad(ByteView(), plain, out.data() + 2).ok());
    return out;
  }
  // Opens a frame with the total plaintext length of its chunks, four bytes little-endian and not
  // encrypted.
  void length(std::uint32_t s) {
    std::uint8_t b[4];
    store_le32(b, s);
    write(ByteView(b, 4));
  }
};

// A transport (the responder side) and a raw peer holding the initiator's ciphers.
std::pair<std::unique_ptr<NoiseTransport>, RawPeer> transport_and_raw_peer(
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto [client, server] = testing::tcp_pair();
  // Timeouts are set before the handshake, so that a stuck handshake fails instead of hanging the
  // test.
  EXPECT_TRUE(configure_sync_socket(server, timeout).ok());
  EXPECT_TRUE(configure_sync_socket(client, timeout).ok());
  const SyncKey key = testing::key_of(9);
  // The two sides wait for each other's messages, so one of them has to run on its own thread. It
  // uses server and key by reference; server may be moved only after responder.get() has returned.
  auto responder = std::async(std::launch::async, [&] { return noise_handshake_responder(server, key); });
  NoiseSession mine = take(noise_handshake_initiator(client, key));
  NoiseSession theirs = take(responder.get());
  return {std::make_unique<NoiseTransport>(std::move(server), std::move(theirs)),
          RawPeer{std::move(client), std::move(mine)}};
}

TEST(NoiseTransport, WireFramingOfSentFrames) {
  auto [t, peer] = transport_and_raw_peer();
  // 65,520 frame bytes: one chunk of 65,535 bytes and one of 17.
  std::vector<std::uint8_t> body(65520 - 5, 0x5A);
  ASSERT_TRUE(t->send(msg::PatchData{body}).ok());
  // The declared length counts plaintext only, without the chunk lengths and tags: 65519 + 1 =
  // 65520.
  EXPECT_EQ(load_le32(peer.read(4).data()), 65520u);
  EXPECT_EQ(load_le16(peer.read(2).data()), 65535u);
  const auto c1 = peer.read(65535);
  EXPECT_EQ(load_le16(peer.read(2).data()), 17u);
  const auto c2 = peer.read(17);
  std::vector<std::uint8_t> p1(65519);
  std::vector<std::uint8_t> p2(1);
  // The chunks must be opened in the order they were sent, since each successful decryption moves
  // the receive nonce on by one.
  ASSERT_TRUE(peer.session.receive.decrypt_with_ad(ByteView(), c1, p1.data()).ok());
  ASSERT_TRUE(peer.session.receive.decrypt_with_ad(ByteView(), c2, p2.data()).ok());
  EXPECT_EQ(p1[0], 6);  // the PatchData type byte
  // The body's last byte spills into the second chunk alone.
  EXPECT_EQ(p2[0], 0x5A);
}

TEST(NoiseTransport, ReceiveRefusesBrokenFraming) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    std::string error;
  };
  // Each case writes what a broken peer would send and names the exact error expected. The first
  // declares 64 MiB plus one byte and sends nothing more, so the length alone must be enough to
  // refuse it.
  const std::vector<Case> cases = {
      {"declared length above the limit", [](RawPeer& p) { p.length(67108865); },
       "transport I/O error: message too large: 67108865 bytes"},
      {"a chunk with the tag alone",
       [](RawPeer& p) {
         p.length(5);
         // The chunk is properly sealed but brings none of the 5 declared bytes. Accepting such
         // chunks would let a frame go on without end.
         p.write(p.chunk(ByteView()));
       },
       "transport I/O error: Noise frame made no progress"},
      {"a chunk shorter than its tag",
       [](RawPeer& p) {
         p.length(5);
         // Little-endian 15, then 15 zero bytes: one byte short of a tag.
         std::uint8_t c[2 + 15] = {15, 0};
         p.write(ByteView(c, sizeof c));
       },
       "handshake failed: decrypt error"},
      {"a chunk past the declared length",
       [](RawPeer& p) {
         p.length(5);
         // Six bytes where five were declared. The chunk decrypts correctly, so it is the count
         // that gets it refused.
         const std::uint8_t plain[6] = {8, 0, 0, 0, 0, 0};
         p.write(p.chunk(ByteView(plain, 6)));
       },
       "transport I/O error: Noise chunk exceeds the declared message length"},
      {"a flipped byte",
       [](RawPeer& p) {
         p.length(5);
         const std::uint8_t plain[5] = {8, 0, 0, 0, 0};
         auto c = p.chunk(ByteView(plain, 5));
         // Index 4 is the third byte of ciphertext, after the two length bytes, so the framing
         // stays intact and only the tag check fails.
         c[4] ^= 1;
         p.write(c);
       },
       "handshake failed: decrypt error"},
      {"a repeated chunk",
       [](RawPeer& p) {
         // Sealed once and written twice. The first copy uses the nonce the receiver expects; by
         // the second the receiver has moved on, so the same bytes no longer pass the tag check.
         const std::uint8_t plain[5] = {8, 0, 0, 0, 0};
         const auto c = p.chunk(ByteView(plain, 5));
         p.length(5);
         p.write(c);
         p.length(5);
         p.write(c);
       },
       "handshake failed: decrypt error"},
      {"an empty frame", [](RawPeer& p) { p.length(0); },
       "protocol error: message header: expected at least 5 bytes, got 0"},
      {"the peer closes mid-frame",
       [](RawPeer& p) {
         // Declares 200 bytes and closes before the first chunk length, so the read ends early.
         p.length(200);
         p.socket.close();
       },
       "transport I/O error: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because a refused frame leaves the stream and the ciphers
    // out of step.
    auto [t, peer] = transport_and_raw_peer();
    c.send(peer);
    auto got = t->receive();
    if (std::string(c.name) == "a repeated chunk") {
      ASSERT_TRUE(got.ok());  // the first copy is the genuine frame
      got = t->receive();
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(NoiseTransport, AcceptsMessagesAtTheFrameLimit) {
  auto [a, b] = testing::noise_pair();
  // With the 5 header bytes the frame is exactly kMaxFrameSize, the largest size that must still
  // pass.
  const SyncMessage big = msg::PatchData{std::vector<std::uint8_t>(kMaxFrameSize - 5, 0x33)};
  // A message this large does not fit into the socket buffers, so the send blocks until the other
  // side reads. On a single thread the test would hang.
  auto sender = std::async(std::launch::async, [&] { return a->send(big); });
  auto got = b->receive();
  ASSERT_TRUE(sender.get().ok());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->get<msg::PatchData>()->bytes.size(), kMaxFrameSize - 5);
}

TEST(NoiseTransport, ClosedTransportRefusesWithoutTouchingTheSocket) {
  auto [a, b] = testing::noise_pair();
  ASSERT_TRUE(a->close().ok());
  EXPECT_EQ(a->send(msg::Done{}).error().message(), "transport closed");
  EXPECT_EQ(a->receive().error().message(), "transport closed");
  // Closing a second time succeeds and does nothing harmful to the caller.
  EXPECT_TRUE(a->close().ok());
  // The peer sees the shutdown as the end of the stream.
  EXPECT_EQ(b->receive().error().message(), "transport I/O error: failed to fill whole buffer");
}

TEST(NoiseTransport, ASilentPeerTimesOutAndAVanishedPeerIsAnErrorNotASignal) {
  auto [t, peer] = transport_and_raw_peer(std::chrono::milliseconds(300));
  // The transport now waits for a first chunk that never comes, until the 300 ms timeout ends the
  // read.
  peer.length(100);  // and nothing more
  const auto started = std::chrono::steady_clock::now();
  auto got = t->receive();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(SyncError::Kind::TransportIo));
  // Far above the timeout to allow for a slow machine, yet enough to tell a timeout from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Writing to a closed connection fails with an error (the process would
  // have died of SIGPIPE otherwise).
  peer.socket.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Result<void, SyncError> sent;
  // The first sends may still succeed, as the kernel takes the bytes before it learns that the
  // connection is gone. The loop therefore repeats up to 50 times and stops at the first failure,
  // which stays in sent.
  for (int i = 0; i < 50 && (sent = t->send(msg::PatchData{std::vector<std::uint8_t>(100000)})).ok(); ++i) {
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is(SyncError::Kind::TransportIo));
}

TEST(NoiseHandshakeOverSockets, WrongKeysNameTheKeyOnBothSides) {
  auto [client, server] = testing::tcp_pair();
  ASSERT_TRUE(configure_sync_socket(client, std::chrono::seconds(5)).ok());
  ASSERT_TRUE(configure_sync_socket(server, std::chrono::seconds(5)).ok());
  auto responder = std::async(std::launch::async, [&]() -> std::string {
    auto r = noise_handshake_responder(server, testing::key_of(1));
    // Without this the initiator would wait for the second message until its own timeout, and
    // would not see a lost connection.
    server.close();  // the responder drops the connection
    return r.ok() ? "ok" : r.error().message();
  });
  auto initiator = noise_handshake_initiator(client, testing::key_of(2));
  EXPECT_EQ(responder.get(), "handshake failed: decryption failed (wrong sync key?)");
  ASSERT_FALSE(initiator.ok());
  // The texts differ because only the responder sees a tag fail; the initiator merely finds the
  // connection gone before an answer arrives.
  EXPECT_EQ(initiator.error().message(), "handshake failed: connection lost (wrong sync key?)");
}

TEST(Sockets, AddressLiteralsOnly) {
  for (const char* good : {"127.0.0.1:4248", "0.0.0.0:0", "[::1]:80", "10.1.2.3:65535"})
    EXPECT_TRUE(parse_socket_address(good).ok()) << good;
  // Host names are not looked up, an IPv6 address needs its brackets, and the port must be plain
  // digits up to 65535, without a sign. A leading zero in an IPv4 part is refused as well.
  for (const char* bad : {"localhost:4248", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+1",
                          "127.0.0.1:-1", "::1:80", "[::1]80", "[::1]:", "1.2.3:4", "01.2.3.4:5", ""}) {
    auto r = parse_socket_address(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid socket address syntax");
  }
  EXPECT_EQ(take(parse_socket_address("[::1]:80")).text(), "[::1]:80");
}

}  // namespace
}  // namespace viduvurar::replication
