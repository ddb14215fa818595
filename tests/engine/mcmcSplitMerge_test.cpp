/*
 * Exercises the split/merge kernel's area steps (finding a work box, numbering connected pieces
 * under a mask, merging pieces of fewer than 11 pixels) and the candidates it builds from regions.
 * Many of the tests make blocky rasters from a seed and compare the kernel with ReferenceMerge and
 * ReferenceNumbering, which do the same work through plain tables and piece lists. The kernel
 * reads its area through a mask pointer and an inclusive work box, so both are set before it
 * numbers or merges. Numbering leaves its result in working_copy, which the merge can take as its
 * input. The last tests follow state that outlives a call: the kernel's labels and the runs a
 * merge leaves behind.
 */
#include "engine/mcmcSplitMerge.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcRegionImage.h"
#include "tests/engine/EngineFixtures.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using tessel::test::GridLayer;

namespace {

/// The rule of the small-component merge written out with a full label x label table.
int ReferenceMerge(Matrix<int>& labels, const Matrix<int>& mask, Matrix<int>& out, int bound,
                   int c0, int c1, int r0, int r1)
{
    // alive is 1 for a label present in the area and -1 for one that is absent or absorbed. Labels
    // index these tables directly, so each label in the area must lie in 0..bound-1; nothing here
    // checks it.
    std::vector<int> alive(bound, -1), count(bound, 0), merged(bound);
    std::vector<std::vector<char>> adj(bound, std::vector<char>(bound, 0));
    for (int v = 0; v < bound; ++v) {
        merged[v] = v;
    }
    // The box tests come before the mask read, so a neighbour one past r1 or c1 is rejected
    // without touching the raster. Mask values 1 and 2 both count as inside.
    auto in = [&](int r, int c) {
        return r >= r0 && r <= r1 && c >= c0 && c <= c1 && mask.Data(r, c) > 0;
    };
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            if (!in(r, c)) {
                continue;
            }
            const int v = labels.Data(r, c);
            alive[v] = 1;
            ++count[v];
            // Looking right and down is enough: a touching pair is met from its left or upper
            // pixel, and adj is filled in both directions.
            const int nb[2][2] = {{r, c + 1}, {r + 1, c}};
            for (const auto& p : nb) {
                if (in(p[0], p[1])) {
                    const int w = labels.Data(p[0], p[1]);
                    // Label 0 is counted like the others but gets no neighbours, so a few pixels
                    // of it inside the area act as an isolated small piece.
                    if (v > 0 && w > 0 && w != v) {
                        adj[v][w] = adj[w][v] = 1;
                    }
                }
            }
        }
    }
    // A pass merges at most one piece. The cap is what ends the loop when a small piece has
    // nowhere to go.
    for (int pass = 0; pass < 5000; ++pass) {
        int j = -1;
        // The search restarts at the lowest label on each pass because the last merge changed the
        // counts. Ten pixels are small, eleven are not.
        for (int v = 0; v < bound && j < 0; ++v) {
            if (count[v] >= 1 && count[v] < 11) {
                j = v;
            }
        }
        if (j < 0) {
            break;
        }
        int k = -1;
        // The absorbing piece is the lowest-numbered living neighbour, whatever its size or the
        // length of the shared border.
        for (int v = 0; v < bound && k < 0; ++v) {
            if (v != j && alive[v] > 0 && adj[j][v]) {
                k = v;
            }
        }
        // Nothing has changed, so the next pass finds the same j again and the remaining passes
        // idle. Small pieces with higher labels therefore stay unmerged even if they have
        // neighbours.
        if (k < 0) {
            continue;
        }
        // The adj row of j is left in place. The alive mark keeps j from being chosen as an
        // absorber later, and the zero count keeps it from being picked as small.
        alive[j] = -1;
        count[k] += count[j];
        count[j] = 0;
        // Labels that already pointed at j are redirected too, so merged never needs to be
        // followed in steps: if 3 went into 2 and 2 now goes into 1, both entries become 1.
        for (int v = 0; v < bound; ++v) {
            if (merged[v] == j) {
                merged[v] = k;
            }
            // The absorber inherits the neighbours of j, which lets a chain go on merging. This
            // may also set adj[k][k], which the v != j test above ignores.
            if (adj[j][v]) {
                adj[k][v] = adj[v][k] = 1;
            }
        }
    }
    std::vector<int> number(bound, 0);
    int n = 0;
    // Survivors are numbered from 1 in order of their label, not of their position: labels 4, 5
    // and 7 become 1, 2 and 3.
    for (int v = 0; v < bound; ++v) {
        if (alive[v] > 0) {
            number[v] = ++n;
        }
    }
    // The output is cleared whole, so it reads 0 outside the box and the mask, whereas labels
    // keeps its old values there.
    out.Zero();
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            if (in(r, c)) {
                labels.Data(r, c) = merged[labels.Data(r, c)];
                out.Data(r, c) = number[labels.Data(r, c)];
            }
        }
    }
    return n;
}

// Covers every cell, not just the work box, so a stray write outside the area also makes a
// comparison fail.
bool Same(const Matrix<int>& a, const Matrix<int>& b)
{
    if (a.rows != b.rows || a.cols != b.cols) {
        return false;
    }
    for (int i = 0; i < a.rows * a.cols; ++i) {
        if (a.data[i] != b.data[i]) {
            return false;
        }
    }
    return true;
}

