/*
 * Resolves zone offsets for path datetimes and uses them to move between local time and UTC. The
 * zone object is asked in Unix seconds, while instants passed in and out count microseconds from
 * 2000. The text functions parse first, get the offset of the resulting local date-time from
 * zone_offset_at_local, and subtract it where an instant is wanted. Texts that carry their own
 * offset bypass the zone. Abbreviations are looked up in the fixed table before the named one, and
 * refusals come back as an empty optional.
 */
#include "sql/json/path_zone.hpp"

#include "common/result.hpp"
#include "sql/datetime/civil.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

namespace {

// 10957 days of 86400 seconds lie between the Unix epoch and 2000-01-01 UTC.
constexpr std::int64_t kUnixOf2000 = 946684800;

// The time-zone library's instant range: -9999-01-02T01:59:59Z .. 9999-12-30T22:00:00Z.
constexpr std::int64_t kLibraryFirstSecond = days_from_civil(-9999, 1, 2) * 86400 + 7199;
constexpr std::int64_t kLibraryLastSecond = days_from_civil(9999, 12, 30) * 86400 + 79200;

// Reads the wall clock as if it were UTC; the result is a true Unix time only once the zone's
// offset is subtracted. Fractions of a second are dropped.
std::int64_t local_unix_seconds(const PathDate& d, std::int64_t micros_of_day) {
  return days_from_civil(fold_zone_year(d.year), d.month, d.day) * 86400 + floor_div(micros_of_day, 1'000'000);
}

// Abbreviations with a fixed offset, grouped by offset (seconds east of UTC).
struct FixedGroup {
  std::int32_t offset;
  const char* names;  // space-separated
};
// Negative is west: NST at -12600 is 3 h 30 min behind UTC. A name listed here wins over the same
// name in kNamed, and the date then plays no part.
constexpr FixedGroup kFixed[] = {
    {-36000, "HST TAHT"},
    {-34200, "MART"},
    {-32400, "AKST GAMT"},
    {-28800, "AKDT PST"},
    {-25200, "MST PDT"},
    {-21600, "CST MDT GALT"},
    {-18000, "ACT COT CDT EST PET"},
    {-14400, "BOT EDT AMT AST"},
    {-12600, "NFT NST"},
    {-10800, "BRA BRT CLST GFT PMST PYST UYT WGT ADT"},
    {-9000, "NDT"},
    {-7200, "BRST FNT PMDT UYST WGST"},
    {-3600, "EGT FNST AZOT"},
    {0, "EGST AZOST GMT UCT UT UTC Z ZULU WET"},
    {3600, "WAT BST CET MET MEZ WETDST"},
    {7200, "SAST IST BDST CEST CETDST EET MEST MESZ METDST"},
    {10800, "EAT IDT EEST EETDST FET"},
    {12600, "IRT"},
    {14400, "MSD MUT RET SCT"},
    {16200, "AFT"},
    {18000, "PKT TJT UZT MUST MVT TFT"},
    {20700, "NPT"},
    {21600, "ALMT BDT BTT KGST PKST UZST XJT YEKST"},
    {23400, "MMT"},
    {25200, "ALMST ICT WAST CXT"},
    {28800, "BNT BORT CCT HKT MYT PHT AWST WADT"},
    {31500, "ACWST"},
    {32400, "JAYT JST KST ULAST AWSST WDT PWT"},
    {34200, "ACST CAST"},
    {36000, "DDUT KDT AEST LIGT CHUT MPT PGT TRUT YAPT"},
    {37800, "ACSST ACDT CADT LHST SADT"},
    {39600, "AESST AEDT PONT VUT"},
    {43200, "NZT FJT GILT MHT NZST TVT WAKT WFT"},
    {45900, "CHAST"},
    {46800, "FJST NZDT TOT"},
    {49500, "CHADT"},
};

// Abbreviations standing for a named zone, whose offset depends on the date.
struct NamedGroup {
  const char* zone;
  const char* names;
};
constexpr NamedGroup kNamed[] = {
    {"America/Argentina/Buenos_Aires", "ART ARST"},
    {"America/Santiago", "CLT"},
    {"America/Guyana", "GYT"},
    {"America/Asuncion", "PYT"},
    {"America/Caracas", "VET"},
    {"Antarctica/Davis", "DAVT"},
    {"Antarctica/Mawson", "MAWT"},
    {"Asia/Yerevan", "AMST"},
    {"Asia/Anadyr", "ANAST ANAT"},
    {"Asia/Baku", "AZST AZT"},
    {"Asia/Tbilisi", "GEST GET"},
    {"Asia/Irkutsk", "IRKST IRKT"},
    {"Asia/Bishkek", "KGT"},
    {"Asia/Krasnoyarsk", "KRAST KRAT"},
    {"Asia/Colombo", "LKT"},
    {"Asia/Magadan", "MAGST MAGT"},
    {"Asia/Novosibirsk", "NOVST NOVT"},
    {"Asia/Omsk", "OMSST OMST"},
    {"Asia/Kamchatka", "PETST PETT"},
    {"Asia/Singapore", "SGT"},
    {"Asia/Ashgabat", "TMT"},
    {"Asia/Ulaanbaatar", "ULAT"},
    {"Asia/Vladivostok", "VLAST VLAT"},
    {"Asia/Yakutsk", "YAKST YAKT"},
    {"Asia/Yekaterinburg", "YEKT"},
    {"Atlantic/Stanley", "FKST FKT"},
    {"Australia/Lord_Howe", "LHDT"},
    {"Europe/Moscow", "MSK"},
    {"Europe/Volgograd", "VOLT"},
    {"Indian/Chagos", "IOT"},
    {"Pacific/Rarotonga", "CKT"},
    {"Pacific/Easter", "EASST EAST"},
    {"Pacific/Kosrae", "KOST"},
    {"Pacific/Kiritimati", "LINT"},
    {"Pacific/Niue", "NUT"},
    {"Pacific/Fakaofo", "TKT"},
};

// Whether `letters` is one of the space-separated names (ASCII case folded).
bool listed(std::string_view names, std::string_view letters) {
  // Compares whole names, so "ES" does not match "EST". For "AKDT PST" the first pass cuts at the
  // space and tests AKDT, and the second finds no space and tests PST.
  while (!names.empty()) {
    const std::size_t sp = names.find(' ');
    const std::string_view name = names.substr(0, sp);
    if (ascii_iequals(name, letters)) return true;
    // Must leave here: npos + 1 wraps to 0, so remove_prefix would take nothing and the loop would
    // not end.
    if (sp == std::string_view::npos) break;
    names.remove_prefix(sp + 1);
  }
  return false;
}

// Transitions visited in each direction when looking for an abbreviation;
// zones list far fewer, and rule-generated ones repeat the same labels.
constexpr int kMaxTransitionWalk = 4096;

}  // namespace

