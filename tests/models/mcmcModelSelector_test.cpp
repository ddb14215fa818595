#include "cues/mcmcClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensity.h"
#include "models/mcmcModelIntensitySurface.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/XPT_OutOfBound.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "tests/models/ColorModelFixtures.h"
#include "tests/models/ModelFixtures.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/PoolThreads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using tessel::test::DrawsConsumed;
using tessel::test::FixedIntensitySpace;
using tessel::test::MakeLabelMap;
using tessel::testing::BuildGrid;

/// A two-cluster space in which every pixel belongs to cluster 0 with probability `share`.
class ShareSpace : public mcmcClusterSpace {
public:
    explicit ShareSpace(double s)
        : share(s)
    {
        num_clusters = 2;
    }
    void Init(mcmcImageFeatures*, const Matrix<int>&, const char*) override {}
    void AddPixelProbabilities(Matrix<float>& acc, int, int, int) override
    {
        acc.data[0] += static_cast<float>(share);
        acc.data[1] += static_cast<float>(1 - share);
    }
    void AddRunProbabilities(Matrix<float>& acc, int row, int first, int last) override
    {
        for (int c = first; c < last; ++c) {
            AddPixelProbabilities(acc, row, c, 0);
        }
    }
    ColumnVector<double> ClusterFeature(int) const override { return ColumnVector<double>(3); }
    int NearestCluster(const Matrix<double>&) const override { return 0; }
    int IsCloser(const Matrix<double>&, const Matrix<double>&, int) const override { return 0; }
    void MoveTowardCluster(ColumnVector<double>&, int) const override {}
    double share;
};

/// A model of any type code whose cluster probability is fixed, for the type weights.
class WeighedModel : public mcmcRegionModel {
public:
    WeighedModel(int t, double share, int pixels)
    {
        type = t;
        num_pixels = pixels;
        cluster_histogram.SetDimension(2, 1);
        cluster_histogram.data[0] = static_cast<float>(share);
        cluster_histogram.data[1] = static_cast<float>(1 - share);
    }
    bool EstimateMeans(int, int) override { return true; }
    bool ComputeEnergy(int, int) override { return true; }
    void EstimateLabel(int) override {}
    bool EstimateCovariances(int, int) override { return true; }
    bool ComputeEnergies(int, int) override { return true; }
    void PixelFeature(Matrix<double>&, int, int) override {}
    double FeatureDistance(const Matrix<double>&) override { return 0; }
    double PixelEnergy(int, int, const Matrix<int>*) override { return 0; }
    double ClusterProbability() override { return 0.5; }
    mcmcRegionModel* CloneComponent(int) override { return nullptr; }
    void PrepareSampler() override {}
    bool Synthesize(Matrix<double>&, int, int) override { return true; }
    bool MeanAt(Matrix<double>&, int, int) override { return true; }
    void ParameterVector(Matrix<double>&) override {}
    void EstimateFromRegions(const int*, int, mcmcLayerRegion*) override {}
};

mcmcRunSettings Settings(bool colour, bool texture)
{
    mcmcRunSettings s;
    s.color_image = colour;
    s.texture_model = texture;
    return s;
}

TEST(mcmcModelSelector, InitSetsTheFamilyPriorsOfTheRun)
{
    const struct {
        bool colour, texture;
        double gaussian, delta, texture_prior, surface;
    } cases[] = {
        {false, true, 0.45, 0.2, 0.2, 0.15},
        {true, true, 0.45, 0.2, 0.2, 0.15},
        {true, false, 0.8125, 0, 0, 0.1875},
        {false, false, 0.55, 0.25, 0, 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colour << c.texture);
        mcmcModelSelector s;
        s.Init(nullptr, nullptr, nullptr, nullptr, Settings(c.colour, c.texture));
        EXPECT_EQ(s.color_image, c.colour);
        EXPECT_NEAR(s.prior_gaussian, c.gaussian, 1e-12);
        EXPECT_EQ(s.prior_mixture, 0);
        EXPECT_NEAR(s.prior_delta, c.delta, 1e-12);
        EXPECT_NEAR(s.prior_texture, c.texture_prior, 1e-12);
        EXPECT_NEAR(s.prior_surface, c.surface, 1e-12);
    }
}

TEST(mcmcModelSelector, ClusterSpaceOfTypeGivesTheTextureSpaceOrNoneOrTheMainSpace)
{
    ShareSpace main(0.5);
    ShareSpace texture(0.5);
    mcmcModelSelector s;
    s.Init(nullptr, &main, &texture, nullptr, Settings(false, true));
    for (int type = 0; type <= 13; ++type) {
        SCOPED_TRACE(type);
        mcmcClusterSpace* expected = &main;
        if (type == 6 || type == 9) {
            expected = &texture;
        } else if (type >= 10 && type <= 12) {
            expected = nullptr;
        }
        EXPECT_EQ(s.ClusterSpaceOfType(type), expected);
    }
}

