// The partition's work shared among the threads of the pool ends as the work of one thread
// does, field for field, whatever the count of threads.
#include "numeric/Matrix.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "tests/support/LayerFileImage.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/ScratchFolder.h"

#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

/// Labels 1..300 in a 15 x 20 grid of blocks over an image of coffee.bmp's size.
Matrix<int> CoffeeGrid()
{
    constexpr int kRows = 321;
    constexpr int kCols = 481;
    Matrix<int> labels(kRows, kCols);
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            labels.Data(r, c) = 1 + 20 * (r * 15 / kRows) + c * 20 / kCols;
        }
    }
    return labels;
}

/// The cells of random seeds (nearest wins) with a few rectangles inside, some of them holes
/// of a cell, some touching cell borders or the image border.
Matrix<int> RandomCells(unsigned seed, int& labels)
{
    std::mt19937 gen(seed);
    const int rows = 20 + static_cast<int>(gen() % 30);
    const int cols = 20 + static_cast<int>(gen() % 40);
    const int seeds = 3 + static_cast<int>(gen() % 12);
    std::vector<std::pair<int, int>> at;
    for (int k = 0; k < seeds; ++k) {
        at.emplace_back(static_cast<int>(gen() % static_cast<unsigned>(rows)),
                        static_cast<int>(gen() % static_cast<unsigned>(cols)));
    }
    Matrix<int> map = tessel::testing::NearestSeedCells(at, rows, cols);
    labels = seeds;
    for (int k = 0; k < 4; ++k) {
        const int r0 = static_cast<int>(gen() % static_cast<unsigned>(rows - 4));
        const int c0 = static_cast<int>(gen() % static_cast<unsigned>(cols - 4));
        const int h = 2 + static_cast<int>(gen() % 4);
        const int w = 2 + static_cast<int>(gen() % 4);
        ++labels;
        for (int r = r0; r < r0 + h; ++r) {
            for (int c = c0; c < c0 + w; ++c) {
                map.Data(r, c) = labels;
            }
        }
    }
    return map;
}

/// Random edits between rebuilds: some segments turned over, inner nodes nudged.
void Disturb(mcmcLayerRegion& p, std::mt19937& gen)
{
    for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
        mcmcContourSegment& seg = *p.Segment(s);
        if (gen() % 4 == 0) {
            seg.Reverse();
        }
        for (int n = seg.FirstNode(); n != -1; n = seg.NextNode()) {
            if (n != seg.first_node && n != seg.last_node && gen() % 3 == 0) {
                p.Node(n)->row += (static_cast<int>(gen() % 7) - 3) * 0.1;
                p.Node(n)->col += (static_cast<int>(gen() % 7) - 3) * 0.1;
            }
        }
    }
}

