/*
 * Turns decoded keys into changes of one edited line and queues the terminal bytes that show them.
 * handle() offers a key to a running reverse search first, then dispatches it by modifier and
 * code. Edits change line_ and cursor_ and set dirty_; take_output() later turns that into one
 * full redraw, so several keys can share a drawing. Bells, candidate lists and the final drawing
 * go straight to out_, in order. Positions in the line are byte offsets, moved by whole
 * characters, and cursor_row_ must match the terminal's real cursor row, because draw() climbs by
 * it.
 */
#include "cli/editor/edit_core.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/editor/text_width.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::cli {

namespace {

constexpr std::string_view kBell = "\a";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// The line as drawn: control characters become "?".
std::string visible_text(std::string_view text) {
  // One byte replaces one byte, so an offset into line_, such as cursor_, is equally valid in the
  // copy.
  std::string out(text);
  for (char& c : out) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be taken for control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The longest common prefix of the replacements, cut to a character boundary.
std::string common_prefix(const std::vector<Completion>& candidates) {
  // The list must not be empty; complete() calls this with two or more candidates.
  std::string prefix = candidates.front().replacement;
  for (const Completion& c : candidates) {
    std::size_t n = 0;
    while (n < prefix.size() && n < c.replacement.size() && prefix[n] == c.replacement[n]) ++n;
    prefix.resize(n);
  }
  // The comparison is by bytes and may stop inside a character: "é" (C3 A9) and "è" (C3 A8) share
  // C3, which is dropped here. A prefix ending in an ASCII byte is left alone.
  while (!prefix.empty() && (static_cast<unsigned char>(prefix.back()) & 0x80) != 0 &&
         !sql::is_valid_utf8(prefix)) {
    prefix.pop_back();
  }
  return prefix;
}

}  // namespace

// The helper and the history are kept by reference and must outlive the editor. history_index_
// equal to history_.size() stands for the new line rather than an entry, so the history should not
// change size during an edit. A width of 0 counts as 80, which also keeps later divisions and
// wrapping meaningful.
EditCore::EditCore(const EditorHelper& helper, const History& history, std::string prompt, std::size_t columns)
    : helper_(helper),
      history_(history),
      prompt_(std::move(prompt)),
      columns_(columns == 0 ? 80 : columns),
      history_index_(history.size()) {}

void EditCore::set_columns(std::size_t columns) {
  if (columns == 0) columns = 80;
  if (columns == columns_) return;
  // The terminal rewrapped what was drawn; where the cursor ended up is not
  // known exactly, so start over on the cursor's row.
  columns_ = columns;
  reset_screen();
}

// With cursor_row_ at 0 the next draw() does not climb, so it clears and draws from the current
// row down and leaves the rows above as they are.
void EditCore::reset_screen() {
  out_ += "\r";
  cursor_row_ = 0;
  dirty_ = true;
}

// Queued bytes come before the redraw. After finish() dirty_ is false, so a closed edit is not
// drawn a second time.
std::string EditCore::take_output() {
  if (dirty_) draw(true);
  dirty_ = false;
  return std::exchange(out_, std::string());
}

// ---------------------------------------------------------------------------
// Drawing

std::string EditCore::visible_prompt() const {
  if (!search_) return prompt_;
  return fmt::format("({}reverse-i-search)`{}': ", search_->failed ? "failed " : "", visible_text(search_->query));
}

// An empty hint becomes no hint, so callers need only one test. During a reverse search there is
// none, as the cursor then marks the match.
std::optional<std::string> EditCore::current_hint() const {
  if (search_) return std::nullopt;
  auto hint = helper_.hint(line_, cursor_, history_);
  if (hint && hint->empty()) hint.reset();
  return hint;
}

// Moves pos as the terminal would while printing text. A two-cell character at column 79 of 80
// does not fit (79 + 2 > 80), so it goes to the next row and leaves col at 2. A row filled exactly
// keeps col equal to columns_; draw() resolves that case.
void EditCore::advance(ScreenPos& pos, std::string_view text) const {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = next_char_boundary(text, i);
    const std::size_t w = display_width(text.substr(i, next - i));
    i = next;
    if (w == 0) continue;
    if (pos.col + w > columns_) {
      ++pos.row;
      pos.col = 0;
    }
    pos.col += w;
  }
}