/// Grey features of 40 x 50 (grey 100, edge strength `edge`), with a label map holding label 1
/// on the first `pixels` pixels in row order.
struct GreyRegion {
    GreyRegion(int pixels, double edge, double share = 0.5)
        : space(share)
    {
        tessel::test::SetGrey(features, 40, 50, [](int, int) { return 100.0; });
        features.edge_strength.SetDimension(40, 50);
        std::fill(features.edge_strength.data, features.edge_strength.data + 2000, edge);
        labels = MakeLabelMap(40, 50, [=](int r, int c) { return r * 50 + c < pixels ? 1 : 0; });
    }
    std::map<int, int> DrawTypes(mcmcModelSelector& s, int n)
    {
        std::map<int, int> counts;
        SeedRandom(2000);
        for (int i = 0; i < n; ++i) {
            mcmcRegionModel* m = s.CreateModelForRegion(&labels, 1, IntBox{0, 49, 0, 39});
            ++counts[m != nullptr ? m->type : 0];
            DeleteModel(m);
        }
        return counts;
    }
    mcmcImageFeatures features;
    ShareSpace space;
    Matrix<int> labels;
};

TEST(mcmcModelSelector, TheDrawnTypeFollowsThePriorsAmongTheTypesTheRegionAllows)
{
    const int n = 4000;
    const struct {
        const char* what;
        bool colour, texture;
        int pixels;
        double edge;
        std::map<int, double> expected;  // type -> share; type 0: not built (null)
    } cases[] = {
        {"grey, 1000 pixels, calm", false, false, 1000, 1, {{7, 0.55}, {10, 0.25}, {11, 0.2}}},
        {"grey, 1000 pixels, busy", false, false, 1000, 3, {{7, 0.6875}, {10, 0.3125}}},
        {"grey, 399 pixels, calm", false, false, 399, 1, {{7, 0.6875}, {10, 0.3125}}},
        {"grey texture, 1700 pixels",
         false,
         true,
         1700,
         1,
         {{7, 0.45}, {10, 0.2}, {0, 0.2}, {11, 0.15}}},
        {"grey texture, 1699 pixels",
         false,
         true,
         1699,
         1,
         {{7, 0.45 / 0.8}, {10, 0.2 / 0.8}, {11, 0.15 / 0.8}}},
        {"colour, 400 pixels, calm", true, false, 400, 2, {{1, 0.8125}, {12, 0.1875}}},
        {"colour, 400 pixels, busy", true, false, 400, 2.01, {{1, 1.0}}},
    };
    tessel::ScopedModelServices guard(tessel::RegionModelServices());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GreyRegion g(c.pixels, c.edge);
        mcmcModelSelector s;
        s.Init(nullptr, &g.space, nullptr, &g.features, Settings(c.colour, c.texture));
        const std::map<int, int> counts = g.DrawTypes(s, n);
        int seen = 0;
        for (const auto& [type, count] : counts) {
            SCOPED_TRACE(type);
            ASSERT_TRUE(c.expected.count(type) == 1);
            EXPECT_NEAR(static_cast<double>(count) / n, c.expected.at(type), 0.03);
            seen += count;
        }
        EXPECT_EQ(seen, n);
    }
}

TEST(mcmcModelSelector, ATwoComponentTypeBecomesTheGaussianWhenTheHistogramIsFlatOrPeaked)
{
    tessel::ScopedModelServices guard(tessel::RegionModelServices());
    const struct {
        bool colour;
        double share;
        int expected;  // 0: the two-component type, which is not built
    } cases[] = {
        {true, 0.9, 1},   {true, 0.851, 1}, {true, 0.5, 0},    {true, 0.16, 0},
        {false, 0.84, 0}, {false, 0.5, 0},  {false, 0.149, 7}, {false, 0.05, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colour << " " << c.share);
        // Half the pixels lean to cluster 0 by `share`, the rest to cluster 1 alike, so the
        // histogram's peak holds `share` of its mass.
        GreyRegion g(1000, 1, c.share);
        mcmcModelSelector s;
        s.Init(nullptr, &g.space, nullptr, &g.features, Settings(c.colour, false));
        s.prior_gaussian = 0;
        s.prior_surface = 0;
        s.prior_delta = 0;
        s.prior_mixture = 1;
        const std::map<int, int> counts = g.DrawTypes(s, 20);
        EXPECT_EQ(counts.size(), 1u);
        EXPECT_EQ(counts.begin()->first, c.expected);
    }
}

/// A one-cluster space that notes the pixels whose probabilities are added, in order.
class RecordingSpace : public mcmcClusterSpace {
public:
    RecordingSpace() { num_clusters = 1; }
    void Init(mcmcImageFeatures*, const Matrix<int>&, const char*) override {}
    void AddPixelProbabilities(Matrix<float>&, int row, int col, int) override
    {
        pixels.emplace_back(row, col);
    }
    void AddRunProbabilities(Matrix<float>&, int row, int first, int last) override
    {
        EXPECT_LT(first, last);
        for (int c = first; c < last; ++c) {
            pixels.emplace_back(row, c);
        }
    }
    ColumnVector<double> ClusterFeature(int) const override { return ColumnVector<double>(3); }
    int NearestCluster(const Matrix<double>&) const override { return 0; }
    int IsCloser(const Matrix<double>&, const Matrix<double>&, int) const override { return 0; }
    void MoveTowardCluster(ColumnVector<double>&, int) const override {}
    std::vector<std::pair<int, int>> pixels;
};