/// The piece numbering done the plain way: a piece list per component of the box copy.
struct ReferencePieces {
    int n = 0;
    // Piece numbers 1..n on the pixels of the pieces; the other cells keep the source value.
    Matrix<int> numbered;
    // Indexed by piece number minus 1; holds the own label the piece lay on, minus 1.
    std::vector<int> from;
};

// Copies the masked box into a small raster, has mcmcRegionImage split it into piece lists, and
// writes each list's index plus 1 back at its pixels. Only source decides the pieces; own is read
// just to fill from.
ReferencePieces ReferenceNumbering(const Matrix<int>& source, const Matrix<int>& mask,
                                   const Matrix<int>& own, int c0, int c1, int r0, int r1)
{
    ReferencePieces out;
    out.numbered = source;
    // The raster has the size of the box, so two parts that connect only outside the box come out
    // as two pieces.
    Raster<int> local(r1 - r0 + 1, c1 - c0 + 1);
    local.Zero();
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            if (mask.Data(r, c) > 0) {
                // The shift by 1 keeps label 0 apart from the 0 of cells outside the mask: 0
                // becomes 1 and forms a piece, while -1 becomes 0 and -2 becomes -1, which form
                // none.
                local.Data(r - r0, c - c0) = source.Data(r, c) + 1;
            }
        }
    }
    mcmcRegionImage pieces;
    pieces.BuildFromComponents(local);
    out.n = pieces.count;
    out.from.assign(static_cast<std::size_t>(out.n), -1);
    for (int k = 0; k < out.n; ++k) {
        const Matrix<int>& list = pieces.lists[k];
        for (int i = 0; i < list.rows; ++i) {
            // A list row holds the column first and the row second, both relative to the box
            // corner.
            const int r = list.Data(i, 1) + r0;
            const int c = list.Data(i, 0) + c0;
            out.numbered.Data(r, c) = k + 1;
            // Each pixel overwrites the entry, so when a piece covers several own labels the last
            // pixel in its list decides. The kernel's component_map is held to the same choice.
            out.from[static_cast<std::size_t>(k)] = own.Data(r, c) - 1;
        }
    }
    return out;
}

/// A kernel prepared on a mask with its work box.
struct Prepared {
    // Starts with an empty area; a test then switches on the cells it wants.
    Prepared(int rows, int cols)
        : mask(rows, cols)
    {
        mask.Zero();
        // The kernel points at the mask inside this same object, so a copy of a Prepared would
        // still read the original's mask.
        kernel.mask = &mask;
    }
    // All four bounds are inclusive, columns before rows.
    void Box(int c0, int c1, int r0, int r1)
    {
        kernel.work_col0 = c0;
        kernel.work_col1 = c1;
        kernel.work_row0 = r0;
        kernel.work_row1 = r1;
    }
    Matrix<int> mask;
    mcmcSplitMerge kernel;
};

}  // namespace

// The kernel must agree with ReferenceMerge on three things: the returned count, the renumbered
// output and the labels it rewrites in place.
TEST(mcmcSplitMerge, SmallComponentMergeMatchesTheFullTableRule)
{
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SeedRandom(seed);
        const int rows = 6 + RandomInt() % 10;
        const int cols = 6 + RandomInt() % 10;
        // Labels run from 1 to values, so values + 1 is the tightest bound that admits them all.
        const int values = 2 + RandomInt() % 12;
        Matrix<int> labels(rows, cols);
        Prepared p(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // Blocky values so that pieces of many sizes occur.
                labels.Data(r, c) = 1 + ((r / (1 + RandomInt() % 3)) * 7 + (c / 2) * 3 +
                                         (RandomInt() % 4 == 0 ? RandomInt() : 0)) %
                                            values;
                p.mask.Data(r, c) = RandomInt() % 9 == 0 ? 0 : 1 + RandomInt() % 2;
            }
        }
        // The first and last columns stay outside the box although they carry labels and mask
        // cells, so the kernel has to stop at the box and not at the mask.
        p.Box(1, cols - 2, 0, rows - 1);
        // A bound far above the labels present (as an edge map's label count) changes nothing.
        for (const int spare : {0, 40}) {
            // Both merges rewrite the labels they are given, so each needs its own copy.
            Matrix<int> merged = labels;
            Matrix<int> ref_labels = labels;
            Matrix<int> ref_out(rows, cols);
            Matrix<int> out(rows, cols);
            // Same also looks at the columns outside the box, where ReferenceMerge leaves 0, so
            // the kernel's output has to start from known zeros.
            out.Zero();
            const int bound = values + 1 + spare;
            const int expected =
                ReferenceMerge(ref_labels, p.mask, ref_out, bound, 1, cols - 2, 0, rows - 1);
            EXPECT_EQ(p.kernel.MergeSmallComponents(merged, out, bound), expected) << seed;
            EXPECT_TRUE(Same(out, ref_out)) << seed;
            EXPECT_TRUE(Same(merged, ref_labels)) << seed;
        }
    }
}

