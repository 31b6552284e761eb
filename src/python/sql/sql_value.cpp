/*
 * Converts statement parameters from Python objects to engine Values, and turns Values, single or
 * a row at a time, back into Python objects. On the way in, extract_params_arg walks the sequence
 * and hands the items to py_to_sql_value, a chain of type tests in which the first match wins and
 * lists recurse. On the way out, sql_value_to_py switches on the tag and recurses into arrays,
 * while the two row functions collect its results in a tuple or dict. Both directions share one
 * cached pointer to the datetime C interface. A failure is reported as false or nullptr with a
 * Python exception set, after partly built containers are released.
 */
#include "python/sql/sql_value.hpp"

#include <datetime.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/errors.hpp"
#include "python/sql/json_bridge.hpp"
#include "python/vector/numpy_bridge.hpp"
#include "sql/datetime/civil.hpp"
#include "sql/error.hpp"
#include "sql/convert/render.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"
#include "sql/json/value_json.hpp"

namespace viduvurar::python {
namespace {

using sql::Value;
using sql::ValueTag;

constexpr std::int64_t kMicrosPerDay = sql::kMicrosPerDay;

// Type checks here go through this pointer, not through the PyDateTimeAPI variable of datetime.h,
// which this code leaves unset. The field-reading macros such as PyDateTime_GET_YEAR work without
// it, but PyDateTime_Check and its relatives would read a null pointer.
std::atomic<PyDateTime_CAPI*> g_datetime{nullptr};

// The datetime C interface, imported on first use; a lost race is discarded.
PyDateTime_CAPI* datetime_api() {
  if (PyDateTime_CAPI* api = g_datetime.load(std::memory_order_acquire)) return api;
  auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (api == nullptr) panic("the datetime C interface could not be imported: " + pyerr_to_string());
  PyDateTime_CAPI* expected = nullptr;
  // Stores the pointer only if the slot is still null. The load that follows returns whichever
  // pointer was stored, so racing callers agree on one.
  g_datetime.compare_exchange_strong(expected, api, std::memory_order_acq_rel);
  return g_datetime.load(std::memory_order_acquire);
}

// Recognises the scalar by its type name, so NumPy need not be loaded for this test. NumPy 2 calls
// the type numpy.bool, earlier releases numpy.bool_, hence two names.
bool is_numpy_bool(PyObject* obj) {
  PyObject* name = PyType_GetFullyQualifiedName(Py_TYPE(obj));
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  const char* s = PyUnicode_AsUTF8(name);
  // The comparison has to come before the release of `name`, because `s` points into that string's
  // own UTF-8 buffer.
  const bool match = s != nullptr && (std::string_view(s) == "numpy.bool_" || std::string_view(s) == "numpy.bool");
  // A failed lookup counts as no match, and the caller goes on to other tests, so no exception may
  // stay pending.
  if (s == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return match;
}

// Microseconds since midnight: 01:02:03.000004 gives 3,600,000,000 + 120,000,000 + 3,000,000 + 4 =
// 3,723,000,004. The LL constants make the products 64-bit; hours times 3.6 billion would not fit
// an int.
std::int64_t time_of_day(int h, int m, int s, int us) {
  return h * 3'600'000'000LL + m * 60'000'000LL + s * 1'000'000LL + us;
}

// A valid day number lies in the signed 32-bit range without its two extremes.
bool valid_day(std::int64_t day) {
  return day > std::numeric_limits<std::int32_t>::min() && day < std::numeric_limits<std::int32_t>::max();
}

// Builds the timestamp from the wall-clock fields first, then subtracts the UTC offset if there is
// one. A wall time of 12:00 at +02:00 has 43,200,000,000 microseconds of day, less 7,200,000,000,
// which leaves 36,000,000,000, or 10:00 UTC. A naive datetime is stored with its fields as they
// are.
bool datetime_to_value(PyObject* o, PyDateTime_CAPI* api, Value& out) {
  const std::int64_t day = sql::days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
  if (!valid_day(day)) return raise_value_error("datetime out of range");
  const std::int64_t tod = time_of_day(PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                                       PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o));
  if (tod > kMicrosPerDay) return raise_value_error("datetime out of range");
  std::int64_t ts = 0;
  // The multiplication and addition are checked because a day number accepted by valid_day can
  // still overflow 64 bits once scaled to microseconds. The two extreme 64-bit values are refused
  // too, here and again after the shift.
  if (__builtin_mul_overflow(day, kMicrosPerDay, &ts) || __builtin_add_overflow(ts, tod, &ts) ||
      ts == std::numeric_limits<std::int64_t>::max() || ts == std::numeric_limits<std::int64_t>::min()) {
    return raise_value_error("datetime out of range");
  }
  // Runs Python code: the tzinfo may raise, and a datetime subclass may return something other
  // than None or a timedelta, so the result is type-checked before its fields are read.
  PyObject* offset = PyObject_CallMethod(o, "utcoffset", nullptr);
  if (offset == nullptr) return false;
  if (offset != Py_None) {
    if (!PyObject_TypeCheck(offset, api->DeltaType)) {
      Py_DECREF(offset);
      return raise_value_error("datetime utcoffset must be a timedelta");
    }
    // A timedelta keeps seconds and microseconds non-negative and puts the sign in the days. An
    // offset of -5 hours is -1 day plus 68,400 seconds, so the sum is -86,400,000,000 +
    // 68,400,000,000 = -18,000,000,000, and subtracting it moves the time 5 hours later.
    const std::int64_t shift = PyDateTime_DELTA_GET_DAYS(offset) * kMicrosPerDay +
                               PyDateTime_DELTA_GET_SECONDS(offset) * 1'000'000LL +
                               PyDateTime_DELTA_GET_MICROSECONDS(offset);
    if (__builtin_sub_overflow(ts, shift, &ts) || ts == std::numeric_limits<std::int64_t>::max() ||
        ts == std::numeric_limits<std::int64_t>::min()) {
      Py_DECREF(offset);
      return raise_value_error("datetime out of range");
    }
  }
  Py_DECREF(offset);
  out = Value::timestamp(ts);
  return true;
}

// A JSON or JSONB value as a Python object (the JSON bridge).
PyObject* json_value_to_py(const Value& v) {
  auto doc = sql::value_as_json(v);
  if (!doc.ok()) return raise(pending_from(doc.error()));
  return py_json_from_value(*doc);
}

// A dict parameter: the JSON value holding the text json.dumps writes for it,
// as written (member order, separators and escapes kept); the engine's reader
// only checks it (json.dumps writes NaN and Infinity, which are no JSON).
bool dict_to_json_value(PyObject* o, Value& out) {
  std::string text;
  if (!py_json_dumps_checked(o, text, nullptr)) return false;
  out = Value::json(text);
  return true;
}

// A str as TEXT. One that cannot be encoded (a lone surrogate) raises the
// interpreter's UnicodeEncodeError: nothing invalid reaches the engine.
bool str_to_value(PyObject* o, Value& out) {
  Py_ssize_t n = 0;
  // The buffer belongs to the str object and stays valid while `o` lives. The explicit length
  // keeps embedded zero characters.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) return false;
  out = Value::text(std::string_view(s, static_cast<std::size_t>(n)));
  return true;
}

}  // namespace

// The order of the tests decides the stored type, so moving one can change what existing callers
// store. Tests that fail by raising must clear the exception before the next one runs.
bool py_to_sql_value(PyObject* o, Value& out) {
  if (o == Py_None) {
    out = Value::null();
    return true;
  }
  // Must come before the __index__ step, since bool is a subclass of int and True would be stored
  // as INTEGER 1.
  if (PyBool_Check(o)) {
    out = Value::boolean(o == Py_True);
    return true;
  }
  // The exact built-in types first: each converts as the protocols below
  // would convert it, without the type-name and array checks.
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    // An int too large for 64 bits sets `overflow` without raising, which leaves the choice of
    // exception and message to this function.
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) {
      PyErr_SetString(PyExc_OverflowError, "integer parameter out of range for a 64-bit INTEGER column");
      return false;
    }
    out = Value::integer(v);
    return true;
  }
  if (PyFloat_CheckExact(o)) {
    out = Value::real(PyFloat_AS_DOUBLE(o));
    return true;
  }
  if (PyUnicode_CheckExact(o)) return str_to_value(o, out);
  // Placed before the number protocols, which could otherwise take the scalar as a number.
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = Value::boolean(truth != 0);
    return true;
  }
  PyDateTime_CAPI* api = datetime_api();
  // datetime is a subclass of date, so this test has to precede the date test; the other way round
  // the time of day would be lost and a DATE stored.
  if (PyObject_TypeCheck(o, api->DateTimeType)) return datetime_to_value(o, api, out);
  if (PyObject_TypeCheck(o, api->DateType)) {
    const std::int64_t day = sql::days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    if (!valid_day(day)) return raise_value_error("date out of range");
    out = Value::date(static_cast<std::int32_t>(day));
    return true;
  }
  // Only the four clock fields are read; a tzinfo on the time object does not change the result.
  if (PyObject_TypeCheck(o, api->TimeType)) {
    const std::int64_t tod = time_of_day(PyDateTime_TIME_GET_HOUR(o), PyDateTime_TIME_GET_MINUTE(o),
                                         PyDateTime_TIME_GET_SECOND(o), PyDateTime_TIME_GET_MICROSECOND(o));
    if (tod > kMicrosPerDay) return raise_value_error("time out of range");
    out = Value::time(tod);
    return true;
  }
  F32View view;
  // Arrays are tested before the number protocols because a one-element array can answer __float__
  // and would then become a REAL. An array of another rank or element type yields 0 here and goes
  // on to the tests below.
  const int is_vector = f32_vector_view(o, view);
  if (is_vector < 0) return false;
  if (is_vector > 0) {
    // The copy step also refuses strided arrays and non-finite elements, so the length limit below
    // is applied to data that has passed both checks.
    auto copy = copy_vector_arg(view, "vector parameter");
    if (!copy.ok()) {
      raise(std::move(copy).error());
      return false;
    }
    if (copy->size() > sql::kMaxVectorDim) {
      return raise_value_error("vector parameter has more than 65535 elements");
    }
    out = Value::vector(*copy);
    return true;
  }
  // __index__ through the type's slot: the method itself, never a text parse.
  if (PyObject* index = PyNumber_Index(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    // -1 is both a legitimate result and the error marker, so the pending exception tells them
    // apart. An index of -1 with no exception is stored as INTEGER -1.
    const bool failed = overflow != 0 || (v == -1 && PyErr_Occurred());
    Py_DECREF(index);
    if (failed) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "integer parameter out of range for a 64-bit INTEGER column");
      return false;
    }
    out = Value::integer(v);
    return true;
  }
  PyErr_Clear();
  // The float protocol (__float__, then __index__); a str has neither.
  const double d = PyFloat_AsDouble(o);
  if (!(d == -1.0 && PyErr_Occurred())) {
    out = Value::real(d);
    return true;
  }
  PyErr_Clear();
  // Exact str objects returned earlier, so this is for subclasses. One that defines __index__ or
  // __float__ has been taken as a number before it gets here.
  if (PyUnicode_Check(o)) return str_to_value(o, out);
  if (PyBytes_Check(o)) {
    out = Value::blob(std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
    return true;
  }
  if (PyList_Check(o)) {
    std::vector<Value> items;
    const Py_ssize_t n = PyList_GET_SIZE(o);
    items.reserve(static_cast<std::size_t>(n));
    // The size is read again on each pass because converting an item can run Python code that
    // changes the list; `n` serves only to reserve space.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      // Holding our own reference keeps the item alive if that code removes it from the list
      // during conversion.
      PyObject* item = Py_NewRef(PyList_GET_ITEM(o, i));
      Value v;
      const bool ok = py_to_sql_value(item, v);
      Py_DECREF(item);
      if (!ok) return false;
      items.push_back(std::move(v));
    }
    out = Value::array(std::move(items));
    return true;
  }
  if (PyDict_Check(o)) return dict_to_json_value(o, out);
  PyErr_SetString(PyExc_ValueError,
                  "unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/date/time/list/dict)");
  return false;
}

