/*
 * Turns terminal bytes into keys, one byte at a time, with a small state machine. feed()
 * dispatches on the state: ground() takes a byte that starts afresh, CSI parameters collect until
 * finish_csi() maps them, and a UTF-8 character builds up until its last byte. The state lives
 * between calls, so a sequence may be split over several reads. A lone ESC looks like the start of
 * a sequence, so the caller has to call flush() after a pause to get it as a key.
 */
#include "cli/editor/keys.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace viduvurar::cli {

namespace {

constexpr unsigned char kEsc = 0x1B;

// The modifiers of an xterm parameter (1 + shift 1 + alt 2 + ctrl 4).
void apply_modifier(Key& key, int modifier) {
  if (modifier <= 1) return;
  // The parameter is one more than the sum of the bits: 5 gives 4, which is ctrl; 4 gives 3, shift
  // and alt, of which only alt is kept because Key has no shift.
  const int bits = modifier - 1;
  if (bits & 2) key.alt = true;
  if (bits & 4) key.ctrl = true;
}

std::vector<int> split_params(std::string_view params) {
  std::vector<int> out;
  while (true) {
    const std::size_t semi = params.find(';');
    const std::string_view part = params.substr(0, semi);
    int v = 0;
    // A part that is empty, not a number or too large leaves v at 0. "1;5" gives {1, 5}, and no
    // parameters at all give {0}, so finish_csi() can read params[0] without a check.
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return out;
}

KeyCode letter_key(unsigned char final_byte) {
  switch (final_byte) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    default: return KeyCode::Unknown;
  }
}

KeyCode tilde_key(int number) {
  switch (number) {
    case 1:
    case 7: return KeyCode::Home;
    case 2: return KeyCode::Insert;
    case 3: return KeyCode::Delete;
    case 4:
    case 8: return KeyCode::End;
    case 5: return KeyCode::PageUp;
    case 6: return KeyCode::PageDown;
    default: return KeyCode::Unknown;
  }
}

}  // namespace

std::optional<Key> KeyDecoder::feed(unsigned char byte) {
  switch (state_) {
    case State::Ground: return ground(byte, false);
    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        params_.clear();
        return std::nullopt;
      }
      if (byte == 'O') {
        state_ = State::Ss3;
        return std::nullopt;
      }
      state_ = State::Ground;
      if (byte == kEsc) {  // ESC ESC: the first is a lone Esc, the second may begin a sequence
        state_ = State::Escape;
        return Key::of(KeyCode::Esc);
      }
      return ground(byte, true);
    case State::Csi:
      if (byte >= 0x20 && byte <= 0x3F) {
        // Bytes past the 32nd are consumed but not stored, so a long sequence is still read up to
        // its final byte and does not spill into the line as text.
        if (params_.size() < 32) params_ += static_cast<char>(byte);
        return std::nullopt;
      }
      state_ = State::Ground;
      if (byte >= 0x40 && byte <= 0x7E) return finish_csi(byte);
      return Key::of(KeyCode::Unknown);
    case State::Ss3: {
      state_ = State::Ground;
      Key key = Key::of(letter_key(byte));
      return key;
    }
    case State::Utf8:
      if ((byte & 0xC0) != 0x80) {
        // A broken sequence: drop what was read and take this byte afresh.
        state_ = State::Ground;
        auto key = ground(byte, false);
        // U+FFFD is reported only when the new byte completes no key itself, as with ESC or
        // another lead byte; otherwise the new key is returned and the broken character leaves no
        // trace.
        if (key) return key;
        return Key::character(0xFFFD);
      }
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code_point_ = (code_point_ << 6) | (byte & 0x3F);
      if (--utf8_left_ > 0) return std::nullopt;
      state_ = State::Ground;
      {
        // A character must use its shortest form: C0 AF decodes to 0x2F, which is below 0x80, and
        // so becomes U+FFFD.
        const bool overlong = (utf8_len_ == 2 && code_point_ < 0x80) || (utf8_len_ == 3 && code_point_ < 0x800) ||
                              (utf8_len_ == 4 && code_point_ < 0x10000);
        const bool bad = overlong || code_point_ > 0x10FFFF || (code_point_ >= 0xD800 && code_point_ <= 0xDFFF);
        return Key::character(bad ? 0xFFFD : code_point_, alt_);
      }
  }
  return std::nullopt;
}

std::optional<Key> KeyDecoder::ground(unsigned char byte, bool alt) {
  // Kept for a multi-byte character, whose key is only made when its last byte arrives.
  alt_ = alt;
  switch (byte) {
    case kEsc: state_ = State::Escape; return std::nullopt;
    case '\r':
    case '\n': return Key::of(KeyCode::Enter, false, alt);
    case '\t': return Key::of(KeyCode::Tab, false, alt);
    case 0x7F:
    case 0x08: return Key::of(KeyCode::Backspace, false, alt);
    default: break;
  }
  // 0x03 gives 'a' + 2 = 'c'. Tab, Enter and Backspace are matched above, so Ctrl-I, Ctrl-J,
  // Ctrl-M and Ctrl-H arrive as those keys.
  if (byte >= 1 && byte <= 0x1A) return Key::control(static_cast<char>('a' + byte - 1), alt);
  if (byte < 0x20) return Key::of(KeyCode::Unknown);  // NUL, and 0x1C..0x1F
  if (byte < 0x80) return Key::character(byte, alt);
  if ((byte & 0xE0) == 0xC0) {
    code_point_ = byte & 0x1F;
    utf8_left_ = utf8_len_ = 2;
  } else if ((byte & 0xF0) == 0xE0) {
    code_point_ = byte & 0x0F;
    utf8_left_ = utf8_len_ = 3;
  } else if ((byte & 0xF8) == 0xF0) {
    code_point_ = byte & 0x07;
    utf8_left_ = utf8_len_ = 4;
  } else {
    return Key::character(0xFFFD, alt);
  }
  --utf8_left_;
  state_ = State::Utf8;
  return std::nullopt;
}

Key KeyDecoder::finish_csi(unsigned char final_byte) {
  const std::vector<int> params = split_params(params_);
  if (final_byte == '~') {
    Key key = Key::of(tilde_key(params[0]));
    if (params.size() > 1) apply_modifier(key, params[1]);
    return key;
  }
  Key key = Key::of(letter_key(final_byte));
  if (params.size() > 1) apply_modifier(key, params[1]);
  return key;
}

std::optional<Key> KeyDecoder::flush() {
  const State was = state_;
  state_ = State::Ground;
  if (was == State::Escape) return Key::of(KeyCode::Esc);
  return std::nullopt;
}

}  // namespace viduvurar::cli
