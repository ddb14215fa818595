// The node index that the boundary diffusion renews before its passes, built on the pool's
// threads and on one: the same caches, cursors and answers, and the answers a walk of the
// caches in index order gives, on the 300 blocks of coffee.bmp and on random cells with holes.
#include "engine/mcmcDiffusion.h"
#include "numeric/LinkList.h"
#include "numeric/XPT_OutOfBound.h"
#include "platform/TextSink.h"
#include "tests/engine/DiffusionFixtures.h"
#include "tests/engine/SplitMergeFixtures.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/SamplePhotographs.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

/// A crop of coffee.bmp cut into the cells of random seeds, with rectangles of their own
/// inside cells, so that some regions have holes.
struct RandomCells : tessel::test::ColourLayer {
    RandomCells(const ColorRaster<unsigned char>& full, unsigned seed)
    {
        SeedRandom(seed);
        constexpr int kRows = 40;
        constexpr int kCols = 56;
        std::mt19937 gen(seed);
        ColorRaster<unsigned char> image;
        tessel::test::CropPhotograph(full, static_cast<int>(gen() % 100),
                                     static_cast<int>(gen() % 100), kRows, kCols, image);
        features.Build(image, true);
        Matrix<int> start(kRows, kCols);
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kCols; ++c) {
                start.Data(r, c) = std::min(image.L.Data(r, c) / 12, 8);
            }
        }
        const int seeds = 5 + static_cast<int>(gen() % 8);
        std::vector<std::pair<int, int>> at;
        for (int k = 0; k < seeds; ++k) {
            at.emplace_back(static_cast<int>(gen() % kRows), static_cast<int>(gen() % kCols));
        }
        Matrix<int> map = tessel::testing::NearestSeedCells(at, kRows, kCols);
        int labels = seeds;
        for (int k = 0; k < 3; ++k) {
            const int r0 = 3 + static_cast<int>(gen() % (kRows - 12));
            const int c0 = 3 + static_cast<int>(gen() % (kCols - 12));
            ++labels;
            for (int r = r0; r < r0 + 4; ++r) {
                for (int c = c0; c < c0 + 5; ++c) {
                    map.Data(r, c) = labels;
                }
            }
        }
        Fit(start, map, labels);
    }
};

/// The answer of a lookup as the index order defines it: the first record of the region's
/// cursor walk (outer records, then each hole's) at the node, -1 when the region was not
/// indexed or has none there.
int WalkedIndexOf(mcmcRegion& r, int node)
{
    const std::int32_t cursor = r.cache_cursor;
    int found = -1;
    for (int i = r.ResetCursor(); found < 0 && i != -1 && r.RecordAt(i) != nullptr;
         i = r.NextRecord()) {
        if (r.RecordAt(i)->node == node) {
            found = i;
        }
    }
    r.cache_cursor = cursor;
    return found;
}

