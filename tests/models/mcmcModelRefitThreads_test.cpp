#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcIntensityClusterSpace.h"
#include "models/ColorModelSupport.h"
#include "models/Matrix3.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelColorSurface.h"
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensity.h"
#include "models/mcmcModelIntensitySurface.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/WorkPool.h"
#include "numeric/XPT_OutOfBound.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"
#include "platform/File.h"
#include "platform/TextSink.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/SamplePhotographs.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/// The two photographs the crops are cut from, with the diagnostics of the fits silenced while
/// they live.
struct Photographs {
    bool Load()
    {
        return tessel::test::LoadSamplePhotograph("coffee.bmp", coffee) &&
               tessel::test::LoadSamplePhotograph("camera.bmp", camera);
    }

    ColorRaster<unsigned char> coffee;
    ColorRaster<unsigned char> camera;
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet{&sink};
};

/// A window of a photograph with its features and the run's cluster space: the colour space
/// of the mean-shift-like bands the benches seed, or the grey space of intensity bands.
struct Picture {
    Picture(const ColorRaster<unsigned char>& full, int row0, int col0, int rows, int cols,
            bool colour_run)
        : colour(colour_run)
    {
        ColorRaster<unsigned char> image;
        tessel::test::CropPhotograph(full, row0, col0, rows, cols, image);
        features.Build(image, colour);
        Matrix<int> start(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (colour) {
                    const int band = std::min(image.L.Data(r, c) / 12, 8);
                    start.Data(r, c) = 2 * band + (image.u.Data(r, c) > 0 ? 1 : 0);
                } else {
                    start.Data(r, c) = static_cast<int>(features.intensity.Data(r, c)) / 32;
                }
            }
        }
        SeedRandom(2000);
        if (colour) {
            space = std::make_unique<mcmcColorClusterSpace>();
        } else {
            space = std::make_unique<mcmcIntensityClusterSpace>();
        }
        space->Init(&features, start, nullptr);
    }

    bool colour;
    mcmcImageFeatures features;
    std::unique_ptr<mcmcClusterSpace> space;
};

/// A layer of the picture partitioned by `labels` (1 .. count), with the models the selector
/// fits from seed 2000; with `types`, the k-th region in order then takes a new model of
/// types[k % size], so that every type comes in a batch of many regions.
struct RefitLayer {
    RefitLayer(Picture& picture, const Matrix<int>& labels, int count,
               const std::vector<int>& types = {})
    {
        layer.partition->ResetPools();
        layer.partition->BuildFromLabelMap(labels, count, -1, nullptr, true, true);
        layer.SetImage(&picture.features);
        settings.color_image = picture.colour;
        selector.Init(&layer, picture.space.get(), nullptr, &picture.features, settings);
        SeedRandom(2000);
        selector.FitAllRegions();
        std::size_t k = 0;
        mcmcLayerRegion& p = *layer.partition;
        for (int id = p.FirstRegion(); id >= 0 && !types.empty(); id = p.NextRegion(), ++k) {
            mcmcRegionModel* m = CreateModel(types[k % types.size()]);
            m->SetImage(&picture.features);
            p.Region(id)->SetModel(m);
            DeleteModel(m);
        }
    }

    mcmcLayerSeg layer;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
};

void AddBits(std::vector<std::uint64_t>& out, double x)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    out.push_back(bits);
}

void AddBits(std::vector<std::uint64_t>& out, const Matrix<double>& m)
{
    out.push_back(static_cast<std::uint64_t>(m.rows) << 32 | static_cast<std::uint32_t>(m.cols));
    for (int i = 0; i < m.rows * m.cols; ++i) {
        AddBits(out, m.data[i]);
    }
}

void AddBits(std::vector<std::uint64_t>& out, const mcmcHistogram& h)
{
    out.push_back(static_cast<std::uint64_t>(h.count));
    for (int i = 0; i < h.count; ++i) {
        AddBits(out, h.bins[i]);
    }
    for (const double x : {h.x_min, h.d, h.below, h.above, h.mean}) {
        AddBits(out, x);
    }
}

void AddBits(std::vector<std::uint64_t>& out, const mcmcSurfacePatch& s)
{
    out.push_back(static_cast<std::uint64_t>(s.num_points));
    out.push_back(static_cast<std::uint64_t>(s.patch_rows) << 32 |
                  static_cast<std::uint32_t>(s.patch_cols));
    AddBits(out, s.control);
    AddBits(out, s.basis_row);
    AddBits(out, s.basis_col);
}

/// What the model's record leaves out: the fitted parameters every type scores with besides
/// its record, its inputs and the sizes of its batch buffers.
std::vector<std::uint64_t> UnrecordedBits(mcmcRegionModel& m)
{
    std::vector<std::uint64_t> out;
    out.push_back(m.label_map == nullptr ? 0 : 1);
    out.push_back(m.batch_energies.size());
    for (const int bound : {m.col0, m.col1, m.row0, m.row1}) {
        out.push_back(static_cast<std::uint32_t>(bound));
    }
    AddBits(out, m.pixel_cost);
    if (auto* g = dynamic_cast<mcmcModelColorGaussian*>(&m)) {
        out.push_back(g->batch_means.size());
    } else if (auto* s = dynamic_cast<mcmcModelColorSurface*>(&m)) {
        AddBits(out, s->covariance);
        AddBits(out, s->inverse_covariance);
        AddBits(out, s->determinant);
        for (const mcmcSurfacePatch& patch : s->surfaces) {
            AddBits(out, patch);
        }
    } else if (auto* i = dynamic_cast<mcmcModelIntensity*>(&m)) {
        AddBits(out, i->likelihood_table);
    } else if (auto* d = dynamic_cast<mcmcModelDelta*>(&m)) {
        AddBits(out, d->likelihood_table);
    } else if (auto* t = dynamic_cast<mcmcModelIntensitySurface*>(&m)) {
        AddBits(out, t->residual_table);
        AddBits(out, t->surface);
    }
    return out;
}

/// What a refit leaves: the partition's file image (every record with its model), what the
/// records leave out, the regions in the order their models were stamped, and the generator's
/// next draw.
struct RefitOutcome {
    std::vector<std::uint8_t> records;
    std::vector<std::vector<std::uint64_t>> unrecorded;
    std::vector<int> stamp_order;
    int next_draw = 0;
    /// Where the walks left the segments' node cursors and each region's node walk.
    std::vector<int> walks;
};

RefitOutcome Outcome(RefitLayer& w, const tessel::test::ScratchFolder& folder)
{
    RefitOutcome o;
    mcmcLayerRegion& p = *w.layer.partition;
    const std::string path = folder.Path("partition.bin");
    {
        tessel::File f;
        f.Open(path, tessel::File::Mode::Create);
        p.Write(f);
    }
    tessel::ReadWholeFile(path, o.records);
    std::vector<std::uint64_t> stamps;
    for (int id = 0; id < p.region_capacity; ++id) {
        mcmcRegion* r = p.Region(id);
        if (r != nullptr && r->model != nullptr) {
            o.unrecorded.push_back(UnrecordedBits(*r->model));
        }
        stamps.push_back(r != nullptr ? r->ModelStamp() : 0);
    }
    o.stamp_order.resize(stamps.size());
    std::iota(o.stamp_order.begin(), o.stamp_order.end(), 0);
    std::stable_sort(o.stamp_order.begin(), o.stamp_order.end(),
                     [&](int a, int b) { return stamps[a] < stamps[b]; });
    o.next_draw = RandomInt();
    for (int s = 0; s < p.segment_capacity; ++s) {
        o.walks.push_back(p.Segment(s)->node_cursor);
    }
    for (int id = 0; id < p.region_capacity; ++id) {
        o.walks.push_back(p.Region(id)->NodeWalkSegment());
    }
    return o;
}

/// Two refits of every model (the second from the first's models) and one of a list, on a
/// pool of `threads`.
RefitOutcome RefitOn(int threads, Picture& picture, const Matrix<int>& labels, int count,
                     const std::vector<int>& types, const tessel::test::ScratchFolder& folder)
{
    tessel::test::PoolThreads pool(threads);
    RefitLayer w(picture, labels, count, types);
    SeedRandom(77);
    w.selector.RefitAllModels(nullptr);
    w.selector.RefitAllModels(nullptr);
    LinkList<int> some;
    for (int id = w.layer.partition->FirstRegion(); id >= 0; id = w.layer.partition->NextRegion()) {
        if (id % 3 != 0) {
            some.Append(id);
        }
    }
    w.selector.RefitAllModels(&some);
    return Outcome(w, folder);
}

void ExpectSameOutcome(const RefitOutcome& one, const RefitOutcome& many, const std::string& what)
{
    EXPECT_TRUE(one.records == many.records) << what;
    EXPECT_TRUE(one.unrecorded == many.unrecorded) << what;
    EXPECT_EQ(one.stamp_order, many.stamp_order) << what;
    EXPECT_EQ(one.next_draw, many.next_draw) << what;
    EXPECT_TRUE(one.walks == many.walks) << what;
}