TEST(mcmcModelSelector, TheClusterHistogramOfADrawTakesTheLabelsPixelsInTheWindowInScanOrder)
{
    tessel::ScopedModelServices guard(tessel::RegionModelServices());
    std::mt19937 gen(77);
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    SeedRandom(77);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        const int rows = 1 + pick(12);
        const int cols = 1 + pick(12);
        // Labels 0 .. 2 in patches and single pixels; an edge plane that may reach less far.
        const Matrix<int> labels =
            MakeLabelMap(rows, cols, [&](int, int) { return pick(4) == 0 ? 0 : 1 + pick(2); });
        mcmcImageFeatures features;
        const int edge_rows = pick(3) == 0 ? 1 + pick(rows) : rows;
        const int edge_cols = pick(3) == 0 ? 1 + pick(cols) : cols;
        features.edge_strength.SetDimension(edge_rows, edge_cols);
        std::fill(features.edge_strength.data, features.edge_strength.data + edge_rows * edge_cols,
                  0.0);
        const IntBox window{pick(cols + 2) - 1, pick(cols + 2) - 1, pick(rows + 2) - 1,
                            pick(rows + 2) - 1};
        const int label = pick(3);
        std::vector<std::pair<int, int>> expected;
        for (int r = std::max(window.row0, 0); r <= std::min(window.row1, edge_rows - 1); ++r) {
            for (int c = std::max(window.col0, 0); c <= std::min(window.col1, edge_cols - 1); ++c) {
                if (label > 0 && labels[r][c] == label) {
                    expected.emplace_back(r, c);
                }
            }
        }
        RecordingSpace space;
        mcmcModelSelector s;
        s.Init(nullptr, &space, nullptr, &features, Settings(false, false));
        // Only the gaussian can be drawn, and it asks for the histogram.
        s.prior_gaussian = 1;
        s.prior_surface = 0;
        s.prior_delta = 0;
        s.prior_mixture = 0;
        Matrix<int> map = labels;
        DeleteModel(s.CreateModelForRegion(&map, label, window));
        EXPECT_EQ(space.pixels, expected);
    }
}

TEST(mcmcModelSelector, TheSurfaceGateCountsTheLabelsPixelsInTheWindowAndSumsTheirEdgesInScanOrder)
{
    // Random maps of a few labels about 400 pixels each, windows reaching past the map, edge planes
    // that may reach less far, with strengths about the busy mean: a surface is drawn exactly
    // when the label's pixels in the window number 400 or more and their edge strengths, summed
    // in scan order, average 2 at most.
    tessel::ScopedModelServices guard(tessel::RegionModelServices());
    std::mt19937 gen(2024);
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    SeedRandom(2024);
    int surfaces = 0;
    int others = 0;
    for (int trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE(trial);
        const int rows = 24 + pick(20);
        const int cols = 24 + pick(20);
        const int patch = 1 + pick(9);
        const Matrix<int> labels = MakeLabelMap(rows, cols, [&](int r, int c) {
            return pick(8) == 0 ? pick(3) : 1 + (r / patch + c / patch) % 2;
        });
        mcmcImageFeatures features;
        const int edge_rows = pick(4) == 0 ? rows - pick(4) : rows;
        const int edge_cols = pick(4) == 0 ? cols - pick(4) : cols;
        features.edge_strength.SetDimension(edge_rows, edge_cols);
        const double level = 1.85 + 0.02 * pick(10);
        for (int i = 0; i < edge_rows * edge_cols; ++i) {
            features.edge_strength.data[i] = level + 0.37 * (pick(3) - 1);
        }
        const IntBox window{pick(5) - 2, cols - 3 + pick(5), pick(5) - 2, rows - 3 + pick(5)};
        const int label = pick(6) == 0 ? 0 : 1 + pick(2);
        int n = 0;
        double edge_sum = 0;
        for (int r = std::max(window.row0, 0); r <= std::min(window.row1, edge_rows - 1); ++r) {
            for (int c = std::max(window.col0, 0); c <= std::min(window.col1, edge_cols - 1); ++c) {
                if (label > 0 && labels[r][c] == label) {
                    ++n;
                    edge_sum += features.edge_strength[r][c];
                }
            }
        }
        mcmcModelSelector s;
        s.Init(nullptr, nullptr, nullptr, &features, Settings(false, false));
        // The delta stands in for every other type: it needs no cluster space.
        s.prior_gaussian = 0;
        s.prior_mixture = 0;
        s.prior_texture = 0;
        s.prior_delta = 1e-12;
        s.prior_surface = 1;
        Matrix<int> map = labels;
        mcmcRegionModel* m = s.CreateModelForRegion(&map, label, window);
        ASSERT_NE(m, nullptr);
        const bool surface = n >= 400 && !(edge_sum / n > 2.0);
        EXPECT_EQ(m->type, surface ? 11 : 10) << n << " pixels, edge sum " << edge_sum;
        ++(surface ? surfaces : others);
        DeleteModel(m);
    }
    // Both sides of the gate came up.
    EXPECT_GT(surfaces, 20);
    EXPECT_GT(others, 20);
}

