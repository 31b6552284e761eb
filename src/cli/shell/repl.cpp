/*
 * Drives the shell's two input loops, one over piped standard input and one over the line editor.
 * Both trim a line and look for a leading dot: a dot command goes to dispatch_dot_command and its
 * outcome steers the loop, while other text collects in a PendingStatement until it is complete
 * and then runs on the current connection. The interactive state lives in Repl, whose run() opens
 * a connection and hands over to read_lines(); a true result from there starts another round on
 * the database now held. connection_ is released before database_ wherever both are dropped.
 */
#include "cli/shell/repl.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cli/commands/dispatch.hpp"
#include "cli/editor/line_editor.hpp"
#include "cli/editor/passphrase_prompt.hpp"
#include "cli/output.hpp"
#include "cli/statement.hpp"
#include "sql/connection/text_execution.hpp"
#include "sql/types/text_util.hpp"
#include "storage/db/open.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::cli {

namespace {

using Kind = DotCommandOutcome::Kind;

constexpr std::string_view kPrompt = "reduvez> ";
constexpr std::string_view kTransactionPrompt = "reduvez*> ";
constexpr std::string_view kContinuationPrompt = "   ...> ";

// Lines of standard input, read in large pieces.
class StdinLines {
 public:
  // The next line without its line feed (and a carriage return before it);
  // none at the end; an error for a failed read or a line that is not UTF-8.
  Result<std::optional<std::string>, storage::IoError> next() {
    // Each pass searches only bytes not looked at before: scan_ is the buffer length at the last
    // miss, so a long line that arrives in many reads is not rescanned from its start. The end of
    // input takes one more pass, in which text without a final line feed is given out as the last
    // line.
    for (;;) {
      const std::size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) return take(nl, nl + 1);
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        return take(buf_.size(), buf_.size());
      }
      scan_ = buf_.size();
      char chunk[65536];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err{storage::IoError::from_errno(errno)};
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  // Copies out the first `end` bytes as the line and drops `next` bytes, one more when a line feed
  // follows: for "ab\r\n" the call is take(3, 4) and the result is "ab". scan_ goes back to 0
  // because the bytes that remain move to the front and may already hold further lines.
  Result<std::optional<std::string>, storage::IoError> take(std::size_t end, std::size_t next) {
    std::string line = buf_.substr(0, end);
    buf_.erase(0, next);
    scan_ = 0;
    // Checked on the whole line, since a single read may end in the middle of a multi-byte
    // character.
    if (!sql::is_valid_utf8(line)) {
      return Err{storage::IoError::make(storage::IoError::Kind::InvalidData, "stream did not contain valid UTF-8")};
    }
    if (line.ends_with('\r')) line.pop_back();
    return std::optional<std::string>(std::move(line));
  }

  std::string buf_;
  std::size_t scan_ = 0;
  bool eof_ = false;
};

std::string sql_error_text(const sql::SqlError& e) { return e.message(); }

}  // namespace

int run_piped_input(const std::shared_ptr<storage::Database>& database, ShellSettings& settings) {
  auto opened = connection::Connection::open(database);
  if (!opened.ok()) {
    print_error(fmt::format("Error: {}", sql_error_text(opened.error())));
    return 1;
  }
  std::unique_ptr<connection::Connection> conn = std::move(*opened);
  StdoutWriter out;
  bool failed = false;
  PendingStatement pending;
  StdinLines input;
  for (;;) {
    auto next = input.next();
    if (!next.ok()) {
      print_error(fmt::format("Error reading stdin: {}", next.error().message()));
      return 1;
    }
    if (!*next) break;
    const std::string& line = **next;
    const std::string_view trimmed = sql::trim_unicode_white_space(line);
    // Blank lines are dropped only between statements; inside one they may belong to a literal
    // that spans lines.
    if (trimmed.empty() && pending.empty()) continue;
    if (trimmed.starts_with('.')) {
      DotContext context{*database, *conn, settings, out, nullptr};
      const DotCommandOutcome outcome = dispatch_dot_command(trimmed, context);
      if (outcome.kind == Kind::Continue) continue;
      if (outcome.kind == Kind::Open) {
        print_error(fmt::format("Error: .open is unavailable in piped input ({})", outcome.path));
        failed = true;
        continue;
      }
      if (outcome.kind == Kind::Failed || outcome.kind == Kind::QuitAfterFailure) failed = true;
      if (outcome.kind == Kind::Quit || outcome.kind == Kind::QuitAfterFailure) break;
      continue;
    }
    // add() stores the line whether or not the statement is complete, and take() then empties the
    // buffer for the next statement.
    if (pending.add(line) && !run_statement(*conn, pending.take(), settings)) failed = true;
  }
  // Text that never became complete still runs here. take() trims it, so white space alone turns
  // into an empty string and is not run.
  const std::string rest = pending.take();
  if (!rest.empty() && !run_statement(*conn, rest, settings)) failed = true;
  return failed ? 1 : 0;
}

