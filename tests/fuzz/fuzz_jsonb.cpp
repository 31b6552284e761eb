// Fuzz target: stored JSONB values (`decode_jsonb`, `jsonb_read_header`,
// `jsonb_array_element`, `jsonb_object_field`) and the encoder that wrote them
// (`json_to_jsonb`), and the readers that skip the document (`jsonb_to_json_text`,
// `jsonb_is_canonical`), and the set-returning functions that read it in place.
//
// Input: the bytes of one stored JSONB value, as a row or an index key hands
// them to the reader.
//
// Oracles: a value that decodes encodes again, and that canonical encoding is
// a fixed point (it decodes and encodes to the same bytes) no longer than the
// input; the canonical bytes cut by one byte or followed by one more byte fail
// cleanly; over the canonical bytes, the header readers find exactly the
// elements and members the whole decode holds (over the input, which may
// repeat a key, they only have to return without harm). Writing the input as
// text gives the decode-and-render result or error; canonical input is its own
// re-encoding.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sql/json/json.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/set_returning.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_jsonb {
namespace {

using namespace viduvurar;
using namespace viduvurar::sql;

std::string encode(const JsonValue& doc) {
  std::string out;
  const auto written = json_to_jsonb(doc, out);
  FUZZ_CHECK(written.ok());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = decode_jsonb(input);

  // The direct text writer and the canonical check against the decoder.
  for (bool reject_trailing : {false, true}) {
    const auto direct = jsonb_to_json_text(input, nullptr, reject_trailing);
    const auto tree = jsonb_to_json_text_tree(input, nullptr, reject_trailing);
    FUZZ_CHECK(direct.ok() == tree.ok());
    FUZZ_CHECK(direct.ok() ? *direct == *tree : direct.error().message() == tree.error().message());
  }
  const auto canonical_input = jsonb_is_canonical(input);
  FUZZ_CHECK(canonical_input.ok());
  if (*canonical_input) FUZZ_CHECK(decoded.ok() && encode(*decoded) == input);

  // The set-returning functions read the input in place: they give what
  // decoding it gives, its error or the rows of its canonical encoding.
  for (const char* name : {"jsonb_each", "jsonb_array_elements_text"}) {
    const Value given[] = {Value::jsonb(input)};
    const auto direct = json_set_returning_function(name, given);
    if (!decoded.ok()) {
      FUZZ_CHECK(!direct.ok() && direct.error().message() == decoded.error().message());
      continue;
    }
    const Value reencoded[] = {Value::jsonb(encode(*decoded))};
    const auto reference = json_set_returning_function(name, reencoded);
    FUZZ_CHECK(direct.ok() == reference.ok());
    if (!direct.ok()) {
      FUZZ_CHECK(direct.error().message() == reference.error().message());
      continue;
    }
    FUZZ_CHECK(direct->rows.size() == reference->rows.size());
    for (std::size_t i = 0; i < direct->rows.size(); ++i)
      for (std::size_t j = 0; j < direct->rows[i].size(); ++j) {
        const Value& a = direct->rows[i][j];
        const Value& b = reference->rows[i][j];
        FUZZ_CHECK(a.tag() == b.tag() && a.as_bytes() == b.as_bytes());
      }
  }

  if (!decoded.ok()) return 0;
  const auto header = jsonb_read_header(input);
  FUZZ_CHECK(header.ok() && header->item_size() <= size);

  // Canonical form: a fixed point of decode and encode.
  const std::string canonical = encode(*decoded);
  const auto again = decode_jsonb(canonical);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(encode(*again) == canonical);
  FUZZ_CHECK(canonical.size() <= header->item_size());

  // A damaged canonical value fails its decode, never reads past its bytes.
  FUZZ_CHECK(!decode_jsonb(std::string_view(canonical).substr(0, canonical.size() - 1)).ok());
  FUZZ_CHECK(!decode_jsonb(canonical + '\0').ok());

  (void)jsonb_array_element(input, -1);
  (void)jsonb_object_field(input, "a");

  // The header-only readers agree with the whole decode.
  const JsonValue& doc = *decoded;
  if (doc.kind() == JsonKind::Array) {
    const auto n = static_cast<std::int64_t>(doc.items().size());
    for (std::int64_t i = -n - 1; i <= n; ++i) {
      const auto item = jsonb_array_element(canonical, i);
      FUZZ_CHECK(item.ok());
      const bool inside = i >= -n && i < n;
      FUZZ_CHECK(item->has_value() == inside);
      if (!inside) continue;
      const auto element = decode_jsonb(**item);
      FUZZ_CHECK(element.ok());
      FUZZ_CHECK(encode(*element) == encode(doc.items()[static_cast<std::size_t>(i < 0 ? i + n : i)]));
    }
  } else {
    const auto none = jsonb_array_element(canonical, 0);
    FUZZ_CHECK(none.ok() && !none->has_value());
  }
  if (doc.kind() == JsonKind::Object) {
    for (const JsonMember& member : doc.members()) {
      const auto field = jsonb_object_field(canonical, member.key);
      FUZZ_CHECK(field.ok() && field->has_value());
      const auto value = decode_jsonb(**field);
      FUZZ_CHECK(value.ok());
      FUZZ_CHECK(encode(*value) == encode(member.value));
    }
    const auto absent = jsonb_object_field(canonical, std::string(1, '\xff') + "absent");
    FUZZ_CHECK(absent.ok() && !absent->has_value());
  }
  return 0;
}

}  // namespace fuzz_jsonb
