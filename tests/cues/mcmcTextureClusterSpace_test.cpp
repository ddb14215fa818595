/*
 * Checks texture clustering by working out its results a second, more literal way and comparing
 * the two, in many places bit for bit. BruteWindowHistogram is the reference for one pixel's
 * histogram; the batch, row and part-wise calls are then held to the single-pixel ones.
 * DirectTextureClustering builds on the same literal histograms to repeat a cluster space's Init,
 * taking random draws in the same order. The generator is shared state, so a test that compares
 * draws must finish its image and its space before it calls SeedRandom. The later tests cover the
 * cache files, the text dumps, empty and constant images, and clusterings of stripes, colours and
 * a photograph.
 */
#include "cues/mcmcColorTextureClusterSpace.h"
#include "cues/mcmcFilterHistograms.h"
#include "cues/mcmcGrayTextureClusterSpace.h"
#include "platform/TextIO.h"
#include "tests/support/ClusterSpaceFixtures.h"
#include "tests/support/SamplePhotographs.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/TestImages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tessel::test::DrawAfter;
using tessel::test::Elements;
using tessel::test::FileBytes;
using tessel::test::MakeLabels;
using tessel::test::Rgb;
using tessel::test::ScratchFolder;
using tessel::test::SetCacheCell;
using tessel::test::TruncateFile;
using tessel::test::WriteFileBytes;

// The suffixes here must be the ones Init itself adds to the cache name, because the tests open,
// measure and damage these files by path. With the name "image", map 2 is expected at
// "image_texture_2.smp".
class ScratchDir : public ScratchFolder {
public:
    explicit ScratchDir(const std::string& name)
        : ScratchFolder(name)
    {}
    /// The cache name: the image path without its extension.
    std::string Name() const { return Path("image"); }
    std::string Labels() const { return Name() + "_texture.cls"; }
    std::string Map(int i) const { return Name() + "_texture_" + std::to_string(i) + ".smp"; }
};

using tessel::test::WorkingFolder;

/// Grey 64 x 120: vertical stripes (period 6) on the left half, noise of the system generator
/// on the right half.
void StripesAndNoise(ColorRaster<unsigned char>& image, int rows = 64, int cols = 120)
{
    // Seeds the shared generator and leaves it rows * cols draws further on. A test that needs a
    // known random state therefore has to seed again after making its image.
    SeedRandom(77);
    std::vector<int> noise;
    // Draws for the striped half as well, so that noise can be indexed by r * cols + c without an
    // offset.
    for (int i = 0; i < rows * cols; ++i) {
        noise.push_back(RandomInt() % 256);
    }
    tessel::test::FillColorImage(image, rows, cols, [&](int r, int c) {
        const int v = c < cols / 2 ? (c % 6 < 3 ? 60 : 190) : noise[r * cols + c];
        return Rgb{v, v, v};
    });
}

/// Start labels in four vertical bands: two on each texture.
Matrix<int> Bands(int rows, int cols)
{
    // Integer division gives four equal bands: with 120 columns, 0 to 29 are 0, 30 to 59 are 1, 60
    // to 89 are 2 and the rest 3. The step from 1 to 2 falls on the middle of the image, where
    // StripesAndNoise changes texture.
    return MakeLabels(rows, cols, [cols](int, int c) { return 4 * c / cols; });
}

// Copies the bins, so the result stays as it was if the histogram's owner is changed later. The
// weights in below and above are not part of it, which is why tests compare those separately.
std::vector<double> Bins(const mcmcHistogram& h)
{
    return std::vector<double>(h.bins, h.bins + h.count);
}

/// The window histogram written out literally: every window pixel inside the image adds its
/// five weights one after the other, then the histogram is normalised.
mcmcHistogram BruteWindowHistogram(const Raster<double>& response, int row, int col, int window,
                                   double bin_width)
{
    double lo = 1e10;
    double hi = -1e10;
    // The range is taken over the whole response, not the window, so that the histograms of all
    // pixels share the same bins and can be added and compared.
    for (int i = 0; i < response.rows * response.cols; ++i) {
        lo = std::min(lo, response.data[i]);
        hi = std::max(hi, response.data[i]);
    }
    mcmcHistogram h;
    h.Set(lo, hi, bin_width);
    const double weights[5] = {0.15, 0.3, 1.0, 0.3, 0.15};
    // Halving is integer division and both ends are included: window 12 covers 13 rows, windows 4
    // and 5 both cover 5, and window 0 is the pixel alone.
    for (int r = row - window / 2; r <= row + window / 2; ++r) {
        for (int c = col - window / 2; c <= col + window / 2; ++c) {
            // Pixels outside the image are left out rather than mirrored or padded. A border
            // window so collects less weight, which the final normalising evens out.
            if (r < 0 || c < 0 || r >= response.rows || c >= response.cols) {
                continue;
            }
            // Spreads a value over five samples one bin width apart, with weights that add up to
            // 1.9.
            for (int o = -2; o <= 2; ++o) {
                const double x = response.Data(r, c) + o * bin_width;
                // The floor matters for samples just under the range: -0.5 must become -1 and
                // count as below, while a plain cast to int would give 0 and put it in the first
                // bin.
                const double b = std::floor((x - h.x_min) / h.d);
                if (b < 0) {
                    h.below += weights[o + 2];
                } else if (b < h.count) {
                    h.bins[static_cast<int>(b)] += weights[o + 2];
                } else {
                    h.above += weights[o + 2];
                }
            }
        }
    }
    // The total that is divided by includes below and above, so the bins alone can add up to less
    // than 1.
    h.Normalize();
    return h;
}

