#include "app/CDib.h"
#include "cues/EdgeLinker.h"
#include "cues/mcmcEdgeOp.h"
#include "platform/File.h"
#include "platform/MessageBox.h"
#include "platform/Storage.h"
#include "tests/support/SamplePhotographs.h"
#include "tests/support/TestImages.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using tessel::test::FillColorImage;
using tessel::test::LoadSamplePhotograph;
using tessel::test::Rgb;

/// An IntPlane with its own storage.
class OwnedPlane {
public:
    OwnedPlane(int rows, int cols, std::int32_t fill = 0)
        : m_values(static_cast<std::size_t>(rows) * cols, fill)
        , m_rows(rows)
    {
        for (int r = 0; r < rows; ++r) {
            m_rows[r] = m_values.data() + static_cast<std::size_t>(r) * cols;
        }
        plane.rows = rows;
        plane.cols = cols;
        plane.data = m_rows.data();
    }
    OwnedPlane(const OwnedPlane&) = delete;
    OwnedPlane& operator=(const OwnedPlane&) = delete;

    std::int32_t At(int r, int c) const { return plane.data[r][c]; }

    IntPlane plane;

private:
    std::vector<std::int32_t> m_values;
    std::vector<std::int32_t*> m_rows;
};

struct Partition {
    int rows = 0;
    int cols = 0;
    int count = -1;
    std::vector<int> labels;
    int At(int r, int c) const { return labels[static_cast<std::size_t>(r) * cols + c]; }
};

/// Runs the document's call: the three channels as planes, colour 1.
Partition EdgePartition(const ColorRaster<unsigned char>& image, double sigma)
{
    const int rows = image.rows;
    const int cols = image.cols;
    OwnedPlane red(rows, cols);
    OwnedPlane green(rows, cols);
    OwnedPlane blue(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            red.plane.data[r][c] = image.R.Data(r, c);
            green.plane.data[r][c] = image.G.Data(r, c);
            blue.plane.data[r][c] = image.B.Data(r, c);
        }
    }
    OwnedPlane out(rows, cols, -7);
    Partition p;
    p.rows = rows;
    p.cols = cols;
    EXPECT_EQ(ComputeEdgePartition(red.plane, green.plane, blue.plane, sigma, out.plane, &p.count,
                                   1, image),
              0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            p.labels.push_back(out.At(r, c));
        }
    }
    return p;
}

/// Labels lie in 0 .. count-1 and every one of them is used.
void ExpectLabelsCoverTheCount(const Partition& p)
{
    std::vector<bool> used(p.count > 0 ? p.count : 0, false);
    for (const int label : p.labels) {
        ASSERT_GE(label, 0);
        ASSERT_LT(label, p.count);
        used[label] = true;
    }
    for (int k = 0; k < p.count; ++k) {
        EXPECT_TRUE(used[k]) << k;
    }
}

/// A linker sized rows x cols with an all-zero plane 0, ready for its maps to be set.
void SizeLinker(mcmcEdgeLinker& linker, int rows, int cols)
{
    OwnedPlane zero(rows, cols);
    linker.SetImage(cols, rows, zero.plane.data);
}

mcmcEdgeChain* MakeChain(mcmcEdgeLinker& linker, const std::vector<IntPair>& points)
{
    auto* chain = new mcmcEdgeChain;
    for (const IntPair& p : points) {
        chain->points.push_back(p);
        linker.chain_map[linker.Index(p.x, p.y)] = chain;
        linker.scale_map[linker.Index(p.x, p.y)] = 0;
        linker.edge_map[linker.Index(p.x, p.y)] = 255;
    }
    linker.AppendChain(chain);
    return chain;
}

std::vector<IntPair> Points(const mcmcEdgeChain* chain)
{
    return std::vector<IntPair>(chain->points.begin(), chain->points.end());
}

std::vector<IntPair> Row(int row, int first_col, int last_col)
{
    std::vector<IntPair> points;
    const int step = last_col >= first_col ? 1 : -1;
    for (int c = first_col;; c += step) {
        points.push_back({c, row});
        if (c == last_col) {
            break;
        }
    }
    return points;
}

}  // namespace

TEST(mcmcEdgeLinker, DefaultsAndStepGeometry)
{
    mcmcEdgeLinker linker;
    EXPECT_EQ(linker.sigma, 0.5);
    EXPECT_EQ(linker.lower_fraction, 0.3);
    EXPECT_EQ(linker.lower_threshold, 0.0);
    EXPECT_EQ(linker.min_chain_length, 6);
    EXPECT_EQ(linker.gradient_done, 0);
    EXPECT_EQ(linker.linking_done, 0);

    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(linker.step_table[0][k], (k + 1) % 9);
    }
    for (int c = 1; c <= 8; ++c) {
        for (int i = 0; i < 5; ++i) {
            // c-2 .. c+2, cyclic over 1..8
            EXPECT_EQ(linker.step_table[c][i], (c - 3 + i + 8) % 8 + 1) << c << " " << i;
        }
        for (int i = 5; i < 9; ++i) {
            EXPECT_EQ(linker.step_table[c][i], 0);
        }
    }

    const IntPair offsets[10] = {{0, 0},  {1, 0},   {1, 1},  {0, 1},  {-1, 1},
                                 {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {0, 0}};
    for (int k = 0; k <= 9; ++k) {
        EXPECT_EQ(linker.StepOffset(k), offsets[k]) << k;
        const std::vector<float> v = linker.StepVector(k);
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0], offsets[k].x);
        EXPECT_EQ(v[1], offsets[k].y);
    }
}

TEST(mcmcEdgeLinker, DirectionSector)
{
    const std::pair<double, int> cases[] = {
        {180.0, 5}, {157.5, 5}, {157.4, 4},  {112.5, 4},  {112.4, 3},  {67.5, 3},   {57.5, 3},
        {57.4, 2},  {22.5, 2},  {22.4, 1},   {0.0, 1},    {-22.5, 1},  {-22.6, 8},  {-67.5, 8},
        {-77.5, 8}, {-77.6, 7}, {-112.5, 7}, {-112.6, 6}, {-157.4, 6}, {-157.5, 5}, {-180.0, 5},
    };
    for (const auto& [angle, sector] : cases) {
        EXPECT_EQ(mcmcEdgeLinker::DirectionSector(angle), sector) << angle;
    }
}

TEST(mcmcEdgeLinker, OrientAngle)
{
    struct Case {
        double a;
        int code;
        double expected;
    };
    const Case cases[] = {
        {100, 1, -80}, {90, 1, 90}, {30, 1, 30},  {30, 2, 30},   {170, 3, 170},
        {0, 4, 0},     {90, 5, 90}, {89, 5, -91}, {10, 6, -170}, {120, 7, -60},
        {0, 8, -180},  {45, 0, 0},  {45, 9, 0},
    };
    tessel::RecordingMessageBox recorder;
    tessel::ScopedMessageBoxService scope(&recorder);
    for (const Case& c : cases) {
        EXPECT_EQ(mcmcEdgeLinker::OrientAngle(c.a, c.code), c.expected) << c.a << " " << c.code;
    }
    EXPECT_TRUE(recorder.boxes.empty());

    EXPECT_EQ(mcmcEdgeLinker::OrientAngle(-5.0, 3), 0.0);
    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].text, "Angle is negative");
    EXPECT_EQ(recorder.boxes[0].caption, "Anlge error");
    EXPECT_EQ(recorder.boxes[0].buttons, tessel::MsgButtons::Ok);
}

TEST(mcmcEdgeLinker, StepCost)
{
    const float axis[2] = {1, 0};
    const float diagonal[2] = {1, 1};
    const float along_x[2] = {0, 1};  // (y, x) components: angle atan2(x, y) = 90
    const float along_y[2] = {1, 0};  // angle 0
    const float one[1] = {1};
    const double kLength = 0.25881904514;
    EXPECT_DOUBLE_EQ(mcmcEdgeLinker::StepCost(axis, along_x, along_x), kLength);
    EXPECT_DOUBLE_EQ(mcmcEdgeLinker::StepCost(diagonal, along_y, along_y), kLength * std::sqrt(2));
    EXPECT_NEAR(mcmcEdgeLinker::StepCost(axis, along_x, along_y), 1.0 + kLength, 1e-12);
    EXPECT_NEAR(mcmcEdgeLinker::StepCost(axis, along_y, along_x), 1.0 + kLength, 1e-12);
    // A one-element vector stands for the angle 400: |400 - 90| = 310 degrees, not folded.
    EXPECT_NEAR(mcmcEdgeLinker::StepCost(axis, one, along_x),
                std::sin(310 * 0.017453292519943295) + kLength, 1e-12);
}