// Positions are measured on the plain text, not on what highlight() returns, so colour sequences
// take up no cells. This holds only while highlight() adds nothing visible.
void EditCore::draw(bool with_hint) {
  const std::string prompt = visible_prompt();
  const std::string shown = visible_text(line_);
  const std::optional<std::string> hint = with_hint ? current_hint() : std::nullopt;
  const std::string shown_hint = hint ? visible_text(*hint) : std::string();

  out_ += '\r';
  // The climb is skipped at row 0 because terminals treat a count of 0 as 1; the same goes for the
  // column move at the end.
  if (cursor_row_ > 0) out_ += fmt::format("\x1b[{}A", cursor_row_);
  out_ += "\x1b[J";
  out_ += prompt;
  out_ += helper_.highlight(shown);
  if (!shown_hint.empty()) {
    out_ += kDim;
    out_ += shown_hint;
    out_ += kReset;
  }

  ScreenPos end;
  advance(end, prompt);
  advance(end, shown);
  advance(end, shown_hint);
  // With 80 columns and 80 cells drawn, the cursor hangs at the edge of row 0. The explicit line
  // break puts it on row 1, column 0, so that the climb below starts from a known row.
  if (end.col >= columns_) {  // the terminal waits to wrap: move to the next row now
    out_ += "\r\n";
    end = {end.row + 1, 0};
  }
  ScreenPos target;
  advance(target, prompt);
  advance(target, std::string_view(shown).substr(0, cursor_));
  // A cursor just past a full row belongs at the start of the next one, where a following hint
  // begins or where the line break above has led.
  if (target.col >= columns_) target = {target.row + 1, 0};
  if (end.row > target.row) out_ += fmt::format("\x1b[{}A", end.row - target.row);
  out_ += '\r';
  if (target.col > 0) out_ += fmt::format("\x1b[{}C", target.col);
  cursor_row_ = target.row;
}

// Closes the edit. The search goes first so that the normal prompt is drawn, and the cursor moves
// to the end so that the marker and line break follow the whole line, even one spanning several
// rows. Drawing without the hint keeps text that was never typed off the finished line.
EditAction EditCore::finish(EditAction action, std::string_view marker) {
  search_.reset();
  cursor_ = line_.size();
  draw(false);
  out_ += marker;
  out_ += "\r\n";
  cursor_row_ = 0;
  dirty_ = false;
  return action;
}

// ---------------------------------------------------------------------------
// Editing

void EditCore::insert(std::string_view text) {
  line_.insert(cursor_, text);
  cursor_ += text.size();
  dirty_ = true;
}

// The cursor is clamped to the text, so callers pass npos to mean the end.
void EditCore::set_line(std::string text, std::size_t cursor) {
  line_ = std::move(text);
  cursor_ = std::min(cursor, line_.size());
  dirty_ = true;
}

// An empty range returns early and keeps the earlier kill: Ctrl-K at the end of the line does not
// wipe what Ctrl-Y would insert. Otherwise each kill replaces the buffer rather than adding to it.
void EditCore::kill(std::size_t from, std::size_t to) {
  if (from >= to) return;
  kill_buffer_ = line_.substr(from, to - from);
  line_.erase(from, to - from);
  cursor_ = from;
  dirty_ = true;
}

// Skips back over non-word characters, then over the word before them. If space and comma are not
// word characters, "select foo, " gives 7 from position 12: first back to 10, then to the "f".
std::size_t EditCore::word_start_before(std::size_t pos) const {
  auto word_at = [&](std::size_t p) { return is_word_char(sql::decode_utf8_char(line_, p).code_point); };
  while (pos > 0) {
    const std::size_t p = prev_char_boundary(line_, pos);
    if (word_at(p)) break;
    pos = p;
  }
  while (pos > 0) {
    const std::size_t p = prev_char_boundary(line_, pos);
    if (!word_at(p)) break;
    pos = p;
  }
  return pos;
}

std::size_t EditCore::word_end_after(std::size_t pos) const {
  auto word_at = [&](std::size_t p) { return is_word_char(sql::decode_utf8_char(line_, p).code_point); };
  while (pos < line_.size() && !word_at(pos)) pos = next_char_boundary(line_, pos);
  while (pos < line_.size() && word_at(pos)) pos = next_char_boundary(line_, pos);
  return pos;
}

