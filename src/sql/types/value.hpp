// Value: the SQL engine's datum, a 32-byte tagged union.
//
// Layout: tag (1 byte), inline length or heap marker (1 byte), 6 spare bytes,
// then 24 payload bytes. Plain kinds (NULL, INTEGER, REAL, BOOLEAN, TIME,
// DATE, TIMESTAMP, INTERVAL) keep their bits inline. Byte kinds (TEXT, BLOB,
// JSON, JSONB, TSVECTOR, TSQUERY) of up to 24 bytes are stored inline; longer
// ones, and ARRAY and VECTOR payloads, live in one immutable heap block with
// an atomic reference count, so copying an owned value never copies bulk data
// and never allocates.
//
// Borrowed values: a JSONB or TSVECTOR value may instead view bytes it does not
// own (Value::borrowed), a stored cell read in place by a scan. Its lifetime
// rule: a borrowed value is valid only while the bytes it views are, which for
// a scan is the one visitor call that handed over the record (the page, or the
// scan's assembled overflow buffer, is reused for the next row). A borrowed
// value therefore lives only in a row slot the scan owns and reuses, read
// through references by the expressions evaluated over that row; it is never
// moved out of that slot. Every COPY of a borrowed value (copy construction or
// copy assignment) is an owned value holding its own copy of the bytes, so a
// value that escapes the row by copy (a result row, a sort, an aggregate
// state, a cache, an array element) is owned whatever path copied it. Moving a
// borrowed value keeps it borrowed: only the owner of the row slot may do
// that, and only within the row's evaluation. to_owned() turns a value owned
// in place before a row slot is handed on by move.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/panic.hpp"

namespace viduvurar::sql {

// Value tags: the numbering of the Value variants, shared with DataType
// (0..15). This is NOT the numbering of key encodings, row-record cells and
// stored column types (KeyTag, sql/encoding/key_tag.hpp), which puts BLOB and
// TEXT first; convert explicitly with key_tag_of / value_tag_of.
enum class ValueTag : std::uint8_t {
  Null = 0,
  Integer = 1,
  Real = 2,
  Text = 3,
  Blob = 4,
  Boolean = 5,
  Time = 6,
  Date = 7,
  Timestamp = 8,
  Interval = 9,
  Json = 10,
  Jsonb = 11,
  TsVector = 12,
  TsQuery = 13,
  Array = 14,
  Vector = 15,
};
inline constexpr int kValueTagCount = 16;

// Months, days and microseconds, independent and never normalised into each other.
struct Interval {
  std::int32_t months;
  std::int32_t days;
  std::int64_t micros;
  friend bool operator==(const Interval&, const Interval&) = default;
};

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
inline constexpr std::int64_t kTimeMax = kMicrosPerDay;  // TIME 24:00:00
inline constexpr std::int32_t kDateNegInfinity = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kDatePosInfinity = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t kTimestampNegInfinity = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kTimestampPosInfinity = std::numeric_limits<std::int64_t>::max();
inline constexpr std::size_t kMaxVectorDim = 65535;
inline constexpr std::size_t kInlineBytes = 24;

// Whether the tag's payload is a byte string (TEXT, BLOB, JSON, JSONB, TSVECTOR, TSQUERY).
constexpr bool is_byte_tag(ValueTag t) noexcept {
  return t == ValueTag::Text || t == ValueTag::Blob || (t >= ValueTag::Json && t <= ValueTag::TsQuery);
}

namespace detail {
// The shared, immutable payload of long byte strings, arrays and vectors.
struct alignas(16) HeapBlock {
  std::atomic<std::uint64_t> refs;
  std::size_t size;  // bytes, elements or floats
  void* data() noexcept { return this + 1; }
  const void* data() const noexcept { return this + 1; }
};
static_assert(sizeof(HeapBlock) == 16);
}  // namespace detail

class Value {
 public:
  Value() noexcept : tag_(ValueTag::Null), small_(0), u_{} {}
  // Copying a borrowed value copies its bytes (an allocation for one of more
  // than 24 bytes; running out of memory there ends the process, as it does
  // for every allocation of the engine).
  Value(const Value& o) noexcept : tag_(o.tag_), small_(o.small_), u_(o.u_) {
    if (small_ == kHeap) u_.heap->refs.fetch_add(1, std::memory_order_relaxed);
    else if (small_ == kBorrowed) own_borrowed_bytes();
  }
  Value(Value&& o) noexcept : tag_(o.tag_), small_(o.small_), u_(o.u_) { o.reset_bits(); }
  Value& operator=(const Value& o) noexcept {
    Value copy(o);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      tag_ = o.tag_;
      small_ = o.small_;
      u_ = o.u_;
      o.reset_bits();
    }
    return *this;
  }
  ~Value() { release(); }
  void swap(Value& o) noexcept {
    std::swap(tag_, o.tag_);
    std::swap(small_, o.small_);
    std::swap(u_, o.u_);
  }

