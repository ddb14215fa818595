// The whole cue stage of a run on the sample photographs coffee.bmp (colour) and camera.bmp
// (grey): the edge-label maps at the scales 6, 4 and 2, the two mean-shift passes, the image
// features, and the image kind's cluster space with a cold cache (files removed before every
// Init) and a warm one (files of an earlier Init present). Each stage is one benchmark; the
// last two run the stages back to back, cold and warm. Every benchmark reports the peak
// resident memory of the process so far.

#include "app/CDib.h"
#include "bench/BenchSupport.h"
#include "cues/EdgeLinker.h"
#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcIntensityClusterSpace.h"
#include "numeric/zelt_Rand.h"

#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr unsigned kRunSeed = 2000;
constexpr double kEdgeScales[3] = {6, 4, 2};

using tessel::bench::CacheFolder;
using tessel::bench::OwnedIntPlane;
using tessel::bench::PeakResidentMegabytes;
using tessel::bench::QuietDiagnostics;

const CacheFolder& Caches()
{
    static const CacheFolder folder("tessel_cues_bench_");
    return folder;
}

struct Photo {
    std::string stem;
    /// The photograph as the support keeps it.
    const ColorRaster<unsigned char>* image = nullptr;
    bool is_color = false;
    /// The labels of the second mean-shift pass, the cluster spaces' initial labels.
    Matrix<int> initial_labels;
};

void EdgeMaps(const Photo& photo)
{
    const ColorRaster<unsigned char>& image = *photo.image;
    OwnedIntPlane red(image.R);
    OwnedIntPlane green(image.G);
    OwnedIntPlane blue(image.B);
    for (const double sigma : kEdgeScales) {
        OwnedIntPlane labels(image.rows, image.cols);
        int count = 0;
        ComputeEdgePartition(red.plane, green.plane, blue.plane, sigma, labels.plane, &count, 1,
                             image);
        benchmark::DoNotOptimize(labels.values.data());
    }
}

/// Both passes (option 2 on the photograph, option 1 on the first pass's class colours);
/// the labels of the second.
Matrix<int> MeanShift(const Photo& photo)
{
    return tessel::bench::MeanShiftLabels(*photo.image);
}

/// The space of the photograph's kind, initialised as the engine does.
int ClusterSpace(const Photo& photo, mcmcImageFeatures& features)
{
    SeedRandom(kRunSeed);
    std::unique_ptr<mcmcClusterSpace> space;
    if (photo.is_color) {
        space = std::make_unique<mcmcColorClusterSpace>();
    } else {
        space = std::make_unique<mcmcIntensityClusterSpace>();
    }
    space->Init(&features, photo.initial_labels, Caches().Name(photo.stem).c_str());
    return space->ClusterCount(0);
}

/// The image kind the engine sees: the BMP image's colour test, on a 24-bit image of the
/// photograph's pixels (a file read becomes 24-bit too).
bool IsColorPhotograph(const ColorRaster<unsigned char>& image)
{
    CDib dib;
    // CreateFromImage only reads its source.
    return dib.CreateFromImage(const_cast<ColorRaster<unsigned char>*>(&image)) && dib.IsColor();
}

Photo& LoadPhoto(const std::string& stem)
{
    static std::map<std::string, std::unique_ptr<Photo>> photos;
    std::unique_ptr<Photo>& slot = photos[stem];
    if (!slot) {
        slot = std::make_unique<Photo>();
        slot->stem = stem;
        slot->image = &tessel::bench::SamplePhotograph((stem + ".bmp").c_str());
        QuietDiagnostics quiet;
        slot->is_color = IsColorPhotograph(*slot->image);
        slot->initial_labels = MeanShift(*slot);
    }
    return *slot;
}

/// The features of the photograph, outside the timed loop.
void BuildQuietly(mcmcImageFeatures& features, const Photo& photo)
{
    QuietDiagnostics quiet;
    features.Build(*photo.image, photo.is_color);
}

void Report(benchmark::State& state, const Photo& photo)
{
    state.counters["pixels"] = photo.image->pixel_count;
    state.counters["peak_MB"] = PeakResidentMegabytes();
}

void BM_EdgeMapsThreeScales(benchmark::State& state, const char* stem)
{
    const Photo& photo = LoadPhoto(stem);
    for (auto _ : state) {
        QuietDiagnostics quiet;
        EdgeMaps(photo);
    }
    Report(state, photo);
}