TEST(mcmcSplitMerge, SmallComponentMergeNamedCases)
{
    // Rows of a 1-pixel-high strip: label 1 (30 px), 2 (5 px), 3 (8 px), touching 1-2-3.
    struct Case {
        const char* name;
        std::vector<int> runs;  // label, length pairs along one row
        int expected;
        std::vector<int> out_of_runs;  // the new number of each run
    };
    // First case: label 2 (5 pixels) joins 1, making 35, and passes on its contact with 3, whose 8
    // pixels then join 1 as well. Second: 11 pixels are enough, so nothing merges, and labels 4,
    // 5, 7 become 1, 2, 3; in run order 4, 7, 5 that reads 1, 3, 2. Third: label 2 has 4 pixels
    // and no neighbour, so every pass stops at it and label 3 is never reached, although it
    // touches 1.
    const Case cases[] = {
        {"chain merges twice", {1, 30, 2, 5, 3, 8}, 1, {1, 1, 1}},
        {"big pieces renumbered", {4, 11, 7, 12, 5, 20}, 3, {1, 3, 2}},
        {"isolated small piece stops the merging", {2, 4, 0, 1, 1, 20, 3, 5}, 3, {2, 0, 1, 3}},
    };
    for (const Case& c : cases) {
        int length = 0;
        // Lengths sit at the odd positions of the label, length pairs.
        for (std::size_t i = 1; i < c.runs.size(); i += 2) {
            length += c.runs[i];
        }
        Matrix<int> labels(1, length);
        Prepared p(1, length);
        int at = 0;
        for (std::size_t i = 0; i < c.runs.size(); i += 2) {
            for (int k = 0; k < c.runs[i + 1]; ++k, ++at) {
                labels.Data(0, at) = c.runs[i];
                // A run of label 0 is a gap: it lies outside the mask, so the runs on its two
                // sides do not touch.
                p.mask.Data(0, at) = c.runs[i] > 0 ? 1 : 0;
            }
        }
        p.Box(0, length - 1, 0, 0);
        Matrix<int> out(1, length);
        EXPECT_EQ(p.kernel.MergeSmallComponents(labels, out, 10), c.expected) << c.name;
        at = 0;
        for (std::size_t i = 0; i < c.runs.size(); i += 2) {
            // The first pixel of a run stands for the whole run.
            EXPECT_EQ(out.Data(0, at), c.out_of_runs[i / 2]) << c.name << " run " << i / 2;
            at += c.runs[i + 1];
        }
    }
}

// Labels must be below the bound, and breaking that has to surface as an exception with this exact
// message.
TEST(mcmcSplitMerge, ALabelAtTheBoundIsAThrownFault)
{
    Matrix<int> labels(2, 2);
    labels.Data(0, 0) = 1;
    labels.Data(0, 1) = 1;
    labels.Data(1, 0) = 1;
    labels.Data(1, 1) = 4;
    Prepared p(2, 2);
    p.mask.Data(0, 0) = p.mask.Data(0, 1) = p.mask.Data(1, 0) = p.mask.Data(1, 1) = 1;
    p.Box(0, 1, 0, 1);
    Matrix<int> out(2, 2);
    try {
        // With a bound of 4 the highest label accepted is 3, so the 4 in the corner is the first
        // value that fails.
        p.kernel.MergeSmallComponents(labels, out, 4);
        FAIL() << "no exception";
    } catch (const XPT_OutOfBound& e) {
        EXPECT_STREQ(e.Message(), "lb1<num_regions");
    }
    // Outside the mask the label does not count.
    p.mask.Data(1, 1) = 0;
    // Three pixels of label 1 remain. They are fewer than 11 but have no neighbour to join, so one
    // piece is left.
    EXPECT_EQ(p.kernel.MergeSmallComponents(labels, out, 4), 1);
}

TEST(mcmcSplitMerge, ComponentsSplitPiecesOfOneLabelThatTheAreaCuts)
{
    // Edge map: left half label 0, right half label 1; the area is rows 0..5 minus row 2,
    // which cuts each half into two pieces.
    Raster<int> edges(6, 6);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            edges.Data(r, c) = c < 3 ? 0 : 1;
        }
    }
    mcmcSplitMerge kernel;
    mcmcParams params;
    // Numbering here works from the edge map and its label count of 2, so the other inputs can be
    // null.
    kernel.Init(nullptr, &edges, 2, nullptr, params, nullptr);
    Matrix<int> mask(6, 6);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            mask.Data(r, c) = r == 2 ? 0 : 1;
        }
    }
    kernel.mask = &mask;
    // The box is the bounding box of the positive cells. It spans row 2 as well, so the box alone
    // does not describe the area and the mask must still be tested.
    kernel.ComputeWorkArea(mask);
    EXPECT_EQ(kernel.work_col0, 0);
    EXPECT_EQ(kernel.work_col1, 5);
    EXPECT_EQ(kernel.work_row0, 0);
    EXPECT_EQ(kernel.work_row1, 5);
    EXPECT_EQ(kernel.LabelComponents(false), 4);
    // One more than the larger of the edge label count and the piece count: max(2 + 1, 4 + 1) = 5.
    EXPECT_EQ(kernel.component_bound, 5);
    // Raster order of first pixels: top-left, top-right, bottom-left, bottom-right.
    EXPECT_EQ(kernel.labels.Data(0, 0), 1);
    EXPECT_EQ(kernel.labels.Data(1, 5), 2);
    EXPECT_EQ(kernel.labels.Data(3, 2), 3);
    EXPECT_EQ(kernel.labels.Data(5, 3), 4);
    EXPECT_EQ(kernel.labels.Data(2, 0), 0);  // the edge label outside the area stays

    // With own labels the map keeps, per piece, the label it came from minus 1.
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            // Row 2 gets label 2 but is outside the mask, so the pieces are rows 0..1 and rows
            // 3..5.
            kernel.labels.Data(r, c) = r < 2 ? 1 : 2;
        }
    }
    EXPECT_EQ(kernel.LabelComponents(true), 2);
    EXPECT_EQ(kernel.component_map.data[0], 0);
    EXPECT_EQ(kernel.component_map.data[1], 1);
    // Two pieces and two edge labels both give 2 + 1 = 3.
    EXPECT_EQ(kernel.component_bound, 3);

    Matrix<int> empty(3, 3);
    empty.Zero();
    kernel.ComputeWorkArea(empty);
    // An empty area yields bounds in reverse order, so a loop from the low to the high bound runs
    // zero times.
    EXPECT_EQ(kernel.work_col0, 9999);
    EXPECT_EQ(kernel.work_col1, -1);
    EXPECT_EQ(kernel.work_row0, 9999);
    EXPECT_EQ(kernel.work_row1, -1);
}

