// The edge-label maps of a run: ComputeEdgePartition at the scales 6, 4 and 2 on a sample
// photograph. Reports the time per scale, the label count and the peak resident memory of
// the process.

#include "bench/BenchSupport.h"
#include "cues/EdgeLinker.h"

#include <benchmark/benchmark.h>

namespace {

using tessel::bench::OwnedIntPlane;

void BM_ComputeEdgePartition(benchmark::State& state)
{
    const ColorRaster<unsigned char>& image = tessel::bench::SamplePhotograph("coffee.bmp");
    const double sigma = static_cast<double>(state.range(0));
    OwnedIntPlane red(image.R);
    OwnedIntPlane green(image.G);
    OwnedIntPlane blue(image.B);
    OwnedIntPlane labels(image.rows, image.cols);
    int count = 0;
    for (auto _ : state) {
        ComputeEdgePartition(red.plane, green.plane, blue.plane, sigma, labels.plane, &count, 1,
                             image);
        benchmark::DoNotOptimize(labels.values.data());
    }
    state.counters["labels"] = count;
    state.counters["pixels"] = static_cast<double>(image.rows) * image.cols;
    state.counters["peak_MB"] = tessel::bench::PeakResidentMegabytes();
}

BENCHMARK(BM_ComputeEdgePartition)->Arg(6)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
