#include "models/mcmcModelSelector.h"

#include "cues/BatchLabels.h"
#include "cues/mcmcClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcRegionModel.h"
#include "models/mcmcRunSettings.h"
#include "numeric/WorkPool.h"
#include "numeric/zelt_Rand.h"
#include "numeric/zelt_Raster.h"
#include "partition/mcmcBlock.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace {

/// Pixel count under which no texture model is drawn, and under which no surface model is.
constexpr int kTexturePixels = 1700;
constexpr int kSurfacePixels = 400;
/// Mean edge strength above which a region is too busy for a surface model.
constexpr double kSurfaceEdgeStrength = 2.0;
/// A cluster histogram whose peak holds at most this share, or at least the other, of its
/// mass is too flat or too peaked for two components.
constexpr double kFlatPeak = 0.15;
constexpr double kSharpPeak = 0.85;
/// Models a thread asks for their weights at a time: each asking is short.
constexpr int kWeightsPerTask = 16;

std::vector<int> ListedIds(const LinkList<int>* list)
{
    std::vector<int> ids;
    for (const LinkNode<int>* n = list->head; n != nullptr; n = n->next) {
        ids.push_back(n->value);
    }
    return ids;
}

std::vector<int> ActiveIds(mcmcLayerRegion& partition)
{
    std::vector<int> ids;
    for (int id = partition.FirstRegion(); id != -1; id = partition.NextRegion()) {
        ids.push_back(id);
    }
    return ids;
}

mcmcRegion* RegionInUse(mcmcLayerRegion& partition, int id)
{
    mcmcRegion* r = partition.Region(id);
    return r != nullptr && r->Valid() ? r : nullptr;
}

/// Peak over total of a histogram; negative when the histogram holds no mass (no share of
/// an empty histogram passes either test).
double PeakShare(const Matrix<float>& h)
{
    const int n = h.rows * h.cols;
    if (n <= 0) {
        return -1;
    }
    double peak = h.data[0];
    double total = 0;
    for (int i = 0; i < n; ++i) {
        peak = std::max(peak, static_cast<double>(h.data[i]));
        total += h.data[i];
    }
    return total > 0 ? peak / total : -1;
}

bool Spread(double share)
{
    return share > kFlatPeak && share < kSharpPeak;
}

bool Concentrated(double share)
{
    return share >= 0 && (share <= kFlatPeak || share >= kSharpPeak);
}

void Zero(Matrix<int>& m)
{
    std::fill(m.data, m.data + static_cast<std::ptrdiff_t>(m.rows) * m.cols, 0);
}

/// Clears the pixels of `value` inside the box (clipped to the map) after a fill of a clear
/// map that wrote `written` pixels, and tells whether the map is clear again. A fill counts
/// every pixel it writes, so no more pixels hold the value than it wrote: when the box holds
/// as many, the fill wrote nothing outside it, and the whole map need not be cleared.
bool ClearFillInBox(Matrix<int>& map, const IntBox& box, int value, int written)
{
    const int r0 = std::max(box.row0, 0);
    const int r1 = std::min(box.row1, map.rows - 1);
    const int c0 = std::max(box.col0, 0);
    const int c1 = std::min(box.col1, map.cols - 1);
    int cleared = 0;
    for (int r = r0; r <= r1; ++r) {
        int* row = map.row_ptrs[r];
        for (int c = c0; c <= c1; ++c) {
            if (row[c] == value) {
                row[c] = 0;
                ++cleared;
            }
        }
    }
    return cleared == written;
}

bool IsColourType(int type)
{
    return (type >= 1 && type <= 6) || type == 12;
}

/// The models a pass hands to regions keep its scratch map as their label map, and the map
/// dies with the pass: none may go on pointing at it (whoever scores a model later gives it
/// the layer's map first).
void DetachFromMap(mcmcLayerRegion& partition, const Matrix<int>& map)
{
    for (int id = 0; id < partition.region_capacity; ++id) {
        mcmcRegion* r = partition.Region(id);
        if (r != nullptr && r->model != nullptr && r->model->label_map == &map) {
            r->model->SetLabelMap(nullptr);
        }
    }
}

