/*
 * Draws a random two-way cut of one region along the feature-space clusters and turns it into
 * numbered connected pieces. PrepareClusterSplit must run first: it writes the region into the
 * mask and sets the work box that SampleClusterSplit reads. Sampling counts the clusters under the
 * mask, sends each cluster to side 1 or 2, writes the sides into the group map and relabels that
 * map into pieces. The shared probability carries the outcome, with 0 meaning that there is no
 * proposal.
 */
#include "engine/mcmcClusterSplitKernel.h"

#include "cues/mcmcClusterSpace.h"
#include "engine/ClusterPieces.h"
#include "models/mcmcModelSelector.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <vector>

namespace {

/// The cluster space the region models of this type read: the run's intensity or colour
/// clustering.
constexpr int kClusterModelType = 7;
/// Weight of a cluster that coincides with one of the two drawn ones.
constexpr double kCoincidentWeight = 1000.0;
// Below this distance 1 / d is not taken, so a distance of 0 causes no division by zero.
constexpr double kCoincidentDistance = 1e-10;
/// Draws of the second cluster before giving up; a region that reaches it has one cluster.
constexpr int kMaxSecondDraws = 1 << 20;

// Both ends of the row and column ranges are included. An empty range gives 0, as does one without
// positive values.
int LargestValue(const Matrix<int>& m, int row0, int row1, int col0, int col1)
{
    int largest = 0;
    for (int r = row0; r <= row1; ++r) {
        const int* row = m.row_ptrs[r];
        for (int c = col0; c <= col1; ++c) {
            largest = std::max(largest, row[c]);
        }
    }
    return largest;
}

}  // namespace

mcmcClusterSplitKernel::mcmcClusterSplitKernel()
    : candidates(new mcmcSplitMergeCandidate[kCandidates])
{}

mcmcClusterSplitKernel::~mcmcClusterSplitKernel() = default;

void mcmcClusterSplitKernel::Reset()
{
    mcmcSplitMerge::Reset();
    // The whole table is walked, not just piece_count entries, because an earlier split may have
    // filled more of it.
    for (int i = 0; i < candidate_capacity; ++i) {
        candidates[i].Clear();
    }
}

mcmcClusterSpace* mcmcClusterSplitKernel::ClusterSpace() const
{
    return selector != nullptr ? selector->ClusterSpaceOfType(kClusterModelType) : nullptr;
}

int mcmcClusterSplitKernel::PrepareClusterSplit(int id, Matrix<int>& work, int)
{
    mode = 0;
    region_ids.SetDimension(1, 1);
    region_ids.data[0] = id;
    m_region = id;
    // Set before the checks so that either early return leaves a state in which SampleClusterSplit
    // stops with probability 0.
    m_region_too_small = true;
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* region = partition != nullptr ? partition->Region(id) : nullptr;
    if (region == nullptr) {
        return 0;
    }
    mask = &work;
    // The sampling takes every positive mask value for a pixel of the region, so values left from
    // an earlier use must go first.
    ClearMap(work);
    mcmcBlock block;
    const int count = block.Fill(*region, work, 1);
    if (count < kSmallComponent) {
        MapWrittenAnywhere(work);
        piece_count = 1;
        return count;
    }
    m_region_too_small = false;
    const IntBox box = region->BoundingBox();
    MapFilled(work, box, count);
    work_col0 = box.col0;
    work_col1 = box.col1;
    work_row0 = box.row0;
    work_row1 = box.row1;
    Reset();
    cand0.SetFromRegion(*region);
    return count;
}

void mcmcClusterSplitKernel::ClearGroupMap()
{
    if (group_map.rows != labels.rows || group_map.cols != labels.cols) {
        group_map.SetDimension(labels.rows, labels.cols);
        group_map.Zero();
    } else {
        for (int r = m_group_row0; r <= m_group_row1; ++r) {
            std::fill(group_map.row_ptrs[r] + m_group_col0,
                      group_map.row_ptrs[r] + m_group_col1 + 1, 0);
        }
    }
    // A last row of -1 marks the box as empty, so clearing again before the next write touches
    // nothing.
    m_group_row1 = -1;
    m_group_col1 = -1;
}

void mcmcClusterSplitKernel::CopyLabelsToPieces()
{
    if (m_pieces.rows != labels.rows || m_pieces.cols != labels.cols) {
        m_pieces = labels;
        m_pieces_written = IntBox{0, labels.cols - 1, 0, labels.rows - 1};
        return;
    }
    // The merge reads the pieces only in the work area; outside the box of the last writes
    // they are 0, and the box grows to take this copy in.
    const IntBox area{std::max(work_col0, 0), std::min(work_col1, labels.cols - 1),
                      std::max(work_row0, 0), std::min(work_row1, labels.rows - 1)};
    if (area.col0 > area.col1 || area.row0 > area.row1) {
        return;
    }
    for (int r = area.row0; r <= area.row1; ++r) {
        std::copy(labels.row_ptrs[r] + area.col0, labels.row_ptrs[r] + area.col1 + 1,
                  m_pieces.row_ptrs[r] + area.col0);
    }
    IntBox& w = m_pieces_written;
    // An empty box is replaced rather than joined, since its 0 minimums would stretch the union to
    // the map's corner. Otherwise columns 3..10 and 8..15 join to 3..15.
    w = w.col0 > w.col1 || w.row0 > w.row1
            ? area
            : IntBox{std::min(w.col0, area.col0), std::max(w.col1, area.col1),
                     std::min(w.row0, area.row0), std::max(w.row1, area.row1)};
}

