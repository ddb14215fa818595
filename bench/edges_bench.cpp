// The edge-label maps of a run: ComputeEdgePartition at the scales 6, 4 and 2 on a sample
// photograph. Reports the time per scale, the label count and the peak resident memory of
// the process.

#include "app/CDib.h"
#include "cues/EdgeLinker.h"
#include "platform/File.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

const ColorRaster<unsigned char>& Photograph()
{
    static ColorRaster<unsigned char> image;
    static bool loaded = false;
    if (!loaded) {
        tessel::File file;
        CDib dib;
        const std::string path = std::string(TESSEL_SAMPLES) + "/coffee.bmp";
        if (!file.Open(path, tessel::File::Mode::Read) || !dib.Read(&file, nullptr) ||
            !dib.ToColorRaster(image)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            std::exit(1);
        }
        loaded = true;
    }
    return image;
}

/// A caller-owned plane as the document builds them.
struct Plane {
    Plane(int rows, int cols)
        : values(static_cast<std::size_t>(rows) * cols)
        , row_ptrs(rows)
    {
        for (int r = 0; r < rows; ++r) {
            row_ptrs[r] = values.data() + static_cast<std::size_t>(r) * cols;
        }
        plane = IntPlane{rows, cols, row_ptrs.data()};
    }
    std::vector<std::int32_t> values;
    std::vector<std::int32_t*> row_ptrs;
    IntPlane plane;
};

double PeakResidentMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_ComputeEdgePartition(benchmark::State& state)
{
    const ColorRaster<unsigned char>& image = Photograph();
    const double sigma = static_cast<double>(state.range(0));
    const int rows = image.rows;
    const int cols = image.cols;
    Plane red(rows, cols);
    Plane green(rows, cols);
    Plane blue(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            red.row_ptrs[r][c] = image.R.Data(r, c);
            green.row_ptrs[r][c] = image.G.Data(r, c);
            blue.row_ptrs[r][c] = image.B.Data(r, c);
        }
    }
    Plane labels(rows, cols);
    int count = 0;
    for (auto _ : state) {
        ComputeEdgePartition(red.plane, green.plane, blue.plane, sigma, labels.plane, &count, 1,
                             image);
        benchmark::DoNotOptimize(labels.values.data());
    }
    state.counters["labels"] = count;
    state.counters["pixels"] = static_cast<double>(rows) * cols;
    state.counters["peak_MB"] = PeakResidentMegabytes();
}

BENCHMARK(BM_ComputeEdgePartition)->Arg(6)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
