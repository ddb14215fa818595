#include "numeric/Matrix.h"

#include <benchmark/benchmark.h>
#include <cstdint>

// The edge detector filters each colour plane of a 481 x 321 photograph with the sigma-6
// Gaussian (37 taps). Both forms should cost time linear in the pixel count; the separable
// one about 2 x 37 instead of 37 x 37 multiply-adds per pixel.

namespace {

constexpr int kRows = 321;
constexpr int kCols = 481;

/// The photograph's size times `scale` in each direction; scale 2 checks the linear cost.
Matrix<double> Photograph(int scale)
{
    Matrix<double> image(kRows * scale, kCols * scale);
    std::uint32_t state = 12345;
    for (int k = 0; k < image.rows * image.cols; ++k) {
        state = state * 1103515245u + 12345u;
        image.data[k] = static_cast<double>((state >> 16) & 0xFF);
    }
    return image;
}

Matrix<double> EdgeGaussianRow()
{
    Matrix<double> row;
    row.MakeGaussian(1, 6.0, 0);
    return row;
}

/// Time per image pixel of one iteration (shown in seconds with an SI prefix, e.g. 16n).
void ReportPerPixel(benchmark::State& state, const Matrix<double>& image)
{
    state.counters["per_pixel"] =
        benchmark::Counter(image.rows * image.cols, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_Convolve(benchmark::State& state)
{
    const Matrix<double> image = Photograph(static_cast<int>(state.range(0)));
    const Matrix<double> row = EdgeGaussianRow();
    const Matrix<double> kernel = row.Transpose() * row;  // 37 x 37
    for (auto _ : state) {
        Matrix<double> out = image.Convolve(kernel);
        benchmark::DoNotOptimize(out.data);
    }
    ReportPerPixel(state, image);
}
BENCHMARK(BM_Convolve)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ConvolveSeparable(benchmark::State& state)
{
    const Matrix<double> image = Photograph(static_cast<int>(state.range(0)));
    const Matrix<double> row = EdgeGaussianRow();
    for (auto _ : state) {
        Matrix<double> out = image.ConvolveSeparable(row);
        benchmark::DoNotOptimize(out.data);
    }
    ReportPerPixel(state, image);
}
BENCHMARK(BM_ConvolveSeparable)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