// Values are whole multiples of scale between -1000 and 1000 of them: a scale of 0.01 gives -10 to
// 10. The same seed gives the same raster.
Raster<double> RandomResponse(int rows, int cols, unsigned seed, double scale)
{
    SeedRandom(seed);
    Raster<double> m(rows, cols);
    for (int i = 0; i < rows * cols; ++i) {
        m.data[i] = (RandomInt() % 2001 - 1000) * scale;
    }
    return m;
}

TEST(mcmcFilterHistograms, WindowHistogramsMatchTheLiteralFill)
{
    const struct {
        const char* name;
        Raster<double> response;
        int window;
        double bin_width;
    } cases[] = {
        {"window 12 on 20 x 23", RandomResponse(20, 23, 5, 0.01), 12, 1.0},
        {"window 4, fine bins", RandomResponse(9, 11, 6, 0.37), 4, 7.5},
        {"window wider than the image", RandomResponse(5, 3, 7, 1.0), 12, 100.0},
        {"one row", RandomResponse(1, 17, 8, 0.2), 6, 10.0},
        {"odd window", RandomResponse(8, 8, 9, 1.0), 5, 50.0},
    };
    for (const auto& c : cases) {
        const int rows = c.response.rows;
        const int cols = c.response.cols;
        // Diagonal labels mix the three clusters everywhere, and even the 1 x 17 and 5 x 3 cases
        // contain all three, so Init has to report 3.
        const Matrix<int> labels =
            MakeLabels(rows, cols, [](int r, int col) { return (r + col) % 3; });
        mcmcFilterHistograms fh;
        ASSERT_EQ(fh.Init(c.response, labels, 3, c.window, c.bin_width, false), 3);
        std::vector<mcmcHistogram> sums(3);
        for (int r = 0; r < rows; ++r) {
            for (int col = 0; col < cols; ++col) {
                const mcmcHistogram brute =
                    BruteWindowHistogram(c.response, r, col, c.window, c.bin_width);
                const mcmcHistogram h = fh.PixelHistogram(r, col);
                ASSERT_EQ(h.count, brute.count) << c.name;
                for (int b = 0; b < h.count; ++b) {
                    // Leaves room for rounding, since floating-point sums depend on the order of
                    // their terms. The cluster sums and batch distances further down get no such
                    // room.
                    ASSERT_NEAR(h.bins[b], brute.bins[b], 1e-14)
                        << c.name << " " << r << "," << col;
                }
                ASSERT_NEAR(h.below, brute.below, 1e-14) << c.name;
                ASSERT_NEAR(h.above, brute.above, 1e-14) << c.name;
                // Cluster histograms are the normalised sums of their pixels', in pixel order.
                mcmcHistogram& s = sums[(r + col) % 3];
                // A default histogram has no bins yet. It is set up at the label's first pixel,
                // with the range the filter histograms hold, so that the bins line up for the
                // addition.
                if (s.count == 0) {
                    s.Set(fh.min_response, fh.max_response, c.bin_width);
                }
                // What is added are normalised pixel histograms, so a border pixel with a small
                // window weighs as much in its cluster as an inner one.
                s += h;
            }
        }
        for (int k = 0; k < 3; ++k) {
            sums[k].Normalize();
            EXPECT_EQ(Bins(fh.cluster_histograms.Data(k, 0)), Bins(sums[k])) << c.name;
            EXPECT_EQ(fh.cluster_histograms.Data(k, 0).below, sums[k].below) << c.name;
        }
        // The batch distances are the single ones, bit for bit.
        double batch[3];
        for (int r = 0; r < rows; ++r) {
            for (int col = 0; col < cols; ++col) {
                fh.PixelDistances(r, col, batch);
                for (int k = 0; k < 3; ++k) {
                    ASSERT_EQ(batch[k], fh.PixelDistance(r, col, k)) << c.name;
                    // Ties the distances to L1Distance on histogram objects, the same call that
                    // DirectTextureClustering relies on.
                    ASSERT_EQ(batch[k], fh.cluster_histograms.Data(k, 0).L1Distance(
                                            fh.PixelHistogram(r, col)));
                }
            }
        }
    }
}

