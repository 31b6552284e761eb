// Fuzz target: what the memory store reads back from its own tables about
// regions: region rows, region metadata with its re-embed mark, and shape
// table names.
//
// Input: the first byte picks the reader (its value mod 4; the seeds use
// the ASCII digits '0' to '3'):
//   0  the rest is a table name for parse_atoms_table_name;
//   1  the rest is metadata text for parse_region_metadata and
//      parse_reembed_mark (region id 7);
//   2  the rest is seven SQL values for parse_region_row, each a tag byte
//      (mod 5: 0 NULL, 1 INTEGER of 8 little-endian bytes, 2 TEXT of a length
//      byte and that many bytes, 3 REAL of 8 bytes, 4 BLOB like TEXT);
//   3  the rest is a named table's name for parse_annseg_name.
//
// Oracles: an accepted table name is exactly the canonical name rebuilt from
// the dimension and metric it names, and so is an accepted segment name from
// its region and table; a metadata text that fails
// parse_region_metadata fails parse_reembed_mark with the same message, and
// an accepted mark obeys every field rule; an accepted row holds values in
// their ranges that are exactly the stored ones, and every refusal is a
// plain-message error.
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "memory/erasure.hpp"
#include "memory/region_row.hpp"
#include "memory/schema.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_memory_region_row {
namespace {

using namespace viduvurar;
using namespace viduvurar::memory;
using viduvurar::memory::Metric;  // not the vector kernels' metric of the same name

void table_name(std::string_view name) {
  const std::optional<Metric> metric = parse_atoms_table_name(name);
  if (!metric) return;
  constexpr std::string_view kPrefix = "memory_atoms_d";
  const std::size_t digits_end = name.find('_', kPrefix.size());
  FUZZ_CHECK(digits_end != std::string_view::npos);
  unsigned dim = 0;
  const auto parsed = std::from_chars(name.data() + kPrefix.size(), name.data() + digits_end, dim);
  FUZZ_CHECK(parsed.ec == std::errc{} && dim <= 65535);
  FUZZ_CHECK(atoms_table_name(static_cast<std::uint16_t>(dim), *metric, true) == name);
}

void metadata(std::string_view text) {
  const std::optional<std::string> meta{std::string(text)};
  const auto object = parse_region_metadata(meta);
  const auto mark = parse_reembed_mark(meta, 7);
  if (!object.ok()) {
    FUZZ_CHECK(!mark.ok() && mark.error().message() == object.error().message());
    return;
  }
  FUZZ_CHECK(object->kind() == sql::JsonKind::Object);
  if (!mark.ok()) {
    FUZZ_CHECK(mark.error().is(MemError::Kind::Message));
    FUZZ_CHECK(mark.error().message().starts_with("memory region 7 has an incomplete or invalid re-embed mark ("));
    return;
  }
  if (!mark->has_value()) {
    for (std::string_view key :
         {"reembed_to_model", "reembed_to_dim", "reembed_to_metric", "reembed_done_through", "reembed_phase"}) {
      FUZZ_CHECK(object->find(key) == nullptr);
    }
    return;
  }
  const ReembedMark& m = **mark;
  FUZZ_CHECK(!m.to_model.empty() && object->find("reembed_to_model")->text() == m.to_model);
  FUZZ_CHECK(m.to_dim >= 1);
  FUZZ_CHECK(object->find("reembed_to_dim")->text() == std::to_string(m.to_dim));
  FUZZ_CHECK(metric_from_name(m.to_metric).has_value());
  FUZZ_CHECK(m.done_through >= 0 && object->find("reembed_done_through")->text() == std::to_string(m.done_through));
  const std::string& phase = object->find("reembed_phase")->text();
  FUZZ_CHECK((phase == "vectors" && m.phase == ReembedPhase::Vectors) ||
             (phase == "repair" && m.phase == ReembedPhase::Repair));
}

void segment_name(std::string_view name) {
  const auto parsed = parse_annseg_name(name);
  if (!parsed) return;
  FUZZ_CHECK(parse_atoms_table_name(parsed->second).has_value());
  FUZZ_CHECK(annseg_name(parsed->first, parsed->second) == name);
}

sql::Value read_value(fuzz::Input& in) {
  switch (in.u8() % 5) {
    case 0: return sql::Value::null();
    case 1: return sql::Value::integer(static_cast<std::int64_t>(in.u64()));
    case 2: {
      const auto b = in.bytes(in.u8());
      return sql::Value::text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case 3: {
      const std::uint64_t bits = in.u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return sql::Value::real(d);
    }
    default: {
      const auto b = in.bytes(in.u8());
      return sql::Value::blob(b);
    }
  }
}

void region_row(fuzz::Input& in) {
  std::vector<sql::Value> values;
  for (int i = 0; i < 7; ++i) values.push_back(read_value(in));
  const auto row = parse_region_row(values);
  if (!row.ok()) {
    FUZZ_CHECK(row.error().is(MemError::Kind::Message));
    return;
  }
  FUZZ_CHECK(values[0].is(sql::ValueTag::Integer) && values[0].as_int() == row->id && row->id >= 0);
  FUZZ_CHECK(values[1].is(sql::ValueTag::Integer) && values[1].as_int() == row->embedding_dim);
  FUZZ_CHECK(values[2].is(sql::ValueTag::Text) && values[2].as_text() == metric_name(row->embedding_metric));
  FUZZ_CHECK(values[3].is(sql::ValueTag::Text) && values[3].as_text() == row->model_id);
  FUZZ_CHECK(values[4].is(sql::ValueTag::Integer) && values[4].as_int() == (row->encrypted ? 1 : 0));
  FUZZ_CHECK(values[5].is_null() == !row->rsk_slot);
  if (row->rsk_slot) FUZZ_CHECK(values[5].as_int() == static_cast<std::int64_t>(*row->rsk_slot));
  FUZZ_CHECK(values[6].is_null() == !row->rsk_gen);
  if (row->rsk_gen) FUZZ_CHECK(values[6].as_int() == static_cast<std::int64_t>(*row->rsk_gen));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: table_name(rest); break;
    case 1: metadata(rest); break;
    case 2: {
      fuzz::Input in(data + 1, size - 1);
      region_row(in);
      break;
    }
    default: segment_name(rest);
  }
  return 0;
}

}  // namespace fuzz_memory_region_row
