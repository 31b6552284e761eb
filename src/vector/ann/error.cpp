/*
 * Renders an error as text from its kind and message, either behind a readable prefix or as a
 * quoted form with the kind's name.
 */
#include "vector/ann/error.hpp"

namespace viduvurar::zoziz {

std::string ZozizError::display() const {
  switch (kind_) {
    case Kind::InvalidInput: return "invalid input: " + message_;
    case Kind::InvalidFormat: return "invalid format: " + message_;
    case Kind::Overflow: return "overflow: " + message_;
    case Kind::Cancelled: return "cancelled: " + message_;
  }
  return message_;
}

std::string ZozizError::debug() const {
  const char* name = kind_ == Kind::InvalidInput    ? "InvalidInput"
                     : kind_ == Kind::InvalidFormat ? "InvalidFormat"
                     : kind_ == Kind::Overflow      ? "Overflow"
                                                    : "Cancelled";
  std::string out = name;
  out += "(\"";
  for (char c : message_) {
    // A backslash goes before each quote or backslash, so a quote inside the message cannot be
    // taken for the closing one.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace viduvurar::zoziz
