#include "engine/mcmcEngine.h"

#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcGrayTextureClusterSpace.h"
#include "cues/mcmcIntensityClusterSpace.h"
#include "engine/mcmcEngineHost.h"
#include "engine/mcmcMoveClusterMerge.h"
#include "engine/mcmcMoveClusterSplit.h"
#include "engine/mcmcMoveDiffusion.h"
#include "engine/mcmcMoveMerge.h"
#include "engine/mcmcMoveSiblingMerge.h"
#include "engine/mcmcMoveSiblingSplit.h"
#include "engine/mcmcMoveSplit.h"
#include "engine/mcmcMoveSwitch.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModel.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcRegionModel.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr int kDiffusionMove = 5;
/// Colour runs weigh the region-size prior four times.
constexpr double kColorScaleFactor = 4.0;
/// Damping of a sudden energy jump: above this previous value, by more than this much.
constexpr double kDampFloor = 100.0;
constexpr double kDampJump = 7000.0;
constexpr double kDampFactor = 0.01;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Times one host call into the run's counters.
template <class Fn>
void HostCall(mcmcEngineStats& stats, Fn fn)
{
    const Clock::time_point start = Clock::now();
    fn(tessel::CurrentEngineHost());
    stats.host_seconds += SecondsSince(start);
}

}  // namespace

namespace tessel {

const char* MoveName(int move)
{
    static const char* const kNames[mcmcEngine::kMoves] = {
        "split",  "merge",     "sibling split",    "sibling merge",
        "switch", "diffusion", "clustering split", "clustering merge"};
    return move >= 0 && move < mcmcEngine::kMoves ? kNames[move] : "none";
}

}  // namespace tessel

mcmcEngine::mcmcEngine(mcmcLayerSeg* layer_, Raster<int> edge_labels[kScales],
                       const int label_counts[kScales], const ColorRaster<unsigned char>& image_,
                       const Matrix<int>& initial_labels, const mcmcRunSettings& settings,
                       const char* name)
{
    // Regions reach their models through the models library's services; a run without them
    // would fit nothing.
    if (tessel::ModelServices() == nullptr) {
        tessel::SetModelServices(tessel::RegionModelServices());
    }
    // The selection weights by move index; move 7 takes entry 3, as move 3 does.
    static constexpr int kWeightEntry[kMoves] = {0, 1, 2, 3, 4, 5, 6, 3};
    move_pdf.Set(0, kMoves - 1, 1);
    for (int k = 0; k < kMoves; ++k) {
        move_pdf.SetValue(k, params[kWeightEntry[k]]);
    }
    move_pdf.BuildSamplingTable(true);

    layer = layer_;
    color_image = settings.color_image;
    CopyColorPlanes(image, image_);
    image.UpdateLuv();

    features.Build(image, color_image);
    layer->SetImage(&features);

    step = -1;
    if (color_image) {
        cluster_space = std::make_unique<mcmcColorClusterSpace>();
        cluster_space->Init(&features, initial_labels, name);
    } else {
        cluster_space = std::make_unique<mcmcIntensityClusterSpace>();
        cluster_space->Init(&features, initial_labels, name);
        texture_space = std::make_unique<mcmcGrayTextureClusterSpace>(settings.texture_model);
        texture_space->Init(&features, initial_labels, name);
    }

    diffusion.Bind(layer, &image, cluster_space.get());
    selector.Init(layer, cluster_space.get(), texture_space.get(), &features, settings);

    for (int i = 0; i < kScales; ++i) {
        split_kernels[i].Init(&features, &edge_labels[i], label_counts[i], layer, params,
                              &selector);
        split_kernels[i].SetPartner(&merge_kernels[i]);
        merge_kernels[i].Init(&features, &edge_labels[i], label_counts[i], layer, params,
                              &selector);
        merge_kernels[i].SetPartner(&split_kernels[i]);
    }
    cluster_split_kernel.InitForClustering(&features, layer, params, &selector);
    cluster_split_kernel.SetPartner(&cluster_merge_kernel);
    cluster_merge_kernel.InitForClustering(&features, layer, params, &selector);
    cluster_merge_kernel.SetPartner(&cluster_split_kernel);

    selector.FitAllRegions();
    layer->partition->ComputeEnergy(true);

    backup = std::make_unique<mcmcLayerSeg>(layer->AlwaysFalse());

    mcmcSplitKernel* split[kScales] = {&split_kernels[0], &split_kernels[1], &split_kernels[2]};
    mcmcMergeKernel* merge[kScales] = {&merge_kernels[0], &merge_kernels[1], &merge_kernels[2]};
    mcmcClusterSplitKernel* csplit = &cluster_split_kernel;
    mcmcClusterMergeKernel* cmerge = &cluster_merge_kernel;
    mcmcLayerSeg* save = backup.get();
    moves[0] = std::make_unique<mcmcMoveSplit>(layer, save, split, merge, &features, csplit, cmerge,
                                               &selector, &step);
    moves[1] = std::make_unique<mcmcMoveMerge>(layer, save, split, merge, &features, csplit, cmerge,
                                               &selector, &step);
    moves[2] = std::make_unique<mcmcMoveSiblingSplit>(layer, split, merge, &features, csplit,
                                                      cmerge, &selector, &step);
    moves[3] = std::make_unique<mcmcMoveSiblingMerge>(layer, split, merge, &features, csplit,
                                                      cmerge, &selector, &step);
    moves[4] = std::make_unique<mcmcMoveSwitch>(layer, split, merge, &features, csplit, cmerge,
                                                &selector, &step);
    moves[5] = std::make_unique<mcmcMoveDiffusion>(layer, split, merge, &features, csplit, cmerge,
                                                   &diffusion, &selector, &step);
    moves[6] = std::make_unique<mcmcMoveClusterSplit>(layer, save, split, merge, &features, csplit,
                                                      cmerge, &selector, &step);
    moves[7] = std::make_unique<mcmcMoveClusterMerge>(layer, save, split, merge, &features, csplit,
                                                      cmerge, &selector, &step);
}