TEST(mcmcEdgeLinker, SetLowerFraction)
{
    mcmcEdgeLinker linker;
    const double values[2] = {0.7, 0.9};
    EXPECT_EQ(linker.SetLowerFraction(2, values), 0);
    EXPECT_EQ(linker.lower_fraction, 0.3);
    EXPECT_EQ(linker.SetLowerFraction(0, values), 0);
    EXPECT_EQ(linker.lower_fraction, 0.3);
    EXPECT_EQ(linker.SetLowerFraction(1, values), 1);
    EXPECT_EQ(linker.lower_fraction, 0.7);
}

TEST(mcmcEdgeLinker, SetImageRestoresDefaultsAndCutsPlaneZero)
{
    mcmcEdgeLinker linker;
    linker.sigma = 3.0;
    linker.min_chain_length = 2;
    linker.gradient_done = 1;
    linker.linking_done = 1;
    OwnedPlane plane(2, 3);
    const std::int32_t values[6] = {0x1ff, -1, 256, 7, 0x12345678, -256};
    for (int k = 0; k < 6; ++k) {
        plane.plane.data[k / 3][k % 3] = values[k];
    }
    EXPECT_EQ(linker.SetImage(3, 2, plane.plane.data), 0);
    EXPECT_EQ(linker.cols, 3);
    EXPECT_EQ(linker.rows, 2);
    EXPECT_EQ(linker.sigma, 0.5);
    EXPECT_EQ(linker.min_chain_length, 6);
    EXPECT_EQ(linker.gradient_done, 0);
    EXPECT_EQ(linker.linking_done, 0);
    EXPECT_EQ(linker.plane0, std::vector<unsigned char>({0xff, 0xff, 0, 7, 0x78, 0}));
    EXPECT_EQ(linker.magnitude.size(), 6u);
    EXPECT_EQ(linker.chain_map.size(), 6u);
}

TEST(mcmcEdgeLinker, ComputeGradientTakesTheColourEdgeComponents)
{
    // A black field with a coloured square: every map follows the operator's X and Y.
    ColorRaster<unsigned char> image;
    FillColorImage(image, 20, 20, [](int r, int c) {
        return r >= 8 && r <= 13 && c >= 6 && c <= 12 ? Rgb{200, 120, 40} : Rgb{0, 0, 0};
    });
    OwnedPlane plane(20, 20);
    mcmcEdgeLinker linker;
    linker.SetImage(20, 20, plane.plane.data);
    linker.sigma = 1.5;
    linker.ComputeGradient(image);

    mcmcEdgeOp op;
    op.SetImage(image);
    Matrix<double> x;
    Matrix<double> y;
    op.DetectColorEdges(1.5, 1.0, &x, &y, 1);
    for (int k = 0; k < 400; ++k) {
        const double m = std::sqrt(x.data[k] * x.data[k] + y.data[k] * y.data[k]);
        const double angle = std::atan2(y.data[k], x.data[k]) * 57.29577951308232;
        EXPECT_EQ(linker.magnitude[k], static_cast<float>(m)) << k;
        EXPECT_EQ(linker.direction[k], static_cast<float>(angle >= 0 ? angle : angle + 180)) << k;
        EXPECT_EQ(linker.y_component[k],
                  static_cast<float>(m * std::sin(angle * 0.017453292519943295)))
            << k;
        EXPECT_EQ(linker.x_component[k],
                  static_cast<float>(m * std::cos(angle * 0.017453292519943295)))
            << k;
    }
    // Far from the square nothing changes: no gradient, angle 0, direction 0 (not 180).
    EXPECT_EQ(linker.magnitude[0], 0.0f);
    EXPECT_EQ(linker.direction[0], 0.0f);
}

TEST(mcmcEdgeLinker, GradientQuantile)
{
    mcmcEdgeLinker linker;
    SizeLinker(linker, 10, 10);
    for (int k = 0; k < 100; ++k) {
        linker.magnitude[k] = static_cast<float>(k);  // 0 .. 99
    }
    EXPECT_EQ(linker.GradientQuantile(1.5), 1.5);
    EXPECT_EQ(linker.GradientQuantile(1.0), 1.0);
    EXPECT_NEAR(linker.GradientQuantile(0.0), -0.099, 1e-6);  // min - 0.001 (max - min)
    // 50 pixels lie at or below 49, whose bin is trunc(49 * 1000 / 99 + 0.5) = 495.
    EXPECT_NEAR(linker.GradientQuantile(0.5), 99 * 495 * 0.001, 1e-4);
    EXPECT_NEAR(linker.GradientQuantile(0.999), 99 * 999 * 0.001, 1e-4);

    linker.lower_fraction = 0.5;
    linker.ComputeThresholds();
    EXPECT_NEAR(linker.lower_threshold, 49.005, 1e-4);

    // A flat map has no spread: the threshold is its one value, never 0/0.
    for (float& m : linker.magnitude) {
        m = 3.0f;
    }
    for (const double fraction : {0.0, 0.2, 0.9}) {
        EXPECT_EQ(linker.GradientQuantile(fraction), 3.0) << fraction;
    }
}

TEST(mcmcEdgeLinker, IsEdgeMaximum)
{
    struct Case {
        float gx, gy;
        int bump_col, bump_row;  // neighbour raised to 10 (the centre is 5, the rest 1)
        double threshold;
        int col, row;
        bool expected;
    };
    const Case cases[] = {
        {1, 0, -1, -1, 0.5, 2, 2, true},
        {1, 0, 3, 2, 0.5, 2, 2, false},  // right neighbour as large: not strictly greater
        {1, 0, 2, 3, 0.5, 2, 2, true},   // the lower one does not count across a column edge
        {0, 1, 2, 3, 0.5, 2, 2, false},  // but does across a row edge
        {0, 1, 3, 2, 0.5, 2, 2, true},
        {1, 0, -1, -1, 5.0, 2, 2, false},  // magnitude must exceed the lower threshold
        {1, 0, -1, -1, 0.5, 0, 2, false},  // never on the outermost columns and rows
        {1, 0, -1, -1, 0.5, 2, 4, false},
        // gx (-gy) > 0 weighs the diagonal (row-1, col-1), (row+1, col+1) with the minor
        // part (here as large as the major one: 5 x 2 against 10 + 1).
        {1, -1, 3, 3, 0.5, 2, 2, false},
        {1, 1, 3, 3, 0.5, 2, 2, true},
        {1, 1, 1, 3, 0.5, 2, 2, false},
    };
    for (const Case& c : cases) {
        mcmcEdgeLinker linker;
        SizeLinker(linker, 5, 5);
        for (int k = 0; k < 25; ++k) {
            linker.magnitude[k] = 1.0f;
            linker.x_component[k] = c.gx;
            linker.y_component[k] = c.gy;
        }
        linker.magnitude[linker.Index(c.col, c.row)] = 5.0f;
        if (c.bump_col >= 0) {
            linker.magnitude[linker.Index(c.bump_col, c.bump_row)] = 10.0f;
        }
        linker.lower_threshold = c.threshold;
        EXPECT_EQ(linker.IsEdgeMaximum(c.col, c.row), c.expected)
            << c.gx << "," << c.gy << " bump " << c.bump_col << "," << c.bump_row;
    }

    // Which diagonal neighbour is weighed with which axis neighbour: the centre (2, 2) is 5,
    // one diagonal is raised and one axis neighbour dropped to 0, the rest are 1. With
    // (1, 1) both sides weigh 10 against 10; with (1, 2) 15 against minor + 2 x major.
    struct Pairing {
        float gx, gy;
        int bump_col, bump_row;
        float bump;
        int dip_col, dip_row;
        bool expected;
    };
    const Pairing pairings[] = {
        {1, 1, 1, 3, 9.5f, 1, 2, true},  // (row+1, col-1) goes with the left one
        {1, 1, 1, 3, 9.5f, 3, 2, false},
        {1, 1, 3, 1, 9.5f, 3, 2, true},   // (row-1, col+1) with the right one
        {1, 2, 3, 1, 13.5f, 2, 1, true},  // across rows: (row-1, col+1) with the upper one
        {1, 2, 3, 1, 13.5f, 2, 3, false},
        {1, 2, 1, 3, 13.5f, 2, 3, true},  // and (row+1, col-1) with the lower one
        {1, -1, 1, 1, 9.5f, 1, 2, true},  // gx (-gy) > 0: (row-1, col-1) with the left one
        {1, -1, 1, 1, 9.5f, 3, 2, false},
    };
    for (const Pairing& c : pairings) {
        mcmcEdgeLinker linker;
        SizeLinker(linker, 5, 5);
        for (int k = 0; k < 25; ++k) {
            linker.magnitude[k] = 1.0f;
            linker.x_component[k] = c.gx;
            linker.y_component[k] = c.gy;
        }
        linker.magnitude[linker.Index(2, 2)] = 5.0f;
        linker.magnitude[linker.Index(c.bump_col, c.bump_row)] = c.bump;
        linker.magnitude[linker.Index(c.dip_col, c.dip_row)] = 0.0f;
        EXPECT_EQ(linker.IsEdgeMaximum(2, 2), c.expected)
            << c.gx << "," << c.gy << " bump " << c.bump_col << "," << c.bump_row << " dip "
            << c.dip_col << "," << c.dip_row;
    }
}

