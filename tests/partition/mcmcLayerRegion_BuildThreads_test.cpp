// The builders that share their work among the pool's threads leave exactly what they leave on
// one thread: every record, cursor and node position, every model, the work map and, when a
// build fails, the failure and the state it leaves.

#include "cues/EdgeLinker.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegionImage.h"
#include "platform/File.h"
#include "tests/partition/EdgePieces.h"
#include "tests/partition/LabelMaps.h"
#include "tests/partition/StubModel.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/SamplePhotographs.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

/// The layer file (every pool record with its lists and cursors, the node positions by their
/// bits, the models' parameters), the cached values and walk state the file leaves out, and the
/// work map.
std::vector<char> StateOf(mcmcLayerRegion& p, const Raster<int>& work, const std::string& path)
{
    {
        tessel::File f;
        EXPECT_TRUE(f.Open(path, tessel::File::Mode::Create));
        EXPECT_TRUE(p.Write(f));
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto add = [&bytes](const void* v, std::size_t n) {
        const char* b = static_cast<const char*>(v);
        bytes.insert(bytes.end(), b, b + n);
    };
    for (int id = 0; id < p.region_capacity; ++id) {
        const mcmcRegion& r = p.region_pool[id];
        add(&r.boundary_cost, sizeof r.boundary_cost);
        add(&r.node_count, sizeof r.node_count);
        add(&r.area, sizeof r.area);
        const int node_walk_segment = p.region_pool[id].NodeWalkSegment();
        add(&node_walk_segment, sizeof node_walk_segment);
    }
    add(&p.total_energy, sizeof p.total_energy);
    add(&work.rows, sizeof work.rows);
    add(&work.cols, sizeof work.cols);
    add(work.data, sizeof(int) * static_cast<std::size_t>(work.rows) * work.cols);
    return bytes;
}

/// Seeded rectangles of a few values painted over each other, one label per 4-connected piece.
Matrix<int> PaintedPieces(std::uint32_t seed, int rows, int cols, int values, int rectangles)
{
    tessel::testing::SeededDraws draw(seed);
    const Matrix<int> map =
        tessel::testing::PaintRectangles(draw, rows, cols, values, rectangles, 3);
    Matrix<int> pieces = tessel::testing::LabelPieces(map);
    mcmcLayerRegion::CompactLabels(pieces);
    return pieces;
}

/// Labels 1 .. top in reverse, so that a hole's region comes before the region around it.
void ReverseLabels(Matrix<int>& map)
{
    const int top = map.Max();
    for (int i = 0; i < map.rows * map.cols; ++i) {
        map.data[i] = top + 1 - map.data[i];
    }
}

/// Models of several types and a few sibling groups on every region.
void AddModels(mcmcLayerRegion& p, tessel::testing::StubModelServices& services)
{
    int previous = -1;
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        p.Region(id)->model = services.CreateModel(1 + id % 12);
        if (id % 5 == 0 && previous >= 0) {
            p.Region(id)->AddSibling(previous);
            p.Region(previous)->AddSibling(id);
        }
        previous = id;
    }
}

/// Every node off its pixel corner by a smooth seeded drift of up to about a pixel and a half,
/// as the boundary diffusion leaves them: the fills overlap and leave gaps.
void Drift(mcmcLayerRegion& p, std::uint32_t seed)
{
    std::uint32_t state = seed;
    const auto unit = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / double(1u << 24) * 2.0 - 1.0;
    };
    const double phase_row = 3.0 * unit();
    const double phase_col = 3.0 * unit();
    std::vector<char> done(static_cast<std::size_t>(p.node_capacity), 0);
    const auto drift = [&](int n) {
        if (n < 0 || done[static_cast<std::size_t>(n)] != 0) {
            return;
        }
        done[static_cast<std::size_t>(n)] = 1;
        mcmcNode& node = *p.Node(n);
        const double r = node.row;
        const double c = node.col;
        node.row += 1.2 * std::sin(0.21 * c + 0.13 * r + phase_row) + 0.3 * unit();
        node.col += 1.2 * std::sin(0.17 * r - 0.11 * c + phase_col) + 0.3 * unit();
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

/// Every boundary node of the first hole listed by a region after it in the region list moved
/// onto one point, so that the hole fills nothing and is deleted while the regions after it
/// still wait to be walked; false when no region has such a hole.
bool CollapseAnEarlierHole(mcmcLayerRegion& p)
{
    std::vector<int> order;
    for (int id = p.region_head; id != -1; id = p.Region(id)->next) {
        order.push_back(id);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        mcmcRegion& r = *p.Region(order[i]);
        for (int k = 0; k < r.num_holes; ++k) {
            const int h = r.holes[static_cast<std::size_t>(k)];
            if (std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), h) ==
                order.begin() + static_cast<std::ptrdiff_t>(i)) {
                continue;
            }
            mcmcRegion& hole = *p.Region(h);
            const int first = hole.FirstBoundaryNode();
            const double row = p.Node(first)->row;
            const double col = p.Node(first)->col;
            for (int n = first; n != -1; n = hole.NextBoundaryNode()) {
                p.Node(n)->row = row;
                p.Node(n)->col = col;
            }
            return true;
        }
    }
    return false;
}

