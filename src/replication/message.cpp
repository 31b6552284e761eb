/*
 * Turns sync messages into frames and back. A frame is a type byte, a little-endian 32-bit body
 * length and the body. Encoding visits a message twice: SizeOf checks limits and computes the
 * frame size, then WriteBody appends the fields through Writer, and the two must agree to the
 * byte. Decoding first compares the declared length with the bytes present, then decode_body picks
 * the layout by type byte and moves a BodyReader through the body. The BodyReader does no bounds
 * checks, so lengths are checked ahead of the reads they cover.
 */
#include "replication/message.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "replication/reserve.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::replication {

namespace {

// The first byte of a frame. These numbers are the wire format, so changing one cuts off peers
// that use the present value. They do not follow the order of the message variant; kTypes maps one
// to the other.
constexpr std::uint8_t kTypeHello = 16;
constexpr std::uint8_t kTypeHelloAck = 17;
constexpr std::uint8_t kTypeDigestRequest = 2;
constexpr std::uint8_t kTypeDigestResponse = 3;
constexpr std::uint8_t kTypeEntriesRequest = 4;
constexpr std::uint8_t kTypeEntriesResponse = 5;
constexpr std::uint8_t kTypePatchData = 6;
constexpr std::uint8_t kTypePatchAck = 7;
constexpr std::uint8_t kTypeDone = 8;
constexpr std::uint8_t kTypeError = 9;
constexpr std::uint8_t kTypePullRequest = 10;
constexpr std::uint8_t kTypePullResponse = 11;
constexpr std::uint8_t kTypeTableListRequest = 18;
constexpr std::uint8_t kTypeTableListResponse = 19;
constexpr std::uint8_t kTypeTableSyncBegin = 20;
constexpr std::uint8_t kTypeTableSyncEnd = 21;

// Body sizes leave out the 5-byte frame head. Hello is 8 bytes of id, 4 of root page, 28 of digest
// and 1 flag: 41.
constexpr std::uint64_t kHelloBody = 41;
// One flag more than Hello.
constexpr std::uint64_t kHelloAckBody = 42;
// Three 64-bit counters.
constexpr std::uint64_t kPatchAckBody = 24;
// Root page and digest, 4 + 28.
constexpr std::uint64_t kPullResponseBody = 32;
constexpr std::uint64_t kTableListRequestBody = 1;
// Page id 4, page type 2, digest 28 and child count 4; the children follow at 4 bytes each.
constexpr std::uint64_t kPageDigestHead = 38;
// Key length 2, value length 4 and value type 1; key and value bytes follow.
constexpr std::uint64_t kDiffEntryHead = 7;
// Name length 2, root page 4 and digest 28. The name itself is not counted, so as a divisor in
// list_count this gives a slightly generous bound.
constexpr std::uint64_t kTableInfoMin = 34;

// Indexed by the variant's alternative, so the order must match that of the alternatives and of
// kTypes. A new message needs its entry at the same position in both tables.
constexpr const char* kNames[] = {"Hello",
                                  "HelloAck",
                                  "DigestRequest",
                                  "DigestResponse",
                                  "EntriesRequest",
                                  "EntriesResponse",
                                  "PatchData",
                                  "PatchAck",
                                  "Done",
                                  "Error",
                                  "PullRequest",
                                  "PullResponse",
                                  "TableListRequest",
                                  "TableListResponse",
                                  "TableSyncBegin",
                                  "TableSyncEnd"};

// Sum with overflow detection.
bool add_to(std::uint64_t& total, std::uint64_t more) noexcept {
  // Tested by subtraction, because the sum itself would wrap. With `total` at UINT64_MAX - 3 and
  // `more` at 4 the test holds, and `total` stays unchanged.
  if (total > UINT64_MAX - more) return false;
  total += more;
  return true;
}

// ---- encoding ------------------------------------------------------------

class Writer {
 public:
  // Keeps a reference to the vector, which must outlive the Writer. It appends at the end, so room
  // for the frame head has to be there before the first write.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put<std::uint16_t>(v, false); }
  void u32(std::uint32_t v) { put<std::uint32_t>(v, false); }
  void u64(std::uint64_t v) { put<std::uint64_t>(v, false); }
  // Serves the ids in Hello and HelloAck; the other integers of a frame are little endian.
  void u64_be(std::uint64_t v) { put<std::uint64_t>(v, true); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { bytes(as_bytes_of(s)); }
  void digest(const PageDigestBytes& d) { bytes(ByteView(d)); }
  void name(std::string_view n) {
    // The cast to 16 bits loses nothing, since SizeOf has run check_name on the names written here
    // and capped them at 2048 bytes.
    u16(static_cast<std::uint16_t>(n.size()));
    text(n);
  }

 private:
  template <class T>
  void put(T v, bool big_endian) {
    std::uint8_t buf[sizeof(T)];
    if (big_endian) {
      store_be<T>(buf, v);
    } else {
      store_le<T>(buf, v);
    }
    out_.insert(out_.end(), buf, buf + sizeof(T));
  }
  std::vector<std::uint8_t>& out_;
};

// Refuses an empty name as well as one that is too long, as the decoder does for the same fields.
// `what` names the field in the error text.
Result<void, ProtocolError> check_name(const std::string& name, const char* what) {
  if (name.empty() || name.size() > kMaxTableName)
    return Err{ProtocolError::bad_length(what, name.size(), kMaxTableName)};
  return {};
}

// The frame size S of a message, with the limits of its variant checked.
struct SizeOf {
  // The overloads return the size of the whole frame, head included: 5 + 41 = 46 for Hello.
  Result<std::uint64_t, ProtocolError> operator()(const msg::Hello&) const { return 5 + kHelloBody; }
  Result<std::uint64_t, ProtocolError> operator()(const msg::HelloAck&) const { return 5 + kHelloAckBody; }
  Result<std::uint64_t, ProtocolError> operator()(const msg::DigestRequest& m) const {
    return pages(m.pages);
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::EntriesRequest& m) const {
    return pages(m.pages);
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::DigestResponse& m) const {
    if (m.digests.size() > kMaxSyncItems)
      return Err{ProtocolError::count_exceeds_data("DigestResponse", m.digests.size(), kMaxSyncItems)};
    // Begins with the 4-byte count. One digest with 3 children adds 38 + 4 * 3 = 50, which makes a
    // body of 54 and a frame of 59.
    std::uint64_t body = 4;
    for (const PageDigest& d : m.digests) {
      if (d.children.size() > kMaxBranchChildren)
        return Err{
            ProtocolError::count_exceeds_data("PageDigest children", d.children.size(), kMaxBranchChildren)};
      if (!add_to(body, kPageDigestHead + 4 * std::uint64_t{d.children.size()}))
        return Err{ProtocolError::length_overflow("DigestResponse")};
    }
    return with_head(body);
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::EntriesResponse& m) const {
    if (m.entries.size() > kMaxSyncItems)
      return Err{ProtocolError::count_exceeds_data("EntriesResponse", m.entries.size(), kMaxSyncItems)};
    std::uint64_t body = 4;
    for (const DiffEntry& e : m.entries) {
      // The type and key checks mirror those in read_diff_entry, so an entry the decoder would
      // refuse for them is stopped here. The key limit also keeps the length within the 16 bits
      // WriteBody gives it.
      if (e.value_type > 2) return Err{ProtocolError::bad_value_type(e.value_type)};
      if (e.key.size() > kMaxSyncKey)
        return Err{ProtocolError::bad_length("DiffEntry key", e.key.size(), kMaxSyncKey)};
      if (e.value.size() > kSyncValueLimit)
        return Err{ProtocolError::sync_value_too_large(e.value.size(), kSyncValueLimit)};
      // A key of 5 bytes and a value of 20 add 7 + 5 + 20 = 32.
      if (!add_to(body, kDiffEntryHead + e.key.size() + e.value.size()))
        return Err{ProtocolError::length_overflow("EntriesResponse")};
    }
    return with_head(body);
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::TableListResponse& m) const {
    if (m.tables.size() > kMaxSyncItems)
      return Err{ProtocolError::count_exceeds_data("TableListResponse", m.tables.size(), kMaxSyncItems)};
    std::uint64_t body = 4;
    for (const TableInfo& t : m.tables) {
      VIDU_TRY(check_name(t.name, "TableInfo name"));
      if (!add_to(body, kTableInfoMin + t.name.size()))
        return Err{ProtocolError::length_overflow("TableListResponse")};
    }
    return with_head(body);
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::TableSyncBegin& m) const {
    VIDU_TRY(check_name(m.name, "TableSyncBegin name"));
    // The 39 is the frame head 5, the name length 2, the root page 4 and the digest 28. A name of
    // 5 bytes makes a frame of 44.
    return 39 + std::uint64_t{m.name.size()};
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::TableSyncEnd& m) const {
    VIDU_TRY(check_name(m.name, "TableSyncEnd name"));
    // Frame head 5 and name length 2, with nothing after the name.
    return 7 + std::uint64_t{m.name.size()};
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::PatchData& m) const {
    // No limit is applied here; encode_sync_message compares the result with kMaxFrameSize.
    return 5 + std::uint64_t{m.bytes.size()};
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::Error& m) const {
    // Frame head 5 and a 4-byte text length.
    return 9 + std::uint64_t{m.message.size()};
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::PatchAck&) const { return 5 + kPatchAckBody; }
  Result<std::uint64_t, ProtocolError> operator()(const msg::Done&) const { return 5; }
  Result<std::uint64_t, ProtocolError> operator()(const msg::PullRequest&) const { return 5; }
  Result<std::uint64_t, ProtocolError> operator()(const msg::PullResponse&) const {
    return 5 + kPullResponseBody;
  }
  Result<std::uint64_t, ProtocolError> operator()(const msg::TableListRequest&) const {
    return 5 + kTableListRequestBody;
  }

