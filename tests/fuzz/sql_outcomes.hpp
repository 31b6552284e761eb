// Shared helpers of the SQL fuzz targets: a call's outcome as text, so that
// two routes that must agree are compared by their results or error messages.
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/convert/render.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql::fuzzing {

// "ok" or "error: " and the message.
template <class T>
std::string outcome(const Result<T, SqlError>& r) {
  return r ? std::string("ok") : "error: " + r.error().message();
}

// A value as its display text ("NULL" for NULL), or "error: " and the message.
inline std::string shown(const Result<Value, SqlError>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->is_null()) return "NULL";
  return "ok: " + fmt::format("{}", *r);
}

}  // namespace viduvurar::sql::fuzzing
