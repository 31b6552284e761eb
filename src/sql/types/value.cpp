/*
 * Creates, shares and frees the storage behind a Value, and renders values and types as text. Byte
 * payloads up to kInlineBytes are kept inside the value with their length in small_; longer ones,
 * and non-empty arrays and vectors, go to a HeapBlock marked by kHeap. A block starts with one
 * reference, and release_heap frees it when the last one goes. The uninit builders return a value
 * whose payload the caller must fill through `out` before reading it.
 */
#include "sql/types/value.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "common/secret.hpp"
#include "sql/types/debug_text.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// Header and payload share one allocation. `size` is kept in the payload's own unit, bytes for
// byte tags and elements for arrays and vectors, and release_heap depends on that when it walks an
// array.
detail::HeapBlock* allocate_block(std::size_t payload_bytes, std::size_t size) {
  void* mem = ::operator new(sizeof(detail::HeapBlock) + payload_bytes);
  auto* block = static_cast<detail::HeapBlock*>(mem);
  // The memory is raw, so the counter has to be constructed before anyone can count on it.
  new (&block->refs) std::atomic<std::uint64_t>(1);
  block->size = size;
  return block;
}

}  // namespace

Value::Value(ValueTag tag, std::size_t n, char** out) : tag_(tag), small_(0), u_{} {
  VIDU_ASSERT(is_byte_tag(tag), "Value::bytes with a tag that has no byte payload");
  if (n <= kInlineBytes) {
    small_ = static_cast<std::uint8_t>(n);
    *out = u_.chars;
  } else {
    small_ = kHeap;
    u_.heap = allocate_block(n, n);
    *out = static_cast<char*>(u_.heap->data());
  }
}

// For a short payload `out` points into the value itself. Returning the temporary directly
// guarantees that no copy is made, so the pointer still refers to the caller's object.
Value Value::bytes_uninit(ValueTag tag, std::size_t n, char** out) { return Value(tag, n, out); }

Value Value::bytes(ValueTag tag, std::string_view b) {
  char* out = nullptr;
  Value x = bytes_uninit(tag, b.size(), &out);
  if (!b.empty()) std::memcpy(out, b.data(), b.size());
  return x;
}

// Reads u_.view unconditionally, so the value must be holding a view. The copy is finished before
// the swap; if the allocation throws, this value is unchanged.
void Value::own_borrowed_bytes() {
  const std::string_view viewed(u_.view.data, u_.view.size);
  char* out = nullptr;
  Value owned(tag_, viewed.size(), &out);
  if (!viewed.empty()) std::memcpy(out, viewed.data(), viewed.size());
  swap(owned);  // `owned` now holds the view, which has nothing to release
}

Value Value::array(std::vector<Value> elements) {
  Value x;
  x.tag_ = ValueTag::Array;
  // An empty array allocates no block and does not get the kHeap mark.
  if (elements.empty()) return x;
  x.small_ = kHeap;
  x.u_.heap = allocate_block(elements.size() * sizeof(Value), elements.size());
  auto* dst = static_cast<Value*>(x.u_.heap->data());
  // The block holds no objects yet, so each element is constructed in place; release_heap destroys
  // them by hand in return.
  for (std::size_t i = 0; i < elements.size(); ++i) new (dst + i) Value(std::move(elements[i]));
  return x;
}

Value Value::array(std::span<const Value> elements) {
  return array(std::vector<Value>(elements.begin(), elements.end()));
}

Value Value::vector_uninit(std::size_t n, float** out) {
  VIDU_ASSERT(n <= kMaxVectorDim, "a VECTOR value holds at most 65535 elements");
  Value x;
  x.tag_ = ValueTag::Vector;
  if (n == 0) {
    *out = nullptr;
    return x;
  }
  x.small_ = kHeap;
  x.u_.heap = allocate_block(n * sizeof(float), n);
  *out = static_cast<float*>(x.u_.heap->data());
  return x;
}