  // Shared by the two page requests. Head 5 and count 4 make the 9, so 3 pages give a frame of 21.
  static Result<std::uint64_t, ProtocolError> pages(const std::vector<std::uint32_t>& pages) {
    if (pages.size() > kMaxSyncItems)
      return Err{ProtocolError::count_exceeds_data("page request", pages.size(), kMaxSyncItems)};
    return 9 + 4 * std::uint64_t{pages.size()};
  }
  static Result<std::uint64_t, ProtocolError> with_head(std::uint64_t body) {
    std::uint64_t total = body;
    if (!add_to(total, kFrameHeadSize)) return Err{ProtocolError::length_overflow("message")};
    return total;
  }
};

// Appends the body of a message and checks nothing. It relies on SizeOf having accepted the
// message, because the casts to narrower lengths would otherwise drop high bits without notice.
// The order of the fields must match the reading order in decode_body and its helpers.
struct WriteBody {
  Writer& w;
  void operator()(const msg::Hello& m) const {
    w.u64_be(m.id);
    w.u32(m.root_page);
    w.digest(m.root_digest);
    w.boolean(m.crdt_aware);
  }
  void operator()(const msg::HelloAck& m) const {
    w.u64_be(m.id);
    w.u32(m.root_page);
    w.digest(m.root_digest);
    w.boolean(m.in_sync);
    w.boolean(m.crdt_aware);
  }
  void operator()(const msg::DigestRequest& m) const { pages(m.pages); }
  void operator()(const msg::EntriesRequest& m) const { pages(m.pages); }
  void operator()(const msg::DigestResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.digests.size()));
    for (const PageDigest& d : m.digests) {
      w.u32(d.page_id);
      w.u16(d.page_type);
      w.digest(d.digest);
      // The count precedes the children, since a digest's size in the list depends on it.
      w.u32(static_cast<std::uint32_t>(d.children.size()));
      for (std::uint32_t c : d.children) w.u32(c);
    }
  }
  void operator()(const msg::EntriesResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.entries.size()));
    for (const DiffEntry& e : m.entries) {
      // Both lengths and the type come before the bytes, so a reader knows the extent of the entry
      // after 7 bytes.
      w.u16(static_cast<std::uint16_t>(e.key.size()));
      w.u32(static_cast<std::uint32_t>(e.value.size()));
      w.u8(e.value_type);
      w.bytes(e.key);
      w.bytes(e.value);
    }
  }
  // Written without a length of its own: the patch fills the body, and the length in the frame
  // head delimits it.
  void operator()(const msg::PatchData& m) const { w.bytes(m.bytes); }
  void operator()(const msg::PatchAck& m) const {
    w.u64(m.written);
    w.u64(m.kept_local);
    w.u64(m.unchanged);
  }
  void operator()(const msg::Done&) const {}
  void operator()(const msg::Error& m) const {
    w.u32(static_cast<std::uint32_t>(m.message.size()));
    w.text(m.message);
  }
  void operator()(const msg::PullRequest&) const {}
  void operator()(const msg::PullResponse& m) const {
    w.u32(m.root_page);
    w.digest(m.root_digest);
  }
  void operator()(const msg::TableListRequest& m) const { w.boolean(m.crdt_aware); }
  void operator()(const msg::TableListResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.tables.size()));
    for (const TableInfo& t : m.tables) {
      w.name(t.name);
      w.u32(t.root_page);
      w.digest(t.root_digest);
    }
  }
  void operator()(const msg::TableSyncBegin& m) const {
    w.name(m.name);
    w.u32(m.root_page);
    w.digest(m.root_digest);
  }
  void operator()(const msg::TableSyncEnd& m) const { w.name(m.name); }

  void pages(const std::vector<std::uint32_t>& pages) const {
    w.u32(static_cast<std::uint32_t>(pages.size()));
    for (std::uint32_t p : pages) w.u32(p);
  }
};