TEST(mcmcEdgeLinker, StraightLink)
{
    struct Case {
        int x1, y1, x2, y2;
        std::vector<IntPair> pixels;
    };
    const Case cases[] = {
        {0, 0, 4, 2, {{1, 0}, {2, 1}, {3, 1}}},
        {0, 0, 1, 3, {{0, 1}, {0, 2}}},
        {4, 4, 0, 0, {{3, 3}, {2, 2}, {1, 1}}},
        {2, 0, 0, 3, {{1, 1}, {0, 2}}},  // 2 - 2/3 truncates to 1, 2 - 4/3 to 0
        {5, 5, 5, 1, {{5, 4}, {5, 3}, {5, 2}}},
        {0, 0, 1, 1, {}},
        {3, 3, 3, 3, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mcmcEdgeLinker::StraightLink(c.x1, c.y1, c.x2, c.y2), c.pixels)
            << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2;
    }
}

TEST(mcmcEdgeLinker, IsLinkBlocked)
{
    mcmcEdgeLinker linker;
    SizeLinker(linker, 7, 7);
    const auto set = [&](int c, int r) { linker.edge_map[linker.Index(c, r)] = 255; };
    set(3, 3);
    set(5, 0);
    set(6, 1);
    struct Case {
        std::vector<IntPair> link;
        bool blocked;
    };
    const Case cases[] = {
        {{{3, 3}}, false},          // one pixel is never blocked
        {{{2, 3}, {3, 3}}, false},  // the last pixel is not tested
        {{{3, 3}, {4, 3}}, true},  {{{1, 1}, {2, 1}, {3, 1}}, false},
        {{{6, 0}, {6, 2}}, true},   // left (5, 0) and lower (6, 1) both set
        {{{5, 1}, {4, 2}}, true},   // upper (5, 0) and right (6, 1) both set
        {{{4, 4}, {5, 5}}, false},  // only the upper-left diagonal is set
    };
    for (const Case& c : cases) {
        EXPECT_EQ(linker.IsLinkBlocked(c.link), c.blocked)
            << c.link.front().x << "," << c.link.front().y;
    }
}

TEST(mcmcEdgeLinker, BorderChainComesFirst)
{
    mcmcEdgeLinker linker;
    SizeLinker(linker, 4, 5);
    linker.lower_threshold = 1.0;  // no candidate inside
    linker.TraceChains();
    ASSERT_EQ(linker.chain_count, 1);
    const mcmcEdgeChain* border = linker.first_chain;
    const std::vector<IntPair> expected = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}, {4, 2},
                                           {4, 3}, {3, 3}, {2, 3}, {1, 3}, {0, 3}, {0, 2}, {0, 1}};
    EXPECT_EQ(Points(border), expected);
    EXPECT_EQ(border->open[0], 0);
    EXPECT_EQ(border->open[1], 0);
    for (const IntPair& p : expected) {
        const int k = linker.Index(p.x, p.y);
        EXPECT_EQ(linker.chain_map[k], border);
        EXPECT_EQ(linker.scale_map[k], 0);
        EXPECT_EQ(linker.edge_map[k], 255);
    }
    EXPECT_EQ(linker.direction[linker.Index(2, 0)], 0.0f);
    EXPECT_EQ(linker.direction[linker.Index(4, 2)], 90.0f);
    EXPECT_EQ(linker.direction[linker.Index(2, 3)], 180.0f);
    EXPECT_EQ(linker.direction[linker.Index(0, 1)], 90.0f);
    EXPECT_EQ(linker.edge_map[linker.Index(2, 1)], 0);
    EXPECT_EQ(linker.scale_map[linker.Index(2, 1)], 255);
}

namespace {

/// A 41 x 41 linker whose magnitude is 0 but for a horizontal ridge of 5 on row 20, columns
/// first .. last, with vertical gradients; maps as ComputeGradient would leave them.
void RidgeLinker(mcmcEdgeLinker& linker, const std::vector<std::pair<int, int>>& ridges,
                 double sigma)
{
    SizeLinker(linker, 41, 41);
    linker.sigma = sigma;
    linker.min_chain_length = 2;
    linker.max_chain_length = 100000;
    for (int k = 0; k < 41 * 41; ++k) {
        linker.x_component[k] = 0.0f;
        linker.y_component[k] = 1.0f;
        linker.direction[k] = 90.0f;
    }
    for (const auto& [first, last] : ridges) {
        for (int c = first; c <= last; ++c) {
            linker.magnitude[linker.Index(c, 20)] = 5.0f;
        }
    }
    linker.gradient_done = 1;
}

}  // namespace

TEST(mcmcEdgeLinker, RidgeIsTracedIntoOneChain)
{
    mcmcEdgeLinker linker;
    RidgeLinker(linker, {{10, 30}}, 1.0);
    linker.ComputeThresholds();
    EXPECT_EQ(linker.lower_threshold, 0.0);
    linker.TraceChains();
    ASSERT_EQ(linker.chain_count, 2);
    const mcmcEdgeChain* chain = linker.first_chain->next;
    // Seeded at its left end: end 0 grows rightwards by prepending.
    EXPECT_EQ(Points(chain), Row(20, 30, 10));
    EXPECT_EQ(chain->open[0], 1);
    EXPECT_EQ(chain->open[1], 1);
    for (int c = 10; c <= 30; ++c) {
        EXPECT_EQ(linker.chain_map[linker.Index(c, 20)], chain);
        EXPECT_EQ(linker.edge_map[linker.Index(c, 20)], 255);
    }
}

TEST(mcmcEdgeLinker, MaximumChainLengthStopsGrowth)
{
    // Maximum 3: an end grows while the chain holds no more than 3 points, so the first
    // chain ends with 4. On a longer ridge each later seed's first walk (code 3: 1, 2, 3, 4,
    // 5) reaches back to the chain before it with code 5 and joins it whole, head first.
    struct Case {
        int last;
        std::vector<IntPair> points;
    };
    const Case cases[] = {{13, Row(20, 13, 10)}, {30, Row(20, 10, 30)}};
    for (const Case& c : cases) {
        mcmcEdgeLinker linker;
        RidgeLinker(linker, {{10, c.last}}, 1.0);
        linker.max_chain_length = 3;
        linker.ComputeThresholds();
        linker.TraceChains();
        ASSERT_EQ(linker.chain_count, 2) << c.last;
        EXPECT_EQ(Points(linker.last_chain), c.points) << c.last;
    }
}