/// The end of a pass over its scratch map, also where a walk of a broken partition throws out
/// of it: the pass's working model freed, then no region's model left on the map.
class ScratchPassEnd {
public:
    ScratchPassEnd(mcmcLayerRegion& partition, const Matrix<int>& map, mcmcRegionModel*& model)
        : m_partition(partition)
        , m_map(map)
        , m_model(model)
    {}
    ScratchPassEnd(const ScratchPassEnd&) = delete;
    ScratchPassEnd& operator=(const ScratchPassEnd&) = delete;
    ~ScratchPassEnd()
    {
        DeleteModel(m_model);
        m_model = nullptr;
        FreeSpent();
        if (!m_left) {
            DetachFromMap(m_partition, m_map);
        }
    }
    /// No region's model is on the map now, and none will be put there again.
    void Left() { m_left = true; }
    /// Keeps a working model the pass is done with, to be freed later (at the latest when
    /// the pass ends).
    void Spend(mcmcRegionModel*& model)
    {
        if (model != nullptr) {
            m_spent.push_back(model);
            model = nullptr;
        }
    }
    /// How many models Spend keeps.
    int SpentCount() const { return static_cast<int>(m_spent.size()); }
    /// Frees the k-th model kept by Spend: distinct ones may be freed on distinct threads.
    void FreeSpent(int k)
    {
        DeleteModel(m_spent[static_cast<std::size_t>(k)]);
        m_spent[static_cast<std::size_t>(k)] = nullptr;
    }
    /// Frees the models kept by Spend.
    void FreeSpent()
    {
        for (mcmcRegionModel*& m : m_spent) {
            DeleteModel(m);
        }
        m_spent.clear();
    }

private:
    mcmcLayerRegion& m_partition;
    const Matrix<int>& m_map;
    mcmcRegionModel*& m_model;
    std::vector<mcmcRegionModel*> m_spent;
    bool m_left = false;
};

/// Leaves no region's model on the map, once one is taken, when the scope ends, however it
/// ends: only the listed regions' models can be on it.
class MapDetach {
public:
    MapDetach(mcmcLayerRegion& partition, Matrix<int>* const& map, const std::vector<int>& ids)
        : m_partition(partition)
        , m_map(map)
        , m_ids(ids)
    {}
    MapDetach(const MapDetach&) = delete;
    MapDetach& operator=(const MapDetach&) = delete;
    ~MapDetach()
    {
        if (m_map == nullptr) {
            return;
        }
        for (int id : m_ids) {
            mcmcRegion* r = m_partition.Region(id);
            if (r != nullptr && r->model != nullptr && r->model->label_map == m_map) {
                r->model->SetLabelMap(nullptr);
            }
        }
    }

private:
    mcmcLayerRegion& m_partition;
    Matrix<int>* const& m_map;
    const std::vector<int>& m_ids;
};

/// A map kept from call to call, all zeros whenever it is given back: it is cleared when taken
/// only after a holder that did not give it back (it threw) or when its size changes.
class CleanMap {
public:
    /// The map, rows x cols, all zeros (empty when either is not positive).
    Matrix<int>& Take(int rows, int cols)
    {
        if (rows <= 0 || cols <= 0) {
            m_map.Free();
        } else if (m_map.rows != rows || m_map.cols != cols) {
            m_map.SetDimension(rows, cols);
            m_clear = false;
        }
        if (!m_clear) {
            Zero(m_map);
        }
        m_clear = false;
        return m_map;
    }
    /// Hands the map back, holding only zeros again.
    void Give() { m_clear = true; }

private:
    Matrix<int> m_map;
    bool m_clear = false;
};

}  // namespace

mcmcClusterSpace* mcmcModelSelector::ClusterSpaceOfType(int type)
{
    switch (type) {
    case 6:
    case 9:
        return texture_space;
    case 10:
    case 11:
    case 12:
        return nullptr;
    default:
        return cluster_space;
    }
}

bool mcmcModelSelector::TypeFitsRun(int type) const
{
    if (type < 1 || type > 12 || IsColourType(type) != color_image) {
        return false;
    }
    if (type == 6 || type == 9) {
        return texture_space != nullptr;
    }
    return type >= 10 || cluster_space != nullptr;
}

void mcmcModelSelector::Init(mcmcLayerSeg* l, mcmcClusterSpace* space, mcmcClusterSpace* texture,
                             mcmcImageFeatures* features, const mcmcRunSettings& settings)
{
    layer = l;
    cluster_space = space;
    texture_space = texture;
    image = features;
    color_image = settings.color_image;
    prior_mixture = 0;
    if (settings.texture_model) {
        prior_gaussian = 0.45;
        prior_delta = 0.2;
        prior_texture = 0.2;
        prior_surface = 0.15;
    } else if (color_image) {
        prior_gaussian = 0.65;
        prior_delta = 0;
        prior_texture = 0;
        prior_surface = 0.15;
    } else {
        prior_gaussian = 0.55;
        prior_delta = 0.25;
        prior_texture = 0;
        prior_surface = 0.2;
    }
    const double sum = prior_gaussian + prior_mixture + prior_delta + prior_texture + prior_surface;
    prior_gaussian /= sum;
    prior_mixture /= sum;
    prior_delta /= sum;
    prior_texture /= sum;
    prior_surface /= sum;
}