// ---- decoding ------------------------------------------------------------

class BodyReader {
 public:
  // Views the body without owning it, so the bytes must stay in place while the reader or a view
  // taken from it is in use.
  explicit BodyReader(ByteView body) : b_(body) {}
  std::uint64_t size() const noexcept { return b_.size(); }
  std::uint64_t pos() const noexcept { return p_; }
  // The caller has checked that the bytes are there.
  std::uint8_t u8() { return b_[p_++]; }
  // The argument is loaded at the old position before take() moves the cursor past it.
  std::uint16_t u16() { return take<std::uint16_t>(load_le16(b_.data() + p_)); }
  std::uint32_t u32() { return take<std::uint32_t>(load_le32(b_.data() + p_)); }
  std::uint64_t u64() { return take<std::uint64_t>(load_le64(b_.data() + p_)); }
  std::uint64_t u64_be() { return take<std::uint64_t>(load_be<std::uint64_t>(b_.data() + p_)); }
  PageDigestBytes digest() {
    PageDigestBytes d;
    std::copy_n(b_.data() + p_, kDigestSize, d.begin());
    p_ += kDigestSize;
    return d;
  }
  // Returns a view into the body, not a copy, and expects the caller to have checked that `n`
  // bytes remain.
  ByteView bytes(std::uint64_t n) {
    const ByteView v = b_.subspan(p_, n);
    p_ += n;
    return v;
  }
  Result<bool, ProtocolError> boolean(const char* what) {
    const std::uint8_t v = u8();
    // Accepts 0 and 1 alone, so a flag has a single encoding for each of its two states.
    if (v > 1) return Err{ProtocolError::bad_bool(what, v)};
    return v == 1;
  }

