// The path rules the three file tools share: how a path the model sent is
// split, which candidates it names under the allowed roots, and how a
// candidate is resolved and judged inside or outside the roots.
//
// Paths are handled component by component (separator "/"): a "."
// component is dropped except at the start, repeated and trailing
// separators are ignored, ".." is a component of its own. A path is
// absolute when its first byte is "/". An absolute path is its own single
// candidate; a relative one gives one candidate per root, in root order (the
// root joined with the path; none without roots).
//
// A canonical path is inside the roots when some root's components are a
// prefix of its components (/data/x holds /data/x/y and itself, not
// /data/xy). Resolution follows every symbolic link (realpath), so a link
// inside a root that points elsewhere resolves outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool.hpp"
#include "common/result.hpp"

namespace viduvurar::agent {

enum class PathPart : std::uint8_t { Root, CurDir, ParentDir, Normal };

struct PathComponent {
  PathPart part;
  std::string_view name;  // Normal only
};

std::vector<PathComponent> path_components(std::string_view path);

// Bytes that are not UTF-8 shown as U+FFFD.
std::string display_path(std::string_view path);

// "[" + each root quoted and escaped, separated by ", " + "]".
std::string roots_list_text(const std::vector<std::string>& roots);

// The first root displayed, or "an allowed directory".
std::string root_label(const std::vector<std::string>& roots);

// Canonicalises every entry in order; the first that fails stops with
// Failed "allowed root {} is not resolvable: {}".
Result<std::vector<std::string>, ToolError> canonical_roots(std::string_view tool,
                                                            const std::vector<std::string>& allowed);

class PathResolver {
 public:
  explicit PathResolver(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  const std::vector<std::string>& roots() const noexcept { return roots_; }

  bool is_inside_roots(std::string_view canonical) const;

  // For reading and listing: the first candidate that canonicalises inside
  // a root. Errors: "path must name a file (it was empty or only '.'/'..')"
  // (bad arguments), "path outside allowed roots", "{path} did not resolve
  // inside an allowed root; give an absolute path or one relative to {roots}".
  Result<std::string, ToolError> resolve_existing(std::string_view tool, std::string_view path) const;

  // For writing: per candidate, the canonical parent joined with the file
  // name; a symbolic link there is replaced by its final destination.
  // Parents are never created. Adds "path must end in a normal file name".
  Result<std::string, ToolError> resolve_write_target(std::string_view tool, std::string_view path) const;

  ToolError resolution_error(std::string_view tool, std::string_view path, bool resolved_outside) const;

 private:
  std::vector<std::string> candidates(std::string_view path) const;
  std::vector<std::string> roots_;
};

// "path must name a file (it was empty or only '.'/'..')" unless the path
// has a normal component.
Result<void, ToolError> require_file_name(std::string_view tool, std::string_view path);

}  // namespace viduvurar::agent
