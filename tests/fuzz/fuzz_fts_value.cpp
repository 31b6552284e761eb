// Fuzz target: stored TSVECTOR and TSQUERY values (sql/fts/tsvector.hpp,
// tsquery.hpp) read by every text-search function, whatever bytes a row
// holds.
//
// Input: u16 LE length V, V bytes of a vector, the rest a query.
//
// Oracles: the query decoder accepts with and without an idle cancellation
// token alike; a decoded query re-encodes to bytes of the same length that
// are a fixed point of decode and encode, and renders; the vector reader and
// the rendering agree on what reads; `||`, strip, setweight, matching and
// both rankings answer alike with an idle token and without one; a vector
// rebuilt by `||` with the empty vector is a fixed point of that rebuild
// (but for the header byte, which `||` does not carry over).
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/cancel_token.hpp"
#include "fuzz_support.hpp"
#include "sql_outcomes.hpp"
#include "sql/convert/render.hpp"
#include "sql/fts/functions.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/match.hpp"
#include "sql/fts/tsquery.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_fts_value {
namespace {

using namespace viduvurar;
using namespace viduvurar::sql;

using fuzzing::outcome;
using fuzzing::shown;

std::string shown(const Result<std::string, SqlError>& r) { return r ? "ok: " + *r : "error: " + r.error().message(); }

std::string shown(const Result<double, SqlError>& r) {
  return r ? "ok: " + fmt::format("{}", *r) : "error: " + r.error().message();
}

const std::string kEmptyVector(5, '\0');

void check_query(std::string_view q) {
  CancelToken idle;
  InterruptContext ctx{&idle};
  const auto tree = decode_tsquery(q);
  FUZZ_CHECK(outcome(tree) == outcome(decode_tsquery_checked(q, &ctx)));
  FUZZ_CHECK(shown(render_tsquery_interruptible(q, nullptr)) == shown(render_tsquery_interruptible(q, &ctx)));
  if (!tree) return;
  const auto bytes = encode_tsquery(**tree);
  FUZZ_CHECK(bytes.ok() && bytes->size() == q.size());
  const auto again = decode_tsquery(*bytes);
  FUZZ_CHECK(again.ok());
  const auto bytes_again = encode_tsquery(**again);
  FUZZ_CHECK(bytes_again.ok() && *bytes_again == *bytes);
  FUZZ_CHECK(render_tsquery_tree(**again) == render_tsquery_tree(**tree));
}

void check_vector(std::string_view v, std::string_view q) {
  CancelToken idle;
  InterruptContext ctx{&idle};
  const auto entries = read_tsvector_entries(v, nullptr);
  FUZZ_CHECK(outcome(entries) == outcome(read_tsvector_entries(v, &ctx)));
  const auto text = render_tsvector(v, nullptr);
  FUZZ_CHECK(shown(text) == shown(render_tsvector(v, &ctx)));
  if (entries) FUZZ_CHECK(text.ok());

  const auto merged = concat_tsvectors(v, kEmptyVector, nullptr);
  FUZZ_CHECK(shown(merged) == shown(concat_tsvectors(v, kEmptyVector, &ctx)));
  FUZZ_CHECK(shown(concat_tsvectors(v, v, nullptr)) == shown(concat_tsvectors(v, v, &ctx)));
  if (merged) {
    const std::string_view canonical = merged->as_bytes();
    const auto again = concat_tsvectors(canonical, kEmptyVector, nullptr);
    FUZZ_CHECK(again.ok() && again->as_bytes().substr(1) == canonical.substr(1));
    FUZZ_CHECK(read_tsvector_entries(canonical, nullptr).ok());
  }

  const Value vector = Value::tsvector(v);
  const Value one[] = {vector};
  FUZZ_CHECK(shown(eval_strip(one, nullptr)) == shown(eval_strip(one, &ctx)));
  const Value weighted[] = {vector, Value::text("B")};
  FUZZ_CHECK(shown(eval_setweight(weighted, nullptr)) == shown(eval_setweight(weighted, &ctx)));

  FUZZ_CHECK(shown(tsvector_matches_tsquery(v, q, nullptr)) == shown(tsvector_matches_tsquery(v, q, &ctx)));
  for (std::int64_t mask : {0, 2, 8, 32}) {
    FUZZ_CHECK(shown(rank_basic(v, q, mask, nullptr)) == shown(rank_basic(v, q, mask, &ctx)));
    FUZZ_CHECK(shown(rank_cover_density(v, q, mask, nullptr)) == shown(rank_cover_density(v, q, mask, &ctx)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t vlen = in.u16();
  const auto vbytes = in.bytes(vlen);
  const auto qbytes = in.rest();
  const std::string_view v(reinterpret_cast<const char*>(vbytes.data()), vbytes.size());
  const std::string_view q(reinterpret_cast<const char*>(qbytes.data()), qbytes.size());
  check_query(q);
  check_vector(v, q);
  return 0;
}

}  // namespace fuzz_fts_value
