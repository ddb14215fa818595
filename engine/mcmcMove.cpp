/*
 * Supplies what the sampler moves share: the annealing temperature, the weighted choice of regions
 * and partners, and the acceptance test. A sampler and its matching probability call rebuild the
 * same distribution from the current partition, so a probability belongs to the partition state in
 * which it is asked for. Propose clears the test fields, a derived move fills in energies and
 * probabilities, and AcceptTest turns them into a decision. The walks over regions and neighbours
 * use cursors held by the partition and the regions, so nested walks over the same object must be
 * avoided.
 */
#include "engine/mcmcMove.h"

#include "cues/mcmcImageFeatures.h"
#include "engine/LayerAccess.h"
#include "models/mcmcRegionModel.h"
#include "numeric/PlaneGeometry.h"
#include "partition/mcmcLayerRegion.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tessel {

namespace {

constexpr double kColourTemperature = 7000.0;
constexpr double kGreyTemperature = 3500.0;
constexpr double kCoolingRate = 115.0;
constexpr double kAreaFactor = 0.68;
// The floor added to the schedule keeps the temperature above zero, so energies can be divided by
// it at late steps.
constexpr double kFinalTemperature = 0.05;
/// The scale of RandomUniform's draws.
constexpr double kDrawScale = 1.0 / 32767.0;

}  // namespace

double AnnealingTemperature(int step, int rows, int cols, bool colour)
{
    const double c = colour ? kColourTemperature : kGreyTemperature;
    if (rows <= 0 || cols <= 0) {
        return c + kFinalTemperature;
    }
    // The double factors come first, so rows times cols is not formed as an int and cannot
    // overflow. On a 100 x 100 colour image, step 100 gives 7000 / exp(11500 / 6800), about 1290.
    return c / std::exp(kCoolingRate * step / (kAreaFactor * rows * cols)) + kFinalTemperature;
}

double UniformDraw()
{
    return RandomInt() * kDrawScale;
}

// A missing partition counts as size 0 x 0, which yields the starting temperature whatever the
// iteration.
double LayerTemperature(const mcmcLayerSeg* layer)
{
    const mcmcLayerRegion* partition = LayerPartition(layer);
    const mcmcImageFeatures* features = LayerFeatures(layer);
    const bool colour = features != nullptr && features->is_color;
    const int rows = partition != nullptr ? partition->rows : 0;
    const int cols = partition != nullptr ? partition->cols : 0;
    return AnnealingTemperature(LayerIteration(layer), rows, cols, colour);
}

}  // namespace tessel

namespace {

// Keeps the weight finite for identical models: distance 0 gives 1 / 20 = 0.05.
constexpr double kMergeDistanceOffset = 20.0;
// Gives a region with no usable neighbour a weight near 1e-10, tiny but not zero.
constexpr double kNoNeighbourDistance = 1e10;
constexpr double kLowestRate = 1e-20;
/// Priors of the three edge scales in the source weights.
constexpr double kScalePriors[mcmcMove::kScales] = {1.0, 5.0, 10.0};
// Starting value of the search for the smallest source count; finding it unchanged means no scale
// has a count to use.
constexpr int kNoCount = 99999;

// Null counts as no regions, which lets the builders return before they dereference the partition.
int RegionCount(const mcmcLayerRegion* partition)
{
    return partition != nullptr ? partition->num_regions : 0;
}

/// One bin per candidate; draws nothing (the distribution's construction did).
void SetBins(DiscretePdf& pdf, Matrix<int>& ids, int n)
{
    // Bin i stands for ids[i], so a sampled value serves directly as an index. n must be at least
    // 1.
    pdf.Set(0, n - 1, 1);
    ids.SetDimension(n, 1);
}

int IndexOf(const Matrix<int>& ids, int id)
{
    const int n = ids.rows * ids.cols;
    for (int i = 0; i < n; ++i) {
        if (ids.data[i] == id) {
            return i;
        }
    }
    return -1;
}

}  // namespace

