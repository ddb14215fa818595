/*
 * Checks PartitionSave by comparing what it leaves with what slower or simpler ways of saving
 * leave. The tests save a small fixed partition into a backup, edit it and put it back, then
 * compare record bytes, model energies and the next value of the shared generator. That value is
 * part of the result because making models takes draws, so where it is compared the generator is
 * seeded after the worlds are built and read before the outcome is gathered. The last test plays
 * the same random edits twice, once through PartitionSave and once with copies of every slot, and
 * expects equal images.
 */
#include "engine/PartitionSave.h"
#include "models/mcmcModelDelta.h"
#include "tests/engine/SplitMergeFixtures.h"
#include "tests/support/SlotCopy.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using tessel::test::PartitionBytes;
using tessel::test::SplitWorld;

namespace {

// The first term gives a block one of four levels 60 apart and the second adds 0 to 4 of texture
// within it. At r = 8, c = 16 the block term is (1 + 4) % 4 = 1 and the texture 104 % 5 = 4, so
// the grey is 30 + 60 + 4 = 94.
double Grey(int r, int c)
{
    return 30.0 + 60.0 * ((r / 8 + 2 * (c / 8)) % 4) + (r * 7 + c * 3) % 5;
}

/// Three by three blocks of 8 x 8 pixels whose edge maps cut every block at each scale.
SplitWorld Blocks()
{
    // The world is 24 x 24 pixels. The first map numbers cells of 4 x 4 pixels, six to a row: r =
    // 9, c = 13 gives 2 * 6 + 3 = 15.
    return SplitWorld(3, 3, 8, 8, Grey,
                      {[](int r, int c) { return (r / 4) * 6 + c / 4; },
                       [](int, int c) { return c / 4; }, [](int r, int) { return r / 8; }});
}

/// What an undo or a restore leaves: both partitions' records and models, each region's
/// model energies at a few pixels, and the generator's next value.
struct Outcome {
    std::vector<std::uint8_t> current;
    std::vector<std::uint8_t> saved;
    // Current slots first, then the backup's: five numbers for a slot with a model and a single -1
    // for one without, so a missing model also changes the length.
    std::vector<double> energies;
    int next_draw = 0;
};

// Takes the outcome by value and returns the completed copy, so the caller's own object keeps its
// bytes but gets no energies.
Outcome Energies(SplitWorld& w, Outcome o)
{
    for (const mcmcLayerRegion* p : {w.layer.partition.get(), w.backup.partition.get()}) {
        for (int i = 0; i < p->region_capacity; ++i) {
            const mcmcRegion& r = p->region_pool[static_cast<std::size_t>(i)];
            if (r.model == nullptr) {
                o.energies.push_back(-1);
                continue;
            }
            o.energies.push_back(r.model->energy);
            // Pixels on the diagonal of the 24 x 24 image, evaluated for every model whether or
            // not its region covers them. They show a wrong model parameter that the stored energy
            // alone would hide.
            for (const int at : {0, 5, 13, 22}) {
                o.energies.push_back(r.PixelEnergy(at, at, 0));
            }
        }
    }
    return o;
}

/// Saves, edits, then undoes (or restores) and takes the outcome.
Outcome SaveEditPutBack(SplitWorld& w, const std::function<void(SplitWorld&)>& edit, bool undo,
                        const tessel::test::ScratchFolder& folder)
{
    tessel::PartitionSave save;
    // Seeding before the save makes the later draw count what the save, the edit and the put-back
    // consumed together.
    SeedRandom(4242);
    save.Save(w.Partition(), *w.backup.partition);
    edit(w);
    if (undo) {
        save.Undo(w.Partition(), *w.backup.partition);
    } else {
        save.Restore(w.Partition(), *w.backup.partition);
    }
    Outcome o;
    // Read before the bytes and energies are gathered, so nothing done there can shift the value.
    o.next_draw = RandomInt();
    o.current = PartitionBytes(w.Partition(), folder);
    o.saved = PartitionBytes(*w.backup.partition, folder);
    return Energies(w, o);
}

}  // namespace

