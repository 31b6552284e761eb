/*
 * Pins down where a SQL script is cut at semicolons, and how a trailing WITH NO DATA is taken off
 * CREATE MATERIALIZED VIEW statements. The splitter yields offset ranges, which a helper turns
 * back into text for comparison. The rewrite works on a whole script and returns the new text with
 * one flag per recognised statement, in order, so the removed clause can still be matched to its
 * statement.
 */
#include <gtest/gtest.h>

#include "sql/parser/script_splitter.hpp"

namespace viduvurar::sql::parser {
namespace {

std::vector<std::string> pieces(std::string_view script) {
  std::vector<std::string> out;
  // The range is half open and leaves out the semicolon, and substr wants a length, hence end
  // minus begin.
  for (const ScriptPiece& p : split_script(script)) out.emplace_back(script.substr(p.begin, p.end - p.begin));
  return out;
}

TEST(ScriptSplitter, SplitsOnlyOutsideQuotesCommentsAndBodies) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view script;
    V expected;
  } cases[] = {
      {"SELECT 1;;SELECT 2;", V{"SELECT 1", "SELECT 2"}},
      {"SELECT ';'; SELECT 2", V{"SELECT ';'", " SELECT 2"}},
      {"SELECT \"a;b\" FROM t", V{"SELECT \"a;b\" FROM t"}},
      {"SELECT 'it''s;'; x", V{"SELECT 'it''s;'", " x"}},
      // A backslash does not escape the quote: the semicolon after it splits.
      {"SELECT 'a\\'; SELECT 2", V{"SELECT 'a\\'", " SELECT 2"}},
      {"SELECT $$a;b$$; SELECT $body$ ; $body$", V{"SELECT $$a;b$$", " SELECT $body$ ; $body$"}},
      {"SELECT $1; SELECT 2", V{"SELECT $1", " SELECT 2"}},
      {"SELECT 1 /* ; */; SELECT 2 -- ;\n", V{"SELECT 1 /* ; */", " SELECT 2 -- ;\n"}},
      {"SELECT 1; -- trailing comment", V{"SELECT 1", " -- trailing comment"}},
      {"/*/ ; */ SELECT 1", V{"/*/ ; */ SELECT 1"}},
      {"  ;  ; \n", V{}},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; DELETE FROM v; END; SELECT 1",
       V{"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; DELETE FROM v; END", " SELECT 1"}},
      {"create or replace trigger tr after insert on t begin select case when 1 then 2 end; select 3; end; x",
       V{"create or replace trigger tr after insert on t begin select case when 1 then 2 end; select 3; end",
         " x"}},
      {"BEGIN; COMMIT", V{"BEGIN", " COMMIT"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.script), c.expected) << c.script;
}

TEST(ScriptSplitter, CommentOnlyPieceStillCountsAsText) {
  // Pieces are returned with comments; whether they hold a statement is the parser's call.
  EXPECT_EQ(pieces("-- only a comment").size(), 1u);
}

TEST(MatviewRewrite, RemovesTrailingWithNoData) {
  // A flag is true where the clause was removed and false where the view had none. Statements that
  // are not recognised, such as CREATE OR without REPLACE, add no flag and keep their text.
  // Whitespace before WITH goes with the clause, but whitespace after DATA stays.
  struct Case {
    std::string_view script, text;
    std::vector<bool> flags;
  } cases[] = {
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA",
       "CREATE MATERIALIZED VIEW mv AS SELECT 1",
       {true}},
      {"create materialized view mv as select 1 with   no   data  \n",
       "create materialized view mv as select 1  \n",
       {true}},
      {"CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH DATA",
       "CREATE MATERIALIZED VIEW mv AS SELECT 1 WITH DATA",
       {false}},
      {"/* c */ CREATE TEMP MATERIALIZED VIEW mv AS SELECT 1 WITH NO DATA; SELECT 1",
       "/* c */ CREATE TEMP MATERIALIZED VIEW mv AS SELECT 1; SELECT 1",
       {true}},
      {"CREATE OR REPLACE MATERIALIZED VIEW a AS SELECT 1; CREATE MATERIALIZED VIEW b AS SELECT 2 WITH NO "
       "DATA",
       "CREATE OR REPLACE MATERIALIZED VIEW a AS SELECT 1; CREATE MATERIALIZED VIEW b AS SELECT 2",
       {false, true}},
      {"CREATE OR MATERIALIZED VIEW a AS SELECT 1 WITH NO DATA",
       "CREATE OR MATERIALIZED VIEW a AS SELECT 1 WITH NO DATA",
       {}},
      {"CREATE VIEW v AS SELECT 1 WITH NO DATA", "CREATE VIEW v AS SELECT 1 WITH NO DATA", {}},
      {"CREATE MATERIALIZED VIEW mv AS SELECT 'WITH NO DATA'",
       "CREATE MATERIALIZED VIEW mv AS SELECT 'WITH NO DATA'",
       {false}},
  };
  for (const auto& c : cases) {
    MatviewRewrite r = rewrite_matview_syntax(c.script);
    EXPECT_EQ(r.text, c.text) << c.script;
    EXPECT_EQ(r.no_data_flags, c.flags) << c.script;
  }
}

}  // namespace
}  // namespace viduvurar::sql::parser
