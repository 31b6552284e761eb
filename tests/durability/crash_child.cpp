#include "durability/crash_child.hpp"

namespace viduvurar::durability {

int crash_child_main(int, char**) { return 2; }

}  // namespace viduvurar::durability
