/*
 * Each call turns the model's JSON arguments into one file system operation, and its outcome into
 * reply text or a ToolError. The steps run in a fixed order: the path argument is resolved through
 * paths_, the result is opened with open_no_symlinks, and the data then moves through the
 * descriptor obtained. A link met by that open is reported through the resolver, other errno
 * values as a failure with their text. The roots made canonical in create feed the description,
 * the permissions and the path checks alike.
 */
#include "agent/tools/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "agent/tools/args.hpp"
#include "agent/tools/fs_access.hpp"
#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

using sql::JsonValue;

constexpr std::string_view kRead = "file_read";
constexpr std::string_view kWrite = "file_write";
constexpr std::string_view kList = "list_dir";

ToolError file_failed(std::string_view tool, std::string message) {
  return ToolError::failed(std::string(tool), std::move(message));
}

// For an argument that names the wrong kind of thing, such as a directory given to file_read;
// errno values and the size cap go through file_failed instead.
ToolError file_bad(std::string_view tool, std::string message) {
  return ToolError::bad_arguments(std::string(tool), std::move(message));
}

JsonValue schema_text(std::string s) { return JsonValue::string(std::move(s)); }

// {"properties":{"path":{...}[, extra]},"required":[...],"type":"object"}
JsonValue path_schema(std::string_view path_description, bool with_contents, bool path_required) {
  JsonValue path = JsonValue::object();
  path.set("description", schema_text(std::string(path_description)));
  path.set("type", schema_text("string"));
  JsonValue props = JsonValue::object();
  props.set("path", std::move(path));
  // Follows the two flags: ["path"] for file_read, ["path","contents"] for file_write and an empty
  // array for list_dir, whose path may be left out.
  JsonValue required = JsonValue::array();
  if (path_required) required.push(schema_text("path"));
  if (with_contents) {
    JsonValue contents = JsonValue::object();
    contents.set("description", schema_text("the text to write"));
    contents.set("type", schema_text("string"));
    props.set("contents", std::move(contents));
    required.push(schema_text("contents"));
  }
  JsonValue schema = JsonValue::object();
  schema.set("properties", std::move(props));
  schema.set("required", std::move(required));
  schema.set("type", schema_text("object"));
  return schema;
}

// Fills just one of the two lists with the roots, so file_write declares no read access and the
// other two tools declare no write access.
ToolPermissions fs_permissions(const std::vector<std::string>& roots, bool write) {
  ToolPermissions p;
  p.filesystem.emplace();
  (write ? p.filesystem->write : p.filesystem->read) = roots;
  return p;
}

// A link met while opening a checked path means the tree changed under the
// check: the path now leads outside what was checked.
bool link_met(int err) { return err == ELOOP; }

}  // namespace

// ---- file_read ---------------------------------------------------------------

Result<std::unique_ptr<FileReadTool>, ToolError> FileReadTool::create(
    const std::vector<std::string>& allowed) {
  auto roots = VIDU_TRY(canonical_roots(kRead, allowed));
  // The constructor is private, so std::make_unique could not call it; callers get a tool through
  // create, after its roots have resolved.
  return std::unique_ptr<FileReadTool>(new FileReadTool(std::move(roots)));
}

ToolSpec FileReadTool::spec() const {
  const std::string label = root_label(paths_.roots());
  return ToolSpec{
      std::string(kRead),
      fmt::format("Read a UTF-8 text file inside {}. The path may be absolute or relative to that directory.",
                  label),
      path_schema(fmt::format("absolute path, or a path relative to {}", label), false, true)};
}

ToolPermissions FileReadTool::permissions() const { return fs_permissions(paths_.roots(), false); }