TEST(mcmcModelSelector, ADrawOfATypeTakesTwoNumbersForTheDistributionOneForTheSampleAndTheModels)
{
    tessel::ScopedModelServices guard(tessel::RegionModelServices());
    GreyRegion g(1000, 1);
    mcmcModelSelector s;
    s.Init(nullptr, &g.space, nullptr, &g.features, Settings(false, false));
    // The same draws by hand: a fresh distribution over the codes and one sample of it.
    for (unsigned seed : {2000u, 7u, 12345u}) {
        SCOPED_TRACE(seed);
        SeedRandom(seed);
        DiscretePdf expected;
        expected.Set(1, 12, 1);
        expected.SetValue(7, s.prior_gaussian);
        expected.SetValue(10, s.prior_delta);
        expected.SetValue(11, s.prior_surface);
        const int type = static_cast<int>(expected.Sample());
        SeedRandom(seed);
        mcmcRegionModel* m = s.CreateModelForRegion(&g.labels, 1, IntBox{0, 49, 0, 39});
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, type);
        EXPECT_EQ(m->label_map, &g.labels);
        EXPECT_EQ(m->cluster_space, s.ClusterSpaceOfType(type));
        EXPECT_EQ(m->col1, 49);
        DeleteModel(m);
        // The new model's own distributions take theirs as they are made.
        const int model_draws = DrawsConsumed(seed, [&] { DeleteModel(CreateModel(type)); });
        EXPECT_EQ(model_draws, 2);
        EXPECT_EQ(DrawsConsumed(
                      seed,
                      [&] {
                          DeleteModel(s.CreateModelForRegion(&g.labels, 1, IntBox{0, 49, 0, 39}));
                      }),
                  3 + model_draws);
    }
}

TEST(mcmcModelSelector, TypeWeightIsThePriorOfTheTypeForTheRegionTimesItsClusterProbability)
{
    ShareSpace main(0.5);
    ShareSpace texture(0.5);
    const double g = 0.4, m = 0.1, d = 0.2, t = 0.15, s_ = 0.15;
    const struct {
        int type;
        bool colour;
        double share;
        int pixels;
        double weight;  // before the cluster probability 0.5
    } cases[] = {
        {7, false, 0.5, 100, g},   {7, false, 0.9, 100, g + m}, {7, false, 0.149, 100, g + m},
        {7, true, 0.5, 100, 0},    {1, true, 0.5, 100, g},      {1, true, 0.851, 100, g + m},
        {1, false, 0.5, 100, 0},   {4, true, 0.5, 100, g},      {4, false, 0.5, 100, 0},
        {8, false, 0.5, 100, m},   {8, false, 0.95, 100, 0},    {2, true, 0.5, 100, m},
        {5, true, 0.1, 100, 0},    {3, false, 0.5, 100, 1.0},   {3, true, 0.9, 100, 1.0},
        {9, false, 0.5, 1700, t},  {9, false, 0.5, 1699, 0},    {9, true, 0.5, 1700, 0},
        {6, true, 0.5, 1700, t},   {6, false, 0.5, 1700, t},    {10, false, 0.5, 10, d},
        {10, true, 0.5, 10, 0},    {11, false, 0.5, 400, s_},   {11, false, 0.5, 399, 0},
        {12, true, 0.5, 400, s_},  {12, true, 0.5, 399, 0},     {12, false, 0.5, 400, 0},
        {13, false, 0.5, 10, 1.0}, {0, true, 0.5, 10, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.colour ? " colour " : " grey ")
                                        << c.share << " " << c.pixels);
        mcmcModelSelector sel;
        sel.Init(nullptr, &main, &texture, nullptr, Settings(c.colour, true));
        sel.prior_gaussian = g;
        sel.prior_mixture = m;
        sel.prior_delta = d;
        sel.prior_texture = t;
        sel.prior_surface = s_;
        WeighedModel model(c.type, c.share, c.pixels);
        EXPECT_NEAR(sel.TypeWeight(&model), c.weight * 0.5, 1e-12);
    }
    mcmcModelSelector sel;
    sel.Init(nullptr, &main, nullptr, nullptr, Settings(false, false));
    EXPECT_EQ(sel.TypeWeight(nullptr), 0);
    // Without a texture space a texture model cannot be scored.
    WeighedModel texture_model(9, 0.5, 5000);
    sel.prior_texture = 0.3;
    EXPECT_EQ(sel.TypeWeight(&texture_model), 0);
}

/// A layer over 2 x 2 cells of 20 x 20 pixels, cell k (1..4) of grey 50 k (colour runs: L* of
/// 20 k), with an intensity space centred on the four greys.
struct SelectorLayer {
    explicit SelectorLayer(bool colour, int cell_size = 20)
    {
        const int size = 2 * cell_size;
        guard = std::make_unique<tessel::ScopedModelServices>(tessel::RegionModelServices());
        auto cell = [=](int r, int c) { return 1 + 2 * (r / cell_size) + c / cell_size; };
        if (colour) {
            tessel::test::SetColors(features, size, size, [&](int r, int c) {
                return tessel::test::Luv{20 * cell(r, c), 5, -5};
            });
            colour_space.Setup(&features, {{20, 5, -5}, {40, 5, -5}, {60, 5, -5}, {80, 5, -5}});
        }
        tessel::test::SetGrey(features, size, size,
                              [&](int r, int c) { return 50.0 * cell(r, c); });
        features.is_color = colour;
        features.edge_strength.SetDimension(size, size);
        std::fill(features.edge_strength.data, features.edge_strength.data + size * size, 0.5);
        grey_space.Setup(&features, {50, 100, 150, 200});
        BuildGrid(*layer.partition, 2, 2, cell_size, cell_size);
        layer.SetImage(&features);
        selector.Init(&layer, colour ? static_cast<mcmcClusterSpace*>(&colour_space) : &grey_space,
                      nullptr, &features, Settings(colour, false));
    }