struct Outcome {
    std::vector<char> state;
    std::string failure;
};

/// The state `run` leaves at each thread count, with the message of what it threw; returns the
/// message of the first.
std::string
ExpectSameAtEveryThreadCount(const std::function<void(mcmcLayerRegion&, Raster<int>&)>& run,
                             const std::function<void(mcmcLayerRegion&)>& make,
                             const std::string& path)
{
    std::vector<Outcome> outcomes;
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        tessel::test::PoolThreads size(threads);
        mcmcLayerRegion p;
        make(p);
        Raster<int> work;
        Outcome o;
        try {
            run(p, work);
        } catch (const XPT_OutOfBound& e) {
            o.failure = e.Message();
        }
        o.state = StateOf(p, work, path);
        outcomes.push_back(o);
    }
    for (std::size_t k = 1; k < outcomes.size(); ++k) {
        EXPECT_EQ(outcomes[k].failure, outcomes[0].failure) << k;
        EXPECT_TRUE(outcomes[k].state == outcomes[0].state) << k;
    }
    return outcomes[0].failure;
}

}  // namespace

// Painted maps, regenerated settled, after the nodes drifted, and with a hole that fills
// nothing deleted before the regions after it are walked.
TEST(mcmcLayerRegionThreads, RegenerateLeavesTheSameStateAtEveryThreadCount)
{
    struct Case {
        const char* name;
        std::uint32_t seed;
        int rows, cols, values, rectangles;
        bool drift;
        bool collapse;
    };
    const Case cases[] = {
        {"settled", 21u, 90, 120, 7, 140, false, false},
        {"drifted", 22u, 90, 120, 7, 140, true, false},
        {"drifted, small", 23u, 24, 30, 4, 40, true, false},
        {"collapsed hole", 24u, 80, 100, 5, 160, false, true},
        {"drifted, collapsed hole", 25u, 80, 100, 5, 160, true, true},
    };
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    tessel::test::ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<int> map = PaintedPieces(c.seed, c.rows, c.cols, c.values, c.rectangles);
        if (c.collapse) {
            ReverseLabels(map);
        }
        bool collapsed = false;
        const auto make = [&](mcmcLayerRegion& p) {
            p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
            AddModels(p, services);
            if (c.collapse) {
                collapsed = CollapseAnEarlierHole(p);
            }
            if (c.drift) {
                Drift(p, c.seed);
            }
        };
        const auto run = [](mcmcLayerRegion& p, Raster<int>& work) {
            p.Regenerate(work);
            p.Regenerate(work);
        };
        ExpectSameAtEveryThreadCount(run, make, folder.Path("painted.lay"));
        if (c.collapse) {
            EXPECT_TRUE(collapsed);
        }
    }
}

