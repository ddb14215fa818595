#pragma once

#include "models/mcmcRunSettings.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"
#include "partition/IntBox.h"

#include <cstdint>
#include <vector>

class mcmcImageFeatures;
class mcmcLayerRegion;
class mcmcLayerSeg;
class mcmcModelSelector;
class mcmcRegion;
class mcmcRegionModel;

/// A region model with the boundary cost that belongs with it: the state of one region (or
/// sibling group) before or after a proposal. Owns its model; empty when the model is null.
class mcmcSplitMergeCandidate {
public:
    mcmcSplitMergeCandidate() = default;
    virtual ~mcmcSplitMergeCandidate();
    mcmcSplitMergeCandidate(const mcmcSplitMergeCandidate&) = delete;
    mcmcSplitMergeCandidate& operator=(const mcmcSplitMergeCandidate&) = delete;

    /// Model released, value 0.
    virtual void Clear();
    /// A one-component clone of the region's model (none when it has none) and, as value, the
    /// boundary cost of the region's sibling group.
    virtual void SetFromRegion(mcmcRegion& region);

    mcmcRegionModel* model = nullptr;
    double value = 0;
};

/// Shared base of the split, merge and clustering kernels that compute the partition-editing
/// proposals: the working label maps, the prepared region ids, the four candidates (0 and 1
/// the regions as they are, 2 and 3 the proposed ones), the labelling of connected components
/// inside the prepared area and the merging of small components. Owned by the engine; the
/// layer, edge label map, selector and mask are borrowed.
///
/// Proposals return their probability and write the proposed state's energy divided by T(t)
/// through an out-parameter; the out-value means nothing when the probability is 0.
class mcmcSplitMerge {
public:
    /// Pieces below this many pixels are merged into a neighbour.
    static constexpr int kSmallComponent = 11;
    /// Passes of MergeSmallComponents.
    static constexpr int kMergePasses = 5000;

    mcmcSplitMerge();
    virtual ~mcmcSplitMerge() = default;
    mcmcSplitMerge(const mcmcSplitMerge&) = delete;
    mcmcSplitMerge& operator=(const mcmcSplitMerge&) = delete;

    /// Binds the kernel to one edge scale: keeps the edge label map, label bound, layer and
    /// selector, copies the move parameters, sizes the labels raster and the working copy to
    /// the edge map (labels zeroed) and drops the mask. The features are not used.
    virtual void Init(mcmcImageFeatures* features, Raster<int>* edge_labels, int label_bound,
                      mcmcLayerSeg* layer, const mcmcParams& params, mcmcModelSelector* selector);
    /// Clears the four candidates.
    virtual void Reset();
    /// Changes nothing.
    virtual void GatherRegions();
    /// Init without an edge label map: the rasters take the size of the features' image.
    void InitForClustering(mcmcImageFeatures* features, mcmcLayerSeg* layer,
                           const mcmcParams& params, mcmcModelSelector* selector);

    /// Work box := the bounding box of the map's positive cells (the empty box when none).
    void ComputeWorkArea(const Matrix<int>& map);
    /// ComputeWorkArea that looks only inside `within` when the map's positive cells there
    /// number `positives`, which must be at least how many the whole map holds; any other
    /// count falls back to the whole map.
    void ComputeWorkArea(const Matrix<int>& map, const IntBox& within, int positives);
    /// Numbers the 4-connected pieces of the prepared area (mask > 0 in the work box) of
    /// equal value, in raster order of their first pixels, from the labels raster or from the
    /// edge label map: afterwards the labels raster holds 1..n there. Returns n.
    int LabelComponents(bool use_own_labels);
    /// LabelComponents whose numbering is left in the working copy only (valid in the work
    /// box) when `keep_labels` is false: for callers that renumber it into the labels next.
    int NumberComponents(bool use_own_labels, bool keep_labels);
    /// Regroups pieces below 11 pixels of `labels` inside the prepared area into their first
    /// adjacent live label, renumbers the live labels 1.. in index order into `out` (zeroed
    /// first) and returns their number. Every label of the area must be below `bound`, else
    /// it throws XPT_OutOfBound ("lb1<num_regions").
    int MergeSmallComponents(Matrix<int>& labels, Matrix<int>& out, int bound);
    /// NumberComponents(use_own_labels, false), then MergeSmallComponents(working_copy,
    /// labels, component_bound), with the same results: the pieces' sizes and adjacency are
    /// gathered as they are numbered, so the merge need not scan the area again.
    int NumberAndMergeSmallComponents(bool use_own_labels);
    /// Mode 1 on one region: its id, Reset, cand0 := the region. The id must name a region.
    void SetRegion(int region);
    /// The layer's partition, null without a layer.
    mcmcLayerRegion* Partition() const;
    /// out := the labels raster. Only the boxes where either may be non-zero are copied when
    /// out is a map the kernel itself last wrote (see ClearMap).
    void CopyLabelsInto(Matrix<int>& out);
    /// T(t) at the layer's iteration.
    double Temperature() const;