    void Give(int region, int type)
    {
        mcmcRegionModel* m = CreateModel(type);
        ASSERT_NE(m, nullptr);
        // A refit pulls each mean into the cluster of the mean the region had.
        if (auto* grey = dynamic_cast<mcmcModelIntensity*>(m)) {
            grey->mean = 50.0 * region;
        }
        layer.partition->Region(region)->model = m;
    }
    mcmcRegionModel* Model(int region) { return layer.partition->Region(region)->model; }

    std::unique_ptr<tessel::ScopedModelServices> guard;
    mcmcImageFeatures features;
    FixedIntensitySpace grey_space;
    tessel::test::FixedColorSpace colour_space;
    mcmcLayerSeg layer;
    mcmcModelSelector selector;
};

TEST(mcmcModelSelector, RefitAllModelsRefitsEachTypeAndReplacesTheModelsTheRunCannotUse)
{
    const struct {
        const char* what;
        bool colour;
        int given[4];
        // Per region: the type kept, or 0 when a new model of an allowed type replaces it.
        int kept[4];
    } cases[] = {
        {"grey types in a grey run", false, {7, 10, 11, 7}, {7, 10, 11, 7}},
        {"colour types in a grey run", false, {1, 12, 7, 10}, {0, 0, 7, 10}},
        {"colour types in a colour run", true, {1, 12, 1, 12}, {1, 12, 1, 12}},
        {"grey types in a colour run", true, {7, 10, 11, 1}, {0, 0, 0, 1}},
        {"regions without a model", false, {7, 0, 10, 0}, {7, 0, 10, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SelectorLayer s(c.colour);
        for (int i = 0; i < 4; ++i) {
            if (c.given[i] != 0) {
                s.Give(i + 1, c.given[i]);
            }
        }
        s.layer.partition->Region(1)->AddSibling(4);
        s.layer.partition->Region(4)->AddSibling(1);
        SeedRandom(2000);
        s.selector.RefitAllModels(nullptr);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i + 1);
            const mcmcRegion& r = *s.layer.partition->Region(i + 1);
            EXPECT_EQ(r.num_siblings, 0);
            ASSERT_NE(r.model, nullptr);
            EXPECT_TRUE(s.selector.TypeFitsRun(r.model->type));
            EXPECT_GT(s.selector.TypeWeight(r.model), 0);
            if (c.kept[i] != 0) {
                EXPECT_EQ(r.model->type, c.kept[i]);
            }
            // Fitted to its own 400 pixels alone (the sibling link is gone).
            EXPECT_EQ(r.model->num_pixels, 400);
            EXPECT_EQ(r.model->image, &s.features);
        }
        if (!c.colour) {
            for (int i = 0; i < 4; ++i) {
                if (auto* m = dynamic_cast<mcmcModelIntensity*>(s.Model(i + 1))) {
                    EXPECT_NEAR(m->mean, 50.0 * (i + 1), 1e-9);
                }
            }
        }
    }
}

TEST(mcmcModelSelector, RefitAllModelsOfAListLeavesTheOtherRegionsAlone)
{
    SelectorLayer s(false);
    for (int i = 1; i <= 4; ++i) {
        s.Give(i, 7);
    }
    mcmcRegionModel* untouched = s.Model(3);
    s.layer.partition->Region(3)->AddSibling(2);
    LinkList<int> list;
    list.Append(1);
    list.Append(4);
    list.Append(1);
    s.selector.RefitAllModels(&list);
    EXPECT_EQ(s.Model(3), untouched);
    EXPECT_EQ(s.Model(3)->num_pixels, 0);
    EXPECT_EQ(s.layer.partition->Region(3)->num_siblings, 1);
    EXPECT_EQ(s.Model(1)->num_pixels, 400);
    EXPECT_EQ(s.Model(4)->num_pixels, 400);
    EXPECT_NEAR(static_cast<mcmcModelIntensity*>(s.Model(4))->mean, 200, 1e-9);
}

// A model a fit has let go of holds no map: a read through the map it holds finds nothing,
// rather than the freed scratch map of the pass.
void ExpectOffTheScratchMap(mcmcRegionModel* m)
{
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->label_map, nullptr);
    Matrix<float> histogram;
    m->ClusterHistogram(histogram, 1);
    const int cells = m->cluster_histogram.rows * m->cluster_histogram.cols;
    EXPECT_EQ(std::count(m->cluster_histogram.data, m->cluster_histogram.data + cells, 0.0f),
              cells);
}

