#pragma once

#include "engine/mcmcSplitMerge.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"
#include "partition/IntBox.h"

#include <memory>

class mcmcClusterMergeKernel;
class mcmcClusterSpace;
class mcmcLayerRegion;

/// Cuts one region along the run's feature-space clustering: two clusters present in the
/// region are drawn, every other cluster is sent to the side of the nearer one by a weighted
/// coin, and the two-sided map is broken into connected pieces (small ones absorbed), each of
/// which becomes a new region with a model of its own. Owned by the engine and paired with the
/// clustering merge kernel, which evaluates the way back.
///
/// A proposal builds the pieces in the partition before the move's test; the move keeps the
/// partition's backup. Every distribution is built afresh per proposal (two draws each).
class mcmcClusterSplitKernel : public mcmcSplitMerge {
public:
    /// Entries of the candidate table; grown only should a split ever make more pieces.
    static constexpr int kCandidates = 1000;
    /// More pieces than this before the small ones are absorbed: no proposal.
    static constexpr int kMaxPieces = 200;
    /// A region this much of one cluster is not split.
    static constexpr double kDominantShare = 0.8;

    mcmcClusterSplitKernel();
    ~mcmcClusterSplitKernel() override;

    /// Mode 0 on one region: the work map (zeroed) becomes the mask holding the region's pixels
    /// as 1, the work box its bounding box and cand0 the region as it is. The pixel count; 0
    /// for an id that names no region. Below 11 pixels the piece count is 1 and no proposal
    /// follows.
    int PrepareClusterSplit(int region, Matrix<int>& work, int unused);
    /// Draws a clustering split, replaces the region by its pieces in the partition and fits
    /// their models; returns the proposal probability and writes the new state's energy over
    /// T. 0 (energy meaningless) when the region cannot be split or a pool runs out, the
    /// partition then possibly half built. The map is not used: the labels raster holds the
    /// pieces 1..n inside the region afterwards.
    double ClusterSplitProposal(double* energy_out, Matrix<int>* label_map);
    /// The new regions take clones of their candidates' models and renew their boundary costs;
    /// their number.
    int ApplyClusterSplit();
    /// The base reset and every candidate of the table cleared.
    void Reset() override;
    void SetPartner(mcmcClusterMergeKernel* kernel) { partner = kernel; }

    /// The drawing part of a proposal: probability and, when positive, the pieces 1..n in the
    /// labels raster and the sides (1, 2) of the region's pixels in the group map.
    void SampleClusterSplit();
    /// Candidate i := a model fitted to label i + 1 of the map inside the work box.
    void CreateCandidateModels(Matrix<int>& map, int n);
    /// The clustering the kernel cuts along (the selector's space of type 7), or null.
    mcmcClusterSpace* ClusterSpace() const;

    /// 1: the prepared region cannot be split.
    int piece_count = 1;
    /// One per new region: its model and boundary cost.
    std::unique_ptr<mcmcSplitMergeCandidate[]> candidates;
    int candidate_capacity = kCandidates;
    /// 1 or 2 at the prepared region's pixels, 0 elsewhere.
    Matrix<int> group_map;
    mcmcClusterMergeKernel* partner = nullptr;

private:
    void EnsureCandidates(int n);
    /// Zeroes the group map where the last proposal wrote it.
    void ClearGroupMap();
    /// The labels into the pieces for the last small-piece merge, over the work area only.
    void CopyLabelsToPieces();

    /// The prepared region had fewer than 11 pixels or was no region.
    bool m_region_too_small = true;
    int m_region = -1;
    /// The group map's pieces, the box they were computed in and the part of m_pieces the last
    /// relabelling wrote; the map of the new regions for the model fit.
    Raster<int> m_pieces;
    Raster<int> m_piece_box;
    IntBox m_pieces_written{0, -1, 0, -1};
    Matrix<int> m_new_region_map;
    /// The box outside which the new regions' map is 0; whole when a fill was not found
    /// wholly inside the box it was searched in.
    IntBox m_new_regions_written{0, -1, 0, -1};
    /// Box of the group map's last writes.
    int m_group_row0 = 0;
    int m_group_row1 = -1;
    int m_group_col0 = 0;
    int m_group_col1 = -1;
};