TEST(mcmcEdgeLinker, TracingMeetsTheBorderAndOtherChains)
{
    {
        // A ridge up to column 39: from (39, 20) the walk of code 1 tries up (39, 19) first,
        // then up-right (40, 19), which is outermost and ends the chain although it is no
        // candidate; it stays the border chain's pixel.
        mcmcEdgeLinker linker;
        RidgeLinker(linker, {{10, 39}}, 1.0);
        linker.ComputeThresholds();
        linker.TraceChains();
        ASSERT_EQ(linker.chain_count, 2);
        const mcmcEdgeChain* chain = linker.last_chain;
        std::vector<IntPair> expected = {{40, 19}};
        for (const IntPair& p : Row(20, 39, 10)) {
            expected.push_back(p);
        }
        EXPECT_EQ(Points(chain), expected);
        EXPECT_EQ(chain->open[0], 0);
        EXPECT_EQ(chain->open[1], 1);
        EXPECT_EQ(linker.chain_map[linker.Index(40, 19)], linker.first_chain);
    }
    {
        // A T: the bar on row 20 (columns 10 .. 30, magnitude 6, gradient along the rows) is
        // traced first; the stem below it (column 20, rows 21 .. 30, gradient along the
        // columns) is seeded one pixel at a time, and each seed's walk meets what lies above
        // it before it may step down: worked through by hand, step by step.
        mcmcEdgeLinker linker;
        RidgeLinker(linker, {{10, 30}}, 1.0);
        for (int c = 10; c <= 30; ++c) {
            linker.magnitude[linker.Index(c, 20)] = 6.0f;
        }
        for (int r = 21; r <= 30; ++r) {
            const int k = linker.Index(20, r);
            linker.magnitude[k] = 5.0f;
            linker.x_component[k] = 1.0f;
            linker.y_component[k] = 0.0f;
            linker.direction[k] = 0.0f;
        }
        linker.ComputeThresholds();
        linker.TraceChains();
        // The seed (20, 21) looks up first and cuts the bar at (20, 20), which keeps 30 .. 21;
        // its other end cuts the left piece 10 .. 20 again at (19, 20), leaving (20, 20)
        // alone, and the seed, one point long, is dropped. The seed (20, 22) steps up to the
        // freed (20, 21), joins 19 .. 10 at their tail (19, 20), and its other end steps down
        // to (20, 30).
        ASSERT_EQ(linker.chain_count, 4);
        const mcmcEdgeChain* right = linker.first_chain->next;
        ASSERT_NE(right, nullptr);
        const mcmcEdgeChain* joint = right->next;
        ASSERT_NE(joint, nullptr);
        const mcmcEdgeChain* stem = joint->next;
        ASSERT_EQ(stem, linker.last_chain);
        EXPECT_EQ(Points(right), Row(20, 30, 21));
        EXPECT_EQ(right->open[0], 1);
        EXPECT_EQ(right->open[1], 0);
        EXPECT_EQ(Points(joint), std::vector<IntPair>({{20, 20}}));
        EXPECT_EQ(joint->open[0], 0);
        EXPECT_EQ(joint->open[1], 0);
        std::vector<IntPair> expected = Row(20, 10, 19);
        for (int r = 21; r <= 30; ++r) {
            expected.push_back({20, r});
        }
        EXPECT_EQ(Points(stem), expected);
        EXPECT_EQ(stem->open[0], 1);
        EXPECT_EQ(stem->open[1], 1);
        for (const IntPair& p : expected) {
            EXPECT_EQ(linker.chain_map[linker.Index(p.x, p.y)], stem) << p.x << "," << p.y;
        }
        EXPECT_EQ(linker.chain_map[linker.Index(20, 20)], joint);
    }
    for (const double sigma : {0.5, 1.6}) {
        // A square ring (10 .. 14) seeded at its corner (10, 10): end 0 runs round it, axis
        // steps beating diagonals, until (10, 11) meets the seed 16 points back (at least
        // 10 sigma, 16 being enough): the seed is cut off as a closed-tail piece and the ring
        // keeps the rest, its tail end gone with the seed, so end 1 is never traced.
        SCOPED_TRACE(sigma);
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = sigma;
        linker.min_chain_length = 2;
        linker.max_chain_length = 100000;
        std::vector<IntPair> ring = Row(10, 10, 14);
        for (int r = 11; r <= 14; ++r) {
            ring.push_back({14, r});
        }
        for (const IntPair& p : Row(14, 13, 10)) {
            ring.push_back(p);
        }
        for (int r = 13; r >= 11; --r) {
            ring.push_back({10, r});
        }
        // Gradients across the sides (along the columns on the top and bottom rows, along the
        // rows on the left and right columns) and diagonal at the corners, so that every ring
        // pixel is a maximum; a turn costs sin 45 degrees more than going straight.
        for (const IntPair& p : ring) {
            const int k = linker.Index(p.x, p.y);
            const bool row_side = p.y == 10 || p.y == 14;
            const bool column_side = p.x == 10 || p.x == 14;
            linker.magnitude[k] = 5.0f;
            linker.x_component[k] = column_side ? 1.0f : 0.0f;
            linker.y_component[k] = row_side ? 1.0f : 0.0f;
            linker.direction[k] = row_side && column_side ? 45.0f : row_side ? 90.0f : 0.0f;
        }
        linker.TraceChains();
        ASSERT_EQ(linker.chain_count, 3);
        const mcmcEdgeChain* seed = linker.first_chain->next;
        const mcmcEdgeChain* loop = linker.last_chain;
        EXPECT_EQ(Points(seed), std::vector<IntPair>({{10, 10}}));
        EXPECT_EQ(seed->open[0], 1);
        EXPECT_EQ(seed->open[1], 0);
        const std::vector<IntPair> rest(ring.rbegin(), ring.rend() - 1);  // (10, 11) .. (11, 10)
        EXPECT_EQ(Points(loop), rest);
        EXPECT_EQ(loop->open[0], 1);
        EXPECT_EQ(loop->open[1], 0);
        // Only chains traced to the end are painted: the cut-off seed is not.
        EXPECT_EQ(linker.edge_map[linker.Index(10, 10)], 0);
        EXPECT_EQ(linker.edge_map[linker.Index(10, 11)], 255);
        EXPECT_EQ(linker.chain_map[linker.Index(10, 10)], seed);
    }
}

TEST(mcmcEdgeLinker, LoneCandidateIsDropped)
{
    mcmcEdgeLinker linker;
    RidgeLinker(linker, {{20, 20}}, 1.0);
    linker.ComputeThresholds();
    linker.TraceChains();
    EXPECT_EQ(linker.chain_count, 1);  // the border only
    EXPECT_EQ(linker.chain_map[linker.Index(20, 20)], nullptr);
    EXPECT_EQ(linker.edge_map[linker.Index(20, 20)], 0);
    EXPECT_EQ(linker.scale_map[linker.Index(20, 20)], 0);
}

TEST(mcmcEdgeLinker, ChainWithoutCandidatesIsErased)
{
    // Three pixels far from everything: with sigma 0.5 the search stops 4 rings out.
    mcmcEdgeLinker linker;
    RidgeLinker(linker, {{19, 21}}, 0.5);
    ASSERT_EQ(linker.Run(ColorRaster<unsigned char>()), 0);
    ASSERT_EQ(linker.chain_count, 2);
    for (int c = 19; c <= 21; ++c) {
        EXPECT_EQ(linker.edge_map[linker.Index(c, 20)], 0) << c;
    }
    EXPECT_EQ(linker.region_count, 1);
    for (int r = 0; r < 41; ++r) {
        for (int c = 0; c < 41; ++c) {
            ASSERT_EQ(linker.Label(c, r), 0);
        }
    }
}

TEST(mcmcEdgeLinker, GapBetweenChainsIsBridged)
{
    for (const bool obstacle : {false, true}) {
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = 1.0;
        linker.TraceChains();  // the border chain
        mcmcEdgeChain* left = MakeChain(linker, Row(15, 5, 10));
        mcmcEdgeChain* right = MakeChain(linker, Row(15, 14, 20));
        if (obstacle) {
            linker.edge_map[linker.Index(12, 15)] = 255;
        }
        linker.LinkChainEnd(left, nullptr, 1);

        // One candidate: the right chain's head 4 away (1/4 against 1/10 for its tail).
        ASSERT_EQ(left->num_candidates[1], 1);
        EXPECT_EQ(left->candidates[1][0].chain, right);
        EXPECT_EQ(left->candidates[1][0].kind, 0);
        EXPECT_EQ(left->candidates[1][0].score, 1.0f);  // normalised
        EXPECT_EQ(left->open[1], 0);
        if (!obstacle) {
            for (int c = 11; c <= 13; ++c) {
                EXPECT_EQ(linker.edge_map[linker.Index(c, 15)], 255) << c;
            }
            // The right chain's head was linked from the left one and closed on it.
            EXPECT_EQ(right->open[0], 0);
            ASSERT_GE(right->num_candidates[0], 1);
            EXPECT_EQ(right->candidates[0][0].chain, left);
        } else {
            EXPECT_EQ(linker.edge_map[linker.Index(11, 15)], 0);
            EXPECT_EQ(linker.edge_map[linker.Index(13, 15)], 0);
            EXPECT_EQ(right->open[0], 1);
        }
        EXPECT_EQ(left->open[0], 1);
        EXPECT_EQ(right->open[1], 1);
    }
}

