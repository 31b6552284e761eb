// Corpus replay: feeds every file named on the command line, and every file
// of every directory named there (in name order), to the fuzz target once.
// The default test run uses it to keep each seed and each reproducer of a
// fixed finding passing without a fuzzing toolchain.
//
// Built with VIDUVURAR_FUZZ_REPLAY_BY_NAME, it is the replay of every target
// in one program (the unity build of the tests compiles them all in one
// unit, each entry renamed after its target): the first argument names the
// target, and viduvurar::fuzz::replay_entry, defined in that unit, finds its
// entry.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

using ReplayEntry = int (*)(const std::uint8_t* data, std::size_t size);

#ifdef VIDUVURAR_FUZZ_REPLAY_BY_NAME
namespace viduvurar::fuzz {
// The entry of the target of that name, or null.
ReplayEntry replay_entry(std::string_view name);
}  // namespace viduvurar::fuzz
#else
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
#endif

namespace {

bool replay_file(ReplayEntry entry, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A fresh copy of exactly the input's size, so that a read past the end
  // is as visible to a sanitizer as it is under libFuzzer.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  std::fprintf(stderr, "replaying %s\n", path.c_str());
  entry(input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VIDUVURAR_FUZZ_REPLAY_BY_NAME
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TARGET [FILE|DIRECTORY]...\n", argv[0]);
    return 1;
  }
  const ReplayEntry entry = viduvurar::fuzz::replay_entry(argv[1]);
  if (entry == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 1;
  }
  const int first = 2;
#else
  const ReplayEntry entry = &LLVMFuzzerTestOneInput;
  const int first = 1;
#endif
  std::size_t replayed = 0;
  for (int i = first; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      if (!replay_file(entry, f)) return 1;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
