// SQL value layer: key and cell encode/decode per type, sorting values by the
// value order beside sorting their encoded keys with memcmp, and reading one
// column of fifty from row records beside SQLite's column access.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sql/encoding/decode.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/types/compare.hpp"

namespace {

using namespace viduvurar::sql;

// Shared by the sorts, the row records and the SQLite table, so the per-item figures of the last
// two are divided by the same count.
constexpr int kRows = 1'000'000;
constexpr int kColumns = 50;
// Must stay even and below kColumns: cell_value puts integers only at even indexes, and the
// readers below take the cell as an integer without looking at its type.
constexpr int kProbeColumn = 36;  // an INTEGER column, 36 cells in

Value sample(ValueTag tag, std::mt19937_64& rng) {
  switch (tag) {
    // The shift of 0 to 63 spreads the magnitudes over all bit widths: a shift of 60 leaves 0 to
    // 15, while a shift of 0 can leave the top bit set and give a negative number.
    case ValueTag::Integer: return Value::integer(static_cast<std::int64_t>(rng() >> (rng() % 64)));
    case ValueTag::Real: return Value::real(static_cast<double>(rng() % 1000000) / 7.0);
    // One letter repeated 8 to 39 times, so at most 26 * 32 = 832 distinct texts: a sort of a
    // million meets many duplicates, and texts of the same letter differ only in length.
    case ValueTag::Text: return Value::text(std::string(8 + rng() % 32, static_cast<char>('a' + rng() % 26)));
    case ValueTag::Boolean: return Value::boolean(rng() & 1);
    case ValueTag::Timestamp: return Value::timestamp(static_cast<std::int64_t>(rng() % (1LL << 52)));
    case ValueTag::Interval: return Value::interval(static_cast<std::int32_t>(rng() % 100), 3, 12345);
    // Takes nothing from the generator, so all blob samples are equal.
    case ValueTag::Blob: return Value::blob(std::string(64, '\0'));
    case ValueTag::Vector: {
      std::vector<float> f(128);
      for (float& x : f) x = static_cast<float>(rng() % 1000) / 10.0f;
      return Value::vector(f);
    }
    case ValueTag::Array: {
      std::vector<Value> e;
      for (int i = 0; i < 8; ++i) e.push_back(Value::integer(static_cast<std::int64_t>(rng() % 100000)));
      return Value::array(std::move(e));
    }
    default: return Value();
  }
}

// The position in this array is the benchmark argument: TypeArgs passes every index and SortArgs
// counts on the first three, so reordering the entries changes what the sorts measure.
constexpr ValueTag kTypes[] = {ValueTag::Integer, ValueTag::Real,      ValueTag::Text,
                               ValueTag::Boolean, ValueTag::Timestamp, ValueTag::Interval,
                               ValueTag::Blob,    ValueTag::Vector,    ValueTag::Array};

// The fixed seed gives every benchmark of a type the same values, so its copy, encode and decode
// figures describe the same data.
std::vector<Value> samples(ValueTag tag, std::size_t n) {
  std::mt19937_64 rng(1);
  std::vector<Value> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(sample(tag, rng));
  return out;
}

// Peer of the per-type figures: copying the value (a 32-byte move plus a
// reference-count bump for heap payloads).
void BM_ValueCopy(benchmark::State& state) {
  const auto values = samples(kTypes[state.range(0)], 1024);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division and works because the sample count, 1024, is a
    // power of two; change the two together.
    Value copy = values[i++ & 1023];
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(value_tag_name(kTypes[state.range(0)]));
}

void BM_KeyEncode(benchmark::State& state) {
  const auto values = samples(kTypes[state.range(0)], 1024);
  ByteBuffer out;
  std::size_t i = 0;
  for (auto _ : state) {
    // The encoder appends, as BM_SortKeys relies on, so without the clear the buffer would grow
    // with each iteration.
    out.clear();
    encode_key_value(values[i++ & 1023], out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(value_tag_name(kTypes[state.range(0)]));
}

void BM_KeyDecode(benchmark::State& state) {
  const auto values = samples(kTypes[state.range(0)], 1024);
  std::vector<ByteBuffer> keys(values.size());
  // Encoded before the loop, so that only decoding is timed.
  for (std::size_t k = 0; k < values.size(); ++k) encode_key_value(values[k], keys[k]);
  std::size_t i = 0;
  for (auto _ : state) {
    auto d = decode_key_value(keys[i++ & 1023]);
    benchmark::DoNotOptimize(d);
  }
  state.SetLabel(value_tag_name(kTypes[state.range(0)]));
}

void BM_CellEncode(benchmark::State& state) {
  const auto values = samples(kTypes[state.range(0)], 1024);
  ByteBuffer out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    encode_column_cell(values[i++ & 1023], out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(value_tag_name(kTypes[state.range(0)]));
}

void BM_CellDecode(benchmark::State& state) {
  const auto values = samples(kTypes[state.range(0)], 1024);
  std::vector<ByteBuffer> cells(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) encode_column_cell(values[k], cells[k]);
  std::size_t i = 0;
  for (auto _ : state) {
    const ByteBuffer& c = cells[i++ & 1023];
    // Both steps of a cell read are timed: splitting the bytes into tag and payload, then building
    // the value from them.
    auto cell = read_column_cell(c, 0, true);
    auto v = decode_row_column(cell->tag, cell->payload);
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(value_tag_name(kTypes[state.range(0)]));
}

// ---- Sorting 1M values: by compare_values, and their keys by memcmp ----

void BM_SortValues(benchmark::State& state) {
  const auto values = samples(kTypes[state.range(0)], kRows);
  for (auto _ : state) {
    state.PauseTiming();
    // The sort works in place, so each iteration needs a fresh unsorted copy, made with the clock
    // stopped. The copy's destruction at the end of the iteration falls in the timed part.
    std::vector<Value> v = values;
    state.ResumeTiming();
    std::sort(v.begin(), v.end(), ValueLess{});
    benchmark::DoNotOptimize(v.data());
  }
  state.SetLabel(value_tag_name(kTypes[state.range(0)]));
}

// Packs all keys end to end in one buffer and sorts eight-byte spans that point into it, so the
// key bytes themselves never move.
void BM_SortKeys(benchmark::State& state) {
  const auto values = samples(kTypes[state.range(0)], kRows);
  ByteBuffer arena;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // offset, length
  for (const Value& v : values) {
    // An offset rather than a pointer, since the arena may move while it grows. Being 32 bits
    // wide, it needs the arena to stay below 4 GiB.
    const auto at = static_cast<std::uint32_t>(arena.size());
    encode_key_value(v, arena);
    spans.emplace_back(at, static_cast<std::uint32_t>(arena.size() - at));
  }
  // Compares the common length first and lets the shorter key win a tie: "ab" and "abc" agree over
  // two bytes, and 2 < 3 puts "ab" first. Equal keys give false both ways, as std::sort requires.
  const auto less = [&](const auto& a, const auto& b) {
    const int c = std::memcmp(arena.data() + a.first, arena.data() + b.first, std::min(a.second, b.second));
    return c != 0 ? c < 0 : a.second < b.second;
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto s = spans;
    state.ResumeTiming();
    std::sort(s.begin(), s.end(), less);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetLabel(value_tag_name(kTypes[state.range(0)]));
}

// ---- One column out of fifty from 1M rows ----

// Column i of row r: INTEGER for even i, an 8..20-byte TEXT for odd i.
Value cell_value(int r, int i) {
  if (i % 2 == 0) return Value::integer(static_cast<std::int64_t>(r) * 31 + i);
  // For row 5, column 3 this is 8 + 8 % 13 = 16 times the letter 'd'.
  return Value::text(std::string(8 + (r + i) % 13, static_cast<char>('a' + i % 26)));
}

// Built on the first call and kept for the whole run, so the two record benchmarks share one table
// and repeated calls by the library don't rebuild it. Callers fetch it before their timed loop.
const std::vector<ByteBuffer>& records() {
  static const std::vector<ByteBuffer> recs = [] {
    std::vector<ByteBuffer> out(kRows);
    std::vector<Value> row(kColumns);
    for (int r = 0; r < kRows; ++r) {
      for (int i = 0; i < kColumns; ++i) row[i] = cell_value(r, i);
      encode_row_record(row, out[r]);
    }
    return out;
  }();
  return recs;
}

void BM_RecordColumn(benchmark::State& state) {
  const auto& recs = records();
  for (auto _ : state) {
    std::int64_t sum = 0;
    // Reads the integer through the decoded cell without making a Value; the sum keeps the reads
    // from being optimised away.
    for (const ByteBuffer& rec : recs) sum += (*decode_column_at(rec, kProbeColumn))->i64();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RecordColumnOwned(benchmark::State& state) {
  const auto& recs = records();
  // A named variable because the call below takes a pointer to a list of positions, here a list of
  // one.
  const std::uint32_t position = kProbeColumn;
  for (auto _ : state) {
    std::int64_t sum = 0;
    // Unlike BM_RecordColumn, this builds a container of owned values for every row, and that cost
    // is part of the figure.
    for (const ByteBuffer& rec : recs) sum += decode_record_columns(rec, {&position, 1})->front().as_int();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// An in-memory table with the same cells as records(), built once on the first call; the
// connection stays open until the process ends.
sqlite3* sqlite_table() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    std::string create = "CREATE TABLE t(id INTEGER PRIMARY KEY";
    std::string insert = "INSERT INTO t VALUES(?";
    for (int i = 0; i < kColumns; ++i) {
      create += ", c" + std::to_string(i);
      insert += ", ?";
    }
    sqlite3_exec(d, (create + ")").c_str(), nullptr, nullptr, nullptr);
    // One transaction around all inserts, since otherwise each would commit on its own.
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d, (insert + ")").c_str(), -1, &st, nullptr);
    for (int r = 0; r < kRows; ++r) {
      sqlite3_bind_int64(st, 1, r);
      for (int i = 0; i < kColumns; ++i) {
        const Value v = cell_value(r, i);
        if (v.is(ValueTag::Integer)) {
          // Parameters count from 1 and the first is the id, so column i binds to i + 2: column 36
          // is parameter 38.
          sqlite3_bind_int64(st, i + 2, v.as_int());
        } else {
          // SQLITE_TRANSIENT makes SQLite copy the text at once, which is needed because v is gone
          // before the step below runs.
          sqlite3_bind_text(st, i + 2, v.as_text().data(), static_cast<int>(v.as_text().size()),
                            SQLITE_TRANSIENT);
        }
      }
      sqlite3_step(st);
      // A statement must be reset before its parameters can be bound again for the next row.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

// SQLite's full scan with sqlite3_column_int64 on the same column: its figure
// includes walking its B-tree, which the record figures above do not.
void BM_SqliteColumn(benchmark::State& state) {
  sqlite3* db = sqlite_table();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("SELECT c" + std::to_string(kProbeColumn) + " FROM t").c_str(), -1, &st, nullptr);
  for (auto _ : state) {
    std::int64_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
    // Rewinds the statement, so that the next iteration scans from the first row without preparing
    // it again.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void TypeArgs(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(std::size(kTypes)); ++i) b->Arg(i);
}
// Only three types, as each run sorts a million values; the arguments are indexes into kTypes.
void SortArgs(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);  // INTEGER, REAL, TEXT
}

}  // namespace

BENCHMARK(BM_ValueCopy)->Apply(TypeArgs);
BENCHMARK(BM_KeyEncode)->Apply(TypeArgs);
BENCHMARK(BM_KeyDecode)->Apply(TypeArgs);
BENCHMARK(BM_CellEncode)->Apply(TypeArgs);
BENCHMARK(BM_CellDecode)->Apply(TypeArgs);
BENCHMARK(BM_SortValues)->Apply(SortArgs);
BENCHMARK(BM_SortKeys)->Apply(SortArgs);
BENCHMARK(BM_RecordColumn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordColumnOwned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteColumn)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