TEST(PartitionSave, UndoLeavesWhatTheRestoreLeavesAfterEveryKindOfEdit)
{
    struct Case {
        const char* name;
        std::function<void(SplitWorld&)> edit;
    };
    const Case cases[] = {
        {"nothing edited", [](SplitWorld&) {}},
        {"a model replaced", [](SplitWorld& w) { w.Region(1).SetModel(w.Region(2).model); }},
        {"a model replaced twice, the second time by its own first value",
         [](SplitWorld& w) {
             // Holds region 4's first model while region 6's takes its place. The region ends with
             // the value it was saved with, though it was set twice in between.
             mcmcSplitMergeCandidate keep;
             keep.SetFromRegion(w.Region(4));
             w.Region(4).SetModel(w.Region(6).model);
             w.Region(4).SetModel(keep.model);
         }},
        {"a model cleared", [](SplitWorld& w) { w.Region(3).ClearModel(); }},
        {"two regions merged", [](SplitWorld& w) { w.Partition().MergeRegions(1, 2, true); }},
        {"a region split at every scale",
         [](SplitWorld& w) {
             Raster<int> work(w.rows, w.cols);
             Raster<int> map(w.rows, w.cols);
             int count = 0;
             // The count returned for one scale is passed on to the next, and its final value
             // serves the proposals below.
             for (int k = 0; k < 3; ++k) {
                 count = w.split[k]->PrepareSplit(5, work, k, count);
             }
             for (int k = 0; k < 3; ++k) {
                 double e = 0;
                 // The three scales share one work raster, so scale k is prepared again just
                 // before its own proposal. The loop stops at the first proposal above zero, so at
                 // most one split is applied.
                 w.split[k]->PrepareSplit(5, work, k, count);
                 if (w.split[k]->SplitProposal(&e, map, true) > 0) {
                     w.split[k]->ApplySplit();
                     break;
                 }
             }
         }},
    };
    tessel::test::ScratchFolder folder("partition_save");
    for (const Case& c : cases) {
        // Two worlds built alike, since an edit and its put-back change the world they run on.
        SplitWorld undone = Blocks();
        SplitWorld restored = Blocks();
        const Outcome a = SaveEditPutBack(undone, c.edit, true, folder);
        const Outcome b = SaveEditPutBack(restored, c.edit, false, folder);
        EXPECT_EQ(a.next_draw, b.next_draw) << c.name;
        EXPECT_TRUE(a.current == b.current) << c.name;
        EXPECT_TRUE(a.saved == b.saved) << c.name;
        EXPECT_EQ(a.energies, b.energies) << c.name;
        // Tested for the undo only: with the two byte comparisons above, it holds for the restore
        // too.
        EXPECT_TRUE(a.current == a.saved) << c.name;
    }
}

TEST(PartitionSave, AnUndoWithoutItsSaveCopiesEverything)
{
    // A second undo, or one into another backup, cannot trust the stamps of the last save.
    SplitWorld w = Blocks();
    SplitWorld other = Blocks();
    tessel::PartitionSave save;
    tessel::test::ScratchFolder folder("partition_save_twice");
    save.Save(w.Partition(), *w.backup.partition);
    // Nothing was edited since the save, so this undo serves only to use the save up before the
    // next one.
    save.Undo(w.Partition(), *w.backup.partition);
    // An edit of a model in place, which only a copy puts right.
    w.Region(2).model->energy += 1;
    save.Undo(w.Partition(), *w.backup.partition);
    EXPECT_EQ(w.Region(2).model->energy, w.backup.partition->Region(2)->model->energy);
    other.Region(3).model->energy += 1;
    // The save was made from w and never from other, so its record says nothing about what changed
    // here. The edit above must still be overwritten from the backup.
    save.Undo(other.Partition(), *w.backup.partition);
    EXPECT_EQ(other.Region(3).model->energy, w.backup.partition->Region(3)->model->energy);
    EXPECT_TRUE(PartitionBytes(other.Partition(), folder) ==
                PartitionBytes(*w.backup.partition, folder));
}