// Runs the numbering in its four variants: the edge map or the own labels as source, and the
// result kept in the labels or left only in working_copy.
TEST(mcmcSplitMerge, PieceNumberingMatchesThePieceListsOverRandomAreas)
{
    for (unsigned seed = 1; seed <= 80; ++seed) {
        SeedRandom(seed);
        const int rows = 4 + RandomInt() % 14;
        const int cols = 4 + RandomInt() % 14;
        const int values = 1 + RandomInt() % 6;
        Raster<int> edges(rows, cols);
        Matrix<int> own(rows, cols);
        Matrix<int> mask(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // Blocks with stray pixels, some values below 0 that make no piece, and a
                // mask with holes and both side values.
                edges.Data(r, c) =
                    ((r / 3) * 5 + (c / 2) + (RandomInt() % 7 == 0 ? 1 : 0)) % values -
                    (RandomInt() % 13 == 0 ? 2 : 0);
                own.Data(r, c) = 1 + (r / 4 + c / 3 + (RandomInt() % 9 == 0 ? 1 : 0)) % 3;
                mask.Data(r, c) = RandomInt() % 6 == 0 ? 0 : 1 + RandomInt() % 2;
            }
        }
        for (const bool use_own : {false, true}) {
            for (const bool keep : {false, true}) {
                mcmcSplitMerge kernel;
                mcmcParams params;
                kernel.Init(nullptr, &edges, values, nullptr, params, nullptr);
                // These are the source when use_own is set, and in both modes component_map is
                // expected to refer to them.
                kernel.labels = own;
                kernel.mask = &mask;
                // Each variant draws its own box, trimming up to two cells from each side. With 4
                // columns this can give 2..1, a box with no columns at all.
                const int c0 = RandomInt() % 3;
                const int c1 = cols - 1 - RandomInt() % 3;
                const int r0 = RandomInt() % 3;
                const int r1 = rows - 1 - RandomInt() % 3;
                kernel.work_col0 = c0;
                kernel.work_col1 = c1;
                kernel.work_row0 = r0;
                kernel.work_row1 = r1;
                const Matrix<int>& source = use_own ? own : edges;
                const ReferencePieces want = ReferenceNumbering(source, mask, own, c0, c1, r0, r1);
                const std::string at = "seed " + std::to_string(seed) + (use_own ? " own" : "") +
                                       (keep ? " keep" : "");
                // Fatal on mismatch, because the loop below indexes component_map up to the
                // expected count.
                ASSERT_EQ(kernel.NumberComponents(use_own, keep), want.n) << at;
                EXPECT_EQ(kernel.component_bound, std::max(values + 1, want.n + 1)) << at;
                ASSERT_EQ(kernel.component_map.rows, want.n) << at;
                for (int k = 0; k < want.n; ++k) {
                    EXPECT_EQ(kernel.component_map.data[k], want.from[static_cast<std::size_t>(k)])
                        << at << " piece " << k;
                }
                for (int r = r0; r <= r1; ++r) {
                    for (int c = c0; c <= c1; ++c) {
                        // Cells of the box that belong to no piece are compared too; there
                        // working_copy must hold the source value.
                        EXPECT_EQ(kernel.working_copy.Data(r, c), want.numbered.Data(r, c))
                            << at << " at " << r << "," << c;
                    }
                }
                // Kept labels: the numbering in the box, the source outside it.
                const Matrix<int>& outside = keep ? source : own;
                for (int r = 0; r < rows; ++r) {
                    for (int c = 0; c < cols; ++c) {
                        const bool in_box = r >= r0 && r <= r1 && c >= c0 && c <= c1;
                        const int expected =
                            keep && in_box ? want.numbered.Data(r, c) : outside.Data(r, c);
                        EXPECT_EQ(kernel.labels.Data(r, c), expected)
                            << at << " label at " << r << "," << c;
                    }
                }
            }
        }
    }
}

