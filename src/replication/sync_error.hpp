// SyncError: the error of a replication run. The transport, the message
// codec, the patch codec and the sessions each produce some of its
// variants; the shell sees every failure as a StorageError through
// sync_error_to_engine_error. Display texts compose from the inside out:
// "handshake failed: {}" inside "sync error: {}" inside the shell's
// "Error: {}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "replication/patch.hpp"
#include "replication/protocol_error.hpp"
#include "storage/error.hpp"

namespace viduvurar::replication {

class SyncError {
 public:
  // Variant order is fixed.
  enum class Kind : std::uint8_t {
    TransportIo = 0,    // "transport I/O error: {}"
    Protocol,           // "protocol error: {}"
    UnexpectedMessage,  // "unexpected message: expected {}, got {}"
    Remote,             // "remote error: {}"
    TransportClosed,    // "transport closed"
    Storage,            // "database error: {}"
    Patch,              // "patch error: {}"
    Handshake,          // "handshake failed: {}"
  };

  static SyncError transport_io(storage::IoError error) {
    return SyncError(Kind::TransportIo, std::move(error));
  }
  static SyncError transport_io_errno(int code) { return transport_io(storage::IoError::from_errno(code)); }
  static SyncError unexpected_message(std::string_view expected, std::string_view got) {
    return SyncError(Kind::UnexpectedMessage, Texts{std::string(expected), std::string(got)});
  }
  static SyncError remote(std::string message) { return SyncError(Kind::Remote, std::move(message)); }
  static SyncError transport_closed() { return SyncError(Kind::TransportClosed, std::monostate{}); }
  static SyncError handshake(std::string text) { return SyncError(Kind::Handshake, std::move(text)); }
  // The failures of the layers below convert implicitly, so that VIDU_TRY
  // carries them into a SyncError.
  SyncError(ProtocolError error) : kind_(Kind::Protocol), payload_(std::move(error)) {}  // NOLINT implicit
  SyncError(storage::StorageError error)
      : kind_(Kind::Storage), payload_(std::move(error)) {}                        // NOLINT implicit
  SyncError(PatchError error) : kind_(Kind::Patch), payload_(std::move(error)) {}  // NOLINT implicit

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  const storage::IoError* io_error() const noexcept { return std::get_if<storage::IoError>(&payload_); }
  const ProtocolError* protocol_error() const noexcept { return std::get_if<ProtocolError>(&payload_); }
  const storage::StorageError* storage_error() const noexcept {
    return std::get_if<storage::StorageError>(&payload_);
  }
  const PatchError* patch_error() const noexcept { return std::get_if<PatchError>(&payload_); }
  // The text of Remote and Handshake.
  std::string_view text() const noexcept;

  std::string message() const;

 private:
  struct Texts {
    std::string expected;
    std::string got;
  };
  using Payload = std::variant<std::monostate, storage::IoError, ProtocolError, storage::StorageError,
                               PatchError, Texts, std::string>;
  SyncError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// How a run's failure reaches the shell: TransportIo becomes the storage
// error Io with the same I/O error ("I/O error: {}"); every other variant
// becomes Sync with the SyncError's text ("sync error: {}").
storage::StorageError sync_error_to_engine_error(const SyncError& error);

// A channel failure inside a tree walk: the storage error Io whose I/O error
// has kind Other and the SyncError's text.
storage::StorageError sync_error_as_storage_io(const SyncError& error);

}  // namespace viduvurar::replication