TEST(PartitionSave, ASaveIntoABackupHoldingModelsGivesWhatASaveIntoAnEmptyOneGives)
{
    // The backup's models of the right type take their copies in place; the others are
    // replaced. Either way the backup and the draws must be those of new models.
    struct Case {
        const char* name;
        std::function<void(SplitWorld& w, SplitWorld& other, tessel::PartitionSave& save)> before;
    };
    // The empty backup has to stay first, because its outcome is the reference for the other
    // cases.
    const Case cases[] = {
        {"an empty backup", [](SplitWorld&, SplitWorld&, tessel::PartitionSave&) {}},
        {"a backup saved from this partition",
         [](SplitWorld& w, SplitWorld&, tessel::PartitionSave& save) {
             save.Save(w.Partition(), *w.backup.partition);
         }},
        {"a backup saved from a partition with other models and regions",
         [](SplitWorld& w, SplitWorld& other, tessel::PartitionSave& save) {
             // Leaves the backup with a foreign model in slot 4, a copied value in slot 1, no
             // model in slot 3 and two regions merged, so the save under test meets slots that
             // differ from its source in several ways.
             mcmcModelDelta delta;
             delta.mean = 77;
             other.Region(4).SetModel(&delta);
             other.Region(1).SetModel(other.Region(2).model);
             other.Region(3).ClearModel();
             other.Partition().MergeRegions(5, 6, true);
             save.Save(other.Partition(), *w.backup.partition);
         }},
        {"a backup whose models were edited and cleared",
         [](SplitWorld& w, SplitWorld&, tessel::PartitionSave& save) {
             save.Save(w.Partition(), *w.backup.partition);
             // These edits go straight to the backup, after the save and without its knowledge.
             // The next save therefore cannot assume the backup still holds what it last wrote.
             w.backup.partition->Region(2)->model->energy += 5;
             w.backup.partition->Region(7)->ClearModel();
         }},
    };
    tessel::test::ScratchFolder folder("partition_save_into");
    std::vector<Outcome> outcomes;
    for (const Case& c : cases) {
        SplitWorld w = Blocks();
        SplitWorld other = Blocks();
        tessel::PartitionSave save;
        c.before(w, other, save);
        // Seeded after the preparation, so draws taken by an earlier save do not count.
        SeedRandom(4242);
        save.Save(w.Partition(), *w.backup.partition);
        Outcome o;
        o.next_draw = RandomInt();
        o.current = PartitionBytes(w.Partition(), folder);
        o.saved = PartitionBytes(*w.backup.partition, folder);
        outcomes.push_back(Energies(w, o));
        // Taken anew in each pass, as the push_back above may move the outcomes and leave an older
        // reference dangling.
        const Outcome& first = outcomes.front();
        EXPECT_EQ(o.next_draw, first.next_draw) << c.name;
        EXPECT_TRUE(o.saved == o.current) << c.name;
        EXPECT_TRUE(o.saved == first.saved) << c.name;
        EXPECT_EQ(outcomes.back().energies, first.energies) << c.name;
    }
}

