#include "cues/mcmcClusterSpace.h"
#include "engine/mcmcEngine.h"
#include "engine/mcmcEngineHost.h"
#include "models/mcmcModel.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/RunFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessel::test {
namespace {

const ColorRaster<unsigned char>& FieldsImage()
{
    static ColorRaster<unsigned char> image;
    if (image.rows == 0) {
        MakeFieldsImage(image);
    }
    return image;
}

TEST(mcmcEngine, RecordEnergyDampsOnlyJumpsOfMoreThan7000AboveAPreviousOver100)
{
    struct Case {
        int step;
        double previous;
        double energy;
        double recorded;
    };
    const Case cases[] = {
        {5, 150, 8000, 228.5},              // 150 + 0.01 x 7850
        {5, 90, 8000, 8000},                // previous not above 100
        {5, 100, 8000, 8000},               // 100 itself is not above
        {5, 101, 7101, 7101},               // a jump of exactly 7000 stays
        {5, 101, 7102, 101 + 0.01 * 7001},  // just above
        {5, 9000, 100, 100},                // falls are never damped
        {0, 150, 8000, 8000},               // step 0 has no previous entry
    };
    EngineOnPhoto run(FieldsImage(), 0, 10);
    mcmcEngine& engine = *run.engine;
    engine.trace[0].SetDimension(10, 1);
    for (const Case& k : cases) {
        engine.trace[0].Zero();
        if (k.step > 0) {
            engine.trace[0].data[k.step - 1] = k.previous;
        }
        engine.step = k.step;
        run.Partition().total_energy = k.energy;
        EXPECT_DOUBLE_EQ(engine.RecordEnergy(0), k.recorded) << k.previous << " -> " << k.energy;
        EXPECT_DOUBLE_EQ(engine.trace[0].data[k.step], k.recorded);
    }
}

TEST(mcmcEngine, BacksUpEveryHundredStepsAndShowsThePartitionEveryTwenty)
{
    EngineOnPhoto run(FieldsImage(), 150, 260);
    StepHost host;
    host.engine = run.engine.get();
    ScopedEngineHost guard(&host);
    run.Run();

    const mcmcEngineStats& stats = run.engine->stats;
    EXPECT_EQ(stats.first_backup_step, 200);
    EXPECT_EQ(stats.backups, 1);
    EXPECT_EQ(host.init_curve_calls, 1);
    EXPECT_EQ(host.curve_first_step, 150);
    EXPECT_EQ(host.shown_at, (std::vector<int>{-1, 160, 180, 200, 220, 240}));
    EXPECT_EQ(host.shown_rows, 32);
    EXPECT_EQ(host.status_calls, 110);
    EXPECT_EQ(host.first_view_updates, 110);
    ASSERT_EQ(host.points.size(), 110u);
    for (std::size_t i = 0; i < host.points.size(); ++i) {
        EXPECT_EQ(host.points[i].step, 150 + static_cast<int>(i));
        EXPECT_EQ(host.points[i].energy, run.engine->trace[0].data[150 + i]);
    }
    EXPECT_EQ(run.engine->trace[0].rows, 260);
    // A colour run weighs the size prior four times; the title keeps the settings' scale.
    EXPECT_DOUBLE_EQ(run.Partition().Scale(), 12.0);
    EXPECT_DOUBLE_EQ(g_scale, 12.0);
    EXPECT_EQ(host.result_title, run.name + "_seg_3.0");
    EXPECT_EQ(host.result_rows, 32);
    EXPECT_EQ(host.result_cols, 32);
}

TEST(mcmcEngine, ARunWithoutStepsStillShowsAndOpensItsResult)
{
    EngineOnPhoto run(FieldsImage(), 40, 40);
    StepHost host;
    host.engine = run.engine.get();
    ScopedEngineHost guard(&host);
    run.Run();
    EXPECT_EQ(host.status_calls, 0);
    EXPECT_EQ(host.shown_at, std::vector<int>{-1});
    EXPECT_EQ(run.engine->stats.backups, 0);
    EXPECT_EQ(host.result_title, run.name + "_seg_3.0");
}

TEST(mcmcEngine, AnExceptionInsideAStepRestoresTheBackupAndTheRunGoesOn)
{
    struct Case {
        int step_from;
        int failing_step;
        int step_to;
    };
    // Restored from the copy of step 100 or a later save; and from step 150 on, before the
    // first copy, from a move's save alone (a partition without the run's image).
    const Case cases[] = {{0, 130, 160}, {150, 175, 200}};
    for (const Case& k : cases) {
        EngineOnPhoto run(FieldsImage(), k.step_from, k.step_to);
        StepHost host;
        host.engine = run.engine.get();
        int backup_regions = -1;
        host.throw_when = [&](const mcmcEngine& e) {
            if (e.step != k.failing_step) {
                return false;
            }
            backup_regions = e.backup->partition->num_regions;
            return true;
        };
        ScopedEngineHost guard(&host);
        run.Run();

        const int steps = k.step_to - k.step_from;
        ASSERT_EQ(host.thrown_at, std::vector<int>{k.failing_step});
        EXPECT_GT(backup_regions, 0);
        EXPECT_EQ(run.engine->stats.recoveries, 1);
        EXPECT_FALSE(run.engine->stats.ended_without_backup);
        // Every step but the failed one reached the curve, the last included.
        ASSERT_EQ(host.points.size(), static_cast<std::size_t>(steps - 1));
        const std::size_t failed = static_cast<std::size_t>(k.failing_step - k.step_from);
        EXPECT_EQ(host.points[failed - 1].step, k.failing_step - 1);
        EXPECT_EQ(host.points[failed].step, k.failing_step + 1);
        EXPECT_EQ(host.points.back().step, k.step_to - 1);
        // The layer still pictures the run's image after the restore.
        EXPECT_EQ(run.layer->features, &run.engine->features);
        EXPECT_EQ(host.shown_at.back(), k.step_to - 20);
        EXPECT_EQ(host.shown_rows, 32);
        EXPECT_TRUE(run.Partition().CheckConsistency());
        EXPECT_TRUE(std::isfinite(run.Partition().TotalEnergy()));
        for (int id = run.Partition().FirstRegion(); id != -1; id = run.Partition().NextRegion()) {
            EXPECT_NE(run.Partition().Region(id)->model, nullptr) << "region " << id;
        }
    }
}

TEST(mcmcEngine, AFailureBeforeAnyBackupEndsTheRunAsAfterItsLastStep)
{
    // From step 150 the first copy comes at 200. The moves' saves fill the backup sooner, so
    // the test empties it again to stand for a step that fails before any save.
    EngineOnPhoto run(FieldsImage(), 150, 260);
    StepHost host;
    mcmcEngine& engine = *run.engine;
    host.engine = &engine;
    host.throw_when = [&engine](const mcmcEngine& e) {
        if (e.step != 170) {
            return false;
        }
        mcmcLayerRegion empty;
        empty.AllocatePools();
        *engine.backup->partition = empty;
        return true;
    };
    ScopedEngineHost guard(&host);
    run.Run();

    ASSERT_EQ(host.thrown_at, std::vector<int>{170});
    EXPECT_TRUE(engine.stats.ended_without_backup);
    EXPECT_EQ(engine.stats.recoveries, 0);
    EXPECT_EQ(engine.stats.backups, 0);
    ASSERT_EQ(host.points.size(), 20u);
    EXPECT_EQ(host.points.back().step, 169);
    // The result is still drawn, from the partition the run started from.
    EXPECT_TRUE(engine.stats.ended_on_start);
    EXPECT_EQ(host.result_title, run.name + "_seg_3.0");
    EXPECT_GT(run.Partition().num_regions, 0);
}

/// What a move cut short by an exception can leave behind: the region list ends one region
/// early while the count still holds it.
void CutRegionList(mcmcLayerRegion& p)
{
    const int before = p.Region(p.region_tail)->prev;
    p.region_tail = before;
    p.Region(before)->next = -1;
}

/// A segment whose node chain lost its second node halfway through a rewrite.
void BreakNodeChain(mcmcLayerRegion& p)
{
    for (int id = p.segment_head; id != -1; id = p.Segment(id)->next) {
        if (p.Segment(id)->first_node != -1) {
            p.Segment(id)->second_node = -1;
            return;
        }
    }
}

void LeaveWhole(mcmcLayerRegion&) {}

/// Every pixel's region id, the partition's walk cursors aside.
Raster<int> PixelRegions(mcmcLayerRegion& partition)
{
    Raster<int> labels;
    labels.SetDimension(partition.Rows(), partition.Cols());
    labels.Zero();
    partition.FillLabelMap(labels);
    return labels;
}

void EmptyBackup(const mcmcEngine& engine)
{
    mcmcLayerRegion empty;
    empty.AllocatePools();
    *engine.backup->partition = empty;
}

struct Damage {
    const char* name;
    void (*apply)(mcmcLayerRegion&);
};

const Damage kDamages[] = {
    {"region list cut short", CutRegionList},
    {"node chain broken", BreakNodeChain},
    {"partition left whole", LeaveWhole},
};

TEST(mcmcEngine, AStepFailingMidEditBeforeAnyBackupEndsTheRunOnItsStartPartition)
{
    // From step 150 the first copy comes at 200; the failing step finds an empty backup, as
    // when it fails before any move saved into it. The steps before it have changed the
    // partition, which the failure may have left half edited.
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        EngineOnPhoto run(FieldsImage(), 150, 260);
        const Raster<int> start = PixelRegions(run.Partition());
        StepHost host;
        host.engine = run.engine.get();
        bool moved = false;
        host.throw_when = [&](const mcmcEngine& e) {
            if (e.step != 170) {
                return false;
            }
            moved = !std::equal(start.data, start.data + start.rows * start.cols,
                                PixelRegions(*e.layer->partition).data);
            EmptyBackup(e);
            d.apply(*e.layer->partition);
            return true;
        };
        ScopedEngineHost guard(&host);
        run.Run();

        const mcmcEngineStats& stats = run.engine->stats;
        ASSERT_EQ(host.thrown_at, std::vector<int>{170});
        EXPECT_TRUE(moved) << "the steps before the failure changed nothing";
        EXPECT_TRUE(stats.ended_without_backup);
        EXPECT_TRUE(stats.ended_on_start);
        EXPECT_FALSE(stats.ended_inconsistent);
        EXPECT_EQ(stats.recoveries, 0);
        ASSERT_EQ(host.points.size(), 20u);
        EXPECT_EQ(host.points.back().step, 169);

        mcmcLayerRegion& partition = run.Partition();
        ASSERT_TRUE(partition.CheckConsistency());
        const Raster<int> end = PixelRegions(partition);
        EXPECT_TRUE(std::equal(start.data, start.data + start.rows * start.cols, end.data));
        EXPECT_DOUBLE_EQ(partition.Scale(), 12.0);
        EXPECT_TRUE(std::isfinite(partition.TotalEnergy()));
        for (int id = partition.FirstRegion(); id != -1; id = partition.NextRegion()) {
            ASSERT_NE(partition.Region(id)->model, nullptr) << "region " << id;
            EXPECT_EQ(partition.Region(id)->model->image, &run.engine->features) << id;
        }
        EXPECT_EQ(run.layer->features, &run.engine->features);
        EXPECT_EQ(host.result_title, run.name + "_seg_3.0");
    }
}

