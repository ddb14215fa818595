#include "engine/mcmcSplitMerge.h"

#include "cues/mcmcImageFeatures.h"
#include "engine/LayerAccess.h"
#include "engine/MapBoxes.h"
#include "engine/mcmcMove.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcRegionModel.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <vector>

mcmcSplitMergeCandidate::~mcmcSplitMergeCandidate()
{
    DeleteModel(model);
    model = nullptr;
}

void mcmcSplitMergeCandidate::Clear()
{
    DeleteModel(model);
    model = nullptr;
    value = 0;
}

void mcmcSplitMergeCandidate::SetFromRegion(mcmcRegion& region)
{
    Clear();
    if (region.model != nullptr) {
        model = region.model->CloneComponent(0);
    }
    value = region.SumBoundaryCostWithSiblings();
}

mcmcSplitMerge::mcmcSplitMerge()
{
    energies.SetDimension(2, 1);
    energies.Zero();
}

void mcmcSplitMerge::Init(mcmcImageFeatures*, Raster<int>* edge_labels_, int label_bound_,
                          mcmcLayerSeg* layer_, const mcmcParams& params_,
                          mcmcModelSelector* selector_)
{
    edge_labels = edge_labels_;
    label_bound = label_bound_;
    layer = layer_;
    selector = selector_;
    params = params_;
    const int rows = edge_labels != nullptr ? edge_labels->rows : 0;
    const int cols = edge_labels != nullptr ? edge_labels->cols : 0;
    labels.SetDimension(rows, cols);
    ClearLabels();
    mask = nullptr;
    working_copy.SetDimension(rows, cols);
}

void mcmcSplitMerge::InitForClustering(mcmcImageFeatures* features, mcmcLayerSeg* layer_,
                                       const mcmcParams& params_, mcmcModelSelector* selector_)
{
    edge_labels = nullptr;
    label_bound = 0;
    layer = layer_;
    selector = selector_;
    params = params_;
    const int rows = features != nullptr ? features->Rows() : 0;
    const int cols = features != nullptr ? features->Cols() : 0;
    labels.SetDimension(rows, cols);
    ClearLabels();
    mask = nullptr;
    working_copy.SetDimension(rows, cols);
}

void mcmcSplitMerge::Reset()
{
    cand0.Clear();
    cand1.Clear();
    cand2.Clear();
    cand3.Clear();
}

void mcmcSplitMerge::GatherRegions() {}

void mcmcSplitMerge::ClearLabels()
{
    m_runs_merged = false;
    if (labels.data != m_written_storage || labels.rows != m_written_rows ||
        labels.cols != m_written_cols) {
        labels.Zero();
    } else {
        const int r0 = std::max(m_written_r0, 0);
        const int r1 = std::min(m_written_r1, labels.rows - 1);
        const int c0 = std::max(m_written_c0, 0);
        const int c1 = std::min(m_written_c1, labels.cols - 1);
        if (c0 <= c1) {
            for (int r = r0; r <= r1; ++r) {
                std::fill(labels.row_ptrs[r] + c0, labels.row_ptrs[r] + c1 + 1, 0);
            }
        }
    }
    m_written_storage = labels.data;
    m_written_rows = labels.rows;
    m_written_cols = labels.cols;
    m_written_r0 = 0;
    m_written_r1 = -1;
    m_written_c0 = 0;
    m_written_c1 = -1;
}

void mcmcSplitMerge::LabelsWritten(int r0, int r1, int c0, int c1)
{
    // Every write of the labels is recorded here or below, so no later one leaves the runs
    // of the last merge standing.
    m_runs_merged = false;
    if (labels.data != m_written_storage || labels.rows != m_written_rows ||
        labels.cols != m_written_cols) {
        // Whatever the raster held before is unknown.
        LabelsWrittenAnywhere();
        return;
    }
    if (r0 > r1 || c0 > c1) {
        return;
    }
    if (m_written_r0 > m_written_r1 || m_written_c0 > m_written_c1) {
        m_written_r0 = r0;
        m_written_r1 = r1;
        m_written_c0 = c0;
        m_written_c1 = c1;
        return;
    }
    m_written_r0 = std::min(m_written_r0, r0);
    m_written_r1 = std::max(m_written_r1, r1);
    m_written_c0 = std::min(m_written_c0, c0);
    m_written_c1 = std::max(m_written_c1, c1);
}