TEST(mcmcEdgeLinker, LinkScore)
{
    // The end (10, 10) of a chain running down from (10, 9), scored against a chain W with
    // the given head and tail, hit at the given pixel; W = nullptr stands for the chain itself
    // and W = the border for the image-border chain, head (0, 0) and tail (0, 1).
    struct Case {
        const char* what;
        bool border;
        IntPair head, tail, hit;
        IntPair end;
        int kind;
        double score;
    };
    const Case cases[] = {
        // A side hit at two thirds of the head's distance ties with the head: the later wins.
        {"side hit 50 against head 75", false, {85, 10}, {85, 90}, {10, 60}, {10, 10}, 2, 1.0 / 75},
        {"side hit 52 against head 78", false, {88, 10}, {10, 99}, {62, 10}, {10, 10}, 2, 1.0 / 78},
        // On the border a side hit counts half again: 25 ties with the tail at 75.
        {"border hit 25 against tail 75", true, {0, 0}, {0, 1}, {51, 0}, {51, 25}, 2, 1.0 / 75},
        // Head and tail tie: the tail; the side hit is worth 1/6 only.
        {"head and tail 4 away", false, {14, 10}, {10, 14}, {12, 12}, {10, 10}, 1, 0.25},
        // A hit on W's head or tail leaves the side out.
        {"hit on the head", false, {10, 13}, {10, 14}, {10, 13}, {10, 10}, 0, 1.0 / 3},
    };
    for (const Case& c : cases) {
        mcmcEdgeLinker linker;
        SizeLinker(linker, 100, 100);
        linker.TraceChains();  // the border chain only
        mcmcEdgeChain* chain = MakeChain(linker, {{c.end.x, c.end.y - 1}, c.end});
        mcmcEdgeChain* other = c.border ? linker.first_chain : MakeChain(linker, {c.head, c.tail});
        int kind = -1;
        const float score = linker.LinkScore(chain, 1, other, c.hit, kind);
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(score, static_cast<float>(c.score)) << c.what;
    }
    {
        // The chain's own far end: the distance 0 to its own end counts as 0.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.TraceChains();
        mcmcEdgeChain* chain = MakeChain(linker, {{10, 4}, {10, 10}});
        int kind = -1;
        EXPECT_EQ(linker.LinkScore(chain, 1, chain, {10, 4}, kind), static_cast<float>(1.0 / 6));
        EXPECT_EQ(kind, 0);
    }
}

TEST(mcmcEdgeLinker, RingSearchOrderAndLimits)
{
    // The tail (10, 15) of a chain along row 15 from column 5; sigma 1.
    {
        // A one-pixel chain on every pixel of the second ring (two out) but the chain's own
        // (8, 15): the first ring is taken from its end (codes 8 down to 1), each free pixel
        // spreading outwards in order, and the second ring again from its end. Ten are kept.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = 1.0;
        linker.TraceChains();
        mcmcEdgeChain* chain = MakeChain(linker, Row(15, 5, 10));
        const IntPair order[15] = {{2, 0},   {1, 2},  {2, 2},  {2, 1},   {0, 2},
                                   {-1, 2},  {-2, 2}, {-2, 1}, {-1, -2}, {-2, -2},
                                   {-2, -1}, {0, -2}, {1, -2}, {2, -2},  {2, -1}};
        for (const IntPair& off : order) {
            MakeChain(linker, {{10 + off.x, 15 + off.y}});
        }
        linker.FindLinkCandidates(chain, 1);
        ASSERT_EQ(chain->num_candidates[1], 10);
        for (int i = 0; i < 10; ++i) {
            const mcmcLinkCandidate& cand = chain->candidates[1][i];
            const IntPair off = order[i];
            EXPECT_EQ(IntPair({cand.col, cand.row}), IntPair({10 + off.x, 15 + off.y})) << i;
            // A one-pixel chain: head and tail tie and the tail wins.
            EXPECT_EQ(cand.kind, 1) << i;
            EXPECT_EQ(cand.score, 1.0f / (std::abs(off.x) + std::abs(off.y))) << i;
        }
    }
    for (const bool far_open : {true, false}) {
        // A two-pixel chain A two out on the row: found once, though hit twice, and it hides
        // B behind it; D 8 rows up lies in ring 7 = trunc(6 points + sigma), the last one
        // searched while the far end is open; F 9 rows down and the border only beyond it.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = 1.0;
        linker.TraceChains();
        mcmcEdgeChain* chain = MakeChain(linker, Row(15, 5, 10));
        chain->open[0] = far_open ? 1 : 0;
        mcmcEdgeChain* a = MakeChain(linker, {{12, 15}, {12, 16}});
        MakeChain(linker, {{14, 15}});
        mcmcEdgeChain* d = MakeChain(linker, {{10, 7}});
        mcmcEdgeChain* f = MakeChain(linker, {{10, 24}});
        linker.FindLinkCandidates(chain, 1);
        SCOPED_TRACE(far_open);
        ASSERT_EQ(chain->num_candidates[1], far_open ? 2 : 4);
        const mcmcLinkCandidate* cand = chain->candidates[1];
        EXPECT_EQ(cand[0].chain, a);
        EXPECT_EQ(IntPair({cand[0].col, cand[0].row}), IntPair({12, 15}));
        EXPECT_EQ(cand[0].kind, 0);
        EXPECT_EQ(cand[0].score, 0.5f);
        EXPECT_EQ(cand[1].chain, d);
        if (!far_open) {
            EXPECT_EQ(cand[2].chain, f);
            // Column 0, ten out: its tail (0, 1) at 24 beats any side hit on it (at best
            // 1/10 x 2/3 x 1/2).
            EXPECT_EQ(cand[3].chain, linker.first_chain);
            EXPECT_EQ(cand[3].col, 0);
            EXPECT_EQ(cand[3].kind, 1);
            EXPECT_EQ(cand[3].score, 1.0f / 24);
        }
    }
}

TEST(mcmcEdgeLinker, RingSearchMeetsItsOwnFarEnd)
{
    // A U of 15 points with its head (10, 10) and tail (14, 10) four apart: the head's search
    // takes the tail only when the chain is longer than 20 sigma and has 3 points or more.
    struct Case {
        double sigma;
        bool own;
    };
    const Case cases[] = {{0.7, true}, {0.75, false}};
    for (const Case& c : cases) {
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = c.sigma;
        linker.TraceChains();
        std::vector<IntPair> u;
        for (int r = 10; r <= 15; ++r) {
            u.push_back({10, r});
        }
        for (int col = 11; col <= 14; ++col) {
            u.push_back({col, 15});
        }
        for (int r = 14; r >= 10; --r) {
            u.push_back({14, r});
        }
        mcmcEdgeChain* chain = MakeChain(linker, u);
        linker.FindLinkCandidates(chain, 0);
        ASSERT_GE(chain->num_candidates[0], 1) << c.sigma;
        EXPECT_EQ(chain->candidates[0][0].chain == chain, c.own) << c.sigma;
        if (c.own) {
            EXPECT_EQ(IntPair({chain->candidates[0][0].col, chain->candidates[0][0].row}),
                      IntPair({14, 10}));
        }
    }
    {
        // Two points are too few to close on themselves, however small sigma.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = 0.05;
        linker.TraceChains();
        mcmcEdgeChain* chain = MakeChain(linker, {{10, 10}, {11, 10}});
        linker.FindLinkCandidates(chain, 1);
        EXPECT_EQ(chain->num_candidates[1], 0);
    }
}