    Raster<int> labels;
    /// The caller's work map, positive on the prepared region; borrowed.
    Matrix<int>* mask = nullptr;
    ColumnVector<int> region_ids;
    ColumnVector<int> new_region_ids;
    /// Per component of the last LabelComponents: the labels-raster value it had minus 1
    /// (-1 when unset).
    Matrix<int> component_map;
    ColumnVector<int> group_list1;
    ColumnVector<int> group_list2;
    /// Labels of the scale's edge label map.
    int label_bound = 0;
    /// Inclusive; empty is 9999, -1, 9999, -1.
    int work_col0 = kEmptyBoxMin;
    int work_col1 = -1;
    int work_row0 = kEmptyBoxMin;
    int work_row1 = -1;
    mcmcParams params;
    double probability = 0;
    /// 0 own proposal, 1 reverse of the partner's, 2 sibling split, 3 sibling merge.
    int mode = 0;
    /// max(label bound + 1, components + 1), from LabelComponents.
    int component_bound = 0;
    /// The one or two regions' energies of the last proposal (model energy + boundary cost).
    Matrix<double> energies;
    bool too_small = false;
    /// The last numbering's source with its components; only the work box is kept up.
    Matrix<int> working_copy;
    mcmcLayerSeg* layer = nullptr;
    Raster<int>* edge_labels = nullptr;
    mcmcModelSelector* selector = nullptr;
    mcmcSplitMergeCandidate cand0;
    mcmcSplitMergeCandidate cand1;
    mcmcSplitMergeCandidate cand2;
    mcmcSplitMergeCandidate cand3;

    static constexpr int kEmptyBoxMin = 9999;

    /// A caller's map the kernel writes, by its storage and size, and the box outside which
    /// the kernels left it 0.
    struct MapRecord {
        const int* storage = nullptr;
        int rows = 0;
        int cols = 0;
        IntBox box{0, -1, 0, -1};
        /// The map a shared record belongs to; null for a kernel's own.
        const Matrix<int>* map = nullptr;
        /// Set by ClearMap until MapFilled: the map was all 0 before the fills.
        bool cleared = false;
    };
    /// Makes `record` the one record of `map` for this kernel and for every other kernel it is
    /// shared with, so that a map several kernels write in turn is still cleared and copied
    /// only where any of them wrote it. The record must outlive the kernel's use of the map.
    void ShareMapRecord(const Matrix<int>& map, MapRecord* record);
    /// Drops a shared record: the map is no longer tracked through it.
    void UnshareMapRecord(const MapRecord* record);

protected:
    /// labels := 0 everywhere, by clearing only where the kernel last wrote it.
    void ClearLabels();
    /// Records that the labels may now be non-zero in rows r0..r1, columns c0..c1.
    void LabelsWritten(int r0, int r1, int c0, int c1);
    /// Records that the labels may now be non-zero anywhere.
    void LabelsWrittenAnywhere();
    /// Zeroes a caller's map that the kernel fills: where the kernel last wrote it when it
    /// wrote it last, else whole. A map handed in again must not have been written by others
    /// in between; the engine's moves keep their work and label maps for their kernels.
    void ClearMap(Matrix<int>& map);
    /// Records the cells `written` positive by fills into a map just cleared by ClearMap:
    /// within `box` when all of them are found there, else anywhere.
    void MapFilled(Matrix<int>& map, const IntBox& box, int written);
    /// Records that a caller's map may now be non-zero anywhere.
    void MapWrittenAnywhere(const Matrix<int>& map);
    /// The box outside which the labels are 0.
    IntBox LabelsBox() const;
    /// The labels' positive cells, all inside `box` (the box the kernel's writes reached).
    int LabelsPositives(IntBox& box) const;
    /// Records the cells `written` positive by fills into cleared labels: within `box` when
    /// all of them are found there, else anywhere.
    void LabelsFilled(const IntBox& box, int written);

