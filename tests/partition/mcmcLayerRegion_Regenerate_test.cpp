#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"
#include "tests/partition/LabelMaps.h"
#include "tests/partition/StubModel.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/ScratchFolder.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Seeded maps drawn without the library's distributions, so that they are the same wherever
// the test runs: rectangles of random values painted over each other, then sprinkled with
// single pixels, one label per 4-connected piece, except that every piece of value 1 keeps one
// label (parts Regenerate splits off); holes and specks it merges come with the painting.
Matrix<int> PaintedMap(std::uint32_t seed, int rows, int cols, int values, int rectangles,
                       int specks)
{
    tessel::testing::SeededDraws draw(seed);
    Matrix<int> map = tessel::testing::PaintRectangles(draw, rows, cols, values, rectangles, 2);
    for (int k = 0; k < specks; ++k) {
        map.Data(draw.Below(rows), draw.Below(cols)) = 1 + draw.Below(values);
    }
    Matrix<int> pieces = tessel::testing::LabelPieces(map);
    int shared = -1;
    for (int i = 0; i < rows * cols; ++i) {
        if (map.data[i] == 1) {
            shared = shared < 0 ? pieces.data[i] : shared;
            pieces.data[i] = shared;
        }
    }
    mcmcLayerRegion::CompactLabels(pieces);
    return pieces;
}

struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void Bytes(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 1099511628211ull;
        }
    }
    template <typename T>
    void Value(const T& v)
    {
        Bytes(&v, sizeof v);
    }
};

// Everything Regenerate leaves behind: the layer file (every pool record, the lists, their
// cursors, the models), the cached values the file does not carry, and the work map.
std::uint64_t DigestOf(const mcmcLayerRegion& p, const Raster<int>& work, const std::string& path)
{
    {
        tessel::File f;
        EXPECT_TRUE(f.Open(path, tessel::File::Mode::Create));
        EXPECT_TRUE(p.Write(f));
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    Digest d;
    d.Bytes(bytes.data(), bytes.size());
    for (int id = 0; id < p.region_capacity; ++id) {
        const mcmcRegion& r = p.region_pool[id];
        d.Value(r.boundary_cost);
        d.Value(r.node_count);
    }
    d.Value(work.rows);
    d.Value(work.cols);
    d.Bytes(work.data, sizeof(int) * static_cast<std::size_t>(work.rows) * work.cols);
    return d.h;
}

struct Case {
    const char* name;
    std::uint32_t seed;
    int rows, cols, values, rectangles, specks;
    std::uint64_t digest;
};

}  // namespace

// Pins the partition Regenerate makes, twice in a row, against digests taken from a build
// known to be right; a faster builder must reproduce them bit for bit.
TEST(mcmcLayerRegionRegenerate, RebuildsExactlyThePinnedPartitions)
{
    const Case cases[] = {
        {"few large pieces", 11u, 40, 56, 4, 9, 0, 0xdabbef4603fdd304ull},
        {"many pieces and specks", 12u, 64, 48, 9, 40, 60, 0x74a204a1de923d0full},
        {"thin image", 13u, 3, 90, 5, 30, 10, 0xd8a0885b1e0d21faull},
        {"nested rectangles", 14u, 50, 50, 3, 25, 5, 0x0d1ecc309df0d5c6ull},
        {"speckled", 15u, 30, 30, 6, 12, 200, 0x27bb0a17680796fcull},
        {"one pixel wide", 16u, 70, 1, 4, 20, 10, 0x4ac3958c90df659eull},
        {"a hundred rectangles", 17u, 120, 140, 12, 100, 30, 0xb977b48f8bb9da34ull},
    };
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    tessel::test::ScratchFolder folder;
    const std::string path = folder.Path("regenerate_pin.lay");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix<int> map =
            PaintedMap(c.seed, c.rows, c.cols, c.values, c.rectangles, c.specks);
        mcmcLayerRegion p;
        p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        // Models of several types and a sibling group, so that both travel through the rebuild.
        int previous = -1;
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
            p.Region(id)->model = services.CreateModel(1 + id % 12);
            if (id % 3 == 0 && previous >= 0) {
                p.Region(id)->AddSibling(previous);
                p.Region(previous)->AddSibling(id);
            }
            previous = id;
        }
        Raster<int> work;
        Digest d;
        for (int pass = 0; pass < 2; ++pass) {
            p.Regenerate(work);
            d.Value(DigestOf(p, work, path));
        }
        EXPECT_EQ(d.h, c.digest);
    }
}

