// Fuzz target: text search over typed text (sql/fts): the tokenizer's ASCII
// path against its Unicode path, TO_TSVECTOR against the lexeme map every
// vector is defined by, the query builders, matching, ranking and headlines.
//
// Input: the first byte picks the configuration (low bit: simple or english);
// the rest is a document, optionally followed by a NUL byte and a query text.
// Text that is not valid UTF-8 is skipped (TEXT values always are).
//
// Oracles: `tokenize_words`, `word_segments`, `lower_case_text` and
// `normalize_lexeme` equal their `_unicode` forms, the segments cover the
// text; `group_text_lexemes` equals `group_text_lexemes_general` (groups,
// positions or the error); `text_to_tsvector` writes exactly the bytes the
// lexeme map encodes from the tokens; every TSQUERY the builders make decodes
// and re-encodes to itself; matching, ranking and headlines give the same
// answers with an idle cancellation token as without one; a headline with
// its markers removed is the document again.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/cancel_token.hpp"
#include "fuzz_support.hpp"
#include "sql_outcomes.hpp"
#include "sql/convert/render.hpp"
#include "sql/fts/functions.hpp"
#include "sql/fts/lexeme_groups.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/match.hpp"
#include "sql/fts/query_builders.hpp"
#include "sql/fts/query_parser.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/types/text_util.hpp"