// 9001 becomes 9401 and 10000 becomes 9200. 9200 is a multiple of 400, so leap years and weekdays
// stay the same, and yearly rules such as "last Sunday of March" fall on the same dates.
std::int64_t fold_zone_year(std::int64_t year) { return year >= 9001 ? 9200 + year % 400 : year; }

std::int32_t zone_offset_at_local(const TimeZone& zone, const PathDate& date, std::int64_t micros_of_day) {
  // Early years are not folded, so callers must have refused any year before -9999.
  VIDU_ASSERT(fold_zone_year(date.year) >= -9999, "a validated PostgreSQL datetime has a Gregorian equivalent");
  const TimeZone::LocalOffsets o = zone.offsets_around_local(local_unix_seconds(date, micros_of_day));
  // `before` also serves local times that occur once. If clocks go from +1 to +2 at 02:00, the
  // skipped 02:30 takes +1; if they go back from +2 to +1 at 03:00, the repeated 02:30 takes +1,
  // the later of its two instants.
  return o.kind == TimeZone::LocalOffsets::Kind::Fold ? o.after : o.before;
}

std::optional<LocalDateTime> instant_to_local(std::int64_t instant, const TimeZone& zone) {
  // Floors rather than truncates: instant -1 belongs to the last second of 1999, while plain
  // division would give the first second of 2000.
  const std::int64_t unix_secs = floor_div(instant, 1'000'000) + kUnixOf2000;
  std::int32_t offset = 0;
  if (unix_secs >= kLibraryFirstSecond && unix_secs <= kLibraryLastSecond) {
    offset = zone.offset_at(unix_secs);
  } else {
    // Past the library's last second the UTC date is looked up in its folded year, for instance
    // 9999-12-31 as 9599-12-31. The folded value serves the lookup alone; the result is built from
    // the real instant.
    auto utc = split_instant(instant);
    if (!utc) return std::nullopt;
    const std::int64_t folded = days_from_civil(fold_zone_year(utc->date.year), utc->date.month, utc->date.day) * 86400 +
                                utc->micros / 1'000'000;
    offset = zone.offset_at(folded);
  }
  std::int64_t local = 0;
  // The offset is widened first, because 3600 * 1'000'000 already exceeds 32 bits. An instant near
  // the end of the 64-bit range gives none instead of wrapping.
  if (__builtin_add_overflow(instant, static_cast<std::int64_t>(offset) * 1'000'000, &local)) return std::nullopt;
  auto split = split_instant(local);
  if (!split) return std::nullopt;
  return LocalDateTime{split->date, split->micros, offset};
}