namespace {

IntBox WholeBox(const Matrix<int>& map)
{
    return IntBox{0, map.cols - 1, 0, map.rows - 1};
}

bool EmptyBox(const IntBox& box)
{
    return box.row0 > box.row1 || box.col0 > box.col1;
}

}  // namespace

void mcmcSplitMerge::ShareMapRecord(const Matrix<int>& map, MapRecord* record)
{
    if (record->map != &map) {
        *record = MapRecord{map.data, map.rows, map.cols, WholeBox(map), &map};
    }
    if (std::find(m_shared.begin(), m_shared.end(), record) == m_shared.end()) {
        m_shared.push_back(record);
    }
    // An own record of the same storage would go stale while the shared one is kept.
    for (MapRecord& t : m_maps) {
        if (t.storage == map.data) {
            t = MapRecord{};
        }
    }
}

void mcmcSplitMerge::UnshareMapRecord(const MapRecord* record)
{
    std::erase(m_shared, record);
}

mcmcSplitMerge::MapRecord& mcmcSplitMerge::TrackOf(const Matrix<int>& map)
{
    for (MapRecord* shared : m_shared) {
        if (shared->map == &map) {
            if (shared->storage != map.data || shared->rows != map.rows ||
                shared->cols != map.cols) {
                // Resized or assigned: its contents are unknown.
                *shared = MapRecord{map.data, map.rows, map.cols, WholeBox(map), &map};
            }
            return *shared;
        }
    }
    for (MapRecord& t : m_maps) {
        if (t.storage == map.data && t.rows == map.rows && t.cols == map.cols) {
            return t;
        }
    }
    MapRecord& t = m_maps[m_next_map];
    m_next_map = (m_next_map + 1) % 2;
    t.storage = map.data;
    t.rows = map.rows;
    t.cols = map.cols;
    t.box = WholeBox(map);
    t.cleared = false;
    return t;
}

void mcmcSplitMerge::ClearMap(Matrix<int>& map)
{
    MapRecord& t = TrackOf(map);
    const IntBox b = tessel::ClipToMap(t.box, map);
    if (b == tessel::ClipToMap(WholeBox(map), map)) {
        map.Zero();
    } else {
        tessel::ZeroBox(map, b);
    }
    // Unknown until MapFilled: a fill that throws may have written anywhere.
    t.box = WholeBox(map);
    t.cleared = true;
}

void mcmcSplitMerge::MapFilled(Matrix<int>& map, const IntBox& box, int written)
{
    MapRecord& t = TrackOf(map);
    // Cells found outside the fills' box, or earlier writes not yet cleared, leave the map
    // unknown.
    if (t.cleared && tessel::PositivesIn(map, box) == written) {
        t.box = tessel::ClipToMap(box, map);
    } else {
        t.box = WholeBox(map);
    }
    t.cleared = false;
}

void mcmcSplitMerge::MapWrittenAnywhere(const Matrix<int>& map)
{
    MapRecord& t = TrackOf(map);
    t.box = WholeBox(map);
    t.cleared = false;
}

void mcmcSplitMerge::CopyLabelsInto(Matrix<int>& out)
{
    const IntBox from = LabelsBox();
    if (out.rows != labels.rows || out.cols != labels.cols) {
        out = labels;
        MapRecord& made = TrackOf(out);
        made.box = from;
        made.cleared = false;
        return;
    }
    MapRecord& t = TrackOf(out);
    // Outside both boxes both maps are 0.
    IntBox u = from;
    if (EmptyBox(u)) {
        u = t.box;
    } else if (!EmptyBox(t.box)) {
        u = IntBox{std::min(u.col0, t.box.col0), std::max(u.col1, t.box.col1),
                   std::min(u.row0, t.box.row0), std::max(u.row1, t.box.row1)};
    }
    u = tessel::ClipToMap(u, out);
    for (int r = u.row0; r <= u.row1 && u.col0 <= u.col1; ++r) {
        std::copy(labels.row_ptrs[r] + u.col0, labels.row_ptrs[r] + u.col1 + 1,
                  out.row_ptrs[r] + u.col0);
    }
    t.box = from;
    t.cleared = false;
}