/// Builds the index over `regions` (every region for empty) on one thread and on four, from
/// two copies of one partition, and checks both ends against each other and the walk.
template <class Layer, class... Args>
void ExpectIndexesAgree(const std::string& name, const std::vector<int>& regions,
                        const Args&... args)
{
    SCOPED_TRACE(name);
    tessel::test::ScratchFolder folder("diffusion_index");
    Layer one(args...);
    Layer four(args...);
    mcmcDiffusion index_one;
    mcmcDiffusion index_four;
    index_one.Bind(&one.layer, &one.features.color_raster, &one.space);
    index_four.Bind(&four.layer, &four.features.color_raster, &four.space);
    LinkList<int> list = tessel::test::RegionList(regions);
    LinkList<int>* listed = regions.empty() ? nullptr : &list;
    {
        tessel::test::PoolThreads threads(1);
        index_one.BuildNodeIndex(listed);
    }
    {
        tessel::test::PoolThreads threads(4);
        index_four.BuildNodeIndex(listed);
    }
    mcmcLayerRegion& a = *one.layer.partition;
    mcmcLayerRegion& b = *four.layer.partition;
    // The caches with the walks' turns and cursors, records and positions by their bits.
    ASSERT_TRUE(tessel::test::PartitionBytes(a, folder) == tessel::test::PartitionBytes(b, folder));
    std::vector<bool> indexed(static_cast<std::size_t>(a.region_capacity), regions.empty());
    for (const int id : regions) {
        if (id >= 0 && id < a.region_capacity) {
            indexed[static_cast<std::size_t>(id)] = true;
        }
    }
    int answered = 0;
    for (int id = 0; id < a.region_capacity; ++id) {
        mcmcRegion& ra = *a.Region(id);
        mcmcRegion& rb = *b.Region(id);
        ASSERT_EQ(ra.cache_cursor, rb.cache_cursor) << "region " << id;
        ASSERT_EQ(ra.CachedRecordCount(), rb.CachedRecordCount()) << "region " << id;
        if (!ra.Valid()) {
            continue;
        }
        // Its own nodes, a neighbour's (the next valid region's) and no node at all.
        std::vector<int> nodes = {-1, a.node_capacity};
        for (int i = 0; i < ra.CachedRecordCount(); ++i) {
            nodes.push_back(ra.NodeAt(i));
        }
        for (int other = id + 1; other < a.region_capacity; ++other) {
            if (a.Region(other)->Valid()) {
                for (int i = 0; i < a.Region(other)->CachedRecordCount(); ++i) {
                    nodes.push_back(a.Region(other)->NodeAt(i));
                }
                break;
            }
        }
        for (const int node : nodes) {
            const int expected =
                indexed[static_cast<std::size_t>(id)] ? WalkedIndexOf(ra, node) : -1;
            ASSERT_EQ(index_one.Lookup(id, node), expected) << "region " << id << " node " << node;
            ASSERT_EQ(index_four.Lookup(id, node), expected) << "region " << id << " node " << node;
            answered += expected >= 0 ? 1 : 0;
        }
    }
    EXPECT_GT(answered, 0);
}

/// Every lookup of a region at a node of any region's cache answers as the walk of the
/// region's cache does, for the regions indexed last (every region for empty), -1 for the rest.
void ExpectAnswersOfTheWalk(const mcmcDiffusion& index, mcmcLayerRegion& p,
                            const std::vector<int>& regions)
{
    std::vector<bool> indexed(static_cast<std::size_t>(p.region_capacity), regions.empty());
    for (const int id : regions) {
        if (id >= 0 && id < p.region_capacity) {
            indexed[static_cast<std::size_t>(id)] = true;
        }
    }
    // The regions whose caches hold each node, so that a node's every region is asked about
    // it, the later ones in index order through the chain past the first entry.
    std::vector<std::vector<int>> holders(static_cast<std::size_t>(p.node_capacity));
    for (int id = 0; id < p.region_capacity; ++id) {
        mcmcRegion& r = *p.Region(id);
        for (int i = 0; r.Valid() && i < r.CachedRecordCount(); ++i) {
            const int node = r.NodeAt(i);
            if (node >= 0 && node < p.node_capacity &&
                (holders[static_cast<std::size_t>(node)].empty() ||
                 holders[static_cast<std::size_t>(node)].back() != id)) {
                holders[static_cast<std::size_t>(node)].push_back(id);
            }
        }
    }
    int answered = 0;
    for (int node = 0; node < p.node_capacity; ++node) {
        for (const int id : holders[static_cast<std::size_t>(node)]) {
            const int expected =
                indexed[static_cast<std::size_t>(id)] ? WalkedIndexOf(*p.Region(id), node) : -1;
            ASSERT_EQ(index.Lookup(id, node), expected) << "region " << id << " node " << node;
            answered += expected >= 0 ? 1 : 0;
        }
    }
    EXPECT_GT(answered, 0);
}

}  // namespace

TEST(mcmcDiffusionIndex, FourThreadsIndexTheCoffeeBlocksAsOneDoes)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    using Blocks = tessel::test::CoffeeBlocks;
    ExpectIndexesAgree<Blocks>("every region", {}, full, full.rows, full.cols, 15, 20);
    // Listed ones in list order: one twice, one out of the pool and one not in use.
    ExpectIndexesAgree<Blocks>("listed regions", {42, 7, 299, 42, -3, 100000, 0, 150, 8}, full,
                               full.rows, full.cols, 15, 20);
}

TEST(mcmcDiffusionIndex, FourThreadsIndexRandomCellsWithHolesAsOneDoes)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    int holes = 0;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        {
            RandomCells probe(full, seed);
            mcmcLayerRegion& p = *probe.layer.partition;
            for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
                holes += p.Region(id)->num_holes;
            }
        }
        ExpectIndexesAgree<RandomCells>("seed " + std::to_string(seed), {}, full, seed);
        ExpectIndexesAgree<RandomCells>("seed " + std::to_string(seed) + " listed", {3, 1, 3, 9},
                                        full, seed);
    }
    EXPECT_GT(holes, 0);
}

