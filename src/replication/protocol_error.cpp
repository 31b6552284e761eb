/*
 * Builds the display text of a ProtocolError from its kind, the name of the part concerned and up
 * to two numbers, whose meaning depends on the kind.
 */
#include "replication/protocol_error.hpp"

#include <fmt/format.h>

namespace viduvurar::replication {

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::TooShort: return fmt::format("{}: expected at least {} bytes, got {}", what_, a_, b_);
    // The type byte was widened to 64 bits when stored, so it prints as a number: byte 200 gives
    // "unknown message type: 200".
    case Kind::UnknownMessageType: return fmt::format("unknown message type: {}", a_);
    case Kind::CountExceedsData:
      // A count of 10 with room for 4 reads "count 10 exceeds the 4 entries present".
      return fmt::format("{}: count {} exceeds the {} entries present", what_, a_, b_);
    case Kind::ReserveFailed: return fmt::format("{}: unable to reserve capacity for {} items", what_, a_);
    case Kind::LengthOverflow: return fmt::format("{}: length arithmetic overflow", what_);
    case Kind::WrongLength: return fmt::format("{}: expected exactly {} bytes, got {}", what_, a_, b_);
    case Kind::BadPageType: return fmt::format("invalid page type in page digest: {}", a_);
    case Kind::BadValueType: return fmt::format("invalid value type in diff entry: {}", a_);
    case Kind::MessageTooLarge: return fmt::format("sync message is {} bytes, maximum is {}", a_, b_);
    case Kind::SyncValueTooLarge:
      return fmt::format("sync value is {} bytes, maximum is {}; streaming sync is required", a_, b_);
    case Kind::BadLength: return fmt::format("{} length {} is invalid; maximum is {}", what_, a_, b_);
    case Kind::BadBool: return fmt::format("{}: invalid boolean byte {}", what_, a_);
  }
  // Reached only if kind_ holds a value outside the enumerators, since each of them returns above.
  return "unknown protocol error";
}

}  // namespace viduvurar::replication
