/*
 * Exposes a native ANN index and its attribute filter to Python as two classes. The constructors
 * parse the Python arguments, convert them to C++ values and build from those; the instance
 * methods then reach the native value through with_shared, which passes it to a lambda. The index
 * is built from a copy of the arrays and kept behind a pointer to const, so searches only read it.
 * A search may also take a Filter, whose constraints it reads under a borrow of their own.
 * Failures leave as a set Python exception with nullptr, false or -1 returned.
 */
#include "python/vector/vector_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/members.hpp"
#include "python/vector/numpy_bridge.hpp"
#include "python/vector/vector_functions.hpp"

namespace viduvurar::python {
namespace {

using vector::AnnIndex;

// The switch has no default, so a compiler with enum warnings on can point out an enumerator that
// has no case. A value that matches no case is named "l2".
const char* metric_name(Metric m) {
  switch (m) {
    case Metric::L2: return "l2";
    case Metric::Inner: return "inner";
    case Metric::Cosine: return "cosine";
  }
  return "l2";
}

PyObject* index_value_error(const std::string& message) {
  return raise(raise_builtin(PendingError::Builtin::ValueError, message));
}

// ---- VectorIndex ----

constexpr Param kIndexParams[] = {
    {"vectors", true}, {"ids", true}, {"metric", false, false, "\"l2\""}, {"attrs", false, true}};
const Signature kIndexSig{"VectorIndex", kIndexParams};

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // An omitted optional argument stays nullptr. For attrs an explicit None means the same, while
  // for metric a None goes on to extract_text like any other object.
  PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!parse_tuple_args(kIndexSig, args, kwargs, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    ArrayView vectors, ids, attrs;
    if (!extract_array_arg("vectors", a[0], ArrayKind::F32Matrix, vectors)) return nullptr;
    if (!extract_array_arg("ids", a[1], ArrayKind::I64Vector, ids)) return nullptr;
    std::string metric_text = "l2";
    if (a[2] != nullptr && !convert_arg("metric", a[2], metric_text, extract_text)) return nullptr;
    const bool has_attrs = a[3] != nullptr && a[3] != Py_None;
    if (has_attrs && !extract_array_arg("attrs", a[3], ArrayKind::U32Matrix, attrs)) return nullptr;
    auto metric = parse_metric(metric_text);
    if (!metric.ok()) return raise(std::move(metric).error());
    const std::size_t rows = vectors.dims[0], dim = vectors.dims[1];
    if (rows == 0) return index_value_error("vectors must have at least one row");
    // The upper bound is what makes the later cast of dim to uint16_t lossless; 65536 would become
    // 0 there.
    if (dim == 0 || dim > 65535) return index_value_error("dim " + std::to_string(dim) + " out of range (1..=65535)");
    if (ids.dims[0] != rows)
      return index_value_error("ids length " + std::to_string(ids.dims[0]) + " != " + std::to_string(rows) + " vector rows");
    // Non-finite values are refused before anything is built, because a NaN distance compares
    // false with every number and hits could not be ordered by it.
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < dim; ++j)
        if (!std::isfinite(vectors.at<float>(i, j))) return index_value_error("vectors contains non-finite values (NaN or inf)");
    std::size_t attr_count = 0;
    if (has_attrs) {
      if (attrs.dims[0] != rows) return index_value_error("attrs rows must match vectors rows");
      attr_count = attrs.dims[1];
    }
    // The rows are copied while the interpreter lock is still held. Once it is released, other
    // Python threads may write to the arrays, so the build must not read them.
    std::vector<vector::AnnRow> copied(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      vector::AnnRow& r = copied[i];
      r.vector.resize(dim);
      for (std::size_t j = 0; j < dim; ++j) r.vector[j] = vectors.at<float>(i, j);
      // The cast keeps the 64 bits: an id of -1 is stored as 18446744073709551615, and search
      // returns it in that form, since its id array is unsigned.
      r.row_id = static_cast<std::uint64_t>(ids.at<std::int64_t>(i));
      r.attributes.resize(attr_count);
      for (std::size_t j = 0; j < attr_count; ++j) r.attributes[j] = attrs.at<std::uint32_t>(i, j);
    }
    // The inner lambda bounds the time without the lock. The result is formed first, then the
    // destructor of released takes the lock back, so the error path and new_instance below run
    // with it held. Nothing inside the lambda may touch a Python object.
    auto built = [&] {
      ReleaseGil released;
      return AnnIndex::build(std::move(copied), attr_count, metric.value(), static_cast<std::uint16_t>(dim));
    }();
    if (!built.ok()) return raise(raise_kind(ErrorKind::Data, built.error().display()));
    return new_instance<PyVectorIndex>(type, PyVectorIndex{std::make_shared<const AnnIndex>(std::move(built).value())});
  });
}

