// TimeZone: the handle of a session time zone as the statement context and
// the date/time functions hold it: UTC, a fixed offset east of UTC in
// seconds, or the shared rules of a named zone.
//
// Copying a handle is cheap: named-zone rules are shared (reference counted)
// and released with the last handle. The rules themselves are supplied by the
// date/time layer through the ZoneRules interface; this layer only asks for
// the UTC offset at an instant.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace viduvurar::eval {

class ZoneRules {
 public:
  virtual ~ZoneRules() = default;
  // The zone's IANA identifier.
  virtual std::string_view name() const noexcept = 0;
  // Seconds east of UTC at the instant (seconds since the epoch and the
  // nanoseconds within that second, both with the instant's sign).
  virtual std::int32_t utc_offset_at(std::int64_t seconds, std::int32_t nanos) const noexcept = 0;
};

class TimeZone {
 public:
  enum class Kind : std::uint8_t { Utc, Fixed, Named };

  TimeZone() = default;  // UTC
  static TimeZone utc() noexcept { return TimeZone(); }
  static TimeZone fixed(std::int32_t offset_seconds) noexcept {
    TimeZone z;
    z.kind_ = Kind::Fixed;
    z.offset_ = offset_seconds;
    return z;
  }
  static TimeZone named(std::shared_ptr<const ZoneRules> rules) noexcept {
    TimeZone z;
    z.kind_ = Kind::Named;
    z.rules_ = std::move(rules);
    return z;
  }

  Kind kind() const noexcept { return kind_; }
  // The offset of a fixed zone (0 for UTC).
  std::int32_t fixed_offset() const noexcept { return offset_; }
  const ZoneRules* rules() const noexcept { return rules_.get(); }

  std::int32_t utc_offset_at(std::int64_t seconds, std::int32_t nanos) const noexcept {
    return kind_ == Kind::Named ? rules_->utc_offset_at(seconds, nanos) : offset_;
  }

 private:
  Kind kind_ = Kind::Utc;
  std::int32_t offset_ = 0;
  std::shared_ptr<const ZoneRules> rules_;
};

}  // namespace viduvurar::eval