// `out` is assigned only after the whole sequence has converted, so a failure leaves it as it was.
// An empty sequence yields an empty list of values, which differs from the absent list given for
// None.
bool extract_params_arg(PyObject* obj, std::optional<std::vector<Value>>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  // A str is itself a sequence, so without this test "abc" would be taken as three one-character
  // parameters.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return add_arg_note("params");
  }
  // Sets, dicts and plain iterators fail this test, as none of them supports access by position.
  if (!PySequence_Check(obj)) {
    raise_wrong_type(obj, "Sequence");
    return add_arg_note("params");
  }
  // Returns a list or tuple as itself with a new reference and builds a list from other sequences,
  // so `items` must be released on each path out.
  PyObject* items = PySequence_Fast(obj, "params must be a sequence");
  if (items == nullptr) return add_arg_note("params");
  std::vector<Value> values;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Value v;
    if (!py_to_sql_value(PySequence_Fast_GET_ITEM(items, i), v)) {
      Py_DECREF(items);
      return false;
    }
    values.push_back(std::move(v));
  }
  Py_DECREF(items);
  out = std::move(values);
  return true;
}

namespace {

// Callers check that the year is within 1 to 9999 first, the range a Python date can hold.
PyObject* date_object(PyDateTime_CAPI* api, const sql::CivilDate& c) {
  return api->Date_FromDate(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day),
                            api->DateType);
}

}  // namespace

