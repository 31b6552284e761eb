/*
 * Turns an AnnIndex into one byte buffer and back. Encoding adds up the exact length first,
 * reserves it once, then writes each section as begin, fields, end, where end fills in the length
 * and appends the digest. Decoding takes the sections in the same fixed order, checks a payload's
 * digest before parsing it, compares the parts with each other, and only then moves them into the
 * zoziz constructors. One CancelContext runs through a whole call, so copying and hashing share
 * its token and byte counter. A change to the layout has to be made in the size sum, the writer
 * and the reader together.
 */
#include "vector/segment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/panic.hpp"
#include "storage/crypto/blake3.hpp"

namespace viduvurar::vector {
namespace {

using zoziz::WipedVec;

// Bounds the work done between two polls. A list of 20000 four-byte values goes in two pieces,
// 16384 and then 3616.
constexpr std::size_t kPieceBytes = 65536;
constexpr char kConfigLabel[] = "viduvurar-annseg-cfg-v4:";  // 24 bytes
// The size includes the terminating zero, so 25 here means 24 characters, the count
// ann_config_fingerprint passes by hand.
static_assert(sizeof kConfigLabel == 25);

// A null token means the call cannot be cancelled.
bool tripped(const CancelToken* t) noexcept { return t != nullptr && t->is_cancelled(); }

// The builtin stores the wrapped sum even when it reports overflow, so the counter has to be
// overwritten with the maximum afterwards.
void add_saturating(std::uint64_t& counter, std::uint64_t n) noexcept {
  if (__builtin_add_overflow(counter, n, &counter)) counter = std::numeric_limits<std::uint64_t>::max();
}

SegmentError inconsistent(std::string text) { return SegmentError::named(SegmentError::Kind::Inconsistent, std::move(text)); }

// ---- writing ----

class Writer {
 public:
  // Keeps references to both arguments, so the buffer and the context must outlive the writer.
  Writer(WipedVec<std::uint8_t>& out, CancelContext& ctx) : out_(out), ctx_(ctx) {}