mcmcMove::mcmcMove(mcmcLayerSeg* layer_, mcmcSplitKernel* split[kScales],
                   mcmcMergeKernel* merge[kScales], mcmcImageFeatures* features_,
                   mcmcClusterSplitKernel* cluster_split, mcmcClusterMergeKernel* cluster_merge,
                   mcmcModelSelector* selector_, std::int32_t* step_)
    : cluster_split_kernel(cluster_split)
    , cluster_merge_kernel(cluster_merge)
    , features(features_)
    , selector(selector_)
    , layer(layer_)
    , step(step_)
{
    // Empty strings make the lines readable before the first proposal.
    for (auto& line : status_lines) {
        line[0] = '\0';
    }
    for (int i = 0; i < kScales; ++i) {
        split_kernels[i] = split != nullptr ? split[i] : nullptr;
        merge_kernels[i] = merge != nullptr ? merge[i] : nullptr;
    }
    source_counts.SetDimension(kScales, 1);
    source_counts.Zero();
    // Without features both rasters are 0 x 0.
    const int rows = features != nullptr ? features->Rows() : 0;
    const int cols = features != nullptr ? features->Cols() : 0;
    label_raster.SetDimension(rows, cols);
    work_raster.SetDimension(rows, cols);
    work_raster.Zero();
}

// With both probabilities at 0 the acceptance test rejects, so a move that finds nothing to
// propose can simply return after this.
void mcmcMove::Propose()
{
    Gw2_dw1 = 0;
    E2 = 0;
    Gw1_dw2 = 0;
    E1 = 0;
    rate = 0;
    proposed = false;
    for (auto& line : status_lines) {
        line[0] = '\0';
    }
}

bool mcmcMove::AcceptTest()
{
    accepted = false;
    if (Gw2_dw1 > 0 && Gw1_dw2 > 0) {
        // The ratio weighs the new state against the old one, corrected by the chance of proposing
        // each direction. With E1 = 12, E2 = 13, Gw2_dw1 = 0.1 and Gw1_dw2 = 0.2 it is exp(-1) *
        // 0.5, about 0.18, so roughly 18 draws in 100 accept; with E2 = 11 it is about 1.36 and
        // the move is certain.
        rate = std::exp(E1 - E2) * Gw2_dw1 / Gw1_dw2;
        // Above 1 the draw always accepts, but it is still taken; at 1e-20 and below none is.
        if (rate > kLowestRate) {
            accepted = tessel::UniformDraw() <= rate;
        }
    }
    // The lines are written on rejection too, with rate 0 when either probability is missing. Both
    // buffers are reused, so each line must be printed before the next number is formatted.
    char a[64];
    char b[64];
    FormatNumber(a, Gw1_dw2);
    FormatNumber(b, E2);
    std::snprintf(status_lines[1], kLineSize, "Gw1_dw2=%s, E2=%s", a, b);
    FormatNumber(a, Gw2_dw1);
    FormatNumber(b, E1);
    std::snprintf(status_lines[2], kLineSize, "Gw2_dw1=%s, E1=%s", a, b);
    FormatNumber(a, rate);
    std::snprintf(status_lines[3], kLineSize, "rate=%s, Accept=%d", a, accepted ? 1 : 0);
    return accepted;
}

// Swaps the pointer only; the rasters keep the size taken from the features at construction.
void mcmcMove::SetLayer(mcmcLayerSeg* layer_)
{
    layer = layer_;
}

// Looked up at each call, so a change of layer takes effect at once.
mcmcLayerRegion* mcmcMove::Partition() const
{
    return tessel::LayerPartition(layer);
}

double mcmcMove::Temperature() const
{
    return tessel::LayerTemperature(layer);
}

void mcmcMove::WriteMoveLine(const char* words)
{
    // The iteration shown comes from the step counter, while the temperature comes from the
    // layer's own iteration.
    std::snprintf(status_lines[0], kLineSize, "iteration=%d T=%.2f, %s",
                  step != nullptr ? *step : 0, Temperature(), words);
}

double mcmcMove::ModelDistance(const mcmcRegion& a, const mcmcRegion& b)
{
    // Every model type sizes and fills the vector wholly, so the storage is kept between
    // calls: the merge weights ask for thousands of distances per proposal.
    if (a.model != nullptr) {
        a.model->ParameterVector(m_params_a);
    } else {
        // Freed so that a vector left from an earlier call is not compared in place of the missing
        // model. The two vectors are members, so calls on one move must not overlap.
        m_params_a.Free();
    }
    if (b.model != nullptr) {
        b.model->ParameterVector(m_params_b);
    } else {
        m_params_b.Free();
    }
    return std::sqrt(m_params_a.SquaredDistance(m_params_b));
}