constexpr Param kSearchParams[] = {
    {"query", true}, {"k", false, false, "10"}, {"ef", false, true}, {"filter", false, true}};
const Signature kSearchSig{"VectorIndex.search", kSearchParams};

PyObject* index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!parse_args(kSearchSig, args, nargs, kwnames, a)) return nullptr;
  return with_shared<PyVectorIndex>(self, [&](PyVectorIndex& v) -> PyObject* {
    F32View view;
    if (!extract_f32_vector_arg("query", a[0], view)) return nullptr;
    // This value must agree with the "10" in kSearchParams, which is only the text of the default.
    std::uint64_t k = 10;
    if (a[1] != nullptr && !convert_arg("k", a[1], k, extract_u64)) return nullptr;
    std::optional<std::uint64_t> ef;
    if (!convert_optional_arg("ef", a[2], ef, extract_u64)) return nullptr;
    PyObject* filter_obj = a[3] != nullptr && a[3] != Py_None ? a[3] : nullptr;
    PyFilter* filter = nullptr;
    if (filter_obj != nullptr) {
      filter = filter_class.unwrap(filter_obj);
      if (filter == nullptr) return add_arg_note("filter"), nullptr;
    }
    // BorrowScope needs some object, so without a filter it takes a second shared borrow of the
    // index itself. With one, the borrow lasts to the end of the lambda and so covers the search.
    BorrowScope filter_borrow(filter ? instance_borrow<PyFilter>(filter_obj) : instance_borrow<PyVectorIndex>(self),
                              Borrow::Shared);
    if (!filter_borrow.ok()) return filter_borrow.raise_conflict();
    auto query = copy_vector_arg(view, "query");
    if (!query.ok()) return raise(std::move(query).error());
    const AnnIndex& ix = *v.index;
    if (query->size() != ix.dimension())
      return index_value_error("query dim " + std::to_string(query->size()) + " != index dim " + std::to_string(ix.dimension()));
    const std::uint64_t beam = ix.index().params.beam_width;
    // The product saturates instead of wrapping: k = 2^62 is just above max / 4 and gives the
    // maximum, where a plain 4 * k would give 0.
    const std::uint64_t four_k = k > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : 4 * k;
    // An explicit ef is passed on as it is, even when it is smaller than k. Otherwise the larger
    // of 4 * k and the index's beam width counts: with a beam width of 64, k = 10 gives 64 and k =
    // 100 gives 400.
    const std::uint64_t breadth = ef ? *ef : std::max(four_k, beam);
    // Stays empty when there is no filter. Otherwise it refers to the constraints of the Filter
    // object, which must stay borrowed until the search returns.
    std::span<const zoziz::FilterConstraint> constraints;
    if (filter) constraints = filter->filter.constraints();
    auto found = ix.search(*query, k, breadth, constraints);
    if (!found.ok()) return index_value_error(found.error().display());
    // Two parallel columns: position i in both belongs to the same hit, so they must be filled in
    // step.
    std::vector<std::uint64_t> out_ids;
    std::vector<float> out_dist;
    out_ids.reserve(found->size());
    out_dist.reserve(found->size());
    for (const vector::AnnHit& h : *found) {
      out_ids.push_back(h.row_id);
      out_dist.push_back(h.distance);
    }
    PyObject* id_array = u64_array_from_vec(std::move(out_ids));
    if (id_array == nullptr) return nullptr;
    PyObject* dist_array = f32_array_from_vec(std::move(out_dist));
    // The first array is already owned here and would leak if only nullptr were returned.
    if (dist_array == nullptr) {
      Py_DECREF(id_array);
      return nullptr;
    }
    // PyTuple_Pack takes references of its own, so the two local ones are dropped whether or not
    // it succeeded. If it failed, pair is nullptr and its exception is passed on.
    PyObject* pair = PyTuple_Pack(2, id_array, dist_array);
    Py_DECREF(id_array);
    Py_DECREF(dist_array);
    return pair;
  });
}

