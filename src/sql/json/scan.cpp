#include "sql/json/scan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "sql/json/document.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/member_order.hpp"
#include "sql/json/reader.hpp"
#include "sql/json/walk_stack.hpp"
#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// Whether a short string is all ASCII, by words: the common case of keys and
// values, decided without the general UTF-8 check.
inline bool is_ascii_short(std::string_view s) noexcept {
  if (s.size() > 32) return false;
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

// Whether a scalar item (null, booleans, numbers, strings; its header `h`
// read at `pos`) is in the form encoding writes: length code 0 for types
// 0..4, a finite float, a string's shortest header and UTF-8 text.
inline bool canonical_scalar(const char* base, std::size_t pos, const JsonbHeader& h) noexcept {
  const std::size_t payload = pos + h.header_size;
  if (h.type <= JsonbType::Real) {
    if ((static_cast<unsigned char>(base[pos]) & 15) != 0) return false;
    if (h.type == JsonbType::Real) {
      double d;
      std::memcpy(&d, base + payload, 8);
      return std::isfinite(d);
    }
    return true;
  }
  const std::string_view text(base + payload, static_cast<std::size_t>(h.length));
  return jsonb_header_size_for(h.length) == h.header_size && (is_ascii_short(text) || is_valid_utf8(text));
}

SqlError nul_escape_error() { return SqlError::invalid_value("unsupported Unicode escape sequence \\u0000"); }

// ---------------------------------------------------------------- text -> JSONB

// Writes JSONB as the reader goes. An open container or string is a one-byte
// header at `pos` followed by what has been written since; closing it writes
// the real header, inserting the extra length bytes when the payload needs
// them. Positions recorded for an open object's members stay valid: later
// insertions all fall inside the member being written.
class JsonbWriter {
 public:
  struct Frame {
    std::size_t pos;
    std::size_t first_member;
  };
  struct Member {
    std::size_t at;  // the key item's first byte
    std::size_t key_at;
    std::size_t key_size;
    std::uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded
  };
  // Working memory, kept by the caller across calls (no allocation per
  // document once it has grown).
  struct Scratch {
    std::vector<Frame> frames;
    std::vector<Member> members;
    std::vector<std::size_t> order;
    std::string moved;
    std::string num;
    std::string header;
  };

  JsonbWriter(std::string& out, Scratch& scratch)
      : out_(out), frames_(scratch.frames), members_(scratch.members), order_(scratch.order),
        scratch_(scratch.moved), num_(scratch.num), header_(scratch.header) {
    frames_.clear();
    members_.clear();
  }

  bool nul = false;           // a string or key holds U+0000
  bool out_of_range = false;  // a number is neither an i64 nor a finite double

  void value_begin(std::size_t, int) {}
  void value_end(std::size_t, int) {}
  void null_value() { out_.push_back('\x00'); }
  void bool_value(bool b) { out_.push_back(b ? '\x10' : '\x20'); }

  void number(std::string_view mantissa, char exp_sign, std::string_view exp_digits) {
    num_.clear();
    append_json_number_text(num_, mantissa, exp_sign, exp_digits);
    std::uint64_t bits = 0;
    char tag = 0x30;
    if (auto i = json_number_as_i64(num_)) {
      bits = static_cast<std::uint64_t>(*i);
    } else {
      const auto d = json_number_as_f64(num_);
      if (!d || !std::isfinite(*d)) out_of_range = true;
      else std::memcpy(&bits, &*d, 8);
      tag = 0x40;
    }
    char item[9];
    item[0] = tag;
    for (int k = 0; k < 8; ++k) item[1 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    out_.append(item, 9);
  }

  // A string's header is written at its first piece (a one-byte stand-in,
  // widened at the end), or at once, with its length, for a string without
  // escapes.
  void string_begin(bool is_key) {
    is_key_ = is_key;
    if (is_key) members_.push_back(Member{out_.size(), 0, 0, 0});
    string_pos_ = out_.size();
  }
  void string_whole(std::string_view s) {
    if (s.size() < 12) out_.push_back(static_cast<char>(0x50 | s.size()));
    else jsonb_write_header(JsonbType::String, s.size(), out_);
    out_.append(s);
    key_written(out_.size() - s.size());
  }
  void string_piece(std::string_view s) {
    if (out_.size() == string_pos_) out_.push_back('\x50');
    out_.append(s);
  }
  void string_code_point(std::uint32_t cp) {
    if (out_.size() == string_pos_) out_.push_back('\x50');
    if (cp == 0) nul = true;
    append_utf8_code_point(out_, cp);
  }
  void string_end() { key_written(string_pos_ + close(string_pos_, JsonbType::String)); }

  void array_begin() { open('\x60'); }
  void object_begin() { open('\x70'); }
  void array_end() {
    close(frames_.back().pos, JsonbType::Array);
    frames_.pop_back();
  }
  void object_end() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const bool rewritten = reorder_object(f);
    members_.resize(f.first_member);
    if (!rewritten) close(f.pos, JsonbType::Object);
  }

 private:
  void key_written(std::size_t content_at) {
    if (is_key_) {
      Member& m = members_.back();
      m.key_at = content_at;
      m.key_size = out_.size() - m.key_at;
      m.prefix = json_key_prefix(key(m));
    }
  }

  void open(char header) {
    frames_.push_back(Frame{out_.size(), members_.size()});
    out_.push_back(header);
  }

  std::string_view key(const Member& m) const { return std::string_view(out_).substr(m.key_at, m.key_size); }
  // Key order: the prefixes decide unless they are equal (byte order of the
  // zero-padded first 8 bytes agrees with the keys' order where they differ).
  bool key_less(const Member& a, const Member& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return json_key_less(key(a), key(b));
  }

  // Writes the header of the item opened at `pos`; returns its size.
  std::size_t close(std::size_t pos, JsonbType type) {
    const std::uint64_t length = out_.size() - pos - 1;
    if (length < 12) {
      out_[pos] = static_cast<char>((static_cast<unsigned>(type) << 4) | length);
      return 1;
    }
    header_.clear();
    jsonb_write_header(type, length, header_);
    out_.insert(pos + 1, header_.size() - 1, '\0');
    std::memcpy(out_.data() + pos, header_.data(), header_.size());
    return header_.size();
  }

  // Puts the object's members in key order, keeping the last of repeated
  // keys, when they were not written that way; then the object is written
  // anew with its final header (true).
  bool reorder_object(const Frame& f) {
    const std::size_t first = f.first_member, n = members_.size() - first;
    bool sorted = true;
    for (std::size_t i = first + 1; i < members_.size() && sorted; ++i)
      sorted = key_less(members_[i - 1], members_[i]);
    if (sorted) return false;
    const std::size_t end = out_.size();
    order_members(n, [&](std::size_t a, std::size_t b) { return key_less(members_[first + a], members_[first + b]); },
                  order_);
    for (std::size_t& i : order_) i += first;
    scratch_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t m = order_[i];
      const Member& next = members_[order_[i + 1 < n ? i + 1 : i]];
      if (i + 1 < n && members_[m].prefix == next.prefix && key(members_[m]) == key(next)) continue;
      const std::size_t stop = m + 1 < members_.size() ? members_[m + 1].at : end;
      scratch_.append(out_, members_[m].at, stop - members_[m].at);
    }
    out_.resize(f.pos);
    jsonb_write_header(JsonbType::Object, scratch_.size(), out_);
    out_.append(scratch_);
    return true;
  }

  std::string& out_;
  std::vector<Frame>& frames_;
  std::vector<Member>& members_;
  std::vector<std::size_t>& order_;
  std::string& scratch_;
  std::string& num_;
  std::string& header_;
  std::size_t string_pos_ = 0;
  bool is_key_ = false;
};