// Words here are separated by blanks alone, so Ctrl-W removes "b.c " from "a b.c " as one piece.
// Testing single bytes works because a space or tab byte never occurs inside a multi-byte UTF-8
// character.
std::size_t EditCore::blank_word_start_before(std::size_t pos) const {
  while (pos > 0 && is_blank(line_[pos - 1])) --pos;
  while (pos > 0 && !is_blank(line_[pos - 1])) pos = prev_char_boundary(line_, pos);
  return pos;
}

void EditCore::history_move(bool older) {
  if (older) {
    if (history_index_ == 0) {
      out_ += kBell;
      return;
    }
    // The new line is saved only on leaving it. With 3 entries the index goes from 3 to 2 and the
    // line is stored; a later Down back to 3 restores it. Changes made to a shown entry are not
    // stored.
    if (history_index_ == history_.size()) saved_line_ = line_;
    --history_index_;
    set_line(history_.entries()[history_index_], std::string::npos);
  } else {
    if (history_index_ >= history_.size()) {
      out_ += kBell;
      return;
    }
    ++history_index_;
    set_line(history_index_ == history_.size() ? saved_line_ : history_.entries()[history_index_],
             std::string::npos);
  }
}

void EditCore::complete() {
  // The flag is taken and cleared first, so it survives only through the several-candidates path
  // below. handle() clears it on other keys, which is what makes the two Tabs have to be
  // consecutive.
  const bool list = std::exchange(list_on_next_tab_, false);
  CompletionResult result = helper_.complete(line_, cursor_);
  // A start beyond the cursor would make the unsigned subtraction below wrap around.
  if (result.candidates.empty() || result.start > cursor_) {
    out_ += kBell;
    return;
  }
  const std::size_t typed = cursor_ - result.start;
  if (result.candidates.size() == 1) {
    line_.replace(result.start, typed, result.candidates.front().replacement);
    cursor_ = result.start + result.candidates.front().replacement.size();
    dirty_ = true;
    return;
  }
  // Several: the common prefix when it adds something, else a bell; a Tab
  // right after a Tab lists them.
  list_on_next_tab_ = true;
  const std::string prefix = common_prefix(result.candidates);
  // A prefix of equal length can still differ from the typed text: "us" with "Users" and "Usage"
  // becomes "Us". The next Tab then finds nothing to add and lists the candidates.
  if (prefix.size() > typed || (prefix.size() == typed && prefix != line_.substr(result.start, typed))) {
    line_.replace(result.start, typed, prefix);
    cursor_ = result.start + prefix.size();
    dirty_ = true;
    return;
  }
  if (list) {
    list_candidates(result.candidates);
    return;
  }
  out_ += kBell;
}

// Draws the line once more with the cursor at its end, so that the list starts below its last row.
// The real cursor is put back before the prompt is drawn anew under the list.
void EditCore::list_candidates(const std::vector<Completion>& candidates) {
  const std::size_t keep_cursor = cursor_;
  cursor_ = line_.size();
  draw(false);
  cursor_ = keep_cursor;
  out_ += "\r\n";
  std::size_t widest = 0;
  for (const Completion& c : candidates) widest = std::max(widest, display_width(c.display));
  const std::size_t cell = widest + 2;
  // With 80 columns and a widest candidate of 18 cells, a cell is 20 wide and a row holds 4. The
  // minimum of 1 covers candidates wider than the screen and avoids a modulo by zero below.
  const std::size_t per_row = std::max<std::size_t>(1, columns_ / cell);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string shown = visible_text(candidates[i].display);
    out_ += shown;
    const bool row_end = (i + 1) % per_row == 0 || i + 1 == candidates.size();
    if (row_end) {
      out_ += "\r\n";
    } else {
      out_.append(cell - display_width(shown), ' ');
    }
  }
  cursor_row_ = 0;
  dirty_ = true;
}

// ---------------------------------------------------------------------------
// Reverse search

