/*
 * Runs the commands that deal with files and column widths. For .read, the path is resolved and
 * checked against the stack of files in progress, its text is loaded whole, and the lines are fed
 * to the dispatcher or gathered into statements; a dispatched .read comes back here, which is how
 * nesting works. The .output and .width commands change the shared settings after their checks
 * have passed, so a refused command leaves the old setting in place.
 */
#include "cli/commands/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "cli/statement.hpp"
#include "sql/types/text_util.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::cli {

namespace {

using Kind = DotCommandOutcome::Kind;

void files_say(TextWriter& writer, std::string_view text) { [[maybe_unused]] auto ignored = writer.line(text); }

// Results of a `.read` statement: the output file when one is set, else the writer.
bool write_read_output(const ShellSettings& settings, TextWriter& writer, std::string_view text) {
  std::string line(text);
  line += '\n';
  auto written = settings.output ? FdWriter(settings.output.get()).write(line) : writer.write(line);
  if (written.ok()) return true;
  // Reported to the writer, not to the output file that may have caused the failure.
  files_say(writer, fmt::format("Error writing output: {}", written.error().message()));
  return false;
}

Result<std::string, storage::IoError> read_text_file(const std::filesystem::path& path) {
  auto bytes = VIDU_TRY(storage::read_regular_file(path));
  std::string text(bytes.begin(), bytes.end());
  // Done before the UTF-8 check, so the raw bytes are wiped on the refusal path as well.
  secure_zero(bytes.data(), bytes.size());
  if (!sql::is_valid_utf8(text)) {
    return Err{storage::IoError::make(storage::IoError::Kind::InvalidData, "stream did not contain valid UTF-8")};
  }
  return text;
}

// Runs the lines of a file; the outcome of the command.
DotCommandOutcome run_lines(std::string_view text, DotContext& context) {
  // Remembers that some line failed; a failing statement or command does not stop the file, and
  // the final outcome tells of it.
  bool failed = false;
  PendingStatement pending;
  while (!text.empty()) {
    const std::string_view line = next_line(text);
    const std::string_view trimmed = sql::trim_unicode_white_space(line);
    if (pending.empty() && (trimmed.empty() || (trimmed.size() >= 2 && trimmed.starts_with("--")))) continue;
    if (trimmed.starts_with('.')) {
      const DotCommandOutcome outcome = dispatch_dot_command(trimmed, context);
      switch (outcome.kind) {
        case Kind::Continue: break;
        case Kind::Failed: failed = true; break;
        // The lines still to come run on this context's connection, so switching databases here is
        // refused and counts as a failure.
        case Kind::Open:
          files_say(context.writer, fmt::format("Error: .open is unavailable inside .read ({})", outcome.path));
          failed = true;
          break;
        // Ends the enclosing files too, as each passes the outcome up. A failure at an outer level
        // is added on the way: a plain Quit from a nested file becomes QuitAfterFailure there.
        case Kind::Quit: return DotCommandOutcome::of(failed ? Kind::QuitAfterFailure : Kind::Quit);
        case Kind::QuitAfterFailure: return DotCommandOutcome::of(Kind::QuitAfterFailure);
      }
      continue;
    }
    // Gets the line untrimmed, since its outer blanks may belong to a literal that spans lines;
    // false means more text is needed.
    if (!pending.add(line)) continue;
    const std::string statement = pending.take();
    const Stopwatch watch;
    auto rendered = execute_and_format(context.connection, statement, context.settings);
    if (!rendered.ok()) {
      files_say(context.writer, fmt::format("Error: {}", rendered.error().message()));
      failed = true;
      continue;
    }
    if (!rendered->empty() && !write_read_output(context.settings, context.writer, *rendered)) failed = true;
    // The watch is read after the results are written, so the time covers execution, formatting
    // and output.
    if (context.settings.timer &&
        !write_read_output(context.settings, context.writer, run_time_line(watch.seconds()))) {
      failed = true;
    }
  }
  if (!pending.empty() && !pending.take().empty()) {
    files_say(context.writer, "Error: incomplete SQL at end of .read input");
    failed = true;
  }
  return DotCommandOutcome::ok(!failed);
}

}  // namespace

DotCommandOutcome read_command(std::span<const std::string> args, DotContext& context) {
  if (args.empty()) {
    files_say(context.writer, "Usage: .read FILE");
    return DotCommandOutcome::of(Kind::Failed);
  }
  std::error_code ec;
  // Resolves links and relative parts, so two spellings of one path compare equal on the stack.
  // The file must exist for this to succeed.
  const std::filesystem::path path = std::filesystem::canonical(args[0], ec);
  if (ec) {
    files_say(context.writer, fmt::format("Error resolving file: {}", storage::IoError::from_errno(ec.value()).message()));
    return DotCommandOutcome::of(Kind::Failed);
  }
  auto& stack = context.settings.read_stack;
  if (std::find(stack.begin(), stack.end(), path) != stack.end()) {
    files_say(context.writer, fmt::format("Error: recursive .read detected: {}", path.native()));
    return DotCommandOutcome::of(Kind::Failed);
  }
  if (stack.size() >= kMaxReadNesting) {
    files_say(context.writer, fmt::format("Error: .read nesting exceeds {} files", kMaxReadNesting));
    return DotCommandOutcome::of(Kind::Failed);
  }
  auto text = read_text_file(path);
  if (!text.ok()) {
    files_say(context.writer, fmt::format("Error reading file: {}", text.error().message()));
    return DotCommandOutcome::of(Kind::Failed);
  }
  // Pushed once the text is loaded, so the early returns above need no pop.
  stack.push_back(path);
  const DotCommandOutcome outcome = run_lines(*text, context);
  stack.pop_back();
  return outcome;
}

bool output_command(std::span<const std::string> args, ShellSettings& settings, const storage::Database& database,
                    TextWriter& writer) {
  if (args.empty()) {
    settings.output.reset();
    settings.output_name.clear();
    files_say(writer, "Output: stdout");
    return true;
  }
  const std::string& name = args[0];
  auto refuse = [&](const std::string& why) {
    files_say(writer, fmt::format("Error opening output file: {}", why));
    return false;
  };
  // Opened without O_TRUNC, because the check against the database's own files needs the open
  // descriptor and must come before any content is lost.
  storage::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return refuse(storage::IoError::from_errno(errno).message());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(storage::IoError::from_errno(errno).message());
  if (const auto label = database.own_file_label(st.st_dev, st.st_ino)) {
    return refuse(fmt::format("{} is the open database's {}", name, *label));
  }
  // Pipes and terminals cannot be truncated, so this is limited to regular files.
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    return refuse(storage::IoError::from_errno(errno).message());
  }
  settings.output = std::move(fd);
  settings.output_name = name;
  files_say(writer, fmt::format("Output: {}", name));
  return true;
}

std::optional<std::uint64_t> parse_width(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a digit 5 passes and
    // gives 18446744073709551615, the largest value; a digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

bool width_command(std::span<const std::string> args, ShellSettings& settings, TextWriter& writer) {
  if (args.empty()) {
    settings.widths.clear();
    files_say(writer, "Column widths reset.");
    return true;
  }
  // Collected apart, so one bad word among several does not leave a half-changed list.
  std::vector<std::uint64_t> widths;
  for (const std::string& a : args) {
    const auto w = parse_width(a);
    if (!w) {
      files_say(writer, fmt::format("Error: '{}' is not a valid width", a));
      return false;
    }
    widths.push_back(*w);
  }
  settings.widths = std::move(widths);
  return true;
}

}  // namespace viduvurar::cli
