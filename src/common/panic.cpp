/*
 * Throws with a copied message, so the viewed text may expire.
 */
#include "common/panic.hpp"

namespace viduvurar {

void panic(std::string_view message) { throw InternalFailure(std::string(message)); }

}  // namespace viduvurar
