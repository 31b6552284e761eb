// Evaluating a parsed SQL/JSON path over a JSON document.
//
// Items are references into the target or variables document, or owned
// values made during evaluation (literals, arithmetic results). A reference
// into an owned value shares ownership of it (`PathItem::owner`), so every
// item stays valid as long as it is held, whatever produced it.
//
// Errors are values: `JsonPathError` with its kind and message. Features
// not built yet answer the kind `Unsupported` naming the feature; that kind
// and `Interrupted` are never silenced by callers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/path_tree.hpp"

namespace viduvurar::sql {

enum class JsonPathErrorKind : std::uint8_t {
  KeyNotFound = 0, ArrayAccessorNotArray, WildcardArrayAccessorNotArray, MemberAccessorNotObject,
  WildcardMemberAccessorNotObject, SubscriptOutOfBounds, SubscriptOutOfIntegerRange,
  SubscriptNotSingleNumeric, VariableNotFound, VarsNotObject, UnaryOperandNotNumeric,
  LeftOperandNotSingleNumeric, RightOperandNotSingleNumeric, MethodNeedsNumeric, SizeNeedsArray,
  KeyValueNeedsObject, PathDivisionByZero, NumericOverflow, SingleBooleanExpected,
  TimeZoneUsage = 28, MethodNeedsStringOrNumeric = 31, InvalidMethodArgument, BooleanMethodType,
  StringMethodType, MethodNeedsString, KindFormatNotRecognized, NanOrInfinity, PrecisionOutOfRange,
  ScaleOutOfRange, DecimalPrecisionNotInteger, DecimalScaleNotInteger, TimePrecisionNotInteger,
  // Not path errors proper: a feature not built, a cancelled statement.
  Unsupported = 100, Interrupted
};

struct JsonPathError {
  JsonPathErrorKind kind;
  std::string message;  // the kind's message with its fields filled in
};

// Whether the silent flag of the SQL functions may swallow this error.
bool json_path_error_silenceable(const JsonPathError& e);

struct PathItem {
  std::shared_ptr<const JsonValue> owner;  // null for document references
  const JsonValue* value = nullptr;
};

struct PathRunOptions {
  const JsonValue* vars = nullptr;  // null: no variables
  bool first_item = false;          // only existence or the first item is needed
  bool tz = false;                  // conversions needing a time zone allowed
  // The statement's context: evaluation polls it once per item produced,
  // compared pair, array element walked and `.**` descent step, and ends
  // with the kind `Interrupted` when it is cancelled. Null: nothing polls.
  InterruptContext* interrupt = nullptr;
};

// Runs the path; a predicate root yields one item (true, false, or null for
// unknown). Result items are owned copies.
Result<std::vector<JsonValue>, JsonPathError> run_json_path(const ParsedPath& path, const JsonValue& doc,
                                                            const PathRunOptions& opts);

}  // namespace viduvurar::sql