TEST(mcmcFilterHistograms, BatchAndRowDistancesMatchSingleOnesForEveryClusterCount)
{
    // Clusters are taken four at a time and the rest one to three together: every count up
    // to three blocks and a remainder, the last cluster left without pixels.
    const Raster<double> response = RandomResponse(13, 17, 21, 0.05);
    for (int k = 1; k <= 13; ++k) {
        // Labels run from 0 to k - 2, so k = 5 uses 0 to 3 and cluster 4 stays empty. The max
        // keeps the modulus at 1 for k = 1, where k - 1 would divide by zero.
        const Matrix<int> labels = MakeLabels(
            13, 17, [k](int r, int col) { return (r * 7 + col * 3) % std::max(1, k - 1); });
        mcmcFilterHistograms fh;
        // The result must be k although the last cluster may be empty: the count passed in is
        // kept, not reduced to the labels in use.
        ASSERT_EQ(fh.Init(response, labels, k, 6, 2.0, false), k);
        // A blended state, as the clustering rounds leave the cluster bins.
        Array2D<mcmcHistogram> toward;
        // With 13 rows and k at most 13, r % k reaches every cluster, so blending also puts weight
        // into the one that Init left empty.
        fh.ClusterHistograms(toward, MakeLabels(13, 17, [k](int r, int) { return r % k; }));
        fh.BlendClusterHistograms(toward, 0.3);
        // An L1 distance cannot be negative, so an entry the batch call failed to write would
        // still be -1 and not match.
        std::vector<double> batch(static_cast<std::size_t>(k), -1.0);
        for (int r = 0; r < 13; ++r) {
            for (int col = 0; col < 17; ++col) {
                fh.PixelDistances(r, col, batch.data());
                for (int c = 0; c < k; ++c) {
                    ASSERT_EQ(batch[c], fh.PixelDistance(r, col, c))
                        << "k " << k << " at " << r << "," << col << " cluster " << c;
                }
            }
            // Rows go two pixels at a time: odd widths leave one over, a width of one no pair.
            for (int width : {17, 16, 15, 14, 3, 1}) {
                // Entries are grouped by pixel, then by cluster: with k = 5, pixel 2 and cluster 1
                // are at 2 * 5 + 1 = 11. The buffer has exactly width * k entries.
                std::vector<double> row(static_cast<std::size_t>(width) * k, -1.0);
                fh.RowDistances(r, width, row.data());
                for (int col = 0; col < width; ++col) {
                    for (int c = 0; c < k; ++c) {
                        ASSERT_EQ(row[static_cast<std::size_t>(col) * k + c],
                                  fh.PixelDistance(r, col, c))
                            << "k " << k << " width " << width << " at " << r << "," << col;
                    }
                }
            }
        }
    }
}

TEST(mcmcFilterHistograms, ClusterHistogramsInRowPartsAreTheWholeOnesBitForBit)
{
    const Raster<double> response = RandomResponse(13, 17, 21, 0.05);
    const Matrix<int> labels =
        MakeLabels(13, 17, [](int r, int col) { return (r * 5 + col * col) % 4; });
    mcmcFilterHistograms fh;
    ASSERT_EQ(fh.Init(response, labels, 4, 6, 2.0, false), 4);
    Array2D<mcmcHistogram> whole;
    fh.ClusterHistograms(whole, labels);
    // Row ranges as a caller may give them: all at once, a row each, reaching past either end.
    const std::vector<std::vector<std::pair<int, int>>> cases = {
        {{0, 13}},
        {{0, 1},
         {1, 2},
         {2, 3},
         {3, 4},
         {4, 5},
         {5, 6},
         {6, 7},
         {7, 8},
         {8, 9},
         {9, 10},
         {10, 11},
         {11, 12},
         {12, 13}},
        {{-4, 2}, {2, 2}, {2, 9}, {9, 40}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        Array2D<mcmcHistogram> parts;
        // The three calls belong together in this order: start sets up the sums, the row calls add
        // to them, and finish makes them comparable with ClusterHistograms, which does it all in
        // one call.
        fh.StartClusterHistograms(parts);
        for (const auto& [first, last] : cases[n]) {
            // The ranges are half-open and are cut to the image: {-4, 2} adds rows 0 and 1, {2, 2}
            // nothing, and {9, 40} rows 9 to 12. Each case covers every row once and in ascending
            // order; another order could round the sums differently and break the exact
            // comparison.
            fh.AddClusterHistogramRows(parts, labels, first, last);
        }
        fh.FinishClusterHistograms(parts);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(Bins(parts.Data(k, 0)), Bins(whole.Data(k, 0))) << k;
            EXPECT_EQ(parts.Data(k, 0).below, whole.Data(k, 0).below) << k;
            EXPECT_EQ(parts.Data(k, 0).above, whole.Data(k, 0).above) << k;
        }
    }
}

TEST(mcmcFilterHistograms, CornerWindowsAndConstantResponses)
{
    // The corner pixel sees 7 x 7 = 49 window pixels of window 12: one value each, so its
    // histogram is the five weights over 49 x 1.9 before normalising.
    Raster<double> flat(20, 20);
    for (int i = 0; i < 400; ++i) {
        flat.data[i] = 3.0;
    }
    mcmcFilterHistograms fh;
    // Window 12 reaches 6 pixels each way, which at the corner leaves rows and columns 0 to 6.
    fh.Init(flat, MakeLabels(20, 20, [](int, int) { return 0; }), 1, 12, 1.0, false);
    // A constant response has one bin: 1.0 of the weight in it, 0.15 + 0.3 below, as much above.
    const mcmcHistogram h = fh.PixelHistogram(0, 0);
    ASSERT_EQ(h.count, 1);
    // The number of window pixels cancels out: 49 x 1.0 over 49 x 1.9. The samples at 1.0 and 2.0
    // lie under the only bin, those at 4.0 and 5.0 over it.
    EXPECT_DOUBLE_EQ(h.bins[0], 1.0 / 1.9);
    EXPECT_DOUBLE_EQ(h.below, 0.45 / 1.9);
    EXPECT_DOUBLE_EQ(h.above, 0.45 / 1.9);

    // Reuse keeps the pixel histograms and only regroups them.
    Raster<double> ramp(4, 5);
    for (int i = 0; i < 20; ++i) {
        ramp.data[i] = i;
    }
    mcmcFilterHistograms r;
    r.Init(ramp, MakeLabels(4, 5, [](int, int) { return 0; }), 1, 2, 2.0, false);
    // Taken before the second Init so that the comparison is with the earlier values and not with
    // whatever the object holds afterwards.
    const std::vector<double> before = Bins(r.PixelHistogram(2, 3));
    // The final true asks for reuse. The response, window and bin width are the same as before;
    // only the labels and the cluster count change.
    r.Init(ramp, MakeLabels(4, 5, [](int row, int) { return row < 2 ? 0 : 1; }), 2, 2, 2.0, true);
    EXPECT_EQ(Bins(r.PixelHistogram(2, 3)), before);
    EXPECT_EQ(r.cluster_histograms.rows, 2);
    // Rows 0 and 1 hold 0 to 9 and rows 2 and 3 hold 10 to 19, so the two clusters fill mostly
    // different bins. They still overlap, as windows near the border reach one row across.
    EXPECT_GT(r.ClusterPairDistance(0, 1), 0.5);
    EXPECT_EQ(r.ClusterPairDistance(1, 1), 0.0);
}