/// The blocks of a rows x cols grid over the map, 1 .. rows * cols in raster order.
Matrix<int> Blocks(int map_rows, int map_cols, int rows, int cols)
{
    Matrix<int> labels(map_rows, map_cols);
    for (int r = 0; r < map_rows; ++r) {
        for (int c = 0; c < map_cols; ++c) {
            labels.Data(r, c) = 1 + cols * (r * rows / map_rows) + c * cols / map_cols;
        }
    }
    return labels;
}

/// The cells of `seeds` random points (the nearest seed wins), labelled 1 .. seeds in the
/// order the points were drawn.
Matrix<int> Cells(int rows, int cols, int seeds, std::mt19937& gen)
{
    std::vector<std::pair<int, int>> at;
    for (int k = 0; k < seeds; ++k) {
        at.emplace_back(static_cast<int>(gen() % static_cast<unsigned>(rows)),
                        static_cast<int>(gen() % static_cast<unsigned>(cols)));
    }
    Matrix<int> labels(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int best = 0;
            long long best_d = -1;
            for (int k = 0; k < seeds; ++k) {
                const long long dr = r - at[static_cast<std::size_t>(k)].first;
                const long long dc = c - at[static_cast<std::size_t>(k)].second;
                const long long d = dr * dr + dc * dc;
                if (best_d < 0 || d < best_d) {
                    best_d = d;
                    best = k;
                }
            }
            labels.Data(r, c) = best + 1;
        }
    }
    return labels;
}

/// Cells with `holes` small rectangles of labels of their own drawn over them, most inside one
/// cell: regions with holes, whose walks a fill takes after its own.
Matrix<int> CellsWithHoles(int rows, int cols, int seeds, int holes, std::mt19937& gen)
{
    Matrix<int> labels = Cells(rows, cols, seeds, gen);
    for (int h = 0; h < holes; ++h) {
        const int r0 = 1 + static_cast<int>(gen() % static_cast<unsigned>(rows - 8));
        const int c0 = 1 + static_cast<int>(gen() % static_cast<unsigned>(cols - 8));
        const int height = 2 + static_cast<int>(gen() % 4);
        const int width = 2 + static_cast<int>(gen() % 4);
        for (int r = r0; r < r0 + height; ++r) {
            for (int c = c0; c < c0 + width; ++c) {
                labels.Data(r, c) = seeds + 1 + h;
            }
        }
    }
    return labels;
}

/// The labels a map holds are 1 .. n with none missing: a region per label.
int Relabel(Matrix<int>& labels)
{
    std::map<int, int> ids;
    for (int i = 0; i < labels.rows * labels.cols; ++i) {
        ids.emplace(labels.data[i], 0);
    }
    int next = 0;
    for (auto& entry : ids) {
        entry.second = ++next;
    }
    for (int i = 0; i < labels.rows * labels.cols; ++i) {
        labels.data[i] = ids[labels.data[i]];
    }
    return next;
}

/// The layer's regions in list order and a map of them labelled 1 .. n in that order, with
/// the space a batch of `type` reads.
struct Batch {
    Batch(RefitLayer& w, Picture& picture, const Matrix<int>& labels, int type)
        : map(labels.rows, labels.cols)
        , space(type == 1 || type == 7 ? picture.space.get() : nullptr)
    {
        mcmcLayerRegion& p = *w.layer.partition;
        for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
            ids.push_back(id);
        }
        map.Zero();
        for (std::size_t k = 0; k < ids.size(); ++k) {
            p.Region(ids[k])->FillLabelMapWithSiblings(map, static_cast<int>(k) + 1);
        }
    }

    int Count() const { return static_cast<int>(ids.size()); }

    std::vector<int> ids;
    Matrix<int> map;
    mcmcClusterSpace* space;
};

/// The batch's energies, split weights and pixel counts, by bits.
void AddBatchBits(std::vector<std::uint64_t>& out, const mcmcRegionModel& m)
{
    out.push_back(m.batch_energies.size());
    for (std::size_t i = 0; i < m.batch_energies.size(); ++i) {
        AddBits(out, m.batch_energies[i]);
        AddBits(out, m.batch_split_weights[i]);
        out.push_back(static_cast<std::uint32_t>(m.batch_pixel_counts[i]));
    }
}

/// A batch fit on a pool of `threads` over a picture partitioned by `labels` (1 .. count), as
/// bits.
using BatchFit = std::vector<std::uint64_t> (*)(int threads, Picture& picture,
                                                const Matrix<int>& labels, int count, int type);

/// Where the crops of coffee.bmp (colour) and camera.bmp (grey) stand, of one size, and the
/// grid of blocks that partitions both.
struct BatchCrops {
    int rows;
    int cols;
    int colour_row0;
    int colour_col0;
    int grey_row0;
    int grey_col0;
    int grid_rows;
    int grid_cols;
};

/// Crops of one colour cluster, cut into 48 blocks.
constexpr BatchCrops kBlockCrops{.rows = 120,
                                 .cols = 150,
                                 .colour_row0 = 40,
                                 .colour_col0 = 60,
                                 .grey_row0 = 30,
                                 .grey_col0 = 50,
                                 .grid_rows = 8,
                                 .grid_cols = 6};

/// Every batch type of the colour and the grey run fitted by `fit` alike on one thread and on
/// 2, 4 and 8.
void ExpectBatchFitsAlikeOnThreads(BatchFit fit, const BatchCrops& crops)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    const ColorRaster<unsigned char>& coffee = photos.coffee;
    const ColorRaster<unsigned char>& camera = photos.camera;
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    Picture colour(coffee, crops.colour_row0, crops.colour_col0, crops.rows, crops.cols, true);
    Picture grey(camera, crops.grey_row0, crops.grey_col0, crops.rows, crops.cols, false);
    const Matrix<int> labels = Blocks(crops.rows, crops.cols, crops.grid_rows, crops.grid_cols);
    const int count = crops.grid_rows * crops.grid_cols;
    const struct {
        Picture* picture;
        int type;
    } cases[] = {{&colour, 1}, {&colour, 12}, {&grey, 7}, {&grey, 10}, {&grey, 11}};
    for (const auto& c : cases) {
        const std::vector<std::uint64_t> one = fit(1, *c.picture, labels, count, c.type);
        for (const int threads : {2, 4, 8}) {
            EXPECT_TRUE(one == fit(threads, *c.picture, labels, count, c.type))
                << "type " << c.type << ", " << threads << " threads";
        }
    }
}

/// A batch model of `type` fitted on a pool of `threads` to every region of the layer, then
/// passed over the map upside down as over a map of its own: the batch's energies, pixel
/// counts and split weights of both, by bits.
std::vector<std::uint64_t> FitThenPassUpsideDown(int threads, Picture& picture,
                                                 const Matrix<int>& labels, int count, int type)
{
    tessel::test::PoolThreads pool(threads);
    RefitLayer w(picture, labels, count);
    mcmcLayerRegion& p = *w.layer.partition;
    Batch batch(w, picture, labels, type);
    Matrix<int> flipped(labels.rows, labels.cols);
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            flipped.Data(r, c) = batch.map.Data(labels.rows - 1 - r, c);
        }
    }
    const int n = batch.Count();
    std::vector<std::uint64_t> out;
    mcmcRegionModel* m = CreateModel(type);
    m->SetImage(&picture.features);
    m->FitToRegions(batch.ids.data(), n, &p, batch.space, &batch.map, nullptr);
    AddBatchBits(out, *m);
    m->SetInputs(&flipped, 0, labels.cols - 1, 0, labels.rows - 1, batch.space, nullptr);
    m->EstimateMeans(1, n);
    m->EstimateCovariances(1, n);
    m->ComputeEnergies(1, n);
    AddBatchBits(out, *m);
    DeleteModel(m);
    return out;
}

TEST(mcmcModelRefit, ABatchFittedOnThePoolPassesOverAnotherMapAsOnOneThread)
{
    // Blocks in raster order: a range of the batch holds a band of the rows, which the map
    // upside down does not.
    ExpectBatchFitsAlikeOnThreads(FitThenPassUpsideDown, kBlockCrops);
}

