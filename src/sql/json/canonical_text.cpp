#include "sql/json/canonical_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sql/json/document.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/member_order.hpp"
#include "sql/json/reader.hpp"
#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// Appends into a std::string kept longer than what is written: one bounds
// check per write, no size or terminator store per byte. `finish` cuts the
// string to what was written.
class TextOut {
 public:
  explicit TextOut(std::string& s) : s_(s), len_(s.size()) { grow(0); }
  std::size_t size() const noexcept { return len_; }
  char* data() noexcept { return p_; }
  void put(char c) {
    if (len_ == cap_) grow(1);
    p_[len_++] = c;
  }
  // `v` between two quotes, then `after` when it is not 0.
  void put_quoted(std::string_view v, char after) {
    if (cap_ - len_ < v.size() + 3) grow(v.size() + 3);
    p_[len_++] = '"';
    put(v);
    p_[len_++] = '"';
    if (after) p_[len_++] = after;
  }
  [[gnu::always_inline]] void put(std::string_view v) {
    const std::size_t n = v.size();
    if (cap_ - len_ < n) grow(n);
    char* to = p_ + len_;
    const char* from = v.data();
    // Most pieces are short keys, strings and numbers: two overlapping
    // fixed-size copies instead of a call.
    if (n >= 8 && n <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
    len_ += n;
  }
  void cut(std::size_t n) noexcept { len_ = n; }  // n <= size()
  void finish() { s_.resize(len_); }

 private:
  void grow(std::size_t n) {
    s_.resize(std::max({s_.capacity(), 2 * s_.size(), len_ + n + 256}));
    p_ = s_.data();
    cap_ = s_.size();
  }
  std::string& s_;
  char* p_ = nullptr;
  std::size_t len_, cap_ = 0;
};

class CanonicalTextWriter {
 public:
  struct Frame {
    std::size_t pos;  // the opening bracket
    std::size_t first_member;
    bool object;
    bool first;  // no element or member written yet
  };
  struct Member {
    std::size_t at;   // the key's opening quote
    std::size_t end;  // one past the value
    std::size_t key_off;
    std::size_t key_len;
    std::uint64_t prefix;
    bool key_in_arena;  // decoded from escapes into `keys`, else a view of the input
  };
  // Working memory kept by the caller across calls.
  struct Scratch {
    std::vector<Frame> frames;
    std::vector<Member> members;
    std::vector<std::size_t> order;
    std::string moved, num, str, keys, piece;
  };

  CanonicalTextWriter(std::string_view text, std::string& out, Scratch& s)
      : text_(text), out_(out), frames_(s.frames), members_(s.members), order_(s.order), moved_(s.moved),
        num_(s.num), str_(s.str), keys_(s.keys), piece_(s.piece) {
    frames_.clear();
    members_.clear();
    keys_.clear();
  }

  bool bail = false;  // the two steps have something else to say

  void finish() { out_.finish(); }

  void value_begin(std::size_t, int) {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.object) return;  // members get their comma with the key
    if (!f.first) out_.put(',');
    f.first = false;
  }
  void value_end(std::size_t, int) {
    if (!frames_.empty() && frames_.back().object) members_.back().end = out_.size();
  }
  void null_value() { out_.put(std::string_view("null", 4)); }
  void bool_value(bool b) { out_.put(b ? std::string_view("true", 4) : std::string_view("false", 5)); }