TEST(mcmcFilterHistograms, WritesClusterHistogramsAsText)
{
    WorkingFolder cwd("his");
    Raster<double> two(1, 2);
    two.data[0] = 0;
    two.data[1] = 1;
    mcmcFilterHistograms fh;
    // Window 0 makes each pixel's histogram depend on its own value only, and each of the two
    // pixels is a cluster of its own.
    fh.Init(two, MakeLabels(1, 2, [](int, int c) { return c; }), 2, 0, 1.0, false);
    EXPECT_EQ(fh.WriteClusterHistograms("filter_3"), 2);
    // The file holds the smallest response, the largest, the bin width and then the bins. For
    // value 1, the sample at -1 falls below the range, the one at 0 puts 0.3 / 1.9 = 0.1579 in bin
    // 0, and the value itself puts 1.0 / 1.9 = 0.5263 in bin 1. The weight outside the range is
    // not written.
    const auto text = FileBytes("filter_3_1.his");
    // Value 1 spreads 0.15 and 0.3 below bins 0 and 1 ... normalised by 1.9.
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "0.00000000\n1.00000000\n1.00000000\n0.15789474\n0.52631579\n");
    EXPECT_TRUE(std::filesystem::exists("filter_3_0.his"));
}

/// The clustering written out with histogram objects, L1Distance and the distribution's own
/// SetValue and Sample: the oracle of Init's two clusterings and maps.
struct DirectTextureClustering {
    // Does all the work at once, so labels, k and maps are final when it returns. Regroup has to
    // come before each Cluster and before the maps: Cluster changes the labels and may lower k,
    // which leaves the cluster histograms out of step. The image must have at least one pixel, as
    // the largest label and the first pixel's histogram are read without a check.
    DirectTextureClustering(mcmcImageFeatures& f, const Matrix<int>& start, double threshold)
        : rows(f.Rows())
        , cols(f.Cols())
        , labels(Elements(start))
        , merge_threshold(threshold)
    {
        // Labels count from 0, so the largest one plus one is the number of clusters.
        k = *std::max_element(labels.begin(), labels.end()) + 1;
        double bw = 0;
        for (Raster<double>* r = f.FirstResponse(&bw); r != nullptr; r = f.NextResponse(&bw)) {
            Filter filter;
            filter.bin_width = bw;
            for (int row = 0; row < rows; ++row) {
                for (int col = 0; col < cols; ++col) {
                    // Pixels are stored row by row, so p = row * cols + col addresses the same
                    // pixel here, in labels and in maps.
                    filter.pixels.push_back(BruteWindowHistogram(*r, row, col, 12, bw));
                }
            }
            filters.push_back(std::move(filter));
        }
        Regroup();
        Cluster();
        Regroup();
        Cluster();
        Regroup();
        for (std::size_t p = 0; p < labels.size(); ++p) {
            std::vector<double> e;
            double sum = 0;
            for (int c = 0; c < k; ++c) {
                // Turns distances into shares that add up to 1 for a pixel. Distances 0 and 1 give
                // 1 and 0.368, which become 0.731 and 0.269.
                e.push_back(std::exp(-Distance(p, c)));
                sum += e.back();
            }
            for (double& v : e) {
                v /= sum;
            }
            maps.push_back(e);
        }
    }

    struct Filter {
        double bin_width;
        std::vector<mcmcHistogram> pixels;
        // Normalised sums of the pixel histograms after Regroup. During the rounds of Cluster they
        // move only part of the way towards the current labels, so they then depend on earlier
        // rounds too.
        std::vector<mcmcHistogram> clusters;
    };

    std::vector<mcmcHistogram> Sums(const Filter& f) const
    {
        std::vector<mcmcHistogram> out(k);
        for (mcmcHistogram& h : out) {
            // Copying a pixel histogram takes over the filter's range and bin count; the contents
            // are then reset to zero for summing.
            h = f.pixels[0];
            h.Init(0);
        }
        for (std::size_t p = 0; p < labels.size(); ++p) {
            // Requires every label to lie in 0 to k - 1, as it is used as an index without a
            // check.
            out[labels[p]] += f.pixels[p];
        }
        for (mcmcHistogram& h : out) {
            h.Normalize();
        }
        return out;
    }

    void Regroup()
    {
        for (Filter& f : filters) {
            f.clusters = Sums(f);
        }
    }

    // Twice the root mean square over the filters. For 0.3 and 0.4 the squares add up to 0.25, and
    // the root of 4 * 0.25 / 2 is about 0.707. Dividing by the number of filters keeps the merge
    // threshold comparable between filter banks of different size.
    double Combine(const std::vector<double>& d) const
    {
        double s = 0;
        for (double v : d) {
            s += (1.0 * v) * (1.0 * v);
        }
        return std::sqrt(4 * s / static_cast<double>(d.size()));
    }

