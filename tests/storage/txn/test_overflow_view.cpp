// The chain reader that views a one-page value in its page against the one
// that gathers every value into a buffer: the same bytes, or the same error,
// for sound and damaged chains built page by page in a page map.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/buffer/cursor.hpp"
#include "storage/page/overflow.hpp"
#include "storage/txn/overflow.hpp"

namespace viduvurar::storage {
namespace {

// Overflow pages 1.. each holding the bytes of `parts[i]`, page i linking to
// page i + 1 and the last to 0; `edit` may change any page after that.
PageMap chain_of(const std::vector<std::string>& parts, const std::function<void(PageMap&)>& edit) {
  PageMap pages;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PageId id = static_cast<PageId>(i + 1);
    SharedPage page = new_page();
    Page::init_into(page->span(), id, PageType::Overflow, 1);
    const std::string& part = parts[i];
    overflow_set_data(page->span(), ByteView(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    Page::set_link(page->span(), i + 1 < parts.size() ? id + 1 : 0);
    pages.insert_or_assign(id, std::move(page));
  }
  if (edit) edit(pages);
  return pages;
}

PageSpan body_of(PageMap& pages, PageId id) { return pages.find(id)->get()->span(); }

struct ViewCase {
  const char* name;
  std::vector<std::string> parts;
  std::uint32_t length;  // declared in the reference
  std::function<void(PageMap&)> edit;
  std::string error;  // "" when the value reads
};

TEST(OverflowView, ViewsOnePageAndReadsLikeTheGatheringReader) {
  const std::string full(kOverflowMaxData, 'f');
  const std::string some(5000, 's');
  const std::vector<ViewCase> cases = {
      {"one page, part filled", {some}, 5000, nullptr, ""},
      {"one full page", {full}, kOverflowMaxData, nullptr, ""},
      {"an empty value", {""}, 0, nullptr, ""},
      {"two pages", {full, some}, kOverflowMaxData + 5000, nullptr, ""},
      {"one page holding fewer bytes than declared", {some}, 5001, nullptr,
       "chain length mismatch (expected 5001 bytes, got 5000)"},
      {"one page holding more bytes than declared", {some}, 4999, nullptr,
       "page page:1 exceeds declared total length 4999"},
      {"one page declaring more than a page holds", {some}, 5000,
       [](PageMap& p) { store_le32(body_of(p, 1).data() + kOverflowCountOffset, kOverflowMaxData + 1); },
       "page page:1 declares 8093 data bytes (capacity 8092)"},
      {"one page that is not an overflow page", {some}, 5000,
       [](PageMap& p) { Page::init_into(body_of(p, 1), 1, PageType::Leaf, 1); }, "invalid page type"},
      {"the only page of the value links on", {some, some}, 5000, nullptr,
       "chain has more than 1 pages for 5000 bytes"},
      {"the second page is missing", {full, some}, kOverflowMaxData + 5000, [](PageMap& p) { p.erase(2); },
       "out of bounds"},
      {"a declared length past the largest value", {some}, kMaxValueSize + 1, nullptr, "exceeds maximum"},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PageMap pages = chain_of(c.parts, c.edit);
    MapPageSource source{pages};
    auto fetch = [&](PageId id) { return source.load(id); };
    auto lookup = [&](PageId id) { return source.get(id); };
    std::vector<std::uint8_t> gathered, scratch;
    const auto into = read_overflow_value_into(fetch, lookup, 1, c.length, nullptr, nullptr, gathered);
    const auto view = read_overflow_value_view(fetch, lookup, 1, c.length, nullptr, nullptr, scratch);
    ASSERT_EQ(into.ok(), view.ok());
    if (!c.error.empty()) {
      ASSERT_FALSE(view.ok());
      EXPECT_EQ(view.error().message(), into.error().message());
      EXPECT_NE(view.error().message().find(c.error), std::string::npos) << view.error().message();
      continue;
    }
    ASSERT_TRUE(view.ok()) << view.error().message();
    const ByteView got = view.value();
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), gathered);
    EXPECT_EQ(gathered.size(), c.length);
    if (c.parts.size() == 1 && c.length > 0) {
      // Viewed in its page, nothing copied.
      const std::uint8_t* page = pages.find(1)->get()->data();
      EXPECT_EQ(got.data(), page + kOverflowDataOffset);
      EXPECT_TRUE(scratch.empty());
    } else if (c.parts.size() > 1) {
      EXPECT_EQ(got.data(), scratch.data());
    }
  }
}

}  // namespace
}  // namespace viduvurar::storage
