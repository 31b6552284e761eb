// The syntax tree of a parsed SQL/JSON path.
//
// Invariants:
// - The tree never changes after parsing: evaluation only reads it.
// - Nodes are immutable once built and live in the arena of their parse
//   (`PathNodeArena`), which `ParsedPath` holds: a tree is valid while some
//   copy of its `ParsedPath` is, and may be read from several threads.
// - A parenthesized primary never wraps another primary: the parser returns
//   the inner primary itself (`(($))` is `$`).
// - `@` appears only inside filters or subscripts and `last` only inside
//   subscripts (the parser's placement check).
// - Number literals hold their exact plain decimal text with the scale they
//   were written with (`1_000` and `1e3` hold "1000", `0x1F` "31", `1.50`
//   "1.50", `1.5e-3` "0.0015").
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace viduvurar::sql {

class PathNodeArena;

// Text of a parse (a literal's content, a variable name, a member key),
// copied into its arena: a view valid as long as the tree. Nodes holding it
// stay trivially destructible.
class PathText {
 public:
  PathText() = default;
  operator std::string_view() const noexcept { return {p_, n_}; }
  std::string_view view() const noexcept { return {p_, n_}; }
  const char* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }

 private:
  friend class PathNodeArena;
  PathText(const char* p, std::size_t n) : p_(p), n_(n) {}
  const char* p_ = "";
  std::size_t n_ = 0;
};

// A nullable pointer to an immutable child node, owned by the arena of the
// parse that made it (`PathNodeArena`, held by `ParsedPath`). Copying a node
// (the parser's memo hands out copies) shares its children and costs one
// node, not its subtree.
template <class T>
class PathBox {
 public:
  PathBox() = default;
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_; }
  const T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  friend class PathNodeArena;
  explicit PathBox(const T* p) : p_(p) {}
  const T* p_ = nullptr;
};

enum class PathMode : std::uint8_t { Lax, Strict };
enum class PathUnaryOp : std::uint8_t { Plus, Minus };
enum class PathBinaryOp : std::uint8_t { Add, Sub, Mul, Div, Mod };
enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct PathExpr;
struct PathPredicate;
struct ExprOrPredicate;

struct PathValue {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Variable };
  Kind kind = Kind::Null;
  bool boolean = false;
  PathText text;  // number text, string content or variable name
};

struct PathPrimary {
  enum class Kind : std::uint8_t { Root, Current, Last, Value, Parenthesized };
  Kind kind = Kind::Root;
  PathValue value;
  PathBox<ExprOrPredicate> inner;  // Parenthesized only
};

struct Level {
  bool last = false;
  std::uint32_t depth = 0;
  bool operator==(const Level&) const = default;
};

struct LevelRange {
  enum class Kind : std::uint8_t { All, Single, Range };
  Kind kind = Kind::All;
  Level from;  // Single: the level
  Level to;
};

struct Subscript {
  bool is_range = false;
  PathBox<PathExpr> from;  // Index: the index
  PathBox<PathExpr> to;
};

enum class MethodKind : std::uint8_t {
  Type, Size, Double, Ceiling, Floor, Abs, Keyvalue, Datetime, Bigint, Integer, Number,
  Decimal, String, Boolean, Date, Time, TimeTz, Timestamp, TimestampTz
};

const char* method_keyword(MethodKind m);

struct ItemMethod {
  MethodKind kind = MethodKind::Type;
  std::optional<std::string> template_text;  // datetime
  std::optional<std::int64_t> precision;     // decimal, time*, timestamp*
  std::optional<std::int64_t> scale;         // decimal
};

// The operands of the rarer accessors, apart so that every node stays small.
struct AccessorDetail {
  LevelRange levels;                 // AnyLevel
  std::vector<Subscript> subscripts;  // Subscripts
  ItemMethod method;                 // Method
};

