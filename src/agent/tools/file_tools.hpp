// The file tools: "file_read" returns the text of one UTF-8 file,
// "file_write" creates or overwrites one text file, "list_dir" lists one
// directory level; each confined to allowed roots fixed when it is built
// (path_rules.hpp).
//
// Every call resolves the model's path to a canonical path inside a root,
// then opens exactly that path refusing any symbolic link on the way
// (fs_access.hpp): a link swapped in between is "path outside allowed
// roots", never a read or write elsewhere. Opens are non-blocking, so a
// FIFO planted in a root reads as empty instead of hanging the run. Type and
// size come from the opened descriptor.
//
// Replies: file_read the text itself; file_write
// {"bytes":N,"path":str,"status":"written"}; list_dir
// {"entries":[{"is_dir":bool,"name":str}..],"path":str}, entries sorted by
// name bytes, then is_dir (false first). Names and paths that are not UTF-8
// are shown with U+FFFD.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/path_rules.hpp"
#include "agent/tools/tool.hpp"

namespace viduvurar::agent {

inline constexpr std::uint64_t kFileReadCap = 1048576;

class FileReadTool final : public Tool {
 public:
  // Fails with "allowed root {} is not resolvable: {}".
  static Result<std::unique_ptr<FileReadTool>, ToolError> create(const std::vector<std::string>& allowed);

  ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) override;

 private:
  explicit FileReadTool(std::vector<std::string> roots) : paths_(std::move(roots)) {}
  PathResolver paths_;
};

class FileWriteTool final : public Tool {
 public:
  static Result<std::unique_ptr<FileWriteTool>, ToolError> create(const std::vector<std::string>& allowed);

  ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) override;

 private:
  explicit FileWriteTool(std::vector<std::string> roots) : paths_(std::move(roots)) {}
  PathResolver paths_;
};

class ListDirTool final : public Tool {
 public:
  static Result<std::unique_ptr<ListDirTool>, ToolError> create(const std::vector<std::string>& allowed);

  ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) override;

 private:
  explicit ListDirTool(std::vector<std::string> roots) : paths_(std::move(roots)) {}
  PathResolver paths_;
};

}  // namespace viduvurar::agent
