/*
 * Turns a SyncError into text and into the storage errors that callers outside replication handle.
 * message() depends on the pairing of kind and payload that the constructors and factories set up.
 */
#include "replication/sync_error.hpp"

#include <fmt/format.h>

namespace viduvurar::replication {

// The view points into this error, so it must not outlive it. Kinds without a single string give
// an empty view.
std::string_view SyncError::text() const noexcept {
  if (const std::string* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string SyncError::message() const {
  switch (kind_) {
    // The pointer is used without a null test: a TransportIo error is built only with an IoError,
    // and the cases below rely on the same pairing.
    case Kind::TransportIo: return fmt::format("transport I/O error: {}", io_error()->message());
    case Kind::Protocol: return fmt::format("protocol error: {}", protocol_error()->message());
    case Kind::UnexpectedMessage: {
      const Texts& t = std::get<Texts>(payload_);
      return fmt::format("unexpected message: expected {}, got {}", t.expected, t.got);
    }
    case Kind::Remote: return fmt::format("remote error: {}", text());
    case Kind::TransportClosed: return "transport closed";
    case Kind::Storage: return fmt::format("database error: {}", storage_error()->message());
    case Kind::Patch: return fmt::format("patch error: {}", patch_error()->message());
    case Kind::Handshake: return fmt::format("handshake failed: {}", text());
  }
  return "unknown sync error";
}

storage::StorageError sync_error_to_engine_error(const SyncError& error) {
  if (const storage::IoError* io = error.io_error()) return storage::StorageError::io(*io);
  // A storage failure is not unwrapped: it becomes a sync error whose text starts with "database
  // error: ".
  return storage::StorageError::sync(error.message());
}

storage::StorageError sync_error_as_storage_io(const SyncError& error) {
  return storage::StorageError::io(storage::IoError::make(storage::IoError::Kind::Other, error.message()));
}

}  // namespace viduvurar::replication