Result<std::string, ToolError> FileReadTool::call(const JsonValue& arguments) {
  const std::string_view path = VIDU_TRY(tool_arg_str(arguments, "path", kRead));
  const std::string target = VIDU_TRY(paths_.resolve_existing(kRead, path));
  // O_NOCTTY keeps a terminal device opened here from becoming the process's controlling terminal.
  auto fd = open_no_symlinks(target, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) {
    if (link_met(fd.error())) return Err{paths_.resolution_error(kRead, path, true)};
    return Err{file_failed(kRead, "read: " + errno_text(fd.error()))};
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err{file_failed(kRead, "stat: " + errno_text(errno))};
  if (S_ISDIR(st.st_mode)) return Err{file_bad(kRead, "path is a directory, not a file")};
  const auto over_cap = [](std::uint64_t size) {
    return file_failed(kRead, fmt::format("file is {} bytes, over the {}-byte cap", size, kFileReadCap));
  };
  // The sign is tested before the cast, as a negative size would turn into a huge unsigned one. A
  // file of exactly 1048576 bytes passes; one of 1048577 is refused before anything is read.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > kFileReadCap)
    return Err{over_cap(st.st_size)};
  // Read at most one byte past the cap: a file that grew, or a special file
  // whose size says nothing, is refused rather than read whole.
  std::string text;
  // The extra byte lets the end of the file show without growing the buffer: a 10-byte file gets
  // 11 bytes, the first read fills 10 and the second returns 0. A file reporting size 0 starts
  // with 1 byte and grows to 4098 once that is filled.
  text.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) + 1,
                                      kFileReadCap + 1));
  std::size_t got = 0;
  while (got <= kFileReadCap) {
    // Growing a full buffer keeps the requested length above zero; a read of zero bytes would
    // return 0 and pass for the end of the file. At the largest size, cap + 1, the loop condition
    // has already ended the loop.
    if (got == text.size()) text.resize(std::min<std::size_t>(text.size() * 2 + 4096, kFileReadCap + 1));
    const ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;  // a FIFO or device with nothing to give now
    return Err{file_failed(kRead, "read: " + errno_text(errno))};
  }
  // Here the message gives the bytes read, which stop at cap + 1, and not the file's full size.
  if (got > kFileReadCap) return Err{over_cap(got)};
  // Cuts off the zero bytes that resize put behind the data; they are valid UTF-8 and would
  // otherwise be returned as part of the text.
  text.resize(got);
  if (!sql::is_valid_utf8(text)) return Err{file_failed(kRead, "read: stream did not contain valid UTF-8")};
  return text;
}

// ---- file_write --------------------------------------------------------------

Result<std::unique_ptr<FileWriteTool>, ToolError> FileWriteTool::create(
    const std::vector<std::string>& allowed) {
  auto roots = VIDU_TRY(canonical_roots(kWrite, allowed));
  return std::unique_ptr<FileWriteTool>(new FileWriteTool(std::move(roots)));
}

ToolSpec FileWriteTool::spec() const {
  const std::string label = root_label(paths_.roots());
  return ToolSpec{
      std::string(kWrite),
      fmt::format("Write (overwrite) a text file inside {}. The path may be absolute or relative to "
                  "that directory.",
                  label),
      path_schema(fmt::format("absolute path, or a path relative to {}", label), true, true)};
}

ToolPermissions FileWriteTool::permissions() const { return fs_permissions(paths_.roots(), true); }

Result<std::string, ToolError> FileWriteTool::call(const JsonValue& arguments) {
  const std::string_view path = VIDU_TRY(tool_arg_str(arguments, "path", kWrite));
  const std::string target = VIDU_TRY(paths_.resolve_write_target(kWrite, path));
  // A failing stat is no error here, since the target may not exist yet. A directory is caught
  // early so that it is reported as a bad argument and not as a failed open.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Err{file_bad(kWrite, "path is a directory, not a file")};
  // Must be fetched before the open: O_TRUNC empties the file at once, so a call without usable
  // contents would otherwise destroy what was there.
  const std::string_view contents = VIDU_TRY(tool_arg_str(arguments, "contents", kWrite));
  // Written in place (no temporary file, no rename): a failed write leaves
  // the file truncated or partly written.
  auto fd = open_no_symlinks(target, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0666);
  // Because of O_NONBLOCK, a FIFO that nobody reads fails to open with ENXIO instead of waiting
  // for a reader.
  if (!fd.ok()) {
    if (link_met(fd.error())) return Err{paths_.resolution_error(kWrite, path, true)};
    return Err{file_failed(kWrite, "write: " + errno_text(fd.error()))};
  }
  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
  // from offset 4. Empty contents skip the loop and leave an empty file, reported as 0 bytes.
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd->get(), contents.data() + done, contents.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Err{file_failed(kWrite, "write: failed to write whole buffer")};
    if (errno == EINTR) continue;
    // EAGAIN also ends up here as a failure, unlike in file_read, where it ends the data.
    return Err{file_failed(kWrite, "write: " + errno_text(errno))};
  }
  JsonValue reply = JsonValue::object();
  reply.set("bytes", JsonValue::number(std::to_string(contents.size())));
  reply.set("path", schema_text(display_path(target)));
  reply.set("status", schema_text("written"));
  return sql::compact_json(reply);
}

