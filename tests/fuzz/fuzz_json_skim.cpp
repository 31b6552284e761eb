// Fuzz target: the skimming `->` step on JSON text (sql/json/skim.hpp), each
// block kernel the processor has and the value-by-value step-through,
// against the reader that reads the whole text (`json_text_member`,
// `json_text_element`).
//
// Input: one byte whose low seven bits are the key's length (0..127, so
// keys longer than a 64-byte block too), the key's bytes, one byte of
// element index, then the JSON text (any bytes).
//
// Oracles: over valid text every kernel that decides finds the reader's
// span, and so do the widest kernel's dispatch and the element skim; over
// text nested beyond the reader's limit no skim decides (the reader fails
// there, so an answer would hide the failure); over any other bytes a span
// that is given lies inside the text (skimming trusts the text to be valid
// and owes no answer there, but reads nothing outside it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/skim.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_json_skim {
namespace {

using namespace viduvurar;
using namespace viduvurar::sql;

bool inside(std::string_view text, const std::optional<std::string_view>& span) {
  if (!span) return true;
  const auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
  return at(span->data()) >= at(text.data()) && at(span->data()) + span->size() <= at(text.data()) + text.size();
}

// What a skim decided, checked against the reader's answer for this text.
void check(std::string_view text, bool decided, const std::optional<std::string_view>& span, bool valid, bool deep,
           const Result<std::optional<std::string_view>, SqlError>& read) {
  FUZZ_CHECK(inside(text, span));
  if (deep) FUZZ_CHECK(!decided);
  if (!valid || !decided) return;
  FUZZ_CHECK(read.ok());
  // The same span of the text, not only equal bytes: a repeated key or an
  // equal value elsewhere must not be taken for the one the reader keeps.
  FUZZ_CHECK(span.has_value() == read->has_value());
  if (span) FUZZ_CHECK(span->data() == (*read)->data() && span->size() == (*read)->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t key_size = in.u8() & 0x7F;
  const auto key_bytes = in.bytes(key_size);
  const std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
  const std::uint64_t index = in.u8();
  const auto rest = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());

  const auto scanned = scan_json_text(text);
  const bool valid = scanned.ok();
  const bool deep = !valid && scanned.error().message().find("recursion limit exceeded") != std::string::npos;

  const auto member = json_text_member(text, key);
  for (SkimBlocks kernel : {SkimBlocks::Sse2, SkimBlocks::Avx2, SkimBlocks::Avx512}) {
    // A kernel the processor lacks leaves the text to the step-through.
    std::optional<std::string_view> span;
    const bool decided = json_text_member_skim_with(kernel, text, key, span);
    check(text, decided, span, valid, deep, member);
  }
  std::optional<std::string_view> span;
  bool decided = json_text_member_skim(text, key, span);
  check(text, decided, span, valid, deep, member);

  decided = json_text_element_skim(text, index, span);
  check(text, decided, span, valid, deep, json_text_element(text, index));
  return 0;
}

}  // namespace fuzz_json_skim