/// A batch model of `type` fitted on a pool of `threads` to every region of the layer through
/// a map that also holds labels of no batch (0, negative, beyond the batch, the extreme ints),
/// some of the batch's pixels masked and a batch label alone in the first and last rows: the
/// batch's energies, pixel counts and split weights, by bits.
std::vector<std::uint64_t> FitThroughForeignLabels(int threads, Picture& picture,
                                                   const Matrix<int>& labels, int count, int type)
{
    tessel::test::PoolThreads pool(threads);
    RefitLayer w(picture, labels, count);
    mcmcLayerRegion& p = *w.layer.partition;
    Batch batch(w, picture, labels, type);
    const int n = batch.Count();
    Matrix<int>& scratch = batch.map;
    std::mt19937 gen(5);
    const int foreign[] = {0,
                           -1,
                           -n,
                           n + 1,
                           n + 1000,
                           std::numeric_limits<int>::min(),
                           std::numeric_limits<int>::max()};
    Matrix<int> mask(labels.rows, labels.cols);
    for (int i = 0; i < labels.rows * labels.cols; ++i) {
        if (gen() % 6 == 0) {
            scratch.data[i] = foreign[gen() % std::size(foreign)];
        }
        mask.data[i] = gen() % 9 == 0 ? 1 : 0;
    }
    // The middle label's first and last rows are the map's.
    scratch.Data(0, labels.cols / 2) = n / 2;
    scratch.Data(labels.rows - 1, labels.cols / 3) = n / 2;
    std::vector<std::uint64_t> out;
    for (Matrix<int>* m : {static_cast<Matrix<int>*>(nullptr), &mask}) {
        mcmcRegionModel* model = CreateModel(type);
        model->SetImage(&picture.features);
        model->FitToRegions(batch.ids.data(), n, &p, batch.space, &scratch, m);
        AddBatchBits(out, *model);
        DeleteModel(model);
    }
    return out;
}

TEST(mcmcModelRefit, ABatchFittedThroughLabelsOfNoBatchAndAMaskFitsAlikeOnOneThreadAndOnMany)
{
    ExpectBatchFitsAlikeOnThreads(FitThroughForeignLabels, {.rows = 96,
                                                            .cols = 120,
                                                            .colour_row0 = 20,
                                                            .colour_col0 = 30,
                                                            .grey_row0 = 60,
                                                            .grey_col0 = 20,
                                                            .grid_rows = 6,
                                                            .grid_cols = 8});
}

TEST(mcmcModelRefit, TheRefitOfThe300BlocksOfCoffeeEndsAlikeOnOneThreadAndOnFour)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    tessel::test::ScratchFolder folder("refit_threads");
    Picture picture(full, 0, 0, full.rows, full.cols, true);
    const Matrix<int> labels = Blocks(full.rows, full.cols, 15, 20);
    const RefitOutcome one = RefitOn(1, picture, labels, 300, {}, folder);
    const RefitOutcome four = RefitOn(4, picture, labels, 300, {}, folder);
    ExpectSameOutcome(one, four, "coffee blocks");
    EXPECT_EQ(one.unrecorded.size(), 300u);
}

TEST(mcmcModelRefit, RandomCellsOfColourAndGreyCropsRefitAlikeOnOneTwoFourAndEightThreads)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    const ColorRaster<unsigned char>& coffee = photos.coffee;
    const ColorRaster<unsigned char>& camera = photos.camera;
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    tessel::test::ScratchFolder folder("refit_threads");
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 gen(seed);
        const bool colour = seed % 2 == 1;
        const ColorRaster<unsigned char>& full = colour ? coffee : camera;
        constexpr int kRows = 160;
        constexpr int kCols = 200;
        const int row0 = static_cast<int>(gen() % static_cast<unsigned>(full.rows - kRows));
        const int col0 = static_cast<int>(gen() % static_cast<unsigned>(full.cols - kCols));
        Picture picture(full, row0, col0, kRows, kCols, colour);
        Matrix<int> labels = Cells(kRows, kCols, 60 + static_cast<int>(gen() % 40), gen);
        const int count = Relabel(labels);
        // Every built type of the run in batches to share; the surfaces of the smaller cells
        // weigh 0 after their refit and are drawn anew.
        const std::vector<int> types =
            colour ? std::vector<int>{1, 12} : std::vector<int>{7, 10, 11};
        const RefitOutcome one = RefitOn(1, picture, labels, count, types, folder);
        for (const int threads : {2, 4, 8}) {
            ExpectSameOutcome(one, RefitOn(threads, picture, labels, count, types, folder),
                              "seed " + std::to_string(seed) + ", " + std::to_string(threads) +
                                  " threads");
        }
    }
}

// Seed cells with holes: each fill walks its region's outer boundary and then its holes', and
// the holes' own fills walk them again, so the planned walks of a batch meet the same regions
// twice and must leave every walk and node cursor as the fills one by one leave them.
TEST(mcmcModelRefit, CellsWithHolesRefitAlikeOnOneTwoFourAndEightThreads)
{
    ColorRaster<unsigned char> coffee;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", coffee));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    tessel::test::ScratchFolder folder("refit_threads");
    for (unsigned seed = 11; seed <= 13; ++seed) {
        std::mt19937 gen(seed);
        constexpr int kRows = 120;
        constexpr int kCols = 160;
        Picture picture(coffee, 40, 60, kRows, kCols, true);
        Matrix<int> labels = CellsWithHoles(kRows, kCols, 40, 30, gen);
        const int count = Relabel(labels);
        const std::vector<int> types{1, 12, 1};
        const RefitOutcome one = RefitOn(1, picture, labels, count, types, folder);
        int holes = 0;
        {
            RefitLayer w(picture, labels, count, types);
            const mcmcLayerRegion& p = *w.layer.partition;
            for (int id = 0; id < p.region_capacity; ++id) {
                holes += p.Region(id)->num_holes;
            }
        }
        EXPECT_GT(holes, 10) << seed;
        for (const int threads : {2, 4, 8}) {
            ExpectSameOutcome(one, RefitOn(threads, picture, labels, count, types, folder),
                              "seed " + std::to_string(seed) + ", " + std::to_string(threads) +
                                  " threads");
        }
    }
}

/// The factory's services, every call passed on but the copies in place, which they refuse as
/// the services do by default; a test's services override what they change.
class ForwardingServices : public mcmcModelServices {
public:
    mcmcRegionModel* CreateModel(int type) override { return m_factory.CreateModel(type); }
    void DeleteModel(mcmcRegionModel* model) override { m_factory.DeleteModel(model); }
    bool CopyModel(mcmcRegionModel* dst, const mcmcRegionModel* src) override
    {
        return m_factory.CopyModel(dst, src);
    }
    bool TakeCreationDraws(int type, bool& created) override
    {
        return m_factory.TakeCreationDraws(type, created);
    }
    mcmcRegionModel* CloneComponent(mcmcRegionModel* model, int i) override
    {
        return m_factory.CloneComponent(model, i);
    }
    int Type(const mcmcRegionModel* model) override { return m_factory.Type(model); }
    double Energy(const mcmcRegionModel* model) override { return m_factory.Energy(model); }
    double DataEnergy(const mcmcRegionModel* model) override { return m_factory.DataEnergy(model); }
    double PixelEnergy(mcmcRegionModel* model, int row, int col, int flag) override
    {
        return m_factory.PixelEnergy(model, row, col, flag);
    }
    int Size(const mcmcRegionModel* model) override { return m_factory.Size(model); }
    bool Write(const mcmcRegionModel* model, tessel::File& f) override
    {
        return m_factory.Write(model, f);
    }
    bool Read(mcmcRegionModel* model, tessel::File& f) override { return m_factory.Read(model, f); }

protected:
    mcmcModelServices& m_factory = *tessel::RegionModelServices();
};

/// The factory's services but for the copies in place: every copy and every component a
/// holder takes makes a new model, as before holders reused the models they hold.
class NewModelServices : public ForwardingServices {};

/// Every node off its pixel corner by a seeded drift of up to about a pixel and a half, so
/// that the fills of a regeneration overlap, leave gaps and split regions into pieces.
void Drift(mcmcLayerRegion& p, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<char> done(static_cast<std::size_t>(p.node_capacity), 0);
    const auto drift = [&](int n) {
        if (n < 0 || done[static_cast<std::size_t>(n)] != 0) {
            return;
        }
        done[static_cast<std::size_t>(n)] = 1;
        mcmcNode& node = *p.Node(n);
        const double r = node.row;
        const double c = node.col;
        node.row += 1.2 * std::sin(0.21 * c + 0.13 * r) + 0.3 * unit(gen);
        node.col += 1.2 * std::sin(0.17 * r - 0.11 * c) + 0.3 * unit(gen);
    };
    for (int s = p.segment_head; s != -1; s = p.Segment(s)->next) {
        const mcmcContourSegment& seg = *p.Segment(s);
        drift(seg.first_node);
        int steps = 0;
        for (int n = seg.second_node; n >= 0 && n != seg.last_node && ++steps < p.node_capacity;
             n = p.Node(n)->next) {
            drift(n);
        }
        drift(seg.last_node);
    }
}

