// A fresh directory for a benchmark's files under $VIDUVURAR_BENCH_DIR
// (default: the working directory), removed with its content afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace viduvurar::bench {

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("VIDUVURAR_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : ".") + "/vidu-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace viduvurar::bench