// Walks the region's own neighbour cursor, which is why the region is not const. Neighbours at
// distances 5 and 30 give 1 / (5 + 20) = 0.04: the closer the nearest model, the likelier the
// region is picked for merging. The partition must exist.
double mcmcMove::MergeWeight(mcmcRegion& region)
{
    mcmcLayerRegion* partition = Partition();
    double dmin = kNoNeighbourDistance;
    for (int n = region.FirstNeighbour(); n >= 0; n = region.NextNeighbour()) {
        const mcmcRegion* other = partition->Region(n);
        if (other == nullptr || !other->Valid() || other->model == nullptr) {
            continue;
        }
        const double d = ModelDistance(region, *other);
        if (d < dmin) {
            dmin = d;
        }
    }
    return 1.0 / (dmin + kMergeDistanceOffset);
}

// Gives each active region one bin in list order, rejected ones included at weight 0, and
// normalises only when something was admitted. Callers must test the returned count before they
// sample or read the distribution.
int mcmcMove::BuildRegionPdf(Pick pick, DiscretePdf& pdf, Matrix<int>& ids)
{
    mcmcLayerRegion* partition = Partition();
    const int n = RegionCount(partition);
    if (n <= 0) {
        return 0;
    }
    // These exits leave pdf and ids untouched. Merge picks need at least four regions, a sibling
    // split at least two.
    if ((pick == Pick::SiblingSplit && n <= 1) ||
        ((pick == Pick::Merge || pick == Pick::ClusterMerge || pick == Pick::SiblingMerge) &&
         n <= 3)) {
        return 0;
    }
    SetBins(pdf, ids, n);
    int admitted = 0;
    int i = 0;
    // The test on i keeps the walk inside the bins even if the list is longer than the region
    // count. Nothing in the body may restart the partition's region walk.
    for (int id = partition->FirstRegion(); id >= 0 && i < n; id = partition->NextRegion(), ++i) {
        ids.data[i] = id;
        mcmcRegion& r = *partition->Region(id);
        const int siblings = r.num_siblings;
        double w = 0;
        bool admit = false;
        switch (pick) {
        case Pick::Split:
            admit = true;
            if (r.model != nullptr) {
                // Dividing by the group size keeps a group that shares one model from gaining
                // weight by its number of parts: at split weight 0.9 and two siblings, each of the
                // three regions gets 0.3.
                w = r.model->split_weight / (siblings + 1);
            }
            break;
        case Pick::ClusterSplit:
            admit = true;
            // A region with siblings still counts as admitted here, but its weight stays 0.
            if (siblings == 0 && r.model != nullptr) {
                w = r.model->split_weight;
            }
            break;
        case Pick::SiblingSplit:
            admit = r.Valid() && siblings >= 1;
            if (admit && r.model != nullptr) {
                w = r.model->split_weight / (siblings + 1);
            }
            break;
        case Pick::Merge:
            admit = r.Valid() && siblings == 0;
            break;
        case Pick::ClusterMerge:
            admit = r.Valid() && siblings > 0;
            break;
        case Pick::SiblingMerge:
            admit = r.Valid();
            w = admit ? 1.0 : 0.0;
            break;
        }
        // Worked out for admitted regions only, since it measures the distance to every usable
        // neighbour.
        if (admit && (pick == Pick::Merge || pick == Pick::ClusterMerge)) {
            w = MergeWeight(r);
        }
        pdf.SetValue(i, w);
        admitted += admit ? 1 : 0;
    }
    if (admitted > 0) {
        pdf.Normalize();
    }
    return admitted;
}

// Favours neighbours whose models resemble the region's own. Two neighbours at distances 0 and 30
// weigh 0.05 and 0.02, which normalise to about 0.71 and 0.29. For a cluster merge the neighbour
// must already have siblings.
int mcmcMove::BuildPartnerPdf(Partner kind, int region, DiscretePdf& pdf, Matrix<int>& ids)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(region) : nullptr;
    if (r == nullptr || r->num_neighbours < 1) {
        return 0;
    }
    const int n = r->num_neighbours;
    SetBins(pdf, ids, n);
    int admitted = 0;
    int i = 0;
    for (int id = r->FirstNeighbour(); id >= 0 && i < n; id = r->NextNeighbour(), ++i) {
        ids.data[i] = id;
        const mcmcRegion* other = partition->Region(id);
        double w = 0;
        if (other != nullptr && other->Valid() &&
            (kind == Partner::Merge || other->num_siblings > 0)) {
            w = 1.0 / (ModelDistance(*r, *other) + kMergeDistanceOffset);
            ++admitted;
        }
        pdf.SetValue(i, w);
    }
    if (admitted > 0) {
        pdf.Normalize();
    }
    return admitted;
}