/// A layer of the picture's cells with models of `types`, its nodes drifted, regenerated twice
/// on a pool of `threads` under the services installed; `split` tells whether a regeneration
/// left pieces grouped as siblings.
RefitOutcome RegenerateOn(int threads, Picture& picture, const Matrix<int>& labels, int count,
                          const std::vector<int>& types, std::uint32_t seed,
                          const tessel::test::ScratchFolder& folder, bool& split)
{
    tessel::test::PoolThreads pool(threads);
    RefitLayer w(picture, labels, count, types);
    SeedRandom(77);
    w.selector.RefitAllModels(nullptr);
    mcmcLayerRegion& p = *w.layer.partition;
    Raster<int> work;
    split = false;
    for (int round = 0; round < 2; ++round) {
        Drift(p, seed + static_cast<std::uint32_t>(round));
        p.Regenerate(work);
        for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
            split = split || p.Region(id)->num_siblings > 0;
        }
    }
    return Outcome(w, folder);
}

/// Crops of coffee.bmp (colour) and camera.bmp (grey) cut into random cells, with every built
/// type of the run in batches to share, for `run` to compare.
template <class Run>
void ForRandomCells(Run run)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    const ColorRaster<unsigned char>& coffee = photos.coffee;
    const ColorRaster<unsigned char>& camera = photos.camera;
    for (unsigned seed = 11; seed <= 14; ++seed) {
        std::mt19937 gen(seed);
        const bool colour = seed % 2 == 1;
        const ColorRaster<unsigned char>& full = colour ? coffee : camera;
        constexpr int kRows = 120;
        constexpr int kCols = 160;
        const int row0 = static_cast<int>(gen() % static_cast<unsigned>(full.rows - kRows));
        const int col0 = static_cast<int>(gen() % static_cast<unsigned>(full.cols - kCols));
        Picture picture(full, row0, col0, kRows, kCols, colour);
        Matrix<int> labels = Cells(kRows, kCols, 50 + static_cast<int>(gen() % 30), gen);
        const int count = Relabel(labels);
        const std::vector<int> types =
            colour ? std::vector<int>{1, 12} : std::vector<int>{7, 10, 11};
        run(picture, labels, count, types, seed);
    }
}

// A holder that takes a component or a copy into the model it holds of that type ends as
// one that takes a new model: the refits of random cells on any pool match those of services
// that always make a new model.
TEST(mcmcModelRefit, RefitsIntoHeldModelsEndAsRefitsIntoNewModels)
{
    tessel::test::ScratchFolder folder("refit_threads");
    ForRandomCells([&](Picture& picture, const Matrix<int>& labels, int count,
                       const std::vector<int>& types, unsigned seed) {
        NewModelServices fresh;
        RefitOutcome expected;
        {
            tessel::ScopedModelServices services(&fresh);
            expected = RefitOn(1, picture, labels, count, types, folder);
        }
        tessel::ScopedModelServices services(tessel::RegionModelServices());
        for (const int threads : {1, 2, 4, 8}) {
            ExpectSameOutcome(expected, RefitOn(threads, picture, labels, count, types, folder),
                              "seed " + std::to_string(seed) + ", " + std::to_string(threads) +
                                  " threads");
        }
    });
}

// The regenerated regions take their models into the models the old regions held: drifted
// cells regenerated on any pool end as when every region takes a new model.
/// The cells with a label of their own for the left and the right strips, which the
/// regenerations split into pieces.
Matrix<int> CellsAndStrips(const Matrix<int>& cells)
{
    Matrix<int> labels = cells;
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            if (c < 20 || c >= labels.cols - 20) {
                labels.Data(r, c) = 0;
            }
        }
    }
    return labels;
}

TEST(mcmcModelRefit, RegenerationsIntoTheOldRegionsModelsEndAsIntoNewModels)
{
    tessel::test::ScratchFolder folder("regenerate_models");
    ForRandomCells([&](Picture& picture, const Matrix<int>& cells, int,
                       const std::vector<int>& types, unsigned seed) {
        // The strips bound one of the two pieces only, which the regenerations split off.
        Matrix<int> labels = CellsAndStrips(cells);
        const int count = Relabel(labels);
        NewModelServices fresh;
        RefitOutcome expected;
        bool split = false;
        {
            tessel::ScopedModelServices services(&fresh);
            expected = RegenerateOn(1, picture, labels, count, types, seed, folder, split);
        }
        EXPECT_TRUE(split) << "seed " << seed << ": no piece was split off";
        tessel::ScopedModelServices services(tessel::RegionModelServices());
        for (const int threads : {1, 2, 4, 8}) {
            bool split_here = false;
            ExpectSameOutcome(
                expected,
                RegenerateOn(threads, picture, labels, count, types, seed, folder, split_here),
                "seed " + std::to_string(seed) + ", " + std::to_string(threads) + " threads");
        }
    });
}

/// The factory's services, failing at the n-th model made or copied as made, or creation draws
/// taken alone (n from 1; 0 never). Without the creation draws on their own, a regeneration's
/// save of a region's model takes a copy of it, as the saves always did.
class SavingServices : public ForwardingServices {
public:
    SavingServices(bool creation_draws, int fail_at)
        : m_creation_draws(creation_draws)
        , m_fail_at(fail_at)
    {}
    mcmcRegionModel* CreateModel(int type) override
    {
        Count();
        return m_factory.CreateModel(type);
    }
    bool CopyModelAsCreated(mcmcRegionModel* dst, const mcmcRegionModel* src) override
    {
        Count();
        return m_factory.CopyModelAsCreated(dst, src);
    }
    bool TakeCreationDraws(int type, bool& created) override
    {
        if (!m_creation_draws) {
            created = false;
            return false;
        }
        Count();
        return m_factory.TakeCreationDraws(type, created);
    }

    int made = 0;

private:
    void Count()
    {
        if (++made == m_fail_at) {
            throw std::runtime_error("no model");
        }
    }

    bool m_creation_draws;
    int m_fail_at;
};

/// The outcome's records, what they leave out and the next draw, folded into one value.
std::uint64_t DigestOf(const RefitOutcome& o)
{
    std::uint64_t h = 1469598103934665603ull;
    const auto fold = [&h](std::uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            h = (h ^ ((v >> (8 * b)) & 0xff)) * 1099511628211ull;
        }
    };
    for (const std::uint8_t b : o.records) {
        fold(b);
    }
    for (const std::vector<std::uint64_t>& bits : o.unrecorded) {
        for (const std::uint64_t v : bits) {
            fold(v);
        }
    }
    fold(static_cast<std::uint32_t>(o.next_draw));
    return h;
}

// A regeneration moves each region's model into its saved record instead of copying it: the
// drifted cells regenerated on any pool end as when the records take copies, as pinned from a
// build whose records always took copies.
TEST(mcmcModelRefit, RegenerationsSavingTheModelsThemselvesEndAsSavingCopies)
{
    const std::map<unsigned, std::uint64_t> pinned = {
        {11u, 0x0c78136aecdf885bull},
        {12u, 0x826bfeb9cf096cceull},
        {13u, 0xdaa8d5284c50b0a7ull},
        {14u, 0xc733f5a57b0de6b1ull},
    };
    tessel::test::ScratchFolder folder("regenerate_saves");
    ForRandomCells([&](Picture& picture, const Matrix<int>& cells, int,
                       const std::vector<int>& types, unsigned seed) {
        Matrix<int> labels = CellsAndStrips(cells);
        const int count = Relabel(labels);
        SavingServices copies(false, 0);
        RefitOutcome expected;
        bool split = false;
        {
            tessel::ScopedModelServices services(&copies);
            expected = RegenerateOn(1, picture, labels, count, types, seed, folder, split);
        }
        EXPECT_TRUE(split) << "seed " << seed << ": no piece was split off";
        EXPECT_EQ(DigestOf(expected), pinned.at(seed)) << "seed " << seed;
        for (const int threads : {1, 4}) {
            SavingServices moves(true, 0);
            tessel::ScopedModelServices services(&moves);
            bool split_here = false;
            ExpectSameOutcome(
                expected,
                RegenerateOn(threads, picture, labels, count, types, seed, folder, split_here),
                "seed " + std::to_string(seed) + ", " + std::to_string(threads) + " threads");
            EXPECT_EQ(moves.made, copies.made) << seed << " " << threads;
        }
    });
}

/// Each region's model object and stamp, by id.
using HeldModels = std::vector<std::pair<const mcmcRegionModel*, std::uint64_t>>;

HeldModels HeldModelsOf(const mcmcLayerRegion& p)
{
    HeldModels held;
    for (int id = 0; id < p.region_capacity; ++id) {
        held.emplace_back(p.Region(id)->model, p.Region(id)->ModelStamp());
    }
    return held;
}

/// Expects every region that kept a model in the twin to hold its very model and stamp of
/// `held` in p; returns how many did.
int ExpectModelsGivenBack(const mcmcLayerRegion& p, const mcmcLayerRegion& twin,
                          const HeldModels& held, const std::string& what)
{
    int kept = 0;
    for (int id = 0; id < p.region_capacity; ++id) {
        if (twin.Region(id)->model == nullptr) {
            continue;
        }
        ++kept;
        EXPECT_EQ(p.Region(id)->model, held[static_cast<std::size_t>(id)].first)
            << what << ", region " << id;
        EXPECT_EQ(p.Region(id)->ModelStamp(), held[static_cast<std::size_t>(id)].second)
            << what << ", region " << id;
    }
    return kept;
}

