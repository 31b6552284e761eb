// SyncMessage: the messages two replicas exchange, and their byte form.
//
// Frame (one message; at most 67,108,864 bytes with its head):
//
//   offset  width  content
//   0       1      type byte (below)
//   1       4      body length L, u32 little-endian
//   5       L      body
//
// Bodies. Integers are little-endian except the u64 `id` of Hello and
// HelloAck (big-endian). A boolean is one byte, 0 or 1. A table name is a u16
// length (1..2048) and its bytes. The Error text is a u32 length and UTF-8
// bytes (invalid sequences read as U+FFFD).
//
//   type  message            body
//   16    Hello              u64 id BE, u32 root_page, 28 root_digest, bool crdt_aware      (41)
//   17    HelloAck           u64 id BE, u32 root_page, 28 root_digest, bool in_sync,
//                            bool crdt_aware                                                 (42)
//   2     DigestRequest      u32 n, n x u32 page                                             (4 + 4n)
//   3     DigestResponse     u32 n, n x PageDigest                                           (4 + S(38 + 4c))
//   4     EntriesRequest     u32 n, n x u32 page                                             (4 + 4n)
//   5     EntriesResponse    u32 n, n x DiffEntry                                            (4 + S(7 + k +
//   v)) 6     PatchData          the patch byte form (patch.hpp), the whole body                 (L) 7
//   PatchAck           u64 written, u64 kept_local, u64 unchanged                      (24) 8     Done empty
//   9     Error              u32 m, m bytes of text                                          (4 + m)
//   10    PullRequest        empty
//   11    PullResponse       u32 root_page, 28 root_digest                                   (32)
//   18    TableListRequest   bool crdt_aware                                                 (1)
//   19    TableListResponse  u32 n, n x TableInfo                                            (4 + S(34 +
//   name_len)) 20    TableSyncBegin     u16 name_len, name, u32 root_page, 28 root_digest               (34 +
//   name_len) 21    TableSyncEnd       u16 name_len, name                                              (2 +
//   name_len)
//
//   TableInfo   u16 name_len (1..2048), name, u32 root_page, 28 root_digest
//   PageDigest  u32 page_id, u16 page_type (1..4), 28 digest, u32 c (<= 1013), c x u32 child
//   DiffEntry   u16 k (<= 2048), u32 v, u8 value_type (0..2), k key bytes, v value bytes
//
// Every other type byte names no message. The codec is pure: a failure is a
// ProtocolError and nothing is partly encoded or decoded. A received count
// is compared with what the remaining bytes could hold (capped at 1,000,000)
// before anything is reserved, so a forged count reserves nothing its frame
// does not justify. Encoding computes the exact size first and allocates
// once. The sessions of this system never build Hello, HelloAck,
// PullRequest or PullResponse; the codec carries them as laid out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "replication/limits.hpp"
#include "replication/protocol_error.hpp"

namespace viduvurar::replication {

// One advertised table. Names are bytes (their encoding is not checked).
struct TableInfo {
  std::string name;
  std::uint32_t root_page = 0;
  PageDigestBytes root_digest{};
  bool operator==(const TableInfo&) const = default;
};

// One page of a tree as a side describes it: branch pages list their
// children (cells in order, then the right-most child).
struct PageDigest {
  std::uint32_t page_id = 0;
  std::uint16_t page_type = 0;
  PageDigestBytes digest{};
  std::vector<std::uint32_t> children;
  bool operator==(const PageDigest&) const = default;
};

// One leaf entry: value_type 0 inline, 1 a value that was stored in an
// overflow chain (the whole value is here), 2 a tombstone (empty value).
struct DiffEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  std::uint8_t value_type = 0;
  bool operator==(const DiffEntry&) const = default;
};

namespace msg {
struct Hello {
  std::uint64_t id = 0;
  std::uint32_t root_page = 0;
  PageDigestBytes root_digest{};
  bool crdt_aware = false;
  bool operator==(const Hello&) const = default;
};
struct HelloAck {
  std::uint64_t id = 0;
  std::uint32_t root_page = 0;
  PageDigestBytes root_digest{};
  bool in_sync = false;
  bool crdt_aware = false;
  bool operator==(const HelloAck&) const = default;
};
struct DigestRequest {
  std::vector<std::uint32_t> pages;
  bool operator==(const DigestRequest&) const = default;
};
struct DigestResponse {
  std::vector<PageDigest> digests;
  bool operator==(const DigestResponse&) const = default;
};
struct EntriesRequest {
  std::vector<std::uint32_t> pages;
  bool operator==(const EntriesRequest&) const = default;
};
struct EntriesResponse {
  std::vector<DiffEntry> entries;
  bool operator==(const EntriesResponse&) const = default;
};
struct PatchData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const PatchData&) const = default;
};
struct PatchAck {
  std::uint64_t written = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t unchanged = 0;
  bool operator==(const PatchAck&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct PullRequest {
  bool operator==(const PullRequest&) const = default;
};
struct PullResponse {
  std::uint32_t root_page = 0;
  PageDigestBytes root_digest{};
  bool operator==(const PullResponse&) const = default;
};
struct TableListRequest {
  bool crdt_aware = false;
  bool operator==(const TableListRequest&) const = default;
};
struct TableListResponse {
  std::vector<TableInfo> tables;
  bool operator==(const TableListResponse&) const = default;
};
struct TableSyncBegin {
  std::string name;
  std::uint32_t root_page = 0;
  PageDigestBytes root_digest{};
  bool operator==(const TableSyncBegin&) const = default;
};
struct TableSyncEnd {
  std::string name;
  bool operator==(const TableSyncEnd&) const = default;
};
}  // namespace msg

// The variants in their declared order (the order of their names below).
using SyncMessageValue =
    std::variant<msg::Hello, msg::HelloAck, msg::DigestRequest, msg::DigestResponse, msg::EntriesRequest,
                 msg::EntriesResponse, msg::PatchData, msg::PatchAck, msg::Done, msg::Error, msg::PullRequest,
                 msg::PullResponse, msg::TableListRequest, msg::TableListResponse, msg::TableSyncBegin,
                 msg::TableSyncEnd>;

struct SyncMessage {
  SyncMessageValue value;

  template <class T>
  SyncMessage(T message) : value(std::move(message)) {}  // NOLINT implicit: any variant converts

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get() noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  // The variant's name ("Hello", ..., "PatchData", ..., "TableSyncEnd").
  std::string_view name() const noexcept;

  bool operator==(const SyncMessage&) const = default;
};

// The wire type byte of each variant.
std::uint8_t message_type_byte(const SyncMessage& message) noexcept;

// The whole frame of one message.
Result<std::vector<std::uint8_t>, ProtocolError> encode_sync_message(const SyncMessage& message);
// One message from exactly one frame.
Result<SyncMessage, ProtocolError> decode_sync_message(ByteView frame);

// One frame in two pieces that go out one after the other: owned bytes, then
// a borrowed tail. A PatchData body (up to 64 MiB) is the tail, not copied;
// every other message is encoded whole into the owned bytes. The tail is
// valid as long as the message.
struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
  ByteView tail;
  std::uint64_t size() const noexcept { return bytes.size() + tail.size(); }
};
Result<EncodedFrame, ProtocolError> encode_sync_frame(const SyncMessage& message);
// decode_sync_message of the frame `head` (its first 5 bytes) ++ `body`,
// with the same checks and results; a PatchData takes the body over
// instead of copying it.
Result<SyncMessage, ProtocolError> decode_sync_frame(std::span<const std::uint8_t, 5> head,
                                                     std::vector<std::uint8_t>&& body);

}  // namespace viduvurar::replication