TEST(mcmcEdgeLinker, LinkedEndsDrawFurtherLinksAndLoopsClose)
{
    {
        // The tail (10, 15) of a chain along row 15 sees two heads 4 away: W1 on row 15 to
        // the right (found first, 4 rings out along the row) and W2 down column 10, both
        // scoring 1/4 against 1/10 for their tails, so 0.5 each once normalised.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = 1.0;
        linker.TraceChains();  // the border chain
        mcmcEdgeChain* chain = MakeChain(linker, Row(15, 5, 10));
        mcmcEdgeChain* w1 = MakeChain(linker, Row(15, 14, 20));
        std::vector<IntPair> column;
        for (int r = 19; r <= 25; ++r) {
            column.push_back({10, r});
        }
        mcmcEdgeChain* w2 = MakeChain(linker, column);
        linker.LinkChainEnd(chain, nullptr, 1);

        ASSERT_EQ(chain->num_candidates[1], 2);
        EXPECT_EQ(chain->candidates[1][0].chain, w1);
        EXPECT_EQ(chain->candidates[1][1].chain, w2);
        EXPECT_EQ(chain->candidates[1][0].score, 0.5f);
        EXPECT_EQ(chain->open[1], 0);
        // W1 is linked and goes on from its head, which closes on the chain it came from.
        for (int c = 11; c <= 13; ++c) {
            EXPECT_EQ(linker.edge_map[linker.Index(c, 15)], 255) << c;
        }
        EXPECT_EQ(w1->open[0], 0);
        ASSERT_GE(w1->num_candidates[0], 1);
        EXPECT_EQ(w1->candidates[0][0].chain, chain);
        // W2 is above 0.75 of the first score: its link is drawn, but nothing goes on from it.
        for (int r = 16; r <= 18; ++r) {
            EXPECT_EQ(linker.edge_map[linker.Index(10, r)], 255) << r;
        }
        EXPECT_EQ(w2->open[0], 1);
        EXPECT_EQ(w2->num_candidates[0], 0);
    }
    {
        // A U of 15 points whose ends (10, 10) and (14, 10) are 4 apart: longer than 20 sigma,
        // so the head's search takes the chain's own tail and the link closes the U.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = 0.5;
        linker.TraceChains();
        std::vector<IntPair> u;
        for (int r = 10; r <= 15; ++r) {
            u.push_back({10, r});
        }
        for (int c = 11; c <= 14; ++c) {
            u.push_back({c, 15});
        }
        for (int r = 14; r >= 10; --r) {
            u.push_back({14, r});
        }
        mcmcEdgeChain* chain = MakeChain(linker, u);
        linker.LinkChainEnd(chain, nullptr, 0);
        ASSERT_GE(chain->num_candidates[0], 1);
        EXPECT_EQ(chain->candidates[0][0].chain, chain);
        EXPECT_EQ(chain->candidates[0][0].kind, 1);
        EXPECT_EQ(chain->open[0], 0);
        EXPECT_EQ(chain->open[1], 0);
        for (int c = 11; c <= 13; ++c) {
            EXPECT_EQ(linker.edge_map[linker.Index(c, 10)], 255) << c;
        }
        ASSERT_EQ(linker.AllocateLabels(), 0);
        linker.LabelRegions();
        EXPECT_EQ(linker.region_count, 2);
        for (int r = 11; r <= 14; ++r) {
            for (int c = 11; c <= 13; ++c) {
                EXPECT_EQ(linker.Label(c, r), 1) << c << "," << r;
            }
        }
        EXPECT_EQ(linker.Label(5, 5), 0);
    }
}

TEST(mcmcEdgeLinker, LinksToTheHitPixelAndSkipsSideHitsOnceLinked)
{
    {
        // W runs down column 14 from its head (14, 14); it is hit first at (14, 15), four out
        // on the row. Its head scores best (1/5 against 1/6 for the hit), but the link to it,
        // (11, 14) .. (13, 14), is blocked at (12, 14): the link to the hit pixel is drawn
        // instead and W's head is linked back to the chain.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = 1.0;
        linker.TraceChains();
        mcmcEdgeChain* chain = MakeChain(linker, Row(15, 5, 10));
        std::vector<IntPair> column;
        for (int r = 14; r <= 18; ++r) {
            column.push_back({14, r});
        }
        mcmcEdgeChain* w = MakeChain(linker, column);
        linker.edge_map[linker.Index(12, 14)] = 255;
        linker.LinkChainEnd(chain, nullptr, 1);
        ASSERT_EQ(chain->num_candidates[1], 1);
        EXPECT_EQ(chain->candidates[1][0].kind, 0);
        EXPECT_EQ(IntPair({chain->candidates[1][0].col, chain->candidates[1][0].row}),
                  IntPair({14, 15}));
        EXPECT_EQ(chain->open[1], 0);
        for (int c = 11; c <= 13; ++c) {
            EXPECT_EQ(linker.edge_map[linker.Index(c, 15)], 255) << c;
        }
        EXPECT_EQ(linker.edge_map[linker.Index(11, 14)], 0);
        EXPECT_EQ(linker.edge_map[linker.Index(13, 14)], 0);
        EXPECT_EQ(w->open[0], 0);
        ASSERT_GE(w->num_candidates[0], 1);
    }
    {
        // W1's head 4 out on the row scores 1/4; W2, a hat over (10, 18), is hit there first
        // for 1/3 x 2/3, above its ends at 1/5 and above 0.75 of W1's score. W1 is linked;
        // the side hit is then passed over: nothing is drawn down column 10.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 30, 30);
        linker.sigma = 1.0;
        linker.TraceChains();
        mcmcEdgeChain* chain = MakeChain(linker, Row(15, 5, 10));
        mcmcEdgeChain* w1 = MakeChain(linker, Row(15, 14, 20));
        mcmcEdgeChain* w2 = MakeChain(linker, {{9, 19}, {10, 18}, {11, 19}});
        linker.LinkChainEnd(chain, nullptr, 1);
        ASSERT_EQ(chain->num_candidates[1], 2);
        EXPECT_EQ(chain->candidates[1][0].chain, w1);
        EXPECT_EQ(chain->candidates[1][1].chain, w2);
        EXPECT_EQ(chain->candidates[1][1].kind, 2);
        EXPECT_EQ(IntPair({chain->candidates[1][1].col, chain->candidates[1][1].row}),
                  IntPair({10, 18}));
        EXPECT_GT(chain->candidates[1][1].score, 0.75f * chain->candidates[1][0].score);
        for (int c = 11; c <= 13; ++c) {
            EXPECT_EQ(linker.edge_map[linker.Index(c, 15)], 255) << c;
        }
        EXPECT_EQ(linker.edge_map[linker.Index(10, 16)], 0);
        EXPECT_EQ(linker.edge_map[linker.Index(10, 17)], 0);
    }
}

TEST(mcmcEdgeLinker, JoinChains)
{
    struct Case {
        std::vector<IntPair> chain, other;
        int end, other_end;
        std::vector<IntPair> joined;
    };
    const Case cases[] = {
        {Row(2, 2, 4), Row(2, 5, 7), 1, 0, Row(2, 2, 7)},
        {Row(2, 2, 4), Row(2, 7, 5), 1, 1, Row(2, 2, 7)},
        {Row(2, 5, 6), Row(2, 2, 4), 0, 1, Row(2, 2, 6)},
        {Row(2, 5, 6), Row(2, 4, 2), 0, 0, Row(2, 2, 6)},
    };
    for (const Case& c : cases) {
        mcmcEdgeLinker linker;
        SizeLinker(linker, 5, 10);
        mcmcEdgeChain* chain = MakeChain(linker, c.chain);
        mcmcEdgeChain* other = MakeChain(linker, c.other);
        const int far = 1 - c.other_end;
        other->open[far] = 0;
        other->num_candidates[far] = 1;
        other->candidates[far][0].col = 99;
        linker.JoinChains(chain, c.end, other, c.other_end);
        EXPECT_EQ(Points(chain), c.joined);
        EXPECT_EQ(linker.chain_count, 1);
        EXPECT_EQ(linker.first_chain, chain);
        EXPECT_EQ(chain->open[c.end], 0);
        EXPECT_EQ(chain->open[1 - c.end], 1);
        EXPECT_EQ(chain->num_candidates[c.end], 1);
        EXPECT_EQ(chain->candidates[c.end][0].col, 99);
        for (const IntPair& p : c.joined) {
            EXPECT_EQ(linker.chain_map[linker.Index(p.x, p.y)], chain);
        }
    }
}

