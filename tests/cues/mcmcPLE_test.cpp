/*
 * Checks the pseudo-likelihood core on a filter bank: its starting potentials, its per-pixel
 * energies, its update step and the tables of binned responses that speed it up. The bank's
 * histograms feed Init, FillTables then bins the responses that would follow from setting a pixel
 * to each level, and energies are looked up from those bytes. The direct computation serves as the
 * reference, and table energies must equal it exactly. Later tests write the tables to a response
 * file, read them back, feed in damaged files and check when tables no longer belong to the
 * current image.
 */
#include "cues/mcmcPLE.h"
#include "platform/File.h"
#include "tests/support/TextureFixtures.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tessel::test::GreyTextureFeatures;
using tessel::test::ScopedWorkFolder;

/// A PLE on the fixture's grey bank with histograms of one half, tables over the window.
struct PleFixture {
    // Region histograms come first because Init takes its observed histograms from the bank, and
    // FillTables needs the levels that Init sets up. The window bounds are inclusive: rows b to
    // rows - b - 1 are the ones where the filters fit, which makes rows - 2b table rows.
    explicit PleFixture(int rows = 40, int cols = 48)
        : features(GreyTextureFeatures(rows, cols))
    {
        features->ComputeRegionHistograms(tessel::test::HalvesLabels(rows, cols), 1);
        ple.Init(&features->gray_bank, true, rows, cols);
        b = features->border;
        r1 = rows - b - 1;
        c1 = cols - b - 1;
        ple.FillTables(b, r1, b, c1);
    }
    // Init keeps working on a bank inside this object, so it is declared before the PLE and
    // destroyed after it.
    std::unique_ptr<mcmcImageFeatures> features;
    mcmcPLE ple;
    int b = 0;
    int r1 = 0;
    int c1 = 0;
};

/// Potentials moved off their start so that every bin and both masses differ.
void ScramblePotentials(mcmcPLE& ple)
{
    for (int j = 0; j < ple.filter_count; ++j) {
        mcmcHistogram& p = ple.potentials.Data(j, 0);
        for (int k = 0; k < p.count; ++k) {
            // Bins stay below 3.1 while the masses start at 11 and 13, so within a filter a byte
            // sent to the wrong side of the range changes the energy.
            p.bins[k] = std::sin(0.7 * k + j) * 3.0 + 0.01 * j;
        }
        p.below = 11.0 + j;
        p.above = 13.0 + j;
    }
    // Potentials written directly have to be announced, so that whatever the PLE derives from them
    // follows before energies are asked for.
    ple.PotentialsChanged();
}

TEST(mcmcPLE, InitStartsFromTheObservedHistogramsAndFixedMasses)
{
    PleFixture fx;
    const mcmcPLE& ple = fx.ple;
    ASSERT_EQ(ple.filter_count, 8);
    for (int j = 0; j < ple.filter_count; ++j) {
        const mcmcHistogram& o = ple.observed_histograms.Data(j, 0);
        const mcmcHistogram& p = ple.potentials.Data(j, 0);
        EXPECT_EQ(p.below, 90.0);
        EXPECT_EQ(p.above, 90.0);
        for (int k = 0; k < p.count; ++k) {
            // Bins that are practically empty get a fixed cost of 20, which keeps log(0) out.
            // Otherwise only filter 0 starts from its histogram: a share of 0.25 costs -log(0.25),
            // about 1.39, whereas the other filters start at a flat 1.
            if (o.bins[k] < 1e-10) {
                EXPECT_EQ(p.bins[k], 20.0) << j << " " << k;
            } else {
                EXPECT_EQ(p.bins[k], j == 0 ? -std::log(o.bins[k]) : 1.0) << j << " " << k;
            }
        }
    }
    // The levels are filter 0's range: [35, 255] in bins of 6.
    EXPECT_EQ(ple.level_min, 35.0);
    EXPECT_EQ(ple.level_step, 6.0);
    // The range is 220 wide, and 220 / 6 = 36.7 is rounded up to 37 bins. Level 36, the last,
    // stands for the value 251.
    EXPECT_EQ(ple.LevelCount(), 37);
    EXPECT_EQ(ple.level_energies.Data(0, 0), 1000.0);
}

