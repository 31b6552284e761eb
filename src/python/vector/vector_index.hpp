// The Python classes VectorIndex (an immutable in-memory ANN index over
// NumPy arrays, built once, searched by any number of threads) and Filter
// (a conjunction of per-attribute allowed-value sets, canonical once made).
#pragma once

#include <memory>

#include "python/binding/object.hpp"
#include "vector/ann/filter.hpp"
#include "vector/ann_index.hpp"

namespace viduvurar::python {

struct PyVectorIndex {
  std::shared_ptr<const vector::AnnIndex> index;
};

struct PyFilter {
  zoziz::Filter filter;
};

extern PyClass<PyVectorIndex> vector_index_class;
extern PyClass<PyFilter> filter_class;

}  // namespace viduvurar::python
