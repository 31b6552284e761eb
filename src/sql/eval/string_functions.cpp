// HEX, UPPER, LOWER, TRIM, LTRIM, RTRIM, SUBSTR, SUBSTRING, LENGTH, INSTR,
// REPLACE, CONCAT, TYPEOF.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sql/convert/render.hpp"
#include "sql/eval/builtin_functions.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/interrupt.hpp"
#include "sql/limits.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::eval {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

// A value's text form: borrowed for TEXT, rendered for everything else.
class TextForm {
 public:
  static Result<TextForm, SqlError> of(const Value& v, sql::InterruptContext* ictx) {
    TextForm t;
    if (v.is(ValueTag::Text)) {
      t.borrowed_ = v.bytes_unchecked();
      t.is_borrowed_ = true;
    } else {
      t.owned_ = VIDU_TRY(sql::render_binary_value(v, ictx));
    }
    return t;
  }
  // Builds the view on each call instead of storing it: moving a short std::string moves its
  // characters, and a stored view would be left pointing at the old object.
  std::string_view view() const noexcept { return is_borrowed_ ? borrowed_ : std::string_view(owned_); }

 private:
  std::string owned_;
  std::string_view borrowed_;
  bool is_borrowed_ = false;
};

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes less continuation bytes (10xxxxxx), eight at a time: a byte's bit 7
// set and bit 6 (shifted up into bit 7) clear gives that byte a 1, and one
// multiplication sums the eight bytes into the top one (no popcnt needed).
std::int64_t count_chars(std::string_view s) noexcept {
  constexpr std::uint64_t highs = 0x8080808080808080ULL, ones = 0x0101010101010101ULL;
  std::size_t i = 0, continuations = 0;
  for (; i + 8 <= s.size(); i += 8) {
    // memcpy reads at any alignment, and byte order does not matter because only a total is taken.
    // Each byte adds at most 1, so the sum of 8 fits the top byte.
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    continuations += static_cast<std::size_t>((((w & ~(w << 1) & highs) >> 7) * ones) >> 56);
  }
  for (; i < s.size(); ++i) continuations += is_continuation(s[i]);
  return static_cast<std::int64_t>(s.size() - continuations);
}

// The byte offset of character `chars` (clamped to the end).
std::size_t byte_of_char(std::string_view s, std::int64_t chars) noexcept {
  // In "aéb" (61 C3 A9 62), character 2 is found at byte 3, since A9 is a continuation byte and is
  // not counted.
  std::size_t i = 0;
  std::int64_t seen = 0;
  while (i < s.size()) {
    if (!is_continuation(s[i])) {
      if (seen == chars) return i;
      ++seen;
    }
    ++i;
  }
  return s.size();
}

Value text_value(std::string_view s) { return Value::text(s); }

Value ascii_mapped(std::string_view s, bool upper) {
  char* out = nullptr;
  Value v = Value::bytes_uninit(ValueTag::Text, s.size(), &out);
  const char lo = upper ? 'a' : 'A';
  const char hi = upper ? 'z' : 'Z';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Flipping bit 0x20 swaps ASCII case, 0x61 'a' to 0x41 'A'. Bytes of multi-byte characters
    // fall outside the range, so é stays as it is and the length does not change.
    out[i] = (c >= lo && c <= hi) ? static_cast<char>(c ^ 0x20) : c;
  }
  return v;
}

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const sql::Utf8Char c = sql::decode_utf8_char(s, i);
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

// Returns a view into `s`, to be copied while those bytes are alive. An empty set trims nothing;
// text made only of set characters becomes empty.
std::string_view trim(std::string_view s, const std::vector<char32_t>& set, bool start, bool end) {
  auto in_set = [&](char32_t c) { return std::find(set.begin(), set.end(), c) != set.end(); };
  std::size_t b = 0, e = s.size();
  if (start) {
    while (b < e) {
      const sql::Utf8Char c = sql::decode_utf8_char(s, b);
      if (!in_set(c.code_point)) break;
      b += c.length;
    }
  }
  if (end) {
    while (e > b) {
      // Steps back to the character's first byte, then decodes with the text cut at `e`. For "xé"
      // and the set é, e is 3, k goes from 2 to 1, the 2-byte character ends at 3, and e becomes
      // 1. A decoded length that does not end at `e` stops the trim.
      std::size_t k = e - 1;
      while (k > b && is_continuation(s[k])) --k;
      const sql::Utf8Char c = sql::decode_utf8_char(s.substr(0, e), k);
      if (k + c.length != e || !in_set(c.code_point)) break;
      e = k;
    }
  }
  return s.substr(b, e - b);
}

// The length REPLACE gives: every occurrence of `from` (non-overlapping,
// left to right) grows or shrinks the text by the difference; an empty
// `from` puts `to` before every character and at the end.
std::uint64_t replaced_size(std::string_view text, std::string_view from, std::string_view to) {
  // Replacing "" in "ab" with "-" gives "-a-b-": 2 + 1 * (2 + 1) = 5 bytes.
  if (from.empty()) return text.size() + std::uint64_t{to.size()} * (static_cast<std::uint64_t>(count_chars(text)) + 1);
  if (from.size() == to.size()) return text.size();
  std::uint64_t hits = 0;
  // Restarts after the whole match: "aaa" with "aa" to "b" has one hit and gives 3 - 2 + 1 = 2
  // bytes. Hits do not overlap, so the subtraction below cannot go under zero.
  for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, pos + from.size()))
    ++hits;
  return text.size() - hits * from.size() + hits * to.size();
}