  // Construction.
  static Value null() noexcept { return Value(); }
  static Value integer(std::int64_t v) noexcept { return with_i64(ValueTag::Integer, v); }
  static Value real(double v) noexcept {
    Value x;
    x.tag_ = ValueTag::Real;
    x.u_.r = v;
    return x;
  }
  static Value boolean(bool v) noexcept { return with_i64(ValueTag::Boolean, v ? 1 : 0); }
  static Value time(std::int64_t micros) noexcept { return with_i64(ValueTag::Time, micros); }
  static Value date(std::int32_t days) noexcept { return with_i64(ValueTag::Date, days); }
  static Value timestamp(std::int64_t micros) noexcept { return with_i64(ValueTag::Timestamp, micros); }
  static Value interval(Interval iv) noexcept {
    Value x;
    x.tag_ = ValueTag::Interval;
    x.u_.iv = iv;
    return x;
  }
  static Value interval(std::int32_t months, std::int32_t days, std::int64_t micros) noexcept {
    return interval(Interval{months, days, micros});
  }
  // A byte kind (TEXT, BLOB, JSON, JSONB, TSVECTOR, TSQUERY) holding a copy of `bytes`.
  // The caller guarantees the kind's content rule (UTF-8 for TEXT, JSON text for JSON).
  static Value bytes(ValueTag tag, std::string_view bytes);
  static Value text(std::string_view s) { return bytes(ValueTag::Text, s); }
  static Value json(std::string_view s) { return bytes(ValueTag::Json, s); }
  static Value blob(std::string_view b) { return bytes(ValueTag::Blob, b); }
  static Value blob(std::span<const std::uint8_t> b) {
    return bytes(ValueTag::Blob, {reinterpret_cast<const char*>(b.data()), b.size()});
  }
  static Value jsonb(std::string_view b) { return bytes(ValueTag::Jsonb, b); }
  static Value tsvector(std::string_view b) { return bytes(ValueTag::TsVector, b); }
  static Value tsquery(std::string_view b) { return bytes(ValueTag::TsQuery, b); }
  // A JSONB or TSVECTOR value viewing `bytes` without copying them; see the
  // lifetime rule above. The caller guarantees the bytes outlive every use of
  // this value (not of its copies, which own theirs).
  static Value borrowed(ValueTag tag, std::string_view bytes) noexcept {
    VIDU_ASSERT(tag == ValueTag::Jsonb || tag == ValueTag::TsVector, "only JSONB and TSVECTOR values are borrowed");
    Value x;
    x.tag_ = tag;
    x.small_ = kBorrowed;
    x.u_.view = BorrowedBytes{bytes.data(), bytes.size()};
    return x;
  }
  // A byte kind of n bytes that the caller fills through `*out` before the value is used.
  static Value bytes_uninit(ValueTag tag, std::size_t n, char** out);
  static Value array(std::vector<Value> elements);
  static Value array(std::span<const Value> elements);
  // At most kMaxVectorDim elements (a broken invariant otherwise: producers check first).
  static Value vector(std::span<const float> elements);
  static Value vector_uninit(std::size_t n, float** out);

  // Inspection.
  ValueTag tag() const noexcept { return tag_; }
  bool is_null() const noexcept { return tag_ == ValueTag::Null; }
  bool is(ValueTag t) const noexcept { return tag_ == t; }
  // Whether the value views bytes it does not own (Value::borrowed).
  bool is_borrowed() const noexcept { return small_ == kBorrowed; }
  // Makes a borrowed value owned in place (a no-op for any other value).
  void to_owned() {
    if (small_ == kBorrowed) own_borrowed_bytes();
  }
  // Overwrites with zeros the bytes this value alone holds, for a holder of
  // secret text that must wipe it before release: inline bytes, or a heap
  // payload with a single reference. Borrowed bytes, a heap payload shared
  // with copies and kinds without bytes are left as they are. The value
  // keeps its kind and length.
  void zero_unshared_bytes() noexcept;

  std::int64_t as_int() const { return checked(ValueTag::Integer).u_.i; }
  double as_real() const { return checked(ValueTag::Real).u_.r; }
  bool as_bool() const { return checked(ValueTag::Boolean).u_.i != 0; }
  std::int64_t as_time() const { return checked(ValueTag::Time).u_.i; }
  std::int32_t as_date() const { return static_cast<std::int32_t>(checked(ValueTag::Date).u_.i); }
  std::int64_t as_timestamp() const { return checked(ValueTag::Timestamp).u_.i; }
  Interval as_interval() const { return checked(ValueTag::Interval).u_.iv; }
  // The payload of any byte kind.
  std::string_view as_bytes() const {
    VIDU_ASSERT(is_byte_tag(tag_), "Value::as_bytes on a value without a byte payload");
    return bytes_unchecked();
  }
  std::span<const std::uint8_t> as_byte_span() const {
    const std::string_view b = as_bytes();
    return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
  }
  // TEXT or JSON text.
  std::string_view as_text() const {
    VIDU_ASSERT(tag_ == ValueTag::Text || tag_ == ValueTag::Json, "Value::as_text on a non-text value");
    return bytes_unchecked();
  }
  std::span<const Value> as_array() const {
    checked(ValueTag::Array);
    if (small_ != kHeap) return {};
    return {static_cast<const Value*>(u_.heap->data()), u_.heap->size};
  }
  std::span<const float> as_vector() const {
    checked(ValueTag::Vector);
    if (small_ != kHeap) return {};
    return {static_cast<const float*>(u_.heap->data()), u_.heap->size};
  }

