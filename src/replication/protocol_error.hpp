// ProtocolError: the error of the sync message codec (message.hpp). Every
// failure of encoding or decoding one frame is one of these kinds; `what`
// names the part being read or written ("message header", "DigestRequest",
// "PageDigest children", ...), and the numbers are the sizes, counts,
// offsets or bytes of the kind, in the order its text shows them.
#pragma once

#include <cstdint>
#include <string>

namespace viduvurar::replication {

class ProtocolError {
 public:
  enum class Kind : std::uint8_t {
    TooShort,            // what, expected, actual
    UnknownMessageType,  // type byte
    CountExceedsData,    // what, count, available
    ReserveFailed,       // what, count
    LengthOverflow,      // what
    WrongLength,         // what, expected, actual
    BadPageType,         // page type
    BadValueType,        // value type
    MessageTooLarge,     // size, maximum
    SyncValueTooLarge,   // size, maximum
    BadLength,           // what, length, maximum
    BadBool,             // what, byte
  };

  static ProtocolError too_short(const char* what, std::uint64_t expected, std::uint64_t actual) {
    return {Kind::TooShort, what, expected, actual};
  }
  static ProtocolError unknown_message_type(std::uint8_t type) {
    return {Kind::UnknownMessageType, "", type, 0};
  }
  static ProtocolError count_exceeds_data(const char* what, std::uint64_t count, std::uint64_t available) {
    return {Kind::CountExceedsData, what, count, available};
  }
  static ProtocolError reserve_failed(const char* what, std::uint64_t count) {
    return {Kind::ReserveFailed, what, count, 0};
  }
  static ProtocolError length_overflow(const char* what) { return {Kind::LengthOverflow, what, 0, 0}; }
  static ProtocolError wrong_length(const char* what, std::uint64_t expected, std::uint64_t actual) {
    return {Kind::WrongLength, what, expected, actual};
  }
  static ProtocolError bad_page_type(std::uint16_t type) { return {Kind::BadPageType, "", type, 0}; }
  static ProtocolError bad_value_type(std::uint8_t type) { return {Kind::BadValueType, "", type, 0}; }
  static ProtocolError message_too_large(std::uint64_t size, std::uint64_t maximum) {
    return {Kind::MessageTooLarge, "", size, maximum};
  }
  static ProtocolError sync_value_too_large(std::uint64_t size, std::uint64_t maximum) {
    return {Kind::SyncValueTooLarge, "", size, maximum};
  }
  static ProtocolError bad_length(const char* what, std::uint64_t length, std::uint64_t maximum) {
    return {Kind::BadLength, what, length, maximum};
  }
  static ProtocolError bad_bool(const char* what, std::uint8_t byte) {
    return {Kind::BadBool, what, byte, 0};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& what() const noexcept { return what_; }
  std::uint64_t first() const noexcept { return a_; }
  std::uint64_t second() const noexcept { return b_; }
  std::string message() const;

  bool operator==(const ProtocolError&) const = default;

 private:
  ProtocolError(Kind kind, const char* what, std::uint64_t a, std::uint64_t b)
      : kind_(kind), what_(what), a_(a), b_(b) {}

  Kind kind_;
  std::string what_;
  std::uint64_t a_;
  std::uint64_t b_;
};

}  // namespace viduvurar::replication