  Result<void, SegmentError> poll() const {
    if (tripped(ctx_.token)) return Err{SegmentError::cancelled()};
    return {};
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  // Multi-byte values are copied as they lie in memory, so the little-endian format relies on a
  // little-endian host.
  void u16(std::uint16_t v) { raw(&v, 2); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // A count then the elements, copied in pieces of 65536 bytes with a poll
  // before each piece.
  template <class T>
  Result<void, SegmentError> list(std::span<const T> values) {
    // The count goes out even for an empty list, which therefore takes 8 bytes and does no poll of
    // its own.
    u64(values.size());
    constexpr std::size_t per = kPieceBytes / sizeof(T);
    for (std::size_t at = 0; at < values.size(); at += per) {
      VIDU_TRY(poll());
      const std::size_t n = std::min(per, values.size() - at);
      raw(values.data() + at, n * sizeof(T));
      add_saturating(ctx_.bytes, n * sizeof(T));
    }
    return {};
  }
  // Writes the tag and a zero length that end() overwrites once the payload size is known. There
  // is a single start_, so each begin() needs its end() before the next section starts.
  Result<void, SegmentError> begin(std::uint8_t tag) {
    VIDU_TRY(poll());
    u8(tag);
    // Kept as an offset, not a pointer, so it stays valid if the buffer moves while growing.
    start_ = out_.size();
    u64(0);
    return {};
  }
  Result<void, SegmentError> end() {
    // The 8 bytes taken off are the length field itself. For a graph of one node and no edges as
    // the first section, start_ is 1 and the buffer holds 41 bytes, so the length is 41 - 1 - 8 =
    // 32: node count 8, offsets 8 + 2 * 4, neighbors 8.
    const std::uint64_t len = out_.size() - start_ - 8;
    std::memcpy(out_.data() + start_, &len, 8);
    // The digest covers the payload alone, without tag or length. It is finished before raw()
    // appends it, so the span into the buffer is no longer in use if the append moves the storage.
    const Digest d = VIDU_TRY(
        blake3_digest_cancellable(std::span<const std::uint8_t>(out_.data() + start_ + 8, len), ctx_));
    raw(d.data(), d.size());
    return {};
  }

 private:
  WipedVec<std::uint8_t>& out_;
  CancelContext& ctx_;
  // Offset of the open section's length field, set by begin() and read by end().
  std::size_t start_ = 0;
};

// ---- reading ----

class Payload {
 public:
  // Borrows the bytes and the name, so both must stay alive while the payload is being read.
  Payload(std::span<const std::uint8_t> bytes, const char* name, CancelContext& ctx)
      : p_(bytes), name_(name), ctx_(ctx) {}

  std::size_t size() const noexcept { return p_.size(); }
  // Relies on pos_ never passing the end; otherwise the subtraction would wrap to a huge count and
  // defeat the length checks built on it.
  std::size_t left() const noexcept { return p_.size() - pos_; }
  const char* name() const noexcept { return name_; }
  Result<void, SegmentError> poll() const {
    if (tripped(ctx_.token)) return Err{SegmentError::cancelled()};
    return {};
  }
  // Uses the section's own name unless the caller gives a more precise one, as the split order
  // does.
  SegmentError truncated(const char* name = nullptr) const {
    return SegmentError::named(SegmentError::Kind::Truncated, name ? name : name_);
  }
  Result<std::uint64_t, SegmentError> u64(const char* name = nullptr) {
    if (left() < 8) return Err{truncated(name)};
    std::uint64_t v;
    // Fields follow each other without padding, so a value may be unaligned; memcpy reads it
    // without needing alignment.
    std::memcpy(&v, p_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }
  // This and the two readers below take an absolute offset, leave pos_ alone and check no bounds.
  // The caller has to compare size() first.
  std::uint8_t peek_u8(std::size_t at) const noexcept { return p_[at]; }
  std::uint16_t u16_at(std::size_t at) const noexcept {
    std::uint16_t v;
    std::memcpy(&v, p_.data() + at, 2);
    return v;
  }
  std::uint64_t u64_at(std::size_t at) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, p_.data() + at, 8);
    return v;
  }
  // Unchecked as well: the caller must know that n bytes are left.
  void skip(std::size_t n) noexcept { pos_ += n; }

  // A counted list of T, checked against the payload before anything is
  // reserved, copied in pieces with polls.
  template <class T, class V>
  Result<void, SegmentError> list(V& out, const char* name = nullptr) {
    const char* what = name ? name : name_;
    if (left() < 8) return Err{truncated(what)};
    std::uint64_t count;
    std::memcpy(&count, p_.data() + pos_, 8);
    pos_ += 8;
    // Keeps count * sizeof(T) from wrapping in the next test. With 4-byte elements a count below
    // 2^62 gives a product below 2^64; with 8-byte elements the bound is 2^61. Single bytes need
    // no such bound.
    const std::uint64_t limit = sizeof(T) == 1 ? std::numeric_limits<std::uint64_t>::max()
                                : sizeof(T) == 4 ? (std::uint64_t{1} << 62)
                                                 : (std::uint64_t{1} << 61);
    // The short circuit matters: the product is formed only once count is under the limit. Five
    // 4-byte values with 16 bytes left need 20, so the list is reported as truncated.
    if (count >= limit || count * sizeof(T) > left()) return Err{truncated(what)};
    // Reserving first turns a failed allocation into an error value, and the resize below then
    // works within that capacity. The test above has already tied the size to the bytes present.
    if (!zoziz::try_reserve(out, count).ok()) return Err{SegmentError::named(SegmentError::Kind::ReserveFailed, what)};
    constexpr std::size_t per = kPieceBytes / sizeof(T);
    out.resize(count);
    for (std::size_t at = 0; at < count; at += per) {
      if (tripped(ctx_.token)) {
        // Swapping with a fresh container releases the storage at once, so the caller is not left
        // with a half-filled list.
        V().swap(out);
        return Err{SegmentError::cancelled()};
      }
      const std::size_t n = std::min<std::size_t>(per, count - at);
      std::memcpy(out.data() + at, p_.data() + pos_, n * sizeof(T));
      pos_ += n * sizeof(T);
      add_saturating(ctx_.bytes, n * sizeof(T));
    }
    return {};
  }
  // Must follow the last field of a section. It refuses bytes the fields did not account for, even
  // when the digest over them was correct.
  Result<void, SegmentError> finish() const {
    if (pos_ != p_.size()) return Err{SegmentError::named(SegmentError::Kind::TrailingData, name_)};
    return {};
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
  const char* name_;
  CancelContext& ctx_;
};

// Walks the input from front to back, handing out one verified payload per call. pos_ rests on the
// next tag after a successful call; after an error the reader is not meant to be used further,
// since pos_ may stand inside a section.
class SectionReader {
 public:
  SectionReader(std::span<const std::uint8_t> in, CancelContext& ctx) : in_(in), ctx_(ctx) {}

  // The caller names the tag it expects, which enforces the section order: a missing, repeated or
  // swapped section shows up as a tag mismatch.
  Result<Payload, SegmentError> section(std::uint8_t tag, const char* name) {
    if (tripped(ctx_.token)) return Err{SegmentError::cancelled()};
    if (pos_ >= in_.size()) return Err{SegmentError::named(SegmentError::Kind::Truncated, name)};
    if (in_[pos_] != tag) return Err{SegmentError::numbers(SegmentError::Kind::TagMismatch, tag, in_[pos_])};
    ++pos_;
    if (in_.size() - pos_ < 8) return Err{SegmentError::named(SegmentError::Kind::Truncated, name)};
    std::uint64_t len;
    std::memcpy(&len, in_.data() + pos_, 8);
    pos_ += 8;
    // The length is compared first so that the second subtraction cannot wrap. With 50 bytes left,
    // a length of 18 leaves exactly the 32 digest bytes and passes, while 20 leaves 30 and is
    // truncated.
    if (len > in_.size() - pos_ || in_.size() - pos_ - len < 32)
      return Err{SegmentError::named(SegmentError::Kind::Truncated, name)};
    const std::span<const std::uint8_t> payload = in_.subspan(pos_, len);
    pos_ += len;
    // Hashing comes before the Payload is built, so counts and lengths inside a damaged section
    // are never interpreted.
    const Digest d = VIDU_TRY(blake3_digest_cancellable(payload, ctx_));
    if (std::memcmp(d.data(), in_.data() + pos_, 32) != 0)
      return Err{SegmentError::named(SegmentError::Kind::DigestMismatch, name)};
    pos_ += 32;
    return Payload(payload, name, ctx_);
  }
  // True just when the last digest read ends the input; decode_segment uses it to refuse bytes
  // after the last section.
  bool at_end() const noexcept { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  CancelContext& ctx_;
};

// On overflow the total holds the wrapped value and only the flag tells. The flag is set but never
// cleared here, so one variable can gather the outcome of many calls and be tested once at the
// end.
std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> parts, bool& overflow) {
  std::uint64_t total = 0;
  for (std::uint64_t p : parts)
    if (__builtin_add_overflow(total, p, &total)) overflow = true;
  return total;
}

}  // namespace

// Keeps the whole inner error, so that number() and the display text can pass on its details.
SegmentError SegmentError::zoziz(zoziz::ZozizError e) {
  SegmentError s;
  s.kind_ = Kind::Zoziz;
  s.inner_ = std::move(e);
  return s;
}

SegmentError SegmentError::named(Kind kind, std::string name) {
  SegmentError s;
  s.kind_ = kind;
  s.name_ = std::move(name);
  return s;
}

// What a and b mean depends on the kind: expected then found for a tag mismatch, found then
// expected for a vector length. fmt_segment_error fixes the order, so callers must follow it.
SegmentError SegmentError::numbers(Kind kind, std::uint64_t a, std::uint64_t b) {
  SegmentError s;
  s.kind_ = kind;
  s.a_ = a;
  s.b_ = b;
  return s;
}

// The wrapped error's kind replaces the Zoziz value, which lets one number identify both families
// because the other kinds start at 3.
unsigned SegmentError::number() const noexcept {
  if (kind_ == Kind::Zoziz && inner_) return static_cast<unsigned>(inner_->kind());
  return static_cast<unsigned>(kind_);
}

std::string fmt_segment_error(const SegmentError& e) {
  using K = SegmentError::Kind;
  switch (e.kind_) {
    case K::Zoziz: return "ZOZIZ rejected the decoded segment: " + (e.inner_ ? e.inner_->display() : std::string());
    case K::Truncated: return fmt::format("segment truncated in {}", e.name_);
    case K::TagMismatch: return fmt::format("segment section tag mismatch: expected {}, got {}", e.a_, e.b_);
    case K::DigestMismatch: return fmt::format("segment section {} failed its BLAKE3 check (corrupt)", e.name_);
    case K::UnknownMetric: return fmt::format("segment metric tag {} unknown", e.a_);
    case K::VectorLength: return fmt::format("rehydrated vectors length {} != n*dim {}", e.a_, e.b_);
    case K::RehydrationCount: return fmt::format("rehydration filled {} of {} vector slots", e.a_, e.b_);
    case K::Inconsistent: return fmt::format("segment internal inconsistency: {}", e.name_);
    case K::CountExceedsPayload: return fmt::format("segment count in {} exceeds the available payload", e.name_);
    case K::ValueOutOfRange: return fmt::format("segment value in {} exceeds its supported range", e.name_);
    case K::AllocationFailed: return fmt::format("segment allocation failed in {}", e.name_);
    case K::TrailingData: return fmt::format("segment has trailing data in {}", e.name_);
    case K::DuplicateRowId: return fmt::format("segment contains duplicate external row id {}", e.a_);
    case K::SnapshotMaxMismatch:
      return fmt::format("segment snapshot max {} does not match maximum row id {}", e.a_, e.b_);
    case K::Cancelled: return "cancelled";
    case K::ReserveFailed: return fmt::format("segment reservation failed in {}", e.name_);
  }
  // The switch covers each enumerator, so this is reached only by a value outside the enum.
  return "segment error";
}

Result<Digest, SegmentError> blake3_digest_cancellable(std::span<const std::uint8_t> bytes, CancelContext& ctx) {
  if (tripped(ctx.token)) return Err{SegmentError::cancelled()};
  storage::Blake3 h;
  for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    if (tripped(ctx.token)) return Err{SegmentError::cancelled()};
    const std::size_t n = std::min(kPieceBytes, bytes.size() - at);
    h.update(bytes.subspan(at, n));
    add_saturating(ctx.bytes, n);
  }
  if (tripped(ctx.token)) return Err{SegmentError::cancelled()};
  return h.finalize();
}

// The order, width and number of the fields are part of the result: moving, widening or adding one
// changes the fingerprint of each configuration. Fixed widths make separators unnecessary.
Digest ann_config_fingerprint(const zoziz::BuildParams& p) {
  storage::Blake3 h;
  h.update(std::string_view(kConfigLabel, 24));
  // Integer fields of other widths are converted to 64 bits first, so the hash does not depend on
  // how wide their type is.
  auto u64 = [&](std::uint64_t v) { h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&v), 8)); };
  // Hashes the bits, not the value, so 0.0 and -0.0 give different fingerprints.
  auto f32 = [&](float v) { h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&v), 4)); };
  u64(p.m_local);
  u64(p.m_greedy);
  u64(p.m_random);
  u64(p.covering_strength);
  f32(p.alpha);
  f32(p.vamana_alpha);
  u64(p.beam_width);
  u64(p.cross_cell_exact_ranking_limit);
  const std::uint8_t metric = static_cast<std::uint8_t>(p.metric);
  h.update(std::span<const std::uint8_t>(&metric, 1));
  f32(p.sigma_high);
  f32(p.sigma_low);
  f32(p.beta);
  f32(p.epsilon);
  u64(p.binary_rerank_factor);
  u64(p.large_index_threshold);
  u64(p.binary_scan_limit);
  u64(p.graph_expansion);
  u64(p.seed);
  return h.finalize();
}