// The target's names, its using-directives included, stay in a namespace of
// its own (the corpus replay of a unity build compiles every target in one unit).
namespace fuzz_fts_text {
namespace {

using namespace viduvurar;
using namespace viduvurar::sql;

using fuzzing::outcome;
using fuzzing::shown;

std::string shown(const Result<double, SqlError>& r) {
  if (!r) return "error: " + r.error().message();
  return "ok: " + std::to_string(*r);
}

void check_tokenizer(std::uint8_t config, std::string_view text) {
  const std::vector<FtsToken> fast = tokenize_words(config, text);
  const std::vector<FtsToken> slow = tokenize_words_unicode(config, text);
  FUZZ_CHECK(fast.size() == slow.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    FUZZ_CHECK(fast[i].text == slow[i].text);
    FUZZ_CHECK(fast[i].position == slow[i].position);
    FUZZ_CHECK(fast[i].is_stop_word == slow[i].is_stop_word);
  }

  const std::vector<TextSegment> segs = word_segments(text);
  const std::vector<TextSegment> segs_slow = word_segments_unicode(text);
  FUZZ_CHECK(segs.size() == segs_slow.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    FUZZ_CHECK(segs[i].begin == segs_slow[i].begin && segs[i].end == segs_slow[i].end);
    FUZZ_CHECK(segs[i].begin == at && segs[i].end > segs[i].begin);
    at = segs[i].end;
    const std::string_view word = text.substr(segs[i].begin, segs[i].end - segs[i].begin);
    FUZZ_CHECK(normalize_lexeme(config, word) == normalize_lexeme_unicode(config, word));
  }
  FUZZ_CHECK(at == text.size());
  FUZZ_CHECK(lower_case_text(text) == lower_case_text_unicode(text));
}

// The vector of `text` as the lexeme map builds it from the tokens.
Result<std::string, SqlError> vector_by_map(std::uint8_t config, std::string_view text) {
  const std::vector<FtsToken> tokens = VIDU_TRY(tokenize_fts(config, text, nullptr));
  LexemeMap map;
  for (const FtsToken& t : tokens) {
    if (t.is_stop_word || t.text.empty()) continue;
    VIDU_TRY(add_lexeme_position(map, t.text, t.position, 0));
  }
  return encode_tsvector(map);
}

void check_vector(std::uint8_t config, std::string_view text) {
  LexemeGroups fast, general;
  const auto a = group_text_lexemes(config, text, nullptr, fast);
  const auto b = group_text_lexemes_general(config, text, nullptr, general);
  FUZZ_CHECK(outcome(a) == outcome(b));
  if (a) {
    FUZZ_CHECK(fast.groups.size() == general.groups.size());
    for (std::size_t i = 0; i < fast.groups.size(); ++i) {
      const auto& f = fast.groups[i];
      const auto& g = general.groups[i];
      FUZZ_CHECK(f.lexeme == g.lexeme && f.count == g.count);
      for (std::uint32_t k = 0; k < f.count; ++k)
        FUZZ_CHECK(fast.positions[f.first + k] == general.positions[g.first + k]);
    }
  }

  const auto vector = text_to_tsvector(config, text, nullptr);
  const auto model = vector_by_map(config, text);
  FUZZ_CHECK(outcome(vector) == outcome(model));
  if (vector) {
    FUZZ_CHECK(vector->as_bytes() == *model);
    FUZZ_CHECK(read_tsvector_entries(vector->as_bytes(), nullptr).ok());
    FUZZ_CHECK(render_tsvector(vector->as_bytes(), nullptr).ok());
  }
}

// A query value made by a builder: it decodes, re-encodes to itself and
// renders.
void check_query_value(const Result<Value, SqlError>& q) {
  if (!q || q->is_null()) return;
  const auto tree = decode_tsquery(q->as_bytes());
  FUZZ_CHECK(tree.ok());
  const auto again = encode_tsquery(**tree);
  FUZZ_CHECK(again.ok() && *again == q->as_bytes());
  FUZZ_CHECK(render_tsquery_interruptible(q->as_bytes(), nullptr).ok());
}

void check_match(std::uint8_t config, std::string_view doc, std::string_view vector, std::string_view query) {
  CancelToken idle;
  InterruptContext ctx{&idle};
  FUZZ_CHECK(shown(tsvector_matches_tsquery(vector, query, nullptr)) ==
             shown(tsvector_matches_tsquery(vector, query, &ctx)));
  for (std::int64_t mask : {0, 1, 4, 32}) {
    FUZZ_CHECK(shown(rank_basic(vector, query, mask, nullptr)) == shown(rank_basic(vector, query, mask, &ctx)));
    FUZZ_CHECK(shown(rank_cover_density(vector, query, mask, nullptr)) ==
               shown(rank_cover_density(vector, query, mask, &ctx)));
  }
  const auto headline = build_headline(config, doc, query, nullptr);
  const auto headline_ctx = build_headline(config, doc, query, &ctx);
  FUZZ_CHECK(outcome(headline) == outcome(headline_ctx));
  if (!headline) return;
  FUZZ_CHECK(*headline == *headline_ctx);
  if (doc.find("<b>") != std::string_view::npos || doc.find("</b>") != std::string_view::npos) return;
  std::string plain = *headline;
  for (const std::string_view marker : {std::string_view("</b>"), std::string_view("<b>")}) {
    for (std::size_t p; (p = plain.find(marker)) != std::string::npos;) plain.erase(p, marker.size());
  }
  FUZZ_CHECK(plain == doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t config = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = input.find('\0');
  const std::string_view doc = input.substr(0, nul);
  const std::string_view query_text = nul == std::string_view::npos ? doc : input.substr(nul + 1);
  if (!is_valid_utf8(doc) || !is_valid_utf8(query_text)) return 0;

  check_tokenizer(config, doc);
  check_vector(config, doc);

  std::vector<Result<Value, SqlError>> queries;
  queries.push_back(eval_to_tsquery(config, query_text, nullptr));
  queries.push_back(text_to_tsquery(config, query_text, nullptr));
  queries.push_back(eval_phraseto_tsquery(config, query_text, nullptr));
  queries.push_back(eval_websearch_to_tsquery(config, query_text, nullptr));
  for (const auto& q : queries) check_query_value(q);

  const auto vector = text_to_tsvector(config, doc, nullptr);
  if (!vector) return 0;
  for (const auto& q : queries) {
    if (q && !q->is_null()) check_match(config, doc, vector->as_bytes(), q->as_bytes());
  }
  return 0;
}

}  // namespace fuzz_fts_text