TEST(mcmcPLE, TableEnergiesEqualDirectEnergies)
{
    PleFixture fx;
    ScramblePotentials(fx.ple);
    mcmcPLE& ple = fx.ple;
    // Both computations write to level_energies, so the direct values are copied out before the
    // table version overwrites them.
    std::vector<double> direct(static_cast<std::size_t>(ple.LevelCount()));
    for (int j = 0; j <= fx.r1 - fx.b; ++j) {
        for (int k = 0; k <= fx.c1 - fx.b; ++k) {
            // The direct call takes image coordinates, the table call takes coordinates relative
            // to the window; both name the same pixel.
            ple.ComputeLevelEnergies(fx.b + j, fx.b + k);
            for (int l = 0; l < ple.LevelCount(); ++l) {
                direct[l] = ple.level_energies.Data(l, 0);
            }
            ple.ComputeLevelEnergiesFromTable(j, k);
            for (int l = 0; l < ple.LevelCount(); ++l) {
                ASSERT_EQ(direct[l], ple.level_energies.Data(l, 0)) << j << " " << k << " " << l;
                ASSERT_EQ(direct[l], ple.TableEnergy(j, k, l));
            }
        }
    }
}

TEST(mcmcPLE, TableBytesAreTheBinsOfTheChangedResponses)
{
    // A literal oracle: change the pixel in a copy of the bank, refilter, and bin.
    PleFixture fx(24, 24);
    mcmcFilterBank& bank = fx.features->gray_bank;
    // The row and column offsets differ, so a table with its indices swapped would be caught.
    const int r = fx.b + 3;
    const int c = fx.b + 5;
    for (const int l : {0, 7, 36}) {
        // Levels 0, 7 and 36 set the pixel to 35, 77 and 251: both ends of the range and one value
        // in between.
        const double x = l * fx.ple.level_step + fx.ple.level_min;
        mcmcFilterBank copy;
        copy.Init(bank.input, bank.num_filters);
        for (int f = 0; f < bank.num_filters; ++f) {
            copy.SetFilter(bank.kernels[f], f, nullptr, nullptr);
        }
        copy.input.Data(r, c) = x;
        copy.ComputeResponses();
        for (int f = 0; f < bank.num_filters; ++f) {
            const mcmcPLETable& t = fx.ple.tables[f];
            const std::int8_t* bytes = t.Buffer(r - fx.b, c - fx.b, l);
            std::vector<int> expected;
            // The bank's own traversal fixes the order of the bytes in a buffer. Only the
            // positions are taken from it; the values come from the refiltered copy.
            bank.ForEachAffectedResponse(f, r, c, [&](int qr, int qc, double) {
                expected.push_back(tessel::BinByte(copy.responses[f].Data(qr, qc), bank.hist_min[f],
                                                   bank.bin_width[f]));
            });
            ASSERT_EQ(static_cast<int>(expected.size()), t.BufferSize());
            for (int e = 0; e < t.BufferSize(); ++e) {
                // Refiltering sums in another order: allow a bin edge to fall either way.
                EXPECT_LE(std::abs(bytes[e] - expected[e]), 1) << f << " " << e;
            }
        }
    }
}

TEST(mcmcPLE, BinBytesAreClampedNotWrapped)
{
    // Bins are rounded down, not toward zero: -0.5 falls in bin -1 and 5.99 in bin 0. The limits
    // are those of a signed byte, so 762 / 6 = 127 just fits and 1e9 is held at 127. NaN is
    // counted as above the range.
    const struct {
        double v;
        int byte;
    } cases[] = {{0.0, 0},   {-0.5, -1},     {5.99, 0},    {6.0, 1},           {762.0, 127},
                 {1e9, 127}, {-768.0, -128}, {-1e9, -128}, {std::nan(""), 127}};
    for (const auto& c : cases) {
        EXPECT_EQ(tessel::BinByte(c.v, 0.0, 6.0), c.byte) << c.v;
    }
    // Just below the range gives -1, which is 0xFF when the byte is viewed as unsigned.
    EXPECT_EQ(static_cast<std::uint8_t>(tessel::BinByte(-0.5, 0.0, 6.0)), 0xFF);
}

