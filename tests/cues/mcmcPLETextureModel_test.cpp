/*
 * Trains texture models on small synthetic images, in grey and in colour, and checks what
 * training, synthesis and energy maps leave behind: potentials, files, pictures and recorded
 * progress events. Data runs from image features and a label matrix through Init and Learn into
 * Synthesize or EnergyMap. Potential files and pictures use relative names, so the tests that
 * write them start with a ScopedWorkFolder. The response folder, the random stream and the active
 * progress control are shared beyond one model, so tests put the folder back to its default, seed
 * before synthesis and bind the recorder to a scope.
 */
#include "cues/PPMFile.h"
#include "cues/mcmcPLETextureModel.h"
#include "numeric/zelt_Rand.h"
#include "platform/ProgressCtrl.h"
#include "tests/support/TextureFixtures.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tessel::RecordingProgressCtrl;
using tessel::test::GreyTextureFeatures;
using tessel::test::HalvesLabels;
using tessel::test::ScopedWorkFolder;
using Event = RecordingProgressCtrl::Event;
using Kind = RecordingProgressCtrl::Kind;

constexpr Event kShow{Kind::Show, 1, 0};
// Hiding is recorded under the Show kind too; only the first value, 0 instead of 1, tells it from
// showing.
constexpr Event kHide{Kind::Show, 0, 0};

/// A grey model on a small stripes | noise image, region 1 (the noise) prepared.
struct GreyModel {
    GreyModel(int rows = 24, int cols = 32)
        : features(GreyTextureFeatures(rows, cols))
        , labels(HalvesLabels(rows, cols))
    {
        // Learning region 1 relies on these histograms. A test that learns region 0 on the same
        // model has to compute that region's histograms first.
        features->ComputeRegionHistograms(labels, 1);
        model.Init(features.get(), &labels, nullptr, rows, cols);
    }
    // The model is given pointers to the features and the labels, so both are declared before it:
    // they are built first and destroyed last.
    std::unique_ptr<mcmcImageFeatures> features;
    Matrix<int> labels;
    mcmcPLEGrayTexture model;
};

// Flattens the potentials of all filters into one list so that a single comparison covers
// everything. The range start and bin width are included, because equal bins laid over a different
// range would be different potentials.
std::vector<double> Potentials(const mcmcPLE& ple)
{
    std::vector<double> v;
    for (int j = 0; j < ple.filter_count; ++j) {
        const mcmcHistogram& p = ple.potentials.Data(j, 0);
        v.insert(v.end(), p.bins, p.bins + p.count);
        v.push_back(p.below);
        v.push_back(p.above);
        v.push_back(p.x_min);
        v.push_back(p.d);
    }
    return v;
}

TEST(mcmcPLETextureModel, StepScheduleByIteration)
{
    // The cases sit on both sides of each change: iteration 19 still gets 0.5 and 20 gets 0.4,
    // then 99 and 100, then 199 and 200. After that the step stays at 0.2.
    const struct {
        int i;
        double step;
    } cases[] = {{0, 0.5},   {19, 0.5},  {20, 0.4},  {99, 0.4},
                 {100, 0.3}, {199, 0.3}, {200, 0.2}, {5000, 0.2}};
    for (const auto& c : cases) {
        EXPECT_EQ(mcmcPLETextureModel::StepSize(c.i), c.step) << c.i;
    }
}

TEST(mcmcPLETextureModel, ResponseFolderIsASettingDefaultingToTheTemporaryFolder)
{
    const std::string temp = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(tessel::ResponseFolder(), temp);
    EXPECT_EQ(tessel::ResponseFilePath(3), (std::filesystem::path(temp) / "3.rsp").string());
    tessel::SetResponseFolder("/some/folder");
    EXPECT_EQ(tessel::ResponseFilePath(0), "/some/folder/0.rsp");
    // An empty name selects the default again. The setting outlives the test, so leaving
    // "/some/folder" in place would send other tests' response files there.
    tessel::SetResponseFolder("");
    EXPECT_EQ(tessel::ResponseFolder(), temp);
}

