// Relabelling and colour conversion on a photograph-sized image (481 x 321, and twice that
// on each side to show the cost per pixel stays flat). Reported as time per pixel.
#include "bench/BenchSupport.h"
#include "numeric/ColorRaster.h"
#include "numeric/zelt_Raster.h"

#include <benchmark/benchmark.h>
#include <cstdint>

namespace {

using tessel::bench::Hash;

constexpr int kRows = 321;
constexpr int kCols = 481;

/// A label map of blocks of 24 x 24 pixels with 40 values, so most values occur in many
/// separate pieces; with `specks`, scattered single pixels too. Without merging, specks would
/// need more fresh labels than the tables hold, so that case runs on the blocks alone.
Raster<int> MakeLabelMap(int rows, int cols, bool specks)
{
    Raster<int> map(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const std::uint32_t block = static_cast<std::uint32_t>((i / 24) * 1000 + j / 24);
            const std::uint32_t h = Hash(static_cast<std::uint32_t>(i * cols + j));
            map.Data(i, j) = static_cast<int>((specks && h % 97 == 0 ? h : Hash(block)) % 40);
        }
    }
    return map;
}

void MakeColorImage(ColorRaster<unsigned char>& image, int rows, int cols)
{
    image.SetSize(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const std::uint32_t h = Hash(static_cast<std::uint32_t>(i * cols + j));
            image.R.Data(i, j) = static_cast<unsigned char>(j * 255 / cols);
            image.G.Data(i, j) = static_cast<unsigned char>(i * 255 / rows);
            image.B.Data(i, j) = static_cast<unsigned char>(128 + static_cast<int>(h % 64) - 32);
        }
    }
}

void PerPixel(benchmark::State& state, int pixels)
{
    state.counters["per_pixel"] = benchmark::Counter(
        pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RelabelRegions(benchmark::State& state)
{
    const int scale = static_cast<int>(state.range(0));
    const bool merge_small = state.range(1) != 0;
    const Raster<int> start = MakeLabelMap(kRows * scale, kCols * scale, merge_small);
    int largest = 0;
    Raster<int> work;
    Matrix<short> map;
    for (auto _ : state) {
        state.PauseTiming();
        work = start;
        state.ResumeTiming();
        largest = work.RelabelRegions(merge_small, &map);
        benchmark::DoNotOptimize(largest);
    }
    state.counters["largest_label"] = largest;
    PerPixel(state, start.rows * start.cols);
}
BENCHMARK(BM_RelabelRegions)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"scale", "merge"})
    ->Unit(benchmark::kMillisecond);

void BM_RgbToLuv(benchmark::State& state)
{
    const int scale = static_cast<int>(state.range(0));
    ColorRaster<unsigned char> image;
    MakeColorImage(image, kRows * scale, kCols * scale);
    image.UpdateLuv();
    state.counters["colours"] = image.num_colors;
    for (auto _ : state) {
        image.RgbToLuv(tessel::kLuvAllChannels);
        benchmark::DoNotOptimize(image.L.data);
    }
    PerPixel(state, image.pixel_count);
}
BENCHMARK(BM_RgbToLuv)->Arg(1)->Arg(2)->ArgName("scale")->Unit(benchmark::kMillisecond);

void BM_UpdateLuv(benchmark::State& state)
{
    const int scale = static_cast<int>(state.range(0));
    ColorRaster<unsigned char> image;
    MakeColorImage(image, kRows * scale, kCols * scale);
    for (auto _ : state) {
        image.UpdateLuv();
        benchmark::DoNotOptimize(image.L.data);
    }
    PerPixel(state, image.pixel_count);
}
BENCHMARK(BM_UpdateLuv)->Arg(1)->Arg(2)->ArgName("scale")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
