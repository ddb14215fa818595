// Both mean-shift passes of a run on a sample photograph: option 2 on the photograph, then
// option 1 on the class colours of the first pass. Reports the time per pass and the peak
// resident memory of the process.

#include "bench/BenchSupport.h"
#include "cues/mcmcMeanShift.h"

#include <benchmark/benchmark.h>

namespace {

using tessel::bench::QuietDiagnostics;

constexpr int kLuvMask = 56;
constexpr unsigned kSeed = 29254088;

const ColorRaster<unsigned char>& Photograph()
{
    return tessel::bench::SamplePhotograph("coffee.bmp");
}

// The colour planes the second pass of a run starts from.
const ColorRaster<unsigned char>& FirstPassColours()
{
    static mcmcMeanShift first;
    static bool done = false;
    if (!done) {
        CopyColorPlanes(first, Photograph());
        QuietDiagnostics quiet;
        first.UpdateLuv();
        first.Segment(nullptr, 0, kLuvMask, kSeed, 0, 2);
        done = true;
    }
    return first;
}

void RunPass(benchmark::State& state, const ColorRaster<unsigned char>& input, int option)
{
    int classes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mcmcMeanShift* pass = new mcmcMeanShift;
        CopyColorPlanes(*pass, input);
        {
            QuietDiagnostics quiet;
            pass->UpdateLuv();
            state.ResumeTiming();
            pass->Segment(nullptr, 0, kLuvMask, kSeed, 0, option);
            state.PauseTiming();
        }
        classes = pass->labels.rows > 0 ? pass->labels.Max() + 1 : 0;
        delete pass;
        state.ResumeTiming();
    }
    state.counters["pixels"] = input.pixel_count;
    state.counters["classes"] = classes;
    state.counters["peak_MB"] = tessel::bench::PeakResidentMegabytes();
}

void BM_MeanShiftOption2(benchmark::State& state)
{
    RunPass(state, Photograph(), 2);
}

void BM_MeanShiftOption1AfterOption2(benchmark::State& state)
{
    RunPass(state, FirstPassColours(), 1);
}

BENCHMARK(BM_MeanShiftOption2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeanShiftOption1AfterOption2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