IntBox mcmcSplitMerge::LabelsBox() const
{
    if (labels.data != m_written_storage || labels.rows != m_written_rows ||
        labels.cols != m_written_cols) {
        return WholeBox(labels);
    }
    return tessel::ClipToMap(IntBox{m_written_c0, m_written_c1, m_written_r0, m_written_r1},
                             labels);
}

int mcmcSplitMerge::LabelsPositives(IntBox& box) const
{
    box = LabelsBox();
    return tessel::PositivesIn(labels, box);
}

void mcmcSplitMerge::LabelsFilled(const IntBox& box, int written)
{
    const int r0 = std::max(box.row0, 0);
    const int r1 = std::min(box.row1, labels.rows - 1);
    const int c0 = std::max(box.col0, 0);
    const int c1 = std::min(box.col1, labels.cols - 1);
    int found = 0;
    for (int r = r0; r <= r1 && c0 <= c1; ++r) {
        const int* row = labels.row_ptrs[r];
        for (int c = c0; c <= c1; ++c) {
            found += row[c] > 0 ? 1 : 0;
        }
    }
    if (found == written) {
        // The labels were cleared before the fills: their box replaces the one recorded
        // while they ran.
        m_written_r0 = r0;
        m_written_r1 = r1;
        m_written_c0 = c0;
        m_written_c1 = c1;
    } else {
        LabelsWrittenAnywhere();
    }
}

void mcmcSplitMerge::LabelsWrittenAnywhere()
{
    m_runs_merged = false;
    m_written_storage = labels.data;
    m_written_rows = labels.rows;
    m_written_cols = labels.cols;
    m_written_r0 = 0;
    m_written_r1 = labels.rows - 1;
    m_written_c0 = 0;
    m_written_c1 = labels.cols - 1;
}

mcmcLayerRegion* mcmcSplitMerge::Partition() const
{
    return tessel::LayerPartition(layer);
}

double mcmcSplitMerge::Temperature() const
{
    return tessel::LayerTemperature(layer);
}

void mcmcSplitMerge::SetRegion(int region)
{
    mode = 1;
    region_ids.SetDimension(1, 1);
    region_ids.data[0] = region;
    Reset();
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(region) : nullptr;
    if (r != nullptr) {
        cand0.SetFromRegion(*r);
    }
}

int mcmcSplitMerge::ScanWorkArea(const Matrix<int>& map, int r0, int r1, int c0, int c1)
{
    work_col0 = kEmptyBoxMin;
    work_col1 = -1;
    work_row0 = kEmptyBoxMin;
    work_row1 = -1;
    int found = 0;
    for (int r = r0; r <= r1; ++r) {
        const int* row = map.row_ptrs[r];
        // Most rows hold no positive cell: counted without branches, in vector steps, and
        // only rows with one are searched from both ends.
        int in_row = 0;
        for (int c = c0; c <= c1; ++c) {
            in_row += row[c] > 0 ? 1 : 0;
        }
        if (in_row == 0) {
            continue;
        }
        found += in_row;
        int first = c0;
        while (row[first] <= 0) {
            ++first;
        }
        int last = c1;
        while (row[last] <= 0) {
            --last;
        }
        work_col0 = std::min(work_col0, first);
        work_col1 = std::max(work_col1, last);
        work_row0 = std::min(work_row0, r);
        work_row1 = std::max(work_row1, r);
    }
    return found;
}

void mcmcSplitMerge::ComputeWorkArea(const Matrix<int>& map)
{
    ScanWorkArea(map, 0, map.rows - 1, 0, map.cols - 1);
}

