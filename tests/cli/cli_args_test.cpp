/*
 * Checks two separate command-line parsers, one for the shell and one for the MCP server. The
 * shell parser expects the program name first and yields either the parsed fields or an exit with
 * text, code and output stream. The MCP parser takes the bare arguments and yields either a
 * configuration or one error message. They also differ in syntax: the shell accepts "--name=value"
 * and will not take a following option as a value, while the MCP parser refuses the "=" form and
 * takes the next word whatever it looks like.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_args.hpp"
#include "mcp/cli_args.hpp"

namespace viduvurar::cli {
namespace {

// Adds the program name that parse_cli expects in front, so tests list just what a user would
// type. The vector is taken by value, so the insertion touches only the copy.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/viduvurar");
  return parse_cli(args);
}

// Only the first "=" separates name from value, so "--passphrase=p=q" yields "p=q". A lone "-"
// counts as a value, and the two bare words become the database and the SQL in that order.
TEST(ShellCommandLine, FieldsAndDefaults) {
  auto r = parse({"db.file", "SELECT 1", "--create", "--passphrase=p=q", "--mode", "csv", "--header", "off",
                  "--null-value", "-", "--no-color", "--init", "i.sql", "--cmd=.tables"});
  // Must come before std::get, which throws when the variant holds the other alternative.
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.database, "db.file");
  EXPECT_EQ(c.sql, "SELECT 1");
  EXPECT_TRUE(c.create);
  EXPECT_EQ(c.passphrase, "p=q");
  EXPECT_EQ(c.mode, "csv");
  EXPECT_EQ(c.header, "off");
  EXPECT_EQ(c.null_value, "-");
  EXPECT_TRUE(c.no_color);
  EXPECT_EQ(c.init, "i.sql");
  EXPECT_EQ(c.cmd, ".tables");

  auto d = std::get<Cli>(parse({}));
  EXPECT_FALSE(d.database);
  EXPECT_EQ(d.mode, "box");
  EXPECT_EQ(d.header, "on");
  EXPECT_EQ(d.null_value, "NULL");
  EXPECT_FALSE(d.create);
  // Unset here, whereas "--passphrase=" below yields a present but empty string; callers can tell
  // the two apart.
  EXPECT_FALSE(d.passphrase);

  // An empty value is a value; "--" ends the options.
  auto e = std::get<Cli>(parse({"--passphrase=", "--", "--create"}));
  EXPECT_EQ(e.passphrase, "");
  EXPECT_EQ(e.database, "--create");
  EXPECT_FALSE(e.create);
}

// The version flag ends parsing at once, so the unknown option after it is never reported.
TEST(ShellCommandLine, HelpAndVersion) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = std::get<CliExit>(parse({flag, "--bogus"}));
    EXPECT_EQ(r.text, "reduvez 2.7.0\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.to_stderr);
  }
  auto h = std::get<CliExit>(parse({"-h"}));
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.text.find("Usage: viduvurar [OPTIONS] [DATABASE] [SQL]"), std::string::npos);
  // The defaults printed in the help have to agree with those that parse({}) returns above.
  EXPECT_NE(h.text.find("Output mode: box, table, csv, json, line [default: box]"), std::string::npos);
  EXPECT_NE(h.text.find("NULL display string [default: NULL]"), std::string::npos);
}

// At most two bare words are allowed, so "c" is the one refused. Repeating an option is an error
// even for a flag, and a flag refuses any attached value.
TEST(ShellCommandLine, ErrorsAreReportedWithCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unexpected argument '--bogus' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"a", "b", "c"}, "unexpected argument 'c' found"},
      {{"--mode", "box", "--mode", "csv"}, "the argument '--mode <MODE>' cannot be used multiple times"},
      {{"--create", "--create"}, "the argument '--create' cannot be used multiple times"},
      {{"db", "--mode"}, "a value is required for '--mode <MODE>' but none was supplied"},
      {{"--passphrase", "--create"}, "a value is required for '--passphrase <PASSPHRASE>' but none was supplied"},
      {{"--create=yes"}, "unexpected value 'yes' for '--create' found; no more were expected"},
      {{"--help=1"}, "unexpected value '1' for '--help' found; no more were expected"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << c.message;
    const CliExit& e = std::get<CliExit>(r);
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(e.to_stderr);
    // The table holds only the part that varies; the prefix and the usage text are the same for
    // every error.
    EXPECT_EQ(e.text, "error: " + c.message +
                          "\n\nUsage: viduvurar [OPTIONS] [DATABASE] [SQL]\n\nFor more information, try '--help'.\n");
  }
}

}  // namespace
}  // namespace viduvurar::cli

namespace viduvurar::mcp {
namespace {

// "--db" swallows "--region" as its value, so the later "--region notes" is the first real use of
// that option. The embedder name is trimmed, and a leading plus sign is accepted in the limit.
TEST(McpCommandLine, Parses) {
  const std::vector<std::string> args = {"--db", "--region", "--embedder", " mock ", "--tool-rate-limit", "+60",
                                         "--region-mode", "plaintext", "--allow-protected-memory-erasure",
                                         "--region", "notes"};
  auto r = parse_mcp_args(args);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->db, "--region");
  EXPECT_EQ(r->embedder, "mock");
  EXPECT_EQ(r->region, "notes");
  EXPECT_EQ(r->tool_rate_limit, 60u);
  EXPECT_FALSE(r->region_encrypted);
  EXPECT_TRUE(r->allow_protected_memory_erasure);

  auto d = parse_mcp_args(std::vector<std::string>{"--db", "x", "--embedder", "mock"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->region, "default");
  EXPECT_EQ(d->tool_rate_limit, 120u);
  EXPECT_TRUE(d->region_encrypted);
}

// Errors found while scanning come before the checks for required options: "--db x pull" complains
// about "pull", not about the absent embedder. With no arguments at all, the database is reported
// first. The limit 4294967296 is 2^32, one more than 32 bits can hold.
TEST(McpCommandLine, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "--db <path> is required"},
      {{"--embedder", "mock"}, "--db <path> is required"},
      {{"--db", "x"},
       "--embedder <name> is required; choose a semantic model or pass --embedder mock explicitly for keyword-only "
       "recall"},
      {{"--db", "x", "--embedder", " \t"}, "--embedder needs a non-empty name"},
      {{"--db=x"}, "unknown argument: --db=x"},
      {{"--db", "x", "pull"}, "unknown argument: pull"},
      {{"--db"}, "--db needs a path"},
      {{"--region"}, "--region needs a name"},
      {{"--embedder"}, "--embedder needs a name"},
      {{"--region-mode"}, "--region-mode must be encrypted|plaintext, got (nothing)"},
      {{"--region-mode", "Encrypted"}, "--region-mode must be encrypted|plaintext, got Encrypted"},
      {{"--tool-rate-limit"}, "--tool-rate-limit needs calls per minute"},
      {{"--tool-rate-limit", "0"}, "--tool-rate-limit must be a positive integer"},
      {{"--tool-rate-limit", "-5"}, "--tool-rate-limit must be a positive integer"},
      {{"--tool-rate-limit", "+"}, "--tool-rate-limit must be a positive integer"},
      {{"--tool-rate-limit", ""}, "--tool-rate-limit must be a positive integer"},
      {{"--tool-rate-limit", "1.5"}, "--tool-rate-limit must be a positive integer"},
      {{"--tool-rate-limit", "4294967296"}, "--tool-rate-limit must be a positive integer"},
      {{"--bogus", "--db"}, "unknown argument: --bogus"},
  };
  for (const Case& c : cases) {
    auto r = parse_mcp_args(c.args);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // 2^32-1 is the largest limit accepted. The name "m" passes too, so the parser does not check
  // embedder names against a list.
  auto max = parse_mcp_args(std::vector<std::string>{"--db", "x", "--embedder", "m", "--tool-rate-limit", "4294967295"});
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->tool_rate_limit, 4294967295u);
  // The refused options name themselves.
  for (const char* option : {"pull", "--model-dir", "--reranker", "--reranker-dir", "--models-dir"}) {
    // Neither required option is given, so finding the option's name in the error shows that it
    // was refused during the scan.
    auto r = parse_mcp_args(std::vector<std::string>{option, "x"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(option), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace viduvurar::mcp
