// The grey texture cluster space's Init on brick_grass.bmp and camera.bmp, as the engine builds
// it on grey images: with a cold cache (files removed before every Init) and a warm one (the
// files of an earlier Init present). Two start labellings: the engine's mean-shift labels, and
// the 4 x 4 block grid, whose 16 start clusters make the clustering the costly part. Every
// benchmark reports the peak resident memory of the process so far.

#include "bench/BenchSupport.h"
#include "cues/mcmcGrayTextureClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcMeanShift.h"
#include "numeric/zelt_Rand.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int kLuvMask = 56;
constexpr unsigned kMeanShiftSeed = 29254088;
constexpr unsigned kRunSeed = 2000;

using tessel::bench::PeakResidentMegabytes;
using tessel::bench::QuietDiagnostics;

/// The cache folder of this process, removed at exit.
class CacheFolder {
public:
    CacheFolder()
        : m_path(std::filesystem::temp_directory_path() /
                 ("tessel_texture_space_bench_" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(m_path);
    }
    ~CacheFolder() { std::filesystem::remove_all(m_path); }

    std::string Name(const std::string& stem) const { return (m_path / stem).string(); }
    void Clear() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
            std::filesystem::remove(entry.path());
        }
    }

private:
    std::filesystem::path m_path;
};

const CacheFolder& Caches()
{
    static CacheFolder folder;
    return folder;
}

enum class Start { MeanShift, Grid };

struct Photo {
    const ColorRaster<unsigned char>* image = nullptr;
    Matrix<int> start_labels;
};

Matrix<int> MeanShiftLabels(const ColorRaster<unsigned char>& image)
{
    QuietDiagnostics quiet;
    auto first = std::make_unique<mcmcMeanShift>();
    CopyColorPlanes(*first, image);
    first->UpdateLuv();
    first->Segment(nullptr, 0, kLuvMask, kMeanShiftSeed, 0, 2);
    auto second = std::make_unique<mcmcMeanShift>();
    CopyColorPlanes(*second, *first);
    second->UpdateLuv();
    second->Segment(nullptr, 0, kLuvMask, kMeanShiftSeed, 0, 1);
    return second->labels;
}

Matrix<int> GridLabels(int rows, int cols)
{
    Matrix<int> labels(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            labels.Data(r, c) = 4 * (r / (rows / 4)) + c / (cols / 4);
        }
    }
    return labels;
}

const Photo& LoadPhoto(const char* stem, Start start)
{
    static std::map<std::pair<std::string, Start>, Photo> photos;
    Photo& photo = photos[{stem, start}];
    if (photo.image == nullptr) {
        photo.image = &tessel::bench::SamplePhotograph((std::string(stem) + ".bmp").c_str());
        photo.start_labels = start == Start::MeanShift
                                 ? MeanShiftLabels(*photo.image)
                                 : GridLabels(photo.image->rows, photo.image->cols);
    }
    return photo;
}

int InitSpace(const Photo& photo, mcmcImageFeatures& features, const char* stem)
{
    SeedRandom(kRunSeed);
    mcmcGrayTextureClusterSpace space(false);
    space.Init(&features, photo.start_labels, Caches().Name(stem).c_str());
    return space.ClusterCount(0);
}

void Report(benchmark::State& state, const Photo& photo, int clusters)
{
    state.counters["start_labels"] = tessel::LabelCount(photo.start_labels);
    state.counters["clusters"] = clusters;
    state.counters["peak_MB"] = PeakResidentMegabytes();
}

void BM_TextureInitColdCache(benchmark::State& state, const char* stem, Start start)
{
    const Photo& photo = LoadPhoto(stem, start);
    mcmcImageFeatures features;
    {
        QuietDiagnostics quiet;
        features.Build(*photo.image, false);
    }
    int clusters = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Caches().Clear();
        state.ResumeTiming();
        clusters = InitSpace(photo, features, stem);
    }
    Report(state, photo, clusters);
}

void BM_TextureInitWarmCache(benchmark::State& state, const char* stem, Start start)
{
    const Photo& photo = LoadPhoto(stem, start);
    mcmcImageFeatures features;
    {
        QuietDiagnostics quiet;
        features.Build(*photo.image, false);
    }
    Caches().Clear();
    InitSpace(photo, features, stem);  // leaves the cache files
    int clusters = 0;
    for (auto _ : state) {
        clusters = InitSpace(photo, features, stem);
    }
    Report(state, photo, clusters);
}

#define TESSEL_TEXTURE_BENCH(function)                                                             \
    BENCHMARK_CAPTURE(function, brick_grass_meanshift, "brick_grass", Start::MeanShift)            \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK_CAPTURE(function, brick_grass_grid, "brick_grass", Start::Grid)                      \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK_CAPTURE(function, camera_meanshift, "camera", Start::MeanShift)                      \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK_CAPTURE(function, camera_grid, "camera", Start::Grid)->Unit(benchmark::kMillisecond)

TESSEL_TEXTURE_BENCH(BM_TextureInitColdCache);
TESSEL_TEXTURE_BENCH(BM_TextureInitWarmCache);

#undef TESSEL_TEXTURE_BENCH

}  // namespace

BENCHMARK_MAIN();