mcmcRegionModel* mcmcModelSelector::CreateModelForRegion(Matrix<int>* labels, int label,
                                                         const IntBox& window)
{
    DiscretePdf types;
    types.Set(1, 12, 1);
    if (color_image) {
        types.SetValue(1, prior_gaussian);
        types.SetValue(2, prior_mixture);
        types.SetValue(12, prior_surface);
    } else {
        types.SetValue(7, prior_gaussian);
        types.SetValue(8, prior_mixture);
        types.SetValue(10, prior_delta);
        types.SetValue(9, prior_texture);
        types.SetValue(11, prior_surface);
    }

    // The label's pixels in the window, read where the label map and the edge plane both
    // reach.
    int rows = labels != nullptr ? labels->rows : 0;
    int cols = labels != nullptr ? labels->cols : 0;
    const Matrix<double>* edges = image != nullptr ? &image->edge_strength : nullptr;
    rows = edges != nullptr ? std::min(rows, edges->rows) : 0;
    cols = edges != nullptr ? std::min(cols, edges->cols) : 0;
    const int r0 = std::max(window.row0, 0);
    const int r1 = std::min(window.row1, rows - 1);
    const int c0 = std::max(window.col0, 0);
    const int c1 = std::min(window.col1, cols - 1);
    // The label's runs along the rows, found once: the counts, the edge sums and the cluster
    // histogram all read them, pixel by pixel in raster order as a walk over the window would.
    struct Run {
        int row;
        int first;
        int last;
    };
    std::vector<Run> runs;
    for (int r = r0; r <= r1 && label > 0; ++r) {
        const int* row = (*labels)[r];
        const auto low = static_cast<unsigned>(label);
        for (int c = NextLabelInBatch(row, c0, c1 + 1, low, 0); c <= c1;
             c = NextLabelInBatch(row, c, c1 + 1, low, 0)) {
            const int first = c;
            c = LabelRunEnd(row, c + 1, c1 + 1, label);
            runs.push_back({r, first, c});
        }
    }
    int n = 0;
    double edge_sum = 0;
    for (const Run& run : runs) {
        const double* e = (*edges)[run.row];
        for (int c = run.first; c < run.last; ++c) {
            edge_sum += e[c];
        }
        n += run.last - run.first;
    }
    if (n < kTexturePixels) {
        types.SetValue(6, 0);
        types.SetValue(9, 0);
    }
    if (n < kSurfacePixels || edge_sum / n > kSurfaceEdgeStrength) {
        types.SetValue(11, 0);
        types.SetValue(12, 0);
    }
    int type = static_cast<int>(types.Sample());

    if (type != 6 && type != 9 && type != 10 && type != 11 && type != 12 &&
        cluster_space != nullptr) {
        Matrix<float> histogram(cluster_space->ClusterCount(0), 1);
        std::fill(histogram.data, histogram.data + histogram.rows * histogram.cols, 0.0f);
        // By runs: each element takes the same float sums in the same order as pixel by
        // pixel, without a virtual call per pixel.
        for (const Run& run : runs) {
            cluster_space->AddRunProbabilities(histogram, run.row, run.first, run.last);
        }
        if (Concentrated(PeakShare(histogram))) {
            type = color_image ? 1 : 7;
        }
    }

    mcmcRegionModel* m = CreateModel(type);
    if (m == nullptr) {
        return nullptr;
    }
    m->SetImage(image);
    m->SetInputs(labels, window.col0, window.col1, window.row0, window.row1,
                 ClusterSpaceOfType(type), nullptr);
    return m;
}

int mcmcModelSelector::CreateModels(Matrix<int>* labels, int count, const IntBox& window,
                                    mcmcRegionModel** out)
{
    for (int c = 1; c <= count; ++c) {
        mcmcRegionModel* m = CreateModelForRegion(labels, c, window);
        if (m != nullptr) {
            m->EstimateMeans(c, 1);
            m->EstimateLabel(c);
            m->EstimateCovariances(c, 1);
            m->ComputeEnergies(c, 1);
        }
        out[c - 1] = m;
    }
    return count;
}