// Admits regions that could join the group without touching it: valid, outside the group, and with
// no member of their own group adjacent to any member of this one.
int mcmcMove::BuildSiblingPartnerPdf(int region, DiscretePdf& pdf, Matrix<int>& ids)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(region) : nullptr;
    const int n = RegionCount(partition);
    if (r == nullptr || n <= 1) {
        return 0;
    }
    SetBins(pdf, ids, n);
    const Matrix<int> own_group = r->GroupIds();
    int admitted = 0;
    int i = 0;
    for (int id = partition->FirstRegion(); id >= 0 && i < n; id = partition->NextRegion(), ++i) {
        ids.data[i] = id;
        const mcmcRegion& other = *partition->Region(id);
        double w = 0;
        bool admit = other.Valid() && id != region && !r->IsSibling(id);
        if (admit) {
            const Matrix<int> group = other.GroupIds();
            // Adjacency anywhere between the groups rules the candidate out. If the own group is
            // {2, 5} and 5 touches 8, then 7 is refused as well when 7 and 8 are siblings.
            // Clearing admit ends the outer loop, the break the inner one.
            for (int a = 0; admit && a < group.rows; ++a) {
                for (int b = 0; b < own_group.rows; ++b) {
                    const mcmcRegion* member = partition->Region(own_group.data[b]);
                    if (member != nullptr && member->IsNeighbour(group.data[a])) {
                        admit = false;
                        break;
                    }
                }
            }
        }
        if (admit) {
            w = 1.0 / (ModelDistance(*r, other) + kMergeDistanceOffset);
            ++admitted;
        }
        pdf.SetValue(i, w);
    }
    if (admitted > 0) {
        pdf.Normalize();
    }
    return admitted;
}

// The distribution is constructed before the candidates are known, so its draws are taken even
// when the answer is -1.
int mcmcMove::SampleRegion(Pick pick)
{
    DiscretePdf pdf;
    Matrix<int> ids;
    if (BuildRegionPdf(pick, pdf, ids) <= 0) {
        return -1;
    }
    return ids.data[static_cast<int>(pdf.Sample())];
}

double mcmcMove::RegionProbability(Pick pick, int region)
{
    DiscretePdf pdf;
    Matrix<int> ids;
    if (BuildRegionPdf(pick, pdf, ids) <= 0) {
        return 0;
    }
    // A region outside the active list has no bin and gets 0; one that is listed but not admitted
    // has a bin of weight 0.
    const int i = IndexOf(ids, region);
    return i >= 0 ? pdf.Value(i) : 0.0;
}

int mcmcMove::SampleMergePartner(int region)
{
    DiscretePdf pdf;
    Matrix<int> ids;
    if (BuildPartnerPdf(Partner::Merge, region, pdf, ids) <= 0) {
        return -1;
    }
    return ids.data[static_cast<int>(pdf.Sample())];
}

int mcmcMove::SampleClusterMergePartner(int region)
{
    DiscretePdf pdf;
    Matrix<int> ids;
    if (BuildPartnerPdf(Partner::ClusterMerge, region, pdf, ids) <= 0) {
        return -1;
    }
    return ids.data[static_cast<int>(pdf.Sample())];
}

// The order of the arguments matters, because the weights are normalised over the neighbours of
// the first. If b is the only neighbour of a, a picks b with probability 1, while b may have
// others to choose from.
double mcmcMove::MergePartnerProbability(int region, int partner)
{
    DiscretePdf pdf;
    Matrix<int> ids;
    if (BuildPartnerPdf(Partner::Merge, region, pdf, ids) <= 0) {
        return 0;
    }
    const int i = IndexOf(ids, partner);
    return i >= 0 ? pdf.Value(i) : 0.0;
}

double mcmcMove::ClusterMergePartnerProbability(int region, int partner)
{
    DiscretePdf pdf;
    Matrix<int> ids;
    if (BuildPartnerPdf(Partner::ClusterMerge, region, pdf, ids) <= 0) {
        return 0;
    }
    const int i = IndexOf(ids, partner);
    return i >= 0 ? pdf.Value(i) : 0.0;
}

// Zero for a partner that touches the group or already belongs to it, since such regions are not
// admitted.
double mcmcMove::SiblingMergePartnerProbability(int region, int partner)
{
    DiscretePdf pdf;
    Matrix<int> ids;
    if (BuildSiblingPartnerPdf(region, pdf, ids) <= 0) {
        return 0;
    }
    const int i = IndexOf(ids, partner);
    return i >= 0 ? pdf.Value(i) : 0.0;
}

int mcmcMove::SampleSplitRegion()
{
    return SampleRegion(Pick::Split);
}