std::optional<std::int64_t> local_timestamp_instant(std::string_view text, const TimeZone& zone) {
  auto ts = parse_plain_timestamp(text);
  // The local value is checked before the zone is asked; the UTC value needs its own check below,
  // since the offset can push it over either end.
  if (!ts || !timestamp_in_range(ts->date, ts->micros)) return std::nullopt;
  const std::int32_t off = zone_offset_at_local(zone, ts->date, ts->micros);
  // UTC is local time minus offset: 2000-01-01 00:00 at +01:00 gives -3'600'000'000. The sum is
  // done in 128 bits so that the range test sees the exact value.
  const __int128 v = static_cast<__int128>(path_days_since_2000(ts->date)) * kMicrosPerDay + ts->micros -
                     static_cast<__int128>(off) * 1'000'000;
  if (v < kPathMinTimestamp || v >= kPathEndTimestamp) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Tries the text as a timestamp, then as a date taken at midnight, then as a time of day; the
// first reading that parses decides.
std::optional<std::string> session_offset_text(std::string_view text, const TimeZone& zone, const PathDate& current) {
  std::optional<PlainTimestamp> at = parse_plain_timestamp(text);
  if (!at) {
    if (auto d = parse_plain_date(text)) at = PlainTimestamp{*d, 0};
  }
  if (!at) {
    // 24:00:00 is refused here, as it is not a time within `current`. Parsed times are in
    // nanoseconds, hence the division.
    if (auto tod = parse_time_of_day(text); tod && *tod < 24 * 3600 * 1'000'000'000LL)
      at = PlainTimestamp{current, *tod / 1000};
  }
  if (!at) return std::nullopt;
  return render_utc_offset(zone_offset_at_local(zone, at->date, at->micros));
}

std::optional<TimeKey> time_compare_key(std::string_view text, DatetimeKind kind, const TimeZone& zone,
                                        const PathDate& current) {
  // The text's own offset is used, so neither the zone nor `current` affects this key.
  if (kind == DatetimeKind::TimeTz) {
    auto z = split_offset_suffix(text);
    if (!z) return std::nullopt;
    auto tod = parse_time_of_day(z->base);
    if (!tod) return std::nullopt;
    return TimeKey{*tod, static_cast<std::int64_t>(z->seconds) * 1'000'000'000};
  }
  if (kind != DatetimeKind::Time) return std::nullopt;
  auto tod = parse_time_of_day(text);
  if (!tod) return std::nullopt;
  PathDate day = current;
  std::int64_t micros = *tod / 1000;
  // The offset for 24:00:00 is looked up at midnight of the next day, while the key keeps the full
  // 24 hours. Going through a day number carries over month and year ends; after 9999-12-31 there
  // is no next day and the result is none.
  if (*tod == 24 * 3600 * 1'000'000'000LL) {
    const CivilDate next = civil_from_days(days_from_civil(current.year, current.month, current.day) + 1);
    if (next.year < -9999 || next.year > 9999) return std::nullopt;
    day = PathDate{static_cast<std::int32_t>(next.year), static_cast<std::uint8_t>(next.month),
                   static_cast<std::uint8_t>(next.day)};
    micros = 0;
  }
  return TimeKey{*tod, static_cast<std::int64_t>(zone_offset_at_local(zone, day, micros)) * 1'000'000'000};
}

std::optional<__int128> instant_compare_key(std::string_view text, DatetimeKind kind, const TimeZone& zone) {
  switch (kind) {
    // A date stands for its local midnight: 2000-01-02 at +02:00 gives 86'400'000'000 -
    // 7'200'000'000 = 79'200'000'000. Unlike a timestamp it is not held to the timestamp range,
    // which the 128-bit key allows for.
    case DatetimeKind::Date: {
      auto d = parse_plain_date(text);
      if (!d) return std::nullopt;
      return static_cast<__int128>(path_days_since_2000(*d)) * kMicrosPerDay -
             static_cast<__int128>(zone_offset_at_local(zone, *d, 0)) * 1'000'000;
    }
    case DatetimeKind::Timestamp: {
      auto v = local_timestamp_instant(text, zone);
      if (!v) return std::nullopt;
      return *v;
    }
    case DatetimeKind::TimestampTz: {
      auto z = split_offset_suffix(text);
      if (!z) return std::nullopt;
      auto v = offset_timestamp_instant(z->base, z->seconds);
      if (!v) return std::nullopt;
      return *v;
    }
    // Time and TimeTz have no date and get their keys from time_compare_key.
    default: return std::nullopt;
  }
}

std::optional<std::int32_t> resolve_zone_abbreviation(std::string_view letters, const PathDate& date,
                                                      std::int64_t micros_of_day) {
  for (const FixedGroup& g : kFixed)
    if (listed(g.names, letters)) return g.offset;
  const NamedGroup* named = nullptr;
  // The scan does not stop at a match, so a name entered twice would resolve to its later group;
  // at present each name occurs once.
  for (const NamedGroup& g : kNamed)
    if (listed(g.names, letters)) named = &g;
  if (!named) return std::nullopt;
  const std::optional<TimeZone> zone = find_named_zone(named->zone);
  if (!zone) return std::nullopt;
  const std::int32_t base = zone_offset_at_local(*zone, date, micros_of_day);
  // The transition calls below need a real Unix time, so the zone's offset at that local time is
  // taken off.
  const std::int64_t instant = local_unix_seconds(date, micros_of_day) - base;
  std::optional<TimeZone::Transition> t = zone->transition_at_or_before(instant);
  // Starts from the transition in force and moves to older ones; the `- 1` is needed to get past
  // the one just seen. MSK in mid-2012 thus gives 14400, and in 2020 it gives 10800.
  for (int i = 0; t && i < kMaxTransitionWalk; ++i, t = zone->transition_at_or_before(t->at - 1))
    if (ascii_iequals(t->abbrev, letters)) return t->offset_seconds;
  t = zone->transition_after(instant);
  for (int i = 0; t && i < kMaxTransitionWalk; ++i, t = zone->transition_after(t->at))
    if (ascii_iequals(t->abbrev, letters)) return t->offset_seconds;
  // No visited transition carries the label, so the zone's ordinary offset at that time stands in.
  return base;
}

}  // namespace viduvurar::sql
