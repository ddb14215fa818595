// Particle surfaces on camera.bmp as the surface-clustering command runs them: grey image
// features, then Init from a 4 x 4 grid of block labels (three sampling passes, four fits of
// every surface, the merge and the pictures). The pictures go to a temporary folder.

#include "bench/BenchSupport.h"
#include "cues/mcmcParticleSurface.h"
#include "numeric/zelt_Rand.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <unistd.h>

namespace {

void BM_ParticleSurfaceInit(benchmark::State& state)
{
    const ColorRaster<unsigned char>& image = tessel::bench::SamplePhotograph("camera.bmp");
    mcmcImageFeatures features;
    features.Build(image, false);
    const int rows = features.Rows();
    const int cols = features.Cols();
    Matrix<int> blocks(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            blocks.Data(r, c) = 4 * (r / (rows / 4)) + c / (cols / 4);
        }
    }

    const std::filesystem::path previous = std::filesystem::current_path();
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("tessel_surfaces_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    int clusters = 0;
    for (auto _ : state) {
        SeedRandom(2000);
        mcmcParticleSurface space;
        space.Init(&features, blocks, nullptr);
        clusters = space.num_clusters;
        benchmark::DoNotOptimize(space.prob_maps);
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
    state.counters["clusters"] = clusters;
    state.counters["pixels"] = static_cast<double>(rows) * cols;
}

BENCHMARK(BM_ParticleSurfaceInit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