mcmcEngine::~mcmcEngine()
{
    layer = nullptr;
    for (std::unique_ptr<mcmcMove>& move : moves) {
        move.reset();
    }
    texture_space.reset();
    cluster_space.reset();
    backup.reset();
}

void mcmcEngine::SetScale(double scale)
{
    layer->partition->SetScale(scale);
    g_scale = layer->partition->Scale();
}

void mcmcEngine::InitRegionModels()
{
    mcmcLayerRegion& partition = *layer->partition;
    for (int id = partition.FirstRegion(); id != -1; id = partition.NextRegion()) {
        mcmcRegionModel* model = partition.Region(id)->model;
        if (model != nullptr) {
            model->SetImage(&features);
            model->SetClusterSpace(selector.ClusterSpaceOfType(model->type));
        }
    }
}

double mcmcEngine::RecordEnergy(int curve)
{
    double e = layer->partition ? layer->partition->TotalEnergy() : 0.0;
    Matrix<double>& t = trace[curve];
    const int n = t.rows * t.cols;
    if (step - 1 >= 0 && step - 1 < n) {
        const double previous = t.data[step - 1];
        if (previous > kDampFloor && e - previous > kDampJump) {
            e = previous + kDampFactor * (e - previous);
        }
    }
    if (step >= 0 && step < n) {
        t.data[step] = e;
    }
    return e;
}

void mcmcEngine::ShowPartition()
{
    const Clock::time_point start = Clock::now();
    layer->RenderColor(picture);
    stats.render_seconds += SecondsSince(start);
    HostCall(stats, [this](tessel::mcmcEngineHost& host) { host.ShowPartition(picture); });
}

bool mcmcEngine::Step(int curve)
{
    mcmcLayerRegion& partition = *layer->partition;
    for (int id = partition.FirstRegion(); id != -1; id = partition.NextRegion()) {
        partition.Region(id)->num_siblings = 0;
    }

    chosen_move = static_cast<int>(move_pdf.SampleFromTable());
    if (chosen_move < 0 || chosen_move >= kMoves) {
        // Only a draw outside the table gets here, which a table of 1001 entries never gives.
        chosen_move = 0;
    }
    mcmcMove& move = *moves[chosen_move];
    const Clock::time_point start = Clock::now();
    move.Propose();
    const bool accepted = move.AcceptTest();
    move.Commit();
    stats.move_seconds[chosen_move] += SecondsSince(start);
    ++stats.drawn[chosen_move];
    stats.accepted[chosen_move] += accepted ? 1 : 0;

    const char* const lines[4] = {move.status_lines[0], move.status_lines[1], move.status_lines[2],
                                  move.status_lines[3]};
    HostCall(stats, [&lines](tessel::mcmcEngineHost& host) { host.SetStatusTexts(lines); });

    if (chosen_move != kDiffusionMove) {
        const Clock::time_point repair = Clock::now();
        if (partition.RepairSiblings()) {
            selector.RefitAllModels(nullptr);
            ++stats.refits;
        }
        stats.repair_seconds += SecondsSince(repair);
    }
    if (accepted) {
        const Clock::time_point energy = Clock::now();
        partition.ComputeEnergy(false);
        stats.energy_seconds += SecondsSince(energy);
    }
    RecordEnergy(curve);
    const Matrix<double>& t = trace[curve];
    const double recorded = step >= 0 && step < t.rows * t.cols ? t.data[step] : 0.0;
    HostCall(stats, [this, curve, recorded](tessel::mcmcEngineHost& host) {
        host.AddCurvePoint(curve, step, recorded);
    });
    if (step % kDisplayInterval == 0) {
        ShowPartition();
    }
    HostCall(stats, [](tessel::mcmcEngineHost& host) { host.UpdateFirstViewsNow(); });
    return accepted;
}