TEST(mcmcModelSelector, NoModelKeepsTheLabelMapOfAFitOnceTheFitIsDone)
{
    // Each fit paints a scratch map of its own and frees it when it returns.
    enum class Fit { All, Refit, RefitList };
    const struct {
        const char* what;
        bool colour;
        Fit fit;
        int given[4];
    } cases[] = {
        {"first fit, grey", false, Fit::All, {0, 0, 0, 0}},
        {"first fit, colour", true, Fit::All, {0, 0, 0, 0}},
        {"refit of grey types", false, Fit::Refit, {7, 10, 11, 7}},
        {"refit replacing colour types in a grey run", false, Fit::Refit, {1, 12, 7, 10}},
        {"refit of colour types", true, Fit::Refit, {1, 12, 1, 12}},
        {"refit replacing grey types in a colour run", true, Fit::Refit, {7, 10, 11, 1}},
        {"refit of a list", false, Fit::RefitList, {7, 7, 10, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SelectorLayer s(c.colour);
        for (int i = 0; i < 4; ++i) {
            if (c.given[i] != 0) {
                s.Give(i + 1, c.given[i]);
            }
        }
        s.layer.partition->Region(2)->AddSibling(3);
        s.layer.partition->Region(3)->AddSibling(2);
        SeedRandom(2000);
        LinkList<int> list;
        list.Append(4);
        list.Append(2);
        switch (c.fit) {
        case Fit::All:
            s.selector.FitAllRegions();
            break;
        case Fit::Refit:
            s.selector.RefitAllModels(nullptr);
            break;
        case Fit::RefitList:
            s.selector.RefitAllModels(&list);
            break;
        }
        for (int id = 1; id <= 4; ++id) {
            SCOPED_TRACE(id);
            ExpectOffTheScratchMap(s.Model(id));
        }
        // Scoring on the layer's map afterwards is untouched by the detaching.
        std::fill(s.layer.label_map.data, s.layer.label_map.data + 1600, 0);
        s.layer.partition->FillLabelMap(s.layer.label_map);
        const double energy = s.Model(4)->energy;
        if (c.fit != Fit::All) {
            LinkList<int> one;
            one.Append(4);
            s.selector.UpdateModelEnergies(&one);
            EXPECT_EQ(s.Model(4)->label_map, &s.layer.label_map);
            EXPECT_NEAR(s.Model(4)->energy, energy, 1e-9);
        }
    }
}

TEST(mcmcModelSelector, FitAllRegionsFitsEveryRegionTwiceAndSharesTheModelWithItsSiblings)
{
    SelectorLayer s(false);
    s.layer.partition->SetScale(9.5);
    s.layer.partition->Region(2)->AddSibling(3);
    s.layer.partition->Region(3)->AddSibling(2);
    SeedRandom(2000);
    s.selector.FitAllRegions();
    EXPECT_EQ(g_scale, 9.5);
    for (int id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        const mcmcRegion& r = *s.layer.partition->Region(id);
        ASSERT_NE(r.model, nullptr);
        EXPECT_NEAR(r.boundary_cost, 0.4 * 80 + 35, 1e-9);
    }
    // Region 3 was fitted last with its sibling 2: both carry that group's 800 pixels.
    EXPECT_EQ(s.Model(3)->num_pixels, 800);
    EXPECT_EQ(s.Model(2)->num_pixels, 800);
    EXPECT_EQ(s.Model(2)->type, s.Model(3)->type);
    EXPECT_EQ(s.Model(1)->num_pixels, 400);

    // The same sequence by hand for region 1: a drawn, fitted model, then the second fit.
    SelectorLayer by_hand(false);
    Raster<int> scratch(40, 40);
    std::fill(scratch.data, scratch.data + 1600, 0);
    by_hand.layer.partition->Region(1)->FillLabelMap(scratch, 1);
    const IntBox box = by_hand.layer.partition->Region(1)->GroupBoundingBox();
    SeedRandom(2000);
    mcmcRegionModel* m = nullptr;
    by_hand.selector.CreateModels(&scratch, 1, box, &m);
    ASSERT_NE(m, nullptr);
    m->SetInputs(&scratch, box.col0, box.col1, box.row0, box.row1,
                 by_hand.selector.ClusterSpaceOfType(m->type), nullptr);
    m->EstimateMeans(1, 1);
    m->EstimateLabel(1);
    m->EstimateCovariances(1, 1);
    m->ComputeEnergies(1, 1);
    // The region keeps a clone, a new model with distributions of its own.
    DeleteModel(m->CloneComponent(0));
    const int after_region_1 = RandomInt();
    EXPECT_EQ(m->type, s.Model(1)->type);
    EXPECT_EQ(m->energy, s.Model(1)->energy);
    DeleteModel(m);

    // Fitting region 1 alone consumes exactly those draws.
    SelectorLayer again(false);
    again.layer.partition->DeleteRegion(4);
    again.layer.partition->DeleteRegion(3);
    again.layer.partition->DeleteRegion(2);
    SeedRandom(2000);
    again.selector.FitAllRegions();
    EXPECT_EQ(RandomInt(), after_region_1);
}

// The fit clears only the box of the last region's fill where the fill's count shows it wrote
// nothing outside it: every region must be fitted as on a map cleared whole, groups and the
// whole-map surface fits of a colour run included, with the same draws.
TEST(mcmcModelSelector, FitAllRegionsFitsEachRegionAsOnAMapClearedWhole)
{
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        SelectorLayer fast(colour);
        SelectorLayer plain(colour);
        for (SelectorLayer* s : {&fast, &plain}) {
            s->layer.partition->Region(2)->AddSibling(4);
            s->layer.partition->Region(4)->AddSibling(2);
        }
        SeedRandom(2000);
        fast.selector.FitAllRegions();
        const int after_fast = RandomInt();

        mcmcLayerRegion& p = *plain.layer.partition;
        std::vector<int> ids;
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
            ids.push_back(id);
        }
        Raster<int> scratch(p.Rows(), p.Cols());
        mcmcRegionModel* m = nullptr;
        SeedRandom(2000);
        for (int id : ids) {
            mcmcRegion& region = *p.Region(id);
            std::fill(scratch.data, scratch.data + scratch.rows * scratch.cols, 0);
            const IntBox box = region.GroupBoundingBox();
            region.FillLabelMapWithSiblings(scratch, 1);
            DeleteModel(m);
            m = nullptr;
            plain.selector.CreateModels(&scratch, 1, box, &m);
            ASSERT_NE(m, nullptr);
            m->SetInputs(&scratch, box.col0, box.col1, box.row0, box.row1,
                         plain.selector.ClusterSpaceOfType(m->type), nullptr);
            m->EstimateMeans(1, 1);
            m->EstimateLabel(1);
            m->EstimateCovariances(1, 1);
            m->ComputeEnergies(1, 1);
            region.SetModel(m);
            for (int k = 0; k < region.num_siblings; ++k) {
                p.Region(region.siblings[static_cast<std::size_t>(k)])->SetModel(m);
            }
        }
        DeleteModel(m);
        EXPECT_EQ(RandomInt(), after_fast);
        for (int id : ids) {
            SCOPED_TRACE(id);
            const mcmcRegionModel* a = fast.Model(id);
            const mcmcRegionModel* b = plain.Model(id);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(a->type, b->type);
            EXPECT_EQ(a->num_pixels, b->num_pixels);
            EXPECT_EQ(a->energy, b->energy);
            EXPECT_EQ(a->data_energy, b->data_energy);
            EXPECT_EQ(a->split_weight, b->split_weight);
        }
    }
}