void mcmcSplitMerge::ComputeWorkArea(const Matrix<int>& map, const IntBox& within, int positives)
{
    const int found =
        ScanWorkArea(map, std::max(within.row0, 0), std::min(within.row1, map.rows - 1),
                     std::max(within.col0, 0), std::min(within.col1, map.cols - 1));
    if (found != positives) {
        ComputeWorkArea(map);
    }
}

namespace {

/// The work box clipped to every map it is read from.
struct Area {
    int r0, r1, c0, c1;
    bool Empty() const { return r0 > r1 || c0 > c1; }
};

Area ClipArea(int col0, int col1, int row0, int row1,
              std::initializer_list<const Matrix<int>*> maps)
{
    Area a{std::max(row0, 0), row1, std::max(col0, 0), col1};
    for (const Matrix<int>* m : maps) {
        if (m == nullptr) {
            continue;
        }
        a.r1 = std::min(a.r1, m->rows - 1);
        a.c1 = std::min(a.c1, m->cols - 1);
    }
    return a;
}

}  // namespace

int mcmcSplitMerge::LabelComponents(bool use_own_labels)
{
    return NumberComponents(use_own_labels, true);
}

int mcmcSplitMerge::NumberAndMergeSmallComponents(bool use_own_labels)
{
    const Matrix<int>& source = use_own_labels || edge_labels == nullptr ? labels : *edge_labels;
    // The merge reads what the numbering gathered only where both see one area.
    m_gather = mask != nullptr && mask->rows == source.rows && mask->cols == source.cols &&
               labels.rows == source.rows && labels.cols == source.cols;
    NumberComponents(use_own_labels, false);
    m_gather = false;
    if (!m_gathered) {
        return MergeSmallComponents(working_copy, labels, component_bound);
    }
    m_gathered = false;
    const Area a = ClipArea(work_col0, work_col1, work_row0, work_row1, {mask, &labels, &source});
    return MergeGathered(working_copy, labels, a.r0, a.r1, a.c0, a.c1, true,
                         static_cast<int>(m_count.size()), &m_piece_runs);
}

int mcmcSplitMerge::NumberComponents(bool use_own_labels, bool keep_labels)
{
    m_gathered = false;
    const Matrix<int>& source = use_own_labels || edge_labels == nullptr ? labels : *edge_labels;
    if (working_copy.rows != source.rows || working_copy.cols != source.cols) {
        working_copy.SetDimension(source.rows, source.cols);
    }
    const Area a = ClipArea(work_col0, work_col1, work_row0, work_row1, {mask, &labels, &source});
    // Only the work box is read back (and by MergeSmallComponents), so only it is copied.
    if (!a.Empty()) {
        for (int r = a.r0; r <= a.r1; ++r) {
            std::copy(source.row_ptrs[r] + a.c0, source.row_ptrs[r] + a.c1 + 1,
                      working_copy.row_ptrs[r] + a.c0);
        }
    }
    int n = 0;
    if (mask != nullptr && !a.Empty()) {
        n = NumberPieces(a.r0, a.r1, a.c0, a.c1);
    } else {
        component_map.SetDimension(0, 1);
    }
    component_bound = std::max(label_bound + 1, n + 1);
    if (keep_labels) {
        if (use_own_labels || edge_labels == nullptr) {
            // Outside the box the labels already hold their source.
            if (!a.Empty()) {
                for (int r = a.r0; r <= a.r1; ++r) {
                    std::copy(working_copy.row_ptrs[r] + a.c0, working_copy.row_ptrs[r] + a.c1 + 1,
                              labels.row_ptrs[r] + a.c0);
                }
                LabelsWritten(a.r0, a.r1, a.c0, a.c1);
            }
        } else {
            labels = *edge_labels;
            LabelsWrittenAnywhere();
            if (!a.Empty()) {
                for (int r = a.r0; r <= a.r1; ++r) {
                    std::copy(working_copy.row_ptrs[r] + a.c0, working_copy.row_ptrs[r] + a.c1 + 1,
                              labels.row_ptrs[r] + a.c0);
                }
            }
        }
    }
    return n;
}

