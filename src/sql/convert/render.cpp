/*
 * Turns values into text in two styles. render_value has no way to report an error and writes a
 * placeholder such as <invalid jsonb> for a payload it cannot decode, while value_to_text and
 * render_binary_value return the error. The styles also differ for NULL and BLOB: NULL and X'..'
 * in the first, an empty string and bare hex in the second. Functions that take an interrupt
 * context accept null for it, meaning no polling. The date and time renderers share one clock and
 * one calendar helper, and they test the infinite sentinels first.
 */
#include "sql/convert/render.hpp"

#include <charconv>
#include <cmath>

#include "sql/datetime/civil.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/json/json.hpp"
#include "sql/limits.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

void append_blob_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : bytes) {
    // char may be signed, and a negative byte would index before the table. 0xAF gives 10 and 15,
    // written "AF".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

// A TEXT element of an ARRAY: quoted, backslashes doubled, quotes escaped.
void append_quoted_element(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// Hours (unbounded), minutes and seconds of a magnitude, with the fraction when non-zero.
void append_clock(std::string& out, std::uint64_t m) {
  // 3,661,000,005 microseconds split into 3661 seconds and a fraction of 5, written
  // 01:01:01.000005. Two digits are only a minimum for the hours, so 100 hours print as 100:00:00.
  // The caller writes any sign.
  const std::uint64_t frac = m % 1'000'000;
  const std::uint64_t secs = m / 1'000'000;
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (frac) fmt::format_to(std::back_inserter(out), ".{:06}", frac);
}

void append_date(std::string& out, std::int64_t days) {
  const CivilDate c = civil_from_days(days);
  if (c.year >= 1) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", c.year, c.month, c.day);
  } else {
    // Year 0 is 1 BC, so the printed year is 1 - year: 0 gives 0001 BC and -43 gives 0044 BC.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} BC", 1 - c.year, c.month, c.day);
  }
}

void append_tsvector_display(std::string& out, std::string_view payload) {
  auto text = render_tsvector(payload, nullptr);
  out += text.ok() ? *text : "<invalid tsvector>";
}

void append_tsquery_display(std::string& out, std::string_view payload) {
  auto tree = decode_tsquery(payload);
  out += tree.ok() ? render_tsquery_tree(**tree) : "<invalid tsquery>";
}

void append_jsonb_display(std::string& out, std::string_view payload) {
  auto text = render_jsonb(payload);
  if (text.ok()) {
    out += *text;
  } else if (text.error().is(SqlError::Kind::Unsupported)) {
    out += '<' + text.error().message() + '>';  // the decoder is not available, not a bad payload
  } else {
    out += "<invalid jsonb>";
  }
}

void append_vector(std::string& out, std::span<const float> f) {
  out += '[';
  for (std::size_t i = 0; i < f.size(); ++i) {
    // No space follows the comma. parse_vector_literal reads finite elements back to the same
    // floats, as each is written with enough digits.
    if (i) out += ',';
    append_float32(out, f[i]);
  }
  out += ']';
}

}  // namespace

void append_float32(std::string& out, float v) {
  // Infinity and NaN must leave here, because their text has no 'e' for the code below to find.
  if (append_non_finite(out, v)) return;
  // The shortest digits that read back to v, from the scientific form, then
  // written positionally. (The fixed form ties in length for a large whole
  // number and writes its exact binary digits: 123456789 is stored as
  // 123456792, whose shortest digits are 12345679.)
  char buf[32];
  // A float needs at most nine digits, so with sign, point and exponent the text stays well inside
  // the 32 bytes.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exp10 = 0;
  // from_chars refuses '+', so it is stepped over, while a '-' is left in place: "e+08" is read
  // from the 0 and "e-03" from the minus.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  if (exp10 < 0) {
    // 1.23e-03 has exponent -3, so two zeros follow the point: 0.00123.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= n) {
    // Zeros fill up to the units place: 1.2345679e+08 has 8 digits and needs 9, giving 123456790.
    // Zero itself, 0e+00, stays "0".
    out += digits;
    out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
  } else {
    // The point falls inside the digits: 1.25e+01 keeps two of them before it, giving 12.5.
    out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp10 + 1));
  }
}

std::string int_to_text(std::int64_t n) { return fmt::format("{}", n); }

std::string render_time(std::int64_t micros) {
  if (micros == kTimeMax) return "24:00:00";
  // Stored times lie in [0, 24:00:00]; anything else (damaged data) still renders, signed.
  std::string out;
  if (micros < 0) out += '-';
  // Negating as unsigned is defined even for the most negative value, where signed negation would
  // overflow.
  append_clock(out, micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros));
  return out;
}