struct AccessorOp {
  enum class Kind : std::uint8_t { AnyMember, AnyLevel, AnyElement, Member, Subscripts, PathFilter, Method };
  Kind kind = Kind::AnyMember;
  PathText key;                     // Member
  PathBox<PathPredicate> predicate;  // PathFilter
  PathBox<AccessorDetail> detail;    // AnyLevel, Subscripts, Method

  const LevelRange& levels() const { return detail ? detail->levels : kNoDetail.levels; }
  const std::vector<Subscript>& subscripts() const { return detail ? detail->subscripts : kNoDetail.subscripts; }
  const ItemMethod& method() const { return detail ? detail->method : kNoDetail.method; }

 private:
  static inline const AccessorDetail kNoDetail{};
};

struct PathExpr {
  enum class Kind : std::uint8_t { Primary, Accessor, Unary, Infix };
  Kind kind = Kind::Primary;
  PathPrimary primary;
  AccessorOp accessor;
  PathUnaryOp unary_op = PathUnaryOp::Plus;
  PathBinaryOp binary_op = PathBinaryOp::Add;
  PathBox<PathExpr> left;   // Accessor: base; Unary: operand; Infix: left
  PathBox<PathExpr> right;  // Infix only
};

struct PathRegex {
  std::string pattern;  // as written (escapes resolved)
  std::string flags;    // flag letters, each once, first occurrence order
  // The compiled expression, shared read-only by copies of the tree
  // (matching is thread-safe).
  std::shared_ptr<const re2::RE2> regex;
};

struct PathPredicate {
  enum class Kind : std::uint8_t { Compare, Exists, And, Or, Not, IsUnknown, StartsWith, LikeRegex };
  Kind kind = Kind::Compare;
  CompareOp op = CompareOp::Eq;
  PathBox<PathExpr> left;   // Compare, Exists, StartsWith and LikeRegex subject
  PathBox<PathExpr> right;  // Compare
  PathBox<PathPredicate> first;   // And, Or, Not, IsUnknown
  PathBox<PathPredicate> second;  // And, Or
  PathValue prefix;           // StartsWith: String or Variable
  PathBox<PathRegex> like;    // LikeRegex
};

struct ExprOrPredicate {
  bool is_predicate = false;
  PathBox<PathExpr> expr;
  PathBox<PathPredicate> predicate;
};

// Storage of one parse's nodes: a few inline slots per node kind, then
// chunks, so a short path costs one allocation for all its nodes. Nodes are
// built in place and never move; all are destroyed with the arena. Neither
// copied nor moved (a tree points into it).
template <class T, std::size_t N>
class PathNodePool {
 public:
  PathNodePool() = default;
  PathNodePool(const PathNodePool&) = delete;
  PathNodePool& operator=(const PathNodePool&) = delete;
  ~PathNodePool() {
    for (Chunk* c = &first_; c != nullptr;) {
      if constexpr (!std::is_trivially_destructible_v<T>)
        for (std::size_t i = c->used; i > 0; --i) c->slots[i - 1].node.~T();
      Chunk* next = c->next;
      if (c != &first_) delete c;
      c = next;
    }
  }
  template <class... Args>
  T* make(Args&&... args) {
    if (last_->used == N) {
      last_->next = new Chunk;
      last_ = last_->next;
    }
    T* n = new (&last_->slots[last_->used].node) T(std::forward<Args>(args)...);
    ++last_->used;  // after construction: a throwing constructor leaves nothing to destroy
    return n;
  }

 private:
  union Slot {
    Slot() {}
    ~Slot() {}
    T node;
  };
  struct Chunk {
    Slot slots[N];
    Chunk* next = nullptr;
    std::size_t used = 0;
  };
  Chunk first_;
  Chunk* last_ = &first_;
};

// Nodes of a rare kind, each allocated alone.
template <class T>
class PathHeapPool {
 public:
  template <class... Args>
  T* make(Args&&... args) {
    nodes_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return nodes_.back().get();
  }

