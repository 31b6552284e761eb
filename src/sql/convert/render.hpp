// The two text forms of a value.
//
// The display form (render_value) is what results, messages and the shell
// show; it never fails: undecodable JSONB, TSVECTOR and TSQUERY payloads show
// a marker. The TEXT conversion (value_to_text, render_binary_value) is what
// CAST(x AS TEXT) and the string functions use; it reports bad payloads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/text_util.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

void render_value(const Value& v, std::string& out);
std::string render_value(const Value& v);

Result<std::string, SqlError> value_to_text(const Value& v);
// The TEXT conversion with an optional context: JSONB, TSVECTOR, TSQUERY and
// ARRAY are converted in interruptible form.
Result<std::string, SqlError> render_binary_value(const Value& v, InterruptContext* ctx);

std::string render_time(std::int64_t micros);
std::string render_date(std::int32_t days);
std::string render_timestamp(std::int64_t micros);
std::string render_interval(std::int32_t months, std::int32_t days, std::int64_t micros);
std::string int_to_text(std::int64_t n);
// A VECTOR element: the shortest positional form of the float ("1", "2.5").
void append_float32(std::string& out, float v);

Result<std::string, SqlError> render_jsonb(std::string_view payload);
Result<std::string, SqlError> render_jsonb_interruptible(std::string_view payload, InterruptContext* ctx);
Result<std::string, SqlError> render_tsvector(std::string_view payload, InterruptContext* ctx);
Result<std::string, SqlError> render_tsquery_interruptible(std::string_view payload, InterruptContext* ctx);
Result<std::string, SqlError> render_array_text(std::span<const Value> elements, InterruptContext* ctx);

}  // namespace viduvurar::sql

// fmt support: a Value formats as its display form, a DataType as its SQL name.
template <>
struct fmt::formatter<viduvurar::sql::Value> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const viduvurar::sql::Value& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(viduvurar::sql::render_value(v), ctx);
  }
};
template <>
struct fmt::formatter<viduvurar::sql::DataType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(viduvurar::sql::DataType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(viduvurar::sql::fmt_data_type(t), ctx);
  }
};
