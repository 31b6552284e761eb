/*
 * Reads the text of a POSIX TZ rule into a PosixTzRule and works out which offset such a rule
 * gives at a Unix time. parse_posix_tz drives a RuleReader, a cursor that moves left to right over
 * the text, and flips the sign of written offsets from west to east as it stores them.
 * posix_tz_period needs only the parsed rule: rule_day turns the change dates into day numbers,
 * and the changes of three years are sorted and searched.
 */
#include "sql/datetime/posix_tz.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "sql/datetime/civil.hpp"

namespace viduvurar::sql {
namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The reading methods consume what they match. A failed read leaves the cursor where it stopped,
// so the caller must give up on the text instead of trying another form.
class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  bool peek_sign_or_digit() const {
    return i_ < s_.size() && (is_digit(s_[i_]) || s_[i_] == '+' || s_[i_] == '-');
  }

  std::optional<std::string> abbrev() {
    const std::size_t from = i_;
    if (eat('<')) {
      while (i_ < s_.size() && s_[i_] != '>') {
        const char c = s_[i_];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-') return std::nullopt;
        ++i_;
      }
      if (!eat('>') || i_ - from < 5) return std::nullopt;  // at least three characters inside
      return std::string(s_.substr(from + 1, i_ - from - 2));
    }
    while (i_ < s_.size() && is_alpha(s_[i_])) ++i_;
    if (i_ - from < 3) return std::nullopt;
    return std::string(s_.substr(from, i_ - from));
  }

  // [+|-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  std::optional<std::int32_t> clock(int max_hours) {
    // The sign is kept apart and applied to the whole sum, so "-0:30" gives -1800 although its
    // hour is zero.
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    std::int32_t parts[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      if (k > 0 && !eat(':')) break;
      // Hours may take three digits because change times run to 167; a colon with no digits after
      // it refuses the text.
      const auto v = number(k == 0 ? 3 : 2);
      if (!v || (k > 0 && *v > 59)) return std::nullopt;
      parts[k] = *v;
    }
    if (parts[0] > max_hours) return std::nullopt;
    return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  }

  std::optional<PosixTzRule::When> when() {
    PosixTzRule::When w;
    if (eat('M')) {
      const auto m = number(2);
      if (!m || !eat('.')) return std::nullopt;
      const auto wk = number(1);
      if (!wk || !eat('.')) return std::nullopt;
      const auto d = number(1);
      // Week 0 must be refused here, since rule_day subtracts 1 from the unsigned week.
      if (!d || *m < 1 || *m > 12 || *wk < 1 || *wk > 5 || *d > 6) return std::nullopt;
      w.kind = PosixTzRule::When::Kind::MonthWeekDay;
      w.month = static_cast<unsigned>(*m);
      w.week = static_cast<unsigned>(*wk);
      w.weekday = static_cast<unsigned>(*d);
    } else {
      const bool julian1 = eat('J');
      const auto n = number(3);
      if (!n || (julian1 ? (*n < 1 || *n > 365) : *n > 365)) return std::nullopt;
      w.kind = julian1 ? PosixTzRule::When::Kind::Julian1 : PosixTzRule::When::Kind::Julian0;
      w.day = static_cast<unsigned>(*n);
    }
    if (eat('/')) {
      const auto t = clock(167);
      if (!t) return std::nullopt;
      w.time = *t;
    }
    return w;
  }

 private:
  std::optional<std::int32_t> number(int max_digits) {
    std::int32_t v = 0;
    int n = 0;
    while (n < max_digits && i_ < s_.size() && is_digit(s_[i_])) v = v * 10 + (s_[i_++] - '0'), ++n;
    if (n == 0) return std::nullopt;
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The day number of a rule date in a year.
std::int64_t rule_day(const PosixTzRule::When& w, std::int64_t year) {
  const std::int64_t jan1 = days_from_civil(year, 1, 1);
  switch (w.kind) {
    case PosixTzRule::When::Kind::Julian1:
      // Day 60 is March 1 in this form. February 29 comes before it in a leap year, so J60 is jan1
      // + 60 then and jan1 + 59 otherwise.
      return jan1 + w.day - 1 + (is_leap_year(year) && w.day >= 60 ? 1 : 0);
    case PosixTzRule::When::Kind::Julian0: return jan1 + w.day;
    case PosixTzRule::When::Kind::MonthWeekDay: break;
  }
  const std::int64_t first = days_from_civil(year, w.month, 1);
  const std::int64_t first_weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  // The modulo term reaches the first wanted weekday, then whole weeks are added. For M10.5.0 in
  // 2024, October 1 is a Tuesday, so the sum is 5 + 28 = 33 days, past the end of the month, and
  // the loop steps back to 26: October 27.
  std::int64_t day = first + (static_cast<std::int64_t>(w.weekday) - first_weekday + 7) % 7 + 7 * (w.week - 1);
  while (day >= first + days_in_month(year, w.month)) day -= 7;
  return day;
}

}  // namespace