 private:
  template <class T>
  T take(T v) {
    p_ += sizeof(T);
    return v;
  }
  ByteView b_;
  std::uint64_t p_ = 0;
};

// Tells the two cases apart for the error: with 41 bytes expected, 40 is too short and 42 is a
// wrong length.
Result<void, ProtocolError> exact_size(const char* what, std::uint64_t expected, std::uint64_t actual) {
  if (actual < expected) return Err{ProtocolError::too_short(what, expected, actual)};
  if (actual > expected) return Err{ProtocolError::wrong_length(what, expected, actual)};
  return {};
}

// The count of a counted list, checked against what the rest could hold.
Result<std::uint32_t, ProtocolError> list_count(BodyReader& r, const char* what, std::uint64_t element_min) {
  // Expects the cursor at the start of the body, because the whole body size is used and not the
  // bytes remaining.
  if (r.size() < 4) return Err{ProtocolError::too_short(what, 4, r.size())};
  const std::uint32_t n = r.u32();
  // An element takes at least `element_min` bytes, so the body's length caps a believable count
  // before memory is reserved for it. A TableListResponse body of 72 bytes has 68 after the count,
  // and 68 / 34 = 2, so a count of 3 is refused. `element_min` must not be zero.
  const std::uint64_t available = std::min((r.size() - 4) / element_min, kMaxSyncItems);
  if (n > available) return Err{ProtocolError::count_exceeds_data(what, n, available)};
  return n;
}

