// Text search kernels: the tokenizer's throughput (TO_TSVECTOR under
// "english" and "simple", reported as bytes per second), matching a vector
// against a query, and both ranking functions over one stored vector.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sql/fts/functions.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/match.hpp"
#include "sql/fts/query_parser.hpp"

namespace {

using namespace viduvurar::sql;

// English-like prose: words drawn from a fixed vocabulary with punctuation;
// one word in 24 is "cafés" (non-ASCII) unless `ascii_only`.
std::string prose(std::size_t bytes, bool ascii_only = false) {
  const std::vector<std::string> vocab = {
      "the",     "quick",    "brown",  "foxes",   "jumped",  "over",      "lazy",    "dogs",
      "running", "searches", "engine", "storage", "queries", "documents", "ranking", "of",
      "and",     "a",        "index",  "vectors", "matched", "headlines", ascii_only ? "cafes" : "cafés",
      "numbers"};
  std::mt19937 rng(7);
  std::string out;
  out.reserve(bytes + 16);
  std::size_t n = 0;
  while (out.size() < bytes) {
    out += vocab[rng() % vocab.size()];
    out += (++n % 12 == 0) ? ". " : " ";
  }
  return out;
}

void BM_ToTsvector(benchmark::State& state) {
  const bool ascii_only = state.range(1) != 0;
  const std::string text = prose(64 * 1024, ascii_only);
  const auto config = static_cast<std::uint8_t>(state.range(0));
  for (auto _ : state) {
    auto v = text_to_tsvector(config, text, nullptr);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::string(config ? "english" : "simple") + (ascii_only ? ", ASCII" : ", with accents"));
}
BENCHMARK(BM_ToTsvector)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1});

struct Stored {
  std::string vector;
  std::string query;
};

Stored stored(const char* query) {
  Stored s;
  s.vector = std::string(text_to_tsvector(1, prose(4 * 1024), nullptr)->as_bytes());
  s.query = std::string(eval_to_tsquery(1, query, nullptr)->as_bytes());
  return s;
}

void BM_Match(benchmark::State& state) {
  const Stored s = stored("quick & (fox | dog) & !zebra");
  for (auto _ : state) benchmark::DoNotOptimize(tsvector_matches_tsquery(s.vector, s.query, nullptr));
}
BENCHMARK(BM_Match);

void BM_Rank(benchmark::State& state) {
  const Stored s = stored("quick & fox & search");
  const bool cover = state.range(0) != 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(cover ? rank_cover_density(s.vector, s.query, 0, nullptr)
                                   : rank_basic(s.vector, s.query, 0, nullptr));
  state.SetLabel(cover ? "ts_rank_cd" : "ts_rank");
}
BENCHMARK(BM_Rank)->Arg(0)->Arg(1);

// Word `n` of a made-up vocabulary: three to six letters spread over the
// alphabet from the first letter on, as the corpus's words are.
std::string corpus_word(unsigned n) {
  std::string w;
  unsigned x = n * 2654435761u;
  for (int i = 0; i < 3 + static_cast<int>(n % 4); ++i, x = x / 26 + 7 * n) w += static_cast<char>('a' + x % 26);
  return w;
}

// A document shaped like the SQL benchmark's corpus rows: about 120 words
// drawn from 2,000 with a Zipf-like skew (most lexemes once or twice), ranked
// against a common and a rarer word; the row's share of `ts_rank(tv, q)`.
void BM_RankCorpusRow(benchmark::State& state) {
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 120; ++i) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    text += corpus_word(static_cast<unsigned>(std::pow(2000.0, u))) + " ";
  }
  text += corpus_word(3) + " " + corpus_word(60);
  const std::string vector(text_to_tsvector(0, text, nullptr)->as_bytes());
  const std::string query(eval_to_tsquery(0, corpus_word(3) + " & " + corpus_word(60), nullptr)->as_bytes());
  const bool cover = state.range(0) != 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(cover ? rank_cover_density(vector, query, 0, nullptr)
                                   : rank_basic(vector, query, 0, nullptr));
  state.SetLabel(cover ? "ts_rank_cd" : "ts_rank");
}
BENCHMARK(BM_RankCorpusRow)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