std::optional<PosixTzRule> parse_posix_tz(std::string_view text) {
  RuleReader r(text);
  PosixTzRule rule;
  auto std_name = r.abbrev();
  if (!std_name) return std::nullopt;
  rule.std_abbrev = std::move(*std_name);
  const auto std_west = r.clock(24);
  if (!std_west) return std::nullopt;
  rule.std_offset = -*std_west;
  if (r.at_end()) return rule;
  auto dst_name = r.abbrev();
  if (!dst_name) return std::nullopt;
  rule.has_dst = true;
  rule.dst_abbrev = std::move(*dst_name);
  rule.dst_offset = rule.std_offset + 3600;
  if (r.peek_sign_or_digit()) {
    const auto dst_west = r.clock(24);
    if (!dst_west) return std::nullopt;
    rule.dst_offset = -*dst_west;
  }
  if (!r.eat(',')) return std::nullopt;
  auto start = r.when();
  if (!start || !r.eat(',')) return std::nullopt;
  auto end = r.when();
  if (!end || !r.at_end()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

PosixTzPeriod posix_tz_period(const PosixTzRule& rule, std::int64_t unix_seconds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (!rule.has_dst) return PosixTzPeriod{kMin, kMax, rule.std_offset, false, rule.std_abbrev};
  // The changes of the years around the instant, in order; each one starts
  // the period of its `to_dst` side. Start times are read on the standard
  // clock and end times on the daylight clock.
  struct Change {
    std::int64_t at;
    bool to_dst;
  };
  std::array<Change, 6> changes{};
  // This is the year of the UTC date, which can differ from the local year near January 1. Taking
  // the years on both sides covers that and supplies the neighbouring changes that lie in another
  // year.
  const std::int64_t year = civil_from_days(floor_div(unix_seconds, 86'400)).year;
  for (int k = 0; k < 3; ++k) {
    const std::int64_t y = year - 1 + k;
    // For New York in 2024 the start is March 10 02:00 plus 5 hours, 07:00 UTC, and the end is
    // November 3 02:00 plus 4 hours, 06:00 UTC.
    changes[2 * k] = {rule_day(rule.start, y) * 86'400 + rule.start.time - rule.std_offset, true};
    changes[2 * k + 1] = {rule_day(rule.end, y) * 86'400 + rule.end.time - rule.dst_offset, false};
  }
  // Where daylight time spans New Year, the end date comes before the start date within a year, so
  // the filling order is not time order.
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  // The latest change at or before the instant decides; before the first of
  // the six the state is the opposite of that first change.
  std::size_t next = 0;
  while (next < changes.size() && changes[next].at <= unix_seconds) ++next;
  // next is the first change later than the instant, so the one before it opened the current
  // period.
  const bool dst = next == 0 ? !changes[0].to_dst : changes[next - 1].to_dst;
  PosixTzPeriod p;
  p.begin = next == 0 ? kMin : changes[next - 1].at;
  p.end = next == changes.size() ? kMax : changes[next].at;
  p.is_dst = dst;
  p.offset = dst ? rule.dst_offset : rule.std_offset;
  p.abbrev = dst ? rule.dst_abbrev : rule.std_abbrev;
  return p;
}

}  // namespace viduvurar::sql