TEST(mcmcSplitMerge, CandidatesCloneTheModelAndCostTheWholeGroup)
{
    GridLayer g(3, 3, {10, 40, 90, 20, 200, 60, 30, 70, 120});
    // The expectations below read boundary_cost, so it has to be computed for each region first.
    for (const int id : g.ids) {
        g.Region(id).ComputeBoundaryCost();
    }
    // The link is made from both ends, so regions 1 and 9 form one group.
    g.Region(1).AddSibling(9);
    g.Region(9).AddSibling(1);
    mcmcSplitMergeCandidate c;
    c.SetFromRegion(g.Region(1));
    ASSERT_NE(c.model, nullptr);
    // The candidate must hold a model object of its own, distinct from the region's.
    EXPECT_NE(c.model, g.Region(1).model);
    EXPECT_EQ(c.model->type, 7);
    // The value is the cost of the group, region 1 plus its sibling 9, not of region 1 alone.
    EXPECT_DOUBLE_EQ(c.value, g.Region(1).boundary_cost + g.Region(9).boundary_cost);
    // A corner block: 16 units of boundary.
    EXPECT_DOUBLE_EQ(g.Region(1).boundary_cost, 0.4 * 16 + 35);
    c.Clear();
    EXPECT_EQ(c.model, nullptr);
    EXPECT_EQ(c.value, 0);

    mcmcSplitMerge kernel;
    kernel.layer = &g.layer;
    // Filled beforehand so that the null check after SetRegion shows that an old candidate is
    // dropped.
    kernel.cand3.SetFromRegion(g.Region(2));
    kernel.SetRegion(5);
    EXPECT_EQ(kernel.mode, 1);
    ASSERT_EQ(kernel.region_ids.rows, 1);
    EXPECT_EQ(kernel.region_ids.data[0], 5);
    EXPECT_EQ(kernel.cand3.model, nullptr);
    ASSERT_NE(kernel.cand0.model, nullptr);
    // Region 5 was given no sibling, so the group cost is just its own.
    EXPECT_DOUBLE_EQ(kernel.cand0.value, g.Region(5).boundary_cost);
}

TEST(mcmcSplitMerge, AWorkAreaFoundInsideABoxIsTheWholeMapsWhateverTheBox)
{
    // Any box with a count at least the map's: a box that misses a positive cell finds too
    // few, and the whole map is searched.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SeedRandom(seed);
        const int rows = 3 + RandomInt() % 12;
        const int cols = 3 + RandomInt() % 12;
        Matrix<int> map(rows, cols);
        int positives = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int pick = RandomInt() % 7;
                // The -3 cells are neither counted nor allowed to widen the area; only values
                // above 0 belong to it.
                map.Data(r, c) = pick == 0 ? 1 : pick == 1 ? 2 : pick == 2 ? -3 : 0;
                positives += map.Data(r, c) > 0 ? 1 : 0;
            }
        }
        // The search without a box gives the expected bounds.
        mcmcSplitMerge plain;
        plain.ComputeWorkArea(map);
        for (int trial = 0; trial < 6; ++trial) {
            // Start positions run from -1 to one past the last index, and the lengths can exceed
            // the map, so boxes may stick out of it or miss it entirely.
            const int c0 = RandomInt() % (cols + 2) - 1;
            const int r0 = RandomInt() % (rows + 2) - 1;
            const IntBox within{c0, c0 + RandomInt() % (cols + 2), r0,
                                r0 + RandomInt() % (rows + 2)};
            mcmcSplitMerge boxed;
            // Passes the exact count or one more. A count one too high cannot be reached in any
            // box, so it leads to the whole-map search even when the box holds every positive
            // cell.
            boxed.ComputeWorkArea(map, within, positives + RandomInt() % 2);
            const std::string at =
                "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
            EXPECT_EQ(boxed.work_col0, plain.work_col0) << at;
            EXPECT_EQ(boxed.work_col1, plain.work_col1) << at;
            EXPECT_EQ(boxed.work_row0, plain.work_row0) << at;
            EXPECT_EQ(boxed.work_row1, plain.work_row1) << at;
        }
    }
}

