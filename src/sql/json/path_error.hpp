// The evaluation errors of SQL/JSON paths: a kind and its finished message.
// Every raiser builds the message from the kind's fixed text; callers show
// it behind "JSON path eval: ".
#pragma once

#include <cstdint>
#include <string>

namespace viduvurar::sql {

enum class JsonPathErrorKind : std::uint8_t {
  KeyNotFound = 0, ArrayAccessorNotArray, WildcardArrayAccessorNotArray, MemberAccessorNotObject,
  WildcardMemberAccessorNotObject, SubscriptOutOfBounds, SubscriptOutOfIntegerRange,
  SubscriptNotSingleNumeric, VariableNotFound, VarsNotObject, UnaryOperandNotNumeric,
  LeftOperandNotSingleNumeric, RightOperandNotSingleNumeric, MethodNeedsNumeric, SizeNeedsArray,
  KeyValueNeedsObject, PathDivisionByZero, NumericOverflow, SingleBooleanExpected, DatetimeNeedsString,
  DatetimeFormatNotRecognized, ZonedButNotTimed, InvalidDatetimeInput, InvalidFormatSeparator, InvalidFieldValue,
  TrailingCharacters, UnmatchedFormatCharacter, InputTooShort, TimeZoneUsage, InvalidTemplate,
  UnsupportedDirective, MethodNeedsStringOrNumeric, InvalidMethodArgument, BooleanMethodType,
  StringMethodType, MethodNeedsString, KindFormatNotRecognized, NanOrInfinity, PrecisionOutOfRange,
  ScaleOutOfRange, DecimalPrecisionNotInteger, DecimalScaleNotInteger, TimePrecisionNotInteger,
  // Not path errors proper: a feature not built, a cancelled statement.
  Unsupported = 100, Interrupted
};

static_assert(static_cast<int>(JsonPathErrorKind::TimeZoneUsage) == 28);
static_assert(static_cast<int>(JsonPathErrorKind::TimePrecisionNotInteger) == 42);

struct JsonPathError {
  JsonPathErrorKind kind;
  std::string message;  // the kind's message with its fields filled in
};

// Whether the silent flag of the SQL functions may swallow this error.
bool json_path_error_silenceable(const JsonPathError& e);

}  // namespace viduvurar::sql