// with_shared deals in Python objects, so the count leaves through n and a new reference to None
// merely marks success. A null result means an exception is set, which the length slot reports as
// -1.
Py_ssize_t index_len(PyObject* self) {
  Py_ssize_t n = -1;
  PyObject* r = with_shared<PyVectorIndex>(self, [&](PyVectorIndex& v) -> PyObject* {
    n = static_cast<Py_ssize_t>(v.index->len());
    return Py_NewRef(Py_None);
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return n;
}

PyObject* index_dim(PyObject* self, void*) {
  return with_shared<PyVectorIndex>(self, [](PyVectorIndex& v) { return PyLong_FromUnsignedLong(v.index->dimension()); });
}

PyObject* index_metric(PyObject* self, void*) {
  return with_shared<PyVectorIndex>(self,
                                    [](PyVectorIndex& v) { return PyUnicode_FromString(metric_name(v.index->metric())); });
}

PyObject* index_repr(PyObject* self) {
  return with_shared<PyVectorIndex>(self, [](PyVectorIndex& v) {
    const std::string text = "VectorIndex(len=" + std::to_string(v.index->len()) +
                             ", dim=" + std::to_string(v.index->dimension()) + ", metric=" + metric_name(v.index->metric()) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

const MethodSpec kIndexMethods[] = {
    {.name = "search",
     .fn = index_search,
     .params = kSearchParams,
     .doc = "Top-k search. Returns `(ids, distances)` as numpy arrays (uint64, float32),\nascending by distance. "
            "`filter` restricts by the build-time attributes."},
};

const GetterSpec kIndexGetters[] = {
    {.name = "dim", .get = index_dim},
    {.name = "metric", .get = index_metric},
};

const ClassSpec kIndexSpec = {
    .name = "VectorIndex",
    .doc = "In-memory filtered ANN index over a fixed `(id, vector)` snapshot. Immutable:\nrebuild to change its contents.",
    .constructor = index_new,
    .constructor_params = kIndexParams,
    .repr = index_repr,
    .length = index_len,
    .methods = kIndexMethods,
    .getters = kIndexGetters,
};

// ---- Filter ----

// The allowed values of one pair: any sequence but a str, each 0..2^32-1.
bool extract_allowed(PyObject* obj, std::vector<std::uint32_t>& out) {
  // A str is a sequence too and would otherwise be walked character by character, so it is turned
  // away first.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  // This lets lists and tuples through but refuses sets and generators, which can be iterated but
  // not indexed.
  if (!PySequence_Check(obj)) return raise_wrong_type(obj, "Sequence");
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return false;
  while (PyObject* item = PyIter_Next(it)) {
    std::uint32_t v = 0;
    const bool ok = extract_u32(item, v);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
    out.push_back(v);
  }
  Py_DECREF(it);
  // PyIter_Next returns nullptr both at the end and on an error; only the pending exception tells
  // the two apart.
  return !PyErr_Occurred();
}

// Reads a sequence of (attribute, allowed values) tuples: [(0, [3, 5]), (2, [7])] becomes two
// constraints, the first with two allowed values. On failure out may already hold the pairs read
// before the bad one, so the caller must discard it.
bool extract_constraints(PyObject* obj, std::vector<zoziz::FilterConstraint>& out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) return raise_wrong_type(obj, "Sequence");
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return false;
  bool ok = true;
  while (PyObject* item = PyIter_Next(it)) {
    zoziz::FilterConstraint c;
    // Only a tuple will do, so the list [0, [3]] is refused. The unchecked PyTuple_GET_ macros in
    // the other branches depend on this test.
    if (!PyTuple_Check(item)) {
      ok = raise_wrong_type(item, "PyTuple");
    } else if (PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(item));
      ok = false;
    } else {
      // The two elements are borrowed from item, so item is released only after both are
      // converted. The && stops at the first failure, leaving its exception as the one reported.
      ok = extract_u64(PyTuple_GET_ITEM(item, 0), c.attribute) && extract_allowed(PyTuple_GET_ITEM(item, 1), c.allowed);
    }
    Py_DECREF(item);
    if (!ok) break;
    out.push_back(std::move(c));
  }
  Py_DECREF(it);
  return ok && !PyErr_Occurred();
}

constexpr Param kFilterParams[] = {{"constraints"}};
const Signature kFilterSig{"Filter", kFilterParams};

PyObject* filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {nullptr};
  if (!parse_tuple_args(kFilterSig, args, kwargs, a)) return nullptr;
  std::vector<zoziz::FilterConstraint> constraints;
  // Omitting the argument and passing None both leave the list empty, which gives a conjunction
  // without terms.
  if (a[0] != nullptr && a[0] != Py_None && !convert_arg("constraints", a[0], constraints, extract_constraints))
    return nullptr;
  return guarded([&] { return new_instance<PyFilter>(type, PyFilter{zoziz::Filter::create(std::move(constraints))}); });
}

constexpr Param kEqParams[] = {{"attr", true}, {"val", true}};
const Signature kEqSig{"Filter.eq", kEqParams};

// Being static, it ignores its first parameter. eq(2, 7) builds the same constraint list as
// Filter([(2, [7])]).
PyObject* filter_eq(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {nullptr, nullptr};
  if (!parse_args(kEqSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t attr = 0;
  std::uint32_t val = 0;
  if (!convert_arg("attr", a[0], attr, extract_u64) || !convert_arg("val", a[1], val, extract_u32)) return nullptr;
  return filter_class.wrap(PyFilter{zoziz::Filter::create({zoziz::FilterConstraint{attr, {val}}})});
}

PyObject* filter_strength(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("Filter.strength", nargs, kwnames)) return nullptr;
  return with_shared<PyFilter>(self, [](PyFilter& f) { return PyLong_FromSize_t(f.filter.strength()); });
}

const MethodSpec kFilterMethods[] = {
    {.name = "eq",
     .fn = filter_eq,
     .params = kEqParams,
     .doc = "A filter requiring attribute `attr` to equal `val`.",
     .is_static = true},
    {.name = "strength", .fn = filter_strength},
};

const ClassSpec kFilterSpec = {
    .name = "Filter",
    .doc = "A conjunctive attribute filter for `VectorIndex.search`.",
    .constructor = filter_new,
    .constructor_params = kFilterParams,
    .methods = kFilterMethods,
};

}  // namespace

// Defined below the specs they refer to, as objects with dynamic initialisation in one source file
// are initialised from top to bottom. The functions above can name filter_class because the header
// declares it.
PyClass<PyVectorIndex> vector_index_class{kIndexSpec};
PyClass<PyFilter> filter_class{kFilterSpec};

}  // namespace viduvurar::python
