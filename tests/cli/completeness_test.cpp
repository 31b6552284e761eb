#include <gtest/gtest.h>

#include "cli/completeness.hpp"
#include "cli/statement.hpp"

namespace viduvurar::cli {
namespace {

struct Case {
  const char* text;
  bool complete;      // is_statement_complete
  bool valid;         // validate_input
};

TEST(Completeness, OneRuleForLoopsAndEditor) {
  const Case cases[] = {
      {"", false, true},
      {"   \n\t ", false, true},
      {"SELECT 1;", true, true},
      {"SELECT 1;   \n", true, true},
      {"SELECT 1", false, false},
      {"SELECT ';'", false, false},                 // the only semicolon is inside quotes
      {"SELECT ';';", true, true},
      {"SELECT 'it''s';", true, true},              // a doubled quote balances
      {"INSERT INTO p VALUES ('C:\\');", true, true},  // a backslash is ordinary
      {"SELECT 'a\\'b';", false, false},            // so the quote after it closes, and the next opens
      {"SELECT \"a;b\";", true, true},
      {"SELECT \"it's\";", true, true},             // a single quote inside a quoted name
      {"SELECT 'say \"hi\"';", true, true},
      {"SELECT 1; -- done", false, false},          // comments are not recognised
      {"SELECT 1; SELECT 2;", true, true},
      {".tables", false, true},                     // a dot-command is complete for the editor
      {"  .help", false, true},
      {"SELECT 'x\n\ny';", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_statement_complete(c.text), c.complete) << c.text;
    EXPECT_EQ(validate_input(c.text), c.valid) << c.text;
  }
}

TEST(Completeness, PendingLinesJoinWithLineFeeds) {
  PendingStatement p;
  EXPECT_FALSE(p.add("DELETE FROM u -- the first"));
  EXPECT_TRUE(p.add("WHERE a = 1;"));
  EXPECT_EQ(p.take(), "DELETE FROM u -- the first\nWHERE a = 1;");
  EXPECT_TRUE(p.empty());

  EXPECT_FALSE(p.add("INSERT INTO t VALUES ('one"));
  EXPECT_FALSE(p.add(""));
  EXPECT_TRUE(p.add("three');"));
  EXPECT_EQ(p.take(), "INSERT INTO t VALUES ('one\n\nthree');");

  // A string holding a semicolon, then a line that opens a string and ends
  // with a semicolon inside it: still incomplete.
  EXPECT_FALSE(p.add("SELECT 'a;' ||"));
  EXPECT_FALSE(p.add("'b;"));
  EXPECT_TRUE(p.add("';"));
  EXPECT_EQ(p.take(), "SELECT 'a;' ||\n'b;\n';");
}

}  // namespace
}  // namespace viduvurar::cli