void mcmcClusterSplitKernel::SampleClusterSplit()
{
    // Each early return below relies on this 0 to report that no split was drawn.
    probability = 0;
    mcmcClusterSpace* space = ClusterSpace();
    const int k = space != nullptr ? space->ClusterCount(0) : 0;
    if (m_region_too_small || mask == nullptr || k < 1) {
        return;
    }
    // The area the preparation set, clipped to every map read here.
    const int row0 = std::max(work_row0, 0);
    const int col0 = std::max(work_col0, 0);
    const int row1 =
        std::min({work_row1, mask->rows - 1, space->cluster_labels.rows - 1, labels.rows - 1});
    const int col1 =
        std::min({work_col1, mask->cols - 1, space->cluster_labels.cols - 1, labels.cols - 1});
    const Matrix<int>& cluster = space->cluster_labels;

    DiscretePdf shares;
    shares.Set(0, k - 1, 1);
    for (int r = row0; r <= row1; ++r) {
        for (int c = col0; c <= col1; ++c) {
            if (mask->Data(r, c) > 0) {
                shares.AddValue(cluster.Data(r, c), 1.0);
            }
        }
    }
    if (!shares.Normalize()) {
        return;
    }
    double largest = 0;
    for (int j = 0; j < k; ++j) {
        largest = std::max(largest, shares.bins.data[j]);
    }
    // With 85 of 100 pixels in one cluster the split is refused. Passing this test also keeps 1 -
    // p1 and 1 - p2 at about 0.2 or more, so the divisions below are sound and the redraw loop
    // seldom runs long.
    if (largest > kDominantShare) {
        return;
    }

    const int c1 = static_cast<int>(shares.Sample());
    int c2 = c1;
    for (int tries = 0; c2 == c1; ++tries) {
        if (tries == kMaxSecondDraws) {
            return;
        }
        c2 = static_cast<int>(shares.Sample());
    }
    const double p1 = shares.Value(c1);
    const double p2 = shares.Value(c2);
    // The same pair can be drawn in either order, so both orders are summed. For shares 0.5 and
    // 0.3 that is 0.15 / 0.5 + 0.15 / 0.7, about 0.514, before the factor params[6].
    probability = params[6] * (p1 * p2 / (1 - p1) + p1 * p2 / (1 - p2));

    std::vector<int> side(static_cast<std::size_t>(k), 0);
    side[static_cast<std::size_t>(c1)] = 1;
    side[static_cast<std::size_t>(c2)] = 2;
    for (int j = 0; j < k; ++j) {
        if (j == c1 || j == c2) {
            continue;
        }
        const double d1 = space->ClusterDistance(j, c1);
        const double d2 = space->ClusterDistance(j, c2);
        // The nearer cluster gets the larger weight: distances 1 and 3 give weights 1 and 1/3, so
        // side 1 is drawn with chance 0.75.
        const double w1 = d1 < kCoincidentDistance ? kCoincidentWeight : 1.0 / d1;
        const double w2 = d2 < kCoincidentDistance ? kCoincidentWeight : 1.0 / d2;
        DiscretePdf coin;
        coin.Set(1, 2, 1);
        coin.SetValue(1, w1);
        coin.SetValue(2, w2);
        coin.Normalize();
        side[static_cast<std::size_t>(j)] = static_cast<int>(coin.Sample());
        // A cluster without pixels in the region changes nothing whichever side it gets, so its
        // coin leaves the probability alone.
        if (shares.Value(j) > 0) {
            probability *= 0.5;
        }
    }

    // Only masked pixels are written below, so the sides of the last proposal have to be cleared
    // first.
    ClearGroupMap();
    for (int r = row0; r <= row1; ++r) {
        for (int c = col0; c <= col1; ++c) {
            if (mask->Data(r, c) > 0) {
                const int v = cluster.Data(r, c);
                group_map.Data(r, c) = v >= 0 && v < k ? side[static_cast<std::size_t>(v)] : 0;
            }
        }
    }
    // Kept for the next clearing and for ClusterSplitProposal, which looks for sided pixels only
    // inside this box.
    m_group_row0 = row0;
    m_group_row1 = row1;
    m_group_col0 = col0;
    m_group_col1 = col1;

    const IntBox box{col0, col1, row0, row1};
    int bound =
        tessel::RelabelClusterPieces(group_map, box, m_pieces, m_piece_box, m_pieces_written) + 1;
    // The bound is one above the value returned, so a return of 199 passes and 200 is refused. The
    // probability is already positive here and must be taken back.
    if (bound > kMaxPieces) {
        probability = 0;
        return;
    }
    // The first merge reads the pieces and writes the labels, which are then relabelled. The
    // second needs that result as its source, hence the new bound and the copy back into the
    // pieces.
    MergeSmallComponents(m_pieces, labels, bound);
    LabelComponents(true);
    // Both merges leave the labels raster 0 outside the area.
    bound = LargestValue(labels, row0, row1, col0, col1) + 1;
    CopyLabelsToPieces();
    piece_count = MergeSmallComponents(m_pieces, labels, bound);
    // If absorbing small pieces leaves a single one, the region would be replaced by itself, so
    // the proposal is dropped.
    if (piece_count <= 1) {
        probability = 0;
    }
}