void BM_MeanShiftTwoPasses(benchmark::State& state, const char* stem)
{
    const Photo& photo = LoadPhoto(stem);
    int classes = 0;
    for (auto _ : state) {
        QuietDiagnostics quiet;
        classes = tessel::LabelCount(MeanShift(photo));
    }
    state.counters["classes"] = classes;
    Report(state, photo);
}

void BM_ImageFeatures(benchmark::State& state, const char* stem)
{
    const Photo& photo = LoadPhoto(stem);
    for (auto _ : state) {
        QuietDiagnostics quiet;
        auto features = std::make_unique<mcmcImageFeatures>();
        features->Build(*photo.image, photo.is_color);
        benchmark::DoNotOptimize(features->intensity.data);
    }
    Report(state, photo);
}

void BM_ClusterSpaceColdCache(benchmark::State& state, const char* stem)
{
    const Photo& photo = LoadPhoto(stem);
    mcmcImageFeatures features;
    BuildQuietly(features, photo);
    int clusters = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Caches().Clear(photo.stem);
        state.ResumeTiming();
        clusters = ClusterSpace(photo, features);
    }
    state.counters["initial_labels"] = tessel::LabelCount(photo.initial_labels);
    state.counters["clusters"] = clusters;
    Report(state, photo);
}

void BM_ClusterSpaceWarmCache(benchmark::State& state, const char* stem)
{
    const Photo& photo = LoadPhoto(stem);
    mcmcImageFeatures features;
    BuildQuietly(features, photo);
    Caches().Clear(photo.stem);
    ClusterSpace(photo, features);  // leaves the cache files
    int clusters = 0;
    for (auto _ : state) {
        clusters = ClusterSpace(photo, features);
    }
    state.counters["clusters"] = clusters;
    Report(state, photo);
}

void BM_WholeColdCueStage(benchmark::State& state, const char* stem)
{
    Photo& photo = LoadPhoto(stem);
    for (auto _ : state) {
        state.PauseTiming();
        Caches().Clear(photo.stem);
        state.ResumeTiming();
        QuietDiagnostics quiet;
        EdgeMaps(photo);
        photo.initial_labels = MeanShift(photo);
        auto features = std::make_unique<mcmcImageFeatures>();
        features->Build(*photo.image, photo.is_color);
        benchmark::DoNotOptimize(ClusterSpace(photo, *features));
    }
    Report(state, photo);
}

// A later run on the same photograph: the edge maps come from their own cache files (read by
// the document, outside this library) and the cluster space from its cache.
void BM_WholeWarmCueStage(benchmark::State& state, const char* stem)
{
    Photo& photo = LoadPhoto(stem);
    {
        mcmcImageFeatures features;
        QuietDiagnostics quiet;
        features.Build(*photo.image, photo.is_color);
        Caches().Clear(photo.stem);
        ClusterSpace(photo, features);  // leaves the cache files
    }
    for (auto _ : state) {
        QuietDiagnostics quiet;
        photo.initial_labels = MeanShift(photo);
        auto features = std::make_unique<mcmcImageFeatures>();
        features->Build(*photo.image, photo.is_color);
        benchmark::DoNotOptimize(ClusterSpace(photo, *features));
    }
    Report(state, photo);
}

#define TESSEL_CUE_BENCH(function)                                                                 \
    BENCHMARK_CAPTURE(function, coffee, "coffee")->Unit(benchmark::kMillisecond);                  \
    BENCHMARK_CAPTURE(function, camera, "camera")->Unit(benchmark::kMillisecond)

TESSEL_CUE_BENCH(BM_EdgeMapsThreeScales);
TESSEL_CUE_BENCH(BM_MeanShiftTwoPasses);
TESSEL_CUE_BENCH(BM_ImageFeatures);
TESSEL_CUE_BENCH(BM_ClusterSpaceColdCache);
TESSEL_CUE_BENCH(BM_ClusterSpaceWarmCache);
TESSEL_CUE_BENCH(BM_WholeColdCueStage);
TESSEL_CUE_BENCH(BM_WholeWarmCueStage);

#undef TESSEL_CUE_BENCH

}  // namespace

BENCHMARK_MAIN();