/// The whole partition, its file image and what the file leaves out: node cursors, walk
/// states and node caches (areas by their bits).
void ExpectSamePartitions(const mcmcLayerRegion& a, const mcmcLayerRegion& b,
                          const tessel::test::ScratchFolder& folder)
{
    ASSERT_EQ(tessel::test::LayerFileImage(a, folder), tessel::test::LayerFileImage(b, folder));
    ASSERT_EQ(a.segment_capacity, b.segment_capacity);
    for (int s = 0; s < a.segment_capacity; ++s) {
        ASSERT_EQ(a.Segment(s)->node_cursor, b.Segment(s)->node_cursor) << "segment " << s;
    }
    ASSERT_TRUE(a.free_node == b.free_node && a.num_nodes == b.num_nodes);
    for (int n = 0; n < a.node_capacity; ++n) {
        const mcmcNode& x = *a.Node(n);
        const mcmcNode& y = *b.Node(n);
        ASSERT_TRUE(x.next == y.next && x.prev == y.prev && x.free_link == y.free_link &&
                    std::bit_cast<std::uint64_t>(x.row) == std::bit_cast<std::uint64_t>(y.row) &&
                    std::bit_cast<std::uint64_t>(x.col) == std::bit_cast<std::uint64_t>(y.col))
            << "node " << n;
    }
    for (int id = 0; id < a.region_capacity; ++id) {
        const mcmcRegion& x = *a.Region(id);
        const mcmcRegion& y = *b.Region(id);
        ASSERT_TRUE(x.walk_vertex == y.walk_vertex && x.walk_segment == y.walk_segment &&
                    x.walk_node == y.walk_node && x.walk_first_node == y.walk_first_node &&
                    x.walk_forward == y.walk_forward && x.orientation == y.orientation &&
                    x.holes_cursor == y.holes_cursor && x.node_count == y.node_count &&
                    std::bit_cast<std::uint64_t>(x.area) == std::bit_cast<std::uint64_t>(y.area) &&
                    x.node_cache.size() == y.node_cache.size() &&
                    x.ppcontour_nodes_holes.size() == y.ppcontour_nodes_holes.size())
            << "region " << id;
        // The segment the last node walk stood on is copied into backups and read by fills.
        ASSERT_EQ(const_cast<mcmcRegion&>(x).NodeWalkSegment(),
                  const_cast<mcmcRegion&>(y).NodeWalkSegment())
            << "region " << id;
        for (std::size_t i = 0; i < x.node_cache.size(); ++i) {
            const mcmcBoundaryRecord& u = x.node_cache[i];
            const mcmcBoundaryRecord& v = y.node_cache[i];
            ASSERT_TRUE(u.node == v.node && u.vertex == v.vertex && u.segment == v.segment)
                << "region " << id << " record " << i;
        }
        for (std::size_t h = 0; h < x.ppcontour_nodes_holes.size(); ++h) {
            const auto* hx = static_cast<const mcmcRegion*>(x.ppcontour_nodes_holes[h]);
            const auto* hy = static_cast<const mcmcRegion*>(y.ppcontour_nodes_holes[h]);
            ASSERT_EQ(hx == nullptr ? -1 : hx->id, hy == nullptr ? -1 : hy->id);
        }
    }
}

/// The ids of every other region, a column as the diffusion passes them.
Matrix<int> EveryOtherRegion(mcmcLayerRegion& p)
{
    std::vector<int> ids;
    bool take = true;
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        if (take) {
            ids.push_back(id);
        }
        take = !take;
    }
    Matrix<int> column(static_cast<int>(ids.size()), 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        column.data[i] = ids[i];
    }
    return column;
}

/// The caches rebuilt the old way: BuildNodeCache in place on each region in the rebuild's
/// order (every region in list order, or each listed valid region followed by its holes).
void BuildCachesInPlace(mcmcLayerRegion& p, const Matrix<int>* ids)
{
    if (ids == nullptr) {
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
            p.Region(id)->BuildNodeCache();
        }
        return;
    }
    for (int k = 0; k < ids->rows * ids->cols; ++k) {
        mcmcRegion* r = p.Region(ids->data[k]);
        if (r == nullptr || !r->Valid()) {
            continue;
        }
        r->BuildNodeCache();
        for (int i = 0; i < r->num_holes; ++i) {
            if (mcmcRegion* hole = p.Region(r->holes[static_cast<std::size_t>(i)])) {
                hole->BuildNodeCache();
            }
        }
    }
}

/// Two partitions built alike and edited alike, the caches of the first rebuilt by
/// `rebuild_first` and of the second by `rebuild_second` (each given its partition and the
/// listed ids, or null for every region), compared after every rebuild: six rounds of every
/// region or every other one, with edits and a smoothing between some. Rounds with no edits in
/// between rebuild as the diffusion does, from what the last rebuild left.
template <class First, class Second>
void ExpectTwinRebuildsAlike(const Matrix<int>& map, int labels, unsigned seed,
                             const tessel::test::ScratchFolder& folder, First rebuild_first,
                             Second rebuild_second)
{
    mcmcLayerRegion first;
    mcmcLayerRegion second;
    first.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
    second.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
    std::mt19937 gen_first(seed);
    std::mt19937 gen_second(seed);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 3 == 1) {
            Disturb(first, gen_first);
            Disturb(second, gen_second);
        }
        if (round == 4) {
            first.SmoothAllSegments();
            second.SmoothAllSegments();
        }
        const bool listed = round % 2 == 1;
        const Matrix<int> ids_first = EveryOtherRegion(first);
        const Matrix<int> ids_second = EveryOtherRegion(second);
        rebuild_first(first, listed ? &ids_first : nullptr);
        rebuild_second(second, listed ? &ids_second : nullptr);
        ExpectSamePartitions(first, second, folder);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