TEST(mcmcDiffusionIndex, OneWorkerRenewingItsIndexAnswersAsTheWalkOnAnyThreadCount)
{
    // One worker renews its index over every region and over lists in turn, as the passes do:
    // each renewal answers for its own regions only, whatever the renewals before left, and
    // on 2 to 8 threads the 300 blocks' chains are linked in parts.
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    const std::vector<std::vector<int>> renewals = {
        {}, {42, 7, 299, 42, 0, 150, 8}, {}, {3}, {299, 298, 279}, {}};
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        tessel::test::CoffeeBlocks blocks(full, full.rows, full.cols, 15, 20);
        mcmcDiffusion index;
        index.Bind(&blocks.layer, &blocks.features.color_raster, &blocks.space);
        for (std::size_t k = 0; k < renewals.size(); ++k) {
            SCOPED_TRACE("renewal " + std::to_string(k));
            LinkList<int> list = tessel::test::RegionList(renewals[k]);
            {
                tessel::test::PoolThreads pool(threads);
                index.BuildNodeIndex(renewals[k].empty() ? nullptr : &list);
            }
            ExpectAnswersOfTheWalk(index, *blocks.layer.partition, renewals[k]);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

namespace {

/// `passes` passes over the listed regions (every region for null), region by region.
void DiffuseRegions(mcmcDiffusion& worker, mcmcLayerRegion& p, const LinkList<int>* regions,
                    int passes)
{
    for (int pass = 0; pass < passes; ++pass) {
        if (regions == nullptr) {
            for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
                worker.DiffuseRegion(id);
                worker.CommitRegionNodes(id);
            }
            continue;
        }
        for (const LinkNode<int>* n = regions->head; n != nullptr; n = n->next) {
            worker.DiffuseRegion(n->value);
            worker.CommitRegionNodes(n->value);
        }
    }
}

std::uint64_t Bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

/// The caches, walk states and node cursors of two partitions and the answers of their
/// indexes, field by field: the file image leaves the caches out.
void ExpectSameCaches(const mcmcDiffusion& index_a, mcmcLayerRegion& a,
                      const mcmcDiffusion& index_b, mcmcLayerRegion& b,
                      const tessel::test::ScratchFolder& folder)
{
    ASSERT_TRUE(tessel::test::PartitionBytes(a, folder) == tessel::test::PartitionBytes(b, folder));
    ASSERT_EQ(tessel::test::WalkCursors(a), tessel::test::WalkCursors(b));
    for (int id = 0; id < a.region_capacity; ++id) {
        mcmcRegion& x = *a.Region(id);
        mcmcRegion& y = *b.Region(id);
        ASSERT_TRUE(x.walk_vertex == y.walk_vertex && x.walk_segment == y.walk_segment &&
                    x.walk_node == y.walk_node && x.walk_first_node == y.walk_first_node &&
                    x.walk_forward == y.walk_forward && x.orientation == y.orientation &&
                    x.holes_cursor == y.holes_cursor && x.node_count == y.node_count &&
                    x.cache_cursor == y.cache_cursor && Bits(x.area) == Bits(y.area) &&
                    x.node_cache.size() == y.node_cache.size() &&
                    x.ppcontour_nodes_holes.size() == y.ppcontour_nodes_holes.size())
            << "region " << id;
        for (std::size_t h = 0; h < x.ppcontour_nodes_holes.size(); ++h) {
            ASSERT_EQ(static_cast<const mcmcRegion*>(x.ppcontour_nodes_holes[h])->id,
                      static_cast<const mcmcRegion*>(y.ppcontour_nodes_holes[h])->id)
                << "region " << id << " hole " << h;
        }
        for (std::size_t i = 0; i < x.node_cache.size(); ++i) {
            const mcmcBoundaryRecord& u = x.node_cache[i];
            const mcmcBoundaryRecord& v = y.node_cache[i];
            bool same = u.node == v.node && u.vertex == v.vertex && u.segment == v.segment;
            for (int k = 0; k < 3; ++k) {
                same = same && Bits(u.points[k].x) == Bits(v.points[k].x) &&
                       Bits(u.points[k].y) == Bits(v.points[k].y);
            }
            ASSERT_TRUE(same) << "region " << id << " record " << i;
            ASSERT_EQ(index_a.Lookup(id, u.node), index_b.Lookup(id, u.node))
                << "region " << id << " record " << i;
        }
    }
}

/// Two copies of a layer, through the passes a run makes over every region and then over the
/// listed ones, one renewing its index as the passes do, the other rebuilding it, both held to
/// each other at every renewal and at the end.
template <class Layer, class... Args>
void ExpectRenewalsAsRebuilds(const std::vector<int>& listed, int threads,
                              const tessel::test::ScratchFolder& folder, const Args&... args)
{
    // The cluster space draws from the shared generator.
    SeedRandom(11);
    Layer renewed(args...);
    SeedRandom(11);
    Layer rebuilt(args...);
    mcmcLayerRegion& a = *renewed.layer.partition;
    mcmcLayerRegion& b = *rebuilt.layer.partition;
    mcmcDiffusion worker_a;
    mcmcDiffusion worker_b;
    worker_a.Bind(&renewed.layer, &renewed.features.color_raster, &renewed.space);
    worker_b.Bind(&rebuilt.layer, &rebuilt.features.color_raster, &rebuilt.space);
    const LinkList<int> list = tessel::test::RegionList(listed);
    const tessel::test::PoolThreads pool(threads);
    for (auto [worker, p] : {std::pair{&worker_a, &a}, std::pair{&worker_b, &b}}) {
        worker->SmoothBoundPartition(true);
        worker->BuildNodeIndex(nullptr);
        DiffuseRegions(*worker, *p, nullptr, mcmcDiffusion::kPassesOverAll);
    }
    for (int renewal = 0; renewal < 3; ++renewal) {
        SCOPED_TRACE("renewal " + std::to_string(renewal));
        worker_a.SmoothBoundPartition(false);
        if (renewal == 0) {
            worker_a.BuildNodeIndex(nullptr);
        } else {
            worker_a.RenewNodeIndex(list);
        }
        worker_b.SmoothBoundPartition(false);
        worker_b.BuildNodeIndex(nullptr);
        ExpectSameCaches(worker_a, a, worker_b, b, folder);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        DiffuseRegions(worker_a, a, &list, 7);
        DiffuseRegions(worker_b, b, &list, 7);
    }
    ExpectSameCaches(worker_a, a, worker_b, b, folder);
}

}  // namespace

TEST(mcmcDiffusionIndex, ARenewalAfterPassesOverListedRegionsLeavesWhatARebuildOfAllLeaves)
{
    // The caches a renewal keeps (of regions that neither the passes since nor the smoothing
    // moved a node of) and those it rebuilds leave what rebuilding every cache leaves, on one
    // thread and on many: 48 blocks of a crop, and cells with holes; a region listed twice.
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_index_renewal");
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ExpectRenewalsAsRebuilds<tessel::test::CoffeeBlocks>({9, 10, 27}, threads, folder, full,
                                                             120, 160, 6, 8);
        // The 300 blocks of the whole photograph: there the smoothing at a renewal changes
        // chains far from the listed regions.
        ExpectRenewalsAsRebuilds<tessel::test::CoffeeBlocks>({21, 22, 42, 150}, threads, folder,
                                                             full, full.rows, full.cols, 15, 20);
        for (const unsigned seed : {1U, 3U, 5U}) {
            SCOPED_TRACE("cells " + std::to_string(seed));
            ExpectRenewalsAsRebuilds<RandomCells>({1, 3, 3}, threads, folder, full, seed);
        }
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(mcmcDiffusionIndex, ARenewalMakesAgainInTurnTheKeptCachesWhoseWalksWentInPlace)
{
    // An island's walk (a single closed segment) is never planned, so a renewal cannot set its
    // cursors again from a noted walk: it keeps such caches by making them again in their turn,
    // among kept caches whose cursors it sets and renewed ones, and leaves what rebuilding every
    // cache leaves. Islands, one inside another, in blocks away from the listed ones, and one
    // in a listed block.
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_index_islands");
    using Patch = tessel::test::CoffeeBlocks::Patch;
    const std::vector<Patch> islands = {{4, 4, 8, 9},    {6, 6, 3, 4},   {24, 66, 6, 7},
                                        {83, 125, 7, 6}, {104, 5, 5, 8}, {43, 45, 6, 6},
                                        {25, 25, 5, 5}};
    const std::vector<int> listed = {9, 10, 27};
    {
        // The islands the renewal keeps: neither listed nor next to a listed region.
        tessel::test::CoffeeBlocks probe(full, 120, 160, 6, 8, islands);
        mcmcLayerRegion& p = *probe.layer.partition;
        int kept_islands = 0;
        for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
            mcmcRegion& r = *p.Region(id);
            const mcmcContourSegment* s = p.Segment(r.start_segment);
            const bool away = std::none_of(listed.begin(), listed.end(),
                                           [&r](int l) { return l == r.id || r.IsNeighbour(l); });
            kept_islands += s != nullptr && s->IsClosed() && away ? 1 : 0;
        }
        ASSERT_GE(kept_islands, 4);
    }
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ExpectRenewalsAsRebuilds<tessel::test::CoffeeBlocks>(listed, threads, folder, full, 120,
                                                             160, 6, 8, islands);
        if (HasFatalFailure()) {
            return;
        }
    }
}

