// ZozizError: the one error of the zoziz ANN package. Four kinds, each with
// an owned message:
//   InvalidInput  (0)  "invalid input: {}"   a caller's data or parameters break a rule
//   InvalidFormat (1)  "invalid format: {}"  decoded or rebuilt structures are inconsistent
//   Overflow      (2)  "overflow: {}"        counts beyond the 32-bit id space, sizes that
//                                            overflow, failed fallible reservations
//   Cancelled     (3)  "cancelled: {}"       the caller's cancellation token tripped
// The debug form is the kind name and the quoted message in parentheses:
// InvalidInput("m_local must be greater than zero").
#pragma once

#include <cstdint>
#include <string>

namespace viduvurar::zoziz {

class ZozizError {
 public:
  enum class Kind : std::uint8_t { InvalidInput = 0, InvalidFormat = 1, Overflow = 2, Cancelled = 3 };

  ZozizError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static ZozizError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static ZozizError invalid_format(std::string m) { return {Kind::InvalidFormat, std::move(m)}; }
  static ZozizError overflow(std::string m) { return {Kind::Overflow, std::move(m)}; }
  static ZozizError cancelled() { return {Kind::Cancelled, "the index build was cancelled"}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // "invalid input: ...", "invalid format: ...", "overflow: ..." or "cancelled: ...".
  std::string display() const;
  // InvalidInput("..."), InvalidFormat("..."), Overflow("...") or Cancelled("...").
  std::string debug() const;

  friend bool operator==(const ZozizError&, const ZozizError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace viduvurar::zoziz
