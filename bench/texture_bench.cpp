// Texture learning on the sample photographs brick_grass.bmp (256 x 128) and camera.bmp
// (320 x 320), both grey: one Learn of the grey PLE model (100 iterations, response tables
// built and filled) with the whole image as its region, the heaviest single Learn; and the
// table fill alone. Every benchmark reports the peak resident memory of the process so far.

#include "bench/BenchSupport.h"
#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcPLETextureModel.h"
#include "numeric/zelt_Rand.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using tessel::bench::PeakResidentMegabytes;
using tessel::bench::QuietDiagnostics;

/// Runs in a folder of its own: learning writes "a_%d.bta" to the current folder.
class WorkFolder {
public:
    WorkFolder()
        : m_previous(std::filesystem::current_path())
        , m_path(std::filesystem::temp_directory_path() /
                 ("tessel_texture_bench_" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(m_path);
        std::filesystem::current_path(m_path);
    }
    ~WorkFolder()
    {
        std::filesystem::current_path(m_previous);
        std::filesystem::remove_all(m_path);
    }

private:
    std::filesystem::path m_previous;
    std::filesystem::path m_path;
};

struct GreySetup {
    explicit GreySetup(const char* name)
    {
        QuietDiagnostics quiet;
        const ColorRaster<unsigned char>& photo = tessel::bench::SamplePhotograph(name);
        features.Build(photo, false);
        features.BuildGrayFilters();
        labels.SetDimension(photo.rows, photo.cols);
        labels.Zero();
        features.ComputeRegionHistograms(labels, 0);
        model.Init(&features, &labels, nullptr, features.Rows(), features.Cols());
    }
    mcmcImageFeatures features;
    Matrix<int> labels;
    mcmcPLEGrayTexture model;
};

void BM_Learn(benchmark::State& state, const char* name)
{
    WorkFolder work;
    GreySetup setup(name);
    for (auto _ : state) {
        SeedRandom(2000);
        setup.model.Learn(100, true, 0);
    }
    state.counters["peak_MB"] = PeakResidentMegabytes();
}

void BM_FillTables(benchmark::State& state, const char* name)
{
    GreySetup setup(name);
    setup.model.use_tables = true;
    for (auto _ : state) {
        setup.model.PrepareCandidates();
        setup.model.FillTables(0);
    }
    state.counters["peak_MB"] = PeakResidentMegabytes();
}

BENCHMARK_CAPTURE(BM_FillTables, brick_grass, "brick_grass.bmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FillTables, camera, "camera.bmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Learn, brick_grass, "brick_grass.bmp")
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Learn, camera, "camera.bmp")->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
