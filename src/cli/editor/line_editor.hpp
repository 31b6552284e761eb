// The shell's line editor: reads one line from the terminal with editing
// (EditCore), highlighting, completion, hints, history and reverse search,
// redrawing when the window changes size; or, when standard input or output
// is not a terminal or TERM is unset, empty or "dumb", prints the prompt and
// reads a plain line.
//
// While a line is edited the terminal is in raw mode, so Ctrl-C, Ctrl-Z and
// Ctrl-D arrive as keys: Ctrl-C ends the read as interrupted without any
// signal reaching the process. Plain reads leave the terminal as it is and
// catch SIGINT for their duration instead. Bytes that arrive after the key
// that ended a line (typed ahead, or pasted with several lines) are kept for
// the next read.
//
// Between two edited lines the terminal is not given back its line mode: it
// is held (RawMode::hold) from the first edited read, or from
// hold_terminal(), until the editor is destroyed, which restores the
// settings found first. Keys typed while the owner runs a statement thus
// reach the next read as typed, Ctrl-D included.
//
// The editor records nothing in the history by itself: its owner decides
// which lines go there (History::add).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/editor/edit_core.hpp"
#include "cli/editor/history.hpp"
#include "cli/editor/keys.hpp"
#include "cli/editor/terminal.hpp"

namespace viduvurar::cli {

enum class ReadStatus : std::uint8_t { Line, Interrupted, Eof, Error };

struct ReadOutcome {
  ReadStatus status = ReadStatus::Eof;
  std::string line;   // for Line
  std::string error;  // for Error: a description of the failure
};

class LineEditor {
 public:
  explicit LineEditor(const EditorHelper& helper, int in_fd = 0, int out_fd = 1);

  // Whether lines are edited (true) or read plainly.
  bool editing() const noexcept { return editing_; }
  ReadOutcome read_line(std::string_view prompt);
  // Holds the terminal now, before the first read, when lines are edited.
  void hold_terminal();

  History& history() noexcept { return history_; }
  const History& history() const noexcept { return history_; }

 private:
  ReadOutcome read_edited(std::string_view prompt);
  ReadOutcome read_plain(std::string_view prompt);
  // Raw mode for a read, entered for the first time or again; false when
  // the terminal refuses it.
  bool enter_raw();

  const EditorHelper& helper_;
  int in_fd_;
  int out_fd_;
  bool editing_;
  History history_;
  KeyDecoder decoder_;
  std::string pending_;  // bytes read after the key that ended the last line
  std::optional<RawMode> terminal_;  // from the first edited read on
};

}  // namespace viduvurar::cli