TEST(mcmcSplitMerge, PieceNumberingOfShapesThatMeetFromAbove)
{
    // Shapes whose parts first show as separate runs and join further down, and equal
    // values that touch only at corners.
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::vector<std::string> pieces;
    };
    // Numbers follow the first pixel of each finished piece in raster order, without gaps. In
    // "late join" the first row shows three separate runs, but the second and third meet in row 2,
    // so the row reads 1.2.2 and not 1.2.3. In "w" the outer arms meet in the last row while the
    // middle one stays alone as piece 2. In "corners" diagonal contact does not connect, so four
    // single pixels give four pieces.
    const std::vector<Case> cases = {
        {"u", {"a.a", "a.a", "aaa"}, {"1.1", "1.1", "111"}},
        {"comb", {"a.a.a", "aaaaa"}, {"1.1.1", "11111"}},
        {"w", {"a.a.a", "a.a.a", "aa.aa", ".aaa."}, {"1.2.1", "1.2.1", "11.11", ".111."}},
        {"corners", {"ab", "ba"}, {"12", "34"}},
        {"nested", {"aaaa", "abba", "aaaa"}, {"1111", "1221", "1111"}},
        {"late join", {"b.a.a", "b.a.a", "b.aaa", "bbbbb"}, {"1.2.2", "1.2.2", "1.222", "11111"}},
        {"spiral",
         {"aaaaa", "....a", "aba.a", "a...a", "aaaaa"},
         {"11111", "....1", "123.1", "1...1", "11111"}},
    };
    for (const Case& t : cases) {
        const int rows = static_cast<int>(t.rows.size());
        const int cols = static_cast<int>(t.rows[0].size());
        Prepared p(rows, cols);
        // Init is not called here, so the labels are given their size by hand.
        p.kernel.labels.SetDimension(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const char ch = t.rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
                p.mask.Data(r, c) = ch == '.' ? 0 : 1;
                // Cells outside the mask carry 9, a number no piece here reaches, so a write to
                // them would show.
                p.kernel.labels.Data(r, c) = ch == '.' ? 9 : ch - 'a' + 1;
            }
        }
        p.Box(0, cols - 1, 0, rows - 1);
        p.kernel.LabelComponents(true);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const char ch = t.pieces[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
                const int expected = ch == '.' ? 9 : ch - '0';
                EXPECT_EQ(p.kernel.labels.Data(r, c), expected) << t.name << " " << r << "," << c;
            }
        }
    }
}

TEST(mcmcSplitMerge, LongRunsOfEveryWidthNumberAndMergeAsThePlainRules)
{
    // Blocks from 1 to 9 columns wide and masks cut into stretches, so that the row runs the
    // numbering joins by are of every length, meet runs above at one end, both or in the middle,
    // and the area's edge cuts them.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SeedRandom(seed);
        const int rows = 3 + RandomInt() % 20;
        const int cols = 3 + RandomInt() % 24;
        const int values = 1 + RandomInt() % 4;
        const int width = 1 + RandomInt() % 9;
        const int height = 1 + RandomInt() % 5;
        const int shift = RandomInt() % 4;
        Raster<int> edges(rows, cols);
        Matrix<int> mask(rows, cols);
        for (int r = 0; r < rows; ++r) {
            int stretch = 0;
            int in = 1;
            for (int c = 0; c < cols; ++c) {
                // The shift slides the block borders from one band of rows to the next. With width
                // 3, height 2, shift 1 and values 3, row 0 reads 000111222 and row 2 starts 11222,
                // so runs overlap the ones above only in part.
                edges.Data(r, c) = ((c + shift * (r / height)) / width + r / height) % values;
                // A drawn stretch of s covers s + 1 columns, so 1 to 12. Neighbouring stretches
                // may both be inside the mask, which makes longer ones.
                if (--stretch < 0) {
                    stretch = RandomInt() % 12;
                    in = RandomInt() % 4 == 0 ? 0 : 1 + RandomInt() % 2;
                }
                mask.Data(r, c) = in;
            }
        }
        const int c0 = RandomInt() % 3;
        const int c1 = cols - 1 - RandomInt() % 3;
        const int r0 = RandomInt() % 2;
        const int r1 = rows - 1 - RandomInt() % 2;
        Matrix<int> own(rows, cols);
        // Only the from list depends on the own labels, and this test does not look at it, so
        // zeros will do.
        own.Zero();
        mcmcParams params;
        mcmcSplitMerge numbered;
        mcmcSplitMerge fused;
        // Two kernels with equal inputs: one only numbers, the other numbers and merges in one
        // call.
        for (mcmcSplitMerge* k : {&numbered, &fused}) {
            k->Init(nullptr, &edges, values, nullptr, params, nullptr);
            k->mask = &mask;
            k->work_col0 = c0;
            k->work_col1 = c1;
            k->work_row0 = r0;
            k->work_row1 = r1;
        }
        const std::string at = "seed " + std::to_string(seed);
        const ReferencePieces want = ReferenceNumbering(edges, mask, own, c0, c1, r0, r1);
        ASSERT_EQ(numbered.NumberComponents(false, false), want.n) << at;
        for (int r = r0; r <= r1; ++r) {
            for (int c = c0; c <= c1; ++c) {
                ASSERT_EQ(numbered.working_copy.Data(r, c), want.numbered.Data(r, c))
                    << at << " at " << r << "," << c;
            }
        }
        // The reference merge rewrites its labels, so it works on a copy. Afterwards pieces holds
        // the surviving piece label of each pixel, and merged holds the final numbers.
        Matrix<int> pieces = want.numbered;
        Matrix<int> merged(rows, cols);
        // The same formula that component_bound follows, so the reference admits every piece
        // number.
        const int bound = std::max(values + 1, want.n + 1);
        const int n = ReferenceMerge(pieces, mask, merged, bound, c0, c1, r0, r1);
        EXPECT_EQ(fused.NumberAndMergeSmallComponents(false), n) << at;
        EXPECT_TRUE(Same(fused.labels, merged)) << at;
        for (int r = r0; r <= r1; ++r) {
            for (int c = c0; c <= c1; ++c) {
                // After the combined call working_copy is compared only where the mask is set.
                if (mask.Data(r, c) > 0) {
                    ASSERT_EQ(fused.working_copy.Data(r, c), pieces.Data(r, c))
                        << at << " at " << r << "," << c;
                }
            }
        }
    }
}