    double Distance(std::size_t p, int c) const
    {
        std::vector<double> d;
        for (const Filter& f : filters) {
            d.push_back(f.clusters[c].L1Distance(f.pixels[p]));
        }
        return Combine(d);
    }

    // Runs five rounds of random labelling, merges clusters that have come close, and then gives
    // each pixel the nearest one left. It leaves f.clusters in the old numbering, so Regroup must
    // run before Distance is used again.
    void Cluster()
    {
        // Setting up a distribution takes random draws itself. One is made per call, as sharing it
        // between the two calls would shift all later draws and the labels would no longer match
        // those of Init.
        DiscretePdf pdf;
        pdf.Set(0, k - 1, 1.0);
        for (int round = 0; round < 5; ++round) {
            for (std::size_t p = 0; p < labels.size(); ++p) {
                for (int c = 0; c < k; ++c) {
                    // The weights need not add up to 1. Distance reads the cluster histograms,
                    // which stay fixed during the pass, so labels already changed in this round do
                    // not affect the pixels after them.
                    pdf.SetValue(c, std::exp(-Distance(p, c)));
                }
                labels[p] = static_cast<int>(pdf.Sample());
            }
            for (Filter& f : filters) {
                const std::vector<mcmcHistogram> target = Sums(f);
                for (int c = 0; c < k; ++c) {
                    for (int b = 0; b < f.clusters[c].count; ++b) {
                        // Moves a bin a tenth of the way to its target: 0.5 with a target of 0.7
                        // becomes 0.52. Below and above are left as Regroup set them, and
                        // adjusting them too would be a different clustering.
                        f.clusters[c].bins[b] += (target[c].bins[b] - f.clusters[c].bins[b]) * 0.1;
                    }
                }
            }
        }
        std::vector<bool> alive(k, true);
        for (int i = 0; i < k; ++i) {
            // The lower index survives a merge, and a cluster already merged away absorbs nothing.
            // If 0 takes 1, then 2 is compared with 0 but not with 1, so closeness is not passed
            // on along a chain.
            for (int j = i + 1; alive[i] && j < k; ++j) {
                std::vector<double> d;
                for (const Filter& f : filters) {
                    d.push_back(f.clusters[i].L1Distance(f.clusters[j]));
                }
                // The comparison is strict: two clusters exactly at the threshold stay apart.
                if (alive[j] && Combine(d) < merge_threshold) {
                    alive[j] = false;
                }
            }
        }
        // Closes the gaps the merges leave: if only 0 and 2 of three clusters survive, they become
        // 0 and 1, and 1 keeps the marker -1.
        std::vector<int> number(k, -1);
        int n = 0;
        for (int i = 0; i < k; ++i) {
            if (alive[i]) {
                number[i] = n++;
            }
        }
        for (std::size_t p = 0; p < labels.size(); ++p) {
            int best = -1;
            double best_distance = 1e90;
            for (int c = 0; c < k; ++c) {
                // Ties go to the lower index. Cluster 0 can never be merged away, because only the
                // higher index of a pair is dropped, so there is always a candidate. Pixels of a
                // merged cluster go to whichever survivor is nearest, not necessarily the one that
                // absorbed it.
                if (alive[c] && Distance(p, c) < best_distance) {
                    best_distance = Distance(p, c);
                    best = c;
                }
            }
            labels[p] = number[best];
        }
        // Set last, because the loops above still run over the old numbering.
        k = n;
    }

    int rows;
    int cols;
    std::vector<int> labels;
    double merge_threshold;
    int k = 0;
    std::vector<Filter> filters;
    // Indexed by pixel and then cluster, the other way round from the space's prob_maps.
    std::vector<std::vector<double>> maps;
};

TEST(mcmcTextureClusterSpace, InitFollowsTheDirectClusteringDrawByDraw)
{
    ColorRaster<unsigned char> image;
    StripesAndNoise(image, 18, 30);
    const Matrix<int> start = Bands(18, 30);
    for (const unsigned seed : {2000u, 11u}) {
        mcmcImageFeatures f;
        f.Build(image, false);
        // Built before the seed: the space's own distribution takes two draws.
        mcmcGrayTextureClusterSpace space(false);
        SeedRandom(seed);
        space.Init(&f, start, nullptr);
        // The next draw after Init marks how far it advanced the generator. The direct clustering
        // starts from the same seed and must arrive at the same value.
        const int after = RandomInt();

        SeedRandom(seed);
        // The threshold has to equal the grey space's default merge_threshold, or the two would
        // merge different clusters.
        DirectTextureClustering direct(f, start, 0.15);
        EXPECT_EQ(RandomInt(), after) << "the same number of draws";
        ASSERT_EQ(space.ClusterCount(0), direct.k) << seed;
        EXPECT_GE(direct.k, 2) << seed;
        EXPECT_EQ(space.FilterCount(), 8);
        EXPECT_EQ(Elements(space.cluster_labels), direct.labels) << seed;
        for (int c = 0; c < direct.k; ++c) {
            for (std::size_t p = 0; p < direct.labels.size(); ++p) {
                // The reference is computed in double and narrowed to float first, as the space's
                // maps hold floats.
                ASSERT_FLOAT_EQ(space.prob_maps[c].data[p], static_cast<float>(direct.maps[p][c]));
            }
        }
    }
}