// Returns either the complete buffer or an error; a cancelled call hands no partial output to the
// caller.
Result<WipedVec<std::uint8_t>, SegmentError> encode_segment(const AnnIndex& ann, const CancelToken* token,
                                                            SegmentVectors vectors) {
  if (tripped(token)) return Err{SegmentError::cancelled()};
  const bool with_vectors = vectors == SegmentVectors::Included;
  const zoziz::ZozizIndex& ix = ann.index();
  bool overflow = false;
  std::uint64_t cells_bytes = 0, columns_bytes = 0;
  for (const zoziz::PartitionCell& c : ix.partition.cells()) {
    if (tripped(token)) return Err{SegmentError::cancelled()};
    // The 16 bytes are the counts of the cell's two lists. A cell with 2 values and 3 points adds
    // 16 + 4 * 5 = 36.
    cells_bytes = saturating_sum({cells_bytes, 16, 4 * (c.values.size() + c.points.size())}, overflow);
  }
  for (const auto& col : ix.store.columns()) {
    if (tripped(token)) return Err{SegmentError::cancelled()};
    // Each column costs its 8-byte count and 4 bytes per point.
    columns_bytes = saturating_sum({columns_bytes, 8, 4 * col.size()}, overflow);
  }
  // The 482 covers what does not vary. Seven sections need 41 bytes each for tag, length and
  // digest, which is 287. Their fixed fields and list counts add 24, 32, 32, 24, 51, 16 and 16 for
  // tags 1, 3, 4, 5, 6, 7 and 8, which is 195. The other terms are list contents.
  const std::uint64_t total = saturating_sum(
      {482, 4 * ix.graph.offsets().size(), 4 * ix.graph.neighbors().size(), 4 * ix.sq8.mins().size(),
       4 * ix.sq8.scales().size(), 4 * ix.binary.signs().size(), 4 * ix.medoids.size(), 4 * ix.point_cell.size(),
       4 * ix.original_ids.size(), ix.sq8.codes().size(), 8 * ix.partition.split_order().size(),
       8 * ix.binary.words().size(), 8 * ann.row_ids().size(), cells_bytes, columns_bytes,
       with_vectors ? 4 * ix.store.data().size() : 0},
      overflow);
  if (overflow) return Err{inconsistent("encoded segment length overflows usize")};
  WipedVec<std::uint8_t> out;
  // With the full length reserved, the appends below stay within capacity, so the buffer need not
  // be copied while it grows.
  if (!zoziz::try_reserve(out, total).ok())
    return Err{SegmentError::named(SegmentError::Kind::ReserveFailed, "encode output")};
  if (tripped(token)) return Err{SegmentError::cancelled()};
  CancelContext ctx{token, 0};
  Writer w(out, ctx);
  VIDU_TRY(w.begin(1));
  w.u64(ix.graph.node_count());
  VIDU_TRY(w.list(ix.graph.offsets()));
  VIDU_TRY(w.list(ix.graph.neighbors()));
  VIDU_TRY(w.end());
  VIDU_TRY(w.begin(3));
  w.u64(ix.sq8.dimension());
  VIDU_TRY(w.list(ix.sq8.codes()));
  VIDU_TRY(w.list(ix.sq8.mins()));
  VIDU_TRY(w.list(ix.sq8.scales()));
  VIDU_TRY(w.end());
  VIDU_TRY(w.begin(4));
  w.u64(ix.binary.code_words());
  w.u64(ix.binary.block_size());
  VIDU_TRY(w.list(ix.binary.words()));
  VIDU_TRY(w.list(ix.binary.signs()));
  VIDU_TRY(w.end());
  VIDU_TRY(w.begin(5));
  w.u64(ix.partition.attribute_count());
  VIDU_TRY(w.list(ix.partition.split_order()));
  w.u64(ix.partition.cell_count());
  for (const zoziz::PartitionCell& c : ix.partition.cells()) {
    // list() polls only when it has elements to copy, so this poll keeps a long run of empty cells
    // cancellable. The column loop below does the same.
    VIDU_TRY(w.poll());
    VIDU_TRY(w.list(std::span<const std::uint32_t>(c.values)));
    VIDU_TRY(w.list(std::span<const std::uint32_t>(c.points)));
  }
  VIDU_TRY(w.end());
  VIDU_TRY(w.begin(6));
  // The decoder reads these four fields by fixed offset, 0, 8, 9 and 11, with the lists starting
  // at 19. Changing a width or the order here means changing those numbers too.
  w.u64(ann.max_row_id());
  w.u8(static_cast<std::uint8_t>(ann.metric()));
  w.u16(ann.dimension());
  // Stored as 64 bits although the index holds 32, which is why the decoder checks the range
  // before narrowing.
  w.u64(ix.global_medoid);
  VIDU_TRY(w.list(std::span<const std::uint32_t>(ix.medoids)));
  VIDU_TRY(w.list(std::span<const std::uint32_t>(ix.point_cell)));
  VIDU_TRY(w.list(std::span<const std::uint32_t>(ix.original_ids)));
  VIDU_TRY(w.list(ann.row_ids()));
  VIDU_TRY(w.end());
  VIDU_TRY(w.begin(7));
  w.u64(ix.store.attribute_count());
  w.u64(ix.store.len());
  for (const auto& col : ix.store.columns()) {
    VIDU_TRY(w.poll());
    VIDU_TRY(w.list(std::span<const std::uint32_t>(col)));
  }
  VIDU_TRY(w.end());
  VIDU_TRY(w.begin(8));
  w.u64(ix.store.dimension());
  // When vectors are omitted the dimension is still written and the list becomes a bare zero
  // count, so section 8 is always present with 16 bytes of payload at least.
  VIDU_TRY(w.list(with_vectors ? ix.store.data() : std::span<const float>()));
  VIDU_TRY(w.end());
  VIDU_TRY(w.poll());
  // Catches a field that was added to the writer but not to the size sum, or the reverse.
  VIDU_ASSERT(out.size() == total, "the segment length computed up front");
  return out;
}