std::string render_date(std::int32_t days) {
  // The sentinels are markers, not day numbers, so they must not reach the calendar conversion.
  if (days == kDateNegInfinity) return "-infinity";
  if (days == kDatePosInfinity) return "infinity";
  std::string out;
  append_date(out, days);
  return out;
}

std::string render_timestamp(std::int64_t micros) {
  if (micros == kTimestampNegInfinity) return "-infinity";
  if (micros == kTimestampPosInfinity) return "infinity";
  // Rounds down so that the time of day is never negative: -1 microsecond falls on day -1 at
  // 23:59:59.999999, not on day 0 with a minus sign.
  const std::int64_t day = floor_div(micros, kMicrosPerDay);
  // The non-negative remainder: day * kMicrosPerDay itself overflows within
  // a day of either end of the 64-bit range.
  std::int64_t time = micros % kMicrosPerDay;
  if (time < 0) time += kMicrosPerDay;
  std::string date;
  append_date(date, day);
  // append_date puts the era right after the date, but it belongs after the clock. The three
  // characters are cut and written again at the end, as in 0044-03-15 12:00:00 BC.
  const bool bc = date.ends_with(" BC");
  if (bc) date.resize(date.size() - 3);
  date += ' ';
  append_clock(date, static_cast<std::uint64_t>(time));
  if (bc) date += " BC";
  return date;
}

std::string render_interval(std::int32_t months, std::int32_t days, std::int64_t micros) {
  // With all fields zero no part would be written and the text would be empty.
  if (months == 0 && days == 0 && micros == 0) return "00:00:00";
  std::string out;
  const auto part = [&](std::int64_t n, const char* unit) {
    if (!out.empty()) out += ' ';
    fmt::format_to(std::back_inserter(out), "{} {}{}", n, unit, (n == 1 || n == -1) ? "" : "s");
  };
  if (months != 0) {
    // Division toward zero gives both parts the sign of the whole: -14 months become -1 and -2,
    // written "-1 year -2 mons". Days and clock carry their own signs.
    const std::int32_t years = months / 12, rest = months % 12;
    if (years != 0) part(years, "year");
    if (rest != 0) part(rest, "mon");
  }
  if (days != 0) part(days, "day");
  if (micros != 0) {
    if (!out.empty()) out += ' ';
    if (micros < 0) out += '-';
    // The magnitude as unsigned: the most negative value has no signed negation.
    append_clock(out,
                 micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros));
  }
  return out;
}

// Appends to out and does not clear it, which lets the array branch call it again for each
// element.
void render_value(const Value& v, std::string& out) {
  switch (v.tag()) {
    case ValueTag::Null: out += "NULL"; return;
    case ValueTag::Integer: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); return;
    case ValueTag::Real: append_real(out, v.as_real()); return;
    case ValueTag::Text:
    case ValueTag::Json: out += v.as_text(); return;
    case ValueTag::Blob:
      out += "X'";
      append_blob_hex(out, v.as_bytes());
      out += '\'';
      return;
    case ValueTag::Boolean: out += v.as_bool() ? "TRUE" : "FALSE"; return;
    case ValueTag::Time: out += render_time(v.as_time()); return;
    case ValueTag::Date: out += render_date(v.as_date()); return;
    case ValueTag::Timestamp: out += render_timestamp(v.as_timestamp()); return;
    case ValueTag::Interval: {
      const Interval iv = v.as_interval();
      out += render_interval(iv.months, iv.days, iv.micros);
      return;
    }
    case ValueTag::Jsonb: append_jsonb_display(out, v.as_bytes()); return;
    case ValueTag::TsVector: append_tsvector_display(out, v.as_bytes()); return;
    case ValueTag::TsQuery: append_tsquery_display(out, v.as_bytes()); return;
    case ValueTag::Array: {
      out += '{';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        // Quotes set the text "NULL" apart from a NULL element, which is written bare.
        if (e.tag() == ValueTag::Text) {
          append_quoted_element(out, e.as_text());
        } else {
          render_value(e, out);
        }
      }
      out += '}';
      return;
    }
    case ValueTag::Vector: append_vector(out, v.as_vector()); return;
  }
}

std::string render_value(const Value& v) {
  std::string out;
  render_value(v, out);
  return out;
}

// The text form used by CAST to TEXT. cast_value answers NULL before it calls this, so the empty
// string is for other callers.
Result<std::string, SqlError> value_to_text(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: return std::string();
    case ValueTag::Blob: {
      std::string out;
      append_blob_hex(out, v.as_bytes());
      return out;
    }
    case ValueTag::Jsonb: return render_jsonb(v.as_bytes());
    case ValueTag::TsVector: return render_tsvector(v.as_bytes(), nullptr);
    case ValueTag::TsQuery: {
      const auto tree = VIDU_TRY(decode_tsquery(v.as_bytes()));
      return render_tsquery_tree(*tree);
    }
    case ValueTag::Array: return render_array_text(v.as_array(), nullptr);
    default: return render_value(v);
  }
}