TEST(mcmcTextureClusterSpace, StripesAndNoiseBecomeTwoClusters)
{
    ColorRaster<unsigned char> image;
    StripesAndNoise(image);
    mcmcImageFeatures f;
    f.Build(image, false);
    SeedRandom(2000);
    mcmcGrayTextureClusterSpace space(false);
    space.Init(&f, Bands(64, 120), nullptr);
    ASSERT_EQ(space.ClusterCount(0), 2);
    // Away from the seam every pixel is in its half's cluster.
    const int left = space.cluster_labels.Data(32, 10);
    EXPECT_NE(left, space.cluster_labels.Data(32, 110));
    int wrong = 0;
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 120; ++c) {
            // Checks columns 0 to 51 and 69 to 119. Half a window alone reaches 6 columns across
            // the seam, so pixels near it see both textures. A pixel counts as wrong when
            // belonging to the left cluster and lying in the left half do not agree.
            if (std::abs(c - 60) > 8 && (space.cluster_labels.Data(r, c) == left) != (c < 60)) {
                ++wrong;
            }
            const float sum = space.prob_maps[0].Data(r, c) + space.prob_maps[1].Data(r, c);
            ASSERT_NEAR(sum, 1.0f, 1e-6f);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(space.prob_maps[left].Data(32, 10), 0.5f);

    // BuildProbabilityMaps gives the same maps, through a distribution of its own.
    std::vector<std::vector<float>> maps = {Elements(space.prob_maps[0]),
                                            Elements(space.prob_maps[1])};
    // The draw that follows two others from seed 5, so BuildProbabilityMaps must take exactly two.
    // It is worked out before the generator is seeded for the call itself.
    const int next = DrawAfter(5, 2);
    SeedRandom(5);
    space.BuildProbabilityMaps();
    EXPECT_EQ(RandomInt(), next);
    EXPECT_EQ(Elements(space.prob_maps[0]), maps[0]);
    EXPECT_EQ(Elements(space.prob_maps[1]), maps[1]);
}

TEST(mcmcTextureClusterSpace, SingleLabelAndConstantImagesKeepOneCluster)
{
    for (const bool constant : {false, true}) {
        ColorRaster<unsigned char> image;
        StripesAndNoise(image, 20, 24);
        if (constant) {
            tessel::test::FillColorImage(image, 20, 24, [](int, int) { return Rgb{90, 90, 90}; });
        }
        mcmcImageFeatures f;
        f.Build(image, false);
        SeedRandom(2000);
        mcmcGrayTextureClusterSpace space(false);
        // A constant image makes every distance 0: all clusters but the first merge away.
        space.Init(&f, constant ? Bands(20, 24) : MakeLabels(20, 24, [](int, int) { return 0; }),
                   nullptr);
        ASSERT_EQ(space.ClusterCount(0), 1) << constant;
        for (int i = 0; i < 20 * 24; ++i) {
            ASSERT_EQ(space.cluster_labels.data[i], 0);
            // With one cluster its weight is divided by itself, so the result is exactly 1 and
            // needs no tolerance.
            ASSERT_EQ(space.prob_maps[0].data[i], 1.0f);
        }
    }
}

TEST(mcmcTextureClusterSpace, QueriesNameClustersByIndex)
{
    mcmcGrayTextureClusterSpace grey(false);
    mcmcColorTextureClusterSpace colour(true);
    EXPECT_EQ(grey.merge_threshold, 0.15);
    EXPECT_EQ(colour.merge_threshold, 0.35);
    EXPECT_FALSE(grey.synthesize);
    EXPECT_TRUE(colour.synthesize);
    EXPECT_EQ(grey.window, 12);
    EXPECT_EQ(grey.ClusterFeature(3).data[0], 3.0);
    ColumnVector<double> f(2);
    f.data[0] = 2.9;
    f.data[1] = 7;
    // A feature names a cluster by its first element, which is cut and not rounded: 2.9 means
    // cluster 2. The 7 in the second element plays no part.
    EXPECT_EQ(grey.NearestCluster(f), 2);
    EXPECT_EQ(grey.IsCloser(f, f, 2), 0);
    EXPECT_EQ(grey.IsCloser(f, f, 3), 1);
    grey.MoveTowardCluster(f, 0);
    EXPECT_EQ(f.data[0], 2.9);

    // Twice the root-mean-square of the per-filter distances.
    grey.filter_count = 2;
    // No Init has run on this space, so the filter count and the weights that CombineDistances
    // reads are filled in by hand.
    grey.filter_weights.SetDimension(2, 1);
    grey.filter_weights.data[0] = grey.filter_weights.data[1] = 1.0;
    const double d[2] = {0.3, 0.4};
    EXPECT_DOUBLE_EQ(grey.CombineDistances(d), std::sqrt(4 * 0.25 / 2));
}

