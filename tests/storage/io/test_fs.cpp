/*
 * Checks the file helpers against real files: the bytes, permission bits, directory entries and
 * error codes they leave behind. Tests that need files build them in a TempDir of their own, call
 * a helper, then look at the outcome through plain system calls or test helpers. Refusals are
 * checked from both sides, by the error returned and by the files that must stay as they were. The
 * lock test also forks a child, because exclusion between processes needs a second process to
 * contend.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "storage/io/fs.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::storage {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The span only borrows the characters, so the viewed string has to outlive the call that uses it;
// a literal does.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// lstat reports on the entry itself, so a symbolic link is not followed. The mask drops the file
// type but keeps the set-id and sticky bits, so a stray special bit would also fail a comparison
// with 0600.
mode_t entry_mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Close-on-exec belongs to the descriptor and not to the open file, hence F_GETFD rather than
// F_GETFL. The descriptor must be open.
bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(FileSystem, ParentDirectoryOfAPath) {
  // Trailing and doubled slashes collapse, so "a/b/" and "a//b" both give "a". The root and the
  // empty path give ".", which can still be opened as a directory.
  const std::pair<const char*, const char*> cases[] = {
      {"mydb", "."},         {"/mydb", "/"}, {"a/b", "a"}, {"a/b/", "a"}, {"a//b", "a"},
      {"/x/y/z.db", "/x/y"}, {"./db", "."},  {"/", "."},   {"", "."},
  };
  // Comparing native strings pins the exact spelling; path equality works element by element and
  // would let "a//b" pass for "a/b".
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_dir_of(path).native(), parent) << path;

  // A bare file name syncs the working directory.
  EXPECT_TRUE(sync_parent_dir("mydb").ok());
  // The error comes from the missing directory, which has to be opened to be synced. The file
  // itself need not exist: this test never creates "mydb" either.
  auto missing = sync_parent_dir("/no/such/dir/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(FileSystem, AtomicWriteCreatesPrivateFilesAndKeepsExistingModes) {
  TempDir dir;
  const auto target = dir / "key";
  auto created = atomic_write_file(target, bytes("first"));
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(created->durable());
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(entry_mode_of(target), 0600u);

  // 0640 differs from the 0600 of a new file, so a replacement that failed to carry over the old
  // mode would show.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto replaced = atomic_write_file(target, bytes("second, longer"));
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(entry_mode_of(target), 0640u);
  // A single name left means that neither write kept its temporary file.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"key"});

  auto no_dir = atomic_write_file(dir / "missing" / "key", bytes("x"));
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().os_code(), ENOENT);
}

TEST(FileSystem, AtomicWriteMovesPastTakenTemporaryNames) {
  TempDir dir;
  const auto target = dir / "t";
  // Every name this process can have used so far, and the next thousands.
  constexpr int kPlanted = 4096;
  // Plants t.tmp.<pid>.0 up to t.tmp.<pid>.4095. The pattern has to match the names
  // atomic_write_file picks, so a change of naming there must be repeated here.
  for (int i = 0; i < kPlanted; ++i)
    write_file(fmt::format("{}.tmp.{}.{}", target.native(), ::getpid(), i), "");
  // With its candidates taken, the call gives up after a limited number of tries and reports
  // AlreadyExists instead of searching on.
  auto first = atomic_write_file(target, bytes("x"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "could not reserve a unique atomic-write temporary path");
  EXPECT_EQ(first.error().kind(), IoError::Kind::AlreadyExists);
  bool written = false;
  // The planted files are still there, so a call that started over from the same names would fail
  // each time. Success within four more calls shows that the numbering moves on from one call to
  // the next.
  for (int attempt = 0; attempt < 4 && !written; ++attempt)
    written = atomic_write_file(target, bytes("x")).ok();
  EXPECT_TRUE(written);
  EXPECT_EQ(read_file(target), "x");
  // The 4096 planted files plus the target: none of the planted ones was removed, and the
  // temporary file that worked became the target.
  EXPECT_EQ(dir.names().size(), static_cast<std::size_t>(kPlanted + 1));
}

// Every helper that writes a side file refuses a symbolic link planted in
// its place: the link's target keeps its content and nothing is left behind.
TEST(FileSystem, WritersRefuseAPlantedSymlink) {
  // The write_slot_copy case captures this by reference, so it must outlive the loop over the
  // cases.
  const std::array<std::uint8_t, kSlotCopySize> slot{};
  struct Case {
    const char* name;
    std::function<Result<void, IoError>(const std::filesystem::path&)> write;
    bool not_regular_text;  // fails with "{} is not a regular file" (else the no-follow error)
  };
  const Case cases[] = {
      {"atomic_write_file",
       [](const auto& p) -> Result<void, IoError> {
         // This helper returns a value on success, so the adapter drops it and passes on only the
         // error to fit the common signature.
         auto r = atomic_write_file(p, bytes("evil"));
         if (!r.ok()) return Err{std::move(r).error()};
         return {};
       },
       true},
      {"create_store_file", [](const auto& p) { return create_store_file(p, bytes("evil")); }, false},
      {"append_durable", [](const auto& p) { return append_durable(p, bytes("evil")); }, false},
      {"truncate_durable", [](const auto& p) { return truncate_durable(p, 0); }, false},
      {"write_slot_copy", [&](const auto& p) { return write_slot_copy(p, 0, slot); }, false},
      {"create_key_file", [](const auto& p) { return create_key_file(p, bytes("evil")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto victim = dir / "victim";
    const auto link = dir / "store";
    write_file(victim, "precious");
    // The link leads to an existing regular file, so a helper that followed it would succeed and
    // overwrite "precious".
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    auto r = c.write(link);
    ASSERT_FALSE(r.ok());
    if (c.not_regular_text) {
      EXPECT_EQ(r.error().message(), link.native() + " is not a regular file");
    }
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"store", "victim"}));
    // Needed besides the name check: a helper that put a regular file in the link's place would
    // leave the same two names and an untouched victim.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

TEST(FileSystem, OpenRegularFileRefusesSpecialFilesWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  // A plain read-only open of a FIFO waits for a writer. None ever comes here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir / "link";
  write_file(dir / "plain", "x");
  ASSERT_EQ(::symlink((dir / "plain").c_str(), link.c_str()), 0);

  for (const auto& special : {dir.path(), fifo}) {
    auto r = open_regular_file(special, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), special.native() + " is not a regular file");
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidData);
  }
  auto via_link = open_regular_file(link, false);
  ASSERT_FALSE(via_link.ok());
  // The link is refused although its target is a regular file. ELOOP comes from the no-follow open
  // itself, before there is a descriptor whose type could be checked.
  EXPECT_EQ(via_link.error().os_code(), ELOOP);

  auto plain = open_regular_file(dir / "plain", true);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(cloexec(plain->get()));
}

TEST(FileSystem, StoreFileHelpers) {
  TempDir dir;
  const auto store = dir / "regions";
  // Created 0600, and truncated when it already exists.
  ASSERT_TRUE(create_store_file(store, bytes("0123456789")).ok());
  EXPECT_EQ(entry_mode_of(store), 0600u);
  // The second text is shorter on purpose: without truncation the file would read "abc3456789".
  ASSERT_TRUE(create_store_file(store, bytes("abc")).ok());
  EXPECT_EQ(read_file(store), "abc");

  ASSERT_TRUE(append_durable(store, bytes("def")).ok());
  EXPECT_EQ(read_file(store), "abcdef");
  ASSERT_TRUE(truncate_durable(store, 2).ok());
  EXPECT_EQ(read_file(store), "ab");
  // Truncation also lengthens: the file goes from 2 to 600 bytes, which makes room for the slot
  // written next.
  ASSERT_TRUE(truncate_durable(store, 600).ok());
  std::array<std::uint8_t, kSlotCopySize> slot;
  slot.fill('s');
  // The slot's 512 bytes cover offsets 40 to 551. The file keeps its 600 bytes, so the last 48 are
  // still the zeros from the extension.
  ASSERT_TRUE(write_slot_copy(store, 40, slot).ok());
  const std::string content = read_file(store);
  EXPECT_EQ(content.size(), 600u);
  EXPECT_EQ(content.substr(0, 2), "ab");
  EXPECT_EQ(content.substr(40, 512), std::string(512, 's'));
  EXPECT_EQ(content.substr(552), std::string(48, '\0'));

  // The helpers for existing files never create one.
  const auto absent = dir / "absent";
  EXPECT_EQ(append_durable(absent, bytes("x")).error().os_code(), ENOENT);
  EXPECT_EQ(truncate_durable(absent, 0).error().os_code(), ENOENT);
  EXPECT_EQ(write_slot_copy(absent, 0, slot).error().os_code(), ENOENT);
  EXPECT_FALSE(path_try_exists(absent).value());
}

TEST(FileSystem, KeyFileCreationAndDurableCopy) {
  TempDir dir;
  const auto key = dir / "db.key";
  ASSERT_TRUE(create_key_file(key, bytes("wrapped key")).ok());
  EXPECT_EQ(read_file(key), "wrapped key");
  EXPECT_EQ(entry_mode_of(key), 0600u);
  auto again = create_key_file(key, bytes("other"));
  ASSERT_FALSE(again.ok());
  // Creation is exclusive, so a second attempt cannot overwrite a key that may be the only way
  // into a database.
  EXPECT_EQ(again.error().os_code(), EEXIST);
  EXPECT_EQ(read_file(key), "wrapped key");

  // A mode other than the default 0600 shows that the copy takes its mode from the source.
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  const std::string big(20000, 'q');
  write_file(dir / "big", big);
  ASSERT_TRUE(copy_file_durable(key, dir / "copy").ok());
  EXPECT_EQ(read_file(dir / "copy"), "wrapped key");
  EXPECT_EQ(entry_mode_of(dir / "copy"), 0640u);
  ASSERT_TRUE(copy_file_durable(dir / "big", dir / "big.copy").ok());
  EXPECT_EQ(read_file(dir / "big.copy"), big);
  // The copy refuses an existing destination, and the check below shows that it was not truncated
  // on the way to the error.
  auto onto_existing = copy_file_durable(dir / "big", dir / "copy");
  ASSERT_FALSE(onto_existing.ok());
  EXPECT_EQ(read_file(dir / "copy"), "wrapped key");

  // A dangling link still counts as existing.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(path_try_exists(dir / "dangling").value());
}

// The data file lock: exclusive across processes and across open file
// descriptions of this process, and unaffected by closing other descriptors.
TEST(FileSystem, DataFileLockIsExclusiveAndHeldForTheOwnersLife) {
  TempDir dir;
  const auto path = dir / "data.db";
  auto owner_fd = open_data_file(path, true);
  ASSERT_TRUE(owner_fd.ok()) << owner_fd.error().message();
  EXPECT_TRUE(cloexec(owner_fd->get()));
  EXPECT_EQ(entry_mode_of(path), 0600u);
  // The descriptor, and the lock with it, moves into the mapping object; from here on the lock
  // lasts as long as that object.
  auto owner = MmapPageIo::open(std::move(*owner_fd));
  ASSERT_TRUE(owner.ok());

  auto expect_locked = [&] {
    auto second = open_data_file(path, false);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), StorageError::Kind::DatabaseLocked);
    EXPECT_EQ(second.error().message(), "database file is locked by another process");
  };
  expect_locked();
  {
    // Another descriptor of the same file, opened and closed.
    auto other = open_regular_file(path, false);
    // The descriptor closes at the end of this scope. A classic fcntl record lock belongs to the
    // process and would be dropped by that close, which the next expect_locked would catch.
    ASSERT_TRUE(other.ok());
  }
  expect_locked();
  EXPECT_EQ(open_data_file(path, true).error().kind(), StorageError::Kind::Io);  // exists already

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child opens the file afresh, which gives it an open file description of its own that must
  // conflict. It leaves by _exit, so it runs no destructors that would delete the shared
  // directory, and reports through its exit status.
  if (pid == 0) {
    auto r = open_data_file(path, false);
    ::_exit(!r.ok() && r.error().kind() == StorageError::Kind::DatabaseLocked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Destroying the owner releases the lock. The child is reaped before this, since its inherited
  // copy of the descriptor could otherwise keep the lock held.
  owner->reset();
  auto after = open_data_file(path, false);
  EXPECT_TRUE(after.ok());
}

}  // namespace
}  // namespace viduvurar::storage