// Covers the types whose rendering can run long, array elements included; the others are left to
// value_to_text, which does not poll.
Result<std::string, SqlError> render_binary_value(const Value& v, InterruptContext* ctx) {
  switch (v.tag()) {
    case ValueTag::Jsonb: return render_jsonb_interruptible(v.as_bytes(), ctx);
    case ValueTag::TsVector: return render_tsvector(v.as_bytes(), ctx);
    case ValueTag::TsQuery: return render_tsquery_interruptible(v.as_bytes(), ctx);
    case ValueTag::Array: return render_array_text(v.as_array(), ctx);
    default: return value_to_text(v);
  }
}

Result<std::string, SqlError> render_jsonb(std::string_view payload) {
  return jsonb_to_json_text(payload, nullptr, false);
}

Result<std::string, SqlError> render_jsonb_interruptible(std::string_view payload, InterruptContext* ctx) {
  return jsonb_to_json_text(payload, ctx, true);
}

Result<std::string, SqlError> render_tsvector(std::string_view payload, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  TsVectorReader reader = VIDU_TRY(TsVectorReader::open(payload));
  std::string out;
  TsVectorEntry e;
  std::uint64_t work = 0;
  bool first = true;
  // A damaged entry ends the whole rendering with its error, and the text built so far is dropped.
  while (VIDU_TRY(reader.next(e))) {
    if (!first) out += ' ';
    first = false;
    out += '\'';
    append_utf8_lossy(out, e.lexeme);
    out += '\'';
    for (std::size_t i = 0; i < e.positions.size(); ++i) {
      const std::uint16_t p = e.positions[i];
      out += i == 0 ? ':' : ',';
      // The low 14 bits are the position and the top two select a letter: 49157 is 3 * 16384 + 5,
      // written 5A. Values below 16384 get no letter, so the '?' at index 0 is not printed.
      fmt::format_to(std::back_inserter(out), "{}", p & 16383);
      if (p >= 16384) out += "?CBA"[p >> 14];
    }
    if (ctx) {
      // One unit per lexeme and per position; poll when the count crosses a multiple of 256.
      const std::uint64_t before = work;
      work += 1 + e.positions.size();
      // Comparing quotients notices a multiple that was jumped over: from 250 to 260 they go from
      // 0 to 1. Testing work % 256 == 0 would miss it.
      if (before / 256 != work / 256) VIDU_TRY(ctx->poll());
    }
  }
  // Entries after the last crossing have not been polled for, so one more check precedes the
  // return.
  if (ctx) VIDU_TRY(ctx->poll());
  return out;
}

Result<std::string, SqlError> render_tsquery_interruptible(std::string_view payload, InterruptContext* ctx) {
  // Without a context the plain decoder and writer do the work, and the polling pair below can
  // rely on a non-null ctx.
  if (!ctx) {
    const auto tree = VIDU_TRY(decode_tsquery(payload));
    return render_tsquery_tree(*tree);
  }
  const auto tree = VIDU_TRY(decode_tsquery_checked(payload, ctx));
  std::string text = VIDU_TRY(write_tsquery_text(*tree, ctx));
  VIDU_TRY(ctx->poll());
  return text;
}

Result<std::string, SqlError> render_array_text(std::span<const Value> elements, InterruptContext* ctx) {
  std::string out = "{";
  bool first = true;
  for (const Value& e : elements) {
    // The poll and the size check both precede the append, so an oversized element is refused
    // before its text is built.
    if (ctx) VIDU_TRY(ctx->poll());
    // Elements share their payloads, so an array of one large value
    // repeated renders far larger than it is held.
    VIDU_TRY(check_built_size("array text", std::uint64_t{out.size()} + built_value_bytes(e) + 1));
    if (!first) out += ',';
    first = false;
    // Nested binary types go through render_binary_value, so they keep the context and report a
    // bad payload as an error where render_value would write a placeholder.
    switch (e.tag()) {
      case ValueTag::Text: append_quoted_element(out, e.as_text()); break;
      case ValueTag::Array:
      case ValueTag::Jsonb:
      case ValueTag::TsVector:
      case ValueTag::TsQuery: out += VIDU_TRY(render_binary_value(e, ctx)); break;
      // NULL and BLOB elements therefore appear as NULL and X'..', unlike the results
      // value_to_text gives for them on their own.
      default: render_value(e, out);
    }
  }
  out += '}';
  return out;
}

}  // namespace viduvurar::sql
