// The line editor's history: at most 100 entries, oldest first, and its file.
//
// Recording rules: an empty line is not recorded, nor a line equal to the
// newest entry; a line that begins with white space is. When a new entry
// would make 101, the oldest goes.
//
// The history file (UTF-8 text):
//
//   #V2\n
//   <entry>\n            one line per entry, oldest first
//   ...
//
// Inside an entry a backslash is written "\\" and a line feed "\n" (a
// backslash and the letter n), so every entry is one line. A file that does
// not begin with the "#V2" line is read as one entry per line, unescaped.
// Empty lines are skipped; only the newest 100 entries are kept.
//
// Saving rewrites the whole file under an exclusive advisory lock, with the
// permission bits 0600, without touching the process's file-creation mask
// (other threads of the host may create files meanwhile).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::cli {

class History {
 public:
  static constexpr std::size_t kMaxEntries = 100;

  // Records the line by the rules above; true when it was recorded.
  bool add(std::string_view line);
  // Replaces every entry (a loaded file); keeps the newest kMaxEntries and
  // marks the history unchanged.
  void replace(std::vector<std::string> entries);

  const std::vector<std::string>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  // Whether an entry was recorded since the history was built or loaded.
  bool changed() const noexcept { return changed_; }

  // The hint for a line: the rest of the newest entry that begins with it;
  // none for an empty line, when nothing matches, or when the newest match
  // is the line itself.
  std::optional<std::string> hint(std::string_view line) const;
  // The index of the newest entry before `before` that contains `query`.
  std::optional<std::size_t> search_backward(std::string_view query, std::size_t before) const;

 private:
  std::vector<std::string> entries_;
  bool changed_ = false;
};

// The file's text for these entries, and the entries of a file's text.
std::string encode_history(std::span<const std::string> entries);
std::vector<std::string> decode_history(std::string_view text);

// Reads a history file; a missing file is an error like any other.
Result<std::vector<std::string>, storage::IoError> load_history_file(const std::filesystem::path& path);
// Writes the entries as the whole file (see the header comment).
Result<void, storage::IoError> save_history_file(const std::filesystem::path& path,
                                                 std::span<const std::string> entries);

}  // namespace viduvurar::cli