int mcmcSplitMerge::NumberPieces(int r0, int r1, int c0, int c1)
{
    // A cell joins pieces by its value unless it is outside the area, below 0, or one whose
    // successor wraps as the numbering's copy would. Each row is cut into runs, the longest
    // stretches of joining cells of one value; a run is joined to the equal runs it touches in
    // the row above in provisional sets, which a second pass over the runs numbers in order of
    // their first cells. Runs are far fewer than cells in the edge maps the kernels read.
    std::vector<PieceRun>& runs = m_piece_runs;
    runs.clear();
    m_runs_merged = false;
    std::vector<int>& parent = m_piece_parent;
    parent.clear();
    auto root = [&parent](int x) {
        while (parent[static_cast<std::size_t>(x)] != x) {
            // Path halving keeps the chains short.
            const int up = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
            parent[static_cast<std::size_t>(x)] = up;
            x = up;
        }
        return x;
    };
    int excluded = 0;
    // The runs of the row above: [above_begin, above_end).
    std::size_t above_begin = 0;
    std::size_t above_end = 0;
    for (int r = r0; r <= r1; ++r) {
        const int* in = mask->row_ptrs[r];
        const int* v = working_copy.row_ptrs[r];
        const std::size_t row_begin = runs.size();
        // Runs above that end before the current run begins touch no later one either.
        std::size_t up = above_begin;
        int c = c0;
        while (c <= c1) {
            const int x = v[c];
            if (!(in[c] > 0 && x + 1 > 0)) {
                excluded += in[c] > 0 ? 1 : 0;
                ++c;
                continue;
            }
            const int first = c;
            while (c < c1 && in[c + 1] > 0 && v[c + 1] == x) {
                ++c;
            }
            const int last = c;
            ++c;
            while (up < above_end && runs[up].last < first) {
                ++up;
            }
            int own = -1;
            for (std::size_t k = up; k < above_end && runs[k].first <= last; ++k) {
                if (runs[k].value != x) {
                    continue;
                }
                const int other = runs[k].set;
                if (own < 0) {
                    own = other;
                } else if (other != own) {
                    const int a = root(own);
                    const int b = root(other);
                    if (a != b) {
                        parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
                    }
                }
            }
            if (own < 0) {
                own = static_cast<int>(parent.size());
                parent.push_back(own);
            }
            runs.push_back({r, first, last, x, own});
        }
        above_begin = row_begin;
        above_end = runs.size();
    }
    // Sets are numbered when the pass over the runs first meets them; a piece's last run ends
    // with its raster-last pixel. Runs keep their piece number in place of their set.
    m_piece_number.assign(parent.size(), 0);
    m_piece_last.resize(parent.size());
    int* number = m_piece_number.data();
    int n = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        int& id = number[root(runs[k].set)];
        if (id == 0) {
            id = ++n;
        }
        m_piece_last[static_cast<std::size_t>(id - 1)] = static_cast<int>(k);
        runs[k].set = id;
    }
    // An excluded cell of the area is a label the merge must see (and refuse) as it stands.
    const bool gather = m_gather && excluded == 0;
    if (gather) {
        m_count.assign(static_cast<std::size_t>(n) + 1, 0);
        ClearAdjacency(n + 1);
    }
    // Each piece lists the pieces it meets, both ways round; sorted and freed of repeats below.
    auto meet = [this](int u, int v) {
        m_adjacent[static_cast<std::size_t>(u)].push_back(v);
        m_adjacent[static_cast<std::size_t>(v)].push_back(u);
    };
    int* count_of = m_count.data();
    // Pieces meet along runs: the pair last met each way is not recorded again.
    int last_left = -1;
    int last_left_of = -1;
    int last_up = -1;
    int last_up_of = -1;
    // The numbers go into the working copy run by run.
    above_begin = 0;
    above_end = 0;
    std::size_t k = 0;
    for (int r = r0; r <= r1; ++r) {
        const std::size_t row_begin = k;
        int* out = working_copy.row_ptrs[r];
        std::size_t up = above_begin;
        for (; k < runs.size() && runs[k].row == r; ++k) {
            const PieceRun& run = runs[k];
            const int id = run.set;
            std::fill(out + run.first, out + run.last + 1, id);
            if (!gather) {
                continue;
            }
            count_of[id] += run.last - run.first + 1;
            // A run that follows another straight on meets it.
            if (k > row_begin && runs[k - 1].last + 1 == run.first) {
                const int left = runs[k - 1].set;
                if (left != id && (left != last_left || id != last_left_of)) {
                    meet(id, left);
                    last_left = left;
                    last_left_of = id;
                }
            }
            while (up < above_end && runs[up].last < run.first) {
                ++up;
            }
            for (std::size_t j = up; j < above_end && runs[j].first <= run.last; ++j) {
                const int above = runs[j].set;
                if (above != id && (above != last_up || id != last_up_of)) {
                    meet(id, above);
                    last_up = above;
                    last_up_of = id;
                }
            }
        }
        above_begin = row_begin;
        above_end = k;
    }
    m_gathered = gather;
    if (gather) {
        // Every cell of the area holds a piece 1..n: label 0 is never alive.
        const std::size_t size = static_cast<std::size_t>(n > 0 ? n + 1 : 0);
        m_count.resize(size);
        m_alive.assign(size, 1);
        if (size > 0) {
            m_alive[0] = -1;
        }
        // Each piece's neighbours in increasing order, once each.
        for (std::size_t u = 0; u < size; ++u) {
            std::vector<int>& list = m_adjacent[u];
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    }
    component_map.SetDimension(n, 1);
    for (int p = 0; p < n; ++p) {
        const PieceRun& last =
            runs[static_cast<std::size_t>(m_piece_last[static_cast<std::size_t>(p)])];
        component_map.data[p] = labels.Data(last.row, last.last) - 1;
    }
    return n;
}