Value Value::vector(std::span<const float> elements) {
  float* out = nullptr;
  Value x = vector_uninit(elements.size(), &out);
  if (!elements.empty()) std::memcpy(out, elements.data(), elements.size() * sizeof(float));
  return x;
}

// A heap block is cleared only while this value holds the sole reference, because zeroing a shared
// one would change the bytes under its other owners. Tags without a byte payload are left alone.
void Value::zero_unshared_bytes() noexcept {
  if (!is_byte_tag(tag_)) return;
  if (small_ <= kInlineBytes) {
    secure_zero(u_.chars, small_);
  } else if (small_ == kHeap && u_.heap->refs.load(std::memory_order_acquire) == 1) {
    secure_zero(u_.heap->data(), u_.heap->size);
  }
}

void Value::release_heap() noexcept {
  detail::HeapBlock* block = u_.heap;
  // fetch_sub returns the count before the decrement, so 1 means this was the last owner. Other
  // callers must not touch the block after this line, as another thread may free it. The
  // acquire-release order makes their earlier use of the block visible to the thread that frees
  // it.
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (tag_ == ValueTag::Array) {
    auto* elems = static_cast<Value*>(block->data());
    // operator delete returns the memory without running destructors, so the elements must go
    // first or whatever they hold would stay allocated. `size` is the element count here.
    for (std::size_t i = 0; i < block->size; ++i) elems[i].~Value();
  }
  ::operator delete(block);
}

bool Value::identical(const Value& o) const noexcept {
  // Tags must match, so the Integer 1 and the Real 1.0 are not identical although compare_values
  // calls them equal.
  if (tag_ != o.tag_) return false;
  switch (tag_) {
    case ValueTag::Null: return true;
    // Comparing bits makes a NaN identical to a NaN with the same pattern and keeps -0.0 apart
    // from +0.0, the reverse of == in both cases.
    case ValueTag::Real: return std::bit_cast<std::uint64_t>(u_.r) == std::bit_cast<std::uint64_t>(o.u_.r);
    case ValueTag::Interval: return u_.iv == o.u_.iv;
    case ValueTag::Array: {
      const auto a = as_array(), b = o.as_array();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].identical(b[i])) return false;
      }
      return true;
    }
    case ValueTag::Vector: {
      const auto a = as_vector(), b = o.as_vector();
      // The empty test keeps memcmp away from null pointers. Elements compare by their bits, as
      // for Real.
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
    }
    default:
      if (is_byte_tag(tag_)) return bytes_unchecked() == o.bytes_unchecked();
      return u_.i == o.u_.i;
  }
}

DataType type_of(const Value& v) noexcept {
  // The narrowing relies on the limit asserted in vector_uninit: 65535 is also the largest 16-bit
  // value.
  if (v.tag() == ValueTag::Vector) return DataType::vector(static_cast<std::uint16_t>(v.as_vector().size()));
  return DataType::of(v.tag());
}

namespace {

// Indexed by the numeric value of ValueTag, as is kTagNames, so the entries must stay in the order
// of the enumerators.
constexpr const char* kTypeNames[kValueTagCount] = {
    "NULL",      "INTEGER",  "REAL", "TEXT",  "BLOB",     "BOOLEAN", "TIME",  "DATE",
    "TIMESTAMP", "INTERVAL", "JSON", "JSONB", "TSVECTOR", "TSQUERY", "ARRAY", "VECTOR"};

constexpr const char* kTagNames[kValueTagCount] = {
    "Null",      "Integer",  "Real", "Text",  "Blob",     "Boolean", "Time",  "Date",
    "Timestamp", "Interval", "Json", "Jsonb", "TsVector", "TsQuery", "Array", "Vector"};

// Shortest round-trip text of a float, always with a decimal point or exponent.
template <class F>
void append_float_debug(std::string& out, F v) {
  if (append_non_finite(out, v)) return;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out += s;
  // to_chars writes 1.0 as "1", which would read like an integer, so it becomes "1.0". A form such
  // as "1e+20" is left as it is.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// "[a, b, c]" with each element written by `write`.
template <class Range, class Write>
void append_list(std::string& out, const Range& items, Write write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    write(item);
  }
  out += ']';
}

// Bytes appear as numbers from 0 to 255, so FF prints as 255; without the cast fmt would write a
// char as a character.
void append_byte_list(std::string& out, std::string_view bytes) {
  append_list(out, bytes,
              [&](char b) { fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned char>(b)); });
}

}  // namespace