 private:
  std::vector<std::unique_ptr<T>> nodes_;
};

class PathNodeArena {
 public:
  // Nothing is zeroed: slots and text space are raw until used.
  PathNodeArena() {}
  PathNodeArena(const PathNodeArena&) = delete;
  PathNodeArena& operator=(const PathNodeArena&) = delete;

  // A node built in place; fill it, then `box` it.
  template <class T>
  T* make() {
    return pool<T>().make();
  }
  // A node moved or copied in.
  template <class V, class T = std::remove_cvref_t<V>>
  PathBox<T> box(V&& v) {
    return PathBox<T>(pool<T>().make(std::forward<V>(v)));
  }
  // A copy of `s` that lives as long as the arena.
  PathText text(std::string_view s) {
    if (s.empty()) return PathText();
    char* p;
    if (s.size() <= sizeof chars_ - chars_used_) {
      p = chars_ + chars_used_;
      chars_used_ += s.size();
    } else {
      more_chars_.push_back(std::make_unique<char[]>(s.size()));
      p = more_chars_.back().get();
    }
    std::memcpy(p, s.data(), s.size());
    return PathText(p, s.size());
  }
  template <class T>
  static PathBox<T> hold(const T* built) {
    return PathBox<T>(built);
  }

 private:
  template <class T>
  auto& pool() {
    if constexpr (std::is_same_v<T, PathExpr>) return exprs_;
    else if constexpr (std::is_same_v<T, PathPredicate>) return preds_;
    else if constexpr (std::is_same_v<T, AccessorDetail>) return details_;
    else if constexpr (std::is_same_v<T, PathRegex>) return regexes_;
    else return inners_;
  }
  // Inline room for the nodes of a short path, small enough that the whole
  // arena stays within the allocator's per-thread cache of small blocks.
  PathNodePool<PathExpr, 4> exprs_;
  PathNodePool<PathPredicate, 2> preds_;
  PathNodePool<AccessorDetail, 1> details_;
  PathHeapPool<PathRegex> regexes_;
  PathNodePool<ExprOrPredicate, 1> inners_;
  char chars_[48];
  std::size_t chars_used_ = 0;
  std::vector<std::unique_ptr<char[]>> more_chars_;
};

// Kept trivially destructible: an arena drops them without a destructor call.
static_assert(std::is_trivially_destructible_v<PathExpr> && std::is_trivially_destructible_v<PathPredicate> &&
              std::is_trivially_destructible_v<ExprOrPredicate>);

struct ParsedPath {
  // Owns every node of `root` (shared by copies of this path).
  std::shared_ptr<const PathNodeArena> nodes;
  ExprOrPredicate root;
  PathMode mode = PathMode::Lax;
  // Whether the path calls `.keyvalue()`: known when `parse_json_path`
  // made the tree (its placement walk notes it), else none.
  std::optional<bool> calls_keyvalue;
};

// The placement rules of a parsed tree: `@` only under a filter or a
// subscript, `last` only under a subscript. `error` is the message of the
// first breach (position 0), else null; `calls_keyvalue` notes a
// `.keyvalue()` step met on the way.
struct PathPlacement {
  const char* error = nullptr;
  bool calls_keyvalue = false;
};
PathPlacement check_path_placement(const ExprOrPredicate& root);

// True when no chain of nodes from `root` down is longer than `max_depth`
// (counting expression and predicate nodes). Walks without recursion, so it
// may run before the recursive walks over a tree of any depth.
bool path_depth_within(const ExprOrPredicate& root, std::size_t max_depth);

// True when the path calls `.time_tz()` anywhere (statement translation
// refuses such paths in stored definitions).
bool path_uses_time_tz(const ParsedPath& path);
// True when the path calls this item method anywhere.
bool path_uses_method(const ParsedPath& path, MethodKind m);

}  // namespace viduvurar::sql
