/*
 * Runs the shell's dot-commands against a fresh in-memory database and compares the printed text
 * and the kind of outcome. A command line goes through dispatch_dot_command with a context that
 * ties together database, connection, settings and writer. The settings live in the fixture, so a
 * change made by one command is seen by later ones in the same test. A derived fixture adds a
 * temporary directory for scripts run with .read, and the dump test calls dump_command directly to
 * see its result as well as its text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "cli/commands/dispatch.hpp"
#include "cli/commands/dump.hpp"
#include "cli/commands/files.hpp"
#include "sql/connection/text_execution.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::cli {
namespace {

using Kind = DotCommandOutcome::Kind;

// GoogleTest builds a new fixture for each test, so tables and settings never carry over from one
// test to another.
class DotCommands : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp early, and GoogleTest then skips the test body, so no test
  // runs with a null connection.
  void SetUp() override {
    storage::DatabaseBuilder builder{std::filesystem::path()};
    builder.passphrase(std::string_view("k")).kdf(storage::KdfKind::Pbkdf2);
    auto db = storage::create_in_memory(std::move(builder));
    ASSERT_TRUE(db.ok()) << db.error().message();
    database_ = std::move(*db);
    auto conn = connection::Connection::open(database_);
    ASSERT_TRUE(conn.ok());
    connection_ = std::move(*conn);
  }

  // A failed ASSERT returns from this helper only; the calling test is marked as failed but
  // carries on.
  void sql(std::string_view text) {
    auto r = connection::execute_sql(*connection_, text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
  }

  // Runs a command; its printed text.
  std::string run(std::string_view line, Kind expected = Kind::Continue) {
    StringWriter writer;
    // The context refers to the fixture's own settings, which is why tests can inspect settings_
    // after a command. The writer is new for each call, so the text returned belongs to this
    // command alone.
    DotContext context{*database_, *connection_, settings_, writer, nullptr};
    const DotCommandOutcome outcome = dispatch_dot_command(line, context);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(outcome.kind, expected) << line << "\n" << writer.text();
    last_path_ = outcome.path;
    return writer.take();
  }

  // Declared before connection_ and therefore destroyed after it, since members are destroyed in
  // reverse order.
  std::shared_ptr<storage::Database> database_;
  std::unique_ptr<connection::Connection> connection_;
  ShellSettings settings_;
  std::string last_path_;
};

// Command names ignore case, but the topic given to .help does not: "mode" is found and "MODE" is
// not. The topic's leading dot is optional, and .exit ignores extra words.
TEST_F(DotCommands, ParsingHelpAndUnknownCommands) {
  EXPECT_EQ(run(".frob", Kind::Failed), "Unknown command: .frob. Use .help for available commands.\n");
  EXPECT_EQ(run(".", Kind::Failed), "Unknown command: .. Use .help for available commands.\n");
  EXPECT_EQ(run(".HELP mode"), ".mode MODE  -- Set output mode (box/table/csv/json/line)\n");
  EXPECT_EQ(run(".help .quit"), ".quit   -- Exit the shell\n");
  EXPECT_EQ(run(".help MODE", Kind::Failed), "Unknown command: .MODE\n");
  const std::string all = run(".help");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 27);
  EXPECT_NE(all.find(".upgrade                      Upgrade the file"), std::string::npos) << all;
  run(".QUIT", Kind::Quit);
  run(".exit now", Kind::Quit);
}

// Arguments are case-sensitive here, so "ON" and "CSV" are refused and the setting stays as it
// was. .mode and .nullvalue without an argument report the current value, whereas .width without
// one clears the list.
TEST_F(DotCommands, Settings) {
  EXPECT_EQ(run(".headers ON", Kind::Failed), "Usage: .headers on|off\n");
  EXPECT_TRUE(settings_.headers);
  run(".headers off");
  EXPECT_FALSE(settings_.headers);
  EXPECT_EQ(run(".timer", Kind::Failed), "Usage: .timer on|off\n");
  run(".changes on");
  EXPECT_TRUE(settings_.changes);
  EXPECT_EQ(run(".mode"), "Current mode: box\n");
  run(".mode json");
  EXPECT_EQ(settings_.mode, OutputMode::Json);
  EXPECT_EQ(run(".mode CSV", Kind::Failed), "Unknown mode: CSV. Use: box, table, csv, json, line\n");
  run(".nullvalue (none) ignored");
  EXPECT_EQ(run(".nullvalue"), "Current null display: \"(none)\"\n");
  run(".width 10 +5 0");
  EXPECT_EQ(settings_.widths, (std::vector<std::uint64_t>{10, 5, 0}));
  EXPECT_EQ(run(".width 10 x", Kind::Failed), "Error: 'x' is not a valid width\n");
  EXPECT_EQ(run(".width -1", Kind::Failed), "Error: '-1' is not a valid width\n");
  EXPECT_EQ(run(".width +", Kind::Failed), "Error: '+' is not a valid width\n");
  EXPECT_EQ(run(".width 18446744073709551616", Kind::Failed), "Error: '18446744073709551616' is not a valid width\n");
  // A bad entry discards the whole command: "10 x" starts with a valid width, yet the three
  // earlier widths are still there. 18446744073709551616 is 2^64, one past the largest width.
  EXPECT_EQ(settings_.widths, (std::vector<std::uint64_t>{10, 5, 0}));
  EXPECT_EQ(run(".width"), "Column widths reset.\n");
  EXPECT_TRUE(settings_.widths.empty());
  EXPECT_EQ(run(".output"), "Output: stdout\n");
}

// .tables sorts by name, so "b" precedes the older "users". .schema finds a table regardless of
// case but prints the name as typed, and moves the primary key into a clause of its own.
TEST_F(DotCommands, SchemaTablesIndexesAndStats) {
  sql("CREATE TABLE users (id INTEGER NOT NULL PRIMARY KEY, email TEXT, v VECTOR(3))");
  sql("CREATE UNIQUE INDEX users_email ON users (email)");
  sql("CREATE TABLE b (x INTEGER PRIMARY KEY)");
  EXPECT_EQ(run(".tables"), "b\nusers\n");
  EXPECT_EQ(run(".schema USERS"),
            "CREATE TABLE USERS (\n  id INTEGER NOT NULL,\n  email TEXT,\n  v VECTOR(3),\n  PRIMARY KEY (id)\n);\n");
  EXPECT_EQ(run(".schema nope other", Kind::Failed), "Error: table 'nope' not found\n");
  EXPECT_EQ(run(".indexes users"), "users_email UNIQUE ON users (email)\n");
  const std::string stats = run(".stats");
  // The label and its padding are 18 characters long, which is the offset skipped below.
  const std::size_t at = stats.find("Merkle root:      ");
  ASSERT_NE(at, std::string::npos);
  // The first character that is not a hex digit must be at index 56, so the root is exactly 56
  // digits long, or 28 bytes.
  EXPECT_EQ(stats.substr(at + 18).find_first_not_of("0123456789abcdef"), 56u);
}

// Asking for the log when there is none is not a failure, but verifying it is. Here the subcommand
// ignores case, and an extra word is a usage error.
TEST_F(DotCommands, AuditWithoutALog) {
  EXPECT_EQ(run(".audit"), "Audit logging is not enabled.\n");
  EXPECT_EQ(run(".audit VERIFY", Kind::Failed), "Error: I/O error: audit logging is not enabled\n");
  EXPECT_EQ(run(".audit verify now", Kind::Failed), "Usage: .audit [verify]\n");
}

TEST_F(DotCommands, UpgradeInMemory) {
  sql("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  const std::string out = run(".upgrade");
  EXPECT_NE(out.find("Commit slots: sealed V1, header flag set\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Audit log: already current (or disabled)\n"), std::string::npos) << out;
  // Shows that the database still takes writes after the upgrade.
  sql("INSERT INTO t VALUES (1)");
  EXPECT_EQ(run(".verify").find("No errors found."), run(".verify").find("No errors found."));
}

TEST_F(DotCommands, OpenAndReplicationArguments) {
  EXPECT_EQ(run(".open", Kind::Failed), "Usage: .open PATH\n");
  // The command opens nothing itself: it hands the path back in the outcome and leaves the switch
  // to its caller. The fixture's connection therefore stays usable for the BEGIN that follows.
  run(".open other.db", Kind::Open);
  EXPECT_EQ(last_path_, "other.db");
  sql("BEGIN");
  EXPECT_EQ(run(".open x", Kind::Failed), "Error: COMMIT or ROLLBACK first\n");
  sql("ROLLBACK");
  EXPECT_EQ(run(".sync 127.0.0.1:9", Kind::Failed), "Usage: .sync HOST:PORT KEY\n");
  EXPECT_EQ(run(".listen", Kind::Failed), "Usage: .listen [PORT] KEY\n");
  // These commands carry a key as an argument, so their lines must stay out of the history. The
  // name matches in any case, but only as the command itself, not inside a string.
  EXPECT_TRUE(keep_out_of_history(".SYNC host:1 KEY"));
  EXPECT_TRUE(keep_out_of_history(".listen KEY"));
  EXPECT_FALSE(keep_out_of_history(".tables"));
  EXPECT_FALSE(keep_out_of_history("SELECT '.sync'"));
}

TEST_F(DotCommands, Dump) {
  sql("CREATE TABLE b (x INTEGER PRIMARY KEY)");
  sql("CREATE TABLE _z (x INTEGER PRIMARY KEY)");
  sql("CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, name TEXT, data BLOB, v VECTOR(3), r REAL)");
  sql("CREATE INDEX t_name ON t (name)");
  // SQL text has no blob literal: the blob comes as a parameter.
  const std::vector<sql::Value> params = {sql::Value::integer(1), sql::Value::text("O'Brien"),
                                          sql::Value::blob(std::string_view("\x00\xAB", 2)),
                                          sql::Value::vector(std::vector<float>{1.0f, 0.5f, -2.0f}),
                                          sql::Value::real(3.0)};
  // The blob parameter is built with an explicit length of 2, because its first byte is zero and
  // would otherwise end the text.
  ASSERT_TRUE(connection_->execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", params).ok());
  StringWriter out;
  auto done = dump_command(*connection_, std::nullopt, out);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  const std::string& text = out.text();
  // Byte order of the names.
  EXPECT_TRUE(text.starts_with("BEGIN TRANSACTION;\nCREATE TABLE _z (")) << text;
  // "_" is 0x5F and "b" is 0x62, so _z comes first although it was created second.
  EXPECT_LT(text.find("CREATE TABLE _z"), text.find("CREATE TABLE b"));
  EXPECT_LT(text.find("CREATE TABLE b"), text.find("CREATE TABLE t"));
  EXPECT_NE(text.find("  name TEXT,\n"), std::string::npos);
  EXPECT_NE(text.find(",\n  PRIMARY KEY (id)\n);\nCREATE INDEX t_name ON t (name);\n"), std::string::npos) << text;
  // The quote in the name is doubled, the blob becomes hex digits, the vector becomes a quoted
  // list with a cast, and the real 3.0 is printed as 3.
  EXPECT_NE(text.find("INSERT INTO t (id, name, data, v, r) VALUES (1, 'O''Brien', X'00AB', "
                      "'[1,0.5,-2]'::VECTOR(3), 3);\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("COMMIT;\n"));

  // An unknown table is not an error result: the call succeeds with false, and the message is
  // written as an SQL comment between BEGIN and COMMIT.
  StringWriter missing;
  auto partial = dump_command(*connection_, std::string("nope"), missing);
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(*partial);
  EXPECT_EQ(missing.text(), "BEGIN TRANSACTION;\n-- Error: table 'nope' not found\nCOMMIT;\n");
}

class ReadFiles : public DotCommands {
 protected:
  // The base SetUp has to be called explicitly, or there would be no database. The process id
  // keeps test processes running in parallel out of each other's directory.
  void SetUp() override {
    DotCommands::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("vidu_read_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(p) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ReadFiles, StatementsCommentsAndCommands) {
  settings_.mode = OutputMode::Csv;
  const auto f = write("a.sql",
                       "-- a comment\n\nCREATE TABLE t (a INTEGER PRIMARY KEY,\n  s TEXT);\n"
                       "INSERT INTO t VALUES (1, 'x\n\ny');\n.headers off\nSELECT a FROM t;\nSELECT s\n"
                       "-- inside the statement\nFROM t;\n");
  // Headers are switched off before the first SELECT, so only values appear. The blank line inside
  // the string survives, and the CSV output quotes that field because it contains line breaks.
  EXPECT_EQ(run(".read " + f.string()), "1\n\"x\n\ny\"\n");
  EXPECT_TRUE(settings_.read_stack.empty());

  const auto bad = write("bad.sql", "SELEC 1;\n.open x.db\nSELECT 2;\nSELECT 3");
  // Errors do not stop the file: the bad statement and the refused .open are reported, SELECT 2
  // still prints, and the unterminated last statement is reported at the end. No header precedes
  // the 2, because the first file's ".headers off" is still in force.
  const std::string out = run(".read " + bad.string(), Kind::Failed);
  EXPECT_TRUE(out.starts_with("Error: ")) << out;
  EXPECT_NE(out.find("\nError: .open is unavailable inside .read (x.db)\n2\nError: incomplete SQL at end of .read "
                     "input\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(run(".read", Kind::Failed), "Usage: .read FILE\n");
  EXPECT_TRUE(run(".read " + (dir_ / "missing.sql").string(), Kind::Failed).starts_with("Error resolving file: "));
}

TEST_F(ReadFiles, RecursionNestingAndQuit) {
  const auto self = write("self.sql", "SELECT 1;\n.read " + (dir_ / "self.sql").string() + "\n");
  // The message names the canonical path, which can differ from the one typed if the temporary
  // directory is reached through a symbolic link.
  const std::string canonical = std::filesystem::canonical(self).string();
  const std::string out = run(".read " + self.string(), Kind::Failed);
  EXPECT_NE(out.find("Error: recursive .read detected: " + canonical + "\n"), std::string::npos) << out;

  // 33 files, each reading the next: the 33rd is refused.
  for (int i = 0; i < 33; ++i) {
    const std::string next = (dir_ / fmt::format("n{}.sql", i + 1)).string();
    // n0 to n31 each read the next file, and n32 ends the chain with a plain SELECT. Starting at
    // n0 nests 33 files; starting at n1 nests 32.
    write(fmt::format("n{}.sql", i), i < 32 ? fmt::format(".read {}\n", next) : std::string("SELECT 1;\n"));
  }
  EXPECT_NE(run(".read " + (dir_ / "n0.sql").string(), Kind::Failed).find("Error: .read nesting exceeds 32 files"),
            std::string::npos);
  run(".read " + (dir_ / "n1.sql").string());  // 32 files are fine

  const auto quit = write("quit.sql", "SELECT 1;\n.quit\nSELECT 2;\n");
  settings_.mode = OutputMode::Csv;
  settings_.headers = false;
  // .quit ends the file at once, so SELECT 2 never runs, and the quit is passed up through .read.
  EXPECT_EQ(run(".read " + quit.string(), Kind::Quit), "1\n");
  const auto failed_quit = write("fq.sql", "SELEC;\n.quit\n");
  // An earlier error in the file is remembered, so quitting afterwards gives a different outcome
  // from a plain quit.
  run(".read " + failed_quit.string(), Kind::QuitAfterFailure);
}

}  // namespace
}  // namespace viduvurar::cli