// The mask keeps the index within the 16 names even for a value outside the enumeration.
const char* value_tag_name(ValueTag t) noexcept { return kTagNames[static_cast<int>(t) & 15]; }

void append_data_type(std::string& out, DataType t) {
  if (t.tag == ValueTag::Vector) {
    fmt::format_to(std::back_inserter(out), "VECTOR({})", t.dim);
  } else {
    out += type_tag_sql_name(t.tag);
  }
}

const char* type_tag_sql_name(ValueTag t) noexcept { return kTypeNames[static_cast<int>(t) & 15]; }

std::string fmt_data_type(DataType t) {
  std::string out;
  append_data_type(out, t);
  return out;
}

// Starts with the tag name and recurses into arrays, so an array of the integer 1 and a null reads
// Array([Integer(1), Null]). The output is appended, which lets nested elements share one buffer.
void append_debug(std::string& out, const Value& v) {
  out += value_tag_name(v.tag());
  switch (v.tag()) {
    case ValueTag::Null: return;
    case ValueTag::Integer:
    case ValueTag::Time:
    case ValueTag::Date:
    case ValueTag::Timestamp: fmt::format_to(std::back_inserter(out), "({})", v.i64_unchecked()); return;
    case ValueTag::Boolean: out += v.as_bool() ? "(true)" : "(false)"; return;
    case ValueTag::Real:
      out += '(';
      append_float_debug(out, v.as_real());
      out += ')';
      return;
    case ValueTag::Interval: {
      const Interval iv = v.as_interval();
      fmt::format_to(std::back_inserter(out), " {{ months: {}, days: {}, micros: {} }}", iv.months, iv.days,
                     iv.micros);
      return;
    }
    case ValueTag::Text:
    case ValueTag::Json:
      out += '(';
      append_debug_string(out, v.as_text());
      out += ')';
      return;
    case ValueTag::Blob:
    case ValueTag::Jsonb:
    case ValueTag::TsVector:
    case ValueTag::TsQuery:
      out += '(';
      append_byte_list(out, v.as_bytes());
      out += ')';
      return;
    case ValueTag::Array:
      out += '(';
      append_list(out, v.as_array(), [&](const Value& e) { append_debug(out, e); });
      out += ')';
      return;
    case ValueTag::Vector:
      out += '(';
      append_list(out, v.as_vector(), [&](float e) { append_float_debug(out, e); });
      out += ')';
      return;
  }
}

std::string debug_string(const Value& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

std::string debug_string(DataType t) {
  // Doubled braces are fmt's escape for literal ones, so a dimension of 3 gives "Vector { dim: 3
  // }", where append_data_type writes VECTOR(3).
  if (t.tag == ValueTag::Vector) return fmt::format("Vector {{ dim: {} }}", t.dim);
  return value_tag_name(t.tag);
}

std::string debug_string(Collation c) {
  switch (c) {
    case Collation::Binary: return "Binary";
    case Collation::NoCase: return "NoCase";
    case Collation::Rtrim: return "Rtrim";
    case Collation::IntervalLength: return "IntervalLength";
  }
  // Reached for a number that matches none of the enumerators above, which is then shown as it is.
  return fmt::format("Collation({})", static_cast<int>(c));
}

}  // namespace viduvurar::sql