double mcmcMove::SplitRegionProbability(int region)
{
    return RegionProbability(Pick::Split, region);
}

int mcmcMove::SampleSiblingSplitRegion()
{
    return SampleRegion(Pick::SiblingSplit);
}

double mcmcMove::SiblingSplitRegionProbability(int region)
{
    return RegionProbability(Pick::SiblingSplit, region);
}

int mcmcMove::SampleMergeRegion()
{
    return SampleRegion(Pick::Merge);
}

double mcmcMove::MergeRegionProbability(int region)
{
    if (!m_keep_merge_pdf) {
        return RegionProbability(Pick::Merge, region);
    }
    // Constructed on every call, even when the kept copy answers, because its construction
    // advances the generator exactly as an unkept call would.
    DiscretePdf pdf;
    if (!m_merge_pdf.has_value()) {
        m_merge_admitted = BuildRegionPdf(Pick::Merge, pdf, m_merge_ids);
        // Stored even when nothing was admitted, so the empty result is remembered too; the count
        // is tested before any bin is read.
        m_merge_pdf.emplace(pdf);
    }
    if (m_merge_admitted <= 0) {
        return 0;
    }
    const int i = IndexOf(m_merge_ids, region);
    return i >= 0 ? m_merge_pdf->Value(i) : 0.0;
}

// Remembers the earlier state so that guards can nest. The move must outlive the guard.
mcmcMove::KeepMergeRegionPdf::KeepMergeRegionPdf(mcmcMove& move)
    : m_move(move)
    , m_was_kept(move.m_keep_merge_pdf)
{
    move.m_keep_merge_pdf = true;
}

mcmcMove::KeepMergeRegionPdf::~KeepMergeRegionPdf()
{
    m_move.m_keep_merge_pdf = m_was_kept;
    // Only the outermost guard drops the distribution; an inner one leaves it for the calls that
    // follow. Dropping it makes the next guard start from the partition as it then is.
    if (!m_was_kept) {
        m_move.m_merge_pdf.reset();
    }
}

int mcmcMove::SampleSiblingMergeRegion()
{
    return SampleRegion(Pick::SiblingMerge);
}

double mcmcMove::SiblingMergeRegionProbability(int region)
{
    return RegionProbability(Pick::SiblingMerge, region);
}

int mcmcMove::SampleSwitchRegion()
{
    return SampleRegion(Pick::Split);
}

double mcmcMove::SwitchRegionProbability(int region)
{
    return RegionProbability(Pick::Split, region);
}

int mcmcMove::SampleDiffusionRegion()
{
    // This exit comes before any distribution is constructed, so unlike the failure inside
    // SampleRegion it takes no draws.
    if (RegionCount(Partition()) < 3) {
        return -1;
    }
    return SampleRegion(Pick::Split);
}

double mcmcMove::DiffusionRegionProbability(int region)
{
    return RegionProbability(Pick::Split, region);
}

int mcmcMove::SampleClusterSplitRegion()
{
    return SampleRegion(Pick::ClusterSplit);
}

double mcmcMove::ClusterSplitRegionProbability(int region)
{
    return RegionProbability(Pick::ClusterSplit, region);
}

int mcmcMove::SampleClusterMergeRegion()
{
    return SampleRegion(Pick::ClusterMerge);
}

double mcmcMove::ClusterMergeRegionProbability(int region)
{
    return RegionProbability(Pick::ClusterMerge, region);
}

// Weights each scale by the inverse of its count relative to the smallest non-zero one, with the
// prior as a cap on that ratio. Counts 10, 40 and 200 give ratios 1, 4 and 20, capped to 1, 4 and
// 10, so weights 1, 0.25 and 0.1, or about 0.74, 0.19 and 0.07 once normalised.
void mcmcMove::SetSourceWeights(DiscretePdf& scales)
{
    int m = kNoCount;
    for (int i = 0; i < kScales; ++i) {
        const int c = source_counts.data[i];
        if (c != 0 && c < m) {
            m = c;
        }
    }
    if (m == kNoCount) {
        return;
    }
    for (int i = 0; i < kScales; ++i) {
        const int c = source_counts.data[i];
        double w = 0;
        if (c >= 1) {
            // The cast avoids integer division, which would turn a ratio of 1.5 into 1.
            const double ratio = static_cast<double>(c) / m;
            w = 1.0 / (kScalePriors[i] < ratio ? kScalePriors[i] : ratio);
        }
        scales.SetValue(i, w);
    }
    scales.Normalize();
}