bool mcmcEngine::RestoreBackup()
{
    // Before the first copy and before any move saved into it, the backup has no partition:
    // going on from the layer would continue from a half-edited one. A save cut short by the
    // failure itself leaves one that no walk can trust.
    if (!backup->partition || backup->partition->num_regions == 0 ||
        !backup->partition->CheckConsistency()) {
        return false;
    }
    // A backup filled only by a move's save holds a partition without the run's image: the
    // layer keeps its own features.
    mcmcImageFeatures* run_features = layer->features;
    *layer = *backup;
    layer->SetImage(run_features);
    InitRegionModels();
    layer->partition->ComputeEnergy(true);
    layer->ReconstructImage();
    return true;
}

bool mcmcEngine::RestoreStart()
{
    if (!start_partition) {
        return false;
    }
    // The copy holds no models, so the regions get newly fitted ones; the draws this takes
    // come after the last step of the run.
    *layer->partition = *start_partition;
    selector.FitAllRegions();
    InitRegionModels();
    layer->partition->ComputeEnergy(true);
    layer->ReconstructImage();
    return true;
}

namespace {

/// A restore that throws has restored nothing.
template <class Fn>
bool Guarded(Fn fn)
{
    try {
        return fn();
    } catch (...) {
        return false;
    }
}

}  // namespace

bool mcmcEngine::RunStep()
{
    try {
        Step(0);
        return true;
    } catch (...) {
        // Any failure of the step (a full pool, an inconsistent partition, anything else) is
        // mended below.
    }
    if (Guarded([this] { return RestoreBackup(); })) {
        ++stats.recoveries;
        return true;
    }
    // With no backup the run ends; the failed step may have left the partition half edited,
    // so it ends on the partition it started from.
    stats.ended_without_backup = true;
    stats.ended_on_start = Guarded([this] { return RestoreStart(); });
    return false;
}

void mcmcEngine::Run(const char* name, const mcmcRunSettings* settings)
{
    int last = kDefaultLastStep;
    step = 0;
    if (settings != nullptr) {
        last = settings->step_to;
        step = settings->step_from;
    }
    Matrix<double>& curve = trace[0];
    const int length = last > 0 ? last : 0;
    if (curve.rows != length || curve.cols != 1) {
        curve.SetDimension(length, 1);
    }
    for (int i = 0; i < curve.rows * curve.cols; ++i) {
        curve.data[i] = 0;
    }
    HostCall(stats, [this](tessel::mcmcEngineHost& host) { host.InitCurves(trace, 1, step); });
    InitRegionModels();

    const double title_scale = settings != nullptr ? settings->scale : kDefaultScale;
    double scale = title_scale;
    // Without settings the engine's own colour flag decides, as it did the cluster spaces.
    if (settings != nullptr ? settings->color_image : color_image) {
        scale *= kColorScaleFactor;
    }
    SetScale(scale);
    if (settings != nullptr && settings->load_partition && settings->Name() != nullptr) {
        // A file that is missing, short or inconsistent leaves the start partition in place.
        if (layer->Load(settings->Name())) {
            SetScale(layer->partition->Scale());
        }
    }

    selector.RefitAllModels(nullptr);
    layer->partition->ComputeEnergy(true);
    layer->ReconstructImage();
    ShowPartition();

    start_partition.reset();
    if (step < last && step % kBackupInterval != 0) {
        // Without the model services the copy creates no models and so takes no draws: the
        // run's random sequence stays as it is without this copy.
        tessel::ScopedModelServices no_models(nullptr);
        start_partition = std::make_unique<mcmcLayerRegion>();
        *start_partition = *layer->partition;
    }

    while (step < last) {
        if (step % kBackupInterval == 0) {
            const Clock::time_point copy = Clock::now();
            *backup = *layer;
            stats.backup_seconds += SecondsSince(copy);
            ++stats.backups;
            if (stats.first_backup_step < 0) {
                stats.first_backup_step = step;
            }
        }
        layer->iteration = step;
        if (!RunStep()) {
            break;
        }
        ++step;
    }

    start_partition.reset();

    // Nothing was left to go back to (a failure that also spoilt the backup): a result drawn
    // from links that no longer hold would be a wrong picture, or no picture at all.
    if (!layer->partition->CheckConsistency()) {
        stats.ended_inconsistent = true;
        return;
    }
    Matrix<int> contours(features.Rows(), features.Cols());
    contours.Zero();
    Matrix<unsigned char> drawing(features.Rows(), features.Cols());
    layer->partition->SmoothAllSegments();
    layer->partition->DrawSegments(contours);
    for (int i = 0; i < contours.rows * contours.cols; ++i) {
        drawing.data[i] = contours.data[i] > 0 ? 0 : 255;
    }
    char title[512];
    std::snprintf(title, sizeof title, "%s_seg_%.1f", name != nullptr ? name : "", title_scale);
    HostCall(stats, [&drawing, &title](tessel::mcmcEngineHost& host) {
        host.OpenResultDocument(drawing, 10, 10, title);
    });
}
