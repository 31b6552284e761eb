#include "sql/json/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// Builds the document from the reader's events. Containers are filled in
// place: an open container is the last element of its parent, which gains no
// sibling until it closes, so the pointers on the stack stay valid. With
// kSourceNumbers a number keeps its source text: the reader's mantissa and
// exponent views both point into the text, so the slice from the one's start
// to the other's end is the number as written.
template <bool kSourceNumbers>
class TreeBuilder {
 public:
  JsonValue root;

  void value_begin(std::size_t, int) {}
  void value_end(std::size_t, int) {}
  void null_value() { emit(JsonValue::null()); }
  void bool_value(bool b) { emit(JsonValue::boolean(b)); }
  void number(std::string_view mantissa, char exp_sign, std::string_view exp_digits) {
    std::string text;
    if constexpr (kSourceNumbers) {
      const char* end = exp_sign ? exp_digits.data() + exp_digits.size() : mantissa.data() + mantissa.size();
      text.assign(mantissa.data(), end);
    } else {
      append_json_number_text(text, mantissa, exp_sign, exp_digits);
    }
    emit(JsonValue::number(std::move(text)));
  }
  void string_begin(bool is_key) {
    is_key_ = is_key;
    buf_.clear();
  }
  void string_whole(std::string_view s) {
    buf_.assign(s);
    string_end();
  }
  void string_piece(std::string_view s) { buf_.append(s); }
  void string_code_point(std::uint32_t cp) { append_utf8_code_point(buf_, cp); }
  void string_end() {
    if (is_key_) key_ = std::move(buf_);
    else emit(JsonValue::string(std::move(buf_)));
    buf_ = std::string();
  }
  void array_begin() { open(JsonValue::array()); }
  void object_begin() { open(JsonValue::object()); }
  void array_end() { open_.pop_back(); }
  void object_end() {
    open_.back()->normalize_members();
    open_.pop_back();
  }

 private:
  JsonValue* emit(JsonValue v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* parent = open_.back();
    if (parent->kind() == JsonKind::Array) {
      parent->push(std::move(v));
      return &parent->items().back();
    }
    parent->members().push_back(JsonMember{std::move(key_), std::move(v)});
    return &parent->members().back().value;
  }
  void open(JsonValue container) { open_.push_back(emit(std::move(container))); }

  std::vector<JsonValue*> open_;
  std::string buf_;
  std::string key_;
  bool is_key_ = false;
};

}  // namespace

Result<JsonValue, SqlError> parse_json(std::string_view text, const InterruptContext* ctx) {
  TreeBuilder<false> builder;
  VIDU_TRY(JsonReader<TreeBuilder<false>>(text, ctx, builder).run());
  return std::move(builder.root);
}

Result<JsonValue, SqlError> parse_json_source_numbers(std::string_view text) {
  TreeBuilder<true> builder;
  VIDU_TRY(JsonReader<TreeBuilder<true>>(text, nullptr, builder).run());
  return std::move(builder.root);
}

std::string describe_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8_char(bytes, i);
    if (!c.valid)
      return fmt::format("invalid UTF-8 sequence starting with byte 0x{:02x} at offset {}",
                         static_cast<unsigned char>(bytes[i]), i);
    i += c.length;
  }
  return {};
}

Result<std::string, SqlError> json_read_string(std::string_view bytes, const CancelToken* token) {
  std::string out;
  if (!token) {
    out.assign(bytes);
  } else {
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += kInterruptChunk) {
      if (token->is_cancelled()) return Err{SqlError::interrupted()};
      out.append(bytes.substr(at, kInterruptChunk));
    }
  }
  if (!is_valid_utf8(out))
    return Err{SqlError::invalid_value(fmt::format("JSON string was not UTF-8: {}", describe_invalid_utf8(out)))};
  return out;
}

}  // namespace viduvurar::sql
