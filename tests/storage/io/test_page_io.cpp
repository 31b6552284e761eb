/*
 * Holds two page stores, a mapped file and plain memory, to one set of expectations, then tests
 * what only the mapped file does. A table supplies a factory for each backend and the few values
 * in which they differ, and the parameterised fixture builds a fresh backend from it for each
 * test. Buffers with a seeded pattern are written, read back and compared, so misplaced or torn
 * frames show. The tests of the mapped file alone cover waiting for lent frames, growth steps,
 * failed resizing and what reaches the file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "storage/io/fs.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/io/page_io.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::storage {
namespace {

using testing_support::TempDir;
constexpr std::uint64_t MiB = 1ull << 20;

// Creates the file only if it is absent, because open_data_file refuses to create over an existing
// one. The returned object owns the descriptor and so the file's lock: a second open of the same
// path fails while it lives.
std::unique_ptr<PageIo> open_mmap(const std::filesystem::path& path) {
  auto fd = open_data_file(path, !std::filesystem::exists(path));
  EXPECT_TRUE(fd.ok()) << fd.error().message();
  auto io = MmapPageIo::open(std::move(*fd));
  EXPECT_TRUE(io.ok()) << io.error().message();
  return std::move(*io);
}

struct Backend {
  const char* name;
  std::function<std::unique_ptr<PageIo>(const TempDir&)> make;
  // The mapped file is stretched to 1 MiB on opening while memory starts empty, so tests work from
  // this value and do not assume zero.
  std::uint64_t initial_len;
  const char* past_end_message;
  bool lends_frames;  // with_mapped_frames lends rather than declines
};

const Backend kBackends[] = {
    {"mmap", [](const TempDir& dir) { return open_mmap(dir / "data.db"); }, MiB,
     "I/O error: read past end of mapping", true},
    {"memory", [](const TempDir&) { return std::unique_ptr<PageIo>(new MemoryPageIo()); }, 0,
     "I/O error: read past end of memory", false},
};

// Byte i is seed + 7 * i modulo 256; seed 250 gives 250, 1, 8. As 7 is odd, the pattern repeats
// only after 256 bytes, and two different seeds differ at every position.
std::vector<std::uint8_t> io_pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// The buffer starts as 0xEE, so a read that reports success without filling it cannot pass for
// zeros.
std::vector<std::uint8_t> read(PageIo& io, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> out(n, 0xEE);
  auto r = io.read_at(offset, out);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return out;
}

// The content depends on the seed alone, so a test can rebuild the expected frame later with any
// offset.
std::unique_ptr<PageWrite> frame_at(std::uint64_t offset, std::uint8_t seed) {
  auto w = std::make_unique<PageWrite>();
  w->offset = offset;
  const auto p = io_pattern(kPageFrameSize, seed);
  std::copy(p.begin(), p.end(), w->frame.begin());
  return w;
}

class PageIoTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { io_ = GetParam().make(dir_); }
  std::uint64_t len() { return io_->len().value(); }
  // Declared before io_, so the backend is destroyed first, while its directory still exists.
  TempDir dir_;
  std::unique_ptr<PageIo> io_;
};

TEST_P(PageIoTest, ReadsWhatWasWrittenAndRefusesToReadPastTheEnd) {
  EXPECT_EQ(len(), GetParam().initial_len);
  const auto data = io_pattern(300, 1);
  ASSERT_TRUE(io_->write_at(100, data).ok());
  EXPECT_EQ(read(*io_, 100, 300), data);
  const std::uint64_t end = len();
  // The write ends at 100 + 300 = 400. Memory grows to that; the mapped file is already longer and
  // keeps its 1 MiB.
  EXPECT_EQ(end, std::max<std::uint64_t>(GetParam().initial_len, 400));

  std::uint8_t one;
  // The last byte can be read and the one after it cannot, which pins the boundary to the exact
  // length.
  EXPECT_TRUE(io_->read_at(end - 1, std::span(&one, 1)).ok());
  auto past = io_->read_at(end, std::span(&one, 1));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), GetParam().past_end_message);
  EXPECT_EQ(past.error().io_error()->kind(), IoError::Kind::UnexpectedEof);
}

TEST_P(PageIoTest, WritingPastTheEndGrowsToExactlyTheEndWithZeros) {
  const std::uint64_t start = len();
  const auto data = io_pattern(10, 3);
  ASSERT_TRUE(io_->write_at(start + 5000, data).ok());
  // The length is the end of the write, start + 5000 + 10, with no rounding to a page or growth
  // step.
  EXPECT_EQ(len(), start + 5010);
  EXPECT_EQ(read(*io_, start, 5000), std::vector<std::uint8_t>(5000, 0));
  EXPECT_EQ(read(*io_, start + 5000, 10), data);

  // The flag byte lands after the data, and may lie beyond it.
  const auto slot = io_pattern(240, 9);
  // The data ends at start + 6240 and the flag sits at start + 9000, so it is the flag that sets
  // the new length of start + 9001.
  ASSERT_TRUE(io_->write_at_then_set_byte(start + 9000, 0x5A, start + 6000, slot).ok());
  EXPECT_EQ(len(), start + 9001);
  EXPECT_EQ(read(*io_, start + 6000, 240), slot);
  EXPECT_EQ(read(*io_, start + 9000, 1), std::vector<std::uint8_t>{0x5A});
}

TEST_P(PageIoTest, RangesBeyondTheAddressableSpaceAreRefusedBeforeAnyWrite) {
  // The largest signed 64-bit offset. Two bytes at max end beyond it, and two bytes at ~0 wrap
  // round to an end of 1, which a check on the sum alone would let through.
  const std::uint64_t max = (1ull << 63) - 1;
  const std::uint8_t two[2] = {1, 2};
  std::uint8_t buf[2];
  const std::vector<std::function<Result<void, StorageError>()>> calls = {
      [&] { return io_->write_at(max, two); },   [&] { return io_->read_at(max, buf); },
      [&] { return io_->write_at(~0ull, two); }, [&] { return io_->write_at_then_set_byte(max, 1, 0, two); },
      [&] { return io_->set_len(max + 1); },
  };
  for (const auto& call : calls) {
    auto r = call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: I/O range exceeds the addressable byte range");
    EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::InvalidInput);
  }
  // A batch with one bad offset writes none of its frames.
  const std::uint64_t before = len();
  // The valid frame comes first in the batch, so code that checked each frame just before writing
  // it would already have written this one.
  auto good = frame_at(page_frame_offset(0), 1);
  auto bad = frame_at(max - 100, 2);
  std::vector<PageWrite> batch(2);
  batch[0] = *good;
  batch[1] = *bad;
  EXPECT_FALSE(io_->write_pages(batch).ok());
  EXPECT_FALSE(
      io_->write_page_refs(std::vector<PageRef>{{good->offset, good->frame}, {bad->offset, bad->frame}})
          .ok());
  EXPECT_EQ(len(), before);
  // Memory is still empty here and has no page 0 to read; for it the unchanged length is the
  // proof.
  if (before >= page_frame_offset(1)) {
    EXPECT_EQ(read(*io_, page_frame_offset(0), kPageFrameSize), std::vector<std::uint8_t>(kPageFrameSize, 0));
  }
}

TEST_P(PageIoTest, BatchedFrameWrites) {
  std::vector<PageWrite> batch(3);
  // Writes pages 0, 2 and 4, leaving gaps. Page 1 later fills one of them and page 7 goes past
  // them, so the data ends where page 8 would begin.
  for (PageId p = 0; p < 3; ++p) batch[p] = *frame_at(page_frame_offset(p * 2), static_cast<std::uint8_t>(p));
  ASSERT_TRUE(io_->write_pages_then_sync(batch).ok());
  auto refd = frame_at(page_frame_offset(7), 70);
  auto single = frame_at(page_frame_offset(1), 10);
  ASSERT_TRUE(io_->write_page_refs(std::vector<PageRef>{{refd->offset, refd->frame}}).ok());
  ASSERT_TRUE(io_->write_page(single->offset, single->frame).ok());
  EXPECT_EQ(len(), std::max<std::uint64_t>(GetParam().initial_len, page_frame_offset(8)));

  std::array<std::uint8_t, kPageFrameSize> out;
  // Compared only after all the writes, so a frame that spilled over into its neighbour would be
  // noticed.
  for (const PageWrite* w : {&batch[0], &batch[1], &batch[2], refd.get(), single.get()}) {
    ASSERT_TRUE(io_->read_page(w->offset, out).ok());
    EXPECT_EQ(out, w->frame);
  }
  EXPECT_TRUE(io_->sync().ok());
}

TEST_P(PageIoTest, SetLenTruncatesAndExtends) {
  ASSERT_TRUE(io_->write_at(0, io_pattern(64, 5)).ok());
  // mmap rejects a length of zero, which makes the empty file a case of its own: reads must fail
  // cleanly and sync must still succeed.
  ASSERT_TRUE(io_->set_len(0).ok());
  EXPECT_EQ(len(), 0u);
  std::uint8_t one;
  EXPECT_FALSE(io_->read_at(0, std::span(&one, 1)).ok());
  EXPECT_TRUE(io_->sync().ok());

  // A length that is not a multiple of the system's page size. The last 17 bytes, up to the very
  // end, are written and read below.
  ASSERT_TRUE(io_->set_len(3 * MiB + 17).ok());
  EXPECT_EQ(len(), 3 * MiB + 17);
  // Bytes cut off by the truncation must come back as zeros, not as the old pattern.
  EXPECT_EQ(read(*io_, 0, 64), std::vector<std::uint8_t>(64, 0));
  ASSERT_TRUE(io_->write_at(3 * MiB, io_pattern(17, 4)).ok());
  EXPECT_EQ(read(*io_, 3 * MiB, 17), io_pattern(17, 4));
  ASSERT_TRUE(io_->set_len(100).ok());
  EXPECT_EQ(len(), 100u);
}

TEST_P(PageIoTest, GrowTargetLenGrowsInSteps) {
  struct Case {
    std::uint64_t current;
    std::uint64_t target;  // last page offset + 8208
    std::uint64_t expected;
  };
  // The new length is the larger of the target and the current length plus a step: 3 MiB + 1 MiB
  // gives 4 MiB, while 2 MiB + 1 MiB falls short of 40 MiB and the target is used.
  const Case cases[] = {
      {3 * MiB, 3 * MiB + 1, 4 * MiB},  // 1 MiB step below 4 MiB
      {5 * MiB, 5 * MiB + 1, 9 * MiB},  // 4 MiB step below 64 MiB
      {2 * MiB, 40 * MiB, 40 * MiB},    // a target beyond the step wins
      {4 * MiB, 4 * MiB, 4 * MiB},      // already long enough
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(io_->set_len(c.current).ok());
    // grow_target_len takes the offset of the last page and adds one frame itself, so the frame
    // size is taken off first.
    ASSERT_TRUE(grow_target_len(*io_, c.target - kPageFrameSize).ok());
    EXPECT_EQ(len(), c.expected) << "from " << c.current;
  }
}

TEST_P(PageIoTest, ConcurrentWritersAndReadersSeeWholeFrames) {
  constexpr int kWriters = 4;
  constexpr int kPagesEach = 64;
  // Written before the threads start, so the reader has a frame that must stay the same while the
  // others make the file grow.
  auto first = frame_at(page_frame_offset(0), 0);
  ASSERT_TRUE(io_->write_page(first->offset, first->frame).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPagesEach; ++i) {
        // Every page from 1 to 256 belongs to exactly one writer: i = 2 and t = 3 give page 12. No
        // two threads write the same frame.
        const PageId page =
            1 + static_cast<PageId>(i * kWriters + t);  // interleaved, so the file keeps growing
        auto w = frame_at(page_frame_offset(page), static_cast<std::uint8_t>(page));
        auto r = io_->write_page(w->offset, w->frame);
        EXPECT_TRUE(r.ok()) << r.error().message();
      }
    });
  }
  // A failed ASSERT returns only from this lambda, so the thread just ends early and the join
  // below still works.
  threads.emplace_back([&] {
    std::array<std::uint8_t, kPageFrameSize> out;
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(io_->read_page(first->offset, out).ok());
      ASSERT_EQ(out, first->frame);
    }
  });
  for (auto& th : threads) th.join();
  std::array<std::uint8_t, kPageFrameSize> out;
  for (PageId page = 1; page <= kWriters * kPagesEach; ++page) {
    ASSERT_TRUE(io_->read_page(page_frame_offset(page), out).ok());
    // The seed is the low byte of the page number, so page 256 has seed 0. The offset passed here
    // does not affect the content.
    EXPECT_EQ(out, frame_at(0, static_cast<std::uint8_t>(page))->frame) << page;
  }
}

// The mapped backend lends the file's own bytes (a null frame where one
// would pass the end, or the addressable range); the others decline without
// calling back, and the caller reads instead.
TEST_P(PageIoTest, LentFramesAreTheFilesBytesUpToItsEnd) {
  for (PageId page = 0; page < 4; ++page) {
    auto w = frame_at(page_frame_offset(page), static_cast<std::uint8_t>(10 + page));
    ASSERT_TRUE(io_->write_page(w->offset, w->frame).ok());
  }
  const std::uint64_t end = len();
  // Unsorted, with page 2 twice, one frame ending exactly at the end, one a byte past it and one
  // near the top of the range. Page 3 comes last to show that a null entry does not stop the ones
  // after it.
  const std::vector<std::uint64_t> offsets = {page_frame_offset(2),       page_frame_offset(0),
                                              end - kPageFrameSize,       end - kPageFrameSize + 1,
                                              page_frame_offset(2),       kMaxIoOffset - 10,
                                              page_frame_offset(3)};
  int calls = 0;
  auto use = [&](LentFrames frames) {
    ++calls;
    ASSERT_EQ(frames.size(), offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      SCOPED_TRACE(i);
      if (offsets[i] + kPageFrameSize > end) {
        EXPECT_EQ(frames[i], nullptr);
        continue;
      }
      ASSERT_NE(frames[i], nullptr);
      // This reads through the backend while frames are lent, so reads must not wait for the lent
      // frames to be given back.
      EXPECT_EQ(std::vector<std::uint8_t>(frames[i], frames[i] + kPageFrameSize),
                read(*io_, offsets[i], kPageFrameSize));
    }
  };
  // The return value tells whether frames were lent. On false the callback has not run, and the
  // caller has to read the pages itself.
  EXPECT_EQ(io_->with_mapped_frames(offsets, use), GetParam().lends_frames);
  EXPECT_EQ(calls, GetParam().lends_frames ? 1 : 0);
}

// The backend's name becomes the test's suffix, as in SetLenTruncatesAndExtends/mmap, so it may
// hold only characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Backends, PageIoTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The file backend on its own.
// ---------------------------------------------------------------------------

// A write that grows the file (and so moves the mapping) waits until the
// frames lent before it are given back; the lent bytes stay readable, and
// no further frames are lent while it waits.
TEST(MmapPageIo, AGrowingWriteWaitsForLentFramesAndStopsFurtherLends) {
  TempDir dir;
  auto io = open_mmap(dir / "data.db");
  auto first = frame_at(page_frame_offset(1), 7);
  ASSERT_TRUE(io->write_page(first->offset, first->frame).ok());
  const std::uint64_t offset = first->offset;
  std::atomic<bool> grown{false};
  std::thread grower;
  auto use = [&](LentFrames frames) {
    grower = std::thread([&] {
      // 8 MiB lies far beyond the initial 1 MiB, so this write has to grow the file.
      auto far = frame_at(8 * MiB, 9);
      EXPECT_TRUE(io->write_page(far->offset, far->frame).ok());
      grown = true;
    });
    // Gives the writer time to reach its wait; both checks that follow depend on it being there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(grown.load());
    EXPECT_TRUE(std::equal(first->frame.begin(), first->frame.end(), frames[0]));
    auto never = [](LentFrames) { ADD_FAILURE() << "lent while a write waits"; };
    // The request must be declined at once. Blocking here would be a deadlock, as this same thread
    // holds the frames the writer is waiting for.
    EXPECT_FALSE(io->with_mapped_frames(std::span(&offset, 1), never));
  };
  ASSERT_TRUE(io->with_mapped_frames(std::span(&offset, 1), use));
  // Joined only after the callback has returned its frames; a join inside the callback would never
  // finish.
  grower.join();
  EXPECT_TRUE(grown.load());
  int lent = 0;
  auto count = [&](LentFrames) { ++lent; };
  // Lending resumes once the writer is done, so being declined is a passing state.
  EXPECT_TRUE(io->with_mapped_frames(std::span(&offset, 1), count));
  EXPECT_EQ(lent, 1);
  EXPECT_EQ(read(*io, 8 * MiB, kPageFrameSize), io_pattern(kPageFrameSize, 9));
}

TEST(MmapPageIo, OpeningExtendsAShortFileAndWritesReachTheFile) {
  TempDir dir;
  const auto path = dir / "data.db";
  testing_support::write_file(path, "short");
  {
    auto io = open_mmap(path);
    EXPECT_EQ(io->len().value(), MiB);
    // Asks the file system rather than the object, which shows that the extension is real and not
    // just a recorded length.
    EXPECT_EQ(std::filesystem::file_size(path), MiB);
    EXPECT_EQ(read(*io, 0, 5), (std::vector<std::uint8_t>{'s', 'h', 'o', 'r', 't'}));
    ASSERT_TRUE(io->write_at(MiB + 3, io_pattern(8, 2)).ok());
    ASSERT_TRUE(io->sync().ok());
    EXPECT_EQ(std::filesystem::file_size(path), MiB + 11);
  }
  // Read after the object is gone, through ordinary file input, so the bytes must have left the
  // mapping for the file.
  const std::string content = testing_support::read_file(path);
  EXPECT_EQ(content.substr(0, 5), "short");
  const auto expected = io_pattern(8, 2);
  // The tail from MiB + 3 is exactly the 8 bytes written, so closing the object did not pad the
  // file.
  EXPECT_EQ(content.substr(MiB + 3), std::string(expected.begin(), expected.end()));
}

TEST(MmapPageIo, LargeFilesGrowByOnePercentAndAFailedRemapKeepsTheObjectUsable) {
  TempDir dir;
  auto io = open_mmap(dir / "data.db");
  ASSERT_TRUE(io->write_at(10, io_pattern(4, 1)).ok());
  const std::uint64_t GiB = 1ull << 30;
  struct Case {
    std::uint64_t current;
    std::uint64_t expected;
  };
  // 100 MiB grows by a 16 MiB step. At 2 GiB one percent is about 21 MiB, more than that step, so
  // the percentage decides.
  for (const Case& c : {Case{100 * MiB, 116 * MiB}, Case{2 * GiB, 2 * GiB + 2 * GiB / 100}}) {
    ASSERT_TRUE(io->set_len(c.current).ok());
    // Asks for one byte more than the current length, so the result shows the step and not the
    // target.
    ASSERT_TRUE(grow_target_len(*io, c.current - kPageFrameSize + 1).ok());
    EXPECT_EQ(io->len().value(), c.expected);
  }
  // A length the file system refuses: the error comes back, the old bytes stay readable.
  auto huge = io->set_len(1ull << 62);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(read(*io, 10, 4), io_pattern(4, 1));
  // Writing after the failure shows that the object still works in both directions, not only for
  // old data.
  ASSERT_TRUE(io->write_at(20, io_pattern(4, 2)).ok());
  EXPECT_EQ(read(*io, 20, 4), io_pattern(4, 2));
}

TEST(MmapPageIo, AGrowthTheAddressSpaceCannotMapIsUndone) {
  TempDir dir;
  const auto path = dir / "data.db";
  auto io = open_mmap(path);
  ASSERT_TRUE(io->write_at(10, io_pattern(4, 1)).ok());
  // In a child with a capped address space the file can grow on disk but not be mapped.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    // The first number in statm is the process's total virtual size in pages, hence the
    // multiplication by the page size below.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const std::uint64_t vm =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // The cap sits 256 MiB above present use, which leaves room for ordinary allocations but not
    // for the new mapping.
    const rlimit cap{vm + 256 * MiB, vm + 256 * MiB};
    // Status 2 means the limit could not be set up, as distinct from 1 for a failed check.
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
    // More than 8 GiB has to be mapped with only 256 MiB to spare, so mapping fails even where the
    // file system accepts the length.
    const bool refused = !io->set_len(vm + (8ull << 30)).ok();
    // The file must be back at its old 1 MiB; otherwise its size would no longer match the length
    // the object works with.
    const bool same_len = std::filesystem::file_size(path) == MiB;
    std::uint8_t buf[4];
    const bool readable = io->read_at(10, buf).ok() && std::equal(buf, buf + 4, io_pattern(4, 1).begin());
    ::_exit(refused && same_len && readable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace viduvurar::storage
