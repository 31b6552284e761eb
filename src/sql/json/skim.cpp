#include "sql/json/skim.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "sql/json/document.hpp"
#include "sql/json/reader.hpp"

namespace viduvurar::sql {
namespace {

// Skimming reads text that is already known to be valid JSON and checks
// nothing it steps over: values are skipped by their delimiters alone (a
// string to its closing quote, a container to its matching bracket, a
// scalar to the next structural byte). Anything it does not expect makes it
// give up (nullptr / false) and the caller reads the text in full.
inline bool is_json_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const char* skim_ws(const char* p, const char* end) noexcept {
  while (p < end && is_json_ws(*p)) ++p;
  return p;
}

// One past the closing quote of the string whose opening quote is at `p`.
inline const char* skim_string(const char* p, const char* end) noexcept {
  ++p;
  for (;;) {
    p = find_json_string_stop(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || end - p < 2) return nullptr;  // a raw control byte: not valid text
    p += 2;
  }
}

// One past the value starting at `p` (no whitespace before it), which may
// open at most `levels` levels of nesting. Deeper text is left to the full
// reader, whose depth limit then decides.
const char* skim_value(const char* p, const char* end, int levels) noexcept {
  if (p == end) return nullptr;
  switch (*p) {
    case '"': return skim_string(p, end);
    case '[':
    case '{': {
      int depth = 0;
      while (p < end) {
        switch (*p) {
          case '"':
            p = skim_string(p, end);
            if (!p) return nullptr;
            continue;
          case '[':
          case '{':
            if (++depth > levels) return nullptr;
            break;
          case ']':
          case '}':
            if (--depth == 0) return p + 1;
            break;
          default: break;
        }
        ++p;
      }
      return nullptr;
    }
    default: {
      const char* q = p;
      while (q < end && *q != ',' && *q != '}' && *q != ']' && !is_json_ws(*q)) ++q;
      return q == p ? nullptr : q;
    }
  }
}

// Levels a root member or element may open: the root holds one of the
// reader's levels; one more is kept back so that no text at the limit is
// ever answered here.
constexpr int kSkimLevels = kJsonMaxDepth - 2;

// Steps through the root container that `open` starts: `entry(p, end)`
// reads one member or element from `p` (no whitespace before it) and gives
// one past it, or nullptr when it cannot decide. False when the text does
// not look as expected.
template <class Entry>
bool skim_root(std::string_view text, char open, char close, Entry&& entry) {
  const char* const end = text.data() + text.size();
  const char* p = skim_ws(text.data(), end);
  if (p == end || *p != open) return false;
  p = skim_ws(p + 1, end);
  if (p < end && *p == close) return true;
  for (;;) {
    if (p == end) return false;
    p = entry(p, end);
    if (!p) return false;
    p = skim_ws(p, end);
    if (p == end) return false;
    if (*p == close) return true;
    if (*p != ',') return false;
    p = skim_ws(p + 1, end);
  }
}

#if defined(__SSE2__)
// The bits of one 64-byte block: bit i for byte i. `first` and `last` mark
// the sought key's first and last bytes.
struct BlockBits {
  std::uint64_t quote = 0, backslash = 0, open = 0, close = 0, colon = 0, first = 0, last = 0;
};

// Block kernels, one per instruction set; each gives the same bits. The
// brackets are folded first ('[' | 0x20 is '{', ']' | 0x20 is '}').
struct Sse2Blocks {
  static BlockBits bits(const char* p, char first, char last) noexcept {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), open = _mm_set1_epi8('{'),
                  close = _mm_set1_epi8('}'), colon = _mm_set1_epi8(':'), fold = _mm_set1_epi8(0x20),
                  f = _mm_set1_epi8(first), l = _mm_set1_epi8(last);
    auto bits = [](__m128i a, __m128i b) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))));
    };
    BlockBits m;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i folded = _mm_or_si128(v, fold);
      m.quote |= bits(v, quote) << (16 * k);
      m.backslash |= bits(v, backslash) << (16 * k);
      m.open |= bits(folded, open) << (16 * k);
      m.close |= bits(folded, close) << (16 * k);
      m.colon |= bits(v, colon) << (16 * k);
      m.first |= bits(v, f) << (16 * k);
      m.last |= bits(v, l) << (16 * k);
    }
    return m;
  }
  static void before_call() noexcept {}
  // Bit i set when an odd number of bits at or below i are set.
  static std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  }
};

// A carry-less product with all ones is the prefix XOR.
#define VIDU_SKIM_CLMUL_PREFIX_XOR(x)                                                                        \
  static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(                                        \
      _mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(static_cast<char>(0xFF)), 0)))

