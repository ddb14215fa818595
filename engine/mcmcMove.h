#pragma once

#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"
#include "numeric/zelt_Raster.h"

#include <cstdint>
#include <optional>

class mcmcClusterMergeKernel;
class mcmcClusterSplitKernel;
class mcmcImageFeatures;
class mcmcLayerRegion;
class mcmcLayerSeg;
class mcmcMergeKernel;
class mcmcModelSelector;
class mcmcRegion;
class mcmcSplitKernel;

namespace tessel {

/// The annealing temperature at step t of an image of rows x cols pixels:
/// C / exp(115 t / (0.68 rows cols)) + 0.05 with C = 7000 on colour images, 3500 on grey ones.
/// A partition not yet sized (rows or cols 0) has no schedule to run down: it gets the
/// temperature of step 0, C + 0.05.
double AnnealingTemperature(int step, int rows, int cols, bool colour);
/// The temperature of the layer's current iteration, from its partition's size and the colour
/// flag of its image features (grey without features). Computed afresh at every call.
double LayerTemperature(const mcmcLayerSeg* layer);
/// One uniform number in [0, 1] from the system generator, as RandomUniform draws it, without
/// the two draws that constructing a RandomUniform takes.
double UniformDraw();

}  // namespace tessel

/// Abstract base of the eight sampler moves. The engine asks a move to propose, to decide by
/// the Metropolis-Hastings test and to keep or undo its proposal; the base keeps the test's
/// energies and probabilities, the four status lines the document shows, and the proposal
/// distributions over regions and partners. Every pointer is borrowed from the engine.
///
/// Each sampler and probability call builds a fresh distribution over the active regions (or
/// a region's neighbours) in list order; building one consumes two draws of the generator
/// whatever the partition holds, so the calls are part of the random sequence.
class mcmcMove {
public:
    static constexpr int kScales = 3;
    static constexpr int kLineSize = 200;

    mcmcMove(mcmcLayerSeg* layer, mcmcSplitKernel* split_kernels[kScales],
             mcmcMergeKernel* merge_kernels[kScales], mcmcImageFeatures* features,
             mcmcClusterSplitKernel* cluster_split, mcmcClusterMergeKernel* cluster_merge,
             mcmcModelSelector* selector, std::int32_t* step);
    virtual ~mcmcMove() = default;
    mcmcMove(const mcmcMove&) = delete;
    mcmcMove& operator=(const mcmcMove&) = delete;

    /// Clears the test fields, `proposed` and the four lines; `accepted` stays. Every override
    /// calls it first.
    virtual void Propose();
    /// The Metropolis-Hastings test on the stored energies (already divided by T) and
    /// probabilities; writes lines 1 to 3. Draws once only when the ratio is above 1e-20.
    virtual bool AcceptTest();
    /// Keeps or undoes the proposal; nothing unless `proposed`.
    virtual void Commit() = 0;
    virtual void SetLayer(mcmcLayerSeg* layer);

    // Samplers return a region id, -1 when the distribution has no candidate; each
    // probability is the chance that its sampler returns the region (0 when it cannot).
    virtual int SampleMergePartner(int region);
    virtual int SampleClusterMergePartner(int region);
    virtual int SampleSplitRegion();
    virtual double SplitRegionProbability(int region);
    virtual int SampleSiblingSplitRegion();
    virtual double SiblingSplitRegionProbability(int region);
    virtual int SampleMergeRegion();
    virtual double MergeRegionProbability(int region);
    virtual int SampleSiblingMergeRegion();
    virtual double SiblingMergeRegionProbability(int region);
    /// The split-region distribution.
    virtual int SampleSwitchRegion();
    virtual double SwitchRegionProbability(int region);
    /// -1 below 3 regions, else the split-region distribution.
    virtual int SampleDiffusionRegion();
    virtual double DiffusionRegionProbability(int region);
    virtual int SampleClusterSplitRegion();
    virtual double ClusterSplitRegionProbability(int region);
    virtual int SampleClusterMergeRegion();
    virtual double ClusterMergeRegionProbability(int region);
    /// Weights of the three edge scales (a distribution set over 0..2) from the source
    /// counts; left as it is when every count is 0.
    virtual void SetSourceWeights(DiscretePdf& scales);