TEST(mcmcEngine, APartitionCopiedWithoutModelServicesTakesNoDraws)
{
    // The start copy of a run relies on this: with the services a copy creates every model
    // anew, which draws; without them it holds no model and the run's draws stay as they were.
    EngineOnPhoto run(FieldsImage(), 0, 0);
    mcmcLayerRegion& partition = run.Partition();
    ASSERT_GT(partition.num_regions, 0);
    mcmcLayerRegion bare;
    const int without = DrawsTaken(2000, [&] {
        ScopedModelServices none(nullptr);
        bare = partition;
    });
    EXPECT_EQ(without, 0);
    EXPECT_TRUE(bare.CheckConsistency());
    EXPECT_EQ(bare.num_regions, partition.num_regions);
    for (int id = bare.FirstRegion(); id != -1; id = bare.NextRegion()) {
        EXPECT_EQ(bare.Region(id)->model, nullptr) << "region " << id;
    }
    // -1: more draws than the count looked for.
    mcmcLayerRegion full;
    EXPECT_NE(DrawsTaken(2000, [&] { full = partition; }), 0);
}

/// A run from step 0 whose failing step also spoils the backup: no sound partition is left.
struct DoubleFault {
    explicit DoubleFault(StepHost& host, int failing_step)
    {
        host.throw_when = [failing_step](const mcmcEngine& e) {
            if (e.step != failing_step) {
                return false;
            }
            CutRegionList(*e.backup->partition);
            CutRegionList(*e.layer->partition);
            return true;
        };
    }
};