// The areas MergeSmallRegions starts from are walked side by side and applied in list order:
// painted maps with holes and pieces small enough to merge, settled and drifted, measured over
// the whole list and over a column of ids (with one id twice and one of no region), must leave
// the one-thread state; so must a column of large regions only, which merges nothing, so that
// the walk state and node cursors the area walks leave stand (a merge walks every region).
TEST(mcmcLayerRegionThreads, MergeSmallRegionsLeavesTheSameStateAtEveryThreadCount)
{
    enum class Measured { kList, kColumn, kLargeOnly };
    struct Case {
        const char* name;
        std::uint32_t seed;
        int rows, cols, values, rectangles;
        bool drift;
        Measured measured;
    };
    const Case cases[] = {
        {"settled", 41u, 90, 120, 7, 220, false, Measured::kList},
        {"drifted", 42u, 90, 120, 7, 220, true, Measured::kList},
        {"drifted, column", 47u, 80, 100, 5, 200, true, Measured::kColumn},
        {"settled, column", 44u, 60, 70, 4, 120, false, Measured::kColumn},
        {"settled, large only", 41u, 90, 120, 7, 220, false, Measured::kLargeOnly},
        {"drifted, large only", 42u, 90, 120, 7, 220, true, Measured::kLargeOnly},
    };
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    tessel::test::ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix<int> map = PaintedPieces(c.seed, c.rows, c.cols, c.values, c.rectangles);
        std::vector<int> pixels(static_cast<std::size_t>(map.Max()) + 1, 0);
        for (int i = 0; i < map.rows * map.cols; ++i) {
            ++pixels[static_cast<std::size_t>(map.data[i])];
        }
        Matrix<int> region_of;
        int regions_before = 0;
        int regions_after = 0;
        int with_holes = 0;
        const auto make = [&](mcmcLayerRegion& p) {
            p.BuildFromLabelMap(map, 0, -1, &region_of, true, true);
            AddModels(p, services);
            if (c.drift) {
                Drift(p, c.seed);
            }
            // Walk state and node cursors where no node walk leaves them, so that the area
            // walks must leave their own: the build's last walks went the same way.
            for (int id = p.region_head; id != -1; id = p.Region(id)->next) {
                mcmcRegion& r = *p.Region(id);
                r.FirstBoundaryVertex();
                r.walk_forward = 2;
                r.walk_node = -1;
                r.walk_first_node = -1;
            }
            for (int s = p.segment_head; s != -1; s = p.Segment(s)->next) {
                p.Segment(s)->node_cursor = -1;
            }
            regions_before = p.num_regions;
            with_holes = 0;
            for (int id = p.region_head; id != -1; id = p.Region(id)->next) {
                with_holes += p.Region(id)->num_holes > 0;
            }
        };
        const auto run = [&](mcmcLayerRegion& p, Raster<int>&) {
            std::vector<int> ids;
            if (c.measured == Measured::kColumn) {
                for (int id = p.region_head; id != -1; id = p.Region(id)->next) {
                    if (id % 3 != 0) {
                        ids.push_back(id);
                    }
                }
                ids.push_back(ids.front());
                ids.push_back(p.region_capacity - 1);
            } else if (c.measured == Measured::kLargeOnly) {
                for (int label = 1; label < static_cast<int>(pixels.size()); ++label) {
                    if (pixels[static_cast<std::size_t>(label)] >= 40) {
                        ids.push_back(region_of.data[label - 1]);
                    }
                }
                ids.push_back(ids.back());
            }
            if (c.measured == Measured::kList) {
                p.MergeSmallRegions(nullptr);
            } else {
                Matrix<int> column(static_cast<int>(ids.size()), 1);
                std::copy(ids.begin(), ids.end(), column.data);
                p.MergeSmallRegions(&column);
            }
            regions_after = p.num_regions;
        };
        ExpectSameAtEveryThreadCount(run, make, folder.Path("merged.lay"));
        EXPECT_GT(with_holes, 0);
        EXPECT_GE(regions_before, 40);
        if (c.measured == Measured::kLargeOnly) {
            EXPECT_EQ(regions_after, regions_before);
        } else {
            EXPECT_LT(regions_after, regions_before);
        }
    }
}

// The photograph's 300-region partition as the benchmarks build it, regenerated settled and
// drifted; and the builds of its edge map, whole (it runs out of a pool) and cut to fewer
// labels.
TEST(mcmcLayerRegionThreads, PhotographBuildsLeaveTheSameStateAtEveryThreadCount)
{
    ColorRaster<unsigned char> image;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", image));
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    tessel::test::ScratchFolder folder;
    const std::string path = folder.Path("photograph.lay");

    const Matrix<int> coarse = tessel::testing::EdgePieces(image, 4.0);
    const auto make_300 = [&](mcmcLayerRegion& p) {
        p.BuildFromLabelMap(coarse, 0, -1, nullptr, true, true);
        while (p.num_regions > 300) {
            int smallest = -1;
            double area = 1e30;
            for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
                mcmcRegion& r = *p.Region(id);
                if (r.num_neighbours > 0 && r.ComputeArea() < area) {
                    area = r.area;
                    smallest = id;
                }
            }
            p.MergeRegions(p.Region(smallest)->neighbours[0], smallest, false);
        }
        AddModels(p, services);
    };
    const auto regenerate = [](mcmcLayerRegion& p, Raster<int>& work) { p.Regenerate(work); };
    {
        SCOPED_TRACE("300 regions");
        ExpectSameAtEveryThreadCount(regenerate, make_300, path);
    }
    {
        SCOPED_TRACE("300 regions drifted");
        const auto make = [&](mcmcLayerRegion& p) {
            make_300(p);
            Drift(p, 4242u);
        };
        ExpectSameAtEveryThreadCount(regenerate, make, path);
    }

    const Matrix<int> fine = tessel::testing::EdgePieces(image, 2.0);
    for (const int cap : {100000, 400}) {
        SCOPED_TRACE(cap);
        Matrix<int> map = fine;
        for (int i = 0; i < map.rows * map.cols; ++i) {
            if (map.data[i] > cap) {
                map.data[i] = 0;
            }
        }
        const auto build = [&map](mcmcLayerRegion& p, Raster<int>&) {
            p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        };
        ExpectSameAtEveryThreadCount(
            build, [](mcmcLayerRegion&) {}, path);
    }
}

