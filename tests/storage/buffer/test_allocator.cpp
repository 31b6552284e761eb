#include <gtest/gtest.h>

#include <vector>

#include "storage/buffer/allocator.hpp"

namespace viduvurar::storage {
namespace {

std::vector<PageId> drain(FreeList& list) {
  std::vector<PageId> out;
  while (auto id = list.pop()) out.push_back(*id);
  return out;
}

TEST(FreeList, PopOrderOfChunks) {
  FreeList list = FreeList::from_ids({7, 8, 9});
  list.push_ids({3, 4});
  EXPECT_EQ(list.peek(), PageId{3});
  EXPECT_EQ(list.total(), 5u);
  FreeList copy = list;  // shares every chunk
  EXPECT_EQ(drain(list), (std::vector<PageId>{3, 4, 7, 8, 9}));
  EXPECT_EQ(list.pop(), std::nullopt);
  EXPECT_EQ(list.peek(), std::nullopt);
  EXPECT_EQ(drain(copy), (std::vector<PageId>{3, 4, 7, 8, 9}));

  FreeList ones;
  ones.push_one(5);
  ones.push_one(6);
  EXPECT_EQ(drain(ones), (std::vector<PageId>{6, 5}));
}

// Dropping the top chunk takes exactly what is left of that chunk, only
// when it is on top (no page-0 entry before it), and leaves copies alone.
TEST(FreeList, DropTopChunkTakesWhatIsLeftOfThatChunkOnly) {
  FreeList list = FreeList::from_ids({7, 8, 9});
  list.push_ids({3, 4, 5});
  const auto top = list.top_chunk();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(list.pop(), PageId{3});
  FreeList copy = list;
  EXPECT_FALSE(list.drop_top_chunk(nullptr));
  const auto below = FreeList::from_ids({1}).top_chunk();
  EXPECT_FALSE(list.drop_top_chunk(below.get()));
  EXPECT_TRUE(list.drop_top_chunk(top.get()));
  EXPECT_EQ(list.total(), 3u);
  EXPECT_FALSE(list.drop_top_chunk(top.get()));  // gone: the next chunk is another
  EXPECT_EQ(drain(list), (std::vector<PageId>{7, 8, 9}));
  EXPECT_EQ(drain(copy), (std::vector<PageId>{4, 5, 7, 8, 9}));

  // A chunk popped empty is passed over; nothing is left of it to drop.
  FreeList used = FreeList::from_ids({7});
  used.push_ids({3});
  const auto one = used.top_chunk();
  EXPECT_EQ(used.pop(), PageId{3});
  EXPECT_FALSE(used.drop_top_chunk(one.get()));
  EXPECT_EQ(drain(used), (std::vector<PageId>{7}));

  // A page-0 entry on top keeps the chunk below it.
  PageAllocator a(FreeList(), 0);
  a.free_list().push_ids({3, 4});
  const auto chunk = a.free_list().top_chunk();
  ASSERT_TRUE(a.allocate_nonzero());  // page 0 becomes a pending entry on top
  EXPECT_EQ(a.free_list().top_chunk(), nullptr);
  EXPECT_FALSE(a.free_list().drop_top_chunk(chunk.get()));
  EXPECT_EQ(a.free_list().total(), 2u);
}

TEST(FreeList, LongChainsDropWithoutRecursion) {
  FreeList list;
  for (PageId i = 0; i < 200000; ++i) list.push_one(i + 1);
  FreeList shared = list;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(list.pop());
  list = FreeList();
  EXPECT_EQ(shared.total(), 200000u);
  EXPECT_EQ(shared.peek(), PageId{200000});
}

TEST(PageAllocator, FreeListFirstThenHighWaterMark) {
  PageAllocator a(FreeList::from_ids({7, 8, 9}), 20);
  a.free_list().push_ids({3, 4});
  std::vector<PageId> got;
  for (int i = 0; i < 7; ++i) got.push_back(*a.allocate());
  EXPECT_EQ(got, (std::vector<PageId>{3, 4, 7, 8, 9, 20, 21}));
  EXPECT_EQ(a.allocated(), got);
  a.free_page(3);
  EXPECT_EQ(*a.allocate(), 22u);  // an id freed in this transaction is never handed out again
}

TEST(PageAllocator, PageZeroIsKeptOutOfOverflowChains) {
  PageAllocator fresh;
  EXPECT_EQ(*fresh.allocate_nonzero(), 1u);
  EXPECT_EQ(*fresh.allocate(), 0u);
  EXPECT_EQ(*fresh.allocate(), 2u);

  PageAllocator mixed(FreeList::from_ids({0, 12}), 30);
  EXPECT_EQ(*mixed.allocate_nonzero(), 12u);
  EXPECT_EQ(mixed.free_list().total(), 1u);
  EXPECT_EQ(*mixed.allocate(), 0u);
  EXPECT_EQ(*mixed.allocate(), 30u);
}

TEST(PageAllocator, IdSpaceExhaustion) {
  PageAllocator a(FreeList(), 0xFFFFFFFEu);
  EXPECT_EQ(*a.allocate(), 0xFFFFFFFEu);
  auto next = a.allocate();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "database page ID space is exhausted");
  EXPECT_EQ(a.next_page_id(), 0xFFFFFFFFu);
  EXPECT_EQ(a.allocated().size(), 1u);
  EXPECT_FALSE(a.allocate_nonzero().ok());
}

}  // namespace
}  // namespace viduvurar::storage