TEST(mcmcEngine, AFailureThatAlsoSpoilsTheBackupOpensNoResult)
{
    EngineOnPhoto run(FieldsImage(), 0, 60);
    StepHost host;
    host.engine = run.engine.get();
    DoubleFault fault(host, 30);
    ScopedEngineHost guard(&host);
    run.Run();

    const mcmcEngineStats& stats = run.engine->stats;
    ASSERT_EQ(host.thrown_at, std::vector<int>{30});
    EXPECT_TRUE(stats.ended_without_backup);
    EXPECT_FALSE(stats.ended_on_start);
    EXPECT_TRUE(stats.ended_inconsistent);
    EXPECT_EQ(host.points.size(), 30u);
    EXPECT_EQ(host.result_title, "");
}

/// The status-text hook of StepHost without a known engine (a whole run makes its own), and
/// a result window or final display that can fail.
class RunFailureHost : public mcmcRecordingEngineHost {
public:
    void SetStatusTexts(const char* const lines[4]) override
    {
        mcmcRecordingEngineHost::SetStatusTexts(lines);
        if (run != nullptr && run->engine && fail && fail(*run->engine)) {
            throw std::runtime_error("injected");
        }
    }
    void OpenResultDocument(const Matrix<unsigned char>& plane, int x, int y,
                            const char* title) override
    {
        mcmcRecordingEngineHost::OpenResultDocument(plane, x, y, title);
        if (fail_result) {
            throw std::runtime_error("no window");
        }
    }
    void ShowPartition(const ColorRaster<unsigned char>& picture) override
    {
        mcmcRecordingEngineHost::ShowPartition(picture);
        // The display after the result window is the whole run's last.
        if (fail_final_display && !result_title.empty()) {
            throw std::runtime_error("no display");
        }
    }
    SegmentationRun* run = nullptr;
    std::function<bool(const mcmcEngine&)> fail;
    bool fail_result = false;
    bool fail_final_display = false;
};