// The chains of every label of a map of many pieces, traced label by label or in runs on the
// pool's threads.
TEST(mcmcLayerRegionThreads, TraceChainsAreTheSameAtEveryThreadCount)
{
    const Matrix<int> map = PaintedPieces(31u, 90, 120, 7, 220);
    std::vector<std::vector<int>> chains;
    for (const int threads : {1, 4}) {
        tessel::test::PoolThreads size(threads);
        mcmcLayerRegion p;
        const std::unique_ptr<mcmcRegionImage> traced = p.TraceBoundaries(map, 0);
        EXPECT_GE(traced->count, 64);
        std::vector<int> flat;
        for (int k = 0; k < traced->count; ++k) {
            const Matrix<int>& chain = traced->lists[static_cast<std::size_t>(k)];
            flat.push_back(chain.rows);
            flat.insert(flat.end(), chain.data, chain.data + chain.rows * chain.cols);
        }
        chains.push_back(flat);
    }
    EXPECT_GT(chains[0].size(), 100u);
    EXPECT_TRUE(chains[1] == chains[0]);
}

// A walk that fails halfway down the region list leaves the fills and saves of the regions
// before it, and their deletions, as the region-by-region regeneration leaves them.
TEST(mcmcLayerRegionThreads, FailingWalkLeavesTheSameStateAtEveryThreadCount)
{
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    tessel::test::ScratchFolder folder;
    for (const bool collapse : {false, true}) {
        SCOPED_TRACE(collapse);
        Matrix<int> map = PaintedPieces(24u, 80, 100, 5, 160);
        ReverseLabels(map);
        const auto make = [&](mcmcLayerRegion& p) {
            p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
            AddModels(p, services);
            if (collapse) {
                EXPECT_TRUE(CollapseAnEarlierHole(p));
            }
            std::vector<int> order;
            for (int id = p.region_head; id != -1; id = p.Region(id)->next) {
                order.push_back(id);
            }
            ASSERT_GT(order.size(), 40u);
            // A hole outside the pool: the walk of its region throws.
            p.Region(order[order.size() * 2 / 3])->AddHole(p.region_capacity + 7);
        };
        const auto run = [](mcmcLayerRegion& p, Raster<int>& work) { p.Regenerate(work); };
        EXPECT_EQ(ExpectSameAtEveryThreadCount(run, make, folder.Path("failing.lay")),
                  "pregion_hole != NULL");
    }
}

// Stripes of labels 1, 2, ... `width` pixels wide, with a pixel of no region (0) on every other
// row just left of each border: the corners beside it meet three labels while only two
// contours pass, two vertices for each such pixel.
Matrix<int> NotchedStripes(int rows, int stripes, int width)
{
    Matrix<int> map(rows, stripes * width);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < map.cols; ++c) {
            map.Data(r, c) = 1 + c / width;
        }
        for (int b = 1; b < stripes && r % 2 == 1; ++b) {
            map.Data(r, b * width - 1) = 0;
        }
    }
    return map;
}