std::optional<std::filesystem::path> history_path() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      // pw_dir points into buf, so the text is copied out before buf goes out of scope.
      home = found->pw_dir;
    }
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / "Library" / "Application Support" / "reduvez" / "history";
}

// Rebuilds both lists from the connection's present schema, so names of dropped tables disappear.
// A column name shared by tables is kept once: a(id, x) and b(id, y) give id, x, y.
void refresh_completion_vocabulary(ShellHelper& helper, connection::Connection& connection) {
  helper.tables = connection.table_names();
  std::sort(helper.tables.begin(), helper.tables.end());
  helper.columns.clear();
  for (const std::string& t : helper.tables) {
    const std::optional<sql::TableSchema> schema = connection.table_schema(t);
    if (!schema) continue;
    for (const sql::ColumnDef& c : schema->columns) {
      if (std::find(helper.columns.begin(), helper.columns.end(), c.name) == helper.columns.end()) {
        helper.columns.push_back(c.name);
      }
    }
  }
  std::sort(helper.columns.begin(), helper.columns.end());
}

namespace {

// The interactive loop's state across `.open`.
class Repl {
 public:
  explicit Repl(ReplStart start)
      : database_(std::move(start.database)),
        path_(std::move(start.database_path)),
        passphrase_(std::move(start.passphrase)),
        settings_(std::move(start.settings)),
        init_(std::move(start.init)),
        cmd_(std::move(start.cmd)),
        editor_(helper_) {}

  void run() {
    // From here on keys typed ahead of a prompt wait as typed (LineEditor).
    editor_.hold_terminal();
    history_ = history_path();
    if (history_) {
      std::error_code ec;
      std::filesystem::create_directories(history_->parent_path(), ec);
      auto loaded = load_history_file(*history_);
      if (loaded.ok()) editor_.history().replace(std::move(*loaded));
    }
    // A round starts again after `.open` has replaced or reopened the database, so the completion
    // names are rebuilt and the start-up file and start-up command run once more on the new
    // connection.
    while (database_) {
      auto opened = connection::Connection::open(database_);
      if (!opened.ok()) {
        print_error(fmt::format("Error opening connection: {}", sql_error_text(opened.error())));
        break;
      }
      connection_ = std::move(*opened);
      refresh_completion_vocabulary(helper_, *connection_);
      run_init_file();
      run_start_command();
      if (!read_lines()) break;
    }
    connection_.reset();
    if (history_ && editor_.history().changed()) {
      [[maybe_unused]] auto saved = save_history_file(*history_, editor_.history().entries());
    }
    passphrase_.clear();
    database_.reset();
  }

 private:
  DotContext context(TextWriter& writer) {
    return DotContext{*database_, *connection_, settings_, writer, &passphrase_};
  }

  // Runs the start-up file line by line on the current connection. A statement that fails is
  // reported and the rest of the file still runs; a file that cannot be read or is not UTF-8 is
  // skipped without a message.
  void run_init_file() {
    if (!init_) return;
    auto bytes = storage::read_regular_file(*init_);
    if (!bytes.ok()) return;
    const std::string text(bytes->begin(), bytes->end());
    if (!sql::is_valid_utf8(text)) return;
    PendingStatement pending;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::string_view line = next_line(rest);
      const std::string_view trimmed = sql::trim_unicode_white_space(line);
      if (pending.empty() && (trimmed.empty() || trimmed.starts_with("--"))) continue;
      if (trimmed.starts_with('.')) {
        StringWriter buffer;
        DotContext c = context(buffer);
        dispatch_dot_command(trimmed, c);
        if (!buffer.text().empty()) {
          std::string shown;
          sql::append_utf8_lossy(shown, buffer.text());
          if (auto failed = write_output(settings_, shown)) {
            print_error(fmt::format("Error writing output: {}", failed->message()));
          }
        }
        continue;
      }
      if (!pending.add(line)) continue;
      const std::string statement = pending.take();
      if (statement.empty()) continue;
      // Called directly rather than through run_statement, so these statements print no run time
      // and their errors carry the plain label whatever the colour setting.
      auto rendered = execute_and_format(*connection_, statement, settings_);
      if (!rendered.ok()) {
        print_error(fmt::format("Error: {}", sql_error_text(rendered.error())));
      } else if (!rendered->empty()) {
        if (auto failed = write_output(settings_, *rendered)) {
          print_error(fmt::format("Error writing output: {}", failed->message()));
        }
      }
    }
  }