TEST(mcmcEdgeLinker, SplitChain)
{
    struct Case {
        IntPair at;
        int end;
        std::vector<IntPair> kept, piece;
        int far_open;  // the open flag of the side that goes, which the piece's head takes
    };
    const Case cases[] = {
        // Met from the tail: the head side up to the cut goes.
        {{3, 1}, 1, Row(1, 4, 6), Row(1, 1, 3), 1},
        {{3, 1}, 1, Row(1, 4, 6), Row(1, 1, 3), 0},
        // Met from the head: the tail side back to the cut goes, tail first.
        {{3, 1}, 0, Row(1, 1, 2), Row(1, 6, 3), 1},
        {{3, 1}, 0, Row(1, 1, 2), Row(1, 6, 3), 0},
    };
    for (const Case& c : cases) {
        mcmcEdgeLinker linker;
        SizeLinker(linker, 3, 8);
        mcmcEdgeChain* chain = MakeChain(linker, Row(1, 1, 6));
        const int side = c.end == 1 ? 0 : 1;
        chain->open[side] = c.far_open;
        chain->open[1 - side] = 1;
        chain->num_candidates[side] = 1;
        chain->candidates[side][0].row = 42;
        linker.SplitChain(chain, c.at, c.end);
        ASSERT_EQ(linker.chain_count, 2);
        mcmcEdgeChain* piece = linker.last_chain;
        EXPECT_EQ(Points(chain), c.kept);
        EXPECT_EQ(Points(piece), c.piece);
        EXPECT_EQ(piece->open[1], 0);  // the cut
        EXPECT_EQ(piece->open[0], c.far_open);
        EXPECT_EQ(piece->num_candidates[0], 1);
        EXPECT_EQ(piece->candidates[0][0].row, 42);
        EXPECT_EQ(chain->open[side], 0);
        EXPECT_EQ(chain->num_candidates[side], 0);
        EXPECT_EQ(chain->open[1 - side], 1);
        for (const IntPair& p : c.piece) {
            EXPECT_EQ(linker.chain_map[linker.Index(p.x, p.y)], piece);
        }
        for (const IntPair& p : c.kept) {
            EXPECT_EQ(linker.chain_map[linker.Index(p.x, p.y)], chain);
        }
    }
}

TEST(mcmcEdgeLinker, LabelRegionsAndEdgeLabels)
{
    {
        // A wall on column 2: two regions; the wall takes its right neighbour's label.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 5, 5);
        for (int r = 0; r < 5; ++r) {
            linker.edge_map[linker.Index(2, r)] = 255;
        }
        ASSERT_EQ(linker.AllocateLabels(), 0);
        linker.LabelRegions();
        EXPECT_EQ(linker.region_count, 2);
        for (int r = 0; r < 5; ++r) {
            EXPECT_EQ(linker.Label(0, r), 0);
            EXPECT_EQ(linker.Label(1, r), 0);
            EXPECT_EQ(linker.Label(2, r), 1);
            EXPECT_EQ(linker.Label(4, r), 1);
        }
    }
    {
        // Each pass reads the labels of the previous one: 0 . . . 1 becomes 0 0 1 1 1.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 1, 5);
        for (int c = 1; c <= 3; ++c) {
            linker.edge_map[c] = 255;
        }
        ASSERT_EQ(linker.AllocateLabels(), 0);
        linker.LabelRegions();
        EXPECT_EQ(linker.region_count, 2);
        const int expected[5] = {0, 0, 1, 1, 1};
        for (int c = 0; c < 5; ++c) {
            EXPECT_EQ(linker.Label(c, 0), expected[c]) << c;
        }
    }
    {
        // Edge pixels on a diagonal between two one-pixel regions: (0, 0) has region 0 on its
        // right and region 1 below and takes the right one; (1, 1) has region 1 on its left
        // and region 0 above and takes the left one.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 2, 2);
        linker.edge_map[linker.Index(0, 0)] = 255;
        linker.edge_map[linker.Index(1, 1)] = 255;
        ASSERT_EQ(linker.AllocateLabels(), 0);
        linker.LabelRegions();
        EXPECT_EQ(linker.region_count, 2);
        EXPECT_EQ(linker.Label(0, 0), 0);
        EXPECT_EQ(linker.Label(1, 0), 0);
        EXPECT_EQ(linker.Label(0, 1), 1);
        EXPECT_EQ(linker.Label(1, 1), 1);
    }
    {
        // Nothing free at all: one region of label 0.
        mcmcEdgeLinker linker;
        SizeLinker(linker, 3, 4);
        std::fill(linker.edge_map.begin(), linker.edge_map.end(), 255);
        ASSERT_EQ(linker.AllocateLabels(), 0);
        linker.LabelRegions();
        EXPECT_EQ(linker.region_count, 1);
        for (int k = 0; k < 12; ++k) {
            EXPECT_EQ(linker.Label(k % 4, k / 4), 0);
        }
    }
}

TEST(mcmcEdgeLinker, FloodFillOfALargeRegionNeedsNoDeepStack)
{
    // A one-pixel-wide serpentine through a million pixels: one region, filled iteratively.
    const int n = 1000;
    mcmcEdgeLinker linker;
    SizeLinker(linker, n, n);
    for (int r = 1; r < n; r += 2) {
        for (int c = 0; c < n; ++c) {
            linker.edge_map[linker.Index(c, r)] = 255;
        }
        linker.edge_map[linker.Index((r / 2) % 2 == 0 ? n - 1 : 0, r)] = 0;
    }
    ASSERT_EQ(linker.AllocateLabels(), 0);
    linker.LabelRegions();
    EXPECT_EQ(linker.region_count, 1);
    EXPECT_EQ(linker.Label(0, n - 2), 0);
    EXPECT_EQ(linker.Label(n / 2, n - 1), 0);
}

TEST(mcmcEdgeLinker, LabelStorageFailureIsReported)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 12, 12, [](int, int c) {
        return c < 6 ? Rgb{0, 0, 0} : Rgb{250, 250, 250};
    });
    OwnedPlane plane(12, 12);
    for (const int nth : {1, 2, 7}) {  // the row table, the first row, a later row
        mcmcEdgeLinker linker;
        linker.SetImage(12, 12, plane.plane.data);
        linker.sigma = 1.0;
        linker.max_chain_length = 100000;
        ASSERT_EQ(linker.Run(image), 0);
        const int count = linker.region_count;

        tessel::RecordingMessageBox recorder;
        tessel::ScopedMessageBoxService scope(&recorder);
        tessel::FailNthAllocation(nth);
        EXPECT_EQ(linker.Run(image), 1) << nth;
        tessel::FailNthAllocation(0);
        ASSERT_EQ(recorder.boxes.size(), 1u);
        EXPECT_EQ(recorder.boxes[0].text, "Memory error for allocate region labels matrix");
        EXPECT_EQ(recorder.boxes[0].caption, "Error");
        EXPECT_EQ(recorder.boxes[0].buttons, tessel::MsgButtons::Ok);

        // The stage flags keep the gradient and the links: a new run only labels again.
        linker.magnitude[0] = 12345.0f;
        ASSERT_EQ(linker.Run(image), 0);
        EXPECT_EQ(linker.region_count, count);
        EXPECT_EQ(linker.magnitude[0], 12345.0f);
    }
}

TEST(ComputeEdgePartition, TwoHalvesGiveTwoRegionsSplitAtTheStep)
{
    ColorRaster<unsigned char> image;
    // The middle column halfway between the two: a step between two columns would give them
    // equal magnitudes, and equal neighbours are no strict maximum.
    FillColorImage(image, 24, 24, [](int, int c) {
        if (c == 12) {
            return Rgb{115, 30, 115};
        }
        return c < 12 ? Rgb{200, 30, 30} : Rgb{30, 30, 200};
    });
    for (const double sigma : {1.0, 2.0}) {
        const Partition p = EdgePartition(image, sigma);
        SCOPED_TRACE(sigma);
        ExpectLabelsCoverTheCount(p);
        ASSERT_EQ(p.count, 2);
        for (int r = 0; r < 24; ++r) {
            for (int c = 0; c < 24; ++c) {
                if (c <= 10) {
                    EXPECT_EQ(p.At(r, c), 0) << r << "," << c;
                } else if (c >= 14) {
                    EXPECT_EQ(p.At(r, c), 1) << r << "," << c;
                }
            }
        }
    }
}