  // Unchecked reads for hot paths whose caller has tested the tag.
  std::int64_t i64_unchecked() const noexcept { return u_.i; }  // INTEGER, BOOLEAN, TIME, DATE, TIMESTAMP
  double real_unchecked() const noexcept { return u_.r; }
  Interval interval_unchecked() const noexcept { return u_.iv; }
  std::string_view bytes_unchecked() const noexcept {
    if (small_ <= kInlineBytes) return std::string_view(u_.chars, small_);
    if (small_ == kHeap) return std::string_view(static_cast<const char*>(u_.heap->data()), u_.heap->size);
    return std::string_view(u_.view.data, u_.view.size);
  }

  // Same tag and the same bits (REAL by bit pattern, payloads by content).
  // A test of identity, not SQL equality.
  bool identical(const Value& o) const noexcept;
  // Whether both values hold the same heap payload (copies of one value).
  bool shares_payload_with(const Value& o) const noexcept {
    return small_ == kHeap && o.small_ == kHeap && u_.heap == o.u_.heap;
  }

 private:
  static constexpr std::uint8_t kHeap = 0xFF;
  static constexpr std::uint8_t kBorrowed = 0xFE;
  struct BorrowedBytes {
    const char* data;
    std::size_t size;
  };

  // Replaces the viewed bytes with an owned copy of them (same tag).
  void own_borrowed_bytes();

  // A byte kind of n uninitialised bytes; `*out` points at them. Returned as a
  // prvalue (never a named local), so the object whose inline bytes `*out`
  // may point into is the caller's own, whatever the compiler's NRVO does.
  Value(ValueTag tag, std::size_t n, char** out);

  static Value with_i64(ValueTag t, std::int64_t v) noexcept {
    Value x;
    x.tag_ = t;
    x.u_.i = v;
    return x;
  }
  const Value& checked(ValueTag t) const {
    VIDU_ASSERT(tag_ == t, "Value accessor used on a value of another kind");
    return *this;
  }
  void reset_bits() noexcept {
    tag_ = ValueTag::Null;
    small_ = 0;
  }
  void release() noexcept {
    if (small_ == kHeap) release_heap();
  }
  void release_heap() noexcept;

  ValueTag tag_;
  std::uint8_t small_;  // inline byte length, kHeap when u_.heap is set, kBorrowed when u_.view is
  union Payload {
    std::int64_t i;
    double r;
    Interval iv;
    detail::HeapBlock* heap;
    BorrowedBytes view;
    char chars[kInlineBytes];
  } u_;
};
static_assert(sizeof(Value) == 32, "Value must stay 32 bytes");

// Column types, cast targets and result types: a ValueTag, plus the dimension
// for VECTOR. ARRAY carries no element type.
struct DataType {
  ValueTag tag = ValueTag::Null;
  std::uint16_t dim = 0;  // VECTOR only

  static constexpr DataType of(ValueTag t) noexcept { return DataType{t, 0}; }
  static constexpr DataType vector(std::uint16_t dim) noexcept { return DataType{ValueTag::Vector, dim}; }
  friend constexpr bool operator==(DataType a, DataType b) noexcept {
    return a.tag == b.tag && (a.tag != ValueTag::Vector || a.dim == b.dim);
  }
};

// The type of a value; a VECTOR's dimension is its element count.
DataType type_of(const Value& v) noexcept;

// How two texts compare (one byte). IntervalLength is carried by INTERVAL
// columns and key parts; as a text rule it behaves like Binary.
enum class Collation : std::uint8_t { Binary = 0, NoCase = 1, Rtrim = 2, IntervalLength = 3 };

// The SQL name of a type: "INTEGER", "VECTOR(3)".
std::string fmt_data_type(DataType t);
// The SQL name of a tag alone: "INTEGER", "VECTOR" (no dimension).
const char* type_tag_sql_name(ValueTag t) noexcept;
void append_data_type(std::string& out, DataType t);
// The kind name of a tag as the debug form writes it ("Integer", "TsVector").
const char* value_tag_name(ValueTag t) noexcept;

// Structural debug forms: `Integer(5)`, `Text("a")`, `Interval { months: 1, days: 2, micros: 0 }`,
// `Vector { dim: 3 }`, `NoCase`.
void append_debug(std::string& out, const Value& v);
std::string debug_string(const Value& v);
std::string debug_string(DataType t);
std::string debug_string(Collation c);

}  // namespace viduvurar::sql