Result<void, ProtocolError> list_end(const BodyReader& r, const char* what) {
  // Bytes left over after the last element are refused, so a list has to fill its body exactly.
  if (r.pos() < r.size()) return Err{ProtocolError::wrong_length(what, r.pos(), r.size())};
  if (r.pos() > r.size()) return Err{ProtocolError::too_short(what, r.pos(), r.size())};
  return {};
}

Result<std::vector<std::uint32_t>, ProtocolError> read_pages(BodyReader& r, const char* what) {
  const std::uint32_t n = VIDU_TRY(list_count(r, what, 4));
  std::vector<std::uint32_t> pages;
  // A failed reservation comes back as an error of the message. `n` has already been held against
  // the body size, so a few bytes cannot ask for a huge list.
  if (!try_reserve(pages, n)) return Err{ProtocolError::reserve_failed(what, n)};
  for (std::uint32_t i = 0; i < n; ++i) pages.push_back(r.u32());
  VIDU_TRY(list_end(r, what));
  return pages;
}

Result<PageDigest, ProtocolError> read_page_digest(BodyReader& r) {
  const std::uint64_t p = r.pos();
  const std::uint64_t len = r.size();
  if (p > UINT64_MAX - kPageDigestHead) return Err{ProtocolError::length_overflow("PageDigest header")};
  // Needed even after list_count, which divides by the smallest element: the children of earlier
  // digests may have used up the space. Once this holds, the fixed fields below need no checks of
  // their own.
  if (len < p + kPageDigestHead)
    return Err{ProtocolError::too_short("PageDigest header", p + kPageDigestHead, len)};
  PageDigest d;
  d.page_id = r.u32();
  d.page_type = r.u16();
  if (d.page_type < 1 || d.page_type > 4) return Err{ProtocolError::bad_page_type(d.page_type)};
  d.digest = r.digest();
  const std::uint32_t c = r.u32();
  if (c > kMaxBranchChildren)
    return Err{ProtocolError::count_exceeds_data("PageDigest children", c, kMaxBranchChildren)};
  // What remains after this digest's head, at 4 bytes per child. With 90 bytes left from `p`, (90
  // - 38) / 4 = 13 children are the most that fit. The header check above keeps the subtraction
  // from wrapping.
  const std::uint64_t available = std::min((len - p - kPageDigestHead) / 4, kMaxSyncItems);
  if (c > available) return Err{ProtocolError::count_exceeds_data("PageDigest children", c, available)};
  if (!try_reserve(d.children, c)) return Err{ProtocolError::reserve_failed("PageDigest children", c)};
  for (std::uint32_t i = 0; i < c; ++i) d.children.push_back(r.u32());
  return d;
}

Result<DiffEntry, ProtocolError> read_diff_entry(BodyReader& r) {
  const std::uint64_t p = r.pos();
  const std::uint64_t len = r.size();
  if (p > UINT64_MAX - kDiffEntryHead) return Err{ProtocolError::length_overflow("DiffEntry header")};
  // Covers the three reads of lengths and type that follow; the data is checked separately once
  // its lengths are known.
  if (len < p + kDiffEntryHead)
    return Err{ProtocolError::too_short("DiffEntry header", p + kDiffEntryHead, len)};
  const std::uint16_t k = r.u16();
  const std::uint32_t v = r.u32();
  const std::uint8_t type = r.u8();
  if (k > kMaxSyncKey) return Err{ProtocolError::bad_length("DiffEntry key", k, kMaxSyncKey)};
  if (type > 2) return Err{ProtocolError::bad_value_type(type)};
  // Summed in 64 bits, so a 32-bit value length cannot wrap it. An entry at position 4 with a key
  // of 5 and a value of 20 ends at 4 + 7 + 5 + 20 = 36.
  const std::uint64_t end = p + kDiffEntryHead + k + std::uint64_t{v};
  if (len < end) return Err{ProtocolError::too_short("DiffEntry data", end, len)};
  DiffEntry e;
  const ByteView key = r.bytes(k);
  const ByteView value = r.bytes(v);
  // Copied out of the body, because the views end with its storage while the entry lives on in the
  // message.
  e.key.assign(key.begin(), key.end());
  e.value.assign(value.begin(), value.end());
  e.value_type = type;
  return e;
}

