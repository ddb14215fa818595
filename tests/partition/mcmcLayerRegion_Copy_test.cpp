/*
 * Holds the partition's own assignment and ResetPools to plain versions that go over every slot of
 * every pool. History drives three partitions through random steps drawn from a seed; run twice
 * with the same seed, once in each mode, it must give the same byte images. A second test uses
 * four fixed edits that touch a region slot through a stored id alone. Both compare through Image,
 * which flattens a partition to bytes. The stub model services are installed before the first
 * partition exists and outlive the last one, so that the closing check can expect no live model.
 */
#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"
#include "tests/partition/LabelMaps.h"
#include "tests/partition/StubModel.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/SlotCopy.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

using tessel::testing::CopyEverySlot;
using tessel::testing::StubModelServices;

namespace {

/// ResetPools over every slot.
void ResetEverySlot(mcmcLayerRegion& p)
{
    for (int i = 0; i < p.node_capacity; ++i) {
        // The last slot links to node_capacity, the value at which the callers here stop taking
        // records, so the end of the list needs no marker of its own.
        p.node_pool[i].free_link = i + 1;
    }
    for (int i = 0; i < p.vertex_capacity; ++i) {
        p.vertex_pool[i].ClearList();
        p.vertex_pool[i].next = i + 1;
        p.vertex_pool[i].prev = -1;
    }
    for (int i = 0; i < p.segment_capacity; ++i) {
        // Contents are cleared before the links are written, so the free list stands whatever the
        // clearing leaves in next and prev. The vertex and region loops keep the same order.
        p.segment_pool[i].Reset();
        p.segment_pool[i].next = i + 1;
        p.segment_pool[i].prev = -1;
    }
    for (int i = 0; i < p.region_capacity; ++i) {
        p.region_pool[i].Clear();
        p.region_pool[i].next = i + 1;
        p.region_pool[i].prev = -1;
    }
    p.free_node = p.free_vertex = p.free_segment = 0;
    // Region ids start at 1: slot 0 stays off the free list, while the other three pools hand out
    // 0 first.
    p.free_region = 1;
    p.region_head = p.region_tail = -1;
    p.segment_head = p.segment_tail = -1;
    p.vertex_head = p.vertex_tail = -1;
    p.num_regions = p.num_vertices = p.num_segments = p.num_nodes = 0;
    p.total_energy = 0;
    p.total_likelihood = 0;
}

/// The layer file image, and the boundary costs the file does not hold.
std::vector<std::uint8_t> Image(const mcmcLayerRegion& p, const tessel::test::ScratchFolder& folder)
{
    const std::string path = folder.Path("layer.bin");
    {
        tessel::File f;
        // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that
        // returns a value. The block ends the File's life before the same path is read back.
        EXPECT_TRUE(f.Open(path, tessel::File::Mode::Create));
        EXPECT_TRUE(p.Write(f));
    }
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(tessel::ReadWholeFile(path, bytes));
    // Goes by capacity, not by the region list, so a stale cost left in a free slot shows up as a
    // difference too.
    for (int i = 0; i < p.region_capacity; ++i) {
        const double cost = p.region_pool[i].boundary_cost;
        // The raw bytes of the double make the comparison exact to the bit, where == would let 0.0
        // and -0.0 pass as equal.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&cost);
        bytes.insert(bytes.end(), b, b + sizeof cost);
    }
    return bytes;
}

/// A random history of the current partition, its backup and a third partition: records taken
/// in runs and returned (ids in use, free, never used or outside the pools), records edited,
/// copies either way, resets, exchanges and a file round trip. The images of the current
/// partition and the backup after every few steps, the copies and resets made either by the
/// partition or slot by slot.
std::vector<std::vector<std::uint8_t>> History(unsigned seed, bool every_slot,
                                               const tessel::test::ScratchFolder& folder)
{
    std::mt19937 rng(seed);
    // Both bounds are inclusive. The standard does not fix how the distribution maps its draws, so
    // a seed stands for the same history only under the same standard library.
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
    mcmcLayerRegion current;
    mcmcLayerRegion backup;
    mcmcLayerRegion other;
    current.rows = backup.rows = other.rows = 40;
    current.cols = backup.cols = other.cols = 50;
    // Neither this nor reset draws a random number, so the two modes stay on the same random
    // sequence. Later draws do depend on the pools' state, so one wrong copy can send the rest of
    // a history another way.
    const auto copy = [&](mcmcLayerRegion& dst, const mcmcLayerRegion& src) {
        if (every_slot) {
            CopyEverySlot(dst, src);
        } else {
            dst = src;
        }
    };
    const auto reset = [&](mcmcLayerRegion& p) {
        if (every_slot) {
            ResetEverySlot(p);
        } else {
            p.ResetPools();
        }
    };
    // Ids near the used ones, now and then a fresh one far up or one outside the pool.
    const auto some_id = [&](int used, int capacity) {
        // One draw in twenty gives -2 or -1, one gives the last two slots or the two ids just past
        // them, and the rest stay near the start: with 5 used, 0 to 8.
        const int r = pick(0, 19);
        return r == 0   ? pick(-2, -1)
               : r == 1 ? pick(capacity - 2, capacity + 1)
                        : pick(0, used + 3);
    };
    const auto edit = [&](mcmcLayerRegion& p) {
        switch (pick(0, 11)) {
        case 0:
            // The free-list test ends the run when the pool is full, so NewNode is not asked for a
            // record that is not there. The other three pools are guarded the same way.
            for (int k = pick(1, 300); k > 0 && p.free_node < p.node_capacity; --k) {
                const int n = p.NewNode();
                p.Node(n)->row = pick(0, 40);
                p.Node(n)->col = pick(0, 50) + 0.5;
                // The link is arbitrary and need not form a real chain, since these histories test
                // copying and not geometry.
                p.Node(n)->next = pick(-1, 5);
            }
            break;
        case 1:
            for (int k = pick(1, 20); k > 0 && p.free_vertex < p.vertex_capacity; --k) {
                const int v = p.NewVertex();
                p.Vertex(v)->row = pick(0, 40);
                for (int s = pick(0, 5); s > 0; --s) {
                    p.Vertex(v)->AddSegment(pick(0, 60));
                }
            }
            break;
        case 2:
            for (int k = pick(1, 20); k > 0 && p.free_segment < p.segment_capacity; --k) {
                const int s = p.NewSegment();
                p.Segment(s)->left = pick(-1, 30);
                p.Segment(s)->first_node = pick(0, 100);
                p.Segment(s)->last_node = p.Segment(s)->first_node;
                p.Segment(s)->enclosing_region = pick(-1, 3);
                p.Segment(s)->reserved = pick(0, 2);
            }
            break;
        case 3:
            for (int k = pick(1, 12); k > 0 && p.free_region < p.region_capacity; --k) {
                const int r = p.NewRegion();
                mcmcRegion& region = *p.Region(r);
                region.start_segment = pick(0, 30);
                region.area = pick(1, 900);
                region.boundary_cost = pick(35, 90);
                // Two regions in three get a model, so copies and resets meet slots both with and
                // without one.
                if (pick(0, 2) > 0) {
                    region.model = tessel::ModelServices()->CreateModel(pick(1, 12));
                    region.model->energy = pick(0, 1000);
                }
                for (int n = pick(0, 8); n > 0; --n) {
                    region.AddNeighbour(pick(1, 40));
                }
                region.AddSibling(pick(1, 40));
                region.AddHole(pick(1, 40));
            }
            break;
        case 4:
            p.DeleteNode(some_id(p.num_nodes, p.node_capacity));
            break;
        case 5:
            p.DeleteVertex(some_id(p.num_vertices, p.vertex_capacity));
            break;
        case 6:
            p.DeleteSegment(some_id(p.num_segments, p.segment_capacity), false);
            break;
        case 7:
            for (int k = pick(1, 4); k > 0; --k) {
                p.DeleteRegion(some_id(p.num_regions, p.region_capacity));
            }
            break;
        case 8:
            // The range goes one past the region count and deletions leave gaps, so the id may
            // name no region in use; the edit is then skipped.
            if (mcmcRegion* r = p.Region(pick(1, p.num_regions + 1)); r != nullptr && r->Valid()) {
                if (pick(0, 1) == 0) {
                    r->ClearModel();
                } else {
                    // A model already there is kept and only its energy changes; a new one is made
                    // just where there was none.
                    r->model =
                        r->model != nullptr ? r->model : tessel::ModelServices()->CreateModel(3);
                    r->model->energy = pick(0, 50);
                }
                r->area = pick(0, 400);
                r->boundary_cost = pick(35, 70);
                r->FirstNeighbour();
            }
            break;
        case 9:
            // The results are dropped on purpose: the calls are made to move the walk position,
            // which NextRegion, taking no argument, must find in the partition.
            p.FirstRegion();
            p.NextRegion();
            p.FirstSegment();
            p.total_energy = pick(0, 1 << 20);
            break;
        case 10:
            // A reset follows one draw in four of this case, or one edit in 48, so histories have
            // time to fill the pools between resets.
            if (pick(0, 3) == 0) {
                reset(p);
            }
            break;
        default:
            p.SetScale(pick(1, 9) + 0.25);
            break;
        }
    };

    std::vector<std::vector<std::uint8_t>> images;
    for (int step = 0; step < 60; ++step) {
        const int r = pick(0, 19);
        if (r < 9) {
            edit(current);
        } else if (r < 12) {
            copy(backup, current);
        } else if (r < 14) {
            copy(current, backup);
        } else if (r == 14) {
            edit(backup);
        } else if (r == 15) {
            edit(other);
            edit(other);
        } else if (r == 16) {
            // Exchanges run alike in both modes; only copies and resets have a slot by slot twin.
            current.SwapContents(pick(0, 1) == 0 ? other : backup);
        } else if (r == 17) {
            copy(other, current);
        } else if (r == 18) {
            // Brings back whatever the third partition holds, which may be the result of a failed
            // read.
            copy(current, other);
        } else if (pick(0, 4) == 0) {
            // Drawn only when r is 19, so about one step in a hundred makes the round trip and the
            // other steps with 19 do nothing.
            const std::string path = folder.Path("round_trip.bin");
            {
                tessel::File f;
                EXPECT_TRUE(f.Open(path, tessel::File::Mode::Create));
                EXPECT_TRUE(current.Write(f));
            }
            tessel::File f;
            EXPECT_TRUE(f.Open(path, tessel::File::Mode::Read));
            // A history of stray edits may not pass the consistency check; the fresh
            // partition a failed read leaves is part of the history then.
            other.Read(f);
        }
        // True at steps 19, 39 and 59. Each adds three images, so a history gives nine: image 5,
        // for example, holds the next ids after step 39.
        if (step % 20 == 19) {
            images.push_back(Image(current, folder));
            images.push_back(Image(backup, folder));
            // What the next records taken will be: their ids follow the free lists.
            mcmcLayerRegion probe;
            // The records are taken from a copy, so that looking ahead does not use up ids of the
            // current partition.
            copy(probe, current);
            std::vector<std::uint8_t> next;
            for (int k = 0; k < 3; ++k) {
                // A braced list is evaluated left to right, so the ids come in a fixed order. A
                // pool with nothing left gives -1.
                for (const int id :
                     {probe.free_node < probe.node_capacity ? probe.NewNode() : -1,
                      probe.free_vertex < probe.vertex_capacity ? probe.NewVertex() : -1,
                      probe.free_segment < probe.segment_capacity ? probe.NewSegment() : -1,
                      probe.free_region < probe.region_capacity ? probe.NewRegion() : -1}) {
                    // Low byte first: 600 gives 88 and then 2, and -1 gives 255 twice.
                    next.push_back(static_cast<std::uint8_t>(id));
                    next.push_back(static_cast<std::uint8_t>(id >> 8));
                }
            }
            images.push_back(next);
        }
    }
    return images;
}

}  // namespace

