/*
 * Keeps the entered lines in memory, oldest first, and reads and writes them as a text file with
 * one entry per line. add() and replace() hold the list to kMaxEntries by dropping the oldest,
 * while hint() and search_backward() scan it from the newest. Saving passes through
 * encode_history() and loading through decode_history(), which must stay exact inverses for
 * multi-line entries to survive.
 */
#include "cli/editor/history.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/io/fs.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::cli {

namespace {

constexpr std::string_view kHeader = "#V2";

}  // namespace

bool History::add(std::string_view line) {
  if (line.empty()) return false;
  // Only a repeat of the newest entry is refused; an older duplicate may stay in the list.
  if (!entries_.empty() && entries_.back() == line) return false;
  if (entries_.size() == kMaxEntries) entries_.erase(entries_.begin());
  entries_.emplace_back(line);
  changed_ = true;
  return true;
}

void History::replace(std::vector<std::string> entries) {
  if (entries.size() > kMaxEntries) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
  }
  entries_ = std::move(entries);
  // The entries put in count as the starting state, so only a later add() marks a change.
  changed_ = false;
}

std::optional<std::string> History::hint(std::string_view line) const {
  if (line.empty()) return std::nullopt;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!std::string_view(*it).starts_with(line)) continue;
    // An exact match ends the scan without a hint: with "select 1" newest and "select 10" older,
    // typing "select 1" suggests nothing, while "select" suggests " 1".
    if (it->size() == line.size()) return std::nullopt;
    return it->substr(line.size());
  }
  return std::nullopt;
}

std::optional<std::size_t> History::search_backward(std::string_view query, std::size_t before) const {
  // `before` is exclusive and clamped to the size. The decrement inside the test lets the unsigned
  // index reach 0 without wrapping.
  for (std::size_t i = std::min(before, entries_.size()); i-- > 0;) {
    if (entries_[i].find(query) != std::string::npos) return i;
  }
  return std::nullopt;
}

std::string encode_history(std::span<const std::string> entries) {
  std::string out(kHeader);
  out += '\n';
  for (const std::string& e : entries) {
    for (char c : e) {
      // Backslashes are doubled so that a typed backslash followed by "n" stays distinct from an
      // escaped line break.
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

std::vector<std::string> decode_history(std::string_view text) {
  std::vector<std::string> out;
  bool escaped_form = false;
  bool first = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line break is still taken, and the text then becomes empty, which ends
    // the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (first) {
      first = false;
      std::string_view head = line;
      if (head.ends_with('\r')) head.remove_suffix(1);
      if (head == kHeader) {
        escaped_form = true;
        continue;
      }
    }
    if (line.empty()) continue;
    // Without the header on the first line, backslashes are ordinary characters and lines are
    // taken as they stand.
    if (!escaped_form) {
      out.emplace_back(line);
      continue;
    }
    std::string entry;
    entry.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Only the two known escapes are decoded. A backslash before another character, or at the
      // end of the line, is kept literally.
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
        entry += line[i + 1] == 'n' ? '\n' : '\\';
        ++i;
      } else {
        entry += line[i];
      }
    }
    out.push_back(std::move(entry));
  }
  if (out.size() > History::kMaxEntries) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(History::kMaxEntries));
  }
  return out;
}

Result<std::vector<std::string>, storage::IoError> load_history_file(const std::filesystem::path& path) {
  storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err{storage::IoError::from_errno(errno)};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is repeated; other errors discard what was read so far.
      if (errno == EINTR) continue;
      return Err{storage::IoError::from_errno(errno)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return decode_history(text);
}

Result<void, storage::IoError> save_history_file(const std::filesystem::path& path,
                                                 std::span<const std::string> entries) {
  // Created 0600 (never wider, whatever the mask); an existing file keeps its
  // bytes until the lock is held, then is cut and narrowed to 0600.
  storage::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Err{storage::IoError::from_errno(errno)};
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Err{storage::IoError::from_errno(errno)};
  }
  if (::ftruncate(fd.get(), 0) != 0) return Err{storage::IoError::from_errno(errno)};
  // Unlike the mode given to open(), this also applies to an existing file and ignores the
  // process's mask.
  if (::fchmod(fd.get(), 0600) != 0) return Err{storage::IoError::from_errno(errno)};
  const std::string text = encode_history(entries);
  return storage::write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace viduvurar::cli
