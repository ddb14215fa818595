#pragma once

#include "cues/mcmcImageFeatures.h"
#include "engine/mcmcClusterMergeKernel.h"
#include "engine/mcmcClusterSplitKernel.h"
#include "engine/mcmcDiffusion.h"
#include "engine/mcmcMergeKernel.h"
#include "engine/mcmcSplitKernel.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"
#include "numeric/zelt_Raster.h"

#include <cstdint>
#include <memory>

class mcmcClusterSpace;
class mcmcLayerRegion;
class mcmcLayerSeg;
class mcmcMove;

/// Counters of one run for the measuring tools: moves drawn and accepted and the time spent in
/// each move, in the engine host's calls, in rendering the partition display, in the energy
/// sums after accepted moves, in the sibling repairs with their refits and in the backups.
struct mcmcEngineStats {
    static constexpr int kMoves = 8;
    std::int64_t drawn[kMoves] = {};
    std::int64_t accepted[kMoves] = {};
    double move_seconds[kMoves] = {};
    double host_seconds = 0;
    double render_seconds = 0;
    double energy_seconds = 0;
    double repair_seconds = 0;
    double backup_seconds = 0;
    /// Steps whose sibling repair merged regions, so that every model was refitted.
    int refits = 0;
    /// Copies of the layer into the backup, and the step of the first (-1 before any).
    int backups = 0;
    int first_backup_step = -1;
    /// Steps whose exception restored the backup, and whether one ended the run early.
    int recoveries = 0;
    bool ended_without_backup = false;
    /// An early end went back to the partition the run started from, its models fitted anew.
    bool ended_on_start = false;
    /// The run ended on a partition that fails its consistency check (nothing sound was left
    /// to go back to); no result was drawn from it.
    bool ended_inconsistent = false;
};

/// One segmentation run: owns the image features, the cluster spaces, the model-type selector,
/// the split and merge kernels of the three edge scales and the clustering kernels, the
/// boundary-diffusion worker, the eight moves and the distribution that draws among them. The
/// layer is the caller's, which keeps it after the run. Reaches the workbench only through the
/// current engine host.
class mcmcEngine {
public:
    static constexpr int kScales = 3;
    static constexpr int kMoves = 8;
    static constexpr int kBackupInterval = 100;
    static constexpr int kDisplayInterval = 20;
    /// Steps and scale of a run started without settings.
    static constexpr int kDefaultLastStep = 2000;
    static constexpr double kDefaultScale = 3.0;

    /// `edge_labels` and `label_counts` hold the edge scales 6, 4 and 2 in this order;
    /// `initial_labels` seed the cluster spaces, which name their cache files after `name`
    /// (the image path without extension; null: no cache). Fits every region's model and
    /// computes the layer's energy. The edge maps and the layer must outlive the engine.
    mcmcEngine(mcmcLayerSeg* layer, Raster<int> edge_labels[kScales],
               const int label_counts[kScales], const ColorRaster<unsigned char>& image,
               const Matrix<int>& initial_labels, const mcmcRunSettings& settings,
               const char* name);
    virtual ~mcmcEngine();
    mcmcEngine(const mcmcEngine&) = delete;
    mcmcEngine& operator=(const mcmcEngine&) = delete;

    /// The partition's scale and the region-size prior weight.
    virtual void SetScale(double scale);
    /// Every region's model takes the features and the cluster space of its type.
    void InitRegionModels();
    /// The partition's energy for the current step, a jump of more than 7000 above a previous
    /// entry over 100 damped to a hundredth; the value stored.
    double RecordEnergy(int curve);
    /// One step of the chosen move; whether it was accepted.
    bool Step(int curve);
    /// Steps step_from .. step_to - 1 (0 .. 1999 without settings), then the contour image
    /// "<name>_seg_<scale>" opens as a result document. An exception inside a step restores
    /// the backup and the run goes on; one before any backup exists ends the loop there, on
    /// the partition the run started from. A run that still ends on an inconsistent partition
    /// opens no result (stats.ended_inconsistent).
    void Run(const char* name, const mcmcRunSettings* settings);

    /// The partition display: rendered here, since rendering draws random numbers, then
    /// handed to the host.
    void ShowPartition();

    mcmcSplitKernel split_kernels[kScales];
    mcmcMergeKernel merge_kernels[kScales];
    mcmcClusterSplitKernel cluster_split_kernel;
    mcmcClusterMergeKernel cluster_merge_kernel;
    /// Borrowed.
    mcmcLayerSeg* layer = nullptr;
    std::unique_ptr<mcmcLayerSeg> backup;
    mcmcImageFeatures features;
    mcmcParams params;
    std::int32_t step = -1;
    /// Curve 0: entry t is the energy recorded at step t.
    Matrix<double> trace[1];
    /// Colour runs: the colour space; grey runs: the intensity space.
    std::unique_ptr<mcmcClusterSpace> cluster_space;
    /// Grey runs only.
    std::unique_ptr<mcmcClusterSpace> texture_space;
    mcmcDiffusion diffusion;
    mcmcModelSelector selector;
    DiscretePdfUniform move_pdf;
    std::int32_t chosen_move = -1;
    std::unique_ptr<mcmcMove> moves[kMoves];
    bool color_image = false;

    /// The colour image the diffusion reads; a copy, so the caller's may go.
    ColorRaster<unsigned char> image;
    /// The last partition display.
    ColorRaster<unsigned char> picture;
    mcmcEngineStats stats;

private:
    /// layer := backup, models re-attached, energy and reconstruction recomputed. False, with
    /// nothing changed, when the backup holds no partition yet or an inconsistent one.
    bool RestoreBackup();
    /// layer's partition := the start copy, every region fitted anew, energy and
    /// reconstruction recomputed. False when there is no start copy.
    bool RestoreStart();
    /// Step(0) guarded; false when it failed and no backup could mend it.
    bool RunStep();

    /// The partition the run started from, without models, for a run whose first step is not
    /// a multiple of kBackupInterval (its first steps have no copy of the layer); kept until
    /// the last step, in case a later failure also spoils the backup.
    std::unique_ptr<mcmcLayerRegion> start_partition;
};

namespace tessel {

/// Move index -> the words of the tools' reports ("split", "merge", ...).
const char* MoveName(int move);

}  // namespace tessel