void mcmcModelSelector::FitAllRegions()
{
    mcmcLayerRegion& partition = *layer->partition;
    g_scale = partition.Scale();
    Raster<int> scratch(image->Rows(), image->Cols());
    mcmcRegionModel* m = nullptr;
    const ScratchPassEnd end(partition, scratch, m);
    bool clear = false;
    mcmcBlock block;
    for (int id : ActiveIds(partition)) {
        mcmcRegion& region = *partition.Region(id);
        if (!clear) {
            Zero(scratch);
        }
        const IntBox box = region.GroupBoundingBox();
        const int written = region.FillLabelMapWithSiblings(scratch, 1, block);
        DeleteModel(m);
        CreateModels(&scratch, 1, box, &m);
        if (m != nullptr) {
            m->SetImage(image);
            m->SetInputs(&scratch, box.col0, box.col1, box.row0, box.row1,
                         ClusterSpaceOfType(m->type), nullptr);
            m->EstimateMeans(1, 1);
            m->EstimateLabel(1);
            m->EstimateCovariances(1, 1);
            m->ComputeEnergies(1, 1);
        }
        // Where no model of the drawn type can be made the region keeps the one it had.
        region.SetModel(m);
        region.ComputeBoundaryCost();
        for (int k = 0; k < region.num_siblings; ++k) {
            if (mcmcRegion* sibling =
                    partition.Region(region.siblings[static_cast<std::size_t>(k)])) {
                sibling->SetModel(m);
            }
        }
        clear = ClearFillInBox(scratch, box, 1, written);
    }
}

double mcmcModelSelector::TypeWeight(mcmcRegionModel* model)
{
    if (model == nullptr) {
        return 0;
    }
    const int type = model->type;
    const double share = PeakShare(model->cluster_histogram);
    double w = 1.0;
    switch (type) {
    case 1:
    case 4:
    case 7:
        w = Spread(share) ? prior_gaussian : prior_gaussian + prior_mixture;
        break;
    case 2:
    case 5:
    case 8:
        w = Spread(share) ? prior_mixture : 0;
        break;
    case 3:
        w = 1.0;
        break;
    case 6:
    case 9:
        w = model->num_pixels >= kTexturePixels ? prior_texture : 0;
        break;
    case 10:
        w = prior_delta;
        break;
    case 11:
    case 12:
        w = model->num_pixels >= kSurfacePixels ? prior_surface : 0;
        break;
    default:
        w = 1.0;
        break;
    }
    const bool grey_only_zero = type == 1 || type == 2 || type == 4 || type == 5 || type == 12;
    const bool colour_only_zero = type >= 7 && type <= 11;
    if ((!color_image && grey_only_zero) || (color_image && colour_only_zero)) {
        w = 0;
    }
    // A weight of 0 needs no probability; and a model whose cluster space this run lacks
    // cannot be asked for one.
    if (w == 0 || (type >= 1 && type <= 9 && ClusterSpaceOfType(type) == nullptr)) {
        return 0;
    }
    return w * model->ClusterProbability();
}

