// The search for a text's first zero unit (tv::FindZeroUnit) over texts of 8 to 64 Ki units,
// next to counting the units one by one (tv::TerminatedUnits, the form for texts of unknown
// extent): the bytes per second of each.
//   build/bench/zero_unit_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "tv/zero_unit.h"

namespace {

std::vector<char16_t> Text(std::size_t units) {
  std::vector<char16_t> text(units + 1, u'a');
  for (std::size_t i = 0; i < units; i += 7) text[i] = char16_t(0x0100 + i % 200);  // zero low bytes too
  text[units] = 0;
  return text;
}

void FindZeroUnitBounded(benchmark::State& state) {
  const auto text = Text(std::size_t(state.range(0)));
  for (auto _ : state) {
    const char16_t* p = text.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(tv::FindZeroUnit(p, text.size()));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(FindZeroUnitBounded)->Name("ZeroUnit/Bounded")->RangeMultiplier(8)->Range(8, 64 << 10);

void FindZeroUnitTerminated(benchmark::State& state) {
  const auto text = Text(std::size_t(state.range(0)));
  for (auto _ : state) {
    const char16_t* p = text.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(tv::TerminatedUnits(p));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(FindZeroUnitTerminated)->Name("ZeroUnit/Terminated")->RangeMultiplier(8)->Range(8, 64 << 10);

}  // namespace

BENCHMARK_MAIN();