struct Avx2Blocks {
  __attribute__((target("avx2"))) static std::uint64_t eq(__m256i a, __m256i b) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b))));
  }
  __attribute__((target("avx2,pclmul"))) static BlockBits bits(const char* p, char first, char last) noexcept {
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), open = _mm256_set1_epi8('{'),
                  close = _mm256_set1_epi8('}'), colon = _mm256_set1_epi8(':'), fold = _mm256_set1_epi8(0x20),
                  f = _mm256_set1_epi8(first), l = _mm256_set1_epi8(last);
    BlockBits m;
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
      const __m256i folded = _mm256_or_si256(v, fold);
      m.quote |= eq(v, quote) << (32 * k);
      m.backslash |= eq(v, backslash) << (32 * k);
      m.open |= eq(folded, open) << (32 * k);
      m.close |= eq(folded, close) << (32 * k);
      m.colon |= eq(v, colon) << (32 * k);
      m.first |= eq(v, f) << (32 * k);
      m.last |= eq(v, l) << (32 * k);
    }
    return m;
  }
  // Code compiled for SSE2 is called with the upper halves clean (a dirty
  // state makes every SSE instruction after it wait).
  __attribute__((target("avx2"))) static void before_call() noexcept { _mm256_zeroupper(); }
  __attribute__((target("avx2,pclmul"))) static std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    return VIDU_SKIM_CLMUL_PREFIX_XOR(x);
  }
};

struct Avx512Blocks {
  __attribute__((target("avx512bw,pclmul"))) static BlockBits bits(const char* p, char first, char last) noexcept {
    const __m512i v = _mm512_loadu_si512(p);
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    BlockBits m;
    m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    m.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    m.open = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{'));
    m.close = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
    m.colon = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':'));
    m.first = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(first));
    m.last = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(last));
    return m;
  }
  __attribute__((target("avx512bw"))) static void before_call() noexcept { _mm256_zeroupper(); }
  __attribute__((target("avx512bw,pclmul"))) static std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    return VIDU_SKIM_CLMUL_PREFIX_XOR(x);
  }
};

#undef VIDU_SKIM_CLMUL_PREFIX_XOR

// `x` moved down by `s` (1..63) bits, the top `s` bits set: a bit whose
// byte lies in the next block is not known here and so is not ruled out.
inline std::uint64_t down_keeping_top(std::uint64_t x, unsigned s) noexcept { return (x >> s) | ~(~0ULL >> s); }

// The quotes that may open the key: the key's first byte after them, its
// last byte and a quote where the key would end. A necessary condition
// only; every quote kept is compared in full.
inline std::uint64_t key_openings(const BlockBits& m, std::size_t key_size) noexcept {
  if (key_size == 0) return down_keeping_top(m.quote, 1);
  if (key_size > 62) return ~0ULL;
  const auto n = static_cast<unsigned>(key_size);
  return down_keeping_top(m.first, 1) & down_keeping_top(m.last, n) & down_keeping_top(m.quote, n + 1);
}

enum class Blocks : std::uint8_t { Decided, Undecided };

// The member search by blocks (see skim.hpp). Undecided at the first
// backslash, at nesting near the depth limit, or when the root does not
// close: the caller steps through the text instead. Inlined into one
// function per kernel, each compiled for its instruction set.
template <class Kernel>
[[gnu::always_inline]] inline Blocks member_by_blocks(std::string_view text, std::string_view key,
                                                      std::optional<std::string_view>& out) {
  const char* const base = text.data();
  const char* const end = base + text.size();
  const std::size_t n = text.size();
  const char* const root = skim_ws(base, end);
  if (root == end || *root != '{') return Blocks::Undecided;
  const char first = key.empty() ? '"' : key.front(), last = key.empty() ? '"' : key.back();
  std::uint64_t in_string = 0;    // all ones when the block starts inside a string
  std::uint64_t after_colon = 0;  // bit 0: the previous block ended with a colon
  int depth = 0;
  // The string whose opening quote is at `i`, at the root's depth: the
  // member's value when it is the key (a string of the key's bytes followed
  // by a colon).
  auto at_root_string = [&](std::size_t i) -> bool {
    const std::size_t k = i + 1, e = k + key.size();
    if (e >= n || base[e] != '"' || !json_key_equal(std::string_view(base + k, key.size()), key)) return true;
    const char* p = skim_ws(base + e + 1, end);
    if (p == end || *p != ':') return true;  // a string value equal to the key
    const char* const v = skim_ws(p + 1, end);
    Kernel::before_call();
    const char* const v_end = skim_value(v, end, kSkimLevels);
    if (!v_end) return false;
    out = std::string_view(v, static_cast<std::size_t>(v_end - v));  // a later repeat replaces it
    return true;
  };
  char tail[64];
  for (std::size_t at = 0; at < n; at += 64) {
    const char* block = base + at;
    if (n - at < 64) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, n - at);
      block = tail;
    }
    const BlockBits m = Kernel::bits(block, first, last);
    if (m.backslash) return Blocks::Undecided;
    const std::uint64_t inside = Kernel::prefix_xor(m.quote) ^ in_string;
    in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    const std::uint64_t brackets = (m.open | m.close) & ~inside;
    const std::uint64_t colons = m.colon & ~inside;
    // Opening quotes not right after a colon (keys, and values written
    // after ": ") that may open the key.
    std::uint64_t quotes = m.quote & inside & ~((colons << 1) | after_colon) & key_openings(m, key.size());
    after_colon = colons >> 63;
    if (!brackets) {
      if (depth != 1) continue;
      for (; quotes; quotes &= quotes - 1)
        if (!at_root_string(at + static_cast<std::size_t>(std::countr_zero(quotes))))
          return Blocks::Undecided;
      continue;
    }
    for (std::uint64_t events = brackets | quotes; events; events &= events - 1) {
      const int bit = std::countr_zero(events);
      const std::uint64_t one = std::uint64_t{1} << bit;
      if (m.open & brackets & one) {
        if (++depth > kSkimLevels + 1) return Blocks::Undecided;
      } else if (brackets & one) {
        --depth;
      } else if (depth == 1 && !at_root_string(at + static_cast<std::size_t>(bit))) {
        return Blocks::Undecided;
      }
    }
  }
  return depth == 0 ? Blocks::Decided : Blocks::Undecided;
}