void mcmcModelSelector::RefitAllModels(LinkList<int>* regions)
{
    mcmcLayerRegion& partition = *layer->partition;
    const std::vector<int> ids = regions != nullptr ? ListedIds(regions) : ActiveIds(partition);
    for (int id : ids) {
        if (mcmcRegion* r = partition.Region(id)) {
            r->num_siblings = 0;
        }
    }
    Raster<int> scratch(partition.Rows(), partition.Cols());
    std::vector<bool> taken(static_cast<std::size_t>(partition.region_capacity), false);
    std::vector<int> batch;
    // One converter for every fill: its buffers are made once.
    mcmcBlock block;
    // A batch's fills, each region of the batch and then its siblings with its value, are
    // planned side by side; kept from call to call so that their buffers are made once.
    thread_local mcmcOrderedFills fills;
    // The regions drawn anew are filled one at a time into a map of their own, which each
    // leaves clear again: the batches' map is then never cleared for them.
    thread_local CleanMap fresh;
    std::vector<mcmcRegion*> fill_regions;
    std::vector<int> fill_values;
    std::vector<int> first_rows;
    std::vector<int> last_rows;
    mcmcRegionModel* t = nullptr;
    ScratchPassEnd end(partition, scratch, t);
    // A batch filled in place needs a clear map; a batch written on the pool clears each band
    // of rows on the thread that writes its fills, so the map is neither cleared beforehand nor
    // first written on another thread.
    const bool pooled_fills = tessel::WorkPool::Shared().Threads() > 1;
    // Each listed region's type, read once: a batch gives its regions models of its own type
    // and no other region a model, so the types stay as read through all the batches.
    std::vector<int> held_types(ids.size(), 0);
    for (std::size_t j = 0; j < ids.size(); ++j) {
        const mcmcRegion* r = RegionInUse(partition, ids[j]);
        held_types[j] = r != nullptr && r->model != nullptr ? r->model->type : 0;
    }
    for (int type = 1; type <= 12; ++type) {
        // Models of a kind this run cannot fit stay out of the batches; the last walk below
        // replaces them.
        if (!TypeFitsRun(type)) {
            continue;
        }
        batch.clear();
        fill_regions.clear();
        fill_values.clear();
        for (std::size_t j = 0; j < ids.size(); ++j) {
            const int id = ids[j];
            if (held_types[j] != type || taken[static_cast<std::size_t>(id)]) {
                continue;
            }
            mcmcRegion* r = RegionInUse(partition, id);
            taken[static_cast<std::size_t>(id)] = true;
            batch.push_back(id);
            // FillLabelMapWithSiblings' fills, in its order.
            const int value = static_cast<int>(batch.size());
            fill_regions.push_back(r);
            fill_values.push_back(value);
            mcmcLayerRegion* group = r->GetLayer();
            for (int k = 0; k < r->num_siblings; ++k) {
                if (mcmcRegion* sibling =
                        group != nullptr ? group->Region(r->siblings[k]) : nullptr) {
                    fill_regions.push_back(sibling);
                    fill_values.push_back(value);
                }
            }
        }
        if (batch.empty()) {
            continue;
        }
        // The values are the batch positions, all positive: the fill shares the regions among
        // the threads where it would (the same walks in the same order, the same pixels).
        const int n = static_cast<int>(fill_regions.size());
        bool rows_known = false;
        if (pooled_fills && n >= mcmcOrderedFills::kMinRegions) {
            fills.Plan(fill_regions, scratch.rows, scratch.cols);
            for (int i = 0; i < n; ++i) {
                fills.Take(i, *fill_regions[static_cast<std::size_t>(i)]);
            }
            fills.WriteOver(scratch, 0, fill_values, n);
            // The map holds nothing but these fills: the fit need not search it for the rows
            // of its labels, a pass on the pool over the map the fills' threads just wrote.
            first_rows.assign(batch.size(), std::numeric_limits<int>::max());
            last_rows.assign(batch.size(), -1);
            for (int i = 0; i < n; ++i) {
                int first = 0;
                int last = -1;
                fills.WrittenRows(i, first, last);
                if (first <= last) {
                    const auto k =
                        static_cast<std::size_t>(fill_values[static_cast<std::size_t>(i)] - 1);
                    first_rows[k] = std::min(first_rows[k], first);
                    last_rows[k] = std::max(last_rows[k], last);
                }
            }
            rows_known = true;
        } else {
            Zero(scratch);
            fills.Fill(fill_regions, fill_values, scratch);
        }
        // On a pool the spent batches are freed beside the walk of the regions drawn anew
        // below: freeing draws nothing, and no region's model refers to them.
        if (pooled_fills) {
            end.Spend(t);
        }
        DeleteModel(t);
        t = CreateModel(type);
        if (t != nullptr) {
            t->SetImage(image);
            if (rows_known) {
                t->KnowComponentRows(std::move(first_rows), std::move(last_rows));
            }
            t->FitToRegions(batch.data(), static_cast<int>(batch.size()), &partition,
                            ClusterSpaceOfType(type), &scratch, nullptr);
        }
    }
    if (pooled_fills) {
        end.Spend(t);
    }
    DeleteModel(t);
    t = nullptr;

    // Whether each region keeps its model is asked of all of them side by side: a weight reads
    // one model and draws nothing, and a region drawn anew below changes no other region's
    // model. A region met again after it was drawn anew is asked again in its turn. The same
    // loop takes every model off the batches' map, each region's by its own iteration: from
    // here on no model reads that map or is put on it (the walk's fits have a map of their
    // own), and the threads that just wrote the models read them, not the asking one.
    std::vector<unsigned char> keeps;
    std::vector<bool> drawn_anew;
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    if (pool.Threads() > 1 && !pool.Busy()) {
        keeps.assign(ids.size(), 0);
        drawn_anew.assign(static_cast<std::size_t>(partition.region_capacity), false);
        const auto asked = static_cast<int>(ids.size());
        pool.For(
            std::max(asked, partition.region_capacity),
            [&](int j) {
                if (j < asked) {
                    const mcmcRegion* r = RegionInUse(partition, ids[static_cast<std::size_t>(j)]);
                    keeps[static_cast<std::size_t>(j)] = r != nullptr && r->model != nullptr &&
                                                         TypeFitsRun(r->model->type) &&
                                                         TypeWeight(r->model) != 0;
                }
                mcmcRegion* held = partition.Region(j);
                if (held != nullptr && held->model != nullptr &&
                    held->model->label_map == &scratch) {
                    held->model->SetLabelMap(nullptr);
                }
            },
            kWeightsPerTask);
        end.Left();
    }
    Matrix<int>* single = nullptr;
    // The regions drawn anew, each listed before it takes a model on its map.
    std::vector<int> anew;
    const MapDetach single_end(partition, single, anew);
    const auto drawn_before = [&](int id) {
        return id >= 0 && static_cast<std::size_t>(id) < drawn_anew.size() &&
               drawn_anew[static_cast<std::size_t>(id)];
    };
    // The asking thread's map, whichever thread walks.
    CleanMap& fresh_map = fresh;
    const auto walk = [&] {
        for (std::size_t j = 0; j < ids.size(); ++j) {
            const int id = ids[j];
            const bool asked = !keeps.empty() && !drawn_before(id);
            if (asked && keeps[j] != 0) {
                continue;
            }
            mcmcRegion* r = RegionInUse(partition, id);
            if (r == nullptr) {
                continue;
            }
            const bool fits = r->model != nullptr && TypeFitsRun(r->model->type);
            if (!asked && fits && TypeWeight(r->model) != 0) {
                continue;
            }
            if (id >= 0 && static_cast<std::size_t>(id) < drawn_anew.size()) {
                drawn_anew[static_cast<std::size_t>(id)] = true;
            }
            anew.push_back(id);
            if (single == nullptr) {
                single = &fresh_map.Take(partition.Rows(), partition.Cols());
            }
            const int filled = r->FillLabelMapWithSiblings(*single, 1, block);
            const IntBox box = r->GroupBoundingBox();
            mcmcRegionModel* m = nullptr;
            CreateModels(single, 1, box, &m);
            if (m != nullptr) {
                r->SetModel(m);
            } else if (!fits) {
                // Better no model than one this run would read through a missing cluster
                // space.
                r->ClearModel();
            }
            DeleteModel(m);
            if (!ClearFillInBox(*single, box, 1, filled)) {
                Zero(*single);
            }
        }
        if (single != nullptr) {
            fresh_map.Give();
        }
    };
    // The walk draws in order, so it stays one iteration on one thread (its fits are of one
    // component each, which run in place anyway); each spent batch is freed meanwhile by
    // another iteration, on the threads that would only wait for the walk. The frees draw
    // nothing, and the walk reads no batch model.
    const int spent = end.SpentCount();
    if (spent > 0 && pool.Threads() > 1 && !pool.Busy()) {
        pool.For(1 + spent, [&](int j) {
            if (j == 0) {
                walk();
            } else {
                end.FreeSpent(j - 1);
            }
        });
    } else {
        end.FreeSpent();
        walk();
    }
}

void mcmcModelSelector::UpdateModelEnergies(LinkList<int>* regions)
{
    if (regions == nullptr) {
        return;
    }
    mcmcLayerRegion& partition = *layer->partition;
    for (int id : ListedIds(regions)) {
        mcmcRegion* r = partition.Region(id);
        if (r == nullptr || r->model == nullptr) {
            continue;
        }
        const IntBox box = r->GroupBoundingBox();
        r->model->SetLabelMap(&layer->label_map);
        r->model->SetWindow(box.col0, box.col1, box.row0, box.row1);
        r->model->ComputeEnergies(id, 1);
    }
}

void mcmcModelSelector::AdjustRegionEnergies(LinkList<int>* regions, const PixelList& added,
                                             const PixelList& removed)
{
    if (regions == nullptr || (added.Empty() && removed.Empty())) {
        return;
    }
    mcmcLayerRegion& partition = *layer->partition;
    for (int id : ListedIds(regions)) {
        mcmcRegion* r = RegionInUse(partition, id);
        if (r == nullptr || r->model == nullptr) {
            continue;
        }
        r->model->SetLabelMap(&layer->label_map);
        r->model->AdjustEnergy(id, added, removed);
    }
}
