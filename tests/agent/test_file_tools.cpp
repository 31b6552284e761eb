// The file tools against real files under a temporary root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/tools/file_tools.hpp"
#include "agent/tools/fs_access.hpp"
#include "json_support.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::agent {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Each test gets a fresh directory tree in which `w` is the one allowed root and its sibling
// `outside` holds a file the tools must not reach. The three tools share that root, so a test can
// write with one and check with another or directly on disk.
class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected messages are built from this path and the tools report resolved paths, so a link in
    // the temporary directory's own path has to be resolved first or the strings would differ.
    root_ = fs::canonical(tmp_.path() / "").string();
    fs::create_directory(root_ + "/w");
    w_ = root_ + "/w";
    outside_ = root_ + "/outside";
    fs::create_directory(outside_);
    write_file(outside_ + "/secret", "outside content");
    read_ = FileReadTool::create({w_}).value();
    write_ = FileWriteTool::create({w_}).value();
    list_ = ListDirTool::create({w_}).value();
  }

  // Folds success and failure into one string, so one comparison checks either the output or the
  // full error text. `args` must be JSON text, since it is parsed before the tool sees it.
  std::string call(Tool& tool, const std::string& args) {
    auto r = tool.call(json(args));
    return r.ok() ? r.value() : "ERR " + r.error().display();
  }
  // The path is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  std::string read(const std::string& path) { return call(*read_, R"({"path":")" + path + R"("})"); }

  // Members are destroyed in reverse order, so the tools go before the directory they work in.
  TempDir tmp_;
  std::string root_, w_, outside_;
  std::unique_ptr<FileReadTool> read_;
  std::unique_ptr<FileWriteTool> write_;
  std::unique_ptr<ListDirTool> list_;
};

TEST_F(FileTools, ReadsInsideAndRefusesOutside) {
  fs::create_directory(w_ + "/notes");
  write_file(w_ + "/notes/a.txt", "alpha");
  EXPECT_EQ(read("notes/a.txt"), "alpha");
  EXPECT_EQ(read(w_ + "/notes/a.txt"), "alpha");
  EXPECT_EQ(read("./notes//a.txt"), "alpha");
  EXPECT_EQ(read(outside_ + "/secret"), "ERR tool file_read failed: path outside allowed roots");
  // `l/secret` looks like a path inside the root, so the refusal has to come from where the link
  // leads and not from the text of the path.
  fs::create_directory_symlink(outside_, w_ + "/l");
  EXPECT_EQ(read("l/secret"), "ERR tool file_read failed: path outside allowed roots");
  // A missing file gets a different error from an outside one, and it names the roots so that the
  // caller can correct the path.
  EXPECT_EQ(read("missing.txt"),
            "ERR tool file_read failed: missing.txt did not resolve inside an allowed root; give an absolute "
            "path or "
            "one relative to [\"" +
                w_ + "\"]");
  EXPECT_EQ(read("notes"), "ERR bad arguments for file_read: path is a directory, not a file");
  // None of these has a component other than `.` or `..`, so even `/` and `../..` are reported as
  // bad arguments and not as paths outside the roots.
  for (const char* p : {"", ".", "..", "/", "./", "../.."})
    EXPECT_EQ(read(p),
              "ERR bad arguments for file_read: path must name a file (it was empty or only '.'/'..')")
        << p;
  EXPECT_EQ(call(*read_, R"({"path":3})"), "ERR bad arguments for file_read: missing string 'path'");
  EXPECT_EQ(call(*read_, "[]"), "ERR bad arguments for file_read: missing string 'path'");
}

TEST_F(FileTools, ReadCapAndEncoding) {
  // One byte over the cap of 1048576, while `cap` is exactly at it: the limit is inclusive.
  write_file(w_ + "/big", std::string(1048577, 'x'));
  write_file(w_ + "/cap", std::string(1048576, 'y'));
  // The byte 0xFF cannot occur in UTF-8. File contents are refused as a whole, whereas list_dir
  // replaces such bytes in names.
  write_file(w_ + "/bad", "ok\xff");
  EXPECT_EQ(read("big"), "ERR tool file_read failed: file is 1048577 bytes, over the 1048576-byte cap");
  EXPECT_EQ(read("cap"), std::string(1048576, 'y'));
  EXPECT_EQ(read("bad"), "ERR tool file_read failed: read: stream did not contain valid UTF-8");
  write_file(w_ + "/empty", "");
  EXPECT_EQ(read("empty"), "");
}