TEST(mcmcSplitMerge, TheMergesRunsAreOfferedOnlyUntilTheLabelsAreWrittenAgain)
{
    // A kernel that reads the area through the runs the merge wrote must never be handed
    // them once a numbering kept in the labels or a copy of the edge map has replaced them.
    struct RunsKernel : mcmcSplitMerge {
        using mcmcSplitMerge::MergedRuns;
    };
    const int rows = 6;
    const int cols = 9;
    Raster<int> edges(rows, cols);
    Matrix<int> mask(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Blocks of 2 rows by 3 columns have 6 pixels each, so the merge has real work: piece
            // 1 joins 2, and pieces 3 to 9 then follow into 2 one by one.
            edges.Data(r, c) = (c / 3 + r / 2) % 2;
            mask.Data(r, c) = 1;
        }
    }
    struct Case {
        const char* name;
        bool empty_area;
    };
    for (const Case t : {Case{"the same area", false}, Case{"an empty area", true}}) {
        RunsKernel k;
        k.Init(nullptr, &edges, 2, nullptr, mcmcParams{}, nullptr);
        k.mask = &mask;
        k.ComputeWorkArea(mask);
        ASSERT_GT(k.NumberAndMergeSmallComponents(false), 0) << t.name;
        // The runs must be on offer right after the merge, otherwise the null check below would
        // prove nothing.
        ASSERT_NE(k.MergedRuns(), nullptr) << t.name;
        if (t.empty_area) {
            // Emptying the column range alone leaves no cell to number. The labels are still
            // replaced by the edge map, so the runs must be withdrawn in this case too.
            k.work_col0 = mcmcSplitMerge::kEmptyBoxMin;
            k.work_col1 = -1;
        }
        k.LabelComponents(false);
        EXPECT_EQ(k.MergedRuns(), nullptr) << t.name;
        // Restores the box that the empty case overwrote; a fresh merge must then offer its runs
        // again.
        k.ComputeWorkArea(mask);
        ASSERT_GT(k.NumberAndMergeSmallComponents(false), 0) << t.name;
        EXPECT_NE(k.MergedRuns(), nullptr) << t.name;
    }
}

TEST(mcmcSplitMerge, TheKernelsOwnLabelsReadAsThoughClearedWholeBeforeEachWrite)
{
    // One kernel through a run of merges into its own labels and numberings kept in them,
    // over areas that move, shrink and grow: after each step the whole raster must be what a
    // raster cleared whole would hold.
    const int rows = 23;
    const int cols = 29;
    const int values = 5;
    Raster<int> edges(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            edges.Data(r, c) = ((r / 4) * 3 + c / 5) % values;
        }
    }
    // The kernel lives outside the loop on purpose: each step starts from the labels the previous
    // one left.
    mcmcSplitMerge kernel;
    mcmcParams params;
    kernel.Init(nullptr, &edges, values, nullptr, params, nullptr);
    Matrix<int> mask(rows, cols);
    kernel.mask = &mask;
    Matrix<int> expected(rows, cols);
    expected.Zero();
    for (unsigned seed = 1; seed <= 120; ++seed) {
        SeedRandom(seed);
        const int r0 = RandomInt() % rows;
        // The box is clipped to the raster, so its size varies from a single cell up to 12 rows by
        // 14 columns.
        const int r1 = std::min(rows - 1, r0 + RandomInt() % 12);
        const int c0 = RandomInt() % cols;
        const int c1 = std::min(cols - 1, c0 + RandomInt() % 14);
        mask.Zero();
        Matrix<int> map(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                map.Data(r, c) = 1 + ((r / 2) * 5 + c / 3 + (RandomInt() % 5 == 0 ? 1 : 0)) % 6;
                const bool in = r >= r0 && r <= r1 && c >= c0 && c <= c1;
                mask.Data(r, c) = in && RandomInt() % 7 != 0 ? 1 : 0;
            }
        }
        kernel.work_col0 = c0;
        kernel.work_col1 = c1;
        kernel.work_row0 = r0;
        kernel.work_row1 = r1;
        const std::string at = "step " + std::to_string(seed);
        const int op = RandomInt() % 3;
        if (op == 0) {
            Matrix<int> ref_map = map;
            // ReferenceMerge clears expected before writing, so whatever earlier steps left in the
            // kernel's labels outside the new area has to be gone. Map values are 1 to 6, below
            // the bound of 8.
            const int want = ReferenceMerge(ref_map, mask, expected, 8, c0, c1, r0, r1);
            ASSERT_EQ(kernel.MergeSmallComponents(map, kernel.labels, 8), want) << at;
        } else {
            // Numberings kept in the labels: the own labels' or the edge map's outside the box.
            const bool own = op == 1;
            // Copied first because LabelComponents overwrites the labels it may be reading from.
            const Matrix<int> before = kernel.labels;
            const ReferencePieces want =
                ReferenceNumbering(own ? before : edges, mask, before, c0, c1, r0, r1);
            ASSERT_EQ(kernel.LabelComponents(own), want.n) << at;
            // Outside the box the whole raster must equal the source: the earlier labels for own,
            // the edge map otherwise.
            expected = own ? before : edges;
            for (int r = r0; r <= r1; ++r) {
                for (int c = c0; c <= c1; ++c) {
                    expected.Data(r, c) = want.numbered.Data(r, c);
                }
            }
        }
        // Stops at the first difference, since the following steps would build on wrong labels.
        ASSERT_TRUE(Same(kernel.labels, expected)) << at << " op " << op;
    }
}