// The corners of three labels are searched for in bands of rows at once and made vertices in
// order: builds of maps large enough to be shared out, one that runs out of vertices during
// that search and one that runs out of segments after it, and a local rebuild of a region
// reaching every row, must leave the one-thread build's state and failure.
TEST(mcmcLayerRegionThreads, CornersOfThreeLabelsLeaveTheSameStateAtEveryThreadCount)
{
    tessel::test::ScratchFolder folder;
    const std::string path = folder.Path("notched.lay");
    struct Case {
        const char* name;
        int rows, stripes, width;
        const char* failure;
    };
    const Case cases[] = {
        {"built", 120, 8, 40, ""},
        {"out of vertices", 300, 8, 20, "Out of vertices"},
        {"out of segments", 210, 8, 20, "Out of contour segments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix<int> map = NotchedStripes(c.rows, c.stripes, c.width);
        const auto build = [&map](mcmcLayerRegion& p, Raster<int>&) {
            p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        };
        EXPECT_EQ(ExpectSameAtEveryThreadCount(
                      build, [](mcmcLayerRegion&) {}, path),
                  c.failure);
    }
    {
        SCOPED_TRACE("local rebuild");
        const Matrix<int> map = NotchedStripes(120, 8, 40);
        // The second stripe cut into an upper and a lower piece, notches and all.
        Matrix<int> pieces(map.rows, map.cols);
        for (int i = 0; i < map.rows * map.cols; ++i) {
            pieces.data[i] = map.data[i] == 2 ? 1 + (i / map.cols >= map.rows / 2) : 0;
        }
        int region = -1;
        const auto make = [&](mcmcLayerRegion& p) {
            Matrix<int> ids;
            p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
            region = ids.data[1];
        };
        const auto split = [&](mcmcLayerRegion& p, Raster<int>&) {
            Matrix<int> ids;
            EXPECT_EQ(p.BuildFromLabelMap(pieces, 2, region, &ids, true, false), 2);
            p.DetectHoles(nullptr);
            EXPECT_NE(ids.data[0], ids.data[1]);
        };
        EXPECT_EQ(ExpectSameAtEveryThreadCount(split, make, path), "");
    }
}

// Stripes three pixels wide above and below a row of no region (-1): each crack between two
// stripes ends at that row beside corners that only one contour passes, so both stripes'
// contours find the same end, and the later one must pass over the vertex the earlier made.
// Enough labels and contour points for the ends to be planned on the pool's threads.
TEST(mcmcLayerRegionThreads, SharedStretchEndsFoundByTwoContoursLeaveTheSameStateAtEveryThreadCount)
{
    tessel::test::ScratchFolder folder;
    const int stripes = 80;
    const int rows = 41;
    Matrix<int> map(rows, 3 * stripes);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < map.cols; ++c) {
            map.Data(r, c) = r == rows / 2 ? -1 : 1 + c / 3 + (r > rows / 2 ? stripes : 0);
        }
    }
    int vertices = 0;
    const auto build = [&](mcmcLayerRegion& p, Raster<int>&) {
        p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        vertices = 0;
        for (int v = p.FirstVertex(); v != -1; v = p.NextVertex()) {
            ++vertices;
        }
    };
    EXPECT_EQ(ExpectSameAtEveryThreadCount(
                  build, [](mcmcLayerRegion&) {}, folder.Path("cut.lay")),
              "");
    // Both ends of every inner crack of both halves, none twice.
    EXPECT_EQ(vertices, 4 * (stripes - 1));
}

namespace {

/// Blocks of `side` pixels, `across` to a row and `down` to a column, each of square rings three
/// pixels wide around a centre: one label per ring, the outer rings of all blocks one piece.
/// Every ring but the outermost is a hole of the ring around it, and lies inside every ring
/// further out too.
Matrix<int> NestedRings(int down, int across, int side)
{
    Matrix<int> rings(down * side, across * side);
    for (int r = 0; r < rings.rows; ++r) {
        for (int c = 0; c < rings.cols; ++c) {
            const int y = r % side;
            const int x = c % side;
            rings.Data(r, c) = std::min(std::min(y, side - 1 - y), std::min(x, side - 1 - x)) / 3;
        }
    }
    Matrix<int> pieces = tessel::testing::LabelPieces(rings);
    mcmcLayerRegion::CompactLabels(pieces);
    return pieces;
}

}  // namespace

// The holes are searched for at once, each taking the smallest polygon around it that holds
// it, and given to their regions in list order. Maps of nested rings and painted pieces,
// settled and drifted, detected whole and for a list of regions (with repeats and an id of no
// region), again after merges that give region ids back with other boundaries, must leave the
// one-thread state.
TEST(mcmcLayerRegionThreads, HoleSearchLeavesTheSameStateAtEveryThreadCount)
{
    struct Case {
        const char* name;
        Matrix<int> map;
        bool drift;
        bool listed;
        /// The fewest holes the last detection finds.
        int holes;
    };
    const Case cases[] = {
        {"nested rings", NestedRings(5, 5, 24), false, false, 60},
        {"nested rings, drifted, listed", NestedRings(5, 5, 24), true, true, 20},
        {"painted", PaintedPieces(41u, 90, 120, 6, 200), false, false, 2},
        {"painted, drifted", PaintedPieces(41u, 90, 120, 6, 200), true, false, 1},
    };
    tessel::test::ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto make = [&c](mcmcLayerRegion& p) {
            p.BuildFromLabelMap(c.map, 0, -1, nullptr, true, true);
            if (c.drift) {
                Drift(p, 7u);
            }
        };
        int holes = 0;
        int regions = 0;
        const auto run = [&](mcmcLayerRegion& p, Raster<int>&) {
            for (int edit = 0; edit < 4; ++edit) {
                std::vector<int> ids;
                for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
                    ids.push_back(id);
                }
                regions = static_cast<int>(ids.size());
                if (c.listed) {
                    Matrix<int> list(static_cast<int>(ids.size()) + 2, 1);
                    for (std::size_t k = 0; k < ids.size(); ++k) {
                        list.data[k] = ids[(k * 7) % ids.size()];
                    }
                    list.data[ids.size()] = ids[0];
                    list.data[ids.size() + 1] = -1;
                    p.DetectHoles(&list);
                } else {
                    p.DetectHoles(nullptr);
                }
                holes = 0;
                for (const int id : ids) {
                    holes += p.Region(id)->num_holes;
                }
                // A region in the middle of the list merged into its first neighbour.
                mcmcRegion& r = *p.Region(ids[ids.size() / 2]);
                if (r.num_neighbours > 0) {
                    p.MergeRegions(r.neighbours[0], r.id, false);
                }
            }
        };
        EXPECT_EQ(ExpectSameAtEveryThreadCount(run, make, folder.Path("holes.lay")), "");
        // Enough regions for the search to be shared out, and holes among them.
        EXPECT_GT(regions, 64);
        EXPECT_GE(holes, c.holes);
    }
}