TEST(mcmcPLEGrayTexture, LearnReportsProgressAndWritesThePotentialFile)
{
    ScopedWorkFolder work;
    GreyModel g;
    RecordingProgressCtrl progress;
    tessel::ScopedProgressCtrl scope(&progress);
    g.model.Learn(3, true, 1);
    // The range comes first, then a position for iterations 0 to 2, with a Show after each of
    // these calls. The upper bound 3 is never reported as a position; the run ends by hiding the
    // control.
    const std::vector<Event> expected = {{Kind::Range, 0, 3},
                                         kShow,
                                         {Kind::Pos, 0, 0},
                                         kShow,
                                         {Kind::Pos, 1, 0},
                                         kShow,
                                         {Kind::Pos, 2, 0},
                                         kShow,
                                         kHide};
    EXPECT_EQ(progress.events, expected);
    ASSERT_TRUE(std::filesystem::exists("a_1.bta"));
    // The potentials in use equal what the file gives back.
    GreyModel other;
    // ReadParams accepts only potentials of the size the model already has, so the candidates are
    // prepared before the file is read.
    other.model.PrepareCandidates();
    ASSERT_TRUE(other.model.ReadParams("a_1.bta"));
    // The file holds 14 decimals, which in general does not preserve a double exactly. Exact
    // equality therefore needs Learn to leave the model with the values as the file states them,
    // not with the unrounded result of its last update.
    EXPECT_EQ(Potentials(g.model.ple), Potentials(other.model.ple));
    // With 0 iterations: no table, no range, a hidden control, the potentials of the file.
    progress.events.clear();
    // The recorder is still in scope, which is why its list was cleared: the nine events of the
    // first run would otherwise precede the single hide.
    other.model.Learn(0, true, 1);
    EXPECT_EQ(progress.events, std::vector<Event>{kHide});
    EXPECT_EQ(Potentials(g.model.ple), Potentials(other.model.ple));
    // This model has only loaded potentials so far, so an unfilled table shows that zero
    // iterations skip the costly fill.
    EXPECT_FALSE(other.model.ple.tables[0].IsFilled());
}

TEST(mcmcPLEGrayTexture, PotentialFileLayout)
{
    ScopedWorkFolder work;
    GreyModel g;
    g.model.PrepareCandidates();
    ASSERT_TRUE(g.model.WriteParams("p.bta"));
    std::FILE* f = std::fopen("p.bta", "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        lines.push_back(line);
    }
    std::fclose(f);
    // Filter 0 comes first: its bin count, the start of its range, the bin width and then an
    // outside mass, still at its starting value of 90 as nothing was learned. fgets keeps the
    // newline, so the expected strings carry it.
    ASSERT_EQ(lines.front(), "37\n");
    EXPECT_EQ(lines[1], "35.00000000000000\n");
    EXPECT_EQ(lines[2], "6.00000000000000\n");
    EXPECT_EQ(lines[3], "90.00000000000000\n");
    EXPECT_EQ(lines.back(), "-----------------------\n");
    EXPECT_FALSE(g.model.WriteParams(nullptr));
    EXPECT_FALSE(g.model.ReadParams("missing.bta"));
}

TEST(mcmcPLEGrayTexture, LearnedPotentialsStayInMemoryWhenTheFileCannotBeWritten)
{
    ScopedWorkFolder work;
    // A stale potential file of the region that cannot be replaced.
    GreyModel stale;
    stale.model.PrepareCandidates();
    ASSERT_TRUE(stale.model.WriteParams("stale.bta"));
    // A directory under the name of the potential file makes opening that name for writing fail,
    // whatever permissions the user running the test has.
    std::filesystem::create_directory("a_1.bta");
    GreyModel g;
    g.model.Learn(2, true, 1);
    const std::vector<double> learned = Potentials(g.model.ple);
    // Two iterations must have moved the potentials away from their start; otherwise the equality
    // below could hold without any learning.
    EXPECT_NE(learned, Potentials(stale.model.ple));
    // The same run with a writable file reads back exactly these values.
    std::filesystem::remove("a_1.bta");
    GreyModel h;
    h.model.Learn(2, true, 1);
    // No seed is set before either run, so this also requires learning to be repeatable without
    // one.
    EXPECT_EQ(learned, Potentials(h.model.ple));
}

