// A VECTOR value holding given components, for the vector distance tests.
#pragma once

#include <cstring>
#include <vector>

#include "sql/types/value.hpp"

namespace viduvurar::eval::testing {

inline sql::Value vector_value(const std::vector<float>& v) {
  float* out = nullptr;
  sql::Value x = sql::Value::vector_uninit(v.size(), &out);
  if (!v.empty()) std::memcpy(out, v.data(), 4 * v.size());
  return x;
}

}  // namespace viduvurar::eval::testing