TEST_F(FileTools, AFifoWithoutWriterReadsEmptyAtOnce) {
  // A blocking open of a FIFO waits for the other end. Opened without blocking, a read with no
  // writer sees end of file at once, and a write with no reader fails with ENXIO, the "No such
  // device or address" below.
  ASSERT_EQ(::mkfifo((w_ + "/p").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read("p"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Writing to it fails instead of waiting for a reader.
  EXPECT_EQ(call(*write_, R"({"path":"p","contents":"x"})"),
            "ERR tool file_write failed: write: No such device or address");
}

TEST_F(FileTools, LinksInsideTheRootsAreFollowed) {
  fs::create_directory(w_ + "/sub");
  write_file(w_ + "/sub/f", "inner");
  fs::create_symlink(w_ + "/sub/f", w_ + "/in");
  EXPECT_EQ(read("in"), "inner");
  // The reported path is the link's target, not the name that was passed in. The link must also
  // survive, which shows that the target was written through it and the link was not replaced by a
  // new file.
  EXPECT_EQ(call(*write_, R"({"path":"in","contents":"rewritten"})"),
            R"({"bytes":9,"path":")" + w_ + R"(/sub/f","status":"written"})");
  EXPECT_EQ(read_file(w_ + "/sub/f"), "rewritten");
  EXPECT_TRUE(fs::is_symlink(w_ + "/in"));
  fs::create_symlink(outside_ + "/secret", w_ + "/out");
  EXPECT_EQ(call(*write_, R"({"path":"out","contents":"x"})"),
            "ERR tool file_write failed: path outside allowed roots");
  EXPECT_EQ(read_file(outside_ + "/secret"), "outside content");
  // The target would lie inside the root but does not exist. Writing may create a plain new name,
  // as WritesInPlace shows, but not the target of a dangling link.
  fs::create_symlink(w_ + "/nowhere", w_ + "/dangling");
  EXPECT_EQ(call(*write_, R"({"path":"dangling","contents":"x"})"),
            "ERR tool file_write failed: dangling did not resolve inside an allowed root; give an absolute "
            "path or one "
            "relative to [\"" +
                w_ + "\"]");
}

TEST_F(FileTools, WritesInPlace) {
  // `bytes` counts UTF-8 bytes, not characters: é takes two, so five letters give 6.
  EXPECT_EQ(call(*write_, R"({"path":"a.txt","contents":"héllo"})"),
            R"({"bytes":6,"path":")" + w_ + R"(/a.txt","status":"written"})");
  // The new text is shorter than the old, so without truncation the tail of the first write would
  // remain after "hi".
  EXPECT_EQ(call(*write_, R"({"path":"a.txt","contents":"hi"})"),
            R"({"bytes":2,"path":")" + w_ + R"(/a.txt","status":"written"})");
  EXPECT_EQ(read_file(w_ + "/a.txt"), "hi");
  struct stat st {};
  ASSERT_EQ(::stat((w_ + "/a.txt").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file gets 0666 less the umask; a mask of 022, for example, gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // Missing parent directories are not created, and the check below confirms that nothing was left
  // behind.
  EXPECT_EQ(call(*write_, R"({"path":"new/f.txt","contents":"x"})"),
            "ERR tool file_write failed: new/f.txt did not resolve inside an allowed root; give an absolute "
            "path or one "
            "relative to [\"" +
                w_ + "\"]");
  EXPECT_FALSE(fs::exists(w_ + "/new"));
  // Unlike `.`, this path has a normal component but ends in `..`, so it gets a message of its
  // own.
  EXPECT_EQ(call(*write_, R"({"path":"a/..","contents":"x"})"),
            "ERR bad arguments for file_write: path must end in a normal file name");
  EXPECT_EQ(call(*write_, R"({"path":".","contents":"x"})"),
            "ERR bad arguments for file_write: path must name a file (it was empty or only '.'/'..')");
  fs::create_directory(w_ + "/sub");
  EXPECT_EQ(call(*write_, R"({"path":"sub","contents":"x"})"),
            "ERR bad arguments for file_write: path is a directory, not a file");
  EXPECT_EQ(call(*write_, R"({"path":"b.txt"})"),
            "ERR bad arguments for file_write: missing string 'contents'");
  EXPECT_FALSE(fs::exists(w_ + "/b.txt"));
  EXPECT_EQ(call(*write_, R"({"path":")" + outside_ + R"(/new","contents":"x"})"),
            "ERR tool file_write failed: path outside allowed roots");
}

TEST_F(FileTools, ListsOneLevelSorted) {
  write_file(w_ + "/B", "");
  // Sorting is by byte value, so `.` (0x2E) comes before `B` (0x42) and `B` before `a` (0x61).
  write_file(w_ + "/a", "");
  write_file(w_ + "/.hidden", "");
  const std::string expected =
      R"({"entries":[{"is_dir":false,"name":".hidden"},{"is_dir":false,"name":"B"},{"is_dir":false,"name":"a"}],"path":")" +
      w_ + R"("})";
  // An omitted, blank or non-string path, and even null arguments, all mean the root itself, where
  // file_read would report a missing `path`.
  for (const char* args : {"{}", R"({"path":"."})", R"({"path":"  "})", R"({"path":3})", "null"})
    EXPECT_EQ(call(*list_, args), expected) << args;
  EXPECT_EQ(call(*list_, R"({"path":".."})"),
            "ERR bad arguments for list_dir: path must name a file (it was empty or only '.'/'..')");
  fs::create_directory(w_ + "/d");
  fs::create_directory_symlink(w_ + "/d", w_ + "/dl");
  // Spaces around the path are trimmed, and an empty directory gives an empty array, not an error.
  EXPECT_EQ(call(*list_, R"({"path":" d "})"), R"({"entries":[],"path":")" + w_ + R"(/d"})");
  const std::string all = call(*list_, "{}");
  EXPECT_NE(all.find(R"({"is_dir":true,"name":"d"})"), std::string::npos);
  EXPECT_NE(all.find(R"({"is_dir":false,"name":"dl"})"),
            std::string::npos);  // a link is never a directory here
  EXPECT_EQ(call(*list_, R"({"path":"a"})"), "ERR bad arguments for list_dir: path is not a directory");
  fs::create_directory_symlink(outside_, w_ + "/o");
  EXPECT_EQ(call(*list_, R"({"path":"o"})"), "ERR tool list_dir failed: path outside allowed roots");
  // Names are JSON-escaped, bytes that are not UTF-8 replaced.
  fs::create_directory(w_ + "/names");
  // The quote and the control byte need JSON escapes. The 0xFF name below comes back as U+FFFD, so
  // a listed name may not match the one on disk.
  write_file(w_ + "/names/q\"\x01", "");
  write_file(w_ + "/names/\xFF", "");
  EXPECT_EQ(call(*list_, R"({"path":"names"})"),
            R"({"entries":[{"is_dir":false,"name":"q\"\u0001"},{"is_dir":false,"name":")"
            "\xEF\xBF\xBD"
            R"("}],"path":")" +
                w_ + R"(/names"})");
}

