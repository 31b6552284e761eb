// Serve setup's refusals that the command line cannot produce, and the
// order of its checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "mcp/serve.hpp"

namespace viduvurar::mcp {
namespace {

// Runs serve_setup and returns its standard-error text and exit code.
std::pair<int, std::string> setup(const ServeConfig& config) {
  // Capturing has to begin before the call and is ended right after it, because gtest allows one
  // stderr capture at a time. The exit code comes first in the pair, the text second.
  testing::internal::CaptureStderr();
  const int code = serve_setup(config);
  return {code, testing::internal::GetCapturedStderr()};
}

// A configuration with nothing wrong in it: given a missing key it is refused for the key alone.
// It names a database path but creates no file.
ServeConfig config_in(const std::filesystem::path& dir) {
  ServeConfig c;
  c.db = (dir / "m.db").string();
  c.embedder = std::string("mock");
  return c;
}

// Gives each test an empty directory and a usable key in the process environment. Tests that
// change the key rely on TearDown to unset it.
class ServeSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("mcp_setup_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an earlier run may still be here; the
    // emptiness check at the end would trip over its files.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("REDUVEZ_KEY", "setup test key", 1);
  }
  void TearDown() override {
    ::unsetenv("REDUVEZ_KEY");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(ServeSetupTest, RefusalsInOrderTouchNoFile) {
  struct Case {
    void (*change)(ServeConfig&);
    const char* message;
  };
  // Blank means more than empty: spaces, tabs and the two-byte no-break space are refused too.
  const Case cases[] = {
      {[](ServeConfig& c) { c.db = std::string(" \t"); }, "--db needs a non-empty path"},
      {[](ServeConfig& c) { c.region = std::string("\xc2\xa0"); }, "--region needs a non-empty name"},
      {[](ServeConfig& c) { c.tool_rate_limit = 0; }, "--tool-rate-limit must be a positive integer"},
      {[](ServeConfig& c) { c.embedder = std::string(" "); }, "--embedder needs a non-empty name"},
      {[](ServeConfig& c) { c.model_dir = std::string(" "); }, "--model-dir needs a non-empty path"},
      {[](ServeConfig& c) {
         // Both directories are blank, and the message names --models-dir, so that one is checked
         // before --reranker-dir.
         c.models_dir = std::string("");
         c.reranker_dir = std::string("");
       },
       "--models-dir needs a non-empty path"},
      {[](ServeConfig& c) { c.reranker = std::string(" "); }, "--reranker needs a non-empty name"},
      {[](ServeConfig& c) {
         // Two options this build cannot serve are set; the reranking message wins over the model
         // download one, which the next row gets by itself.
         c.reranker = std::string("r");
         c.models_dir = std::string("m");
       },
       "--model-dir, --reranker and --reranker-dir need a build with semantic embeddings and reranking"},
      {[](ServeConfig& c) { c.models_dir = std::string("m"); }, "--models-dir needs a build with model download support"},
      {[](ServeConfig& c) { c.embedder = std::string("Mock"); },
       "embedder 'Mock' is not available: semantic embedders need a build with embedding support; only the mock "
       "embedder is available"},
  };
  for (const Case& c : cases) {
    // Starting from a fresh configuration keeps one row's fault from hiding the next one's.
    ServeConfig config = config_in(dir_);
    c.change(config);
    EXPECT_EQ(setup(config), std::make_pair(1, "vudirozoz-adi: " + std::string(c.message) + "\n")) << c.message;
  }
  ::unsetenv("REDUVEZ_KEY");
  EXPECT_EQ(setup(config_in(dir_)), std::make_pair(1, std::string("vudirozoz-adi: set REDUVEZ_KEY to the database passphrase\n")));
  ::setenv("REDUVEZ_KEY", "\xff", 1);
  // A key that is not valid UTF-8 is reported as if it were unset, while an empty key gets a
  // message of its own.
  EXPECT_EQ(setup(config_in(dir_)), std::make_pair(1, std::string("vudirozoz-adi: set REDUVEZ_KEY to the database passphrase\n")));
  ::setenv("REDUVEZ_KEY", "", 1);
  EXPECT_EQ(setup(config_in(dir_)), std::make_pair(1, std::string("vudirozoz-adi: REDUVEZ_KEY must not be empty\n")));
  // The directory still being empty shows that no refusal above came after the database file had
  // been created.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace viduvurar::mcp
