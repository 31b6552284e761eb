// Writes the golden file set (tests/storage/golden/golden_workload.hpp)
// into an empty directory, and beside it the longer key-store workload:
//   write_golden_files DIR
#include <cstdio>
#include <filesystem>

#include "storage/golden/golden_workload.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir / "stores");
  auto written = viduvurar::storage::golden::write_golden_set(dir);
  if (written.ok()) written = viduvurar::storage::golden::write_key_store_workload(dir / "stores");
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