// A build that detects holes takes the outer polygons' inner points from the contours it just
// traced; it must leave exactly what the build followed by a detection that walks every node
// leaves (the same holes, list orders, cursors, walk state and segment directions), on maps with
// many nested holes, pinches and stray pieces, at every thread count.
TEST(mcmcLayerRegionThreads, BuildDetectingHolesLeavesWhatADetectionAfterItLeaves)
{
    ColorRaster<unsigned char> image;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", image));
    struct Case {
        const char* name;
        Matrix<int> map;
        bool drop_empty;
        /// The fewest holes the build finds.
        int holes;
    };
    const Case cases[] = {
        {"nested rings", NestedRings(5, 5, 24), true, 60},
        {"painted", PaintedPieces(41u, 90, 120, 6, 200), false, 2},
        {"photograph", tessel::testing::EdgePieces(image, 4.0), true, 20},
    };
    tessel::test::ScratchFolder folder;
    const Raster<int> no_work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int threads : {1, 2, 4, 8}) {
            SCOPED_TRACE(threads);
            tessel::test::PoolThreads size(threads);
            mcmcLayerRegion built;
            built.BuildFromLabelMap(c.map, 0, -1, nullptr, c.drop_empty, true);
            mcmcLayerRegion walked;
            walked.BuildFromLabelMap(c.map, 0, -1, nullptr, false, false);
            walked.DetectHoles(nullptr);
            if (c.drop_empty) {
                walked.DropRegionsWithoutBoundary();
            }
            EXPECT_TRUE(StateOf(built, no_work, folder.Path("built.lay")) ==
                        StateOf(walked, no_work, folder.Path("walked.lay")));
            int holes = 0;
            for (int id = built.FirstRegion(); id != -1; id = built.NextRegion()) {
                holes += built.Region(id)->num_holes;
            }
            EXPECT_GE(holes, c.holes);
        }
    }
}

// A layer built again and again traces each map into the chains its last trace left, longer or
// shorter: maps of more and of fewer contour points built in turn on one layer (as a
// regeneration rebuilds its own) leave at each build what they leave on one thread.
TEST(mcmcLayerRegionThreads, BuildsInTurnOnOneLayerLeaveTheSameStateAtEveryThreadCount)
{
    const Matrix<int> fewer = PaintedPieces(52u, 60, 90, 6, 160);
    const Matrix<int> more = PaintedPieces(53u, 110, 150, 7, 420);
    ASSERT_GE(fewer.Max(), 64);
    ASSERT_GT(more.Max(), fewer.Max());
    const Matrix<int>* const turns[] = {&fewer, &more, &fewer, &more};
    tessel::test::ScratchFolder folder;
    const Raster<int> no_work;
    std::vector<std::vector<char>> first;
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        tessel::test::PoolThreads size(threads);
        mcmcLayerRegion p;
        for (std::size_t t = 0; t < std::size(turns); ++t) {
            SCOPED_TRACE(t);
            p.ResetPools();
            p.BuildFromLabelMap(*turns[t], 0, -1, nullptr, true, true);
            std::vector<char> state = StateOf(p, no_work, folder.Path("turn.lay"));
            if (threads == 1) {
                first.push_back(std::move(state));
            } else {
                EXPECT_TRUE(state == first[t]);
            }
        }
    }
}

namespace {

/// Three labels meeting at a pixel `notch` in row r, column x - 1 (2 <= x < cols, 0 < r < rows):
/// label 1 above it (rows < r, columns < x), 2 on its right (columns >= x) and 3 to its left and
/// below; mirrored left to right when asked.
Matrix<int> NotchedJunction(int rows, int cols, int r, int x, int notch, bool mirrored)
{
    Matrix<int> map(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const int v = j >= x ? 2 : (i < r ? 1 : (i == r && j == x - 1 ? notch : 3));
            map.Data(i, mirrored ? cols - 1 - j : j) = v;
        }
    }
    return map;
}

/// The corners (row, column) of the partition's vertices.
std::set<std::pair<int, int>> VertexCorners(mcmcLayerRegion& p)
{
    std::set<std::pair<int, int>> corners;
    for (int v = p.FirstVertex(); v != -1; v = p.NextVertex()) {
        corners.emplace(static_cast<int>(p.Vertex(v)->row), static_cast<int>(p.Vertex(v)->col));
    }
    return corners;
}

