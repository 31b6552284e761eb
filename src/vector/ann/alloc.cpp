#include "vector/ann/alloc.hpp"

namespace viduvurar::zoziz {

std::string_view alloc_failure_text(AllocFailure failure) noexcept {
  switch (failure) {
    case AllocFailure::CapacityOverflow:
      return "memory allocation failed because the computed capacity exceeded the collection's maximum";
    case AllocFailure::AllocatorError:
      return "memory allocation failed because the memory allocator returned an error";
  }
  return "memory allocation failed";
}

}  // namespace viduvurar::zoziz