TEST(mcmcLayerRegionCopy, CopiesAndResetsOverUsedSlotsMatchTheSlotBySlotOnesOverRandomHistories)
{
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    tessel::test::ScratchFolder folder("layer_copy");
    for (unsigned seed = 1; seed <= 24; ++seed) {
        const auto fast = History(seed, false, folder);
        const auto plain = History(seed, true, folder);
        // Must be fatal, as the loop below indexes both histories by the size of the first.
        ASSERT_EQ(fast.size(), plain.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            // Finds the first differing byte for the failure message. Where one image is the start
            // of the other, it ends at the shorter one's size.
            std::size_t at = 0;
            while (at < fast[i].size() && at < plain[i].size() && fast[i][at] == plain[i][at]) {
                ++at;
            }
            ASSERT_TRUE(fast[i] == plain[i]) << "seed " << seed << ", image " << i << " at " << at;
        }
    }
    // Every partition was local to a History call and is gone by now, so a model still counted was
    // lost in a copy, a reset or an exchange.
    EXPECT_EQ(services.live, 0);
}

namespace {

Matrix<int> ColumnOfIds(std::initializer_list<int> ids)
{
    Matrix<int> m(static_cast<int>(ids.size()), 1);
    int k = 0;
    for (int id : ids) {
        m.data[k++] = id;
    }
    return m;
}

}  // namespace