namespace {

/// A random run of saves, edits and put-backs on the blocks world: merges, models replaced
/// or cleared, regions taken in bursts (beyond any taken before) and returned, caches moved;
/// then the edit kept, restored or undone. Either through PartitionSave or by plain copies
/// of every slot that keep every region's caches. After every fourth step: both partitions'
/// records, the current caches and the next draw.
std::vector<std::vector<std::uint8_t>> SaveHistory(unsigned seed, bool plain,
                                                   const tessel::test::ScratchFolder& folder)
{
    SplitWorld w = Blocks();
    mcmcLayerRegion& current = w.Partition();
    mcmcLayerRegion& backup = *w.backup.partition;
    // The choices come from a generator of their own, so picking edits takes no draws from the
    // shared one. Both runs make the same choices as long as their partitions agree.
    std::mt19937 rng(seed);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
    // One object serves all 24 steps, so whatever it keeps from one save is carried into the next.
    tessel::PartitionSave save;
    std::vector<double> costs;
    std::vector<double> areas;
    // The reference put-back: copies the backup over the current slots, then sets both caches to
    // their values at this step's save. It needs the vectors filled by that save, with one entry
    // for each slot.
    const auto put_back = [&] {
        tessel::testing::CopyEverySlot(current, backup);
        for (int i = 0; i < current.region_capacity; ++i) {
            current.region_pool[i].boundary_cost = costs[static_cast<std::size_t>(i)];
            current.region_pool[i].area = areas[static_cast<std::size_t>(i)];
        }
    };
    SeedRandom(seed);
    std::vector<std::vector<std::uint8_t>> images;
    for (int step = 0; step < 24; ++step) {
        if (plain) {
            tessel::testing::CopyEverySlot(backup, current);
            costs.clear();
            areas.clear();
            for (int i = 0; i < current.region_capacity; ++i) {
                costs.push_back(current.region_pool[i].boundary_cost);
                areas.push_back(current.region_pool[i].area);
            }
        } else {
            save.Save(current, backup);
        }
        for (int k = pick(1, 3); k > 0; --k) {
            // The blocks give nine regions but ids up to 12 are picked, so the result may be null
            // and is tested before use.
            mcmcRegion* r = current.Region(pick(1, 12));
            switch (pick(0, 5)) {
            case 0:
                current.MergeRegions(pick(1, 9), pick(1, 9), true);
                break;
            case 1:
                if (r != nullptr && r->Valid()) {
                    if (const mcmcRegion* from = current.Region(pick(1, 9)); from->model) {
                        r->SetModel(from->model);
                    }
                }
                break;
            case 2:
                if (r != nullptr) {
                    r->ClearModel();
                }
                break;
            case 3:
                // Takes 1 to 25 regions but stops when the pool is full, so the capacity stays
                // what it was when the caches were recorded.
                for (int n = pick(1, 25); n > 0 && current.free_region < current.region_capacity;
                     --n) {
                    mcmcRegion& fresh = *current.Region(current.NewRegion());
                    fresh.SetModel(w.Region(pick(1, 3)).model);
                    fresh.area = pick(1, 99);
                    fresh.boundary_cost = pick(35, 80);
                    fresh.AddNeighbour(pick(1, 9));
                }
                break;
            case 4:
                // Starts at 10 to spare the nine block regions and runs past the regions in use:
                // with 9 regions the range is 10 to 21.
                current.DeleteRegion(pick(10, current.num_regions + 12));
                break;
            default:
                if (r != nullptr) {
                    r->area += 3;
                    r->boundary_cost += 1.5;
                }
                break;
            }
        }
        // 0 keeps the edit, 1 restores and 2 undoes. The plain run does the same for 1 and 2, so
        // both calls are held to one reference.
        const int put = pick(0, 2);
        if (put == 1) {
            plain ? put_back() : save.Restore(current, backup);
        } else if (put == 2) {
            plain ? put_back() : save.Undo(current, backup);
        }
        if (step % 4 != 3) {
            continue;
        }
        images.push_back(PartitionBytes(current, folder));
        images.push_back(PartitionBytes(backup, folder));
        std::vector<std::uint8_t> caches;
        for (int i = 0; i < current.region_capacity; ++i) {
            for (const double v :
                 {current.region_pool[i].boundary_cost, current.region_pool[i].area}) {
                // Raw bytes make the comparison exact to the bit, without any tolerance.
                const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
                caches.insert(caches.end(), b, b + sizeof v);
            }
        }
        caches.push_back(static_cast<std::uint8_t>(RandomInt()));
        images.push_back(caches);
    }
    return images;
}

}  // namespace

TEST(PartitionSave, SavesAndPutBacksMatchPlainCopiesOfEverySlotOverRandomRuns)
{
    tessel::test::ScratchFolder folder("partition_save_runs");
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const auto fast = SaveHistory(seed, false, folder);
        const auto plain = SaveHistory(seed, true, folder);
        ASSERT_EQ(fast.size(), plain.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            // With three images every fourth step, image 7 is the backup (7 % 3 = 1) after step 11
            // (4 * 2 + 3), counting from 0.
            ASSERT_TRUE(fast[i] == plain[i]) << "seed " << seed << ", image " << i;
        }
    }
}