/// The caches rebuilt on `threads` threads.
auto RebuildOn(int threads)
{
    return [threads](mcmcLayerRegion& p, const Matrix<int>* ids) {
        tessel::test::PoolThreads pool(threads);
        p.RebuildContourCaches(ids);
    };
}

/// Caches rebuilt on a single thread and on four end alike.
void ExpectRebuildsAlike(const Matrix<int>& map, int labels, unsigned seed,
                         const tessel::test::ScratchFolder& folder)
{
    ExpectTwinRebuildsAlike(map, labels, seed, folder, RebuildOn(1), RebuildOn(4));
}

/// Caches rebuilt on `threads` threads end as a twin's built in place.
void ExpectRebuildsAsInPlace(const Matrix<int>& map, int labels, unsigned seed, int threads,
                             const tessel::test::ScratchFolder& folder)
{
    ExpectTwinRebuildsAlike(map, labels, seed, folder, BuildCachesInPlace, RebuildOn(threads));
}

}  // namespace

TEST(PartitionThreads, ContourCachesRebuiltOnFourThreadsEndAsOnOne)
{
    tessel::test::ScratchFolder folder("threads_caches");
    {
        SCOPED_TRACE("300 blocks");
        ExpectRebuildsAlike(CoffeeGrid(), 300, 7, folder);
    }
    for (unsigned seed = 1; seed <= 16 && !HasFatalFailure(); ++seed) {
        SCOPED_TRACE("cells of seed " + std::to_string(seed));
        int labels = 0;
        const Matrix<int> map = RandomCells(seed, labels);
        ExpectRebuildsAlike(map, labels, seed, folder);
    }
}

TEST(PartitionThreads, ANodeCachePlanAppliedEndsAsTheBuild)
{
    // Planned on the partition as it stands and applied at once, a plan is taken where the
    // walk turns nothing over (every region of the grid once it has been walked), and is
    // rebuilt where it would; either way the end is the build's.
    tessel::test::ScratchFolder folder("threads_plan");
    for (unsigned seed = 0; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        int labels = 300;
        const Matrix<int> map = seed == 0 ? CoffeeGrid() : RandomCells(seed, labels);
        mcmcLayerRegion built;
        mcmcLayerRegion planned;
        built.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
        planned.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
        std::mt19937 gen_built(seed);
        std::mt19937 gen_planned(seed);
        Disturb(built, gen_built);
        Disturb(planned, gen_planned);
        for (int round = 0; round < 2; ++round) {
            int usable = 0;
            int regions = 0;
            mcmcRegion::NodeCachePlan plan;
            for (int id = built.FirstRegion(); id != -1; id = built.NextRegion()) {
                built.Region(id)->BuildNodeCache();
                planned.Region(id)->PlanNodeCache(plan);
                usable += plan.usable ? 1 : 0;
                ++regions;
                planned.Region(id)->ApplyNodeCachePlan(plan);
            }
            ExpectSamePartitions(built, planned, folder);
            if (HasFatalFailure()) {
                return;
            }
            if (seed == 0 && round == 1) {
                EXPECT_EQ(usable, regions);
            }
        }
    }
}