TEST(mcmcPLE, ResponsesOutsideTheRangeCostTheOutsideMasses)
{
    // Ranges taken from the responses themselves: changing a pixel pushes the Laplacian
    // response beyond them, so bytes below and above the range occur.
    Matrix<double> image(12, 12);
    for (int i = 0; i < 144; ++i) {
        image.data[i] = 60 + (i * 37) % 90;
    }
    mcmcFilterBank bank;
    bank.Init(image, 2);
    // The 1 by 1 kernel returns the pixel itself, so setting level l always lands in bin l of
    // filter 0.
    bank.SetFilter(tessel::test::MakeMatrix(1, 1, {1}), 0, nullptr, nullptr);
    bank.SetFilter(tessel::test::MakeMatrix(3, 3, {0, 1, 0, 1, -4, 1, 0, 1, 0}), 1, nullptr,
                   nullptr);
    bank.ComputeResponses();
    bank.ComputeHistograms(1, false);
    mcmcPLE ple;
    ple.Init(&bank, true, 12, 12);
    ple.FillTables(1, 10, 1, 10);
    ScramblePotentials(ple);
    const mcmcHistogram& p1 = ple.potentials.Data(1, 0);
    int below = 0;
    int above = 0;
    for (int j = 0; j < 10; ++j) {
        for (int k = 0; k < 10; ++k) {
            ple.ComputeLevelEnergies(1 + j, 1 + k);
            for (int l = 0; l < ple.LevelCount(); ++l) {
                ASSERT_EQ(ple.level_energies.Data(l, 0), ple.TableEnergy(j, k, l));
                const std::int8_t* bytes = ple.tables[1].Buffer(j, k, l);
                double expected = ple.potentials.Data(0, 0).bins[l];  // D: the level itself
                // Five responses of the Laplacian contain the pixel: its own, with weight -4, and
                // those of its four neighbours, with weight 1. Raising the pixel by 10 lowers the
                // first by 40 and raises the others by 10.
                for (int e = 0; e < 5; ++e) {
                    below += bytes[e] < 0;
                    above += bytes[e] >= p1.count;
                    expected += bytes[e] < 0 ? p1.below
                                             : (bytes[e] < p1.count ? p1.bins[bytes[e]] : p1.above);
                }
                ASSERT_EQ(ple.TableEnergy(j, k, l), expected);
            }
        }
    }
    // Without bytes on both sides of the range the comparison above would never reach the two
    // masses, so their occurrence is checked as well.
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
}