// The caller must pass the same SegmentVectors choice the segment was written with, except that
// both accept an empty vector list for zero points. Any failure returns an error and drops what
// was decoded so far.
Result<DecodedAnnSegment, SegmentError> decode_segment(std::span<const std::uint8_t> bytes, const CancelToken* token,
                                                       SegmentVectors vectors) {
  using K = SegmentError::Kind;
  if (tripped(token)) return Err{SegmentError::cancelled()};
  CancelContext ctx{token, 0};
  SectionReader sections(bytes, ctx);
  DecodedAnnSegment out;

  std::uint64_t node_count = 0;
  std::vector<std::uint32_t> offsets, neighbors;
  {
    Payload p = VIDU_TRY(sections.section(1, "graph"));
    if (p.size() < 8) return Err{p.truncated()};
    node_count = VIDU_TRY(p.u64());
    VIDU_TRY(p.list<std::uint32_t>(offsets));
    VIDU_TRY(p.list<std::uint32_t>(neighbors));
    VIDU_TRY(p.finish());
    // The maximum is excluded first because adding 1 would wrap to 0 and match an empty offsets
    // list. Three nodes need four offsets.
    if (node_count == std::numeric_limits<std::uint64_t>::max() || node_count + 1 != offsets.size())
      return Err{inconsistent("graph offsets length != n+1")};
  }
  std::uint64_t sq8_dim = 0;
  WipedVec<std::uint8_t> codes;
  WipedVec<float> mins, scales;
  {
    Payload p = VIDU_TRY(sections.section(3, "sq8"));
    if (p.size() < 8) return Err{p.truncated()};
    sq8_dim = VIDU_TRY(p.u64());
    VIDU_TRY(p.list<std::uint8_t>(codes));
    VIDU_TRY(p.list<float>(mins));
    VIDU_TRY(p.list<float>(scales));
    VIDU_TRY(p.finish());
  }
  std::uint64_t code_words = 0, block_size = 0;
  WipedVec<std::uint64_t> words;
  WipedVec<float> signs;
  {
    Payload p = VIDU_TRY(sections.section(4, "binary"));
    if (p.size() < 16) return Err{p.truncated()};
    code_words = VIDU_TRY(p.u64());
    block_size = VIDU_TRY(p.u64());
    VIDU_TRY(p.list<std::uint64_t>(words));
    VIDU_TRY(p.list<float>(signs));
    VIDU_TRY(p.finish());
  }
  std::uint64_t attribute_count = 0;
  std::vector<std::uint64_t> split;
  std::vector<zoziz::PartitionCell> cells;
  {
    Payload p = VIDU_TRY(sections.section(5, "tree"));
    if (p.size() < 16) return Err{p.truncated()};
    attribute_count = VIDU_TRY(p.u64());
    const std::uint64_t split_count = VIDU_TRY(p.u64());
    // The 24 bytes are the attribute, split and cell counts. A 40-byte payload has room for (40 -
    // 24) / 8 = 2 entries; a payload under 24 gets 0 instead of a wrapped subtraction. This bounds
    // the reservation by the input size.
    const std::uint64_t room = p.size() < 24 ? 0 : (p.size() - 24) / 8;
    if (split_count > room) return Err{SegmentError::named(K::CountExceedsPayload, "tree split order")};
    if (!zoziz::try_reserve(split, split_count).ok())
      return Err{SegmentError::named(K::ReserveFailed, "tree split order")};
    for (std::uint64_t i = 0; i < split_count; ++i) {
      // 8192 entries of 8 bytes make up one 65536-byte piece.
      if (i % 8192 == 0) VIDU_TRY(p.poll());
      split.push_back(VIDU_TRY(p.u64("tree split order")));
      add_saturating(ctx.bytes, 8);
    }
    const std::uint64_t cell_count = VIDU_TRY(p.u64("tree"));
    // A cell takes at least 16 bytes, its two counts, so 48 bytes left allow at most 3 cells.
    // Without this a tiny input could request a huge reservation.
    if (cell_count > p.left() / 16) return Err{SegmentError::named(K::CountExceedsPayload, "tree cells")};
    if (!zoziz::try_reserve(cells, cell_count).ok()) return Err{SegmentError::named(K::ReserveFailed, "tree cells")};
    for (std::uint64_t c = 0; c < cell_count; ++c) {
      VIDU_TRY(p.poll());
      zoziz::PartitionCell cell;
      VIDU_TRY(p.list<std::uint32_t>(cell.values));
      VIDU_TRY(p.list<std::uint32_t>(cell.points));
      cells.push_back(std::move(cell));
    }
    VIDU_TRY(p.finish());
  }
  {
    Payload p = VIDU_TRY(sections.section(6, "ids"));
    // Offset 8 must exist before the metric byte is read. The metric is judged before the rest of
    // the fixed part, so an unknown metric is reported ahead of a short payload.
    if (p.size() <= 8) return Err{p.truncated()};
    const std::uint8_t metric = p.peek_u8(8);
    if (metric > 2) return Err{SegmentError::numbers(K::UnknownMetric, metric)};
    // From here on the 19 fixed bytes are known to be present, which the reads at fixed offsets
    // and the skip depend on.
    if (p.size() < 11 || p.size() < 19) return Err{p.truncated()};
    out.max_row_id = p.u64_at(0);
    out.metric = static_cast<DistanceMetric>(metric);
    out.dimension = p.u16_at(9);
    const std::uint64_t gm = p.u64_at(11);
    // Has to come before the cast, which would otherwise drop the high bits and turn 2^32 into
    // medoid 0.
    if (gm >= (std::uint64_t{1} << 32)) return Err{SegmentError::named(K::ValueOutOfRange, "global medoid")};
    out.global_medoid = static_cast<std::uint32_t>(gm);
    // The fixed-offset reads did not move the position, so it is advanced past 8 + 1 + 2 + 8 bytes
    // here.
    p.skip(19);
    VIDU_TRY(p.list<std::uint32_t>(out.medoids));
    VIDU_TRY(p.list<std::uint32_t>(out.point_cell));
    VIDU_TRY(p.list<std::uint32_t>(out.original_ids));
    VIDU_TRY(p.list<std::uint64_t>(out.row_ids));
    VIDU_TRY(p.finish());
  }
  std::uint64_t n = 0;
  zoziz::AttributeColumns columns;
  {
    Payload p = VIDU_TRY(sections.section(7, "attrs"));
    if (p.size() < 16) return Err{p.truncated()};
    const std::uint64_t column_count = VIDU_TRY(p.u64());
    n = VIDU_TRY(p.u64());
    // Each column needs at least its 8-byte count, which limits the reservation to what the
    // payload could hold.
    if (column_count > (p.size() - 16) / 8) return Err{SegmentError::named(K::CountExceedsPayload, "attribute columns")};
    if (!zoziz::try_reserve(columns, column_count).ok())
      return Err{SegmentError::named(K::ReserveFailed, "attribute columns")};
    for (std::uint64_t c = 0; c < column_count; ++c) {
      VIDU_TRY(p.poll());
      std::vector<std::uint32_t> col;
      VIDU_TRY(p.list<std::uint32_t>(col));
      if (col.size() != n) return Err{inconsistent("attr column length != n")};
      columns.push_back(std::move(col));
    }
    VIDU_TRY(p.finish());
  }
  std::uint64_t vector_dim = 0;
  {
    Payload p = VIDU_TRY(sections.section(8, "vectors"));
    // Section 8 is the last one, so its digest must end the input.
    if (!sections.at_end()) return Err{SegmentError::named(K::TrailingData, "body")};
    if (p.size() < 8) return Err{p.truncated()};
    vector_dim = VIDU_TRY(p.u64());
    VIDU_TRY(p.list<float>(out.vectors));
    VIDU_TRY(p.finish());
  }
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(out.dimension), &expected))
    return Err{inconsistent("n*dim overflows usize")};
  if (vector_dim != out.dimension) return Err{inconsistent("vector section dimension disagrees with ids dimension")};
  // An omitted segment must have an empty list, so vectors that are present are refused rather
  // than ignored.
  if (vectors == SegmentVectors::Omitted) {
    if (!out.vectors.empty()) return Err{inconsistent("vector section of a segment without vectors is not empty")};
  } else if (out.vectors.size() != expected) {
    return Err{SegmentError::numbers(K::VectorLength, out.vectors.size(), expected)};
  }
  // With no columns, n is so far only a number from the file. Matching it to lists that were
  // really read bounds the two allocations of n entries below.
  if (out.row_ids.size() != n || out.original_ids.size() != n || out.point_cell.size() != n)
    return Err{inconsistent("id arrays disagree on n")};
  // Point ids are 32 bits wide, in original_ids and the graph alike.
  if (n >= (std::uint64_t{1} << 32)) return Err{inconsistent("point count exceeds u32 ids")};
  std::vector<std::uint64_t> by_original;
  if (!zoziz::try_resize(by_original, n).ok())
    return Err{SegmentError::named(K::ReserveFailed, "external row-id order")};
  std::vector<std::uint8_t> seen;
  if (!zoziz::try_resize(seen, n).ok()) return Err{SegmentError::named(K::ReserveFailed, "original-id permutation")};
  // Checks the permutation and reorders the row ids in one pass: n values that are in range and
  // distinct must fill 0..n. Original ids {2, 0, 1} with row ids {30, 10, 20} give by_original
  // {10, 20, 30}.
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % 1024 == 0 && tripped(token)) return Err{SegmentError::cancelled()};
    const std::uint32_t o = out.original_ids[i];
    if (o >= n || seen[o]) return Err{inconsistent("original ids are not a permutation of 0..n")};
    seen[o] = 1;
    by_original[o] = out.row_ids[i];
    // Four bytes for the original id and eight for the row id.
    add_saturating(ctx.bytes, 12);
  }
  // With zero points there is no last entry, and n - 1 would wrap.
  if (n != 0) {
    if (tripped(token)) return Err{SegmentError::cancelled()};
    for (std::uint64_t i = 1; i < n; ++i) {
      if (i % 1024 == 0 && tripped(token)) return Err{SegmentError::cancelled()};
      // Row ids must rise strictly in original-id order, so comparing neighbours is enough. {10,
      // 20, 20} reports duplicate 20, while {10, 30, 20} reports an order error.
      if (by_original[i] == by_original[i - 1]) return Err{SegmentError::numbers(K::DuplicateRowId, by_original[i])};
      if (by_original[i] < by_original[i - 1]) return Err{inconsistent("external row ids do not follow original-id order")};
    }
    // After the loop the order is proven ascending, so the last entry is the maximum.
    if (by_original[n - 1] != out.max_row_id)
      return Err{SegmentError::numbers(K::SnapshotMaxMismatch, out.max_row_id, by_original[n - 1])};
  }
  auto zz = [](zoziz::ZozizError e) { return SegmentError::zoziz(std::move(e)); };
  if (tripped(token)) return Err{SegmentError::cancelled()};
  {
    // The lists are moved, so offsets and neighbors must not be read after this. The same holds
    // for the parts given to the constructors below.
    auto g = zoziz::CsrGraph::create(std::move(offsets), std::move(neighbors), node_count);
    if (!g.ok()) return Err{zz(std::move(g).error())};
    out.graph = std::move(g).value();
  }
  if (tripped(token)) return Err{SegmentError::cancelled()};
  {
    auto q = zoziz::Sq8Quantizer::from_parts(std::move(codes), std::move(mins), std::move(scales), sq8_dim);
    if (!q.ok()) return Err{zz(std::move(q).error())};
    out.sq8 = std::move(q).value();
  }
  if (tripped(token)) return Err{SegmentError::cancelled()};
  {
    auto b = zoziz::BinaryCodes::from_parts(std::move(words), code_words, std::move(signs), block_size);
    if (!b.ok()) return Err{zz(std::move(b).error())};
    out.binary = std::move(b).value();
  }
  if (tripped(token)) return Err{SegmentError::cancelled()};
  {
    auto part = zoziz::AttributePartition::from_parts(std::move(cells), std::move(split), attribute_count, n);
    if (!part.ok()) return Err{zz(std::move(part).error())};
    out.partition = std::move(part).value();
  }
  if (tripped(token)) return Err{SegmentError::cancelled()};
  // Reserving first makes an allocation failure an error value; the columns are then moved, not
  // copied.
  if (!zoziz::try_reserve(out.attributes, columns.size()).ok())
    return Err{SegmentError::named(K::ReserveFailed, "decoded attributes")};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c % 1024 == 0 && tripped(token)) return Err{SegmentError::cancelled()};
    out.attributes.push_back(std::move(columns[c]));
  }
  if (tripped(token)) return Err{SegmentError::cancelled()};
  // attach_index_vectors later compares its filled count with this value.
  out.point_count = n;
  return out;
}

}  // namespace viduvurar::vector