// Polls the flag once every 64 KiB of text a loop has gone through.
constexpr std::size_t kPollBytes = std::size_t{1} << 16;

Result<std::string, SqlError> replace_all(std::string_view text, std::string_view from, std::string_view to,
                                          std::size_t size, sql::InterruptContext* ictx) {
  std::string out;
  out.reserve(size);
  std::size_t polled = 0;
  const auto poll = [&]() -> Result<void, SqlError> {
    if (out.size() - polled < kPollBytes) return {};
    polled = out.size();
    return ictx->poll();
  };
  if (from.empty()) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Putting `to` only ahead of a character's first byte keeps multi-byte characters whole.
      // Empty text skips the loop and gives a single `to`.
      if (!is_continuation(text[i])) {
        out.append(to);
        VIDU_TRY(poll());
      }
      out.push_back(text[i]);
    }
    out.append(to);
    return out;
  }
  // One byte for one byte keeps the length, so the text is copied in 64 KiB pieces and changed in
  // place, with a poll before each piece.
  if (from.size() == 1 && to.size() == 1) {
    for (std::size_t at = 0; at < text.size(); at += kPollBytes) {
      VIDU_TRY(ictx->poll());
      std::string_view piece = text.substr(at, kPollBytes);
      const std::size_t begin = out.size();
      out.append(piece);
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(begin), out.end(), from[0], to[0]);
    }
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    VIDU_TRY(poll());
    // The search goes on in `text`, not in the output, so inserted text is not replaced again:
    // "aa" with "a" to "ab" gives "abab".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::int64_t, SqlError> tsvector_lexeme_count(std::string_view bytes, const CancelToken* cancel) {
  auto reader = VIDU_TRY(sql::TsVectorReader::open(bytes));
  std::int64_t n = 0;
  sql::TsVectorEntry entry;
  if (cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
  while (VIDU_TRY(reader.next(entry))) {
    ++n;
    if (cancel && n % 256 == 0 && cancel->is_cancelled()) return Err{SqlError::interrupted()};
  }
  return n;
}

const char* typeof_name(ValueTag t) noexcept {
  // Indexed by the tag's number, so the order must match ValueTag, and a new tag needs its name at
  // the same position.
  static constexpr const char* kNames[] = {"null",     "integer", "real",      "text",     "blob", "boolean",
                                           "time",     "date",    "timestamp", "interval", "json", "jsonb",
                                           "tsvector", "tsquery", "array",     "vector"};
  return kNames[static_cast<int>(t)];
}

}  // namespace

// Turns a 1-based start and an optional length into a count to skip and a count to take, both
// within `total`. Start 2, length 3 on 5 gives skip 1, take 3. With no length, INT64_MAX is cut to
// what is left.
SubstrWindow substr_window(std::int64_t total, std::int64_t start,
                           std::optional<std::int64_t> length) noexcept {
  std::int64_t len = length.value_or(INT64_MAX);
  std::int64_t p;
  if (start > 0) {
    p = start - 1;
  } else if (start == 0) {
    p = 0;
    // Position 0 lies before the first character and uses up one of the length: start 0, length 3
    // takes 2.
    if (len > 0) --len;
  } else {
    p = total + start;
    if (p < 0) {
      if (len < 0) return {0, 0};
      // The part before the text uses up length too: total 5, start -7, length 4 gives p = -2, so
      // 2 are taken from the beginning.
      len += p;
      p = 0;
      if (len < 0) return {0, 0};
    }
  }
  if (len < 0) {
    // The characters before p; -length saturates for the smallest INTEGER.
    const std::int64_t want = len == INT64_MIN ? INT64_MAX : -len;
    // Total 5, start 4, length -2: p goes from 3 to 1, and characters 2 and 3 are taken. Total 5,
    // start 10, length -6: p goes from 9 to 3, and only 2 of the 6 exist.
    const std::int64_t take = std::min(want, p);
    p -= take;
    const std::int64_t skip = std::min(total, p);
    return {skip, std::min(take, total - skip)};
  }
  const std::int64_t skip = std::min(total, p);
  return {skip, std::min(total - skip, len)};
}