TEST(mcmcTextureClusterSpace, ColdInitWritesTheCacheSetThatAWarmInitReadsWithoutDrawing)
{
    ScratchDir dir("cold");
    ColorRaster<unsigned char> image;
    StripesAndNoise(image, 24, 40);
    mcmcImageFeatures f;
    f.Build(image, false);
    SeedRandom(2000);
    mcmcGrayTextureClusterSpace cold(false);
    cold.Init(&f, Bands(24, 40), dir.Name().c_str());
    const int k = cold.ClusterCount(0);
    ASSERT_GE(k, 1);
    // Eight bytes come before the cells and each cell takes four: 8 + 24 * 40 * 4 = 3848 bytes.
    // The maps have the same layout size.
    EXPECT_EQ(FileBytes(dir.Labels()).size(), 8u + 24 * 40 * 4);
    for (int c = 0; c < k; ++c) {
        EXPECT_EQ(FileBytes(dir.Map(c)).size(), 8u + 24 * 40 * 4);
    }
    // One label file and one map per cluster, with nothing else left in the folder.
    EXPECT_EQ(dir.FileCount(), 1 + k);

    const auto labels_file = FileBytes(dir.Labels());
    const int next = DrawAfter(31, 0);
    // Built before the seeding, as construction draws random numbers and would otherwise hide
    // whether Init did.
    mcmcGrayTextureClusterSpace warm(false);
    SeedRandom(31);
    warm.Init(&f, Bands(24, 40), dir.Name().c_str());
    EXPECT_EQ(RandomInt(), next) << "a warm Init draws nothing";
    ASSERT_EQ(warm.ClusterCount(0), k);
    EXPECT_EQ(Elements(warm.cluster_labels), Elements(cold.cluster_labels));
    for (int c = 0; c < k; ++c) {
        EXPECT_EQ(Elements(warm.prob_maps[c]), Elements(cold.prob_maps[c]));
    }
    EXPECT_EQ(FileBytes(dir.Labels()), labels_file);
    // No histograms after a cache load: distances are 0 and no pixel file is written.
    EXPECT_EQ(warm.FilterCount(), 8);
    EXPECT_EQ(warm.PixelClusterDistance(3, 3, 0), 0.0);
}

TEST(mcmcTextureClusterSpace, BadCachesAreRecomputedWithTheSameDrawsAndRewritten)
{
    const struct {
        const char* fault;
        // Damages one file of a complete cache set. The cell values are raw 32-bit patterns:
        // 0xffffffff reads as -1 in the label file, and 4 is the first label out of range because
        // Bands starts with 0 to 3.
        std::function<void(const ScratchDir&)> spoil;
    } cases[] = {
        {"truncated labels", [](const ScratchDir& d) { TruncateFile(d.Labels(), 4); }},
        {"labels of another size",
         [](const ScratchDir& d) {
             // Replaces the file with a well-formed 3 x 3 matrix whose labels are all in range, so
             // only its size gives it away.
             tessel::WriteCacheMatrix(MakeLabels(3, 3, [](int, int) { return 0; }), d.Labels());
         }},
        {"negative label", [](const ScratchDir& d) { SetCacheCell(d.Labels(), 5, 0xffffffffu); }},
        {"label beyond the start count",
         [](const ScratchDir& d) { SetCacheCell(d.Labels(), 0, 4); }},
        {"missing map", [](const ScratchDir& d) { std::filesystem::remove(d.Map(1)); }},
        {"truncated map", [](const ScratchDir& d) { TruncateFile(d.Map(0), 4); }},
        {"NaN probability", [](const ScratchDir& d) { SetCacheCell(d.Map(1), 7, 0x7fc00000u); }},
        {"probability above one",
         [](const ScratchDir& d) { SetCacheCell(d.Map(0), 2, 0x40000000u); }},  // 2.0f
        {"negative probability",
         [](const ScratchDir& d) { SetCacheCell(d.Map(0), 3, 0xbf800000u); }},  // -1.0f
        {"foreign label file",
         [](const ScratchDir& d) {
             WriteFileBytes(d.Labels(), std::vector<std::uint8_t>(999, 7));
         }},
        {"empty map file", [](const ScratchDir& d) { WriteFileBytes(d.Map(1), {}); }},
    };
    ColorRaster<unsigned char> image;
    StripesAndNoise(image, 24, 40);
    for (const auto& c : cases) {
        ScratchDir dir("bad");
        mcmcImageFeatures f;
        f.Build(image, false);
        mcmcGrayTextureClusterSpace reference(false);
        SeedRandom(2000);
        reference.Init(&f, Bands(24, 40), dir.Name().c_str());
        const int k = reference.ClusterCount(0);
        // Some cases spoil map 1 and the checks below read it, so a single cluster would not be
        // enough.
        ASSERT_GE(k, 2);
        const auto labels_file = FileBytes(dir.Labels());
        const auto map0 = FileBytes(dir.Map(0));
        const auto map1 = FileBytes(dir.Map(1));
        // Read directly after the cold Init. The later Init must end at the same draw, which shows
        // that a rejected cache takes none of its own before the clustering starts afresh.
        const int after = RandomInt();

        c.spoil(dir);
        mcmcGrayTextureClusterSpace space(false);
        SeedRandom(2000);
        space.Init(&f, Bands(24, 40), dir.Name().c_str());
        EXPECT_EQ(RandomInt(), after) << c.fault;
        ASSERT_EQ(space.ClusterCount(0), k) << c.fault;
        EXPECT_EQ(Elements(space.cluster_labels), Elements(reference.cluster_labels)) << c.fault;
        EXPECT_EQ(Elements(space.prob_maps[1]), Elements(reference.prob_maps[1])) << c.fault;
        // Equal bytes show that the damaged file was written again, and not merely ignored in
        // memory.
        EXPECT_EQ(FileBytes(dir.Labels()), labels_file) << c.fault;
        EXPECT_EQ(FileBytes(dir.Map(0)), map0) << c.fault;
        EXPECT_EQ(FileBytes(dir.Map(1)), map1) << c.fault;
    }
}