/// Checks the vertices a whole build of NotchedJunction leaves. The notch's upper corner on the
/// crack between 1 and 2 lies on two contours and beside no corner one contour alone passes, so
/// only the search for corners of three labels makes it a vertex. With the notch a label (0, no
/// traced one) the vertices are that corner, the ends of the three cracks between labels on the
/// frame and the notch's corners on two contours (on the last row these are the notch's upper
/// corners only); with the notch no region (-1) that corner meets two labels only and is no
/// vertex.
void ExpectNotchedJunctionVertices(int rows, int cols, int r, int x, int notch, bool mirrored)
{
    SCOPED_TRACE(::testing::Message() << rows << " x " << cols << ", notch " << notch << " at " << r
                                      << ", " << x - 1 << (mirrored ? ", mirrored" : ""));
    const Matrix<int> map = NotchedJunction(rows, cols, r, x, notch, mirrored);
    mcmcLayerRegion p;
    p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
    const auto at = [&](int row, int col) { return std::pair{row, mirrored ? cols - col : col}; };
    const std::set<std::pair<int, int>> corners = VertexCorners(p);
    if (notch < 0) {
        EXPECT_EQ(corners.count(at(r, x)), 0u);
        return;
    }
    std::set<std::pair<int, int>> expected = {at(r, x), at(0, x), at(r, 0), at(r, x - 1)};
    if (r + 1 < rows) {
        expected.insert({at(rows, x), at(r + 1, x)});
    }
    EXPECT_EQ(corners, expected);
}

}  // namespace

// The search for corners of three labels passes over corners on no contour several at a time:
// the corner it alone makes a vertex must be found at every place in a row of corners (rows of
// fewer, exactly and more than eight inner corners, both ends of a row), on the first, a middle
// and the last row of inner corners, and a pixel of no region beside it must not count as a
// label.
TEST(mcmcLayerRegionBuild, CornersOfThreeLabelsAreFoundAtEveryPlaceInARow)
{
    for (const int cols : {3, 8, 9, 10, 16, 17, 18, 25}) {
        for (int x = 2; x < cols; ++x) {
            for (const int r : {1, 3, 4}) {
                for (const bool mirrored : {false, true}) {
                    ExpectNotchedJunctionVertices(5, cols, r, x, 0, mirrored);
                    ExpectNotchedJunctionVertices(5, cols, r, x, -1, mirrored);
                }
            }
        }
    }
}

// The same on maps large enough for the search to be shared out in bands of rows, at every
// thread count, with the corner in the first, a middle and the last band (on the last row of
// inner corners too) and at both ends of a row.
TEST(mcmcLayerRegionThreads, CornersOfThreeLabelsAreFoundInEveryBandAtEveryThreadCount)
{
    struct Place {
        int r, x;
    };
    const Place places[] = {{1, 2}, {64, 131}, {128, 259}, {129, 40}, {70, 255}, {8, 9}};
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        tessel::test::PoolThreads size(threads);
        for (const Place& place : places) {
            for (const bool mirrored : {false, true}) {
                ExpectNotchedJunctionVertices(130, 260, place.r, place.x, 0, mirrored);
            }
        }
    }
}

namespace {

/// A grid of `across` x `across` cells of side `side`, each its own label, its rows shifted by
/// half a cell every other row when `bricks` (corners of three labels, else of four), with an
/// island of its own label in the last cell; labels by first pixel in raster order.
Matrix<int> Cells(int across, int side, bool bricks)
{
    const int size = across * side;
    Matrix<int> map(size, size);
    for (int r = 0; r < size; ++r) {
        const int shift = bricks && (r / side) % 2 == 1 ? side / 2 : 0;
        for (int c = 0; c < size; ++c) {
            map.Data(r, c) = 1 + (r / side) * (across + 1) + (c + shift) / side;
        }
    }
    for (int r = size - side / 2 - 1; r < size - side / 2 + 1; ++r) {
        for (int c = size - side / 2 - 1; c < size - side / 2 + 1; ++c) {
            map.Data(r, c) = across * (across + 2) + 1;
        }
    }
    Matrix<int> pieces = tessel::testing::LabelPieces(map);
    mcmcLayerRegion::CompactLabels(pieces);
    return pieces;
}

/// Takes ids from a pool, by the free list from `first` along `link`, until `left` are free.
template <class Link, class Take>
void LeaveFree(int first, int capacity, int left, const Link& link, const Take& take)
{
    int free = 0;
    for (int id = first; id >= 0 && id < capacity; id = link(id)) {
        ++free;
    }
    ASSERT_GE(free, left);
    for (; free > left; --free) {
        take();
    }
}

}  // namespace