TEST(mcmcPLE, UpdatePotentialsConvergenceTable)
{
    // Two filters, one bin each moved by the given L1 share; 0.07 exactly is not converged.
    const struct {
        double diff0;
        double diff1;
        bool converged;
    } cases[] = {{0.0, 0.0, true},
                 {0.069, 0.0, true},
                 {0.07, 0.0, false},
                 {0.0, 0.07, false},
                 {0.2, 0.0, false}};
    for (const auto& tc : cases) {
        PleFixture fx(24, 24);
        mcmcPLE& ple = fx.ple;
        std::vector<std::vector<double>> before;
        for (int j = 0; j < ple.filter_count; ++j) {
            mcmcHistogram& model = ple.model_histograms.Data(j, 0);
            // Starting with model equal to observed gives all filters a difference of zero; only
            // filters 0 and 1 are then changed.
            model = ple.observed_histograms.Data(j, 0);
            before.emplace_back(ple.potentials.Data(j, 0).bins,
                                ple.potentials.Data(j, 0).bins + model.count);
        }
        // Move mass between two bins: L1 = 2 * (d / 2).
        for (int j = 0; j < 2; ++j) {
            const double d = j == 0 ? tc.diff0 : tc.diff1;
            mcmcHistogram& model = ple.model_histograms.Data(j, 0);
            mcmcHistogram& observed = ple.observed_histograms.Data(j, 0);
            for (int k = 0; k < model.count; ++k) {
                model.bins[k] = observed.bins[k] = 0.0;
            }
            model.below = model.above = observed.below = observed.above = 0.0;
            observed.bins[0] = 0.5;
            observed.bins[1] = 0.5;
            // For d = 0.2 the model holds 0.6 and 0.4 against an observed 0.5 and 0.5, an L1
            // distance of 0.2.
            model.bins[0] = 0.5 + d / 2;
            model.bins[1] = 0.5 - d / 2;
        }
        EXPECT_EQ(ple.UpdatePotentials(0.5), tc.converged) << tc.diff0 << " " << tc.diff1;
        if (tc.diff0 == 0.0 && tc.diff1 == 0.0) {
            for (int j = 2; j < ple.filter_count; ++j) {
                for (int k = 0; k < ple.potentials.Data(j, 0).count; ++k) {
                    // A bin whose model and observed shares agree has nothing to correct, so its
                    // potential stays exactly as it was.
                    EXPECT_EQ(ple.potentials.Data(j, 0).bins[k], before[j][k]);
                }
            }
        } else {
            // A bin moves by the step times model minus observed: with d = 0.2 that is 0.5 * 0.1 =
            // 0.05 upward, making an overused bin more costly. The 0.069 case comes through here
            // too, so the update is applied even when the result is converged.
            EXPECT_DOUBLE_EQ(ple.potentials.Data(0, 0).bins[0], before[0][0] + 0.5 * tc.diff0 / 2);
        }
        // The outside masses are not learned and keep their starting value.
        EXPECT_EQ(ple.potentials.Data(0, 0).below, 90.0);
    }
}

TEST(mcmcPLE, SweepCountsInRangeBytesOnly)
{
    PleFixture fx;
    mcmcPLE& ple = fx.ple;
    ple.ClearSweepHistograms();
    // The first argument is the weight to add, and a weight of zero or less adds nothing. The
    // value 1000 would be level 160 of 37, so it is ignored instead of indexing past the table.
    ple.AddToSweep(0.0, 35.0, 0, 0);
    ple.AddToSweep(-1.0, 35.0, 0, 0);
    ple.AddToSweep(2.5, 1000.0, 0, 0);  // no such level
    for (int j = 0; j < ple.filter_count; ++j) {
        const mcmcHistogram& s = ple.sweep_histograms.Data(j, 0);
        for (int k = 0; k < s.count; ++k) {
            ASSERT_EQ(s.bins[k], 0.0);
        }
    }
    const int level = 20;
    // The value is 156, and (156 - 35) / 6 = 20.2 rounds down to level 20, so a grey need not sit
    // exactly on a level.
    ple.AddToSweep(2.5, level * 6.0 + 35.0 + 1.0, 0, 0);
    for (int j = 0; j < ple.filter_count; ++j) {
        const mcmcHistogram& s = ple.sweep_histograms.Data(j, 0);
        const std::int8_t* bytes = ple.tables[j].Buffer(0, 0, level);
        std::vector<double> expected(static_cast<std::size_t>(s.count), 0.0);
        for (int e = 0; e < ple.tables[j].BufferSize(); ++e) {
            if (bytes[e] >= 0 && bytes[e] < s.count) {
                // Several responses can fall in one bin, and each adds the full weight: two of
                // them make 5.0.
                expected[bytes[e]] += 2.5;
            }
        }
        for (int k = 0; k < s.count; ++k) {
            EXPECT_EQ(s.bins[k], expected[k]);
        }
        // Responses outside the range are dropped, not collected in the side masses.
        EXPECT_EQ(s.below, 0.0);
        EXPECT_EQ(s.above, 0.0);
    }
}