// The argument count must already fit the function, as the cases read `args` by position.
ValueResult eval_string_function(ScalarFunction f, std::span<const Value> args, const CancelToken* cancel) {
  using F = ScalarFunction;
  sql::InterruptContext ictx{cancel, 0};
  switch (f) {
    case F::TYPEOF: return Value::text(typeof_name(args[0].tag()));
    case F::HEX: {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      // Declared outside the branch because `bytes` may point into it until the loop ends. A
      // number rendered as 10 gives 3130.
      TextForm owned;
      std::string_view bytes;
      if (args[0].is(ValueTag::Blob) || args[0].is(ValueTag::Text)) {
        bytes = args[0].bytes_unchecked();
      } else {
        owned = VIDU_TRY(TextForm::of(args[0], &ictx));
        bytes = owned.view();
      }
      VIDU_TRY(sql::check_built_size("hex", std::uint64_t{bytes.size()} * 2));
      char* out = nullptr;
      Value v = Value::bytes_uninit(ValueTag::Text, bytes.size() * 2, &out);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % kPollBytes == 0) VIDU_TRY(ictx.poll());
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 15];
      }
      return v;
    }
    case F::UPPER:
    case F::LOWER: {
      const TextForm t = VIDU_TRY(TextForm::of(args[0], &ictx));
      VIDU_TRY(sql::check_built_size(f == F::UPPER ? "upper" : "lower", t.view().size()));
      return ascii_mapped(t.view(), f == F::UPPER);
    }
    case F::TRIM:
    case F::LTRIM:
    case F::RTRIM: {
      const TextForm t = VIDU_TRY(TextForm::of(args[0], &ictx));
      std::vector<char32_t> set{U' '};
      if (args.size() == 2) {
        if (args[1].is_null()) return Value::null();
        const TextForm c = VIDU_TRY(TextForm::of(args[1], &ictx));
        set = chars_of(c.view());
      }
      return text_value(trim(t.view(), set, f != F::RTRIM, f != F::LTRIM));
    }
    case F::SUBSTR:
    case F::SUBSTRING: {
      if (!args[1].is(ValueTag::Integer)) return Err{SqlError::type_mismatch("INTEGER", type_name(args[1]))};
      std::optional<std::int64_t> length;
      if (args.size() == 3) {
        if (!args[2].is(ValueTag::Integer))
          return Err{SqlError::type_mismatch("INTEGER", type_name(args[2]))};
        length = args[2].i64_unchecked();
      }
      const std::int64_t start = args[1].i64_unchecked();
      if (args[0].is(ValueTag::Blob)) {
        const std::string_view b = args[0].bytes_unchecked();
        const SubstrWindow w = substr_window(static_cast<std::int64_t>(b.size()), start, length);
        return Value::blob(b.substr(static_cast<std::size_t>(w.skip), static_cast<std::size_t>(w.take)));
      }
      const TextForm t = VIDU_TRY(TextForm::of(args[0], &ictx));
      const std::string_view s = t.view();
      const SubstrWindow w = substr_window(count_chars(s), start, length);
      const std::size_t b = byte_of_char(s, w.skip);
      // Counts on from `b`, so the prefix is not scanned again. For "aéb" with start 2 and length
      // 1, skip 1 gives b = 1 and take 1 gives e = 3, hence "é".
      const std::size_t e = b + byte_of_char(s.substr(b), w.take);
      return text_value(s.substr(b, e - b));
    }
    case F::LENGTH: {
      const Value& x = args[0];
      if (x.is(ValueTag::Blob)) return Value::integer(static_cast<std::int64_t>(x.bytes_unchecked().size()));
      if (x.is(ValueTag::TsVector))
        return Value::integer(VIDU_TRY(tsvector_lexeme_count(x.bytes_unchecked(), cancel)));
      const TextForm t = VIDU_TRY(TextForm::of(x, &ictx));
      return Value::integer(count_chars(t.view()));
    }
    case F::INSTR: {
      const TextForm hay = VIDU_TRY(TextForm::of(args[0], &ictx));
      const TextForm needle = VIDU_TRY(TextForm::of(args[1], &ictx));
      const std::size_t at = hay.view().find(needle.view());
      if (at == std::string_view::npos) return Value::integer(0);
      // find gives a byte offset, turned here into a 1-based character position: "b" in "aéb" is
      // at byte 3, after 2 characters, so the answer is 3. An empty needle is found at byte 0 and
      // gives 1.
      return Value::integer(1 + count_chars(hay.view().substr(0, at)));
    }
    case F::REPLACE: {
      const TextForm text = VIDU_TRY(TextForm::of(args[0], &ictx));
      const TextForm from = VIDU_TRY(TextForm::of(args[1], &ictx));
      const TextForm to = VIDU_TRY(TextForm::of(args[2], &ictx));
      // The exact size is worked out first, so a result over the limit is refused before any of it
      // is built.
      const std::uint64_t size = replaced_size(text.view(), from.view(), to.view());
      VIDU_TRY(sql::check_built_size("replace", size));
      return text_value(VIDU_TRY(replace_all(text.view(), from.view(), to.view(), size, &ictx)));
    }
    case F::CONCAT: {
      std::string out;
      for (const Value& a : args) {
        // NULL arguments add nothing, so a call with NULLs alone gives empty text, not NULL.
        if (a.is_null()) continue;
        const TextForm t = VIDU_TRY(TextForm::of(a, &ictx));
        VIDU_TRY(sql::check_built_size("concat", std::uint64_t{out.size()} + t.view().size()));
        out.append(t.view());
      }
      return text_value(out);
    }
    default: VIDU_ASSERT(false, "not a string function"); return Value::null();
  }
}

}  // namespace viduvurar::eval