TEST(mcmcLayerRegionCopy, EditsThatReachAnUnusedSlotThroughAStoredIdAreCopiedAndReset)
{
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    tessel::test::ScratchFolder folder("layer_copy_far");
    // A region id no record was ever handed out under, as a sibling list may hold one.
    constexpr int kFar = 600;
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below may capture nothing; they can use kFar
        // because it is a constexpr constant read by value.
        void (*edit)(mcmcLayerRegion& p, int a, int b);
    };
    const Case cases[] = {
        {"unlinking groups that name the unused id",
         [](mcmcLayerRegion& p, int a, int) {
             p.UnlinkSiblingGroups(ColumnOfIds({kFar}), ColumnOfIds({a}));
         }},
        {"merging a region with the unused id as sibling, groups linked",
         [](mcmcLayerRegion& p, int a, int b) {
             // The link goes one way: the region names the unused id, but that slot was not given
             // a link back.
             p.Region(b)->AddSibling(kFar);
             p.MergeRegions(a, b, true);
         }},
        {"merging a region with the unused id as sibling, groups kept apart",
         [](mcmcLayerRegion& p, int a, int b) {
             p.Region(b)->AddSibling(kFar);
             p.MergeRegions(a, b, false);
         }},
        {"rebuilding the contour caches of a region with the unused id as hole",
         [](mcmcLayerRegion& p, int a, int) {
             p.Region(a)->AddHole(kFar);
             // A named matrix is needed because the call takes its address.
             const Matrix<int> ids = ColumnOfIds({a});
             p.RebuildContourCaches(&ids);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mcmcLayerRegion p;
        Matrix<int> ids;
        p.BuildFromLabelMap(tessel::testing::MapOf({"1122", "1122", "1122"}), 0, -1, &ids, true,
                            true);
        // Fatal, since the edit reads both ids.
        ASSERT_EQ(ids.rows, 2);
        c.edit(p, ids.data[0], ids.data[1]);

        mcmcLayerRegion copied;
        // Assigned in a statement of its own: an initializer would call the copy constructor
        // instead of the assignment under test.
        copied = p;
        mcmcLayerRegion plain;
        CopyEverySlot(plain, p);
        EXPECT_TRUE(Image(copied, folder) == Image(plain, folder)) << "copy";

        mcmcLayerRegion reset;
        // Taken before p is reset, so both resets start from the same edited contents, the slot of
        // the unused id included.
        CopyEverySlot(reset, p);
        p.ResetPools();
        ResetEverySlot(reset);
        EXPECT_TRUE(Image(p, folder) == Image(reset, folder)) << "reset";
    }
    EXPECT_EQ(services.live, 0);
}