// ---------------------------------------------------------------- finding one step

// Records the span of the root's child that one `->` step selects: the last
// member with the key (repeated keys: the last wins, as in a parsed object)
// or the element at the position.
class StepFinder {
 public:
  StepFinder(std::string_view key, std::uint64_t index, bool by_key) : key_(key), index_(index), by_key_(by_key) {}

  std::optional<std::pair<std::size_t, std::size_t>> found;

  void value_begin(std::size_t pos, int depth) {
    if (depth != 1) return;
    if (by_key_) {
      target_ = root_object_ && key_matched_;
    } else {
      target_ = !root_object_ && elements_ == index_;
      ++elements_;
    }
    if (target_) begin_ = pos;
  }
  void value_end(std::size_t pos, int depth) {
    if (depth == 1 && target_) {
      found.emplace(begin_, pos);
      target_ = false;
    }
  }
  void null_value() {}
  void bool_value(bool) {}
  void number(std::string_view, char, std::string_view) {}
  void string_begin(bool is_key) {
    in_key_ = by_key_ && is_key && open_ == 1;
    matching_ = true;
    matched_ = 0;
  }
  void string_whole(std::string_view s) {
    if (in_key_) key_matched_ = json_key_equal(s, key_);  // the whole key in one piece
    in_key_ = false;
  }
  void string_piece(std::string_view s) {
    if (!in_key_ || !matching_) return;
    if (s.size() > key_.size() - matched_ || key_.compare(matched_, s.size(), s) != 0) {
      matching_ = false;
      return;
    }
    matched_ += s.size();
  }
  void string_code_point(std::uint32_t cp) {
    if (!in_key_ || !matching_) return;
    std::string bytes;
    append_utf8_code_point(bytes, cp);
    string_piece(bytes);
  }
  void string_end() {
    if (in_key_) key_matched_ = matching_ && matched_ == key_.size();
    in_key_ = false;
  }
  void array_begin() { open(false); }
  void object_begin() { open(true); }
  void array_end() { --open_; }
  void object_end() { --open_; }