namespace {

/// Every region's lookups at the nodes of the next region in use, most of them not its own,
/// and at no node, answer as the walk of its cache does: a chain must end where its node's
/// entries do.
void ExpectForeignLookupsAsTheWalk(const mcmcDiffusion& index, mcmcLayerRegion& p)
{
    std::vector<int> ids;
    for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
        ids.push_back(id);
    }
    int missed = 0;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        mcmcRegion& r = *p.Region(ids[k]);
        const mcmcRegion& other = *p.Region(ids[(k + 1) % ids.size()]);
        std::vector<int> nodes = {-1};
        for (int i = 0; i < other.CachedRecordCount(); ++i) {
            nodes.push_back(other.NodeAt(i));
        }
        for (const int node : nodes) {
            const int expected = WalkedIndexOf(r, node);
            ASSERT_EQ(index.Lookup(ids[k], node), expected)
                << "region " << ids[k] << " node " << node;
            missed += expected < 0 ? 1 : 0;
        }
    }
    EXPECT_GT(missed, 0);
}

/// A run's passes over every region and then over the listed ones on `threads` threads, the
/// index renewed as the passes renew it and held after each renewal to the walk of every
/// region's cache at every node the caches hold, and at a neighbour's nodes. The entries the
/// renewals took as they were.
template <class Layer, class... Args>
int ExpectRenewedIndexesAnswerAsTheWalk(const std::vector<int>& listed, int threads,
                                        const Args&... args)
{
    SeedRandom(11);
    Layer layer(args...);
    mcmcLayerRegion& p = *layer.layer.partition;
    mcmcDiffusion worker;
    worker.Bind(&layer.layer, &layer.features.color_raster, &layer.space);
    const LinkList<int> list = tessel::test::RegionList(listed);
    const tessel::test::PoolThreads pool(threads);
    worker.SmoothBoundPartition(true);
    worker.BuildNodeIndex(nullptr);
    DiffuseRegions(worker, p, nullptr, mcmcDiffusion::kPassesOverAll);
    int taken = 0;
    for (int renewal = 0; renewal < 3; ++renewal) {
        SCOPED_TRACE("renewal " + std::to_string(renewal));
        worker.SmoothBoundPartition(false);
        if (renewal == 0) {
            worker.BuildNodeIndex(nullptr);
            EXPECT_EQ(worker.IndexEntriesTaken(), 0);
        } else {
            worker.RenewNodeIndex(list);
            taken += worker.IndexEntriesTaken();
        }
        ExpectAnswersOfTheWalk(worker, p, {});
        ExpectForeignLookupsAsTheWalk(worker, p);
        if (::testing::Test::HasFatalFailure()) {
            return taken;
        }
        DiffuseRegions(worker, p, &list, 7);
    }
    return taken;
}

}  // namespace

