/*
 * Turns a path argument into a canonical path under one of the allowed roots, or into an error
 * that says why none was found. The resolver expands the path into candidates, canonicalises them
 * in root order and returns the first that lies inside a root. Reading canonicalises the whole
 * candidate, while writing canonicalises its parent, since the file may not exist yet. The
 * containment test compares text, so it is meaningful only for canonical paths, and the roots
 * handed to the resolver must have gone through canonical_roots first.
 */
#include "agent/tools/path_rules.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/tools/fs_access.hpp"
#include "sql/types/debug_text.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

ToolError path_failed(std::string_view tool, std::string message) {
  return ToolError::failed(std::string(tool), std::move(message));
}

ToolError path_bad(std::string_view tool, std::string message) {
  return ToolError::bad_arguments(std::string(tool), std::move(message));
}

// The path built from components (the parent of a candidate).
std::string join_components(const std::vector<PathComponent>& parts, std::size_t count) {
  // A ".." is written out and not cancelled against the name before it: if that name is a symbolic
  // link, its parent is known only once canonical_path has followed the link.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const PathComponent& c = parts[i];
    switch (c.part) {
      case PathPart::Root:
        out.clear();
        out.push_back('/');
        continue;
      case PathPart::CurDir: out += "."; break;
      case PathPart::ParentDir: out += ".."; break;
      case PathPart::Normal: out += c.name; break;
    }
    out.push_back('/');
  }
  // Drops the separator left by the last component, so "/data/" becomes "/data"; the size test
  // keeps a lone "/" whole.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// The names are views into path, which must outlive the result. "/a//./b/" gives Root, "a", "b":
// the empty pieces and the inner "." vanish. An empty path gives no components.
std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({PathPart::Root, {}});
    i = 1;
  }
  bool first = out.empty();
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(i, end - i);
    if (!name.empty()) {
      if (name == ".") {
        if (first) out.push_back({PathPart::CurDir, {}});
      } else if (name == "..") {
        out.push_back({PathPart::ParentDir, {}});
      } else {
        out.push_back({PathPart::Normal, name});
      }
      first = false;  // "." is kept only as the first component of a relative path
    }
    i = end + 1;
  }
  return out;
}

std::string display_path(std::string_view path) {
  std::string out;
  sql::append_utf8_lossy(out, path);
  return out;
}

std::string roots_list_text(const std::vector<std::string>& roots) {
  std::string out = "[";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i) out += ", ";
    sql::append_debug_string(out, display_path(roots[i]));
  }
  out += "]";
  return out;
}

std::string root_label(const std::vector<std::string>& roots) {
  return roots.empty() ? std::string("an allowed directory") : display_path(roots.front());
}

Result<std::vector<std::string>, ToolError> canonical_roots(std::string_view tool,
                                                            const std::vector<std::string>& allowed) {
  std::vector<std::string> roots;
  roots.reserve(allowed.size());
  for (const std::string& entry : allowed) {
    // Order and duplicates are kept, since the order decides which root a relative path is tried
    // under first.
    auto c = canonical_path(entry);
    if (!c.ok())
      return Err{path_failed(tool, fmt::format("allowed root {} is not resolvable: {}", display_path(entry),
                                          errno_text(c.error())))};
    roots.push_back(std::move(c).value());
  }
  return roots;
}

Result<void, ToolError> require_file_name(std::string_view tool, std::string_view path) {
  // One normal component anywhere is enough: "a/.." passes here, while "/", ".." and "" are
  // refused.
  for (const PathComponent& c : path_components(path))
    if (c.part == PathPart::Normal) return {};
  return Err{path_bad(tool, "path must name a file (it was empty or only '.'/'..')")};
}

bool PathResolver::is_inside_roots(std::string_view p) const {
  for (const std::string& root : roots_) {
    // The general test below would look for a second "/" after this root and reject "/etc", so the
    // root directory has its own case.
    if (root == "/") {
      if (!p.empty() && p[0] == '/') return true;
      continue;
    }
    // The byte after the prefix must end a component. For root "/data/x", p[7] is "/" in
    // "/data/x/y" and matches, but "y" in "/data/xy" and does not.
    if (p.size() >= root.size() && p.compare(0, root.size(), root) == 0 &&
        (p.size() == root.size() || p[root.size()] == '/'))
      return true;
  }
  return false;
}

std::vector<std::string> PathResolver::candidates(std::string_view path) const {
  std::vector<std::string> out;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back(path);
    return out;
  }
  out.reserve(roots_.size());
  for (const std::string& root : roots_) {
    std::string c = root;
    if (c.empty() || c.back() != '/') c.push_back('/');
    c.append(path);
    out.push_back(std::move(c));
  }
  return out;
}

ToolError PathResolver::resolution_error(std::string_view tool, std::string_view path,
                                         bool resolved_outside) const {
  // Outside is reported when at least one candidate resolved, but beyond the roots; otherwise
  // nothing resolved at all.
  if (resolved_outside) return path_failed(tool, "path outside allowed roots");
  return path_failed(tool, fmt::format("{} did not resolve inside an allowed root; give an absolute path or one "
                                  "relative to {}",
                                  display_path(path), roots_list_text(roots_)));
}

Result<std::string, ToolError> PathResolver::resolve_existing(std::string_view tool,
                                                              std::string_view path) const {
  VIDU_TRY(require_file_name(tool, path));
  bool outside = false;
  for (const std::string& candidate : candidates(path)) {
    auto c = canonical_path(candidate);
    // Not an error yet: a relative path may be missing under one root and present under the next.
    if (!c.ok()) continue;
    if (is_inside_roots(*c)) return std::move(c).value();
    outside = true;
  }
  return Err{resolution_error(tool, path, outside)};
}

Result<std::string, ToolError> PathResolver::resolve_write_target(std::string_view tool,
                                                                  std::string_view path) const {
  VIDU_TRY(require_file_name(tool, path));
  const std::vector<PathComponent> parts = path_components(path);
  // Catches what require_file_name lets through, such as "a/..", where the last component gives no
  // name to create.
  if (parts.empty() || parts.back().part != PathPart::Normal)
    return Err{path_bad(tool, "path must end in a normal file name")};
  const std::string file_name(parts.back().name);
  bool outside = false;
  for (const std::string& candidate : candidates(path)) {
    const std::vector<PathComponent> cparts = path_components(candidate);
    if (cparts.size() < 2) continue;  // no parent
    auto parent = canonical_path(join_components(cparts, cparts.size() - 1));
    if (!parent.ok()) continue;
    std::string target = *parent;
    if (target.back() != '/') target.push_back('/');
    target += file_name;
    struct stat st {};
    // lstat looks at the entry itself; stat would follow the link and S_ISLNK would not hold. When
    // nothing exists there, the target stays as built, which is the normal case for a new file.
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      auto dest = canonical_path(target);
      if (!dest.ok()) continue;  // a dangling link
      target = std::move(dest).value();
    }
    // Judged after a link has been replaced, so the destination counts and not the place where the
    // link sits.
    if (is_inside_roots(target)) return target;
    outside = true;
  }
  return Err{resolution_error(tool, path, outside)};
}

}  // namespace viduvurar::agent