TEST(mcmcPLEGrayTexture, ReadParamsRefusesPotentialsOfAnotherSize)
{
    ScopedWorkFolder work;
    GreyModel g;
    g.model.PrepareCandidates();
    const std::vector<double> before = Potentials(g.model.ple);
    // The first text is complete for a histogram of 3 bins: the count, four range and mass values
    // and three bins. It is refused because the model has 37. The second has the right count but
    // stops after one bin of 37.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"short_count.bta", "3\n1\n1\n1\n1\n1\n1\n1\n"},
        {"truncated.bta", "37\n35\n6\n90\n90\n1\n"},
        {"garbage.bta", "abc\n"},
        {"empty.bta", ""},
    };
    for (const auto& c : cases) {
        std::FILE* f = std::fopen(c.name, "w");
        std::fputs(c.text, f);
        std::fclose(f);
        EXPECT_FALSE(g.model.ReadParams(c.name)) << c.name;
        // A refused file must change nothing, even when some values were read before the fault
        // appeared. All cases share one model, so a partial update would also show in the cases
        // after it.
        EXPECT_EQ(Potentials(g.model.ple), before) << c.name;
    }
}

TEST(mcmcPLEGrayTexture, TablesAreReusedForTheSameImageAndRefilledForAnother)
{
    ScopedWorkFolder work;
    GreyModel g;
    g.model.Learn(1, true, 1);
    // The address of a cell stands for the identity of the table's storage: a reallocated table
    // would normally move.
    const std::int8_t* first = g.model.ple.tables[4].Cell(0, 0);
    g.features->ComputeRegionHistograms(g.labels, 0);
    g.model.Learn(1, false, 0);
    EXPECT_EQ(g.model.ple.tables[4].Cell(0, 0), first);
    // Another image: tables kept without a fill would hold the old bins.
    Raster<unsigned char> other(24, 32);
    for (int i = 0; i < 24 * 32; ++i) {
        // The values run from 40 to 239, inside the range of the grey levels, and follow a
        // different pattern from the fixture's picture.
        other.data[i] = static_cast<unsigned char>(40 + (i * 53) % 200);
    }
    g.model.SetImage(other);
    g.model.Learn(1, false, 0);
    // Tables cover only pixels at least one border away from the edge. Table cell (j, k) is
    // therefore image pixel (b + j, b + k), and the window measures 24 - 2b by 32 - 2b.
    const int b = g.features->border;
    mcmcPLE& ple = g.model.ple;
    for (int j = 0; j < 24 - 2 * b; ++j) {
        for (int k = 0; k < 32 - 2 * b; ++k) {
            ple.ComputeLevelEnergies(b + j, b + k);
            for (int l = 0; l < ple.LevelCount(); ++l) {
                // The direct energy is computed from the image now in the bank, so tables filled
                // for the earlier picture would disagree with it.
                ASSERT_EQ(ple.level_energies.Data(l, 0), ple.TableEnergy(j, k, l));
            }
        }
    }
}

TEST(mcmcPLEGrayTexture, SynthesisProgressAndPicture)
{
    ScopedWorkFolder work;
    GreyModel g;
    g.model.Learn(2, true, 1);
    RecordingProgressCtrl progress;
    tessel::ScopedProgressCtrl scope(&progress);
    SeedRandom(2000);
    Raster<unsigned char> out(6, 5);
    g.model.Synthesize(out, 1);
    std::vector<Event> expected = {{Kind::Range, 0, 30}, kShow};
    for (int s = 0; s < 30; ++s) {
        expected.push_back({Kind::Pos, s, 0});
        expected.push_back(kShow);
    }
    expected.push_back(kHide);
    EXPECT_EQ(progress.events, expected);
    // Every pixel is a level; the last sweep's picture, margin included, is in "aa.ppm".
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(g.model.IsValid(out.data[i]));
        // Levels start at 35 and lie 6 apart, so 35, 41 and 47 are possible values and 40 is not.
        EXPECT_EQ((out.data[i] - 35) % 6, 0);
    }
    Raster<unsigned char> saved;
    ASSERT_TRUE(ReadPPMGray(saved, "aa.ppm"));
    // The saved picture has a margin of 10 on each side: 6 + 20 rows and 5 + 20 columns. Output
    // pixel (0, 0) is therefore found at (10, 10).
    ASSERT_EQ(saved.rows, 26);
    ASSERT_EQ(saved.cols, 25);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 5; ++c) {
            EXPECT_EQ(saved.Data(r + 10, c + 10), out.Data(r, c));
        }
    }
    // The banks hold the synthesised picture until the caller puts the image back.
    EXPECT_EQ(g.features->gray_bank.input.rows, 26);
}