 private:
  void open(bool object) {
    if (open_++ == 0) root_object_ = object;
  }

  std::string_view key_;
  std::uint64_t index_;
  bool by_key_;
  int open_ = 0;
  bool root_object_ = false;
  bool in_key_ = false, matching_ = false, key_matched_ = false, target_ = false;
  std::size_t matched_ = 0, begin_ = 0;
  std::uint64_t elements_ = 0;
};

Result<std::optional<std::string_view>, SqlError> find_step(std::string_view text, StepFinder finder,
                                                            const InterruptContext* ctx) {
  VIDU_TRY(JsonReader<StepFinder>(text, ctx, finder).run());
  if (!finder.found) return std::optional<std::string_view>();
  return std::optional<std::string_view>(text.substr(finder.found->first, finder.found->second - finder.found->first));
}

}  // namespace

Result<void, SqlError> scan_json_text(std::string_view text, const InterruptContext* ctx) {
  JsonNoEvents none;
  return JsonReader<JsonNoEvents>(text, ctx, none).run();
}

Result<bool, SqlError> jsonb_from_json_text(std::string_view text, std::string& out, const InterruptContext* ctx) {
  thread_local JsonbWriter::Scratch scratch;
  JsonbWriter writer(out, scratch);
  auto read = JsonReader<JsonbWriter>(text, ctx, writer).run();
  if (scratch.members.capacity() > 4096 || scratch.moved.capacity() > (std::size_t{1} << 20))
    scratch = JsonbWriter::Scratch();  // keep no large working memory
  VIDU_TRY(std::move(read));
  if (writer.nul) return Err{nul_escape_error()};
  return !writer.out_of_range;
}

Result<std::optional<std::string_view>, SqlError> json_text_member(std::string_view text, std::string_view key,
                                                                   const InterruptContext* ctx) {
  return find_step(text, StepFinder(key, 0, true), ctx);
}

Result<std::optional<std::string_view>, SqlError> json_text_element(std::string_view text, std::uint64_t index,
                                                                    const InterruptContext* ctx) {
  return find_step(text, StepFinder({}, index, false), ctx);
}

// ---------------------------------------------------------------- JSONB -> text

Result<bool, SqlError> jsonb_to_text(std::string_view bytes, std::string& out, InterruptContext* ctx,
                                     bool reject_trailing) {
  if (ctx && !ctx->token) ctx = nullptr;
  struct Frame {
    std::size_t end;  // end of the container's payload
    bool object;
    bool first;
    std::string_view last_key;
  };
  WalkStack<Frame> stack;
  std::size_t pos = 0;
  out.reserve(out.size() + bytes.size() + bytes.size() / 4 + 16);  // the text is seldom much longer
  std::size_t next_poll = out.size() + kInterruptChunk;
  // Writes one item bounded by `end`; a container is opened and left for the
  // loop. False when the item needs the decoder.
  auto item = [&](std::size_t end) -> Result<bool, SqlError> {
    if (ctx) {
      VIDU_TRY(ctx->poll_counted());
      if (out.size() >= next_poll) {
        VIDU_TRY(ctx->poll());
        next_poll = out.size() + kInterruptChunk;
      }
    }
    JsonbHeader header;
    if (!jsonb_try_header(bytes.substr(pos, end - pos), header)) return false;
    const JsonbHeader* const h = &header;
    const std::size_t payload = pos + h->header_size;
    switch (h->type) {
      case JsonbType::Null: out.append("null"); break;
      case JsonbType::True: out.append("true"); break;
      case JsonbType::False: out.append("false"); break;
      case JsonbType::Integer:
      case JsonbType::Real: {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k)
          bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[payload + k])) << (8 * k);
        if (h->type == JsonbType::Integer) {
          char buf[24];
          const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(bits));
          out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        } else {
          double d;
          std::memcpy(&d, &bits, 8);
          if (!std::isfinite(d)) return false;
          append_json_float(out, d);
        }
        break;
      }
      case JsonbType::String: {
        const std::string_view s = bytes.substr(payload, static_cast<std::size_t>(h->length));
        if (!is_ascii_short(s) && !is_valid_utf8(s)) return false;
        write_json_string(s, out);
        break;
      }
      case JsonbType::Array:
      case JsonbType::Object:
        out.push_back(h->type == JsonbType::Array ? '[' : '{');
        stack.push_back(Frame{payload + static_cast<std::size_t>(h->length), h->type == JsonbType::Object, true, {}});
        pos = payload;
        return true;
    }
    pos = payload + static_cast<std::size_t>(h->length);
    return true;
  };
  if (!VIDU_TRY(item(bytes.size()))) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (pos >= f.end) {
      out.push_back(f.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    const bool first = f.first;
    f.first = false;
    if (f.object) {
      JsonbHeader key_header;
      if (!jsonb_try_header(bytes.substr(pos, f.end - pos), key_header)) return false;
      const JsonbHeader* const kh = &key_header;
      if (kh->type != JsonbType::String) return false;
      const std::string_view k = bytes.substr(pos + kh->header_size, static_cast<std::size_t>(kh->length));
      if ((!first && !json_key_less(f.last_key, k)) || (!is_ascii_short(k) && !is_valid_utf8(k))) return false;
      f.last_key = k;
      if (ctx) VIDU_TRY(ctx->poll_counted());
      write_json_string(k, out);
      out.push_back(':');
      pos += kh->item_size();
    }
    if (!VIDU_TRY(item(f.end))) return false;  // may push: `f` is not used after
  }
  if (reject_trailing && pos != bytes.size()) return false;
  if (ctx) VIDU_TRY(ctx->poll());
  return true;
}