Result<TableInfo, ProtocolError> read_table_info(BodyReader& r) {
  const std::uint64_t p = r.pos();
  const std::uint64_t len = r.size();
  if (p > UINT64_MAX - 2) return Err{ProtocolError::length_overflow("TableInfo name_len")};
  // The name length has to be read first, as the position of the root page and digest depends on
  // it.
  if (len < p + 2) return Err{ProtocolError::too_short("TableInfo name_len", p + 2, len)};
  const std::uint16_t n = r.u16();
  if (n < 1 || n > kMaxTableName) return Err{ProtocolError::bad_length("TableInfo name", n, kMaxTableName)};
  // The 32 is the root page and digest behind the name. At position 4 with a name of 5 bytes the
  // body must hold at least 4 + 2 + 5 + 32 = 43.
  if (len < p + 2 + n + 32) return Err{ProtocolError::too_short("TableInfo", p + 2 + n + 32, len)};
  TableInfo t;
  t.name = std::string(as_chars(r.bytes(n)));
  t.root_page = r.u32();
  t.root_digest = r.digest();
  return t;
}

// Reads the count, then that many elements, then insists on the end of the body. `read_one` has to
// do its own bounds checks and leave the cursor just behind its element; the first one that fails
// discards the whole list.
template <class T, class ReadOne>
Result<std::vector<T>, ProtocolError> read_list(BodyReader& r, const char* what, std::uint64_t element_min,
                                                ReadOne&& read_one) {
  const std::uint32_t n = VIDU_TRY(list_count(r, what, element_min));
  std::vector<T> items;
  if (!try_reserve(items, n)) return Err{ProtocolError::reserve_failed(what, n)};
  for (std::uint32_t i = 0; i < n; ++i) items.push_back(VIDU_TRY(read_one(r)));
  VIDU_TRY(list_end(r, what));
  return items;
}

// A table scope message's name; `fixed` is what follows the name.
Result<std::string, ProtocolError> read_scope_name(BodyReader& r, const char* what, const char* name_what,
                                                   std::uint64_t fixed) {
  if (r.size() < 2) return Err{ProtocolError::too_short(what, 2, r.size())};
  const std::uint16_t n = r.u16();
  if (n < 1 || n > kMaxTableName) return Err{ProtocolError::bad_length(name_what, n, kMaxTableName)};
  // Checks the name and the `fixed` bytes behind it in one go, so the caller can read those
  // without another check. For TableSyncBegin with a name of 5 bytes the body must be 2 + 32 + 5 =
  // 39.
  VIDU_TRY(exact_size(what, 2 + fixed + n, r.size()));
  return std::string(as_chars(r.bytes(n)));
}

