// Sealed atoms: the framing, opening under the atom's own key and id, key
// references, stored column readers and payload containment.
#include <gtest/gtest.h>

#include "memory/atom_rows.hpp"
#include "memory/sealed_atom.hpp"
#include "memory_support.hpp"
#include "sql/json/parse.hpp"
#include "storage/crypto/random.hpp"

namespace viduvurar::memory {
namespace {

using testing::json;

// Checks the sealed atom format from the raw frame up to the encrypted blob, then the readers that
// turn stored columns into typed values, and JSON containment. A frame is a little-endian 16-bit
// dimension, four bytes per vector element, then text and payload, each behind a 32-bit
// little-endian length. This helper builds one by hand with a zero vector, and takes the lengths
// separately from the strings so that a test can declare a length that does not match its data.
// Sealing encrypts such a frame, and opening has to authenticate and decrypt it before its text
// and payload can be validated.
std::vector<std::uint8_t> frame(std::uint16_t dim, std::uint32_t text_len, std::string_view text,
                                std::uint32_t payload_len, std::string_view payload) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(dim), static_cast<std::uint8_t>(dim >> 8)};
  for (int i = 0; i < dim * 4; ++i) out.push_back(0);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text_len >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(payload_len >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(SealedAtom, Framing) {
  const std::vector<float> vector{1.5f, -2.0f};
  const SecretByteVector plain = encode_sealed_atom(vector, "hi", "{}");
  // The 10 fixed bytes are 2 for the dimension and 4 for each of the two lengths. Two floats add
  // 8, and "hi" and "{}" add 2 each, 22 in all.
  ASSERT_EQ(plain.size(), 10u + 8 + 2 + 2);
  const SealedAtomView view = testing::mem_take(decode_sealed_atom(plain));
  EXPECT_EQ(view.dim, 2);
  EXPECT_EQ(sealed_vector(view), vector);
  EXPECT_EQ(view.text, "hi");
  EXPECT_EQ(view.payload, "{}");

  const SealedAtomView empty = testing::mem_take(decode_sealed_atom(frame(0, 0, "", 0, "")));
  EXPECT_EQ(empty.dim, 0);
  EXPECT_TRUE(empty.text.empty() && empty.payload.empty());

  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // Both variants start from a valid frame. Dropping the last byte leaves 2 payload bytes where 3
  // are declared, while appending one leaves data after a complete payload, which is a separate
  // error.
  std::vector<std::uint8_t> short_payload = frame(1, 2, "ab", 3, "xyz");
  short_payload.pop_back();
  std::vector<std::uint8_t> long_payload = frame(1, 2, "ab", 3, "xyz");
  long_payload.push_back(0);
  // Declared sizes must be compared with the bytes that remain. {2, 0, 0, 0} promises two floats,
  // 8 bytes, but holds 2. Dimension 0xFFFF needs 262140 bytes and only 8 follow. The 0xFFFFFFFF
  // lengths would also catch a bounds check whose 32-bit sum of offset and length wraps round.
  const Case cases[] = {
      {{}, "sealed atom blob is truncated"},
      {{1}, "sealed atom blob is truncated"},
      {{2, 0, 0, 0}, "sealed atom blob is truncated"},
      {short_payload, "sealed atom blob is truncated"},
      {long_payload, "sealed atom blob has trailing bytes"},
      {frame(0, 0xFFFFFFFFu, "", 0, ""), "sealed atom blob is truncated"},
      {frame(0, 1, "a", 0xFFFFFFFFu, ""), "sealed atom blob is truncated"},
      {{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, "sealed atom blob is truncated"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_sealed_atom(c.bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(SealedAtom, OpensOnlyWithItsKeyAndId) {
  const SecretKey32 wrap = storage::random_key32();
  const std::vector<float> vector{0.25f, 0.5f, 0.75f, 1.0f};
  const SealedAtomBlob sealed = seal_atom(wrap, 7, vector, "alpha", R"({"a":1})");
  // The blob is 48 bytes longer than its frame. The frame takes 10 fixed bytes, 16 for four
  // floats, 5 for "alpha" and 7 for the payload, giving 86 in total.
  EXPECT_EQ(sealed.blob.size(), 48u + 10 + 16 + 5 + 7);
  EXPECT_EQ(std::string(sealed.blob.begin(), sealed.blob.end()).find("alpha"), std::string::npos);

  OpenedAtom opened = testing::mem_take(open_sealed_atom(wrap, sealed.wrapped_key, 7, sealed.blob));
  EXPECT_EQ(std::string_view(opened.text), "alpha");
  EXPECT_TRUE(sql::json_value_eq(opened.payload, json(R"({"a":1})")));

  const std::string tampered = "region content failed authentication (wrong key or erased region)";
  // The key and blob are the right ones here and only the id differs, so the id takes part in
  // authentication. A blob moved to another atom's row will not open.
  EXPECT_EQ(open_sealed_atom(wrap, sealed.wrapped_key, 8, sealed.blob).error().message(), tampered);
  // One flipped bit at the start, near the front or in the last byte must each be detected, so no
  // sampled part of the blob is left unauthenticated.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, sealed.blob.size() - 1}) {
    std::vector<std::uint8_t> flipped = sealed.blob;
    flipped[at] ^= 1;
    EXPECT_EQ(open_sealed_atom(wrap, sealed.wrapped_key, 7, flipped).error().message(), tampered) << at;
  }
  const SecretKey32 other = storage::random_key32();
  // A wrong wrapping key fails earlier, while the atom's own key is being unwrapped, so the error
  // differs from that of a damaged blob.
  EXPECT_EQ(open_sealed_atom(other, sealed.wrapped_key, 7, sealed.blob).error().message(),
            storage::StorageError::key_unwrap_failed().message());
  // One byte less than the 48-byte overhead, so it cannot hold even an empty frame. It gets the
  // same error as tampering, not a length error of its own.
  const std::vector<std::uint8_t> short_blob(47, 0);
  EXPECT_EQ(open_sealed_atom(wrap, sealed.wrapped_key, 7, short_blob).error().message(), tampered);

  struct Case {
    std::string text;
    std::string payload;
    const char* error;
  };
  // Sealing accepts all of these, and the checks happen on opening, after authentication has
  // succeeded. An empty payload counts as invalid JSON, not as null.
  const Case cases[] = {
      {"a\xff", "{}", "sealed text is not valid UTF-8"},
      {"a", "\"\xc0\"", "sealed payload is not valid UTF-8"},
      {"a", "", "sealed payload is invalid JSON: "},
      {"a", "{\"a\":", "sealed payload is invalid JSON: "},
  };
  for (const Case& c : cases) {
    const SealedAtomBlob bad = seal_atom(wrap, 9, vector, c.text, c.payload);
    const std::string message = open_sealed_atom(wrap, bad.wrapped_key, 9, bad.blob).error().message();
    EXPECT_TRUE(message.starts_with(c.error)) << message;
    // The message must not echo the undecodable byte from the text.
    EXPECT_EQ(message.find("\xff"), std::string::npos);
  }
}

TEST(SealedAtom, KeyReferences) {
  using V = sql::Value;
  // 4294967295 is the largest slot that fits in 32 bits, and generation 0 is allowed. The cases
  // below step just outside, with slot 4294967296 and with -1.
  const AtomKeyRef ref = testing::mem_take(decode_atom_key_ref(5, V::integer(4294967295LL), V::integer(0)));
  EXPECT_EQ(ref.atom_id, 5u);
  EXPECT_EQ(ref.slot, 4294967295u);
  EXPECT_EQ(ref.generation, 0u);
  struct Case {
    std::int64_t id;
    V slot;
    V gen;
    const char* error;
  };
  const Case cases[] = {
      {5, V::text("1"), V::integer(1), "expected integer, got Text(\"1\")"},
      {5, V::integer(4294967296LL), V::integer(1), "atom 5 key_slot is out of range"},
      {5, V::integer(-1), V::integer(1), "atom 5 key_slot is out of range"},
      {-2, V::integer(1), V::integer(1), "atom id -2 is out of range"},
      {5, V::integer(1), V::text("g"), "expected integer, got Text(\"g\")"},
      {5, V::integer(1), V::integer(-1), "atom 5 key generation is out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_atom_key_ref(c.id, c.slot, c.gen).error().message(), c.error);
}

TEST(SealedAtom, StoredColumnReaders) {
  using V = sql::Value;
  EXPECT_EQ(*expect_f32(V::null()), 0.0f);
  EXPECT_EQ(*expect_f32(V::integer(3)), 3.0f);
  EXPECT_EQ(*expect_f32(V::real(0.5)), 0.5f);
  // 1e300 is finite as a double but far above the largest f32, about 3.4e38, so it is refused
  // instead of becoming infinity. The message writes it without an exponent, as 1 followed by 300
  // zeros.
  EXPECT_EQ(expect_f32(V::real(1e300)).error().message(),
            "stored number is outside the finite f32 range: 1" + std::string(300, '0'));
  EXPECT_EQ(expect_f32(V::text("x")).error().message(), "stored number has unexpected type: Text(\"x\")");
  EXPECT_EQ(*expect_timestamp(V::null()), 0);
  EXPECT_EQ(*expect_timestamp(V::timestamp(42)), 42);
  EXPECT_EQ(*expect_timestamp(V::integer(42)), 42);
  EXPECT_EQ(expect_timestamp(V::text("t")).error().message(), "stored timestamp has unexpected type: Text(\"t\")");
  // This reader keeps null apart from a real time of 0, whereas expect_timestamp reads null as 0.
  EXPECT_FALSE(expect_nullable_timestamp(V::null())->has_value());
  EXPECT_EQ(expect_nullable_timestamp(V::real(1)).error().message(),
            "expected nullable stored timestamp, got Real(1.0)");
  EXPECT_EQ(expect_flag(V::integer(2)).error().message(), "stored boolean must be INTEGER 0 or 1, got Integer(2)");
  EXPECT_EQ(*expect_optional_text(V::null()), "");
  EXPECT_EQ(expect_optional_text(V::integer(1)).error().message(), "stored text has unexpected type: Integer(1)");
  EXPECT_TRUE(decode_stored_payload(V::null())->is_null());
  EXPECT_TRUE(decode_stored_payload(V::text("{")).error().message().starts_with("stored payload is invalid JSON: "));
  EXPECT_EQ(decode_stored_payload(V::integer(1)).error().message(), "stored payload has unexpected type: Integer(1)");
  EXPECT_EQ(expect_blob(V::text("b")).error().message(), "expected blob, got Text(\"b\")");

  // Nine columns make a valid row. Nulls in it decode to the readers' defaults, here empty text,
  // importance 0 and creation time 0.
  std::vector<V> row{V::integer(1), V::text("k"), V::text("{}"), V::null(), V::null(),
                     V::integer(1), V::integer(0), V::null(), V::null()};
  const AtomHit hit = testing::mem_take(decode_plain_atom_row(row));
  EXPECT_EQ(std::string_view(hit.text), "");
  EXPECT_EQ(hit.importance, 0.0f);
  EXPECT_EQ(hit.created_at, 0);
  // With eight columns the row is refused for its shape, although the values left in it are
  // unchanged.
  row.pop_back();
  EXPECT_EQ(decode_plain_atom_row(row).error().message(), "unexpected fetch row shape");

  // Formatting keeps the caller's order and does not sort. Of the two helpers below,
  // sorted_unique_ids drops a repeated id silently, while check_unique_ids reports it as an error.
  EXPECT_EQ(format_id_list(std::vector<std::int64_t>{7, 3, 99}), "7,3,99");
  EXPECT_EQ(format_id_list(std::vector<std::int64_t>{-5, 6}), "-5,6");
  EXPECT_EQ(sorted_unique_ids(std::vector<std::int64_t>{3, -1, 3, 2}), (std::vector<std::int64_t>{-1, 2, 3}));
  EXPECT_EQ(check_unique_ids(std::vector<std::int64_t>{3, 3}).error().message(),
            "atom ids must be unique; duplicate id 3");
}

TEST(SealedAtom, Containment) {
  struct Case {
    const char* container;
    const char* contained;
    bool expected;
  };
  // Array order does not matter, so [3,1] is contained in [1,2,3], and an empty array or object is
  // contained in any value of its own kind shown here. A bare scalar matches an element of a
  // top-level array, as 2 does in [1,2], but not of an array under an object key, so {"a":1} is
  // not in {"a":[1,2]}. Integer 1 and real 1.0 count as different values.
  const Case cases[] = {
      {R"({"a":[1,2,3],"b":{"c":1}})", R"({"a":[3,1],"b":{}})", true},
      {R"({"a":[1,2,3],"b":{"c":1}})", R"({"a":1})", false},
      {R"({"a":[1,2]})", R"({"a":1})", false},
      {"[1,[2,3]]", "[[3]]", true},
      {"[1,2]", "2", true},
      {"[1,2]", "[]", true},
      {"[]", "[1]", false},
      {"[1,2]", "{}", false},
      {R"({"n":1})", R"({"n":1.0})", false},
      {R"({"n":1})", R"({"n":1})", true},
      {R"({"a":{"b":[1,{"c":2}]}})", R"({"a":{"b":[{"c":2}]}})", true},
      {"\"x\"", "\"x\"", true},
      {"null", "null", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_contains(json(c.container), json(c.contained)), c.expected) << c.container << " @> " << c.contained;
  }
}

}  // namespace
}  // namespace viduvurar::memory