TEST(mcmcModelSelector, ARegionWhoseDrawnTypeIsNotBuiltKeepsItsModel)
{
    // Cells of 45 x 45 pixels, enough for a texture model, which is the only type allowed.
    SelectorLayer s(false, 45);
    s.selector.prior_gaussian = 0;
    s.selector.prior_delta = 0;
    s.selector.prior_surface = 0;
    s.selector.prior_texture = 1;
    s.Give(1, 10);
    mcmcRegionModel* before = s.Model(1);
    s.selector.FitAllRegions();
    EXPECT_EQ(s.Model(1), before);
    EXPECT_EQ(s.Model(2), nullptr);
    EXPECT_NEAR(s.layer.partition->Region(2)->boundary_cost, 0.4 * 180 + 35, 1e-9);
    mcmcRegionModel* out[1] = {before};
    Raster<int> labels(90, 90);
    std::fill(labels.data, labels.data + 90 * 90, 1);
    EXPECT_EQ(s.selector.CreateModels(&labels, 1, IntBox{0, 89, 0, 89}, out), 1);
    EXPECT_EQ(out[0], nullptr);
}

TEST(mcmcModelSelector, UpdateAndAdjustRescoreTheListedRegionsOnTheLayerMap)
{
    SelectorLayer s(false);
    SeedRandom(2000);
    for (int i = 1; i <= 4; ++i) {
        s.Give(i, 7);
    }
    s.selector.RefitAllModels(nullptr);
    const double energy = s.Model(2)->energy;
    std::fill(s.layer.label_map.data, s.layer.label_map.data + 1600, 0);
    s.layer.partition->FillLabelMap(s.layer.label_map);
    s.Model(2)->energy = 0;
    LinkList<int> list;
    list.Append(2);
    list.Append(600);
    s.selector.UpdateModelEnergies(&list);
    EXPECT_EQ(s.Model(2)->label_map, &s.layer.label_map);
    EXPECT_NEAR(s.Model(2)->energy, energy, 1e-9);

    // Nothing changed hands: nothing to do.
    PixelList none;
    s.Model(2)->label_map = nullptr;
    s.selector.AdjustRegionEnergies(&list, none, none);
    EXPECT_EQ(s.Model(2)->label_map, nullptr);
    PixelList added;
    added.Append(0, 20);
    s.layer.label_map[0][20] = 2;
    s.selector.AdjustRegionEnergies(&list, added, none);
    EXPECT_EQ(s.Model(2)->label_map, &s.layer.label_map);
}

TEST(mcmcRunSettings, DefaultsAndTheOwnedName)
{
    mcmcRunSettings s;
    EXPECT_EQ(s.step_from, 0);
    EXPECT_EQ(s.step_to, 6000);
    EXPECT_EQ(s.scale, 3.0);
    EXPECT_TRUE(s.save_seg);
    EXPECT_FALSE(s.texture_model);
    EXPECT_TRUE(s.same_size);
    EXPECT_FALSE(s.load_partition);
    EXPECT_EQ(s.Name(), nullptr);

    std::string text = "layer.dat";
    s.SetName(text.c_str());
    text[0] = 'X';
    ASSERT_NE(s.Name(), nullptr);
    EXPECT_STREQ(s.Name(), "layer.dat");
    mcmcRunSettings copy = s;
    s.SetName(nullptr);
    EXPECT_EQ(s.Name(), nullptr);
    EXPECT_STREQ(copy.Name(), "layer.dat");
    s.SetName("");
    ASSERT_NE(s.Name(), nullptr);
    EXPECT_STREQ(s.Name(), "");
}

