// Keys of a terminal decoded from the bytes it sends: UTF-8 characters,
// control keys, and the escape sequences of cursor and editing keys (CSI
// "ESC [", SS3 "ESC O", with xterm's modifier parameters), an Alt prefix as
// ESC before a key, and a lone ESC once the caller reports a pause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace viduvurar::cli {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character; `ctrl` for the control characters 0x01..0x1A
  Enter,
  Tab,
  Backspace,
  Delete,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Esc,
  Unknown,  // a sequence this decoder does not know (ignored by the editor)
};

struct Key {
  KeyCode code = KeyCode::Unknown;
  char32_t ch = 0;  // for Char: the character (a lower-case letter with `ctrl`)
  bool ctrl = false;
  bool alt = false;

  static Key character(char32_t c, bool alt = false) { return Key{KeyCode::Char, c, false, alt}; }
  static Key control(char letter, bool alt = false) {
    return Key{KeyCode::Char, static_cast<char32_t>(letter), true, alt};
  }
  static Key of(KeyCode code, bool ctrl = false, bool alt = false) { return Key{code, 0, ctrl, alt}; }
  bool is_ctrl(char letter) const { return code == KeyCode::Char && ctrl && ch == static_cast<char32_t>(letter); }
  bool is_alt(char letter) const {
    return code == KeyCode::Char && alt && !ctrl && ch == static_cast<char32_t>(letter);
  }
  friend bool operator==(const Key&, const Key&) = default;
};

class KeyDecoder {
 public:
  // Feeds one byte; returns the key it completes, if any.
  std::optional<Key> feed(unsigned char byte);
  // Whether an ESC was read that may still begin a sequence.
  bool escape_pending() const noexcept { return state_ == State::Escape; }
  // After a pause: a pending lone ESC becomes the Esc key; any other partial
  // input (an unfinished sequence or character) is dropped.
  std::optional<Key> flush();

 private:
  enum class State : std::uint8_t { Ground, Escape, Csi, Ss3, Utf8 };

  std::optional<Key> ground(unsigned char byte, bool alt);
  Key finish_csi(unsigned char final_byte);

  State state_ = State::Ground;
  bool alt_ = false;
  std::string params_;
  char32_t code_point_ = 0;
  int utf8_left_ = 0;
  int utf8_len_ = 0;
};

}  // namespace viduvurar::cli
