// The grey texture cluster space's Init on brick_grass.bmp and camera.bmp, as the engine builds
// it on grey images: with a cold cache (files removed before every Init) and a warm one (the
// files of an earlier Init present). Two start labellings: the engine's mean-shift labels, and
// the 4 x 4 block grid, whose 16 start clusters make the clustering the costly part. Every
// benchmark reports the peak resident memory of the process so far.

#include "bench/BenchSupport.h"
#include "cues/mcmcGrayTextureClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "numeric/zelt_Rand.h"

#include <benchmark/benchmark.h>
#include <map>
#include <string>

namespace {

// Times the start-up of a grey texture cluster space from a photograph and a start labelling. Both
// benchmarks take a Photo from LoadPhoto and build the image features outside the timed loop; the
// loop times InitSpace and Report writes the counters. They share one cache folder: the cold
// benchmark empties it before each timed Init, the warm one empties it once and refills it with an
// untimed Init.
constexpr unsigned kRunSeed = 2000;

using tessel::bench::CacheFolder;
using tessel::bench::PeakResidentMegabytes;
using tessel::bench::QuietDiagnostics;

const CacheFolder& Caches()
{
    static const CacheFolder folder("tessel_texture_space_bench_");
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
    return tessel::bench::MeanShiftLabels(image);
}

Matrix<int> GridLabels(int rows, int cols)
{
    Matrix<int> labels(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // On 320 x 320 a block is 80 pixels wide, so row 100, column 250 gets 4 * 1 + 3 = 7.
            // Sizes below 4 would divide by zero, and sizes that are not multiples of 4 would give
            // block indices above 3.
            labels.Data(r, c) = 4 * (r / (rows / 4)) + c / (cols / 4);
        }
    }
    return labels;
}

const Photo& LoadPhoto(const char* stem, Start start)
{
    // Each pair of photo and start is prepared once. A new entry has a null image, which marks it
    // as not loaded, and std::map never moves its elements, so returned references outlast later
    // insertions.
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
    // The same seed and a fresh space let each iteration start alike.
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
        // Emptying the folder is not part of Init, so it stays off the clock.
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
    // The cache name is made from the stem alone, which both start labellings share, so files left
    // by another benchmark have to go first.
    Caches().Clear();
    InitSpace(photo, features, stem);  // leaves the cache files
    int clusters = 0;
    for (auto _ : state) {
        clusters = InitSpace(photo, features, stem);
    }
    Report(state, photo, clusters);
}

// The last registration lacks its semicolon because the line using the macro supplies it.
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
