// SUSAN edges and corners as the junction command runs them (distance threshold 2, brightness
// threshold 20) on the luminance of camera.bmp (320 x 320).

#include "bench/BenchSupport.h"
#include "cues/SusanFilter.h"

#include <benchmark/benchmark.h>

namespace {

Raster<unsigned char> Luminance()
{
    const ColorRaster<unsigned char>& image = tessel::bench::SamplePhotograph("camera.bmp");
    Raster<unsigned char> grey(image.rows, image.cols);
    for (int i = 0; i < image.rows * image.cols; ++i) {
        grey.data[i] = static_cast<unsigned char>(image.Luminance(i));
    }
    return grey;
}

/// range(0): the type, 1 edges or 2 corners.
void BM_SusanFilter(benchmark::State& state)
{
    const Raster<unsigned char> grey = Luminance();
    const int type = static_cast<int>(state.range(0));
    Raster<unsigned char> image;
    long marked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        image = grey;
        state.ResumeTiming();
        SusanFilter(image, type, 2.0f, 20);
        benchmark::DoNotOptimize(image.data);
    }
    for (int i = 0; i < image.rows * image.cols; ++i) {
        marked += image.data[i];
    }
    state.counters["marked"] = static_cast<double>(marked);
    state.counters["rows"] = grey.rows;
    state.counters["cols"] = grey.cols;
}

BENCHMARK(BM_SusanFilter)->ArgName("type")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