// A reset over regions whose caches were built leaves every slot's cache empty, and the caches
// built again there, of other regions, are those a fresh partition builds: each record, the
// hole contours they point to, and the counts, on every thread count.
TEST(mcmcLayerRegionRegenerate, CachesBuiltAgainInResetSlotsAreThoseOfAFreshPartition)
{
    struct Pair {
        const char* name;
        Case first, second;
    };
    const Pair pairs[] = {
        {"fewer regions after", {"", 21u, 40, 56, 9, 40, 30, 0}, {"", 22u, 40, 56, 4, 9, 0, 0}},
        {"more regions after", {"", 23u, 50, 50, 3, 12, 0, 0}, {"", 24u, 50, 50, 6, 40, 60, 0}},
        {"nested rectangles", {"", 25u, 50, 50, 3, 25, 5, 0}, {"", 26u, 50, 50, 3, 25, 5, 0}},
    };
    const auto map_of = [](const Case& c) {
        return PaintedMap(c.seed, c.rows, c.cols, c.values, c.rectangles, c.specks);
    };
    // A contour's hole pointers as the ids of the regions they point to.
    const auto holes_of = [](const mcmcRegion& r) {
        std::vector<int> ids;
        for (const mcmcClosedContour* c : r.ppcontour_nodes_holes) {
            const auto* hole = dynamic_cast<const mcmcRegion*>(c);
            ids.push_back(hole != nullptr ? hole->id : -2);
        }
        return ids;
    };
    const auto records_of = [](const mcmcRegion& r) {
        std::vector<std::uint64_t> values;
        for (const mcmcBoundaryRecord& record : r.node_cache) {
            values.insert(values.end(), {static_cast<std::uint64_t>(record.node),
                                         static_cast<std::uint64_t>(record.vertex),
                                         static_cast<std::uint64_t>(record.segment)});
            for (const Point2D& point : record.points) {
                values.push_back(std::bit_cast<std::uint64_t>(point.x));
                values.push_back(std::bit_cast<std::uint64_t>(point.y));
            }
        }
        return values;
    };
    // Holes of the regions whose caches are reset, and of those built again.
    int holes_before = 0;
    int holes_after = 0;
    for (const Pair& pair : pairs) {
        for (const int threads : {1, 2, 4}) {
            SCOPED_TRACE(std::string(pair.name) + ", " + std::to_string(threads) + " threads");
            tessel::test::PoolThreads pool(threads);
            const Matrix<int> first = map_of(pair.first);
            const Matrix<int> second = map_of(pair.second);
            mcmcLayerRegion reset;
            reset.BuildFromLabelMap(first, 0, -1, nullptr, true, true);
            reset.RebuildContourCaches(nullptr);
            for (int id = reset.FirstRegion(); id != -1; id = reset.NextRegion()) {
                holes_before += reset.Region(id)->num_holes;
            }
            reset.ResetPools();
            for (int id = 0; id < reset.region_capacity; ++id) {
                const mcmcRegion& r = reset.region_pool[id];
                ASSERT_EQ(r.node_count, 0) << id;
                ASSERT_TRUE(r.node_cache.empty()) << id;
                ASSERT_TRUE(r.ppcontour_nodes_holes.empty()) << id;
            }
            reset.BuildFromLabelMap(second, 0, -1, nullptr, true, true);
            reset.RebuildContourCaches(nullptr);
            mcmcLayerRegion fresh;
            fresh.BuildFromLabelMap(second, 0, -1, nullptr, true, true);
            fresh.RebuildContourCaches(nullptr);
            ASSERT_EQ(reset.num_regions, fresh.num_regions);
            for (int id = 0; id < fresh.region_capacity; ++id) {
                const mcmcRegion& a = reset.region_pool[id];
                const mcmcRegion& b = fresh.region_pool[id];
                EXPECT_EQ(a.node_count, b.node_count) << id;
                EXPECT_EQ(a.cache_cursor, b.cache_cursor) << id;
                EXPECT_TRUE(records_of(a) == records_of(b)) << id;
                EXPECT_TRUE(holes_of(a) == holes_of(b)) << id;
            }
            for (int id = fresh.FirstRegion(); id != -1; id = fresh.NextRegion()) {
                holes_after += fresh.Region(id)->num_holes;
            }
        }
    }
    EXPECT_GT(holes_before, 0);
    EXPECT_GT(holes_after, 0);
}