// A regeneration failing while it saves the regions' models leaves every region the model
// it held, the very object with its stamp, and the partition and the generator as when the
// saves took copies.
TEST(mcmcModelRefit, ARegenerationFailingAtASaveLeavesTheRegionsTheirModels)
{
    ColorRaster<unsigned char> coffee;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", coffee));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("regenerate_failing_save");
    tessel::ScopedModelServices factory(tessel::RegionModelServices());
    std::mt19937 gen(21);
    Picture picture(coffee, 40, 60, 120, 160, true);
    Matrix<int> labels = Cells(120, 160, 60, gen);
    const int count = Relabel(labels);
    ASSERT_GE(count, 50);
    for (const int threads : {1, 4}) {
        tessel::test::PoolThreads pool(threads);
        // The first save, one among them, and the last but a few.
        for (const int fail_at : {1, 7, count - 3}) {
            const std::string what =
                std::to_string(threads) + " threads, save " + std::to_string(fail_at);
            RefitLayer copied(picture, labels, count, {1, 12});
            RefitLayer moved(picture, labels, count, {1, 12});
            mcmcLayerRegion& p = *moved.layer.partition;
            Drift(*copied.layer.partition, 5);
            Drift(p, 5);
            const HeldModels held = HeldModelsOf(p);
            Raster<int> work;
            SeedRandom(91);
            {
                SavingServices copies(false, fail_at);
                tessel::ScopedModelServices services(&copies);
                EXPECT_THROW(copied.layer.partition->Regenerate(work), std::runtime_error) << what;
            }
            const RefitOutcome expected = Outcome(copied, folder);
            SeedRandom(91);
            {
                SavingServices moves(true, fail_at);
                tessel::ScopedModelServices services(&moves);
                EXPECT_THROW(p.Regenerate(work), std::runtime_error) << what;
            }
            // A region the fills deleted before the failure lost its model either way.
            const int kept = ExpectModelsGivenBack(p, *copied.layer.partition, held, what);
            EXPECT_GE(kept, count - 3) << what;
            ExpectSameOutcome(expected, Outcome(moved, folder), what);
        }
    }
}

/// Small square cells with, apart from each other among them, blocks of one label: the build
/// bounds one of the blocks only, and a regeneration leaves every other block unfilled, a
/// piece too big to merge, so that the relabelled map holds more regions than the pool.
Matrix<int> CellsAndApartBlocks(int& count)
{
    constexpr int kRows = 165;
    constexpr int kCols = 370;
    constexpr int kCell = 5;
    constexpr int kBlock = 35;
    constexpr int kPeriod = kBlock + kCell;
    Matrix<int> labels(kRows, kCols);
    const auto in_block = [&](int r, int c) {
        const int br = r - kCell;
        const int bc = c - kCell;
        return br >= 0 && bc >= 0 && br / kPeriod < (kRows - kCell) / kPeriod &&
               bc / kPeriod < (kCols - kCell) / kPeriod && br % kPeriod < kBlock &&
               bc % kPeriod < kBlock;
    };
    // Label 1 for the blocks, then the cells not covered in row-major order.
    std::vector<int> cell_label(static_cast<std::size_t>((kRows / kCell) * (kCols / kCell)), 0);
    count = 1;
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            if (in_block(r, c)) {
                labels.Data(r, c) = 1;
                continue;
            }
            int& label =
                cell_label[static_cast<std::size_t>((r / kCell) * (kCols / kCell) + c / kCell)];
            if (label == 0) {
                label = ++count;
            }
            labels.Data(r, c) = label;
        }
    }
    return labels;
}

// A regeneration failing after every model is saved, when the relabelled map needs more
// regions than the pool holds, leaves every region the model it held, the very object with
// its stamp, and the partition and the generator as when the saves took copies.
TEST(mcmcModelRefit, ARegenerationOutOfRegionsAfterTheSavesLeavesTheRegionsTheirModels)
{
    ColorRaster<unsigned char> coffee;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", coffee));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("regenerate_out_of_regions");
    tessel::ScopedModelServices factory(tessel::RegionModelServices());
    int count = 0;
    const Matrix<int> labels = CellsAndApartBlocks(count);
    ASSERT_LT(count, mcmcLayerRegion::kRegionCapacity - 1);
    Picture picture(coffee, 40, 60, labels.rows, labels.cols, true);
    const auto regenerate = [](mcmcLayerRegion& p, Raster<int>& work) {
        try {
            p.Regenerate(work);
        } catch (const XPT_OutOfBound& e) {
            return std::string(e.Message());
        }
        return std::string("no exception");
    };
    for (const int threads : {1, 4}) {
        tessel::test::PoolThreads pool(threads);
        const std::string what = std::to_string(threads) + " threads";
        RefitLayer copied(picture, labels, count, {1, 12});
        RefitLayer moved(picture, labels, count, {1, 12});
        mcmcLayerRegion& p = *moved.layer.partition;
        ASSERT_EQ(p.num_regions, count) << what;
        const HeldModels held = HeldModelsOf(p);
        Raster<int> work;
        SeedRandom(91);
        SavingServices copies(false, 0);
        {
            tessel::ScopedModelServices services(&copies);
            EXPECT_EQ(regenerate(*copied.layer.partition, work), "Out of regions") << what;
        }
        const RefitOutcome expected = Outcome(copied, folder);
        SeedRandom(91);
        SavingServices moves(true, 0);
        {
            tessel::ScopedModelServices services(&moves);
            EXPECT_EQ(regenerate(p, work), "Out of regions") << what;
        }
        // Every region was saved before the failure, and each took the draws of a copy.
        EXPECT_EQ(moves.made, copies.made) << what;
        EXPECT_GE(moves.made, count - 2) << what;
        const int kept = ExpectModelsGivenBack(p, *copied.layer.partition, held, what);
        EXPECT_GE(kept, count - 2) << what;
        ExpectSameOutcome(expected, Outcome(moved, folder), what);
    }
}

/// The refit's walk over regions whose models the run cannot use, done the plain way: each
/// region filled alone into a map cleared for it, and its new model drawn from that map.
void DrawAnewOneByOne(RefitLayer& w)
{
    mcmcLayerRegion& p = *w.layer.partition;
    std::vector<int> ids;
    for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
        ids.push_back(id);
    }
    for (const int id : ids) {
        p.Region(id)->num_siblings = 0;
    }
    for (const int id : ids) {
        mcmcRegion* r = p.Region(id);
        Matrix<int> map(p.Rows(), p.Cols());
        std::fill(map.data, map.data + map.rows * map.cols, 0);
        r->FillLabelMapWithSiblings(map, 1);
        mcmcRegionModel* m = nullptr;
        w.selector.CreateModels(&map, 1, r->GroupBoundingBox(), &m);
        if (m != nullptr) {
            r->SetModel(m);
        } else {
            r->ClearModel();
        }
        DeleteModel(m);
        if (r->model != nullptr) {
            r->model->SetLabelMap(nullptr);
        }
    }
}

// Every region of these layers holds a model of the other kind of image, so the refit draws
// each anew from a map it keeps from call to call. One thread refits the layers in turn, of
// sizes that grow and shrink: each refit must see its region's fill alone, whatever the one
// before left, and leave no model on the kept map.
TEST(mcmcModelRefit, ModelsDrawnAnewSeeTheirRegionAloneRefitAfterRefit)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    const ColorRaster<unsigned char>& coffee = photos.coffee;
    const ColorRaster<unsigned char>& camera = photos.camera;
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    tessel::test::ScratchFolder folder("refit_drawn_anew");
    const struct {
        const char* what;
        bool colour;
        int rows;
        int cols;
        int seeds;
        std::vector<int> types;
    } cases[] = {
        {"colour 120 x 160", true, 120, 160, 40, {7, 11}},
        {"grey 160 x 200", false, 160, 200, 60, {1, 12}},
        {"colour 90 x 130", true, 90, 130, 30, {10, 7, 11}},
    };
    for (const int threads : {1, 4}) {
        tessel::test::PoolThreads pool(threads);
        for (const auto& c : cases) {
            const std::string what =
                std::string(c.what) + ", " + std::to_string(threads) + " threads";
            std::mt19937 gen(static_cast<unsigned>(c.seeds));
            Picture picture(c.colour ? coffee : camera, 10, 20, c.rows, c.cols, c.colour);
            Matrix<int> labels = Cells(c.rows, c.cols, c.seeds, gen);
            const int count = Relabel(labels);
            RefitLayer refit(picture, labels, count, c.types);
            RefitLayer alone(picture, labels, count, c.types);
            SeedRandom(5);
            refit.selector.RefitAllModels(nullptr);
            mcmcLayerRegion& p = *refit.layer.partition;
            int drawn = 0;
            for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
                if (const mcmcRegionModel* m = p.Region(id)->model) {
                    EXPECT_EQ(m->label_map, nullptr) << what << ", region " << id;
                    ++drawn;
                }
            }
            EXPECT_GT(drawn, count / 2) << what;
            const RefitOutcome refitted = Outcome(refit, folder);
            SeedRandom(5);
            DrawAnewOneByOne(alone);
            ExpectSameOutcome(Outcome(alone, folder), refitted, what);
        }
    }
}