TEST(mcmcPLEGrayTexture, SynthesisIsPinnedBySeed)
{
    ScopedWorkFolder work;
    GreyModel g;
    g.model.Learn(2, true, 1);
    std::vector<int> runs[2];
    int next[2];
    for (int run = 0; run < 2; ++run) {
        SeedRandom(2000);
        Raster<unsigned char> out(4, 4);
        g.model.Synthesize(out, run == 0 ? 1 : 1);
        runs[run].assign(out.data, out.data + 16);
        // One more draw compares the position in the random stream, so two runs that give the same
        // picture but use a different number of draws still fail. The second run also starts with
        // the first one's picture in the banks, which must not influence it.
        next[run] = RandomInt();
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(next[0], next[1]);
    // From the uniform start too.
    SeedRandom(7);
    Raster<unsigned char> a(4, 4);
    // A start argument of -1 selects the uniform start, while 1 above names the learned region.
    g.model.Synthesize(a, -1);
    SeedRandom(7);
    Raster<unsigned char> b(4, 4);
    g.model.Synthesize(b, -1);
    EXPECT_TRUE(std::equal(a.data, a.data + 16, b.data));
}

TEST(mcmcPLEGrayTexture, EnergyMapIsANegativeLogProbability)
{
    ScopedWorkFolder work;
    GreyModel g;
    g.model.Learn(2, true, 1);
    RecordingProgressCtrl progress;
    tessel::ScopedProgressCtrl scope(&progress);
    Matrix<double> map;
    // Taken before the map is computed, to show at the end that the image came back unchanged.
    const Matrix<double> image = g.features->gray_bank.input;
    g.model.EnergyMap(map);
    ASSERT_EQ(map.rows, 24);
    ASSERT_EQ(map.cols, 32);
    // Range, then a position per pixel, then the control hidden.
    ASSERT_EQ(progress.events.size(), 2u + 2u * 24 * 32 + 1u);
    EXPECT_EQ(progress.events[0], (Event{Kind::Range, 10, 34}));
    EXPECT_EQ(progress.events[2], (Event{Kind::Pos, 10, 0}));
    EXPECT_EQ(progress.events[2 + 2 * 32], (Event{Kind::Pos, 11, 0}));
    EXPECT_EQ(progress.events.back(), kHide);
    // exp(-map) summed over the candidates of a pixel is 1: check one pixel by hand.
    g.features->PadAll(10, 10);
    g.features->ComputeResponsesAll();
    mcmcPLE& ple = g.model.ple;
    const int r = 12;
    const int c = 20;
    ple.ComputeLevelEnergies(r + 10, c + 10);
    double total = 0;
    const double own = g.features->intensity.Data(r, c);
    for (int l = 0; l < ple.LevelCount(); ++l) {
        // Each term is exp(-(E_l - E_own)), so log(total) equals E_own + log(sum of exp(-E_l)),
        // the negative log probability of the pixel's own level. The cast rounds down to a level:
        // a grey of 86 gives 51 / 6 = 8.5, hence level 8.
        total += std::exp(-(ple.level_energies.Data(l, 0) -
                            ple.level_energies.Data(static_cast<int>((own - 35) / 6), 0)));
    }
    EXPECT_NEAR(map.Data(r, c), std::log(total), 1e-9);
    g.features->CropAll(10, 10);
    g.features->ComputeResponsesAll();
    for (int i = 0; i < 24 * 32; ++i) {
        // The pixel's own level adds exp(0) = 1 to the sum, so its logarithm cannot fall below 0.
        EXPECT_GE(map.data[i], 0.0);
        EXPECT_EQ(g.features->gray_bank.input.data[i], image.data[i]);
    }
}

/// A small colour image: a reddish half and a bluish half with some texture.
std::unique_ptr<mcmcImageFeatures> ColorFeatures(int rows, int cols)
{
    ColorRaster<unsigned char> image;
    tessel::test::FillColorImage(image, rows, cols, [cols](int r, int c) {
        // t stays within 0 to 39, so the largest channel value is 180 + 39 = 219 and no channel
        // overflows a byte.
        const int t = (r * 31 + c * 17) % 40;
        return c < cols / 2 ? tessel::test::Rgb{180 + t, 60 + t, 50}
                            : tessel::test::Rgb{40, 70 + t, 170 + t};
    });
    auto f = std::make_unique<mcmcImageFeatures>();
    f->Build(image, true);
    f->BuildGrayFilters();
    return f;
}

TEST(mcmcPLEColorTexture, CandidatesTablesAndResponseFile)
{
    ScopedWorkFolder work;
    tessel::SetResponseFolder(work.Root().string());
    auto features = ColorFeatures(16, 16);
    const Matrix<int> labels = HalvesLabels(16, 16);
    features->ComputeRegionHistograms(labels, 0);
    mcmcPLEColorTexture model;
    model.Init(features.get(), &labels, nullptr, 100, 100);
    RecordingProgressCtrl progress;
    tessel::ScopedProgressCtrl scope(&progress);
    model.Learn(2, true, 0);
    // Put back before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // skip the reset.
    tessel::SetResponseFolder("");
    ASSERT_GT(model.candidate_count, 0);
    for (int k = 0; k < model.candidate_count; ++k) {
        ASSERT_TRUE(
            model.IsValid(model.candidate_x[k], model.candidate_y[k], model.candidate_z[k]));
    }
    EXPECT_TRUE(std::filesystem::exists(work.Root() / "0.rsp"));
    EXPECT_TRUE(std::filesystem::exists("a_0.bta"));
    const std::vector<Event> expected = {
        {Kind::Range, 0, 2}, kShow, {Kind::Pos, 0, 0}, kShow, {Kind::Pos, 1, 0}, kShow, kHide};
    EXPECT_EQ(progress.events, expected);
    // Every member's table energies equal its direct energies.
    const int b = features->border;
    for (mcmcPLE& member : model.ple) {
        member.ComputeLevelEnergies(b + 2, b + 3);
        for (int l = 0; l < member.LevelCount(); ++l) {
            EXPECT_EQ(member.level_energies.Data(l, 0), member.TableEnergy(2, 3, l));
        }
    }
    // The potential file holds six members with five separators; it reads back.
    mcmcPLEColorTexture again;
    again.Init(features.get(), &labels, nullptr, 16, 16);
    // The six members need their sizes before the file can be checked against them.
    again.PrepareCandidates();
    EXPECT_TRUE(again.ReadParams("a_0.bta"));
    for (int m = 0; m < 6; ++m) {
        EXPECT_EQ(Potentials(again.ple[m]), Potentials(model.ple[m]));
    }
    // Loading the response file just written gives the same tables back.
    tessel::SetResponseFolder(work.Root().string());
    // This model never learned, so the tables compared below can only come from the response file.
    // The potentials already agree, so a difference in energy would point to the table bytes.
    EXPECT_TRUE(again.LoadResponses(0));
    tessel::SetResponseFolder("");
    EXPECT_EQ(again.loaded_response, 0);
    for (int l = 0; l < again.ple[0].LevelCount(); ++l) {
        EXPECT_EQ(again.ple[0].TableEnergy(1, 1, l), model.ple[0].TableEnergy(1, 1, l));
    }
}

TEST(mcmcPLEColorTexture, SynthesisAndEnergyMap)
{
    ScopedWorkFolder work;
    tessel::SetResponseFolder(work.Root().string());
    auto features = ColorFeatures(16, 16);
    const Matrix<int> labels = HalvesLabels(16, 16);
    features->ComputeRegionHistograms(labels, 1);
    mcmcPLEColorTexture model;
    model.Init(features.get(), &labels, nullptr, 16, 16);
    model.Learn(1, true, 1);
    tessel::SetResponseFolder("");
    SeedRandom(2000);
    ColorRaster<unsigned char> out;
    out.SetSize(3, 4);
    model.Synthesize(out, 1);
    ColorRaster<unsigned char> saved;
    ASSERT_TRUE(ReadPPM(saved, "aa.ppm"));
    EXPECT_EQ(saved.rows, 23);
    EXPECT_EQ(saved.cols, 24);
    EXPECT_EQ(saved.R.Data(10, 10), out.R.Data(0, 0));
    // Synthesis leaves its own 23 by 24 picture in the banks. The original has to be set again, or
    // the map would not describe the 16 by 16 image.
    model.SetImage(features->color_raster);
    Matrix<double> map;
    model.EnergyMap(map);
    ASSERT_EQ(map.rows, 16);
    ASSERT_EQ(map.cols, 16);
    for (int i = 0; i < 256; ++i) {
        EXPECT_TRUE(std::isfinite(map.data[i]));
    }
}

}  // namespace
