// The module's vector functions: vector_l2_squared, vector_inner_product,
// vector_cosine, vector_distance and vector_normalize, over NumPy float32
// vectors, with the interpreter lock held throughout.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/vector_math.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

// A metric name, ASCII lower-cased, looked up among "l2", "euclidean",
// "inner", "ip", "dot", "inner_product", "cos", "cosine"; else ValueError
// "unknown metric '{}' (l2|inner|cosine)" showing the lower-cased name.
Result<Metric, PendingError> parse_metric(std::string_view name);
// The table behind it: the metric of an already lower-cased name, or none.
std::optional<Metric> metric_from_lowered_name(std::string_view lowered);
// The name with its ASCII letters A-Z lower-cased, every other byte kept.
std::string ascii_lowered(std::string_view name);

// The five functions in the order the module adds them.
std::span<const MethodSpec> vector_function_specs();

}  // namespace viduvurar::python