    double MergePartnerProbability(int region, int partner);
    double ClusterMergePartnerProbability(int region, int partner);
    double SiblingMergePartnerProbability(int region, int partner);

    /// While one is held, MergeRegionProbability answers from the first distribution it
    /// builds: for a run of calls between which the partition does not change. Each call
    /// still takes the two draws of the distribution it would have built.
    class KeepMergeRegionPdf {
    public:
        explicit KeepMergeRegionPdf(mcmcMove& move);
        ~KeepMergeRegionPdf();
        KeepMergeRegionPdf(const KeepMergeRegionPdf&) = delete;
        KeepMergeRegionPdf& operator=(const KeepMergeRegionPdf&) = delete;

    private:
        mcmcMove& m_move;
        bool m_was_kept;
    };

    /// The layer's partition, null without one.
    mcmcLayerRegion* Partition() const;
    /// T(t) at the layer's iteration, computed afresh.
    double Temperature() const;

    /// Line 0 is the move's own, lines 1 to 3 the test's.
    char status_lines[4][kLineSize];
    /// Proposed labels written by the kernels; image-sized, contents undefined at first.
    Raster<int> label_raster;
    double Gw2_dw1 = 0;
    double E2 = 0;
    double Gw1_dw2 = 0;
    double E1 = 0;
    double rate = 0;
    bool accepted = false;
    bool proposed = false;
    /// Per edge scale (0 coarsest): the atom count of that scale's split kernel after the last
    /// preparation, 0 when it is below 2.
    Matrix<int> source_counts;
    mcmcSplitKernel* split_kernels[kScales];
    mcmcMergeKernel* merge_kernels[kScales];
    mcmcClusterSplitKernel* cluster_split_kernel;
    mcmcClusterMergeKernel* cluster_merge_kernel;
    mcmcImageFeatures* features;
    /// Image-sized scratch map for the kernels' preparations; zeroed at construction.
    Raster<int> work_raster;
    mcmcModelSelector* selector;
    mcmcLayerSeg* layer;
    /// The engine's step counter.
    std::int32_t* step;

protected:
    /// Line 0: "iteration=%d T=%.2f, " and the move's words.
    void WriteMoveLine(const char* words);

    /// Which candidates a distribution admits and how much each weighs.
    enum class Pick {
        Split,
        ClusterSplit,
        SiblingSplit,
        Merge,
        ClusterMerge,
        SiblingMerge,
    };
    enum class Partner { Merge, ClusterMerge };

    /// Fills `pdf` (Set(0, n - 1, 1)) and `ids` over the active regions; the number of
    /// admitted candidates, 0 when the precondition fails (split distributions: at least 1).
    int BuildRegionPdf(Pick pick, DiscretePdf& pdf, Matrix<int>& ids);
    /// The same over region's neighbours.
    int BuildPartnerPdf(Partner kind, int region, DiscretePdf& pdf, Matrix<int>& ids);
    int BuildSiblingPartnerPdf(int region, DiscretePdf& pdf, Matrix<int>& ids);
    int SampleRegion(Pick pick);
    double RegionProbability(Pick pick, int region);
    /// sqrt of the squared distance of the two models' parameter vectors; 0 when either has no
    /// model or the vectors differ in shape.
    double ModelDistance(const mcmcRegion& a, const mcmcRegion& b);
    /// 1 / (dmin + 20), dmin the smallest distance to a valid neighbour with a model (1e10
    /// when there is none).
    double MergeWeight(mcmcRegion& region);

private:
    Matrix<double> m_params_a;
    Matrix<double> m_params_b;
    bool m_keep_merge_pdf = false;
    /// The kept merge-region distribution (a copy: building a distribution draws, copying
    /// does not), its region ids and admitted count.
    std::optional<DiscretePdf> m_merge_pdf;
    Matrix<int> m_merge_ids;
    int m_merge_admitted = 0;
};