int mcmcSplitMerge::MergeSmallComponents(Matrix<int>& map, Matrix<int>& out, int bound)
{
    m_runs_merged = false;
    if (out.rows != map.rows || out.cols != map.cols) {
        out.SetDimension(map.rows, map.cols);
    }
    const Area a = ClipArea(work_col0, work_col1, work_row0, work_row1, {mask, &map});
    const bool have_area = mask != nullptr && !a.Empty();
    const int nb = std::max(bound, 0);

    // Labels above the largest one of the area are never alive, counted or merged into, so
    // the tables end there; every label of the area is still held to the bound.
    int m = 0;
    if (have_area) {
        // The area's least and largest labels, found without branches so the scan runs in
        // vector steps; the bound is tested once at the end.
        int least = 0;
        int largest = -1;
        for (int r = a.r0; r <= a.r1; ++r) {
            const int* in = mask->row_ptrs[r];
            const int* row = map.row_ptrs[r];
            for (int c = a.c0; c <= a.c1; ++c) {
                const bool counted = in[c] > 0;
                least = std::min(least, counted ? row[c] : 0);
                largest = std::max(largest, counted ? row[c] : -1);
            }
        }
        if (least < 0 || largest >= nb) {
            throw XPT_OutOfBound("lb1<num_regions");
        }
        m = largest + 1;
    }
    const std::size_t size = static_cast<std::size_t>(m);
    std::vector<int>& alive = m_alive;
    std::vector<int>& count = m_count;
    alive.assign(size, -1);
    count.assign(size, 0);
    ClearAdjacency(m);
    std::vector<std::vector<int>>& adjacent = m_adjacent;
    auto connect = [&](int u, int v) {
        std::vector<int>& list = adjacent[static_cast<std::size_t>(u)];
        const auto at = std::lower_bound(list.begin(), list.end(), v);
        if (at == list.end() || *at != v) {
            list.insert(at, v);
        }
    };
    int* alive_of = alive.data();
    int* count_of = count.data();
    // Counts are added a run of one label at a time: one store per run, not one per pixel.
    int run_label = -1;
    int run_length = 0;
    // Pieces meet along runs of pixels: the pair last joined each way is not looked up again.
    int last_right_v = -1;
    int last_right_w = -1;
    int last_below_v = -1;
    int last_below_w = -1;
    if (have_area) {
        for (int r = a.r0; r <= a.r1; ++r) {
            const int* in = mask->row_ptrs[r];
            const int* row = map.row_ptrs[r];
            const bool has_below = r + 1 <= a.r1;
            const int* in_below = has_below ? mask->row_ptrs[r + 1] : nullptr;
            const int* row_below = has_below ? map.row_ptrs[r + 1] : nullptr;
            for (int c = a.c0; c <= a.c1; ++c) {
                if (in[c] <= 0) {
                    continue;
                }
                const int v = row[c];
                if (v != run_label) {
                    if (run_length > 0) {
                        count_of[run_label] += run_length;
                    }
                    run_label = v;
                    run_length = 0;
                    alive_of[v] = 1;
                }
                ++run_length;
                if (v <= 0) {
                    continue;
                }
                const int right = c + 1 <= a.c1 && in[c + 1] > 0 ? row[c + 1] : 0;
                const int below = has_below && in_below[c] > 0 ? row_below[c] : 0;
                if (right > 0 && right != v && (right != last_right_w || v != last_right_v)) {
                    connect(v, right);
                    connect(right, v);
                    last_right_v = v;
                    last_right_w = right;
                }
                if (below > 0 && below != v && (below != last_below_w || v != last_below_v)) {
                    connect(v, below);
                    connect(below, v);
                    last_below_v = v;
                    last_below_w = below;
                }
            }
        }
        if (run_length > 0) {
            count_of[run_label] += run_length;
        }
    }
    return MergeGathered(map, out, a.r0, a.r1, a.c0, a.c1, have_area, m);
}