    /// A stretch of one row's cells, first..last inclusive, that join pieces by one value;
    /// `set` is its provisional set, then its piece number.
    struct PieceRun {
        int row;
        int first;
        int last;
        int value;
        int set;
    };
    /// The prepared area's cells as runs in raster order, each of one label in the labels
    /// raster, when the last NumberAndMergeSmallComponents wrote the labels run by run; null
    /// otherwise, and once the labels are written again. Valid until the mask is next written.
    const std::vector<PieceRun>* MergedRuns() const
    {
        return m_runs_merged ? &m_piece_runs : nullptr;
    }

private:
    /// Work box := the bounding box of the map's positive cells in rows r0..r1, columns
    /// c0..c1 (the empty box when none); the number of those cells.
    int ScanWorkArea(const Matrix<int>& map, int r0, int r1, int c0, int c1);
    /// Numbers the pieces of the working copy inside the clipped box (rows r0..r1, columns
    /// c0..c1) into it and fills the component map; the number of pieces.
    int NumberPieces(int r0, int r1, int c0, int c1);
    /// Adjacency and member lists of labels 0..m-1 emptied.
    void ClearAdjacency(int m);
    /// The merge of MergeSmallComponents over the clipped area from the alive flags, counts
    /// and adjacency of its m labels gathered before. With `runs`, the area's cells are
    /// exactly those runs, each holding its piece number in the map.
    int MergeGathered(Matrix<int>& map, Matrix<int>& out, int r0, int r1, int c0, int c1,
                      bool have_area, int m, const std::vector<PieceRun>* runs = nullptr);

    /// The box outside which the labels raster is 0, kept by every write of the kernel's own
    /// so that a clear of the whole image touches only it. It holds for the storage and size
    /// it was recorded with; any other (the raster resized or assigned) is cleared whole.
    int m_written_r0 = 0;
    int m_written_r1 = -1;
    int m_written_c0 = 0;
    int m_written_c1 = -1;
    const int* m_written_storage = nullptr;
    int m_written_rows = 0;
    int m_written_cols = 0;
    /// The record of the map: a shared one when the map has one, else the kernel's own, made
    /// (with a whole box: its contents unknown) when there is none.
    MapRecord& TrackOf(const Matrix<int>& map);
    /// Two own records are kept: a split kernel serves the split and the merge move.
    MapRecord m_maps[2];
    /// Records of maps that other kernels write too, held by the kernels' caller.
    std::vector<MapRecord*> m_shared;
    int m_next_map = 0;
    /// Scratch of NumberPieces, kept so that a warm kernel allocates nothing.
    std::vector<PieceRun> m_piece_runs;
    /// Set when MergeGathered wrote the labels from the runs.
    bool m_runs_merged = false;
    /// Per piece, the index of its last run.
    std::vector<int> m_piece_last;
    std::vector<int> m_piece_parent;
    std::vector<int> m_piece_number;
    /// NumberPieces gathers the merge's counts and adjacency when asked (m_gather), and
    /// says whether it did (m_gathered).
    bool m_gather = false;
    bool m_gathered = false;
    /// Scratch of MergeSmallComponents, by label.
    std::vector<int> m_alive;
    std::vector<int> m_count;
    std::vector<int> m_merged;
    std::vector<int> m_number;
    std::vector<int> m_around;
    /// Sparse symmetric adjacency: each label's neighbours in increasing order, so the first
    /// live one found is the first in index order, as with a full label x label table.
    std::vector<std::vector<int>> m_adjacent;
    std::vector<std::vector<int>> m_members;
};
