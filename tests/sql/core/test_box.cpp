// Box: value semantics, and the empty state a move leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/panic.hpp"
#include "sql/box.hpp"

namespace viduvurar::sql {
namespace {

// Copying or comparing a Node walks its whole tree: the defaulted == checks name, then children,
// each through Box's own ==.
struct Node {
  std::string name;
  std::vector<Box<Node>> children;
  bool operator==(const Node&) const = default;
};

// taken carries the node away and is destroyed on return, so the caller gets a Box that no longer
// holds a value.
Box<Node> moved_from() {
  Box<Node> b(Node{"x", {}});
  Box<Node> taken(std::move(b));
  return b;  // NOLINT: the empty state is what is under test
}

TEST(Box, CopiesAreDeepAndCompareByValue) {
  Box<Node> a(Node{"root", {Box<Node>(Node{"leaf", {}})}});
  Box<Node> b = a;
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.get(), b.get());
  // The write goes two levels down, so it would show up in a if the copy had shared the nested
  // boxes.
  b->children[0]->name = "other";
  EXPECT_EQ(a->children[0]->name, "leaf");
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
}

TEST(Box, MovedFromBoxIsHarmless) {
  Box<Node> full(Node{"x", {}});
  struct Case {
    const char* what;
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    bool (*check)(const Box<Node>& full);
  };
  const Case cases[] = {
      {"empty equals empty", [](const Box<Node>&) { return moved_from() == moved_from(); }},
      {"empty differs from full",
       [](const Box<Node>& f) { return !(moved_from() == f) && !(f == moved_from()); }},
      {"copy of empty is empty",
       [](const Box<Node>&) {
         Box<Node> e = moved_from();
         Box<Node> c(e);
         return c.moved_from();
       }},
      {"copy-assigning empty empties the target",
       [](const Box<Node>& f) {
         Box<Node> t = f;
         t = moved_from();
         return t.moved_from();
       }},
      {"assigning to empty refills it",
       [](const Box<Node>& f) {
         Box<Node> e = moved_from();
         e = f;
         return !e.moved_from() && e == f;
       }},
      {"nodes holding an empty child compare",
       [](const Box<Node>&) {
         Node a{"p", {}};
         a.children.push_back(moved_from());
         Node b = a;
         return a == b && b.children[0].moved_from();
       }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.check(full)) << c.what;
  // The cases share full by const reference and assign only to their own copies, so it must still
  // hold its node.
  EXPECT_FALSE(full.moved_from());
}

TEST(Box, DereferencingEmptyIsAnInternalFailure) {
  Box<Node> e = moved_from();
  EXPECT_THROW((void)e->name, InternalFailure);
  const Box<Node>& ce = e;
  EXPECT_THROW((void)*ce, InternalFailure);
}

TEST(Box, ReplacingANodeByItsChildFreesTheOldNode) {
  // b = std::move(b->children[0]) must leave b holding the child alone.
  Box<Node> b(Node{"parent", {Box<Node>(Node{"child", {Box<Node>(Node{"grandchild", {}})}})}});
  // The source lives inside the node that this assignment frees. The child has to be taken out
  // before the old node is destroyed, or the source would go with it.
  b = std::move(b->children[0]);
  EXPECT_EQ(b->name, "child");
  // ASSERT rather than EXPECT, because the next line indexes the vector.
  ASSERT_EQ(b->children.size(), 1u);
  EXPECT_EQ(b->children[0]->name, "grandchild");
}

}  // namespace
}  // namespace viduvurar::sql
