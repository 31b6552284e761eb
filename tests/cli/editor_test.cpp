/*
 * Drives the shell's line editor from raw terminal bytes and checks what comes out: decoded keys,
 * the edited line, the screen output and the action that ended the edit. Two helpers carry most
 * tests: one turns bytes into keys, the other passes keys to a fresh editing core and collects its
 * output after each one. Syntax colouring, completion, history and text width are also called
 * directly, without the editor. The passphrase reader is fed through a pipe and the history file
 * goes through a temporary directory, so no terminal is needed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/editor/edit_core.hpp"
#include "cli/editor/history.hpp"
#include "cli/editor/keys.hpp"
#include "cli/editor/passphrase_prompt.hpp"
#include "cli/editor/text_width.hpp"
#include "cli/helper.hpp"

namespace viduvurar::cli {
namespace {

// The flush at the end matters for a trailing ESC: the decoder holds it back as the possible start
// of a sequence, and only flush() turns it into an Esc key.
std::vector<Key> decode(std::string_view bytes) {
  KeyDecoder d;
  std::vector<Key> keys;
  for (char c : bytes) {
    if (auto k = d.feed(static_cast<unsigned char>(c))) keys.push_back(*k);
  }
  if (auto k = d.flush()) keys.push_back(*k);
  return keys;
}

TEST(KeyDecoder, Sequences) {
  EXPECT_EQ(decode("a\x01\r\t\x7f"),
            (std::vector<Key>{Key::character('a'), Key::control('a'), Key::of(KeyCode::Enter), Key::of(KeyCode::Tab),
                              Key::of(KeyCode::Backspace)}));
  // Home arrives here in the ESC O form and End in the ESC [ form. In the last sequence the
  // parameter 5 marks Ctrl, which shows up as the true flag on Right.
  EXPECT_EQ(decode("\x1b[A\x1b[B\x1b[C\x1b[D\x1bOH\x1b[F\x1b[3~\x1b[1;5C"),
            (std::vector<Key>{Key::of(KeyCode::Up), Key::of(KeyCode::Down), Key::of(KeyCode::Right),
                              Key::of(KeyCode::Left), Key::of(KeyCode::Home), Key::of(KeyCode::End),
                              Key::of(KeyCode::Delete), Key::of(KeyCode::Right, true)}));
  // The literal is split because "\x1bb" would be read as one longer hex escape. ESC directly
  // before a letter gives that letter with its Alt flag, while the last ESC has nothing after it
  // and comes from flush().
  EXPECT_EQ(decode("\x1b" "b" "\x1b"), (std::vector<Key>{Key::character('b', true), Key::of(KeyCode::Esc)}));
  EXPECT_EQ(decode("é日"), (std::vector<Key>{Key::character(U'é'), Key::character(U'日')}));
  EXPECT_EQ(decode("\xC3x"), (std::vector<Key>{Key::character('x')}));  // a broken character is dropped
}

struct Fed {
  EditAction action = EditAction::None;
  std::string line;
  std::string output;
};

// Feeds bytes to a fresh editor until a key ends the edit.
Fed feed(std::string_view bytes, const History& history, const EditorHelper& helper, std::size_t columns = 80,
         std::string prompt = "> ") {
  // The core keeps a reference-style link to history and helper only for this call; the first
  // take_output() collects what construction drew, before any key is handled.
  EditCore core(helper, history, std::move(prompt), columns);
  Fed fed;
  fed.output = core.take_output();
  // No flush follows this loop, unlike in decode(), so an ESC as the very last byte does not reach
  // the editor as a key.
  KeyDecoder d;
  for (char c : bytes) {
    auto key = d.feed(static_cast<unsigned char>(c));
    if (!key) continue;
    fed.action = core.handle(*key);
    fed.output += core.take_output();
    // Suspend does not end the edit, so the loop goes on. When the bytes run out first, action is
    // simply what the last key returned.
    if (fed.action != EditAction::None && fed.action != EditAction::Suspend) break;
  }
  fed.line = core.line();
  return fed;
}

// Each row is typed into an empty line and ends with Enter, so the expected text also shows where
// the cursor stood. For Ctrl-U then yank: "abc" is cut, "xyz" typed, and the cut text goes in at
// the cursor, giving "xyzabc". Literals are split where a following b or d would be taken as
// another hex digit.
TEST(EditCore, EditingKeys) {
  const History none;
  const EditorHelper plain;
  struct Case {
    const char* keys;
    const char* line;
  } cases[] = {
      {"abc\r", "abc"},
      {"abc\x7f\x7f" "d\r", "ad"},
      {"abc\x1b[D\x1b[DX\r", "aXbc"},                  // left twice, insert
      {"abc\x01X\x05Y\r", "XabcY"},                    // Ctrl-A, Ctrl-E
      {"one two\x17three\r", "one three"},             // Ctrl-W
      {"abc\x01\x0b\r", ""},                           // Ctrl-K from the start
      {"abc\x15xyz\x19\r", "xyzabc"},                  // Ctrl-U, then yank
      {"ab\x14\r", "ba"},                              // Ctrl-T at the end swaps the last two
      {"abc\x01\x1b[3~\r", "bc"},                      // Delete
      {"abc\x01\x04\r", "bc"},                         // Ctrl-D deletes under the cursor
      {"foo bar\x1b" "b\x1b" "d\r", "foo "},           // Alt-B then Alt-D
      {"日本語\x1b[D\x7f\r", "日語"},                  // characters, not bytes
      {"e\xCC\x81x\x1b[D\x7f\r", "x"},                 // a base and its combining mark go as one
      {"e\xCC\x81x\x1b[D\x1b[D\x7f\r", "e\xCC\x81x"},   // and the cursor steps over both
  };
  for (const Case& c : cases) {
    const Fed f = feed(c.keys, none, plain);
    EXPECT_EQ(f.action, EditAction::Accept) << c.keys;
    EXPECT_EQ(f.line, c.line) << c.keys;
  }
  // Ctrl-D means end of input only on an empty line; with text it deletes, as in the table above.
  // Suspend is seen here because it is the last action before the bytes run out.
  EXPECT_EQ(feed("ab\x03", none, plain).action, EditAction::Interrupt);
  EXPECT_EQ(feed("\x04", none, plain).action, EditAction::Eof);
  EXPECT_EQ(feed("\x1a", none, plain).action, EditAction::Suspend);
  // Ctrl-C leaves the line on screen with ^C and moves below it.
  EXPECT_TRUE(feed("ab\x03", none, plain).output.ends_with("^C\r\n"));
}

// Entries are added oldest first, so one step up reaches the DELETE and two steps reach "SELECT
// 42;".
TEST(EditCore, HistoryNavigationAndReverseSearch) {
  History h;
  h.add("SELECT 1;");
  h.add("SELECT 42;");
  h.add("DELETE FROM t;");
  const EditorHelper plain;
  EXPECT_EQ(feed("\x1b[A\r", h, plain).line, "DELETE FROM t;");
  EXPECT_EQ(feed("\x1b[A\x1b[A\r", h, plain).line, "SELECT 42;");
  EXPECT_EQ(feed("new\x1b[A\x1b[B\r", h, plain).line, "new");  // down comes back to the new line
  // Ctrl-P four times with three entries: the fourth press finds nothing older and leaves the line
  // alone.
  EXPECT_EQ(feed("\x10\x10\x10\x10\r", h, plain).line, "SELECT 1;");  // past the oldest stays there
  // Ctrl-R: the newest match, Ctrl-R again an older one, Enter takes it.
  EXPECT_EQ(feed("\x12SEL\r", h, plain).line, "SELECT 42;");
  EXPECT_EQ(feed("\x12SEL\x12\r", h, plain).line, "SELECT 1;");
  // Escape gives the line back; another key ends the search and edits the match.
  EXPECT_EQ(feed("x\x12SEL\x1b\x1b[C\r", h, plain).line, "x");
  // Ctrl-E ends the search on "SELECT 42;" and still does its own work of moving to the end, so
  // "!" is appended there.
  EXPECT_EQ(feed("\x12" "42\x05!\r", h, plain).line, "SELECT 42;!");
  // A search without a match changes its label but keeps showing the typed text, here "zz".
  const Fed searching = feed("\x12zz", h, plain);
  EXPECT_NE(searching.output.find("(failed reverse-i-search)`zz': "), std::string::npos);
}

TEST(EditCore, HintsCompletionAndHighlighting) {
  History h;
  h.add("SELECT 42;");
  ShellHelper helper;
  // "users" is both a table and a column, so the listing below also checks that a name found twice
  // is offered once.
  helper.tables = {"users"};
  helper.columns = {"user_id", "users"};

  const Fed hinted = feed("SEL", h, helper);
  // The hint is the rest of the matching history entry, drawn dim after the typed "SEL"; it is on
  // screen only and is not part of the line.
  EXPECT_NE(hinted.output.find("\x1b[2mECT 42;\x1b[0m"), std::string::npos);
  EXPECT_EQ(feed("SEL\x1b[C\r", h, helper).line, "SELECT 42;");  // right arrow at the end takes the hint
  EXPECT_EQ(feed("SEL\r", h, helper).line, "SEL");                // Enter does not
  // The completed keyword follows the case of what was typed.
  EXPECT_EQ(feed("sel\t\r", h, helper).line, "select");
  EXPECT_EQ(feed("select * from us\t\r", h, helper).line, "select * from user");  // common prefix of users, user_id
  // The first Tab extends "us" to "user", the second has nothing left to add and prints the
  // candidates. Names are padded to the longest, "user_id" with 7 cells, plus two blanks, hence
  // four blanks after "users".
  const Fed listed = feed("select us\t\t", h, helper);  // the common prefix, then the list
  EXPECT_NE(listed.output.find("users    user_id\r\n"), std::string::npos) << listed.output;
  EXPECT_EQ(feed(".hel\t\r", h, helper).line, ".help");
  EXPECT_EQ(feed(".he\t\r", h, helper).line, ".he");  // .help and .headers: nothing to add
  // A keyword is drawn bold blue.
  EXPECT_NE(feed("select 1", h, helper).output.find("\x1b[1m\x1b[34mselect\x1b[39m\x1b[0m"), std::string::npos);
}

// Row counting must include the prompt, because both the wrap and the later redraw are measured
// from the prompt's first cell.
TEST(EditCore, WrapsLongLinesAtTheTerminalWidth) {
  const History none;
  const EditorHelper plain;
  // 10 columns: prompt "> " and 18 characters end exactly at the edge, so the
  // cursor is moved to the next row explicitly.
  const Fed f = feed("abcdefghijklmnopqr", none, plain, 10);
  EXPECT_TRUE(f.output.ends_with("abcdefghijklmnopqr\r\n\r")) << f.output;
  // Redrawing goes back up to the prompt's row first.
  const Fed g = feed("abcdefghijklmnopqrs\x01", none, plain, 10);
  // Two prompt cells and 19 characters make 21, which takes three rows of 10. The cursor is two
  // rows below the prompt, so the redraw goes up 2, clears downwards and prints everything again.
  EXPECT_NE(g.output.find("\r\x1b[2A\x1b[J> abcdefghijklmnopqrs"), std::string::npos) << g.output;
}

// Colour codes are compared exactly, including the order in which bold and colour are switched on
// and off.
TEST(ShellHelper, Highlighting) {
  ShellHelper helper;
  EXPECT_EQ(helper.highlight(".tables"), "\x1b[1m\x1b[33m.tables\x1b[39m\x1b[0m");
  // A dot command is coloured only when the dot is the first character; one leading blank turns
  // that off.
  EXPECT_EQ(helper.highlight(" .help"), " .help");
  // The doubled quote in 'it''s' closes one string and opens the next, so the literal is coloured
  // as two adjacent pieces.
  EXPECT_EQ(helper.highlight("select count(*) from t where a = 'it''s' and b = 2.5"),
            "\x1b[1m\x1b[34mselect\x1b[39m\x1b[0m \x1b[1m\x1b[34mcount\x1b[39m\x1b[0m(*) "
            "\x1b[1m\x1b[34mfrom\x1b[39m\x1b[0m t \x1b[1m\x1b[34mwhere\x1b[39m\x1b[0m a = "
            "\x1b[32m'it'\x1b[39m\x1b[32m's'\x1b[39m \x1b[1m\x1b[34mand\x1b[39m\x1b[0m b = \x1b[36m2.5\x1b[39m");
  // The 1 in t1 belongs to a name and stays plain, the minus sign is outside the number, and a
  // keyword inside double quotes is still coloured.
  EXPECT_EQ(helper.highlight("t1 -5 \"select\""), "t1 -\x1b[36m5\x1b[39m \"\x1b[1m\x1b[34mselect\x1b[39m\x1b[0m\"");
  EXPECT_EQ(helper.highlight("'open"), "\x1b[32m'open\x1b[39m");
}

std::vector<std::string> replacements(const CompletionResult& r) {
  std::vector<std::string> out;
  for (const Completion& c : r.candidates) out.push_back(c.replacement);
  return out;
}

// The second argument of complete() is the cursor as a byte offset. Results are compared in order,
// since the order is what the user sees.
TEST(ShellHelper, Completion) {
  ShellHelper helper;
  helper.tables = {"users"};
  helper.columns = {"users", "usage"};
  EXPECT_EQ(replacements(helper.complete(".he", 3)), (std::vector<std::string>{".help", ".headers"}));
  EXPECT_EQ(replacements(helper.complete(".HEL", 4)), std::vector<std::string>{".help"});
  EXPECT_TRUE(helper.complete(".up", 3).candidates.empty());
  // Only the dot command itself is completed, not its argument.
  EXPECT_TRUE(helper.complete(".mode c", 7).candidates.empty());
  const CompletionResult sel = helper.complete("sel", 3);
  ASSERT_EQ(sel.candidates.size(), 1u);
  EXPECT_EQ(sel.candidates[0].display, "SELECT");
  EXPECT_EQ(sel.candidates[0].replacement, "select");
  // Keywords are completed in lower case for "sel" but in upper case for the mixed "Sel"; the
  // display form is upper case either way.
  EXPECT_EQ(replacements(helper.complete("Sel", 3)), std::vector<std::string>{"SELECT"});
  EXPECT_EQ(replacements(helper.complete("select in", 9)),
            (std::vector<std::string>{"insert", "into", "index", "integer", "in", "inner"}));
  const CompletionResult us = helper.complete("select us", 9);
  // start is the offset where the replaced word begins: "select " takes 7 bytes.
  EXPECT_EQ(us.start, 7u);
  EXPECT_EQ(replacements(us), (std::vector<std::string>{"users", "usage"}));
  // With no word before the cursor nothing is offered, rather than the whole list.
  EXPECT_TRUE(helper.complete("select ", 7).candidates.empty());
  EXPECT_TRUE(helper.complete("a = ", 4).candidates.empty());
}

TEST(History, RecordingRulesAndHints) {
  History h;
  EXPECT_FALSE(h.add(""));
  EXPECT_TRUE(h.add(" leading blank"));
  EXPECT_TRUE(h.add("a"));
  // Only a repeat of the newest entry is tried here, and it is refused.
  EXPECT_FALSE(h.add("a"));
  EXPECT_TRUE(h.changed());
  for (int i = 0; i < 120; ++i) h.add("line " + std::to_string(i));
  EXPECT_EQ(h.size(), History::kMaxEntries);
  EXPECT_EQ(h.entries().front(), "line 20");
  History hints;
  hints.add("SELECT 42;");
  hints.add("SELECT 1;");
  EXPECT_EQ(hints.hint("SELECT 4"), "2;");
  // The newest entry with the typed prefix wins. "SELECT" fits both, and "SELECT 1;" was added
  // last; a line equal to its entry leaves nothing to hint.
  EXPECT_EQ(hints.hint("SELECT"), " 1;");
  EXPECT_FALSE(hints.hint("SELECT 1;"));
  EXPECT_FALSE(hints.hint(""));
}

TEST(History, FileCodec) {
  // The last entry holds a backslash and the letter n, not a newline. Doubling backslashes keeps
  // it distinct from the escaped newline in "two\nlines".
  const std::vector<std::string> entries = {"SELECT 1;", "a\\b", "two\nlines", "tail\\n"};
  const std::string text = encode_history(entries);
  EXPECT_EQ(text, "#V2\nSELECT 1;\na\\\\b\ntwo\\nlines\ntail\\\\n\n");
  EXPECT_EQ(decode_history(text), entries);
  // Without the "#V2" first line, text is read as plain lines and blank ones are skipped.
  EXPECT_EQ(decode_history("old one\n\nold two\n"), (std::vector<std::string>{"old one", "old two"}));
  std::string many = "#V2\n";
  for (int i = 0; i < 150; ++i) many += std::to_string(i) + "\n";
  const auto kept = decode_history(many);
  ASSERT_EQ(kept.size(), 100u);
  // Of 0 to 149 the last 100 are kept, so 50 comes first.
  EXPECT_EQ(kept.front(), "50");
}

TEST(History, SavedFileIsPrivate) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vidu_history_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "history";
  {
    std::ofstream(file) << "#V2\nold entry that is long enough to be cut away\n";
  }
  ::chmod(file.c_str(), 0644);
  // Under mask 022 a file created with the usual 0666 would end up as 0644, so the 0600 expected
  // below has to come from the save itself. The old mask is put back because it applies to the
  // whole process.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(save_history_file(file, std::vector<std::string>{"x"}).ok());
  // Removing the file makes the second save create it anew; the mode and contents checked below
  // belong to that one.
  std::filesystem::remove(file);
  ASSERT_TRUE(save_history_file(file, std::vector<std::string>{"y"}).ok());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = load_history_file(file);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, std::vector<std::string>{"y"});
  std::filesystem::remove_all(dir);
}

// Arrow sequences must vanish whole, leaving no stray letters in the passphrase. Ctrl-W removes
// trailing blanks together with the word before them, and input that stops before a line end is an
// error, not a short passphrase.
TEST(PassphrasePrompt, EditingKeys) {
  struct Case {
    const char* bytes;
    const char* passphrase;  // null: an error
    bool interrupt;
  } cases[] = {
      {"secret\n", "secret", false},
      {"secret\r", "secret", false},
      {"ab\x7f" "c\n", "ac", false},
      {"\xC3\xA9x\x7f\x7f" "e\n", "e", false},  // a character is removed whole
      {"junk\x15ok\n", "ok", false},
      {"one two  \x17three\n", "one three", false},
      {"a\x1b[Ab\x1b[1;5Dc\n", "abc", false},
      {"a\x01\x04" "b\n", "ab", false},  // Ctrl-D after text is ignored
      {"\n", "", false},
      {"\x04", nullptr, false},
      {"abc", nullptr, false},
      {"ab\x03", nullptr, true},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string_view bytes(c.bytes);
    // The few bytes fit in the pipe's buffer, so writing before anyone reads does not block.
    // Closing the write end afterwards gives the reader an end of file instead of a wait.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    bool interrupt = false;
    auto r = read_passphrase_bytes(fds[0], interrupt);
    ::close(fds[0]);
    EXPECT_EQ(interrupt, c.interrupt) << c.bytes;
    // Both failures return an error; the interrupt flag and the message tell Ctrl-C from end of
    // input.
    if (c.passphrase == nullptr) {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_EQ(r.error().message(), c.interrupt ? "interrupted" : "unexpected end of file");
    } else {
      ASSERT_TRUE(r.ok()) << c.bytes;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), c.passphrase);
    }
  }
}

TEST(TextWidth, Characters) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("日本"), 4u);
  // The combining accent adds no cell, while the four-byte emoji takes two.
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);
  EXPECT_EQ(display_width("\xF0\x9F\x98\x80"), 2u);
  // Boundaries are byte offsets: "e" is one byte and its accent two, so the step forward lands on
  // 3 and the step back on 0.
  EXPECT_EQ(next_char_boundary("e\xCC\x81x", 0), 3u);
  EXPECT_EQ(prev_char_boundary("e\xCC\x81x", 3), 0u);
}

}  // namespace
}  // namespace viduvurar::cli