// Returns a new reference. Dates, times and timestamps outside the range of Python's datetime
// types come back as rendered text instead of raising, so a reader may meet a str in such a
// column.
PyObject* sql_value_to_py(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: Py_RETURN_NONE;
    case ValueTag::Integer: return PyLong_FromLongLong(v.as_int());
    case ValueTag::Real: return PyFloat_FromDouble(v.as_real());
    case ValueTag::Text: return py_text(v.as_bytes());
    case ValueTag::Blob:
    case ValueTag::TsVector:
    case ValueTag::TsQuery: {
      const auto s = v.as_bytes();
      return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case ValueTag::Boolean: return PyBool_FromLong(v.as_bool() ? 1 : 0);
    case ValueTag::Time: {
      const std::int64_t t = v.as_time();
      // py_to_sql_value accepts a time equal to a full day, and 24:00 has no datetime.time
      // counterpart, so that value and anything outside the day is returned as text.
      if (t < 0 || t >= kMicrosPerDay) return py_text(sql::render_time(t));
      PyDateTime_CAPI* api = datetime_api();
      // For 3,723,000,004 this gives 3,723 seconds: hour 1, minute 62 % 60 = 2, second 3, with 4
      // microseconds left over.
      const std::int64_t secs = t / 1'000'000;
      return api->Time_FromTime(static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                                static_cast<int>(secs % 60), static_cast<int>(t % 1'000'000), Py_None,
                                api->TimeType);
    }
    case ValueTag::Date: {
      const std::int32_t d = v.as_date();
      const sql::CivilDate c = sql::civil_from_days(d);
      if (d == sql::kDateNegInfinity || d == sql::kDatePosInfinity || c.year < 1 || c.year > 9999) {
        return py_text(sql::render_date(d));
      }
      return date_object(datetime_api(), c);
    }
    case ValueTag::Timestamp: {
      const std::int64_t ts = v.as_timestamp();
      // Tested before the split into day and time, so the infinity markers are not treated as
      // ordinary instants.
      if (ts == sql::kTimestampNegInfinity || ts == sql::kTimestampPosInfinity) {
        return py_text(sql::render_timestamp(ts));
      }
      // Floor division keeps the time of day non-negative for instants before day 0. With ts = -1
      // the day is -1 and the rest 86,399,999,999, that is 23:59:59.999999; truncation would give
      // day 0 and a rest of -1.
      const std::int64_t day = sql::floor_div(ts, kMicrosPerDay);
      const std::int64_t tod = ts - day * kMicrosPerDay;
      const sql::CivilDate c = sql::civil_from_days(day);
      if (c.year < 1 || c.year > 9999) return py_text(sql::render_timestamp(ts));
      PyDateTime_CAPI* api = datetime_api();
      const std::int64_t secs = tod / 1'000'000;
      // The object is naive. An aware datetime sent as a parameter therefore reads back as its UTC
      // wall time without a tzinfo.
      return api->DateTime_FromDateAndTime(static_cast<int>(c.year), static_cast<int>(c.month),
                                           static_cast<int>(c.day), static_cast<int>(secs / 3600),
                                           static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                                           static_cast<int>(tod % 1'000'000), Py_None, api->DateTimeType);
    }
    case ValueTag::Interval: {
      const sql::Interval iv = v.as_interval();
      return DictBuilder().i64("months", iv.months).i64("days", iv.days).i64("micros", iv.micros).finish();
    }
    case ValueTag::Json:
    case ValueTag::Jsonb: return json_value_to_py(v);
    case ValueTag::Array: {
      const auto items = v.as_array();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      if (list == nullptr) return nullptr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = sql_value_to_py(items[i]);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        // Takes over the reference to `item`, so it is not released here. Slots not yet filled are
        // null, which lets the error path above release a partly filled list.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case ValueTag::Vector: {
      const auto xs = v.as_vector();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(xs.size()));
      if (list == nullptr) return nullptr;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        // Widening from float32 is exact, so a stored 0.1 shows its float32 value,
        // 0.10000000149011612. The result is a plain list, even if the parameter was a NumPy
        // array.
        PyObject* item = PyFloat_FromDouble(static_cast<double>(xs[i]));
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
  }
  Py_RETURN_NONE;
}