using MemberSearch = Blocks (*)(std::string_view, std::string_view, std::optional<std::string_view>&);

Blocks member_sse2(std::string_view text, std::string_view key, std::optional<std::string_view>& out) {
  return member_by_blocks<Sse2Blocks>(text, key, out);
}
__attribute__((target("avx2,pclmul"))) Blocks member_avx2(std::string_view text, std::string_view key,
                                                           std::optional<std::string_view>& out) {
  return member_by_blocks<Avx2Blocks>(text, key, out);
}
__attribute__((target("avx512bw,pclmul"))) Blocks member_avx512(std::string_view text, std::string_view key,
                                                                 std::optional<std::string_view>& out) {
  return member_by_blocks<Avx512Blocks>(text, key, out);
}

bool cpu_has(SkimBlocks kernel) noexcept {
  __builtin_cpu_init();
  switch (kernel) {
    case SkimBlocks::Sse2: return true;
    case SkimBlocks::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
    case SkimBlocks::Avx512: return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("pclmul");
  }
  return false;
}

MemberSearch member_search(SkimBlocks kernel) noexcept {
  switch (kernel) {
    case SkimBlocks::Avx512: return member_avx512;
    case SkimBlocks::Avx2: return member_avx2;
    default: return member_sse2;
  }
}

SkimBlocks widest_kernel() noexcept {
  static const SkimBlocks widest = cpu_has(SkimBlocks::Avx512) ? SkimBlocks::Avx512
                                   : cpu_has(SkimBlocks::Avx2) ? SkimBlocks::Avx2
                                                               : SkimBlocks::Sse2;
  return widest;
}
#endif

}  // namespace

bool json_text_member_skim_with(SkimBlocks kernel, std::string_view text, std::string_view key,
                                std::optional<std::string_view>& out) {
  out.reset();
#if defined(__SSE2__)
  // A key holding a quote or a backslash only matches text with escapes.
  if (key.find_first_of("\"\\") == std::string_view::npos && skim_blocks_available(kernel) &&
      member_search(kernel)(text, key, out) == Blocks::Decided)
    return true;
  out.reset();
#else
  (void)kernel;
#endif
  return skim_root(text, '{', '}', [&](const char* p, const char* end) -> const char* {
    if (*p != '"') return nullptr;
    const char* const k = p + 1;
    const char* const k_end = find_json_string_stop(k, end);
    if (k_end == end || *k_end != '"') return nullptr;  // an escaped key is compared by the full reader
    p = skim_ws(k_end + 1, end);
    if (p == end || *p != ':') return nullptr;
    const char* const v = skim_ws(p + 1, end);
    p = skim_value(v, end, kSkimLevels);
    if (p && json_key_equal(std::string_view(k, static_cast<std::size_t>(k_end - k)), key))
      out = std::string_view(v, static_cast<std::size_t>(p - v));  // a later repeat replaces it
    return p;
  });
}

bool skim_blocks_available(SkimBlocks kernel) noexcept {
#if defined(__SSE2__)
  static const bool has[3] = {cpu_has(SkimBlocks::Sse2), cpu_has(SkimBlocks::Avx2), cpu_has(SkimBlocks::Avx512)};
  return has[static_cast<int>(kernel)];
#else
  (void)kernel;
  return false;
#endif
}

bool json_text_member_skim(std::string_view text, std::string_view key, std::optional<std::string_view>& out) {
#if defined(__SSE2__)
  return json_text_member_skim_with(widest_kernel(), text, key, out);
#else
  return json_text_member_skim_with(SkimBlocks::Sse2, text, key, out);
#endif
}

bool json_text_element_skim(std::string_view text, std::uint64_t index,
                            std::optional<std::string_view>& out) {
  out.reset();
  // Every element is stepped over, also after the one wanted: the full
  // reader fails on text nested too deeply anywhere, and so must this.
  std::uint64_t i = 0;
  return skim_root(text, '[', ']', [&](const char* v, const char* end) -> const char* {
    const char* const p = skim_value(v, end, kSkimLevels);
    if (p && i++ == index) out = std::string_view(v, static_cast<std::size_t>(p - v));
    return p;
  });
}

}  // namespace viduvurar::sql