void EditCore::search_again(bool older) {
  Search& s = *search_;
  // search_backward() looks strictly below `from`, so passing the match itself moves on to an
  // older entry, and passing the history's size starts at the newest.
  const std::size_t from = s.match ? (older ? *s.match : *s.match + 1) : history_.size();
  // An empty query is kept out because it would be found in every entry.
  const std::optional<std::size_t> found = s.query.empty() ? std::nullopt : history_.search_backward(s.query, from);
  if (found) {
    s.match = found;
    s.failed = false;
    const std::string& entry = history_.entries()[*found];
    set_line(entry, entry.find(s.query));
  } else {
    // On failure the last match and the line stay as they were; only the prompt changes and the
    // bell rings.
    s.failed = !s.query.empty();
    if (s.failed) out_ += kBell;
  }
  dirty_ = true;
}

// Keeping leaves the found entry in line_ for further editing; not keeping restores the text and
// cursor saved when Ctrl-R was pressed.
void EditCore::end_search(bool keep) {
  if (!keep) set_line(search_->original, search_->original_cursor);
  search_.reset();
  dirty_ = true;
}

EditAction EditCore::handle_search(const Key& key, bool& consumed) {
  consumed = true;
  Search& s = *search_;
  if (key.is_ctrl('r')) {
    search_again(true);
    return EditAction::None;
  }
  if (key.is_ctrl('g') || key.code == KeyCode::Esc) {
    end_search(false);
    return EditAction::None;
  }
  if (key.is_ctrl('c')) return finish(EditAction::Interrupt, "^C");
  // The match is already in line_, so Enter accepts the entry on screen.
  if (key.code == KeyCode::Enter) return finish(EditAction::Accept, "");
  if (key.code == KeyCode::Backspace) {
    if (!s.query.empty()) {
      s.query.erase(prev_char_boundary(s.query, s.query.size()));
      // A shorter query may match a newer entry, so the search restarts from the newest one.
      s.match.reset();
      search_again(true);
      if (s.query.empty()) dirty_ = true;
    }
    return EditAction::None;
  }
  if (key.code == KeyCode::Char && !key.ctrl && !key.alt && key.ch >= 0x20) {
    append_code_point(s.query, key.ch);
    if (s.match) {
      // The current match stays when it still contains the longer query.
      const std::string& entry = history_.entries()[*s.match];
      const std::size_t at = entry.find(s.query);
      if (at != std::string::npos) {
        s.failed = false;
        set_line(entry, at);
        return EditAction::None;
      }
    }
    search_again(true);
    return EditAction::None;
  }
  // Any other key ends the search on the shown line and acts as usual.
  end_search(true);
  consumed = false;
  return EditAction::None;
}

// ---------------------------------------------------------------------------
// Keys

