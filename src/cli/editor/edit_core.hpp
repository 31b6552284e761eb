// The line editor's state machine, without any I/O: it takes decoded keys,
// keeps the edited line, the cursor, the history position, the kill buffer,
// completion and reverse search, and produces the bytes (ANSI sequences)
// that bring the terminal up to date. The driver (line_editor.hpp) feeds it
// keys from the terminal and writes what it returns; tests feed it keys
// directly.
//
// Screen model: the prompt starts at column 0 of some row; the prompt, the
// line and the hint are drawn from there, wrapping at `columns` (a character
// that does not fit in the rest of a row moves to the next one). `cursor_row_`
// is the row, counted from the prompt's, where the terminal cursor stands
// after the last drawing. Every refresh returns to the prompt's row, clears
// to the end of the screen and draws everything again. Control characters of
// the line are drawn as "?" so that nothing they do can move the cursor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/editor/history.hpp"
#include "cli/editor/keys.hpp"

namespace viduvurar::cli {

struct Completion {
  std::string display;
  std::string replacement;
};

struct CompletionResult {
  std::size_t start = 0;  // byte offset where the replaced text begins
  std::vector<Completion> candidates;
};

// What the owner of the editor plugs in.
class EditorHelper {
 public:
  virtual ~EditorHelper() = default;
  // The line with colours added (escape sequences only: the visible text
  // must be the line itself).
  virtual std::string highlight(std::string_view line) const { return std::string(line); }
  // Candidates for the text before `cursor`.
  virtual CompletionResult complete(std::string_view line, std::size_t cursor) const {
    (void)line;
    return {cursor, {}};
  }
  // The grey text shown after the cursor; by default the history's hint
  // when the cursor stands at the end of the line.
  virtual std::optional<std::string> hint(std::string_view line, std::size_t cursor, const History& history) const {
    if (cursor != line.size()) return std::nullopt;
    return history.hint(line);
  }
};

enum class EditAction : std::uint8_t { None, Accept, Interrupt, Eof, Suspend };

class EditCore {
 public:
  EditCore(const EditorHelper& helper, const History& history, std::string prompt, std::size_t columns);

  // Applies one key. Accept, Interrupt and Eof end the edit (their final
  // drawing, which leaves the cursor at the start of the next row, is
  // already in the output); Suspend asks the driver to stop the process.
  EditAction handle(const Key& key);

  // A new terminal width (the window changed); the next output redraws.
  void set_columns(std::size_t columns);
  // Forget where the cursor is: the next output draws from column 0 of the
  // current row (after the process was stopped and resumed).
  void reset_screen();

  // The bytes to write now: anything queued by the keys handled since the
  // last call, then a redraw when the line or the screen changed.
  std::string take_output();

  const std::string& line() const noexcept { return line_; }
  std::size_t cursor() const noexcept { return cursor_; }

 private:
  struct ScreenPos {
    std::size_t row = 0;
    std::size_t col = 0;
  };

  void insert(std::string_view text);
  void set_line(std::string text, std::size_t cursor);
  void kill(std::size_t from, std::size_t to);
  std::size_t word_start_before(std::size_t pos) const;
  std::size_t word_end_after(std::size_t pos) const;
  std::size_t blank_word_start_before(std::size_t pos) const;
  void history_move(bool older);
  void complete();
  void list_candidates(const std::vector<Completion>& candidates);
  EditAction handle_search(const Key& key, bool& consumed);
  void search_again(bool older);
  void end_search(bool keep);
  EditAction finish(EditAction action, std::string_view marker);

  // Draws prompt, line and (when `with_hint`) the hint; leaves the cursor at
  // the cursor's cell.
  void draw(bool with_hint);
  void advance(ScreenPos& pos, std::string_view text) const;
  std::string visible_prompt() const;
  std::optional<std::string> current_hint() const;

  const EditorHelper& helper_;
  const History& history_;
  std::string prompt_;
  std::size_t columns_;
  std::string line_;
  std::size_t cursor_ = 0;

  std::size_t history_index_;
  std::string saved_line_;  // the new line while history entries are shown
  std::string kill_buffer_;

  bool list_on_next_tab_ = false;

  struct Search {
    std::string query;
    std::optional<std::size_t> match;
    std::string original;
    std::size_t original_cursor = 0;
    bool failed = false;
  };
  std::optional<Search> search_;

  std::string out_;
  bool dirty_ = true;
  std::size_t cursor_row_ = 0;
};

}  // namespace viduvurar::cli