TEST(mcmcEngine, AWholeRunReportsSuccessOnlyForAResultDrawnFromASoundPartition)
{
    ColorRaster<unsigned char> photo;
    MakeFieldsImage(photo);
    struct Case {
        const char* name;
        int step_from;
        bool spoil_backup;
        bool ok;
    };
    const Case cases[] = {
        {"failure before any backup", 150, false, true},
        {"failure spoiling the backup too", 0, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QuietTexts quiet;
        ScratchFolder folder{"failed"};
        mcmcRunSettings settings;
        settings.color_image = true;
        settings.step_from = k.step_from;
        settings.step_to = k.step_from + 60;
        settings.save_seg = true;
        SegmentationRun run;
        RunFailureHost host;
        host.run = &run;
        const int failing = k.step_from + 20;
        host.fail = [&k, failing](const mcmcEngine& e) {
            if (e.step != failing) {
                return false;
            }
            if (k.spoil_backup) {
                CutRegionList(*e.backup->partition);
            } else {
                EmptyBackup(e);
            }
            BreakNodeChain(*e.layer->partition);
            return true;
        };
        ScopedEngineHost guard(&host);
        const std::string name = folder.Path("photo");
        const bool ok = RunSegmentation(photo, settings, name, name + ".bmp", run);

        EXPECT_EQ(ok, k.ok);
        EXPECT_EQ(run.seg_written, k.ok);
        EXPECT_EQ(std::ifstream(SegFileName(name, 12.0)).good(), k.ok);
        EXPECT_EQ(run.error.empty(), k.ok) << run.error;
        EXPECT_EQ(host.points.size(), 20u);
        if (k.ok) {
            mcmcLayerRegion& partition = *run.layer->partition;
            EXPECT_TRUE(partition.CheckConsistency());
            const Raster<int>& labels = run.region_labels;
            ASSERT_EQ(labels.rows * labels.cols, 32 * 32);
            for (int i = 0; i < 32 * 32; ++i) {
                const mcmcRegion* r = partition.Region(labels.data[i]);
                ASSERT_TRUE(r != nullptr && r->Valid()) << "pixel " << i;
            }
        }
    }
}

TEST(mcmcEngine, ARunAfterOneThatEndedInconsistentStartsAfreshInsteadOfContinuing)
{
    // A later run keeps the layer of the one before; one whose region list leads out of the
    // pool, as a relink cut short can leave it, must not be what the next run rebuilds from.
    ColorRaster<unsigned char> photo;
    MakeFieldsImage(photo);
    QuietTexts quiet;
    ScratchFolder folder{"again"};
    mcmcRunSettings settings;
    settings.color_image = true;
    settings.step_to = 40;
    settings.save_seg = true;
    SegmentationRun run;
    RunFailureHost host;
    host.run = &run;
    host.fail = [](const mcmcEngine& e) {
        if (e.step != 20) {
            return false;
        }
        CutRegionList(*e.backup->partition);
        mcmcLayerRegion& p = *e.layer->partition;
        p.Region(p.region_tail)->next = p.region_capacity;
        return true;
    };
    ScopedEngineHost guard(&host);
    const std::string name = folder.Path("photo");
    ASSERT_FALSE(RunSegmentation(photo, settings, name, name + ".bmp", run));
    ASSERT_TRUE(run.engine->stats.ended_inconsistent);

    host.fail = nullptr;
    const bool ok = RunSegmentation(photo, settings, name, name + ".bmp", run);
    EXPECT_TRUE(ok) << run.error;
    EXPECT_TRUE(run.seg_written);
    ASSERT_TRUE(run.layer);
    EXPECT_TRUE(run.layer->partition->CheckConsistency());
    EXPECT_FALSE(run.engine->stats.ended_inconsistent);
    EXPECT_EQ(host.points.size(), 60u);
}

TEST(mcmcEngine, AWholeRunWhoseResultCannotBeMadeReportsAFailureNotAnException)
{
    ColorRaster<unsigned char> photo;
    MakeFieldsImage(photo);
    struct Case {
        const char* name;
        bool fail_result;
        bool fail_final_display;
        const char* error;
    };
    const Case cases[] = {
        {"result window", true, false, "the run failed: no window"},
        {"final display", false, true, "the run's result could not be made: no display"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QuietTexts quiet;
        ScratchFolder folder{"unfinished"};
        mcmcRunSettings settings;
        settings.color_image = true;
        settings.step_to = 30;
        settings.save_seg = true;
        SegmentationRun run;
        RunFailureHost host;
        host.fail_result = k.fail_result;
        host.fail_final_display = k.fail_final_display;
        ScopedEngineHost guard(&host);
        const std::string name = folder.Path("photo");
        bool ok = true;
        EXPECT_NO_THROW(ok = RunSegmentation(photo, settings, name, name + ".bmp", run));
        EXPECT_FALSE(ok);
        EXPECT_EQ(run.error, k.error);
        EXPECT_FALSE(run.seg_written);
        EXPECT_FALSE(std::ifstream(SegFileName(name, 12.0)).good());
        EXPECT_EQ(host.points.size(), 30u);
    }
}

TEST(mcmcEngine, AStoredLayerReplacesTheStartOnlyWhenItIsWholeAndConsistent)
{
    ScratchFolder files;
    // A layer of two halves of the photo's size, stored at its own scale.
    const std::string whole = files.Path("halves.dat");
    {
        mcmcLayerSeg stored;
        Matrix<int> halves(32, 32);
        for (int r = 0; r < 32; ++r) {
            for (int c = 0; c < 32; ++c) {
                halves[r][c] = c < 16 ? 1 : 2;
            }
        }
        stored.partition->BuildFromLabelMap(halves, 0, -1, nullptr, true, true);
        stored.partition->SetScale(5.5);
        stored.Save(whole);
    }
    const std::string truncated = files.Path("truncated.dat");
    {
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(truncated, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    struct Case {
        std::string path;
        int regions;
        double scale;
    };
    const Case cases[] = {
        {whole, 2, 5.5},
        {truncated, 16, 12.0},
        {files.Path("missing.dat"), 16, 12.0},
    };
    for (const Case& k : cases) {
        EngineOnPhoto run(FieldsImage(), 0, 0);
        ASSERT_EQ(run.Partition().num_regions, 16);
        run.settings.load_partition = true;
        run.settings.SetName(k.path.c_str());
        run.Run();
        EXPECT_EQ(run.Partition().num_regions, k.regions) << k.path;
        EXPECT_DOUBLE_EQ(run.Partition().Scale(), k.scale) << k.path;
        EXPECT_TRUE(run.Partition().CheckConsistency()) << k.path;
    }
}

TEST(mcmcEngine, AStepCountsNoSiblingRelationOfTheStepBefore)
{
    EngineOnPhoto run(FieldsImage(), 0, 10);
    mcmcEngine& engine = *run.engine;
    mcmcLayerRegion& partition = run.Partition();
    const int a = partition.FirstRegion();
    ASSERT_NE(a, -1);
    ASSERT_GT(partition.Region(a)->num_neighbours, 0);
    const int b = partition.Region(a)->neighbours[0];
    Matrix<int> pair(2, 1);
    pair.data[0] = a;
    pair.data[1] = b;
    partition.LinkSiblings(pair);
    ASSERT_EQ(partition.Region(a)->num_siblings, 1);
    const int regions = partition.num_regions;

    // Only the model switch, which leaves the siblings alone, can be drawn.
    engine.move_pdf.Set(0, mcmcEngine::kMoves - 1, 1);
    for (int k = 0; k < mcmcEngine::kMoves; ++k) {
        engine.move_pdf.SetValue(k, k == 4 ? 1.0 : 0.0);
    }
    engine.move_pdf.BuildSamplingTable(true);
    engine.trace[0].SetDimension(10, 1);
    engine.trace[0].Zero();
    engine.step = 1;
    run.layer->iteration = 1;
    engine.Step(0);

    // Counted, the two neighbouring siblings would have been merged after the move.
    EXPECT_EQ(engine.chosen_move, 4);
    EXPECT_EQ(partition.num_regions, regions);
    EXPECT_EQ(partition.Region(a)->num_siblings, 0);
    EXPECT_EQ(partition.Region(b)->num_siblings, 0);
}

TEST(mcmcEngine, AGreyRunKeepsTheSettingsScaleAndClustersTexturesToo)
{
    ColorRaster<unsigned char> colour;
    MakeFieldsImage(colour);
    ColorRaster<unsigned char> grey;
    FillColorImage(grey, 32, 32, [&colour](int r, int c) {
        const int v = (299 * colour.R[r][c] + 587 * colour.G[r][c] + 114 * colour.B[r][c]) / 1000;
        return Rgb{v, v, v};
    });
    QuietTexts quiet;
    ScratchFolder folder{"grey"};
    mcmcRunSettings settings;
    settings.color_image = false;
    settings.step_to = 120;
    settings.save_seg = false;
    StepHost host;
    ScopedEngineHost guard(&host);
    SegmentationRun run;
    const std::string name = folder.Path("grey");
    ASSERT_TRUE(RunSegmentation(grey, settings, name, name + ".bmp", run));

    EXPECT_DOUBLE_EQ(run.layer->partition->Scale(), 3.0);
    EXPECT_DOUBLE_EQ(g_scale, 3.0);
    EXPECT_EQ(host.result_title, name + "_seg_3.0");
    ASSERT_NE(run.engine->cluster_space, nullptr);
    EXPECT_NE(run.engine->texture_space, nullptr);
    EXPECT_EQ(run.engine->stats.recoveries, 0);
    EXPECT_EQ(host.points.size(), 120u);
}

/// The engine as a run builds it (cues, start grid, generator seeded with 2000, start layer),
/// on a photo taken as colour or grey, its cluster caches named `name`.
std::unique_ptr<mcmcEngine> EngineWithCaches(const ColorRaster<unsigned char>& photo, bool colour,
                                             const std::string& name,
                                             std::unique_ptr<mcmcLayerSeg>& layer, RunCues& cues)
{
    QuietTexts quiet;
    mcmcRunSettings settings;
    settings.color_image = colour;
    settings.step_from = 0;
    settings.step_to = 0;
    settings.save_seg = false;
    ColorRaster<unsigned char> image;
    CopyColorPlanes(image, photo);
    image.UpdateLuv();
    ComputeEdgeMaps(image, cues.edge_maps, cues.counts);
    cues.initial_labels = MeanShiftLabels(image);
    Raster<int> grid;
    MakeStartGrid(photo.rows, photo.cols, grid, nullptr);
    SeedRandom(2000);
    layer.reset();
    PrepareStartLayer(layer, grid);
    return std::make_unique<mcmcEngine>(layer.get(), cues.edge_maps, cues.counts, image,
                                        cues.initial_labels, settings, name.c_str());
}

void ExpectSameSpace(const mcmcClusterSpace& cold, const mcmcClusterSpace& warm, const char* which)
{
    SCOPED_TRACE(which);
    const int k = cold.num_clusters;
    ASSERT_GE(k, 2);
    ASSERT_EQ(warm.num_clusters, k);
    ASSERT_EQ(warm.cluster_labels.rows, cold.cluster_labels.rows);
    ASSERT_EQ(warm.cluster_labels.cols, cold.cluster_labels.cols);
    const int n = cold.cluster_labels.rows * cold.cluster_labels.cols;
    EXPECT_TRUE(std::equal(cold.cluster_labels.data, cold.cluster_labels.data + n,
                           warm.cluster_labels.data));
    for (int i = 0; i < k; ++i) {
        ASSERT_EQ(warm.prob_maps[i].rows * warm.prob_maps[i].cols, n) << "map " << i;
        // Bit for bit: the float32 cache cells are the computed maps' own values.
        EXPECT_EQ(std::memcmp(cold.prob_maps[i].data, warm.prob_maps[i].data,
                              static_cast<std::size_t>(n) * sizeof(float)),
                  0)
            << "map " << i;
    }
}

TEST(mcmcEngine, AWarmConstructionTakesTheClusterSpacesTheColdOneComputedAndCached)
{
    // A later run on the same image reads what the first run's clusterings left: the labels,
    // k and every probability map agree exactly. Only the generator stands elsewhere, because
    // a cache read takes none of the clusterings' draws. Both images give every space at
    // least two clusters.
    ColorRaster<unsigned char> two;
    MakeTwoColourImage(two, 40, 40, 21);
    ColorRaster<unsigned char> grey;
    FixtureNoise noise(5);
    FillColorImage(grey, 32, 32, [&noise](int r, int c) {
        const int base = r < 14 ? 60 : (c < 18 ? 150 : 210);
        const int v = ClampByte(base + ((r / 2 + c / 2) % 2 != 0 ? 12 : -12) + noise.Next(6));
        return Rgb{v, v, v};
    });
    struct Case {
        const char* name;
        const ColorRaster<unsigned char>* photo;
        bool colour;
    };
    const Case cases[] = {{"colour", &two, true}, {"grey", &grey, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScratchFolder folder("warm");
        const std::string name = folder.Path("photo");
        std::unique_ptr<mcmcLayerSeg> cold_layer;
        std::unique_ptr<mcmcLayerSeg> warm_layer;
        RunCues cold_cues;
        RunCues warm_cues;
        const auto cold = EngineWithCaches(*k.photo, k.colour, name, cold_layer, cold_cues);
        const int after_cold = RandomInt();
        const auto warm = EngineWithCaches(*k.photo, k.colour, name, warm_layer, warm_cues);
        const int after_warm = RandomInt();

        ExpectSameSpace(*cold->cluster_space, *warm->cluster_space, "cluster space");
        ASSERT_EQ(cold->texture_space != nullptr, !k.colour);
        if (!k.colour) {
            ExpectSameSpace(*cold->texture_space, *warm->texture_space, "texture space");
        }
        EXPECT_NE(after_cold, after_warm) << "the warm construction read the caches";
    }
}

}  // namespace
}  // namespace tessel::test
