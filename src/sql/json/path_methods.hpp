// The item methods of SQL/JSON paths (`.type()`, `.size()`, `.abs()`,
// `.keyvalue()`, `.decimal(p, s)` ...), applied to one current item.
//
// In lax mode every method except `.type()` and `.size()` applies to the
// elements of an array input, nested arrays flattened. `.keyvalue()` numbers
// objects through the evaluation's `ObjectIdRegistry`: the same object value
// always gets the same id within one evaluation; the registry holds every
// owned intermediate it numbered, so no address is reused while it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sql/json/path_datetime_methods.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_template.hpp"

namespace viduvurar::sql {

class ObjectIdRegistry {
 public:
  std::int64_t id_of(const PathItem& object);

 private:
  std::unordered_map<const JsonValue*, std::int64_t> ids_;
  std::vector<std::shared_ptr<const JsonValue>> keep_alive_;
  std::int64_t last_ = 0;
};

PathItem make_owned_item(JsonValue v);
// A datetime item: the value and its canonical text as a JSON string.
PathItem make_datetime_item(PathDatetime v);

// What a method reads besides its input.
struct MethodEnv {
  bool strict = false;
  const DatetimeSession* datetime = nullptr;
  ObjectIdRegistry* registry = nullptr;
  // The evaluation's templates of `.datetime(template)`; null: each call
  // reads its template.
  DatetimeTemplateMemo* templates = nullptr;
  // Polled per element unwrapped, per member of `.keyvalue()` and before
  // converting a long string; null: nothing polls.
  InterruptContext* interrupt = nullptr;
  // The input is a string literal of the path, met again with the same
  // text on every row that compiles the path anew: `.datetime()` and
  // `.datetime(template)` keep the last few such items per thread (both
  // depend on the texts alone) instead of reading the literal every time.
  bool literal_input = false;
};

Result<PathItems, JsonPathError> apply_item_method(const PathItem& item, const ItemMethod& m,
                                                               const MethodEnv& env);

// `.datetime()`, `.date()`, `.time()`, `.time_tz()`, `.timestamp()` and
// `.timestamp_tz()`: the methods that read no more of a string item than
// its text.
bool is_datetime_method(MethodKind m);
// One of those over a JSON string item with this text: the same items and
// errors as `apply_item_method` over the item.
Result<PathItems, JsonPathError> apply_datetime_method_to_text(std::string_view text, const ItemMethod& m,
                                                                           const MethodEnv& env);

}  // namespace viduvurar::sql