// `owned`, when given, holds the body's bytes and may be taken over.
Result<SyncMessage, ProtocolError> decode_body(std::uint8_t type, ByteView body,
                                               std::vector<std::uint8_t>* owned = nullptr) {
  BodyReader r(body);
  const std::uint64_t len = body.size();
  // The cases of fixed size check the whole body once with exact_size, and their reads then take
  // exactly those bytes. The others check lengths as they go, in the helpers or in the case
  // itself.
  switch (type) {
    case kTypeHello: {
      VIDU_TRY(exact_size("Hello", kHelloBody, len));
      msg::Hello m;
      m.id = r.u64_be();
      m.root_page = r.u32();
      m.root_digest = r.digest();
      m.crdt_aware = VIDU_TRY(r.boolean("Hello crdt_aware"));
      return SyncMessage(std::move(m));
    }
    case kTypeHelloAck: {
      VIDU_TRY(exact_size("HelloAck", kHelloAckBody, len));
      msg::HelloAck m;
      m.id = r.u64_be();
      m.root_page = r.u32();
      m.root_digest = r.digest();
      m.in_sync = VIDU_TRY(r.boolean("HelloAck in_sync"));
      m.crdt_aware = VIDU_TRY(r.boolean("HelloAck crdt_aware"));
      return SyncMessage(std::move(m));
    }
    case kTypeDigestRequest: return SyncMessage(msg::DigestRequest{VIDU_TRY(read_pages(r, "DigestRequest"))});
    case kTypeEntriesRequest:
      return SyncMessage(msg::EntriesRequest{VIDU_TRY(read_pages(r, "EntriesRequest"))});
    case kTypeDigestResponse:
      return SyncMessage(msg::DigestResponse{
          VIDU_TRY(read_list<PageDigest>(r, "DigestResponse", kPageDigestHead, read_page_digest))});
    case kTypeEntriesResponse:
      return SyncMessage(msg::EntriesResponse{
          VIDU_TRY(read_list<DiffEntry>(r, "EntriesResponse", kDiffEntryHead, read_diff_entry))});
    case kTypeTableListResponse:
      return SyncMessage(msg::TableListResponse{
          VIDU_TRY(read_list<TableInfo>(r, "TableListResponse", kTableInfoMin, read_table_info))});
    case kTypePatchData:
      // Moving the vector spares a copy of a patch that may be close to 64 MiB. `body` views the
      // same storage and is not used after the move. Without `owned` the bytes belong to someone
      // else and are copied.
      if (owned != nullptr) return SyncMessage(msg::PatchData{std::move(*owned)});
      return SyncMessage(msg::PatchData{std::vector<std::uint8_t>(body.begin(), body.end())});
    case kTypePatchAck: {
      VIDU_TRY(exact_size("PatchAck", kPatchAckBody, len));
      msg::PatchAck m;
      m.written = r.u64();
      m.kept_local = r.u64();
      m.unchanged = r.u64();
      return SyncMessage(m);
    }
    case kTypeDone: VIDU_TRY(exact_size("Done", 0, len)); return SyncMessage(msg::Done{});
    case kTypePullRequest:
      VIDU_TRY(exact_size("PullRequest", 0, len));
      return SyncMessage(msg::PullRequest{});
    case kTypePullResponse: {
      VIDU_TRY(exact_size("PullResponse", kPullResponseBody, len));
      msg::PullResponse m;
      m.root_page = r.u32();
      m.root_digest = r.digest();
      return SyncMessage(m);
    }
    case kTypeTableListRequest: {
      VIDU_TRY(exact_size("TableListRequest", kTableListRequestBody, len));
      msg::TableListRequest m;
      m.crdt_aware = VIDU_TRY(r.boolean("TableListRequest crdt_aware"));
      return SyncMessage(m);
    }
    case kTypeTableSyncBegin: {
      msg::TableSyncBegin m;
      // The 32 is the root page and digest read next.
      m.name = VIDU_TRY(read_scope_name(r, "TableSyncBegin", "TableSyncBegin name", 32));
      m.root_page = r.u32();
      m.root_digest = r.digest();
      return SyncMessage(std::move(m));
    }
    case kTypeTableSyncEnd:
      return SyncMessage(
          msg::TableSyncEnd{VIDU_TRY(read_scope_name(r, "TableSyncEnd", "TableSyncEnd name", 0))});
    case kTypeError: {
      if (len < 4) return Err{ProtocolError::too_short("Error", 4, len)};
      const std::uint32_t m = r.u32();
      // The text length must account for the rest of the body, neither more nor less.
      VIDU_TRY(exact_size("Error", 4 + std::uint64_t{m}, len));
      // The peer's text is stored as display_name returns it, not as the raw bytes received.
      return SyncMessage(msg::Error{storage::display_name(as_chars(r.bytes(m)))});
    }
    // Numbers without a message, such as 1 or 12, end here.
    default: return Err{ProtocolError::unknown_message_type(type)};
  }
}

}  // namespace

std::string_view SyncMessage::name() const noexcept { return kNames[value.index()]; }

std::uint8_t message_type_byte(const SyncMessage& message) noexcept {
  // Same order as kNames. The position and the wire number can differ: TableListRequest is at
  // index 12 and has type byte 18.
  static constexpr std::uint8_t kTypes[] = {kTypeHello,
                                            kTypeHelloAck,
                                            kTypeDigestRequest,
                                            kTypeDigestResponse,
                                            kTypeEntriesRequest,
                                            kTypeEntriesResponse,
                                            kTypePatchData,
                                            kTypePatchAck,
                                            kTypeDone,
                                            kTypeError,
                                            kTypePullRequest,
                                            kTypePullResponse,
                                            kTypeTableListRequest,
                                            kTypeTableListResponse,
                                            kTypeTableSyncBegin,
                                            kTypeTableSyncEnd};
  return kTypes[message.value.index()];
}