// The tuple takes over each item's reference; on a failed item, releasing the tuple releases those
// already placed.
PyObject* row_to_tuple(std::span<const Value> row) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(row.size()));
  if (t == nullptr) return nullptr;
  for (std::size_t i = 0; i < row.size(); ++i) {
    PyObject* item = sql_value_to_py(row[i]);
    if (item == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), item);
  }
  return t;
}

// Pairs names with values up to the shorter of the two. A repeated column name keeps its last
// value: columns a, b, a with 1, 2, 3 give {'a': 3, 'b': 2}, so row_to_tuple is the form that
// preserves all values.
PyObject* row_to_dict(std::span<const std::string> columns, std::span<const Value> row) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  const std::size_t n = std::min(columns.size(), row.size());
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* key = py_text(columns[i]);
    // A failed key skips the value conversion and leads to rc = -1, so one error path covers all
    // three steps.
    PyObject* item = key ? sql_value_to_py(row[i]) : nullptr;
    const int rc = item ? PyDict_SetItem(d, key, item) : -1;
    // PyDict_SetItem takes its own references, unlike the tuple and list setters, so both must be
    // dropped on success as well as failure.
    Py_XDECREF(key);
    Py_XDECREF(item);
    if (rc < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

}  // namespace viduvurar::python