TEST(mcmcPLE, TablesRoundTripThroughTheResponseFormat)
{
    ScopedWorkFolder work;
    PleFixture fx(20, 22);
    {
        tessel::File out;
        ASSERT_TRUE(out.Open("t.rsp", tessel::File::Mode::Create));
        ASSERT_TRUE(fx.ple.WriteTables(out));
    }
    // The layout is the window, then per cell a byte-buffer array.
    {
        tessel::File in;
        ASSERT_TRUE(in.Open("t.rsp", tessel::File::Mode::Read));
        std::int32_t w[4];
        for (auto& v : w) {
            ASSERT_TRUE(in.ReadI32(v));
        }
        EXPECT_EQ(w[0], fx.b);
        EXPECT_EQ(w[1], fx.r1);
        EXPECT_EQ(w[2], fx.b);
        EXPECT_EQ(w[3], fx.c1);
        ByteBufferArray cell;
        // After the 16 bytes of the window comes the first cell of filter 0, with one buffer for
        // each of the 37 levels. The two limits bound the counts a file may claim.
        ASSERT_TRUE(cell.Read(in, 1000, 1000));
        ASSERT_EQ(cell.count, 37);
        ASSERT_EQ(cell.buffers[5].size, 1);
        EXPECT_EQ(cell.buffers[5].data[0], fx.ple.tables[0].Buffer(0, 0, 5)[0]);
    }
    PleFixture other(20, 22);
    ScramblePotentials(fx.ple);
    ScramblePotentials(other.ple);
    other.ple.Init(&other.features->gray_bank, true, 20, 22);
    // Init puts the potentials back to their start. They are scrambled again to match the
    // writer's, since an energy depends on the potentials as well as on the bytes read.
    ScramblePotentials(other.ple);
    tessel::File in;
    ASSERT_TRUE(in.Open("t.rsp", tessel::File::Mode::Read));
    ASSERT_TRUE(other.ple.ReadTables(in));
    for (int l = 0; l < 37; ++l) {
        EXPECT_EQ(other.ple.TableEnergy(3, 4, l), fx.ple.TableEnergy(3, 4, l));
    }
    // A table read from a file names no image: learning would fill it again.
    EXPECT_FALSE(other.ple.TablesMatch(fx.b, fx.r1, fx.b, fx.c1));
    EXPECT_TRUE(fx.ple.TablesMatch(fx.b, fx.r1, fx.b, fx.c1));
}

TEST(mcmcPLE, TablesReadBackWhateverTheBinWidths)
{
    // Colour-mode widths are multiples of 0.1 (5.4, 6.6, 8.8, ...): the start of a range's
    // last bin need not divide back into a whole number of bins.
    const struct {
        // The first range is 82 wide with bins of 5.4, about 15.2 widths, so its last bin is only
        // partly covered. The final row is the exact case: 216 / 6 = 36.
        double lo, hi, width;
    } ranges[] = {{-120, -38, 54 * 0.1}, {-120, 13, 88 * 0.1}, {0, 100, 66 * 0.1}, {35, 251, 6}};
    ScopedWorkFolder work;
    for (const auto& range : ranges) {
        auto setup = [&](PleFixture& fx) {
            mcmcFilterBank& bank = fx.features->gray_bank;
            // The range of filter 0 also defines the grey levels, so this changes the levels too.
            // The bank's fields and its histogram must agree before Init reads them, and the
            // tables are filled again afterwards.
            bank.hist_min[0] = range.lo;
            bank.hist_max[0] = range.hi;
            bank.bin_width[0] = range.width;
            bank.histograms[0].Set(range.lo, range.hi, range.width);
            fx.ple.Init(&bank, true, 20, 22);
            fx.ple.FillTables(fx.b, fx.r1, fx.b, fx.c1);
        };
        PleFixture fx(20, 22);
        setup(fx);
        {
            tessel::File out;
            ASSERT_TRUE(out.Open("w.rsp", tessel::File::Mode::Create));
            ASSERT_TRUE(fx.ple.WriteTables(out));
        }
        PleFixture other(20, 22);
        setup(other);
        tessel::File in;
        ASSERT_TRUE(in.Open("w.rsp", tessel::File::Mode::Read));
        ASSERT_TRUE(other.ple.ReadTables(in)) << range.width;
        for (int j = 0; j < other.ple.filter_count; ++j) {
            // A bin lost or gained through rounding shows here, before any energy is compared.
            EXPECT_EQ(other.ple.tables[j].response_histogram.count,
                      fx.ple.tables[j].response_histogram.count);
            EXPECT_EQ(other.ple.tables[j].level_histogram.count,
                      fx.ple.tables[j].level_histogram.count);
        }
        for (int l = 0; l < fx.ple.LevelCount(); ++l) {
            EXPECT_EQ(other.ple.TableEnergy(3, 4, l), fx.ple.TableEnergy(3, 4, l));
        }
    }
}