  void run_start_command() {
    if (!cmd_) return;
    const std::string_view trimmed = sql::trim_unicode_white_space(*cmd_);
    if (!trimmed.empty() && trimmed.front() == '.') {
      StdoutWriter out;
      DotContext c = context(out);
      dispatch_dot_command(trimmed, c);
      return;
    }
    // The text goes straight to the connection without a completeness check, so it is never held
    // back for more lines.
    run_statement(*connection_, trimmed, settings_);
  }

  // Reads and runs lines until the loop ends (false) or `.open` switched
  // databases (true: start again on the current one).
  bool read_lines() {
    PendingStatement pending;
    for (;;) {
      // Pending text outranks an open transaction, so a statement continued inside a transaction
      // shows the continuation prompt.
      const std::string_view prompt = !pending.empty()                ? kContinuationPrompt
                                      : connection_->in_transaction() ? kTransactionPrompt
                                                                      : kPrompt;
      ReadOutcome read = editor_.read_line(prompt);
      switch (read.status) {
        // An interrupt discards the half-typed statement and keeps the session; `continue` here
        // applies to the for loop around the switch.
        case ReadStatus::Interrupted: pending.clear(); continue;
        case ReadStatus::Eof: return false;
        case ReadStatus::Error: print_error(fmt::format("Error: {}", read.error)); return false;
        case ReadStatus::Line: break;
      }
      const std::string& line = read.line;
      const std::string_view trimmed = sql::trim_unicode_white_space(line);
      if (!keep_out_of_history(trimmed)) editor_.history().add(line);
      if (trimmed.empty() && pending.empty()) continue;
      if (pending.empty() && trimmed.starts_with('.')) {
        StdoutWriter out;
        DotContext c = context(out);
        const DotCommandOutcome outcome = dispatch_dot_command(trimmed, c);
        switch (outcome.kind) {
          case Kind::Continue:
          case Kind::Failed: refresh_completion_vocabulary(helper_, *connection_); continue;
          case Kind::Quit:
          case Kind::QuitAfterFailure: return false;
          case Kind::Open:
            // A true result means connection_ is gone, so this loop must be left at once; the
            // value returned tells run() whether a database remains to go on with.
            if (switch_database(outcome.path)) return database_ != nullptr;
            continue;
        }
      }
      if (!pending.add(line)) continue;
      run_statement(*connection_, pending.take(), settings_);
      refresh_completion_vocabulary(helper_, *connection_);
    }
  }

  static Result<std::shared_ptr<storage::Database>, storage::StorageError> open_file(const std::string& path,
                                                                                    const SecretBytes& passphrase) {
    storage::DatabaseBuilder builder{std::filesystem::path(path)};
    builder.passphrase(passphrase.span());
    return storage::open_database(std::move(builder));
  }

  // `.open`: false when the passphrase prompt failed (nothing changed);
  // true once databases were switched, or the loop must end (no database).
  bool switch_database(const std::string& path) {
    auto entered = prompt_passphrase("Enter passphrase: ");
    if (!entered.ok()) {
      print_error(fmt::format("Error: {}", entered.error().message()));
      return false;
    }
    SecretBytes fresh = std::move(*entered);
    // The old database is let go before the new one is opened, which is why a failed open has to
    // reopen it from path_ and passphrase_. From here on connection_ is null, so each way out
    // returns true; returning false would send read_lines() on to use the null pointer.
    connection_.reset();
    database_.reset();
    auto opened = open_file(path, fresh);
    if (opened.ok()) {
      // path_ and passphrase_ change only after a successful open, so they keep describing the
      // database to fall back on at the next `.open`.
      database_ = std::move(*opened);
      path_ = path;
      passphrase_ = std::move(fresh);
      return true;
    }
    print_error(fmt::format("Error opening {}: {}", path, opened.error().message()));
    fresh.clear();
    auto again = open_file(path_, passphrase_);
    if (again.ok()) {
      database_ = std::move(*again);
      return true;
    }
    print_error(fmt::format("Fatal: cannot reopen original database: {}", again.error().message()));
    // database_ stays null here, which read_lines() turns into the end of run().
    return true;
  }

  std::shared_ptr<storage::Database> database_;
  std::string path_;
  SecretBytes passphrase_;
  ShellSettings settings_;
  std::optional<std::string> init_;
  std::optional<std::string> cmd_;
  // Must stay declared above editor_, which is constructed from it; members are initialized in
  // declaration order.
  ShellHelper helper_;
  LineEditor editor_;
  std::optional<std::filesystem::path> history_;
  std::unique_ptr<connection::Connection> connection_;
};

}  // namespace

void run_repl(ReplStart start) {
  Repl repl(std::move(start));
  repl.run();
}

}  // namespace viduvurar::cli