Result<bool, SqlError> jsonb_is_canonical(std::string_view bytes, InterruptContext* ctx) {
  if (ctx && !ctx->token) ctx = nullptr;
  const char* const base = bytes.data();
  JsonbHeader h;
  if (!jsonb_try_header(bytes, h)) {
    if (ctx) VIDU_TRY(ctx->poll_counted());
    return false;
  }
  if (h.type < JsonbType::Array) {  // a scalar: no stack
    if (ctx) VIDU_TRY(ctx->poll_counted());
    return canonical_scalar(base, 0, h) && h.item_size() == bytes.size();
  }
  if (jsonb_header_size_for(h.length) != h.header_size || h.item_size() != bytes.size()) {
    if (ctx) VIDU_TRY(ctx->poll_counted());
    return false;
  }
  {
    // A container of scalars only (most elements and members of documents):
    // one pass, no stack. A nested container sends the walk below.
    const bool object = h.type == JsonbType::Object;
    const std::size_t end = bytes.size();
    std::size_t pos = h.header_size;
    bool key_next = object;
    std::string_view last_key;
    bool nested = false;
    if (ctx) VIDU_TRY(ctx->poll_counted());
    while (pos < end) {
      if (ctx) VIDU_TRY(ctx->poll_counted());
      JsonbHeader e;
      if (!jsonb_try_header(bytes.substr(pos, end - pos), e)) return false;
      if (e.type >= JsonbType::Array) {
        if (key_next) return false;  // a key that is not a string
        nested = true;
        break;
      }
      if (key_next) {
        if (e.type != JsonbType::String) return false;
        const std::string_view key(base + pos + e.header_size, static_cast<std::size_t>(e.length));
        if (last_key.data() && !json_key_less(last_key, key)) return false;
        last_key = key;
      }
      if (!canonical_scalar(base, pos, e)) return false;
      pos += static_cast<std::size_t>(e.item_size());
      if (object) key_next = !key_next;
    }
    if (!nested) return !object || key_next;  // an object does not end on a key
  }
  struct Frame {
    std::size_t end;
    bool object;
    bool key_next;  // objects: a key comes next
    std::string_view last_key;
  };
  WalkStack<Frame> stack;
  std::size_t pos = 0, end = bytes.size();
  bool have_header = true;  // the first header is read above
  while (true) {
    if (ctx) VIDU_TRY(ctx->poll_counted());
    if (!have_header && !jsonb_try_header(bytes.substr(pos, end - pos), h)) return false;
    have_header = false;
    const std::size_t payload = pos + h.header_size;
    const std::size_t length = static_cast<std::size_t>(h.length);
    Frame* parent = stack.empty() ? nullptr : &stack.back();
    bool is_key = false;
    if (parent && parent->object) {
      is_key = parent->key_next;
      parent->key_next = !parent->key_next;
    }
    if (is_key) {
      if (h.type != JsonbType::String) return false;
      const std::string_view key(base + payload, length);
      if (parent->last_key.data() && !json_key_less(parent->last_key, key)) return false;
      parent->last_key = key;
    }
    if (h.type < JsonbType::Array) {
      if (!canonical_scalar(base, pos, h)) return false;
      pos = payload + length;
    } else {
      if (jsonb_header_size_for(length) != h.header_size) return false;
      stack.push_back(Frame{payload + length, h.type == JsonbType::Object, true, {}});
      pos = payload;
    }
    // Close every container that ends here.
    while (!stack.empty() && pos >= stack.back().end) {
      if (stack.back().object && !stack.back().key_next) return false;  // a key without its value
      stack.pop_back();
    }
    if (stack.empty()) return pos == bytes.size();
    end = stack.back().end;
  }
}

}  // namespace viduvurar::sql