TEST_F(FileTools, ConstructionAndDescriptions) {
  // One unresolvable root fails the whole construction, even though the other is good.
  auto bad = FileReadTool::create({w_, root_ + "/missing"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "tool file_read failed: allowed root " + root_ +
                                       "/missing is not resolvable: No such file or directory");
  // An empty list of roots is accepted here, and the error comes when the tool is called.
  auto none = ListDirTool::create({}).value();
  EXPECT_EQ(
      none->spec().description,
      "List one directory level inside an allowed directory, returning each entry's name and whether it is a "
      "directory. The path may be absolute, relative to that directory, or omitted (or \".\") for the "
      "directory "
      "itself.");
  EXPECT_EQ(call(*none, "{}"), "ERR tool list_dir failed: no allowed roots");
  EXPECT_EQ(sql::compact_json(read_->spec().input_schema),
            R"({"properties":{"path":{"description":"absolute path, or a path relative to )" + w_ +
                R"(","type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(read_->permissions().filesystem->read, std::vector<std::string>{w_});
  EXPECT_TRUE(read_->permissions().filesystem->write.empty());
  EXPECT_EQ(write_->permissions().filesystem->write, std::vector<std::string>{w_});
  EXPECT_TRUE(write_->permissions().can_write());
  EXPECT_FALSE(list_->permissions().can_write());
}

TEST_F(FileTools, TwoRootsTryEachInOrder) {
  fs::create_directory(root_ + "/b");
  write_file(root_ + "/b/x.txt", "from b");
  // `x.txt` exists only in the second root, so a miss in the first must not end the search.
  auto tool = FileReadTool::create({w_, root_ + "/b"}).value();
  EXPECT_EQ(call(*tool, R"({"path":"x.txt"})"), "from b");
}

// A thread swaps /w/x between a file and a link to a file outside while the
// tools read and write x: no call ever sees or changes the outside file.
TEST_F(FileTools, SwappedLinkNeverLeadsOutside) {
  const std::string x = w_ + "/x";
  write_file(w_ + "/plain", "inside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    int i = 0;
    while (!stop.load()) {
      const std::string tmp = w_ + "/tmp" + std::to_string(i % 2);
      // With an error code the filesystem calls report failure instead of throwing; an exception
      // leaving the thread would end the process.
      std::error_code ec;
      // The name is still taken if an earlier rename failed, and both creating a link and copying
      // a file fail on an existing name.
      fs::remove(tmp, ec);
      if (i % 2)
        fs::create_symlink(outside_ + "/secret", tmp, ec);
      else
        fs::copy_file(w_ + "/plain", tmp, ec);
      // Rename replaces `x` in one step and acts on a link itself, not on its target.
      fs::rename(tmp, x, ec);
      ++i;
    }
  });
  int inside_reads = 0;
  for (int i = 0; i < 10000; ++i) {
    // Odd rounds read and even rounds write. The written text equals that of `plain`, so a
    // successful read can give "inside" whichever side last touched the file.
    const std::string got = i % 2 ? read("x") : call(*write_, R"({"path":"x","contents":"inside"})");
    ASSERT_EQ(got.find("outside content"), std::string::npos);
    if (got == "inside") ++inside_reads;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(read_file(outside_ + "/secret"), "outside content");
  // Without this the test would also pass if every read failed.
  EXPECT_GT(inside_reads, 0);
}

TEST(FsAccess, BothOpenPathsRefuseLinks) {
  TempDir tmp;
  // The opens refuse links anywhere in the path, so a link in the temporary directory's own path
  // would fail every case.
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directory(root + "/d");
  write_file(root + "/d/f", "x");
  fs::create_directory_symlink(root + "/d", root + "/l");
  // Both values of `walk` must give the same results and the same errno values.
  for (bool walk : {false, true}) {
    EXPECT_TRUE(open_no_symlinks(root + "/d/f", O_RDONLY, 0, walk).ok()) << walk;
    EXPECT_TRUE(open_no_symlinks(root + "/d", O_PATH, 0, walk).ok()) << walk;
    // The link is in the middle of the path, which O_NOFOLLOW alone would follow, since it guards
    // just the last component.
    auto through = open_no_symlinks(root + "/l/f", O_RDONLY, 0, walk);
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(through.error(), ELOOP) << walk;
    // On Linux, O_PATH with O_NOFOLLOW opens a final link itself and succeeds, so this refusal
    // needs a check of its own.
    auto last = open_no_symlinks(root + "/l", O_PATH, 0, walk);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error(), ELOOP) << walk;
    EXPECT_EQ(open_no_symlinks(root + "/d/none", O_RDONLY, 0, walk).error(), ENOENT);
  }
}

}  // namespace
}  // namespace viduvurar::agent