  void number(std::string_view mantissa, char exp_sign, std::string_view exp_digits) {
    // A plain integer of at most 18 digits is an i64 written as read (the
    // grammar allows no leading zeros); "-0" is 0.
    if (exp_sign == 0 && mantissa.size() <= 18 && mantissa.find('.') == std::string_view::npos) {
      if (mantissa == "-0") out_.put('0');
      else out_.put(mantissa);
      return;
    }
    if (exp_sign == 0 && short_decimal(mantissa)) return;
    num_.clear();
    append_json_number_text(num_, mantissa, exp_sign, exp_digits);
    if (auto i = json_number_as_i64(num_)) {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, *i);
      out_.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      return;
    }
    const auto d = json_number_as_f64(num_);
    if (!d || !std::isfinite(*d)) {
      bail = true;
      return;
    }
    piece_.clear();
    append_json_float(piece_, *d);
    out_.put(piece_);
  }

  void string_begin(bool is_key) {
    is_key_ = is_key;
    if (is_key) {
      Frame& f = frames_.back();
      if (!f.first) out_.put(',');
      f.first = false;
      members_.push_back(Member{out_.size(), 0, 0, 0, 0, false});
    }
  }
  void string_whole(std::string_view s) {
    // The reader found nothing to escape in it: quoted as it stands, which
    // is what write_json_string writes for such a string. (Its bytes are
    // UTF-8: see json_text_to_canonical_text.)
    if (!is_key_) {
      out_.put_quoted(s, 0);
      return;
    }
    out_.put_quoted(s, ':');
    Member& m = members_.back();
    m.key_off = static_cast<std::size_t>(s.data() - text_.data());
    m.key_len = s.size();
    m.key_in_arena = false;
    // A key inside the text is followed by its quote at least: eight bytes
    // from its start can be read when the text has them.
    if (m.key_off + 8 <= text_.size() && s.size() < 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data(), 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      m.prefix = s.empty() ? 0 : w & (~std::uint64_t{0} << (8 * (8 - s.size())));
    } else {
      m.prefix = json_key_prefix(s);
    }
  }
  void string_piece(std::string_view s) {
    if (!escaped_) {
      escaped_ = true;
      str_.clear();
    }
    str_.append(s);
  }
  void string_code_point(std::uint32_t cp) {
    if (cp == 0) bail = true;
    if (!escaped_) {
      escaped_ = true;
      str_.clear();
    }
    append_utf8_code_point(str_, cp);
  }
  void string_end() {
    escaped_ = false;
    finish_string(str_);
    if (is_key_) {
      const std::size_t off = keys_.size();
      keys_.append(str_);
      key_done(off, str_.size(), true);
    }
  }

  void array_begin() { open(false); }
  void object_begin() { open(true); }
  void array_end() {
    frames_.pop_back();
    out_.put(']');
  }
  void object_end() {
    const Frame f = frames_.back();
    frames_.pop_back();
    reorder(f);
    members_.resize(f.first_member);
    out_.put('}');
  }

 private:
  void finish_string(std::string_view s) {
    piece_.clear();
    write_json_string(s, piece_);
    out_.put(piece_);
  }

  // A number with a fraction and without an exponent, of at most 15
  // significant digits: written from its own digits. Any decimal of at most
  // 15 significant digits (DBL_DIG) reads to a double whose shortest
  // round-trip digits are exactly those digits (a shorter or different
  // string of at most 15 digits reading to the same double would contradict
  // the round trip), so this is the text the double's route writes, without
  // reading or printing the double. Anything else answers false.
  bool short_decimal(std::string_view mantissa) {
    if (mantissa.size() > 40) return false;  // keeps the exponent well inside the normal range
    const bool negative = mantissa.front() == '-';
    const std::string_view body = negative ? mantissa.substr(1) : mantissa;
    const std::size_t point = body.find('.');
    if (point == std::string_view::npos) return false;
    char digits[40];
    std::size_t n = 0, first = std::string_view::npos;
    int e = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i == point) continue;
      const char c = body[i];
      if (first == std::string_view::npos) {
        if (c == '0') continue;
        first = i;
        // The power of ten of the first significant digit.
        e = i < point ? static_cast<int>(point - i) - 1 : -static_cast<int>(i - point);
      }
      digits[n++] = c;
    }
    if (first == std::string_view::npos) {  // zero: the double is 0.0 or -0.0
      out_.put(negative ? std::string_view("-0.0", 4) : std::string_view("0.0", 3));
      return true;
    }
    while (digits[n - 1] == '0') --n;
    if (n > 15) return false;
    piece_.clear();
    append_json_float_digits(piece_, negative, std::string_view(digits, n), e);
    out_.put(piece_);
    return true;
  }

  void key_done(std::size_t off, std::size_t len, bool in_arena) {
    Member& m = members_.back();
    m.key_off = off;
    m.key_len = len;
    m.key_in_arena = in_arena;
    m.prefix = json_key_prefix(key(m));
    out_.put(':');
  }

  void open(bool object) {
    frames_.push_back(Frame{out_.size(), members_.size(), object, true});
    out_.put(object ? '{' : '[');
  }

  std::string_view key(const Member& m) const {
    return m.key_in_arena ? std::string_view(keys_).substr(m.key_off, m.key_len) : text_.substr(m.key_off, m.key_len);
  }
  bool key_less(const Member& a, const Member& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return json_key_less(key(a), key(b));
  }
  bool same_key(const Member& a, const Member& b) const { return a.prefix == b.prefix && key(a) == key(b); }

  // Writes the members of the object opened at f.pos back in key order, the
  // last of repeated keys kept, unless they already are strictly ascending.
  void reorder(const Frame& f) {
    const std::size_t first = f.first_member, n = members_.size() - first;
    bool sorted = true;
    for (std::size_t i = first + 1; i < members_.size() && sorted; ++i)
      sorted = key_less(members_[i - 1], members_[i]);
    if (sorted) return;
    order_members(n, [&](std::size_t a, std::size_t b) { return key_less(members_[first + a], members_[first + b]); },
                  order_);
    // The members as written, copied aside once, then copied back in key
    // order over them: never longer than what was there (the same members,
    // fewer when keys repeat).
    const std::size_t base = f.pos + 1;
    moved_.assign(out_.data() + base, out_.size() - base);
    char* w = out_.data() + base;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      const Member& m = members_[first + order_[i]];
      if (i + 1 < n && same_key(m, members_[first + order_[i + 1]])) continue;
      if (any) *w++ = ',';
      any = true;
      std::memcpy(w, moved_.data() + (m.at - base), m.end - m.at);
      w += m.end - m.at;
    }
    out_.cut(static_cast<std::size_t>(w - out_.data()));
  }

  std::string_view text_;
  TextOut out_;
  std::vector<Frame>& frames_;
  std::vector<Member>& members_;
  std::vector<std::size_t>& order_;
  std::string& moved_;
  std::string& num_;
  std::string& str_;
  std::string& keys_;
  std::string& piece_;  // a float's or an escaped string's text, before it is put out
  bool is_key_ = false;
  bool escaped_ = false;  // str_ holds the string being decoded from escapes
};

}  // namespace

bool json_text_to_canonical_text(std::string_view text, std::string& out) {
  // The whole text is checked once, so the strings and keys need no check of
  // their own: a plain string is a piece of it between two quotes (ASCII),
  // and an escaped one joins such pieces with the code points of escapes,
  // which the reader only hands out as scalar values (surrogates paired).
  // Text that is not UTF-8 is the two steps' to report.
  if (!is_valid_utf8(text)) return false;
  thread_local CanonicalTextWriter::Scratch scratch;
  CanonicalTextWriter writer(text, out, scratch);
  const bool ok = JsonReader<CanonicalTextWriter>(text, nullptr, writer).run().ok() && !writer.bail;
  writer.finish();
  if (scratch.members.capacity() > 4096 || scratch.moved.capacity() > (std::size_t{1} << 20) ||
      scratch.keys.capacity() > (std::size_t{1} << 20) || scratch.str.capacity() > (std::size_t{1} << 20) ||
      scratch.piece.capacity() > (std::size_t{1} << 20))
    scratch = CanonicalTextWriter::Scratch();  // keep no large working memory
  return ok;
}

}  // namespace viduvurar::sql