TEST(mcmcSplitMerge, NumberingThatGathersForTheMergeMatchesNumberingThenMerging)
{
    // Two kernels over the same edge map, area and previous labels: one numbers and merges in
    // one go, the other numbers, then merges its working copy. Labels (all of them), the
    // working copy inside the box, counts and what is thrown must agree.
    struct Case {
        const char* name;
        int values;
        bool own;
        bool negative;    // a label below 0 inside the area
        bool small_mask;  // a mask of another size
    };
    const Case cases[] = {
        {"edge map, many values", 9, false, false, false},
        {"edge map, two values", 2, false, false, false},
        {"own labels", 6, true, false, false},
        {"a label below 0", 5, false, true, false},
        {"a mask of another size", 5, false, false, true},
    };
    for (const Case& t : cases) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            SeedRandom(seed);
            const int rows = 5 + RandomInt() % 14;
            const int cols = 5 + RandomInt() % 14;
            Raster<int> edges(rows, cols);
            Matrix<int> previous(rows, cols);
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    // Blocky values with speckle, so that pieces of every size meet.
                    edges.Data(r, c) = ((r / (1 + RandomInt() % 3)) * 3 + (c / 2) +
                                        (RandomInt() % 5 == 0 ? RandomInt() % 4 : 0)) %
                                       t.values;
                    // Both kernels get these labels. They are the source in the own-labels case,
                    // and in the others old content that the merge output has to replace.
                    previous.Data(r, c) = RandomInt() % 3;
                }
            }
            // One row shorter than the edge map in the last case, so the mask ends before the
            // raster does.
            const int mr = t.small_mask ? rows - 1 : rows;
            Matrix<int> mask(mr, cols);
            const int r0 = RandomInt() % rows;
            // The box may reach up to two rows past the last valid row index plus one.
            // ReferenceMerge would read the mask there, so this test compares two kernels with
            // each other instead.
            const int r1 = std::min(rows + 2, r0 + RandomInt() % rows);
            const int c0 = RandomInt() % cols;
            const int c1 = std::min(cols - 1, c0 + RandomInt() % cols);
            for (int r = 0; r < mr; ++r) {
                for (int c = 0; c < cols; ++c) {
                    const bool in = r >= r0 && r <= r1 && c >= c0 && c <= c1;
                    mask.Data(r, c) = in && RandomInt() % 6 != 0 ? 1 + RandomInt() % 2 : 0;
                }
            }
            if (t.negative) {
                // Forces the corner of the box to be a masked cell with label -1. This case uses
                // the full-size mask; with the shorter one, row r0 might not exist in it.
                edges.Data(r0, c0) = -1;
                mask.Data(r0, c0) = 1;
            }
            mcmcParams params;
            mcmcSplitMerge fused;
            mcmcSplitMerge plain;
            for (mcmcSplitMerge* k : {&fused, &plain}) {
                k->Init(nullptr, &edges, t.values, nullptr, params, nullptr);
                k->labels = previous;
                k->mask = &mask;
                k->work_col0 = c0;
                k->work_col1 = c1;
                k->work_row0 = r0;
                k->work_row1 = r1;
            }
            const std::string at = std::string(t.name) + " seed " + std::to_string(seed);
            int want = -1;
            bool plain_threw = false;
            try {
                // The numbering is not kept, so the pieces are only in working_copy, which then
                // serves as merge input while the final numbers go to labels.
                plain.NumberComponents(t.own, false);
                want = plain.MergeSmallComponents(plain.working_copy, plain.labels,
                                                  plain.component_bound);
            } catch (const XPT_OutOfBound&) {
                plain_threw = true;
            }
            int got = -1;
            bool fused_threw = false;
            try {
                got = fused.NumberAndMergeSmallComponents(t.own);
            } catch (const XPT_OutOfBound&) {
                fused_threw = true;
            }
            ASSERT_EQ(fused_threw, plain_threw) << at;
            // Agreeing is not enough: the exception must occur exactly in the case with the
            // negative label.
            EXPECT_EQ(plain_threw, t.negative) << at;
            if (plain_threw) {
                // After an exception there is no result to compare, so the labels and counts are
                // left unchecked.
                continue;
            }
            ASSERT_EQ(got, want) << at;
            EXPECT_EQ(fused.component_bound, plain.component_bound) << at;
            EXPECT_TRUE(Same(fused.labels, plain.labels)) << at;
            // The box can extend past the mask's last row, so the comparison stops at the rows the
            // mask has.
            for (int r = r0; r <= std::min(r1, mr - 1); ++r) {
                for (int c = c0; c <= c1; ++c) {
                    ASSERT_EQ(fused.working_copy.Data(r, c), plain.working_copy.Data(r, c))
                        << at << " at " << r << "," << c;
                }
            }
        }
    }
}
