// Where the shell's text goes: standard output and standard error (written
// straight to descriptors 1 and 2, one whole text per write call under a
// process-wide lock, so that one result is never interleaved with another
// writer of the same stream in this process), the `.output` file, and the
// writers that dot-commands print to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/settings.hpp"
#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::cli {

// Writes the whole text to descriptor 1 (2) under the stream's lock.
Result<void, storage::IoError> write_stdout(std::string_view text);
Result<void, storage::IoError> write_stderr(std::string_view text);
// A message line on standard error: the text and a line feed (failures
// are not reported: there is nowhere left to report them).
void print_error(std::string_view text);

// The text and a line feed to the output file when one is set, else to
// standard output.
std::optional<storage::IoError> write_output(const ShellSettings& settings, std::string_view text);

// The sink a dot-command prints to.
class TextWriter {
 public:
  virtual ~TextWriter() = default;
  virtual Result<void, storage::IoError> write(std::string_view text) = 0;
  // A line: the text and a line feed.
  Result<void, storage::IoError> line(std::string_view text);
};

class StdoutWriter final : public TextWriter {
 public:
  Result<void, storage::IoError> write(std::string_view text) override { return write_stdout(text); }
};

class StringWriter final : public TextWriter {
 public:
  Result<void, storage::IoError> write(std::string_view text) override {
    text_ += text;
    return {};
  }
  const std::string& text() const noexcept { return text_; }
  std::string take() { return std::exchange(text_, std::string()); }

 private:
  std::string text_;
};

// A writer over an open descriptor (the `.output` file of `.dump`).
class FdWriter final : public TextWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void, storage::IoError> write(std::string_view text) override;

 private:
  int fd_;
};

}  // namespace viduvurar::cli
