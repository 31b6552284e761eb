// The Python classes MockEmbedder and MockReranker over the memory store's
// deterministic mock models. Their methods run the mock with the
// interpreter lock held; handed to a region or to set_reranker, the object
// gives the engine its native model, so no Python code runs when the
// engine embeds or reranks with it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "memory/metric.hpp"
#include "memory/mock_models.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyMockEmbedder {
  std::shared_ptr<memory::MockEmbedder> embedder;
};
struct PyMockReranker {};

extern PyClass<PyMockEmbedder> mock_embedder_class;
extern PyClass<PyMockReranker> mock_reranker_class;

// The declared dimension of an embedder: an integer through the index
// protocol (its TypeError / OverflowError unchanged), 1 to 65535 and not a
// bool (ValueError "embedder dim must be a positive integer no greater than
// 65535"); false with the exception set.
bool extract_embedder_dim(PyObject* obj, std::uint64_t& out);
// A metric name, ASCII lower-cased, among cosine, cos, l2, euclidean,
// inner, ip, dot, inner_product (ValueError "unknown embedding metric '{}'
// (cosine|l2|inner)" with the lower-cased text).
bool parse_embedder_metric(std::string_view name, memory::Metric& out);

}  // namespace viduvurar::python