// ---- list_dir ----------------------------------------------------------------

Result<std::unique_ptr<ListDirTool>, ToolError> ListDirTool::create(const std::vector<std::string>& allowed) {
  auto roots = VIDU_TRY(canonical_roots(kList, allowed));
  return std::unique_ptr<ListDirTool>(new ListDirTool(std::move(roots)));
}

ToolSpec ListDirTool::spec() const {
  const std::string label = root_label(paths_.roots());
  return ToolSpec{
      std::string(kList),
      fmt::format(
          "List one directory level inside {}, returning each entry's name and whether it is a directory. "
          "The path may be absolute, relative to that directory, or omitted (or \".\") for the directory "
          "itself.",
          label),
      path_schema(
          fmt::format("directory to list: absolute, relative to {}, or omitted/\".\" for the root", label),
          false, false)};
}

ToolPermissions ListDirTool::permissions() const { return fs_permissions(paths_.roots(), false); }

Result<std::string, ToolError> ListDirTool::call(const JsonValue& arguments) {
  std::string dir;
  std::string_view sent;
  // A path that is missing, not a string or only white space leaves `sent` empty and so selects
  // the first root, as "." does.
  if (const JsonValue* p = tool_arg(arguments, "path"); p && p->kind() == sql::JsonKind::String) {
    sent = sql::trim_unicode_white_space(p->text());
  }
  if (!sent.empty() && sent != ".") {
    dir = VIDU_TRY(paths_.resolve_existing(kList, sent));
  } else {
    // front() on an empty vector is undefined, so this check has to come first.
    if (paths_.roots().empty()) return Err{file_failed(kList, "no allowed roots")};
    dir = paths_.roots().front();
  }
  // O_PATH yields a handle without opening the object for input or output, so its type can be
  // checked before anything is read from it.
  auto at = open_no_symlinks(dir, O_PATH);
  if (!at.ok()) {
    if (link_met(at.error())) return Err{paths_.resolution_error(kList, sent, true)};
    return Err{file_failed(kList, "stat: " + errno_text(at.error()))};
  }
  struct stat st {};
  if (::fstat(at->get(), &st) != 0) return Err{file_failed(kList, "stat: " + errno_text(errno))};
  if (!S_ISDIR(st.st_mode)) return Err{file_bad(kList, "path is not a directory")};
  int dfd = -1;
  do {
    // An O_PATH descriptor cannot list entries. Opening "." relative to it gives a readable
    // descriptor of the very directory just checked, without walking the path again.
    dfd = ::openat(at->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dfd < 0 && errno == EINTR);
  if (dfd < 0) return Err{file_failed(kList, "read_dir: " + errno_text(errno))};
  DIR* d = ::fdopendir(dfd);
  // On success the stream owns dfd and closedir closes it; on failure it is still ours to close,
  // with errno saved first because close may change it.
  if (!d) {
    const int err = errno;
    ::close(dfd);
    return Err{file_failed(kList, "read_dir: " + errno_text(err))};
  }
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because calls made for the previous entry may have set it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return Err{file_failed(kList, "entry: " + errno_text(err))};
      }
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so the entry is looked up. Not following links
    // matches DT_DIR, which a link to a directory does not have either. If the lookup fails, the
    // entry is still listed, with is_dir false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat es {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
    }
    entries.push_back({display_path(name), is_dir});
  }
  ::closedir(d);
  // Different names that are not UTF-8 can become the same text once shown with U+FFFD, so equal
  // names are possible and is_dir decides between them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;
    return !a.is_dir && b.is_dir;
  });
  // Written directly, members in key order as the document writer orders
  // them: a document would allocate an object per entry.
  std::string out = "{\"entries\":[";
  // The comma goes before every entry but the first, so an empty directory yields "entries":[].
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "{\"is_dir\":" : ",{\"is_dir\":";
    out += entries[i].is_dir ? "true" : "false";
    out += ",\"name\":";
    sql::write_json_string(entries[i].name, out);
    out += '}';
  }
  out += "],\"path\":";
  sql::write_json_string(display_path(dir), out);
  out += '}';
  return out;
}

}  // namespace viduvurar::agent