TEST(mcmcPLE, BadResponseFilesLeaveTheTablesUnchanged)
{
    ScopedWorkFolder work;
    PleFixture fx(20, 22);
    {
        tessel::File out;
        ASSERT_TRUE(out.Open("good.rsp", tessel::File::Mode::Create));
        ASSERT_TRUE(fx.ple.WriteTables(out));
    }
    std::vector<std::uint8_t> good;
    ASSERT_TRUE(tessel::ReadWholeFile("good.rsp", good));
    // Overwrites one 32-bit field in a copy of the good file. Offsets 0 and 4 are the first and
    // last row of the window, 16 is the level count of the first cell and 20 the size of its first
    // buffer.
    auto patched = [&](std::size_t at, std::int32_t v) {
        std::vector<std::uint8_t> b = good;
        tessel::StoreI32(b.data() + at, v);
        return b;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"truncated_cell", std::vector<std::uint8_t>(good.begin(), good.begin() + 100)},
        {"truncated_window", std::vector<std::uint8_t>(good.begin(), good.begin() + 10)},
        {"window_beyond_table", patched(4, 5000)},
        {"negative_window", patched(0, -3)},
        {"wrong_level_count", patched(16, 36)},
        {"wrong_buffer_size", patched(20, 2)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        {
            // Binary mode keeps the offsets intact, and the inner block closes the stream, so its
            // bytes are on disk before the file is opened for reading.
            std::ofstream f(c.name, std::ios::binary);
            f.write(reinterpret_cast<const char*>(c.bytes.data()),
                    static_cast<std::streamsize>(c.bytes.size()));
        }
        tessel::File in;
        ASSERT_TRUE(in.Open(c.name, tessel::File::Mode::Read));
        EXPECT_FALSE(fx.ple.ReadTables(in)) << c.name;
        // A successful read makes TablesMatch false, so a true result here means the tables filled
        // from the image are still in use.
        EXPECT_TRUE(fx.ple.TablesMatch(fx.b, fx.r1, fx.b, fx.c1)) << c.name;
    }
}

TEST(mcmcPLE, TablesGoStaleWhenTheImageChanges)
{
    PleFixture fx(24, 24);
    EXPECT_TRUE(fx.ple.TablesMatch(fx.b, fx.r1, fx.b, fx.c1));
    // The window must be the same, not merely contained: one row fewer already counts as a
    // mismatch.
    EXPECT_FALSE(fx.ple.TablesMatch(fx.b, fx.r1 - 1, fx.b, fx.c1));
    Matrix<double> image = fx.features->gray_bank.input;
    // One pixel raised by one grey value is enough to make the tables stale.
    image.Data(10, 10) += 1.0;
    fx.ple.SetImage(image);
    EXPECT_FALSE(fx.ple.TablesMatch(fx.b, fx.r1, fx.b, fx.c1));
}

TEST(mcmcPLE, ByteBufferReadRefusesOversizedCounts)
{
    ScopedWorkFolder work;
    {
        tessel::File out;
        ASSERT_TRUE(out.Open("b.bin", tessel::File::Mode::Create));
        // The file holds nothing but a count of 2,000,000,000, far above the limit of 1 << 20 =
        // 1,048,576 passed to Read. The buffer must stay empty and not take over the claimed size.
        ASSERT_TRUE(out.WriteI32(2000000000));
    }
    tessel::File in;
    ASSERT_TRUE(in.Open("b.bin", tessel::File::Mode::Read));
    ByteBuffer b;
    EXPECT_FALSE(b.Read(in, 1 << 20));
    EXPECT_EQ(b.size, 0);
}

}  // namespace