TEST(mcmcTextureClusterSpace, DumpsAndPixelHistogramsGoToTheWorkingFolder)
{
    WorkingFolder cwd("dump");
    ColorRaster<unsigned char> image;
    StripesAndNoise(image, 16, 16);
    mcmcImageFeatures f;
    f.Build(image, false);
    SeedRandom(2000);
    mcmcGrayTextureClusterSpace space(false);
    // Has to be set before Init, which is where the cluster histograms are written.
    space.dump_filters = true;
    space.Init(&f, MakeLabels(16, 16, [](int, int) { return 0; }), nullptr);
    ASSERT_EQ(space.ClusterCount(0), 1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(std::filesystem::exists("filter_" + std::to_string(i) + "_0.his")) << i;
    }
    EXPECT_FALSE(std::filesystem::exists("filter_0_1.his"));

    // Rows run from 0 to 15, so 16 is the first past the end and -1 the last before the start.
    // Neither may create a file.
    space.WritePixelHistograms(16, 0, "outside");
    space.WritePixelHistograms(-1, 0, "outside");
    EXPECT_FALSE(std::filesystem::exists("outside_0.his"));
    space.WritePixelHistograms(3, 4, "px");
    const auto bytes = FileBytes("px_0.his");
    const std::string text(bytes.begin(), bytes.end());
    const mcmcFilterHistograms& fh = space.filter_histograms[0];
    // The same layout as the cluster files, with range, bin width and then bins, but with two
    // decimals instead of eight.
    std::string expected =
        tessel::FormatString("%.2f\n%.2f\n%.2f\n", fh.min_response, fh.max_response, fh.bin_width);
    for (int b = 0; b < fh.BinCount(); ++b) {
        expected += tessel::FormatString("%.2f\n", fh.PixelBins(3, 4)[b]);
    }
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(std::filesystem::exists("px_7.his"));
    EXPECT_FALSE(std::filesystem::exists("px_8.his"));
}

TEST(mcmcTextureClusterSpace, EmptyImageHasNoCluster)
{
    ColorRaster<unsigned char> image;
    mcmcImageFeatures f;
    f.Build(image, false);
    mcmcGrayTextureClusterSpace space(false);
    // Zero rows and a default label matrix: Init has to cope without any pixel to read and report
    // no cluster.
    space.Init(&f, Matrix<int>(), nullptr);
    EXPECT_EQ(space.ClusterCount(0), 0);
}

TEST(mcmcTextureClusterSpace, ColourImagesClusterOnTheSixColourBanks)
{
    ColorRaster<unsigned char> image;
    // The left half has red stripes of period 4, two columns at 200 and two at 40; the right half
    // keeps red at 30 and varies green between 40 and 189.
    tessel::test::FillColorImage(image, 24, 40, [](int r, int c) {
        return c < 20 ? Rgb{c % 4 < 2 ? 200 : 40, 30, 30}
                      : Rgb{30, 40 + (r * 7 + c * 13) % 150, 60};
    });
    mcmcImageFeatures f;
    f.Build(image, true);
    SeedRandom(2000);
    mcmcColorTextureClusterSpace space(false);
    space.Init(&f, Bands(24, 40), nullptr);
    EXPECT_EQ(space.FilterCount(), 15);
    ASSERT_EQ(space.ClusterCount(0), 2);
    // Both columns lie at least 17 away from the seam at column 20, well beyond the reach of half
    // a window.
    EXPECT_NE(space.cluster_labels.Data(12, 2), space.cluster_labels.Data(12, 37));
}

TEST(mcmcTextureClusterSpace, BrickAndGrassAreSeparateTextures)
{
    ColorRaster<unsigned char> image;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("brick_grass.bmp", image));
    ASSERT_EQ(image.rows, 128);
    ASSERT_EQ(image.cols, 256);
    mcmcImageFeatures f;
    f.Build(image, false);
    mcmcGrayTextureClusterSpace space(false);
    // Seeded after the space is built, so its construction does not shift the draws. In the grid
    // below, the pixel at row 40, column 130 starts in 4 * 1 + 2 = 6, and no block crosses the
    // seam at column 128.
    SeedRandom(2000);
    // The engine's start grid of 4 x 4 blocks.
    space.Init(&f, MakeLabels(128, 256, [](int r, int c) { return 4 * (r / 32) + c / 64; }),
               nullptr);
    const int k = space.ClusterCount(0);
    ASSERT_GE(k, 2);
    // The grass is one cluster, and no cluster straddles the seam: the brick's own lighting
    // may split it, the grass never joins it.
    std::vector<int> left(k, 0);
    std::vector<int> right(k, 0);
    for (int r = 0; r < 128; ++r) {
        for (int c = 0; c < 256; ++c) {
            // Counts the pixel on its side of the seam, under its cluster.
            ++(c < 128 ? left : right)[space.cluster_labels.Data(r, c)];
        }
    }
    // Cluster numbers depend on the merging, so the grass is recognised as the largest cluster on
    // the right half.
    const int grass =
        static_cast<int>(std::max_element(right.begin(), right.end()) - right.begin());
    // Multiplying before dividing keeps the integer limits useful: more than 15564 of the right
    // half's 16384 pixels, and fewer than 819 on the left.
    EXPECT_GT(right[grass], 128 * 128 * 95 / 100);
    EXPECT_LT(left[grass], 128 * 128 * 5 / 100);
    for (int c = 0; c < k; ++c) {
        // At least nine tenths of a cluster must lie on one side: with 1000 pixels, more than 900.
        // A cluster without pixels fails as well, since 0 is not greater than 0.
        EXPECT_GT(std::max(left[c], right[c]), (left[c] + right[c]) * 9 / 10) << c;
    }
}

}  // namespace