TEST(mcmcDiffusionIndex, ARenewalTakesTheEntriesOfUntouchedCachesAndAnswersAsTheWalk)
{
    // A renewal takes from the index before the entries of the caches it left as they were,
    // moved along where the counts before them changed; every lookup still answers as the
    // walk of the caches does, on one thread and on many. The 300 blocks, whose smoothing
    // changes counts far from the listed regions, with few or many listed, 48 blocks of a
    // crop, and cells with holes (whose entries are walked again) with a region listed twice.
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    using Blocks = tessel::test::CoffeeBlocks;
    // The blocks of the upper half listed: enough records are walked again that the pool's
    // threads share the renewal's walks and the index, the lower half's entries taken.
    std::vector<int> half;
    {
        Blocks probe(full, full.rows, full.cols, 15, 20);
        mcmcLayerRegion& p = *probe.layer.partition;
        for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
            const mcmcContourSegment* s = p.Segment(p.Region(id)->start_segment);
            const mcmcNode* n = s != nullptr ? p.Node(s->first_node) : nullptr;
            if (n != nullptr && n->row < full.rows / 2) {
                half.push_back(id);
            }
        }
        ASSERT_GT(half.size(), 100U);
    }
    struct Case {
        std::string name;
        std::function<int(int)> run;
    };
    const std::vector<Case> cases = {
        {"300 blocks",
         [&](int threads) {
             return ExpectRenewedIndexesAnswerAsTheWalk<Blocks>({21, 22, 42, 150}, threads, full,
                                                                full.rows, full.cols, 15, 20);
         }},
        {"300 blocks, half listed",
         [&](int threads) {
             return ExpectRenewedIndexesAnswerAsTheWalk<Blocks>(half, threads, full, full.rows,
                                                                full.cols, 15, 20);
         }},
        {"48 blocks",
         [&](int threads) {
             return ExpectRenewedIndexesAnswerAsTheWalk<Blocks>({9, 10, 27}, threads, full, 120,
                                                                160, 6, 8);
         }},
        {"cells 1",
         [&](int threads) {
             return ExpectRenewedIndexesAnswerAsTheWalk<RandomCells>({1, 3, 3}, threads, full, 1U);
         }},
        {"cells 3",
         [&](int threads) {
             return ExpectRenewedIndexesAnswerAsTheWalk<RandomCells>({1, 3, 3}, threads, full, 3U);
         }},
    };
    for (const Case& c : cases) {
        for (const int threads : {1, 2, 4, 8}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
            EXPECT_GT(c.run(threads), 0);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST(mcmcDiffusionIndex, AListedBuildThatThrowsHalfwayLeavesTheNextRenewalTrustingNoWalk)
{
    // A build of the listed caches that meets a broken chain has made some of them again
    // before it throws: the walks noted before no longer tell how those were built, so the
    // renewal after it, the chain mended, takes no entry as it was and answers as the walk.
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    for (const int threads : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        SeedRandom(11);
        tessel::test::CoffeeBlocks layer(full, 120, 160, 6, 8);
        mcmcLayerRegion& p = *layer.layer.partition;
        mcmcDiffusion worker;
        worker.Bind(&layer.layer, &layer.features.color_raster, &layer.space);
        const tessel::test::PoolThreads pool(threads);
        const std::vector<int> listed = {9, 10, 27};
        LinkList<int> list = tessel::test::RegionList(listed);
        worker.SmoothBoundPartition(true);
        worker.BuildNodeIndex(nullptr);
        // A chain of the last listed region, none of the others': they are made again first.
        int broken = -1;
        for (int s = p.FirstSegment(); s != -1 && broken < 0; s = p.NextSegment()) {
            const mcmcContourSegment& seg = *p.Segment(s);
            const bool last = seg.left == listed.back() || seg.right == listed.back();
            const bool others =
                seg.left == 9 || seg.right == 9 || seg.left == 10 || seg.right == 10;
            if (last && !others && seg.second_node != seg.last_node) {
                broken = s;
            }
        }
        ASSERT_GE(broken, 0);
        mcmcNode& inner = *p.Node(p.Segment(broken)->second_node);
        const std::pair<int, int> links{inner.next, inner.prev};
        inner.next = p.node_capacity + 7;
        inner.prev = p.node_capacity + 7;
        EXPECT_THROW(worker.BuildNodeIndex(&list), XPT_OutOfBound);
        inner.next = links.first;
        inner.prev = links.second;
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {}
        worker.SmoothBoundPartition(false);
        worker.RenewNodeIndex(list);
        EXPECT_EQ(worker.IndexEntriesTaken(), 0);
        ExpectAnswersOfTheWalk(worker, p, {});
        if (HasFatalFailure()) {
            return;
        }
    }
}