/// The first and last row of each label 1 .. count of the map (first above last for a label it
/// lacks), each span then `widen` rows wider on either side within the map.
void RowsOfLabels(const Matrix<int>& map, int count, int widen, std::vector<int>& first,
                  std::vector<int>& last)
{
    first.assign(static_cast<std::size_t>(count), std::numeric_limits<int>::max());
    last.assign(static_cast<std::size_t>(count), -1);
    for (int r = 0; r < map.rows; ++r) {
        for (int c = 0; c < map.cols; ++c) {
            const int v = map.Data(r, c);
            if (v >= 1 && v <= count) {
                first[static_cast<std::size_t>(v - 1)] =
                    std::min(first[static_cast<std::size_t>(v - 1)], r);
                last[static_cast<std::size_t>(v - 1)] = r;
            }
        }
    }
    for (std::size_t k = 0; k < first.size(); ++k) {
        if (first[k] <= last[k]) {
            first[k] = std::max(first[k] - widen, 0);
            last[k] = std::min(last[k] + widen, map.rows - 1);
        }
    }
}

/// A batch model of `type` fitted on a pool of `threads` to every region of the layer, the
/// rows of its labels searched by the fit, then made known to it: exactly, then wider. Rows
/// made known must hold for the next fit alone and only at its count, so wrong rows made known
/// before a fit that does not run, or in lists of another length, must be dropped. Each fit
/// must give the first's energies, pixel counts and split weights, which come back as bits.
std::vector<std::uint64_t> FitWithRowsMadeKnown(int threads, Picture& picture,
                                                const Matrix<int>& labels, int count, int type)
{
    tessel::test::PoolThreads pool(threads);
    RefitLayer w(picture, labels, count);
    mcmcLayerRegion& p = *w.layer.partition;
    Batch batch(w, picture, labels, type);
    const int n = batch.Count();
    std::vector<int> exact_first;
    std::vector<int> exact_last;
    RowsOfLabels(batch.map, n, 0, exact_first, exact_last);
    std::vector<int> wide_first;
    std::vector<int> wide_last;
    RowsOfLabels(batch.map, n, 3, wide_first, wide_last);
    // Every label's pixels but those of its first row left out, were these rows used.
    const std::vector<int> wrong_last = exact_first;
    const std::vector<int> shorter(exact_first.begin(), exact_first.end() - 1);
    const struct {
        const char* what;
        std::vector<int> first;
        std::vector<int> last;
        bool fit_that_does_not_run;
    } cases[] = {
        {"searched", {}, {}, false},
        {"exact", exact_first, exact_last, false},
        {"wider", wide_first, wide_last, false},
        {"wrong before a fit that does not run", exact_first, wrong_last, true},
        {"wrong of another length", shorter, shorter, false},
    };
    std::vector<std::uint64_t> searched;
    for (const auto& c : cases) {
        mcmcRegionModel* m = CreateModel(type);
        m->SetImage(&picture.features);
        m->KnowComponentRows(c.first, c.last);
        if (c.fit_that_does_not_run) {
            m->FitToRegions(batch.ids.data(), 0, &p, batch.space, &batch.map, nullptr);
        }
        m->FitToRegions(batch.ids.data(), n, &p, batch.space, &batch.map, nullptr);
        std::vector<std::uint64_t> bits;
        AddBatchBits(bits, *m);
        DeleteModel(m);
        if (searched.empty()) {
            searched = bits;
        }
        EXPECT_TRUE(bits == searched)
            << "type " << type << ", " << threads << " threads, rows " << c.what;
    }
    return searched;
}

TEST(mcmcModelRefit, ABatchFitsAlikeWithTheRowsOfItsLabelsMadeKnownOrSearched)
{
    ExpectBatchFitsAlikeOnThreads(FitWithRowsMadeKnown, kBlockCrops);
}

/// A batch model of `type` fitted on a pool of `threads` to every region of the layer three
/// times: the first fit hands each region a model of the batch's type, so the later ones start
/// from them (a colour gaussian pulls each new mean into the cluster of its region's mean). The
/// last batch's energies, pixel counts and split weights, by bits.
std::vector<std::uint64_t> FitAgainFromTheFirstFit(int threads, Picture& picture,
                                                   const Matrix<int>& labels, int count, int type)
{
    tessel::test::PoolThreads pool(threads);
    RefitLayer w(picture, labels, count);
    mcmcLayerRegion& p = *w.layer.partition;
    Batch batch(w, picture, labels, type);
    const int n = batch.Count();
    std::vector<std::uint64_t> out;
    for (int round = 0; round < 2; ++round) {
        mcmcRegionModel* m = CreateModel(type);
        m->SetImage(&picture.features);
        m->FitToRegions(batch.ids.data(), n, &p, batch.space, &batch.map, nullptr);
        DeleteModel(m);
    }
    if (type == 1) {
        // The regions' means lie in more than one cluster, so that the pulls differ.
        std::vector<int> clusters;
        for (const int id : batch.ids) {
            const auto* g = dynamic_cast<const mcmcModelColorGaussian*>(p.Region(id)->model);
            EXPECT_NE(g, nullptr);
            if (g != nullptr) {
                clusters.push_back(batch.space->NearestCluster(g->mean));
            }
        }
        std::sort(clusters.begin(), clusters.end());
        EXPECT_GE(std::unique(clusters.begin(), clusters.end()) - clusters.begin(), 2);
    }
    mcmcRegionModel* m = CreateModel(type);
    m->SetImage(&picture.features);
    m->FitToRegions(batch.ids.data(), n, &p, batch.space, &batch.map, nullptr);
    AddBatchBits(out, *m);
    DeleteModel(m);
    return out;
}

TEST(mcmcModelRefit, ABatchFittedAgainFromItsOwnComponentsFitsAlikeOnOneThreadAndOnMany)
{
    // A crop whose colour space holds two clusters.
    ExpectBatchFitsAlikeOnThreads(FitAgainFromTheFirstFit, {.rows = 120,
                                                            .cols = 150,
                                                            .colour_row0 = 180,
                                                            .colour_col0 = 100,
                                                            .grey_row0 = 30,
                                                            .grey_col0 = 50,
                                                            .grid_rows = 8,
                                                            .grid_cols = 6});
}

// The colour models a batch gives out, into held models or as new ones, hold the inverse and
// determinant their own covariance derives, bit for bit, on any pool: a Gaussian assigned from
// a copy of that covariance alone derives them afresh, and a surface's are the regularised
// inverse and the clamped determinant of the covariance.
TEST(mcmcModelRefit, ColourModelsGivenOutOfABatchHoldWhatTheirCovarianceDerives)
{
    ForRandomCells([&](Picture& picture, const Matrix<int>& labels, int count,
                       const std::vector<int>& types, unsigned seed) {
        if (!picture.colour) {
            return;
        }
        NewModelServices fresh;
        const struct {
            mcmcModelServices* services;
            const char* name;
        } givers[] = {{tessel::RegionModelServices(), "held"}, {&fresh, "new"}};
        for (const auto& giver : givers) {
            tessel::ScopedModelServices services(giver.services);
            for (const int threads : {1, 2, 4}) {
                tessel::test::PoolThreads pool(threads);
                RefitLayer w(picture, labels, count, types);
                SeedRandom(77);
                w.selector.RefitAllModels(nullptr);
                w.selector.RefitAllModels(nullptr);
                mcmcLayerRegion& p = *w.layer.partition;
                int gaussians = 0;
                int surfaces = 0;
                for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
                    mcmcRegionModel* m = p.Region(id)->model;
                    std::vector<std::uint64_t> expected;
                    std::vector<std::uint64_t> got;
                    if (auto* g = dynamic_cast<mcmcModelColorGaussian*>(m)) {
                        mcmcModelColorGaussian probe;
                        probe.covariance = g->covariance;
                        mcmcModelColorGaussian derived;
                        derived = probe;
                        AddBits(expected, derived.inverse_covariance);
                        AddBits(expected, derived.determinant);
                        AddBits(got, g->inverse_covariance);
                        AddBits(got, g->determinant);
                        ++gaussians;
                    } else if (auto* s = dynamic_cast<mcmcModelColorSurface*>(m)) {
                        mcmcModelColorSurface probe;
                        Matrix<double> inverse;
                        tessel::InverseInto(tessel::RegularCovariance(probe, s->covariance),
                                            inverse);
                        AddBits(expected, inverse);
                        AddBits(expected, tessel::ClampedDeterminantOf(s->covariance));
                        AddBits(got, s->inverse_covariance);
                        AddBits(got, s->determinant);
                        ++surfaces;
                    }
                    EXPECT_EQ(got, expected) << "seed " << seed << ", " << giver.name << ", "
                                             << threads << " threads, region " << id;
                }
                EXPECT_GE(gaussians, 5) << "seed " << seed;
                EXPECT_GE(surfaces, 5) << "seed " << seed;
            }
        }
    });
}