TEST(mcmcParams, TheTenWeights)
{
    const mcmcParams p;
    const double expected[10] = {0.204, 0.324, 0.036, 0.035, 0.15, 0.03, 0.25, 0.1, 0.9, 0.1};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(p[i], expected[i]) << i;
    }
    mcmcParams copy = p;
    EXPECT_EQ(copy[3], 0.035);
}

/// The four cells of 40 x 40 pixels labelled so that the top-left one is region 4, the last a
/// pass reaches, with a lone pixel of its own beyond the centre corner between regions 1 and 2.
/// Smoothed, the pixel's two sides run along one line and region 4's walks circle on them.
Matrix<int> CirclingCells()
{
    const auto label = [](int r, int c) {
        const int lobe[2][2] = {{4, 1}, {2, 1}};
        if (r >= 20 && r <= 21 && c >= 20 && c <= 21) {
            return lobe[r - 20][c - 20];
        }
        const int cells[2][2] = {{4, 1}, {2, 3}};
        return cells[r / 20][c / 20];
    };
    return MakeLabelMap(40, 40, label);
}

}  // namespace

TEST(mcmcModelSelector, APassThatThrowsLeavesNoModelOnItsScratchMap)
{
    // Region 4's walks circle: the pass throws at region 4, after it gave the other regions
    // models fitted on its scratch map.
    const Matrix<int> map = CirclingCells();
    // A refit either fits grey batches, or draws every region anew: a colour model is of no
    // use to this grey run, and the regions are then filled one by one into a map of their own.
    const struct {
        const char* what;
        bool refit;
        bool anew;
    } cases[] = {{"fit", false, false}, {"refit", true, false}, {"refit drawing anew", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SelectorLayer s(false);
        mcmcLayerRegion& p = *s.layer.partition;
        p.ResetPools();
        ASSERT_EQ(p.BuildFromLabelMap(map, 4, -1, nullptr, true, true), 4);
        p.SmoothAllSegments();
        SeedRandom(2000);
        if (c.refit) {
            // Regions 1 to 3 in the first batch, region 4 in the next; or all drawn anew, 4 last.
            for (int i = 1; i <= 3; ++i) {
                s.Give(i, c.anew ? 1 : 7);
            }
            s.Give(4, c.anew ? 1 : 10);
            EXPECT_THROW(s.selector.RefitAllModels(nullptr), XPT_OutOfBound);
        } else {
            EXPECT_THROW(s.selector.FitAllRegions(), XPT_OutOfBound);
        }
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(i);
            ExpectOffTheScratchMap(s.Model(i));
        }
    }
}

// On a pool the regions drawn anew are walked while other threads free the spent batches; a
// walk that throws there must still throw, with every model as the walk in place leaves it.
TEST(mcmcModelSelector, AWalkOfRegionsDrawnAnewThrowingAfterBatchesLeavesWhatItLeavesInPlace)
{
    // Region 4's walks circle, and it is the last one reached.
    const Matrix<int> map = CirclingCells();
    // Per region: type, pixel count, energies by bits, whether it holds a map; then the next
    // draw.
    const auto state = [](SelectorLayer& s) {
        std::vector<double> out;
        for (int i = 1; i <= 4; ++i) {
            const mcmcRegionModel* m = s.Model(i);
            out.push_back(m != nullptr ? m->type : 0);
            out.push_back(m != nullptr ? m->num_pixels : -1);
            out.push_back(m != nullptr ? m->energy : 0);
            out.push_back(m != nullptr ? m->data_energy : 0);
            out.push_back(m != nullptr && m->label_map != nullptr ? 1 : 0);
        }
        out.push_back(RandomInt());
        return out;
    };
    std::vector<double> in_place;
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        tessel::test::PoolThreads pool(threads);
        SelectorLayer s(false);
        mcmcLayerRegion& p = *s.layer.partition;
        p.ResetPools();
        ASSERT_EQ(p.BuildFromLabelMap(map, 4, -1, nullptr, true, true), 4);
        p.SmoothAllSegments();
        // Two grey batches, spent before the walk; regions 2 and 4 hold colour models this grey
        // run replaces, and the walk throws at region 4, after it drew region 2 anew.
        s.Give(1, 7);
        s.Give(2, 1);
        s.Give(3, 10);
        s.Give(4, 1);
        SeedRandom(2000);
        EXPECT_THROW(s.selector.RefitAllModels(nullptr), XPT_OutOfBound);
        ASSERT_NE(s.Model(2), nullptr);
        EXPECT_TRUE(s.selector.TypeFitsRun(s.Model(2)->type));
        EXPECT_EQ(s.Model(4)->type, 1);
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(i);
            ExpectOffTheScratchMap(s.Model(i));
        }
        const std::vector<double> now = state(s);
        if (threads == 1) {
            in_place = now;
        } else {
            ASSERT_EQ(now.size(), in_place.size());
            EXPECT_EQ(std::memcmp(now.data(), in_place.data(), now.size() * sizeof(double)), 0);
        }
    }
}