TEST(PartitionThreads, PlansReadingSegmentsAnEarlierWalkTurnedAreRebuilt)
{
    // In each tile region 1 meets itself at a corner between 2 (with 3) and 4. Its hole marks
    // dropped, the walk of 1 weighs two segments there and turns those with 1 on the left, after
    // the plans of the later regions read them: those plans must be rebuilt, not applied.
    int labels = 0;
    const Matrix<int> map = tessel::testing::PinchedTiles(labels);
    tessel::test::ScratchFolder folder("threads_turned");
    mcmcLayerRegion one;
    mcmcLayerRegion four;
    one.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
    four.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
    for (mcmcLayerRegion* p : {&one, &four}) {
        for (int s = p->FirstSegment(); s != -1; s = p->NextSegment()) {
            p->Segment(s)->enclosing_region = -1;
        }
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (mcmcLayerRegion* p : {&one, &four}) {
            for (int s = p->FirstSegment(); s != -1; s = p->NextSegment()) {
                if ((s + round) % 2 == 0) {
                    p->Segment(s)->Reverse();
                }
            }
        }
        {
            tessel::test::PoolThreads threads(1);
            one.RebuildContourCaches(nullptr);
        }
        {
            tessel::test::PoolThreads threads(4);
            four.RebuildContourCaches(nullptr);
        }
        ExpectSamePartitions(one, four, folder);
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(PartitionThreads, ContourCachesRebuiltOnAnyThreadCountEndAsBuiltInPlace)
{
    // One thread walks region by region by the plans as well, and lists of fewer than eight
    // regions never share out their walks: every path is held to the build in place.
    tessel::test::ScratchFolder folder("threads_in_place");
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ExpectRebuildsAsInPlace(CoffeeGrid(), 300, 7, threads, folder);
        for (unsigned seed = 1; seed <= 8 && !HasFatalFailure(); ++seed) {
            SCOPED_TRACE("cells of seed " + std::to_string(seed));
            int labels = 0;
            const Matrix<int> map = RandomCells(seed, labels);
            ExpectRebuildsAsInPlace(map, labels, seed, threads, folder);
        }
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(PartitionThreads, ARenewalKeepingCachesEndsAsTheBuildInPlace)
{
    // A renewal keeps the marked caches whose walks, noted by the build or renewal before, still
    // read their segments' sides as they did, setting only their cursors again; it makes the
    // others again in their turn: segments turned over since, or by a walk in place earlier in
    // the order, and islands, whose walks are never planned. Between renewals only what the
    // caller may leave changed changes: segments turned over, node cursors moved. Every region
    // kept, or every other one.
    tessel::test::ScratchFolder folder("threads_renewal");
    for (const int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        for (unsigned seed = 0; seed <= 6; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            int labels = 300;
            const Matrix<int> map = seed == 0 ? CoffeeGrid() : RandomCells(seed, labels);
            mcmcLayerRegion renewed;
            mcmcLayerRegion built;
            renewed.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
            built.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
            mcmcLayerRegion::CacheWalks walks;
            {
                tessel::test::PoolThreads pool(threads);
                renewed.RebuildContourCaches(walks);
            }
            BuildCachesInPlace(built, nullptr);
            std::mt19937 gen(seed);
            for (int round = 0; round < 4; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                ExpectSamePartitions(renewed, built, folder);
                if (HasFatalFailure()) {
                    return;
                }
                // Round 2 turns nothing: every kept walk is set again as it was noted.
                for (int s = renewed.FirstSegment(); s != -1; s = renewed.NextSegment()) {
                    const unsigned draw = gen();
                    for (mcmcLayerRegion* p : {&renewed, &built}) {
                        if (round != 2 && draw % 5 == 0) {
                            p->Segment(s)->Reverse();
                        }
                        if (draw % 3 == 0) {
                            p->Segment(s)->node_cursor = -1;
                        }
                    }
                }
                std::vector<std::uint8_t> keep(static_cast<std::size_t>(renewed.region_capacity),
                                               1);
                for (std::size_t id = 0; round % 2 == 1 && id < keep.size(); ++id) {
                    keep[id] = static_cast<std::uint8_t>(id % 2);
                }
                {
                    tessel::test::PoolThreads pool(threads);
                    renewed.RenewContourCaches(keep, walks);
                }
                BuildCachesInPlace(built, nullptr);
            }
            ExpectSamePartitions(renewed, built, folder);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST(PartitionThreads, ARenewalThatThrowsMidWayLeavesWhatTheBuildInPlaceLeaves)
{
    // A broken chain between two renewed regions halfway down the list: the renewal throws at
    // the first of them, as building every cache in place does, and leaves every cache, cursor
    // and walk as that build leaves them: kept caches before it set again or made again (a
    // segment turned over since), renewed ones before it made again (nodes moved since), every
    // cache after it untouched.
    tessel::test::ScratchFolder folder("threads_renewal_throw");
    for (const int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const Matrix<int> map = CoffeeGrid();
        mcmcLayerRegion renewed;
        mcmcLayerRegion built;
        renewed.BuildFromLabelMap(map, 300, -1, nullptr, true, true);
        built.BuildFromLabelMap(map, 300, -1, nullptr, true, true);
        mcmcLayerRegion::CacheWalks walks;
        {
            tessel::test::PoolThreads pool(threads);
            renewed.RebuildContourCaches(walks);
        }
        BuildCachesInPlace(built, nullptr);
        std::vector<int> regions;
        for (int id = renewed.FirstRegion(); id != -1; id = renewed.NextRegion()) {
            regions.push_back(id);
        }
        const int broken_region = regions[regions.size() / 2];
        int broken = -1;
        int turned = 0;
        for (int s = renewed.FirstSegment(); s != -1; s = renewed.NextSegment()) {
            const mcmcContourSegment& seg = *renewed.Segment(s);
            if (broken == -1 && seg.left >= 0 && seg.right >= 0 &&
                (seg.left == broken_region || seg.right == broken_region) &&
                seg.second_node != seg.last_node) {
                broken = s;
            } else if (s % 7 == 0 && turned < 40) {
                ++turned;
                renewed.Segment(s)->Reverse();
                built.Segment(s)->Reverse();
            } else if (seg.left >= 0 && seg.right >= 0 && seg.left % 2 == 0 && seg.right % 2 == 0 &&
                       seg.second_node != seg.last_node) {
                // Between two renewed regions: a renewal going on past the throw would show.
                for (mcmcLayerRegion* p : {&renewed, &built}) {
                    p->Node(seg.second_node)->row += 0.25;
                }
            }
        }
        ASSERT_GE(broken, 0);
        const mcmcContourSegment& b = *renewed.Segment(broken);
        std::vector<std::uint8_t> keep(static_cast<std::size_t>(renewed.region_capacity), 0);
        for (std::size_t id = 0; id < keep.size(); ++id) {
            keep[id] = static_cast<std::uint8_t>(id % 2);
        }
        keep[static_cast<std::size_t>(b.left)] = 0;
        keep[static_cast<std::size_t>(b.right)] = 0;
        // The inner node next to the first leads nowhere either way.
        const int inner = b.second_node;
        const std::pair<int, int> renewed_links{renewed.Node(inner)->next,
                                                renewed.Node(inner)->prev};
        for (mcmcLayerRegion* p : {&renewed, &built}) {
            p->Node(inner)->next = p->node_capacity + 7;
            p->Node(inner)->prev = p->node_capacity + 7;
        }
        {
            tessel::test::PoolThreads pool(threads);
            EXPECT_THROW(renewed.RenewContourCaches(keep, walks), XPT_OutOfBound);
        }
        EXPECT_THROW(BuildCachesInPlace(built, nullptr), XPT_OutOfBound);
        // The build in place stopped its walk of the region list halfway: both walked to its end.
        for (mcmcLayerRegion* p : {&renewed, &built}) {
            for (int id = p->FirstRegion(); id != -1; id = p->NextRegion()) {}
        }
        ExpectSamePartitions(renewed, built, folder);
        if (HasFatalFailure()) {
            return;
        }
        // Mended, every region offered to be kept: the walks the throw left half noted (caches
        // after it never made again since their nodes moved) are not trusted, all are rebuilt.
        for (mcmcLayerRegion* p : {&renewed, &built}) {
            p->Node(inner)->next = renewed_links.first;
            p->Node(inner)->prev = renewed_links.second;
        }
        std::fill(keep.begin(), keep.end(), 1);
        {
            tessel::test::PoolThreads pool(threads);
            renewed.RenewContourCaches(keep, walks);
        }
        BuildCachesInPlace(built, nullptr);
        ExpectSamePartitions(renewed, built, folder);
        if (HasFatalFailure()) {
            return;
        }
    }
}

namespace {

/// A region's cache as its records hold it, positions by their bits.
std::vector<std::uint64_t> CacheImage(const mcmcRegion& r)
{
    std::vector<std::uint64_t> image = {static_cast<std::uint64_t>(r.node_count),
                                        r.ppcontour_nodes_holes.size()};
    for (const mcmcBoundaryRecord& u : r.node_cache) {
        image.push_back(static_cast<std::uint64_t>(static_cast<std::uint32_t>(u.node)));
        image.push_back(static_cast<std::uint64_t>(static_cast<std::uint32_t>(u.vertex)));
        image.push_back(static_cast<std::uint64_t>(static_cast<std::uint32_t>(u.segment)));
        for (const Point2D& q : u.points) {
            image.push_back(std::bit_cast<std::uint64_t>(q.x));
            image.push_back(std::bit_cast<std::uint64_t>(q.y));
        }
    }
    return image;
}

}  // namespace

TEST(PartitionThreads, ARenewalMarksUntouchedOnlyTheKeptCachesItLeftAsTheyWere)
{
    // The node index takes the entries of the caches a renewal marks untouched from the index
    // before, so a mark on a cache made again, or one left over from a renewal before, would
    // index records that are no longer there. Rounds keep every region or every other one, in
    // turn the even and the odd, with segments turned over between most of them; a renewal
    // that rebuilds every cache marks none.
    for (const int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        for (unsigned seed = 0; seed <= 3; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            int labels = 300;
            const Matrix<int> map = seed == 0 ? CoffeeGrid() : RandomCells(seed, labels);
            mcmcLayerRegion p;
            p.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
            mcmcLayerRegion::CacheWalks walks;
            const tessel::test::PoolThreads pool(threads);
            p.RebuildContourCaches(walks);
            std::mt19937 gen(seed);
            // Filled with marks, as a renewal before could have left them.
            std::vector<std::uint8_t> untouched(static_cast<std::size_t>(p.region_capacity), 1);
            int marked = 0;
            int kept_made_again = 0;
            for (int round = 0; round < 5; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
                    if (round != 2 && gen() % 5 == 0) {
                        p.Segment(s)->Reverse();
                    }
                }
                std::vector<std::uint8_t> keep(static_cast<std::size_t>(p.region_capacity), 1);
                for (std::size_t id = 0; round % 2 == 1 && id < keep.size(); ++id) {
                    keep[id] =
                        static_cast<std::uint8_t>((id + static_cast<std::size_t>(round / 2)) % 2);
                }
                std::vector<std::vector<std::uint64_t>> before;
                for (int id = 0; id < p.region_capacity; ++id) {
                    before.push_back(CacheImage(*p.Region(id)));
                }
                // The last round's walks count as noted on another partition.
                if (round == 4) {
                    walks.partition = nullptr;
                }
                p.RenewContourCaches(keep, walks, &untouched);
                ASSERT_EQ(untouched.size(), static_cast<std::size_t>(p.region_capacity));
                for (int id = 0; id < p.region_capacity; ++id) {
                    const auto at = static_cast<std::size_t>(id);
                    if (untouched[at] == 0) {
                        kept_made_again +=
                            round < 4 && keep[at] != 0 && p.Region(id)->Valid() ? 1 : 0;
                        continue;
                    }
                    ++marked;
                    ASSERT_NE(round, 4) << "region " << id;
                    ASSERT_NE(keep[at], 0) << "region " << id;
                    ASSERT_EQ(CacheImage(*p.Region(id)), before[at]) << "region " << id;
                }
            }
            EXPECT_GT(marked, 0);
            EXPECT_GT(kept_made_again, 0);
        }
    }
}