// A batch fitted to regions holding models of its type and of others, in runs of each, gives
// its components out alike on one thread and on many: the held models that take theirs in
// place up to the first region that cannot, then each region in turn, in the same order and
// with the same draws.
TEST(mcmcModelRefit, ABatchGivenOutToRegionsHoldingMixedTypesEndsAlikeOnOneThreadAndOnMany)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    tessel::test::ScratchFolder folder("refit_threads");
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    Picture picture(photos.coffee, 40, 60, 120, 150, true);
    const Matrix<int> labels = Blocks(120, 150, 8, 6);
    const int count = 48;
    const struct {
        int type;
        std::vector<int> held;
    } cases[] = {
        {1, {1, 1, 1, 1, 1, 12, 1, 1, 12, 12}},
        {12, {12, 12, 12, 12, 12, 12, 12, 12, 12, 1}},
        {1, {12, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        std::vector<RefitOutcome> outcomes;
        for (const int threads : {1, 2, 4, 8}) {
            tessel::test::PoolThreads pool(threads);
            RefitLayer w(picture, labels, count, c.held);
            mcmcLayerRegion& p = *w.layer.partition;
            Batch batch(w, picture, labels, c.type);
            mcmcRegionModel* m = CreateModel(c.type);
            m->SetImage(&picture.features);
            SeedRandom(77);
            m->FitToRegions(batch.ids.data(), batch.Count(), &p, batch.space, &batch.map, nullptr);
            DeleteModel(m);
            outcomes.push_back(Outcome(w, folder));
        }
        for (std::size_t k = 1; k < outcomes.size(); ++k) {
            ExpectSameOutcome(outcomes[0], outcomes[k],
                              "type " + std::to_string(c.type) + ", run " + std::to_string(k));
        }
    }
}

/// Cells of a crop of coffee (colour) or camera (grey) from `seed`, the k-th region given a
/// model of types[k % size], some of a kind the run cannot fit.
struct DrawnAnewCase {
    bool colour;
    unsigned seed;
    std::vector<int> types;
};

/// Each case refit by `refit` from seed 77 on each thread count: models drawn anew for a kind
/// the run cannot fit change kind, at least 3 on the first run, and every run draws as many
/// anew and ends as the first.
template <typename Refit>
void ExpectDrawnAnewAlikeOnThreads(const std::vector<DrawnAnewCase>& cases,
                                   const std::vector<int>& thread_counts, Refit refit)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    tessel::test::ScratchFolder folder("refit_threads");
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    for (const DrawnAnewCase& c : cases) {
        std::mt19937 gen(c.seed);
        const ColorRaster<unsigned char>& full = c.colour ? photos.coffee : photos.camera;
        Picture picture(full, 30, 50, 120, 160, c.colour);
        Matrix<int> labels = Cells(120, 160, 40 + static_cast<int>(gen() % 20), gen);
        const int count = Relabel(labels);
        std::vector<RefitOutcome> outcomes;
        std::vector<int> drawn_anew;
        for (const int threads : thread_counts) {
            tessel::test::PoolThreads pool(threads);
            RefitLayer w(picture, labels, count, c.types);
            mcmcLayerRegion& p = *w.layer.partition;
            std::vector<int> before;
            for (int id = 0; id < p.region_capacity; ++id) {
                const mcmcRegionModel* m = p.Region(id)->model;
                before.push_back(m != nullptr ? m->type : 0);
            }
            SeedRandom(77);
            refit(w);
            int anew = 0;
            for (int id = 0; id < p.region_capacity; ++id) {
                const mcmcRegionModel* m = p.Region(id)->model;
                anew += (m != nullptr ? m->type : 0) != before[static_cast<std::size_t>(id)];
            }
            drawn_anew.push_back(anew);
            outcomes.push_back(Outcome(w, folder));
        }
        const std::string what = "seed " + std::to_string(c.seed);
        EXPECT_GE(drawn_anew[0], 3) << what;
        for (std::size_t k = 1; k < outcomes.size(); ++k) {
            EXPECT_EQ(drawn_anew[k], drawn_anew[0]) << what;
            ExpectSameOutcome(outcomes[0], outcomes[k], what + ", run " + std::to_string(k));
        }
    }
}

// A refit asks every region whether it keeps its model before it draws any anew: regions
// holding a kind the run cannot fit, surfaces too small to weigh anything, and a list that
// names regions twice (the second time after the first drew them anew) end alike on one
// thread and on many.
TEST(mcmcModelRefit, RegionsDrawnAnewAndListedTwiceEndAlikeOnOneThreadAndOnMany)
{
    const std::vector<DrawnAnewCase> cases = {
        {true, 3, {1, 12, 7, 12}},
        {true, 5, {12, 10, 1}},
        {false, 4, {7, 11, 1, 10}},
    };
    ExpectDrawnAnewAlikeOnThreads(cases, {1, 2, 4, 8}, [](RefitLayer& w) {
        mcmcLayerRegion& p = *w.layer.partition;
        // Every region, then every other one again, last to first.
        std::vector<int> ids;
        for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
            ids.push_back(id);
        }
        LinkList<int> twice;
        for (const int id : ids) {
            twice.Append(id);
        }
        for (std::size_t k = ids.size(); k-- > 0;) {
            if (k % 2 == 0) {
                twice.Append(ids[k]);
            }
        }
        w.selector.RefitAllModels(&twice);
    });
}

void AddBits(std::vector<std::uint64_t>& out, const Matrix<float>& m)
{
    out.push_back(static_cast<std::uint64_t>(m.rows) << 32 | static_cast<std::uint32_t>(m.cols));
    for (int i = 0; i < m.rows * m.cols; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &m.data[i], sizeof bits);
        out.push_back(bits);
    }
}

/// The scalar fields and batch buffers every type's fit sets, and the parameters of a colour
/// model's own and of each of its batch components, by bits.
void AddColourFitBits(std::vector<std::uint64_t>& out, const mcmcRegionModel& m)
{
    for (const double x : {m.split_weight, m.data_energy, m.energy}) {
        AddBits(out, x);
    }
    out.push_back(static_cast<std::uint32_t>(m.num_pixels));
    AddBits(out, m.cluster_histogram);
    AddBatchBits(out, m);
    out.push_back(m.batch_histograms.size());
    for (std::size_t i = 0; i < m.batch_histograms.size(); ++i) {
        AddBits(out, m.batch_histograms[i]);
        AddBits(out, m.batch_data_energies[i]);
    }
    if (const auto* g = dynamic_cast<const mcmcModelColorGaussian*>(&m)) {
        AddBits(out, g->mean);
        AddBits(out, g->covariance);
        AddBits(out, g->inverse_covariance);
        AddBits(out, g->determinant);
        out.push_back(g->batch_means.size());
        for (const Matrix<double>& m : g->batch_means) {
            AddBits(out, m);
        }
        out.push_back(g->batch_covariances.size());
        for (const Matrix<double>& c : g->batch_covariances) {
            AddBits(out, c);
        }
    } else if (const auto* s = dynamic_cast<const mcmcModelColorSurface*>(&m)) {
        AddBits(out, s->mean);
        AddBits(out, s->covariance);
        AddBits(out, s->inverse_covariance);
        AddBits(out, s->determinant);
        for (const mcmcSurfacePatch& patch : s->surfaces) {
            AddBits(out, patch);
        }
        out.push_back(s->batch_means.size());
        for (const Matrix<double>& m : s->batch_means) {
            AddBits(out, m);
        }
        out.push_back(s->batch_covariances.size());
        for (const Matrix<double>& c : s->batch_covariances) {
            AddBits(out, c);
        }
        for (const std::vector<mcmcSurfacePatch>& channel : s->batch_surfaces) {
            out.push_back(channel.size());
            for (const mcmcSurfacePatch& patch : channel) {
                AddBits(out, patch);
            }
        }
    }
}

/// A batch model's fields and every component it gives out as a new model, by bits.
std::vector<std::uint64_t> BatchAndComponentBits(mcmcRegionModel& m)
{
    std::vector<std::uint64_t> out;
    AddColourFitBits(out, m);
    for (int i = 0; i < static_cast<int>(m.batch_energies.size()); ++i) {
        mcmcRegionModel* clone = m.CloneComponent(i);
        AddColourFitBits(out, *clone);
        DeleteModel(clone);
    }
    return out;
}