EditAction EditCore::handle(const Key& key) {
  if (search_) {
    bool consumed = false;
    const EditAction a = handle_search(key, consumed);
    if (consumed) return a;
  }
  if (key.code != KeyCode::Tab) list_on_next_tab_ = false;

  if (key.code == KeyCode::Char && !key.ctrl && !key.alt) {
    std::string text;
    append_code_point(text, key.ch);
    insert(text);
    return EditAction::None;
  }
  if (key.code == KeyCode::Char && key.ctrl && !key.alt) {
    switch (key.ch) {
      case 'a': cursor_ = 0; dirty_ = true; return EditAction::None;
      case 'b': cursor_ = prev_char_boundary(line_, cursor_); dirty_ = true; return EditAction::None;
      case 'c': return finish(EditAction::Interrupt, "^C");
      case 'd':
        // Ctrl-D means end of input only on an empty line; otherwise it deletes the character
        // under the cursor, and at the end of the line it does nothing.
        if (line_.empty()) return finish(EditAction::Eof, "");
        if (cursor_ < line_.size()) {
          line_.erase(cursor_, next_char_boundary(line_, cursor_) - cursor_);
          dirty_ = true;
        }
        return EditAction::None;
      case 'e':
      case 'f': {
        // At the end of the line there is nowhere to move, so Ctrl-E and Ctrl-F take over the hint
        // instead, as Right and End do below.
        if (cursor_ == line_.size()) {
          if (auto hint = current_hint()) insert(*hint);
          return EditAction::None;
        }
        cursor_ = key.ch == 'e' ? line_.size() : next_char_boundary(line_, cursor_);
        dirty_ = true;
        return EditAction::None;
      }
      case 'g': out_ += kBell; return EditAction::None;
      case 'k': kill(cursor_, line_.size()); return EditAction::None;
      case 'l':
        // The screen is cleared and the cursor sent home, so the prompt's row is now the top one
        // and cursor_row_ has to be 0.
        out_ += "\x1b[H\x1b[2J";
        cursor_row_ = 0;
        dirty_ = true;
        return EditAction::None;
      case 'n': history_move(false); return EditAction::None;
      case 'p': history_move(true); return EditAction::None;
      case 'r':
        search_ = Search{{}, std::nullopt, line_, cursor_, false};
        dirty_ = true;
        return EditAction::None;
      case 't': {
        if (cursor_ == 0 || line_.size() < 2) return EditAction::None;
        // At the end of the line the last two characters are swapped: "ab" with the cursor at 2
        // becomes "ba". Elsewhere the one under the cursor trades places with the one before it:
        // "abc" at 1 becomes "bac", with the cursor at 2.
        std::size_t at = cursor_ == line_.size() ? prev_char_boundary(line_, cursor_) : cursor_;
        const std::size_t before = prev_char_boundary(line_, at);
        // The size test above counts bytes, so a line of one multi-byte character gets past it and
        // stops here.
        if (at == 0) return EditAction::None;
        const std::size_t after = next_char_boundary(line_, at);
        const std::string left = line_.substr(before, at - before);
        const std::string right = line_.substr(at, after - at);
        line_.replace(before, after - before, right + left);
        cursor_ = after;
        dirty_ = true;
        return EditAction::None;
      }
      case 'u': kill(0, cursor_); return EditAction::None;
      case 'w': kill(blank_word_start_before(cursor_), cursor_); return EditAction::None;
      case 'y': insert(kill_buffer_); return EditAction::None;
      // The line and cursor stay untouched, so the edit can go on once the process is resumed.
      case 'z': return EditAction::Suspend;
      default: return EditAction::None;
    }
  }
  // Reached with Ctrl held as well, since the branch above requires that Alt is not.
  if (key.code == KeyCode::Char && key.alt) {
    switch (key.ch) {
      case 'b': cursor_ = word_start_before(cursor_); dirty_ = true; return EditAction::None;
      case 'f': cursor_ = word_end_after(cursor_); dirty_ = true; return EditAction::None;
      case 'd': kill(cursor_, word_end_after(cursor_)); return EditAction::None;
      default: return EditAction::None;
    }
  }
  switch (key.code) {
    case KeyCode::Enter: return finish(EditAction::Accept, "");
    case KeyCode::Tab: complete(); return EditAction::None;
    case KeyCode::Backspace:
      if (key.alt) {
        kill(word_start_before(cursor_), cursor_);
      } else if (cursor_ > 0) {
        const std::size_t p = prev_char_boundary(line_, cursor_);
        line_.erase(p, cursor_ - p);
        cursor_ = p;
        dirty_ = true;
      }
      return EditAction::None;
    case KeyCode::Delete:
      if (cursor_ < line_.size()) {
        line_.erase(cursor_, next_char_boundary(line_, cursor_) - cursor_);
        dirty_ = true;
      }
      return EditAction::None;
    case KeyCode::Left:
      cursor_ = (key.ctrl || key.alt) ? word_start_before(cursor_) : prev_char_boundary(line_, cursor_);
      dirty_ = true;
      return EditAction::None;
    case KeyCode::Right:
      if (cursor_ == line_.size() && !key.ctrl && !key.alt) {
        if (auto hint = current_hint()) insert(*hint);
        return EditAction::None;
      }
      cursor_ = (key.ctrl || key.alt) ? word_end_after(cursor_) : next_char_boundary(line_, cursor_);
      dirty_ = true;
      return EditAction::None;
    case KeyCode::Home: cursor_ = 0; dirty_ = true; return EditAction::None;
    case KeyCode::End:
      if (cursor_ == line_.size()) {
        if (auto hint = current_hint()) insert(*hint);
        return EditAction::None;
      }
      cursor_ = line_.size();
      dirty_ = true;
      return EditAction::None;
    case KeyCode::Up: history_move(true); return EditAction::None;
    case KeyCode::Down: history_move(false); return EditAction::None;
    default: return EditAction::None;
  }
}

}  // namespace viduvurar::cli