void mcmcSplitMerge::ClearAdjacency(int m)
{
    const std::size_t size = static_cast<std::size_t>(std::max(m, 0));
    if (m_adjacent.size() < size) {
        m_adjacent.resize(size);
        m_members.resize(size);
    }
    for (std::size_t v = 0; v < size; ++v) {
        m_adjacent[v].clear();
        m_members[v].clear();
    }
}

int mcmcSplitMerge::MergeGathered(Matrix<int>& map, Matrix<int>& out, int r0, int r1, int c0,
                                  int c1, bool have_area, int m, const std::vector<PieceRun>* runs)
{
    const Area a{r0, r1, c0, c1};
    const std::size_t size = static_cast<std::size_t>(m);
    std::vector<int>& alive = m_alive;
    std::vector<int>& count = m_count;
    std::vector<std::vector<int>>& adjacent = m_adjacent;
    std::vector<std::vector<int>>& members = m_members;
    auto connect = [&](int u, int v) {
        std::vector<int>& list = adjacent[static_cast<std::size_t>(u)];
        const auto at = std::lower_bound(list.begin(), list.end(), v);
        if (at == list.end() || *at != v) {
            list.insert(at, v);
        }
    };
    auto inside = [&](int r, int c) { return mask->Data(r, c) > 0; };

    // merged[v]: the label v now belongs to; members[k]: the labels merged into k.
    std::vector<int>& merged = m_merged;
    merged.resize(size);
    for (int v = 0; v < m; ++v) {
        merged[static_cast<std::size_t>(v)] = v;
    }
    int next_small = 0;
    for (int pass = 0; pass < kMergePasses; ++pass) {
        // Counts only fall to 0 or grow, so no label before the last small one becomes small.
        int j = -1;
        for (int v = next_small; v < m; ++v) {
            const int n = count[static_cast<std::size_t>(v)];
            if (n >= 1 && n < kSmallComponent) {
                j = v;
                break;
            }
        }
        if (j < 0) {
            break;
        }
        next_small = j;
        int k = -1;
        for (const int v : adjacent[static_cast<std::size_t>(j)]) {
            if (v != j && alive[static_cast<std::size_t>(v)] > 0) {
                k = v;
                break;
            }
        }
        if (k < 0) {
            // Nothing can change in the remaining passes.
            break;
        }
        alive[static_cast<std::size_t>(j)] = -1;
        count[static_cast<std::size_t>(k)] += count[static_cast<std::size_t>(j)];
        count[static_cast<std::size_t>(j)] = 0;
        std::vector<int>& into = members[static_cast<std::size_t>(k)];
        into.push_back(j);
        merged[static_cast<std::size_t>(j)] = k;
        for (const int member : members[static_cast<std::size_t>(j)]) {
            merged[static_cast<std::size_t>(member)] = k;
            into.push_back(member);
        }
        members[static_cast<std::size_t>(j)].clear();
        // A copy, so that the loop never reads a list it may be growing.
        std::vector<int>& around = m_around;
        around = adjacent[static_cast<std::size_t>(j)];
        for (const int v : around) {
            connect(v, k);
            connect(k, v);
        }
    }

    std::vector<int>& number = m_number;
    number.assign(size, 0);
    int alive_count = 0;
    for (int v = 0; v < m; ++v) {
        if (alive[static_cast<std::size_t>(v)] > 0) {
            number[static_cast<std::size_t>(v)] = ++alive_count;
        }
    }
    const int* merged_of = merged.data();
    const int* number_of = number.data();
    if (&out != &map && &out != mask && &map != mask) {
        // Out shares no cell with what the area is read from: cleared first, it is written
        // in the one pass that regroups the map.
        if (&out == &labels) {
            ClearLabels();
        } else {
            out.Zero();
        }
        if (have_area && runs != nullptr) {
            for (const PieceRun& run : *runs) {
                const int label = merged_of[run.set];
                std::fill(map.row_ptrs[run.row] + run.first, map.row_ptrs[run.row] + run.last + 1,
                          label);
                std::fill(out.row_ptrs[run.row] + run.first, out.row_ptrs[run.row] + run.last + 1,
                          number_of[label]);
            }
        } else if (have_area) {
            for (int r = a.r0; r <= a.r1; ++r) {
                const int* in = mask->row_ptrs[r];
                int* row = map.row_ptrs[r];
                int* to = out.row_ptrs[r];
                for (int c = a.c0; c <= a.c1; ++c) {
                    if (in[c] > 0) {
                        const int label = merged_of[row[c]];
                        row[c] = label;
                        to[c] = number_of[label];
                    }
                }
            }
        }
        if (have_area && (&out == &labels || &map == &labels)) {
            LabelsWritten(a.r0, a.r1, a.c0, a.c1);
        }
        m_runs_merged = have_area && runs != nullptr;
        return alive_count;
    }
    if (have_area) {
        for (int r = a.r0; r <= a.r1; ++r) {
            const int* in = mask->row_ptrs[r];
            int* row = map.row_ptrs[r];
            for (int c = a.c0; c <= a.c1; ++c) {
                if (in[c] > 0) {
                    row[c] = merged_of[row[c]];
                }
            }
        }
    }
    if (&out != &map) {
        out.Zero();
    } else {
        for (int r = 0; r < out.rows; ++r) {
            for (int c = 0; c < out.cols; ++c) {
                if (!have_area || r < a.r0 || r > a.r1 || c < a.c0 || c > a.c1 || !inside(r, c)) {
                    out.Data(r, c) = 0;
                }
            }
        }
    }
    if (have_area) {
        for (int r = a.r0; r <= a.r1; ++r) {
            const int* in = mask->row_ptrs[r];
            const int* row = map.row_ptrs[r];
            int* to = out.row_ptrs[r];
            for (int c = a.c0; c <= a.c1; ++c) {
                if (in[c] > 0) {
                    to[c] = number_of[row[c]];
                }
            }
        }
    }
    if (&out == &labels || &map == &labels) {
        LabelsWrittenAnywhere();
    }
    return alive_count;
}