// A colour batch fitted with its three passes folded into one leaves every field, and gives
// out every component, as the three passes one after the other on one thread: on a pool of
// any size, over blocks or over a map that also holds labels of no batch, with a mask or
// without. Where the fold does not apply it does nothing and says so.
TEST(mcmcModelRefit, AColourBatchFittedInOnePassEndsAsItsThreePassesOnOneThread)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    // A crop whose colour space holds two clusters, so that the means are pulled apart.
    Picture picture(photos.coffee, 180, 100, 120, 150, true);
    const Matrix<int> labels = Blocks(120, 150, 8, 6);
    const int count = 48;
    RefitLayer w(picture, labels, count);
    mcmcLayerRegion& p = *w.layer.partition;
    std::mt19937 gen(9);
    Matrix<int> mask(labels.rows, labels.cols);
    for (int i = 0; i < labels.rows * labels.cols; ++i) {
        mask.data[i] = gen() % 7 == 0 ? 1 : 0;
    }
    // A space over a smaller crop: its probability maps end inside the image, so the energy
    // pass reads fewer pixels of each component than the means and the scatter.
    Picture smaller(photos.coffee, 180, 100, 100, 130, true);
    const struct {
        int type;
        bool foreign;
        bool masked;
        bool small_space;
    } cases[] = {{1, false, false, false},  {1, true, true, false},  {1, false, false, true},
                 {12, false, false, false}, {12, true, true, false}, {12, false, true, false}};
    for (const auto& c : cases) {
        Batch batch(w, picture, labels, c.type);
        if (c.small_space) {
            batch.space = smaller.space.get();
        }
        const int n = batch.Count();
        if (c.foreign) {
            for (int i = 0; i < labels.rows * labels.cols; ++i) {
                if (gen() % 5 == 0) {
                    batch.map.data[i] = gen() % 2 == 0 ? 0 : n + 1 + static_cast<int>(gen() % 9);
                }
            }
        }
        Matrix<int>* m = c.masked ? &mask : nullptr;
        const std::string what =
            "type " + std::to_string(c.type) + (c.foreign ? ", foreign labels" : "") +
            (c.masked ? ", masked" : "") + (c.small_space ? ", smaller space" : "");
        std::vector<std::uint64_t> passes;
        {
            tessel::test::PoolThreads pool(1);
            mcmcRegionModel* model = CreateModel(c.type);
            model->SetImage(&picture.features);
            model->SetInputs(&batch.map, 0, labels.cols - 1, 0, labels.rows - 1, batch.space, m);
            model->EstimateFromRegions(batch.ids.data(), n, &p);
            model->EstimateCovariances(1, n);
            model->ComputeEnergies(1, n);
            passes = BatchAndComponentBits(*model);
            DeleteModel(model);
        }
        for (const int threads : {1, 2, 4, 8}) {
            tessel::test::PoolThreads pool(threads);
            mcmcRegionModel* model = CreateModel(c.type);
            model->SetImage(&picture.features);
            model->SetInputs(&batch.map, 0, labels.cols - 1, 0, labels.rows - 1, batch.space, m);
            ASSERT_TRUE(model->FitBatchFolded(batch.ids.data(), n, &p)) << what;
            EXPECT_TRUE(passes == BatchAndComponentBits(*model))
                << what << ", " << threads << " threads";
            DeleteModel(model);
        }
    }
    // A window short of the map leaves a surface's patches to the passes one by one, and the
    // grey types have no fold: nothing is fitted.
    for (const int type : {12, 7, 10, 11}) {
        Batch batch(w, picture, labels, type);
        mcmcRegionModel* model = CreateModel(type);
        model->SetImage(&picture.features);
        model->SetInputs(&batch.map, 0, labels.cols - 1, 1, labels.rows - 1, batch.space, nullptr);
        const std::vector<std::uint64_t> before = BatchAndComponentBits(*model);
        EXPECT_FALSE(model->FitBatchFolded(batch.ids.data(), batch.Count(), &p)) << type;
        EXPECT_TRUE(before == BatchAndComponentBits(*model)) << type;
        DeleteModel(model);
    }
}

// A colour batch held by one of its own regions pulls that region's mean toward the cluster of
// the mean the model held before the fit, which the fit's first step sets aside: folded on a
// pool of any size as in the three passes one after the other.
TEST(mcmcModelRefit, AColourBatchHeldByOneOfItsRegionsPullsItTowardTheClusterOfItsOldMean)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    Picture picture(photos.coffee, 180, 100, 120, 150, true);
    const Matrix<int> labels = Blocks(120, 150, 8, 6);
    const int count = 48;
    // The holder: the first region, in list order, holding a Gaussian whose mean lies in
    // another cluster than the zero mean a fit starts from.
    std::size_t holder = 0;
    {
        RefitLayer w(picture, labels, count);
        Batch batch(w, picture, labels, 1);
        const int zero = picture.space->NearestCluster(tessel::ZeroColor());
        for (; holder < batch.ids.size(); ++holder) {
            const auto* g = dynamic_cast<const mcmcModelColorGaussian*>(
                w.layer.partition->Region(batch.ids[holder])->model);
            if (g != nullptr && g->mean.rows * g->mean.cols >= 3 &&
                picture.space->NearestCluster(g->mean) != zero) {
                break;
            }
        }
        ASSERT_LT(holder, batch.ids.size());
    }
    const auto fit = [&](int threads, bool folded) {
        tessel::test::PoolThreads pool(threads);
        RefitLayer w(picture, labels, count);
        mcmcLayerRegion& p = *w.layer.partition;
        Batch batch(w, picture, labels, 1);
        mcmcRegionModel& model = *p.Region(batch.ids[holder])->model;
        model.SetInputs(&batch.map, 0, labels.cols - 1, 0, labels.rows - 1, batch.space, nullptr);
        const int n = batch.Count();
        if (folded) {
            EXPECT_TRUE(model.FitBatchFolded(batch.ids.data(), n, &p));
        } else {
            model.EstimateFromRegions(batch.ids.data(), n, &p);
            model.EstimateCovariances(1, n);
            model.ComputeEnergies(1, n);
        }
        return BatchAndComponentBits(model);
    };
    const std::vector<std::uint64_t> passes = fit(1, false);
    for (const int threads : {1, 2, 4, 8}) {
        EXPECT_TRUE(passes == fit(threads, true)) << threads << " threads";
    }
}

// A refit of some regions takes off the maps only the models it fitted: the others keep the
// layer's map they held, on a pool of any size as on one thread.
TEST(mcmcModelRefit, ARefitOfSomeRegionsLeavesTheOthersTheMapTheirModelsHeld)
{
    Photographs photos;
    ASSERT_TRUE(photos.Load());
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    std::mt19937 gen(9);
    Picture picture(photos.coffee, 30, 50, 120, 160, true);
    Matrix<int> labels = Cells(120, 160, 48, gen);
    const int count = Relabel(labels);
    // 0: no map, 1: the layer's, 2: any other.
    const auto maps = [&](int threads) {
        tessel::test::PoolThreads pool(threads);
        RefitLayer w(picture, labels, count, {1, 12, 7});
        mcmcLayerRegion& p = *w.layer.partition;
        LinkList<int> some;
        int k = 0;
        for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion(), ++k) {
            p.Region(id)->model->SetLabelMap(&w.layer.label_map);
            if (k % 2 == 0) {
                some.Append(id);
            }
        }
        SeedRandom(31);
        w.selector.RefitAllModels(&some);
        std::vector<int> held;
        for (int id = 0; id < p.region_capacity; ++id) {
            const mcmcRegionModel* m = p.Region(id)->model;
            held.push_back(m == nullptr || m->label_map == nullptr ? 0
                           : m->label_map == &w.layer.label_map    ? 1
                                                                   : 2);
        }
        return held;
    };
    const std::vector<int> one = maps(1);
    EXPECT_GE(std::count(one.begin(), one.end(), 1), count / 2);
    EXPECT_EQ(std::count(one.begin(), one.end(), 2), 0);
    for (const int threads : {2, 4, 8}) {
        EXPECT_EQ(one, maps(threads)) << threads << " threads";
    }
}

// A refit asked for from inside a pool loop finds the pool busy: its loops run in place, and it
// frees the batches it spent before it walks the regions drawn anew, on whichever thread took
// the iteration. It ends as the refit on one thread.
TEST(mcmcModelRefit, ARefitAskedFromInsideAPoolLoopEndsAsOnOneThread)
{
    const std::vector<DrawnAnewCase> cases = {
        {true, 3, {1, 12, 7, 12}},
        {false, 4, {7, 11, 1, 10}},
    };
    ExpectDrawnAnewAlikeOnThreads(cases, {1, 2, 4}, [](RefitLayer& w) {
        tessel::WorkPool::Shared().For(2, [&](int j) {
            if (j == 0) {
                w.selector.RefitAllModels(nullptr);
            }
        });
    });
}

}  // namespace