TEST(ComputeEdgePartition, SquareInAFieldIsEnclosed)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 32, 32, [](int r, int c) {
        const bool inside = r >= 10 && r <= 21 && c >= 10 && c <= 21;
        return inside ? Rgb{220, 200, 60} : Rgb{40, 60, 90};
    });
    const Partition p = EdgePartition(image, 2.0);
    ExpectLabelsCoverTheCount(p);
    ASSERT_EQ(p.count, 2);
    // Numbered in row-major order of each region's first free pixel.
    const int outside = 0;
    const int inside = 1;
    for (int r = 0; r < 32; ++r) {
        for (int c = 0; c < 32; ++c) {
            if (r >= 13 && r <= 18 && c >= 13 && c <= 18) {
                EXPECT_EQ(p.At(r, c), inside) << r << "," << c;
            }
            if (r <= 6 || r >= 25 || c <= 6 || c >= 25) {
                EXPECT_EQ(p.At(r, c), outside) << r << "," << c;
            }
        }
    }
}

TEST(ComputeEdgePartition, YShapedImageGivesThreeRegions)
{
    // Three colour sectors meeting near (20, 20): above a V, and left and right of a line
    // going down (with a column of the mean colour, as a camera would blur it).
    ColorRaster<unsigned char> image;
    FillColorImage(image, 40, 40, [](int r, int c) {
        if (r < 20 - std::abs(c - 20) / 2) {
            return Rgb{230, 200, 40};
        }
        if (c == 20) {
            return Rgb{120, 50, 125};
        }
        return c < 20 ? Rgb{200, 40, 40} : Rgb{40, 60, 210};
    });
    const Partition p = EdgePartition(image, 2.0);
    ExpectLabelsCoverTheCount(p);
    EXPECT_EQ(p.count, 3);
    const int top = p.At(3, 20);
    const int left = p.At(35, 5);
    const int right = p.At(35, 35);
    EXPECT_EQ(std::set<int>({top, left, right}).size(), 3u);
}

TEST(ComputeEdgePartition, UniformAndTinyImagesAreOneRegion)
{
    struct Case {
        int rows, cols;
    };
    const Case cases[] = {{16, 16}, {9, 30}, {3, 3}, {2, 2}, {1, 1},
                          {2, 7},   {7, 2},  {1, 9}, {4, 1}};
    for (const Case& c : cases) {
        ColorRaster<unsigned char> image;
        FillColorImage(image, c.rows, c.cols, [](int, int) { return Rgb{120, 130, 140}; });
        const Partition p = EdgePartition(image, 2.0);
        EXPECT_EQ(p.count, 1) << c.rows << " x " << c.cols;
        for (const int label : p.labels) {
            ASSERT_EQ(label, 0) << c.rows << " x " << c.cols;
        }
    }
    {
        // A 2 x 2 image with a strong step has border pixels only.
        ColorRaster<unsigned char> image;
        FillColorImage(image, 2, 2, [](int r, int) {
            return r == 0 ? Rgb{0, 0, 0} : Rgb{255, 0, 0};
        });
        const Partition p = EdgePartition(image, 1.0);
        EXPECT_EQ(p.count, 1);
        EXPECT_EQ(p.labels, std::vector<int>(4, 0));
    }
}

TEST(ComputeEdgePartition, NoCandidateAboveAnAbsoluteThreshold)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 20, 20, [](int, int c) {
        return c < 10 ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
    });
    OwnedPlane plane(20, 20);
    mcmcEdgeLinker linker;
    linker.SetImage(20, 20, plane.plane.data);
    linker.sigma = 2.0;
    linker.min_chain_length = 2;
    linker.max_chain_length = 100000;
    const double fraction = 1e9;
    linker.SetLowerFraction(1, &fraction);
    ASSERT_EQ(linker.Run(image), 0);
    EXPECT_EQ(linker.lower_threshold, 1e9);
    EXPECT_EQ(linker.chain_count, 1);
    EXPECT_EQ(linker.region_count, 1);
    OwnedPlane out(20, 20, -3);
    EXPECT_EQ(linker.GetLabels(out.plane), 0);
    for (int r = 0; r < 20; ++r) {
        for (int c = 0; c < 20; ++c) {
            ASSERT_EQ(out.At(r, c), 0);
        }
    }
}

TEST(ComputeEdgePartition, FreshCallsGiveIdenticalMaps)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 30, 40, [](int r, int c) {
        return Rgb{static_cast<unsigned char>((r / 10) * 80),
                   static_cast<unsigned char>((c / 8) * 50),
                   static_cast<unsigned char>(((r + c) % 7) * 3)};
    });
    const Partition a = EdgePartition(image, 2.0);
    const Partition b = EdgePartition(image, 2.0);
    ExpectLabelsCoverTheCount(a);
    EXPECT_GT(a.count, 1);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.labels, b.labels);
}

TEST(ComputeEdgePartition, NoisyMosaicsGiveCompleteMaps)
{
    // Voronoi mosaics of a few colours with seeded noise: chains meet, split, join and link
    // in every way; every pixel must still end with a label below the count.
    struct Case {
        int rows, cols, tiles, noise;
        double sigma;
    };
    const Case cases[] = {
        {48, 64, 5, 30, 2.0}, {37, 29, 7, 0, 1.0},   {60, 45, 3, 60, 4.0},
        {33, 70, 6, 10, 6.0}, {20, 20, 4, 255, 1.5},
    };
    unsigned seed = 12345;
    const auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) & 0x7fff);
    };
    for (const Case& c : cases) {
        std::vector<int> tx, ty;
        std::vector<Rgb> colour;
        for (int i = 0; i < c.tiles; ++i) {
            tx.push_back(next() % c.cols);
            ty.push_back(next() % c.rows);
            colour.push_back({static_cast<unsigned char>(next() % 256),
                              static_cast<unsigned char>(next() % 256),
                              static_cast<unsigned char>(next() % 256)});
        }
        const auto noisy = [&](unsigned char v) {
            const int n = c.noise > 0 ? next() % (2 * c.noise + 1) - c.noise : 0;
            return static_cast<unsigned char>(std::clamp(v + n, 0, 255));
        };
        ColorRaster<unsigned char> image;
        FillColorImage(image, c.rows, c.cols, [&](int r, int col) {
            int best = 0;
            for (int i = 1; i < c.tiles; ++i) {
                const auto d = [&](int k) {
                    return (r - ty[k]) * (r - ty[k]) + (col - tx[k]) * (col - tx[k]);
                };
                if (d(i) < d(best)) {
                    best = i;
                }
            }
            return Rgb{noisy(colour[best].r), noisy(colour[best].g), noisy(colour[best].b)};
        });
        const Partition p = EdgePartition(image, c.sigma);
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " sigma " << c.sigma);
        EXPECT_GE(p.count, 1);
        ExpectLabelsCoverTheCount(p);
    }
}

TEST(ComputeEdgePartition, SamplePhotographsAtTheThreeScales)
{
    for (const char* name : {"coffee.bmp", "camera.bmp"}) {
        ColorRaster<unsigned char> image;
        ASSERT_TRUE(LoadSamplePhotograph(name, image)) << name;
        ASSERT_GT(image.rows, 100);
        int coarser = 0;
        for (const double sigma : {6.0, 4.0, 2.0}) {
            const Partition p = EdgePartition(image, sigma);
            SCOPED_TRACE(testing::Message() << name << " sigma " << sigma);
            ExpectLabelsCoverTheCount(p);
            // Atomic regions: many, but far fewer than the pixels, and more at finer scales.
            EXPECT_GE(p.count, 10);
            EXPECT_LE(p.count, image.rows * image.cols / 40);
            EXPECT_GT(p.count, coarser);
            coarser = p.count;
        }
    }
}