// The corners the contours pass three times or more become vertices in contour order, whatever
// the thread count: maps whose corners meet four labels (passed again once they are vertices),
// three labels, or seeded pieces, built whole, and a region rebuilt into many pieces (corners
// kept at one and at three), must leave the one-thread build's state.
TEST(mcmcLayerRegionThreads, CornerCountsLeaveTheSameStateAtEveryThreadCount)
{
    tessel::test::ScratchFolder folder;
    const std::string path = folder.Path("counts.lay");
    struct Case {
        const char* name;
        Matrix<int> map;
    };
    const Case cases[] = {
        {"four labels", Cells(9, 14, false)},
        {"three labels", Cells(9, 14, true)},
        {"pieces", PaintedPieces(61u, 90, 130, 7, 260)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.map.Max(), 64);
        const auto build = [&c](mcmcLayerRegion& p, Raster<int>&) {
            p.BuildFromLabelMap(c.map, 0, -1, nullptr, true, true);
        };
        EXPECT_EQ(ExpectSameAtEveryThreadCount(
                      build, [](mcmcLayerRegion&) {}, path),
                  "");
    }
    {
        SCOPED_TRACE("local rebuild");
        // The left half one region, cut into the cells of a grid; the right half another.
        const Matrix<int> cells = Cells(9, 14, false);
        Matrix<int> halves(cells.rows, 2 * cells.cols);
        Matrix<int> pieces(halves.rows, halves.cols);
        for (int r = 0; r < halves.rows; ++r) {
            for (int c = 0; c < halves.cols; ++c) {
                halves.Data(r, c) = c < cells.cols ? 1 : 2;
                pieces.Data(r, c) = c < cells.cols ? cells.Data(r, c) : 0;
            }
        }
        int region = -1;
        const auto make = [&](mcmcLayerRegion& p) {
            Matrix<int> ids;
            p.BuildFromLabelMap(halves, 0, -1, &ids, true, true);
            region = ids.data[0];
        };
        const auto split = [&](mcmcLayerRegion& p, Raster<int>&) {
            EXPECT_EQ(p.BuildFromLabelMap(pieces, cells.Max(), region, nullptr, true, false),
                      cells.Max());
            p.DetectHoles(nullptr);
        };
        EXPECT_EQ(ExpectSameAtEveryThreadCount(split, make, path), "");
    }
}

// A pool that runs out while the regions and corner vertices are made: the build must throw
// where the one-thread build throws and leave what it leaves. The grid's count makes 96
// vertices (its 64 inner corners and the 32 cracks' ends on the frame), the last before the
// island's contour is counted, and the island takes a vertex of its own later.
TEST(mcmcLayerRegionThreads, CornerCountsRunningOutOfAPoolLeaveTheSameStateAtEveryThreadCount)
{
    tessel::test::ScratchFolder folder;
    const Matrix<int> map = Cells(9, 14, false);
    ASSERT_EQ(map.Max(), 82);
    struct Case {
        const char* name;
        int regions, vertices, nodes;
        const char* failure;
    };
    constexpr int kAll = -1;
    const Case cases[] = {
        {"out of regions halfway", 40, kAll, kAll, "Out of regions"},
        {"out of regions at the last", 81, kAll, kAll, "Out of regions"},
        {"regions enough", 82, kAll, kAll, ""},
        {"out of vertices halfway", kAll, 50, kAll, "Out of vertices"},
        {"out of vertices at the last", kAll, 95, kAll, "Out of vertices"},
        {"vertices enough for the count", kAll, 96, kAll, "Out of vertices"},
        {"out of nodes halfway", kAll, kAll, 50, "Out of nodes"},
        {"out of nodes at the last", kAll, kAll, 95, "Out of nodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto make = [&c](mcmcLayerRegion& p) {
            if (c.regions != kAll) {
                LeaveFree(
                    p.free_region, p.region_capacity, c.regions,
                    [&p](int id) { return p.region_pool[id].next; }, [&p] { p.NewRegion(); });
            }
            if (c.vertices != kAll) {
                LeaveFree(
                    p.free_vertex, p.vertex_capacity, c.vertices,
                    [&p](int id) { return p.vertex_pool[id].next; }, [&p] { p.NewVertex(); });
            }
            if (c.nodes != kAll) {
                LeaveFree(
                    p.free_node, p.node_capacity, c.nodes,
                    [&p](int id) { return p.node_pool[id].free_link; }, [&p] { p.NewNode(); });
            }
        };
        const auto build = [&map](mcmcLayerRegion& p, Raster<int>&) {
            p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        };
        EXPECT_EQ(ExpectSameAtEveryThreadCount(build, make, folder.Path("short.lay")), c.failure);
    }
}