Result<std::vector<std::uint8_t>, ProtocolError> encode_sync_message(const SyncMessage& message) {
  // Computed first, so an oversized message is refused before memory is reserved or a byte is
  // written.
  const std::uint64_t size = VIDU_TRY(std::visit(SizeOf{}, message.value));
  if (size > kMaxFrameSize) return Err{ProtocolError::message_too_large(size, kMaxFrameSize)};
  std::vector<std::uint8_t> out;
  if (!try_reserve(out, size)) return Err{ProtocolError::reserve_failed("serialized message", size)};
  // Leaves room for the head, which is filled in once the body has the expected size.
  out.resize(kFrameHeadSize, 0);
  Writer w(out);
  std::visit(WriteBody{w}, message.value);
  // The layout is stated once in SizeOf and once in WriteBody. A change made to one of them alone
  // surfaces here as an error, and no frame with a wrong length is returned.
  if (out.size() != size) return Err{ProtocolError::wrong_length("serialized message", size, out.size())};
  out[0] = message_type_byte(message);
  // The stored length leaves out the head, so a Hello frame of 46 bytes carries 41.
  store_le32(out.data() + 1, static_cast<std::uint32_t>(size - kFrameHeadSize));
  return out;
}

namespace {

// The frame checks, before any body is read.
Result<void, ProtocolError> check_frame(const std::uint8_t* head, std::uint64_t frame_size) {
  // Added in 64 bits, so a length near the 32-bit maximum plus 5 does not wrap to a small number
  // and slip under the limit.
  const std::uint64_t declared = kFrameHeadSize + std::uint64_t{load_le32(head + 1)};
  if (declared > kMaxFrameSize) return Err{ProtocolError::message_too_large(declared, kMaxFrameSize)};
  if (frame_size < declared) return Err{ProtocolError::too_short("message payload", declared, frame_size)};
  // A frame holds exactly one message, so bytes behind the declared end are an error and not the
  // start of another.
  if (frame_size > declared) return Err{ProtocolError::wrong_length("message frame", declared, frame_size)};
  return {};
}

}  // namespace

Result<SyncMessage, ProtocolError> decode_sync_message(ByteView frame) {
  // check_frame reads the length from the head, so the 5 bytes must be there first.
  if (frame.size() < kFrameHeadSize)
    return Err{ProtocolError::too_short("message header", kFrameHeadSize, frame.size())};
  VIDU_TRY(check_frame(frame.data(), frame.size()));
  // The frame belongs to the caller, so no owned vector is passed and a patch is copied out.
  return decode_body(frame[0], frame.subspan(kFrameHeadSize));
}

Result<SyncMessage, ProtocolError> decode_sync_frame(std::span<const std::uint8_t, 5> head,
                                                     std::vector<std::uint8_t>&& body) {
  VIDU_TRY(check_frame(head.data(), kFrameHeadSize + body.size()));
  // The body goes in twice, as the view to read and as the vector a PatchData may take over. After
  // a patch the caller's vector has been moved from.
  return decode_body(head[0], body, &body);
}

Result<EncodedFrame, ProtocolError> encode_sync_frame(const SyncMessage& message) {
  EncodedFrame frame;
  if (const msg::PatchData* patch = message.get<msg::PatchData>()) {
    const std::uint64_t size = kFrameHeadSize + patch->bytes.size();
    // This path bypasses encode_sync_message, so the frame limit is applied here as well.
    if (size > kMaxFrameSize) return Err{ProtocolError::message_too_large(size, kMaxFrameSize)};
    frame.bytes.resize(kFrameHeadSize);
    frame.bytes[0] = message_type_byte(message);
    // Counts the tail alone. For a patch `bytes` is just the head, and the complete frame is
    // `bytes` followed by `tail`.
    store_le32(frame.bytes.data() + 1, static_cast<std::uint32_t>(patch->bytes.size()));
    frame.tail = patch->bytes;
    return frame;
  }
  // Messages other than a patch have the whole frame in `bytes`, and `tail` keeps its default.
  frame.bytes = VIDU_TRY(encode_sync_message(message));
  return frame;
}

}  // namespace viduvurar::replication
