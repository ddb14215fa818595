/*
 * Proposes cuts of a region or a sibling group into two sides and rates cuts that would undo a
 * merge. A Prepare call sets the mode (0 split, 1 reverse of a merge, 2 sibling split) and must
 * come before SplitProposal. In modes 0 and 1 the area is first reduced to numbered atoms with
 * neighbours and weights, from which seeds are drawn or rated. The Apply and Undo calls work from
 * the id lists and candidates left by the proposal: in modes 0 and 2, cand0 holds the old model,
 * cand2 and cand3 the new ones.
 */
#include "engine/mcmcSplitKernel.h"

#include "cues/mcmcImageFeatures.h"
#include "engine/mcmcMergeKernel.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRegionModel.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

/// Exponent that flattens the atoms' feature distances in their seed weights.
constexpr double kDistanceExponent = 0.6;
/// Energy rise over T beyond which a split is not worth editing the partition for.
constexpr double kHopelessRise = 9.0;
/// Share of a merge side an atom (and a chain of atoms) must hold to split it back.
constexpr double kSideShare = 0.7;
/// The merge-back probability of an area too small to hold atoms.
constexpr double kTooSmallProbability = 100000.0;
/// Stands in for a merge-back probability of exactly 0.
constexpr double kLeastProbability = 0.01;

double ModelEnergy(const mcmcSplitMergeCandidate& c)
{
    // A candidate without a model counts as energy 0.
    return c.model != nullptr ? c.model->energy : 0.0;
}

/// Integer part of a table draw.
int DrawIndex(DiscretePdf& pdf)
{
    return static_cast<int>(pdf.SampleFromTable());
}

/// Max-heap of atom records by key, entry 1 the largest.
class RecordHeap {
public:
    // Entry 0 stays unused so that the parent of entry i is i / 2. Push does not grow the storage,
    // so no more than capacity records may be held at once.
    explicit RecordHeap(int capacity) { items.resize(static_cast<std::size_t>(capacity) + 1); }

    void Push(const mcmcSplitKernel::AtomRecord& r)
    {
        // The new record starts as the last entry and rises. With 0.2 in entry 1, pushing 0.9
        // moves 0.2 to entry 2 and puts 0.9 on top; an equal key stays below.
        int i = ++size;
        // A parent moves down while its key is smaller than the new one.
        while (i > 1 && items[static_cast<std::size_t>(i / 2)].key < r.key) {
            items[static_cast<std::size_t>(i)] = items[static_cast<std::size_t>(i / 2)];
            i /= 2;
        }
        items[static_cast<std::size_t>(i)] = r;
    }

    bool Empty() const { return size == 0; }

    mcmcSplitKernel::AtomRecord Pop()
    {
        // Needs a heap that is not empty. The last record fills the gap at the top: the gap sinks
        // along the larger child until no child's key exceeds that record's.
        const mcmcSplitKernel::AtomRecord top = items[1];
        const mcmcSplitKernel::AtomRecord last = items[static_cast<std::size_t>(size)];
        --size;
        int i = 1;
        while (2 * i <= size) {
            int child = 2 * i;
            if (child < size && items[static_cast<std::size_t>(child + 1)].key >
                                    items[static_cast<std::size_t>(child)].key) {
                ++child;
            }
            if (items[static_cast<std::size_t>(child)].key <= last.key) {
                break;
            }
            items[static_cast<std::size_t>(i)] = items[static_cast<std::size_t>(child)];
            i = child;
        }
        if (size > 0) {
            items[static_cast<std::size_t>(i)] = last;
        }
        return top;
    }

private:
    std::vector<mcmcSplitKernel::AtomRecord> items;
    int size = 0;
};

/// base^exp by repeated multiplication.
double Power(double base, int exp)
{
    double r = 1.0;
    for (int i = 0; i < exp; ++i) {
        r *= base;
    }
    return r;
}

}  // namespace

mcmcSplitKernel::mcmcSplitKernel()
{
    // Value 1 stands for one seed and 2 for two, as SampleSeeds reads them. The weights are copied
    // here, so a later change of params does not reach the table by itself.
    mode_table.Set(1, 2, 1);
    mode_table.SetValue(1, params[8]);
    mode_table.SetValue(2, params[9]);
    mode_table.BuildSamplingTable(true);
}

bool mcmcSplitKernel::IsAdjacent(int i, int j) const
{
    // Atoms are numbered from 1, hence a table of n + 1 rows. The last test turns away a table
    // left by a smaller graph.
    if (i < 1 || j < 1 || i > n || j > n || adjacency.rows <= std::max(i, j)) {
        return false;
    }
    return adjacency.Data(i, j) != 0;
}

int mcmcSplitKernel::Degree(int i) const
{
    return i >= 0 && i < degree.rows ? degree.data[i] : 0;
}

double mcmcSplitKernel::AtomWeight(int i) const
{
    return seed_table.Value(i);
}

int mcmcSplitKernel::NthNeighbour(int a, int i) const
{
    int seen = 0;
    // Counts in ascending atom order: with neighbours 2, 5 and 7, i = 2 gives 5. The result is 0,
    // which is no atom, when there are fewer than i neighbours.
    for (int j = 1; j <= n; ++j) {
        if (IsAdjacent(a, j) && ++seen == i) {
            return j;
        }
    }
    return 0;
}

int mcmcSplitKernel::PrepareSplit(int id, Matrix<int>& work, int scale, int previous)
{
    // Scale 0 fills the work map and counts its pixels; the other scales rely on the same map and
    // receive the count as previous. Callers must therefore go through the scales in order and
    // pass each result on.
    mode = 0;
    region_ids.SetDimension(1, 1);
    region_ids.data[0] = id;
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* region = partition != nullptr ? partition->Region(id) : nullptr;
    if (region == nullptr || !region->Valid() || edge_labels == nullptr) {
        return 0;
    }
    mask = &work;
    int count = previous;
    if (scale == 0) {
        ClearMap(work);
        mcmcBlock block;
        count = block.Fill(*region, work, 1);
    }
    if (count < kSmallComponent) {
        if (scale == 0) {
            // The area is too small to cut, but the fill did write to the map, and its record must
            // say so or the next clearing would miss those cells.
            MapWrittenAnywhere(work);
        }
        // One atom makes SplitProposal return 0 before it looks at any graph.
        n = 1;
        return count;
    }
    const IntBox box = region->BoundingBox();
    if (scale == 0) {
        MapFilled(work, box, count);
    }
    work_col0 = box.col0;
    work_col1 = box.col1;
    work_row0 = box.row0;
    work_row1 = box.row1;
    Reset();
    // Has to precede BuildAtomGraph, which measures the atoms' features with this candidate's
    // model.
    cand0.SetFromRegion(*region);
    BuildAtomGraph();
    return count;
}

int mcmcSplitKernel::PrepareReverseSplit(int a, int b, Matrix<int>& work, int scale, int previous)
{
    // Paints region a as 1 and those members of b's group that touch a as 2, then builds atoms
    // over the union. The two values later tell how many pixels of each atom came from which side.
    mode = 1;
    region_ids.SetDimension(2, 1);
    region_ids.data[0] = a;
    region_ids.data[1] = b;
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* ra = partition != nullptr ? partition->Region(a) : nullptr;
    mcmcRegion* rb = partition != nullptr ? partition->Region(b) : nullptr;
    if (ra == nullptr || rb == nullptr || !ra->Valid() || !rb->Valid()) {
        return 0;
    }
    Reset();
    cand0.SetFromRegion(*ra);
    cand1.SetFromRegion(*rb);
    mask = &work;
    int count = previous;
    const Matrix<int> group = rb->GroupIds();
    if (scale == 0) {
        ClearMap(work);
        count = ra->FillLabelMap(work, 1);
        for (int i = 0; i < group.rows; ++i) {
            mcmcRegion* g = partition->Region(group.data[i]);
            if (g != nullptr && ra->IsNeighbour(group.data[i])) {
                count += g->FillLabelMap(work, 2);
            }
        }
    }
    if (count < kSmallComponent) {
        if (scale == 0) {
            MapWrittenAnywhere(work);
        }
        // No atoms are built here; ReverseSplitProbability answers with its fixed value for this
        // flag.
        too_small = true;
        return count;
    }
    too_small = false;
    // The filled regions' boxes hold the whole area unless a fill strayed, which the count
    // of the area's pixels inside them would show.
    IntBox filled = ra->BoundingBox();
    for (int i = 0; i < group.rows; ++i) {
        mcmcRegion* g = partition->Region(group.data[i]);
        if (g != nullptr && ra->IsNeighbour(group.data[i])) {
            filled = g->BoundingBox(&filled);
        }
    }
    if (scale == 0) {
        MapFilled(work, filled, count);
    }
    ComputeWorkArea(work, filled, count);
    BuildAtomGraph();
    return count;
}

void mcmcSplitKernel::PrepareSiblingSplit(int id)
{
    mode = 2;
    region_ids.SetDimension(1, 1);
    region_ids.data[0] = id;
    // No atoms exist in this mode; the 2 only gets past SplitProposal's early return for n <= 1.
    n = 2;
    Reset();
    mcmcLayerRegion* partition = Partition();
    if (mcmcRegion* region = partition != nullptr ? partition->Region(id) : nullptr) {
        cand0.SetFromRegion(*region);
    }
}

void mcmcSplitKernel::BuildAtomGraph()
{
    // The labels are wholly rewritten by the small-component merge.
    n = NumberAndMergeSmallComponents(false);
    if (n <= 1) {
        return;
    }
    // One extra row lets atom numbers index the tables directly, with row 0 left unused.
    const int size = n + 1;
    adjacency.SetDimension(size, size);
    adjacency.Zero();
    degree.SetDimension(size, 1);
    degree.Zero();
    pixel_counts.SetDimension(size, 1);
    pixel_counts.Zero();
    feature_sums.SetDimension(size, 3);
    feature_sums.Zero();
    records_a.assign(static_cast<std::size_t>(n), AtomRecord{});
    records_b.assign(static_cast<std::size_t>(n), AtomRecord{});
    pixels_from_a = 0;
    pixels_from_b = 0;

    mcmcRegionModel* model = cand0.model;
    // A grey model writes only the first entry: the others must sum to 0, not to what the
    // allocation held.
    Matrix<double> feature(3, 1);
    feature.Zero();
    int total = 0;
    const int r0 = std::max(work_row0, 0);
    const int r1 = std::min(work_row1, std::min(labels.rows, mask->rows) - 1);
    const int c0 = std::max(work_col0, 0);
    const int c1 = std::min(work_col1, std::min(labels.cols, mask->cols) - 1);
    // A colour model's feature is the pixel's integer L, u, v: every partial sum of them is
    // an integer far below 2^53, exact in a double in any order, so they are summed as
    // integers and added once a run, to the very same doubles.
    const ColorRaster<unsigned char>* colors = nullptr;
    if (model != nullptr && model->FeatureIsColorLuv() && model->image != nullptr) {
        const ColorRaster<unsigned char>& cr = model->image->color_raster;
        // With both corners inside the colour raster every cell between them is too, so the loops
        // can read the rows directly. Otherwise the pixels go through PixelFeature.
        if (r0 > r1 || c0 > c1 ||
            (cr.IsInside(r0, c0) && cr.IsInside(r1, c1) && r1 < cr.L.rows && c1 < cr.L.cols)) {
            colors = &cr;
        }
    }
    // The atom of the current run of pixels keeps its count and sums here until the run
    // ends: the same additions in the same order, without a trip through memory per pixel.
    int run = 0;
    int run_pixels = 0;
    double run_sums[3] = {0, 0, 0};
    std::int64_t run_luv[3] = {0, 0, 0};
    auto end_run = [&] {
        // Run 0 means that no atom has been met yet. The count is added because run_pixels starts
        // at 0, whereas the sums are assigned because run_sums started from the stored values.
        if (run > 0) {
            pixel_counts.data[run] += run_pixels;
            for (int k = 0; k < 3; ++k) {
                feature_sums.Data(run, k) =
                    colors != nullptr ? run_sums[k] + static_cast<double>(run_luv[k]) : run_sums[k];
            }
        }
    };
    // Degrees are counted as pairs first meet, so no pass over the whole table is needed.
    auto touch = [&](int a, int b) {
        // The table entry doubles as a "seen" mark: atoms 2 and 3 touching along ten pixels raise
        // each degree by one only. Label 0 and numbers above n are no atoms and are passed over.
        if (b != a && b > 0 && b <= n && adjacency.Data(a, b) == 0) {
            adjacency.Data(a, b) = 1;
            adjacency.Data(b, a) = 1;
            ++degree.data[a];
            ++degree.data[b];
        }
    };
    // Adds the cells first..last of row r, all of atom a and in the area, in raster order.
    auto add_stretch = [&](int r, int first, int last, int a) {
        // Stretches of the same atom in a row continue the open run; a new atom first stores the
        // old one's sums, then loads its own, since it may have been met before.
        if (a != run) {
            end_run();
            run = a;
            run_pixels = 0;
            for (int k = 0; k < 3; ++k) {
                run_sums[k] = feature_sums.Data(a, k);
                run_luv[k] = 0;
            }
        }
        run_pixels += last - first + 1;
        total += last - first + 1;
        if (colors == nullptr && model != nullptr) {
            for (int c = first; c <= last; ++c) {
                model->PixelFeature(feature, r, c);
                for (int k = 0; k < 3; ++k) {
                    run_sums[k] += feature.data[k];
                }
            }
        }
        // Inside the stretch the left neighbour is the atom itself.
        if (first > 0) {
            // Looking left and up is enough: a neighbour to the right or below meets this atom
            // when its own stretch comes.
            touch(a, labels.row_ptrs[r][first - 1]);
        }
        // Stretches are mostly a few cells long: one pass takes every per-cell sum at once.
        // A stretch is one row long at most, so its channel sums are far inside an int.
        const int* above = r > 0 ? labels.row_ptrs[r - 1] : nullptr;
        const int* in = mask->row_ptrs[r];
        const int* luv[3] = {nullptr, nullptr, nullptr};
        if (colors != nullptr) {
            luv[0] = colors->L.row_ptrs[r];
            luv[1] = colors->u.row_ptrs[r];
            luv[2] = colors->v.row_ptrs[r];
        }
        int sums[3] = {0, 0, 0};
        int ones = 0;
        int twos = 0;
        for (int c = first; c <= last; ++c) {
            if (colors != nullptr) {
                for (int k = 0; k < 3; ++k) {
                    sums[k] += luv[k][c];
                }
            }
            if (above != nullptr && above[c] != a) {
                touch(a, above[c]);
            }
            ones += in[c] == 1 ? 1 : 0;
            twos += in[c] == 2 ? 1 : 0;
        }
        for (int k = 0; k < 3; ++k) {
            run_luv[k] += sums[k];
        }
        // The mask holds 1 for pixels of the first merge side and 2 for the second. Both record
        // lists get the same counts here and differ only by the key they receive later.
        if (mode == 1) {
            const std::size_t i = static_cast<std::size_t>(a - 1);
            pixels_from_a += ones;
            records_a[i].from_a += ones;
            records_b[i].from_a += ones;
            pixels_from_b += twos;
            records_a[i].from_b += twos;
            records_b[i].from_b += twos;
        }
    };
    if (const std::vector<PieceRun>* runs = MergedRuns()) {
        // The merge wrote each run of the area with one atom.
        for (const PieceRun& piece : *runs) {
            const int a = labels.row_ptrs[piece.row][piece.first];
            if (a >= 1 && a <= n) {
                add_stretch(piece.row, piece.first, piece.last, a);
            }
        }
    } else {
        // Without recorded runs each cell goes in as a stretch of length one, which leads to the
        // same counts and neighbours.
        for (int r = r0; r <= r1; ++r) {
            const int* in = mask->row_ptrs[r];
            const int* atoms = labels.row_ptrs[r];
            for (int c = c0; c <= c1; ++c) {
                if (in[c] > 0 && atoms[c] >= 1 && atoms[c] <= n) {
                    add_stretch(r, c, c, atoms[c]);
                }
            }
        }
    }
    // The last run has no successor to store it.
    end_run();

    seed_table.Set(1, n, 1);
    Matrix<double> mean(3, 1);
    for (int i = 1; i <= n; ++i) {
        const double cnt = pixel_counts.data[i];
        for (int k = 0; k < 3; ++k) {
            mean.data[k] = cnt > 0 ? feature_sums.Data(i, k) / cnt : 0.0;
        }
        const double d = model != nullptr ? model->FeatureDistance(mean) : 0.0;
        // Distance to the power 0.6 times the atom's share of the area: a distance of 32 and 50 of
        // 200 pixels give 8 * 0.25 = 2. Large atoms that fit the old model badly are thus the
        // likeliest seeds.
        const double w = total > 0 ? std::pow(d, kDistanceExponent) * cnt / total : 0.0;
        seed_table.SetValue(i, w);
    }
    seed_table.BuildSamplingTable(true);
}

double mcmcSplitKernel::OneSeedProbability(int a)
{
    // Also records the seed for AssignSeedGroups, so rating a seed and choosing it are one step.
    seeds[0] = a;
    seed_count = 1;
    const double p0 = params[0];
    if (n <= 1) {
        return 0;
    }
    // With two atoms either seed gives the same cut, so the atom's weight plays no part.
    if (n == 2) {
        return p0;
    }
    // For three atoms SampleSeeds makes no draw between one and two seeds, so that factor is
    // missing; from four atoms on params[8] brings it in.
    if (n == 3) {
        return AtomWeight(a) * p0;
    }
    return AtomWeight(a) * params[8] * p0;
}

double mcmcSplitKernel::TwoSeedProbability(int a, int b)
{
    seeds[0] = a;
    seeds[1] = b;
    seed_count = 2;
    const double p0 = params[0];
    const double p9 = params[9];
    // Chance of drawing atom i first and then one given neighbour of it. As either seed may come
    // first, the callers add both shares: weights 0.3 and 0.2 with degrees 3 and 2 give 0.1 + 0.1
    // = 0.2.
    auto share = [this](int i) {
        const int deg = Degree(i);
        return deg > 0 ? AtomWeight(i) / deg : 0.0;
    };
    if (n <= 2) {
        return 0;
    }
    if (n == 3) {
        // The third atom alone gives the same two groups.
        int c = 1;
        while (c == a || c == b) {
            ++c;
        }
        seeds[0] = c;
        seed_count = 1;
        return AtomWeight(c) * p0;
    }
    if (n == 4) {
        // One search climbs and the other descends, so they end on the two atoms left over: a = 1
        // and b = 3 give c = 2 and d = 4.
        int c = 1;
        while (c == a || c == b) {
            ++c;
        }
        int d = 4;
        while (d == a || d == b || d == c) {
            --d;
        }
        // The pair c, d makes the same two groups when it is adjacent.
        const double x = IsAdjacent(c, d) ? share(c) + share(d) : 0.0;
        return (share(a) + share(b) + x) * p9 * p0;
    }
    return (share(a) + share(b)) * p9 * p0;
}

void mcmcSplitKernel::SampleSeeds()
{
    // One or two atoms leave nothing to choose, so no random number is used.
    if (n <= 2) {
        probability = OneSeedProbability(1);
        return;
    }
    bool two = false;
    // Two seeds are considered from four atoms on; among three, a pair is the same cut as the
    // remaining atom alone.
    if (n >= 4) {
        two = DrawIndex(mode_table) != 1;
    }
    if (!two) {
        probability = OneSeedProbability(DrawIndex(seed_table));
        return;
    }
    const int a = DrawIndex(seed_table);
    neighbour_table.Set(1, Degree(a), 1);
    // Draws the position among the neighbours of a, not an atom number; NthNeighbour translates
    // it.
    const int j = DrawIndex(neighbour_table);
    const int b = NthNeighbour(a, j);
    if (b == 0) {
        // An atom without neighbours offers no second seed.
        seeds[0] = a;
        seed_count = 1;
        probability = 0;
        return;
    }
    probability = TwoSeedProbability(a, b);
}

void mcmcSplitKernel::ReverseSplitProbability()
{
    // Looks for one or two adjacent atoms that nearly reproduce a side of the merge, and rates
    // them as if they had been drawn as seeds.
    if (too_small) {
        probability = kTooSmallProbability;
        return;
    }
    RecordHeap heap_a(n);
    RecordHeap heap_b(n);
    for (int i = 1; i <= n; ++i) {
        AtomRecord& ra = records_a[static_cast<std::size_t>(i - 1)];
        AtomRecord& rb = records_b[static_cast<std::size_t>(i - 1)];
        const int total = ra.from_a + ra.from_b;
        ra.atom = rb.atom = i;
        ra.total = rb.total = total;
        // The key is the atom's purity: 80 pixels from a and 20 from b give 0.8 in heap_a and 0.2
        // in heap_b.
        ra.key = total > 0 ? static_cast<double>(ra.from_a) / total : 0.0;
        rb.key = total > 0 ? static_cast<double>(rb.from_b) / total : 0.0;
        heap_a.Push(ra);
        heap_b.Push(rb);
    }
    struct Side {
        int chain[2] = {0, 0};
        int length = 0;
        double coverage = 0;
    };
    auto walk = [this](RecordHeap& heap, bool side_a) {
        const int side_total = side_a ? pixels_from_a : pixels_from_b;
        Side s;
        // Takes atoms from the purest down. A pair covering 40 and 35 of a side's 100 pixels
        // reaches 0.75 and ends the search; one covering 30 and 20 is dropped for good and the
        // chain starts anew.
        while (!heap.Empty()) {
            if (s.length == 2) {
                if (s.coverage > kSideShare) {
                    break;
                }
                s.length = 0;
                s.coverage = 0;
            }
            const AtomRecord r = heap.Pop();
            // Keys only fall from here on, so no later atom could pass either.
            if (!(r.key > kSideShare)) {
                break;
            }
            // The second atom must touch the first, as only such pairs can be drawn as two seeds;
            // others are skipped.
            if (s.length == 0 || IsAdjacent(r.atom, s.chain[0])) {
                s.chain[s.length++] = r.atom;
                const int from = side_a ? r.from_a : r.from_b;
                s.coverage += side_total > 0 ? static_cast<double>(from) / side_total : 0.0;
            }
        }
        return s;
    };
    const Side a = walk(heap_a, true);
    const Side b = walk(heap_b, false);
    probability = 0;
    if (a.coverage >= kSideShare || b.coverage >= kSideShare) {
        // The longer chain is used, and a's when both are equally long.
        const Side& use = b.length > a.length ? b : a;
        if (use.length == 1) {
            probability = OneSeedProbability(use.chain[0]);
        } else if (use.length == 2) {
            probability = TwoSeedProbability(use.chain[0], use.chain[1]);
        }
    }
    // Keeps the reverse of a merge from being rated impossible when no chain fits or its atoms
    // weigh nothing.
    if (probability == 0) {
        probability = kLeastProbability;
    }
}

void mcmcSplitKernel::AssignSeedGroups()
{
    // Overwrites the atom numbers in place, so it must come after everything that reads them. With
    // seed 3 a row 0 3 3 5 becomes 0 1 1 2; cells outside the area stay 0.
    const int r0 = std::max(work_row0, 0);
    const int r1 = std::min(work_row1, labels.rows - 1);
    const int c0 = std::max(work_col0, 0);
    const int c1 = std::min(work_col1, labels.cols - 1);
    for (int r = r0; r <= r1; ++r) {
        int* row = labels.row_ptrs[r];
        for (int c = c0; c <= c1; ++c) {
            const int a = row[c];
            if (a <= 0) {
                continue;
            }
            const bool seed = a == seeds[0] || (seed_count == 2 && a == seeds[1]);
            row[c] = seed ? 1 : 2;
        }
    }
    LabelsWritten(r0, r1, c0, c1);
}

bool mcmcSplitKernel::CreateCandidateModels(Matrix<int>& map)
{
    // Sized to the labels asked for, so no fixed out-array can be overrun.
    std::vector<mcmcRegionModel*> models(2, nullptr);
    // The fit is confined to the work area, which must already match the map.
    const IntBox window{work_col0, work_col1, work_row0, work_row1};
    selector->CreateModels(&map, 2, window, models.data());
    // Clearing releases the former models and boundary costs before the new models move in: label
    // 1 belongs to cand2, label 2 to cand3. If only one model came back, its candidate still holds
    // it.
    cand2.Clear();
    cand3.Clear();
    cand2.model = models[0];
    cand3.model = models[1];
    return cand2.model != nullptr && cand3.model != nullptr;
}

void mcmcSplitKernel::SampleSiblingSplit()
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion& region = *partition->Region(region_ids.data[0]);
    // The group is the region and its siblings. It needs at least two members, or there would be
    // no size to draw.
    const int count = region.num_siblings + 1;
    const IntBox box = region.GroupBoundingBox();
    work_col0 = box.col0;
    work_col1 = box.col1;
    work_row0 = box.row0;
    work_row1 = box.row1;
    seed_table.Set(0, count - 1, 1);
    group_ids = region.GroupIds();
    ClearLabels();
    // The fills are not followed cell by cell.
    LabelsWrittenAnywhere();
    DiscretePdfUniform sizes;
    // The first list takes at most half of the group: with five members its size is 1 or 2.
    sizes.Set(1, count / 2, 1);
    const int m = DrawIndex(sizes);
    std::vector<bool> taken(static_cast<std::size_t>(count), false);
    group_list1.SetDimension(m, 1);
    mcmcBlock block;
    for (int i = 0; i < m; ++i) {
        int k = DrawIndex(seed_table);
        // Members are drawn without repetition by drawing again whenever one is already taken; as
        // m is at most half, at least half of them are still free.
        while (k < 0 || k >= count || taken[static_cast<std::size_t>(k)]) {
            k = DrawIndex(seed_table);
        }
        taken[static_cast<std::size_t>(k)] = true;
        group_list1.data[i] = group_ids.data[k];
        if (mcmcRegion* g = partition->Region(group_ids.data[k])) {
            block.Fill(*g, labels, 1);
        }
    }
    group_list2.SetDimension(count - m, 1);
    int j = 0;
    // All members not drawn form the second list, in group order, painted as label 2.
    for (int k = 0; k < count; ++k) {
        if (taken[static_cast<std::size_t>(k)]) {
            continue;
        }
        group_list2.data[j++] = group_ids.data[k];
        if (mcmcRegion* g = partition->Region(group_ids.data[k])) {
            block.Fill(*g, labels, 2);
        }
    }
}

double mcmcSplitKernel::SiblingSplitProbability() const
{
    const int s1 = group_list1.rows;
    const int s2 = group_list2.rows;
    const int total = s1 + s2;
    const int m = std::min(s1, s2);
    // Two equal halves can be drawn in either order, so their chance doubles.
    const double f = s1 == s2 ? 2.0 : 1.0;
    double divisor = 0;
    if (m == 1 || m == total - 1) {
        // With total = 5, a side of 1 divides by 5 and a side of 2 by 5 * 4 / 2 = 10. Two sides of
        // 3 reach the last branch: 46656 / (27 * 27) = 64, halved in effect by f = 2.
        divisor = total;
    } else if (m == 2) {
        divisor = total * (total - 1) / 2.0;
    } else {
        // Not the binomial coefficient: the power expression is what the proposal weighs.
        divisor = Power(total, total) / (Power(m, m) * Power(total - m, total - m));
    }
    return divisor > 0 ? f * params[2] / divisor : 0.0;
}

double mcmcSplitKernel::SplitProposal(double* energy_out, Matrix<int>& map_out, bool apply)
{
    // Turns the prepared state into a probability and an energy. Mode 0 already edits the
    // partition here, mode 1 only reads the two existing regions, and mode 2 leaves the links to
    // ApplySiblingSplit. Several returns of 0 leave energy_out as it was.
    if (n <= 1) {
        return 0;
    }
    if (mode == 0) {
        SampleSeeds();
    } else if (mode == 1) {
        ReverseSplitProbability();
    } else if (mode == 2) {
        SampleSiblingSplit();
    }
    // Lets the merge move collect probabilities from further scales without new energies; mode 2
    // ignores the flag.
    if (!apply && mode != 2) {
        return probability;
    }
    const double t = Temperature();
    if (mode == 0) {
        if (!(probability > 0)) {
            // Nothing is edited, but the energy is still reported as at the end of a
            // proposal: the status line shows it.
            *energy_out = (energies.data[0] + energies.data[1] + *energy_out) / t;
            return probability;
        }
        AssignSeedGroups();
        // The copy must be taken now: it keeps the two seed groups for the model fit, while labels
        // goes on to be divided into connected pieces for BuildFromLabelMap.
        CopyLabelsInto(map_out);
        // The copy's positive cells are the labels', so its work area is searched only where
        // the labels were written.
        IntBox written;
        const int positives = LabelsPositives(written);
        const int pieces = LabelComponents(true);
        mcmcLayerRegion* partition = Partition();
        const int id = region_ids.data[0];
        mcmcRegion* region = partition->Region(id);
        group_ids = region->GroupIds();
        // Entry 0 is the region itself. Its siblings are cut loose and painted as 2, so they join
        // the second side and are fitted together with it. From here on the partition is changed,
        // and a return of 0 relies on the caller's saved copy.
        for (int i = 1; i < group_ids.rows; ++i) {
            if (mcmcRegion* g = partition->Region(group_ids.data[i])) {
                g->RemoveSibling(id);
                g->FillLabelMap(map_out, 2);
                MapWrittenAnywhere(map_out);
            }
        }
        // The siblings may lie outside the box of the written labels, so the area is then searched
        // over the whole map.
        if (group_ids.rows > 1) {
            ComputeWorkArea(map_out);
        } else {
            ComputeWorkArea(map_out, written, positives);
        }
        if (!CreateCandidateModels(map_out)) {
            return 0;
        }
        // The new boundaries are not built yet, so their cost is left out. Model energies of 120
        // and 90 against 180 plus a boundary cost of 10 rise by 20: at T = 2 that is 10 and the
        // split is dropped, at T = 4 it is 5 and goes on.
        const double rise =
            (ModelEnergy(cand3) + ModelEnergy(cand2)) - (ModelEnergy(cand0) + cand0.value);
        if (rise / t > kHopelessRise) {
            return 0;
        }
        Matrix<int> ids;
        int k = 0;
        try {
            k = partition->BuildFromLabelMap(labels, pieces, id, &ids, true, false);
        } catch (const XPT_OutOfBound&) {
            return 0;
        }
        // Never reads more ids than were written out.
        k = std::min(k, ids.rows);
        new_region_ids.SetDimension(k, 1);
        for (int i = 0; i < k; ++i) {
            new_region_ids.data[i] = ids.data[i];
        }
        for (int i = 0; i < k && i < component_map.rows; ++i) {
            // The piece with entry 0 is the seed side and has to come first, because cand2 is
            // paired with id 0 and cand3 with all the others below and in ApplySplit.
            if (component_map.data[i] == 0) {
                std::swap(new_region_ids.data[0], new_region_ids.data[i]);
                break;
            }
        }
        if (partner != nullptr) {
            partner->new_region_ids = new_region_ids;
        }
        if (k > 0) {
            if (mcmcRegion* first = partition->Region(new_region_ids.data[0])) {
                cand2.value += first->ComputeBoundaryCost();
            }
        }
        for (int i = 1; i < k; ++i) {
            if (mcmcRegion* r = partition->Region(new_region_ids.data[i])) {
                cand3.value += r->ComputeBoundaryCost();
            }
        }
        // The old siblings belong to the second side, so their boundaries count there too.
        for (int i = 1; i < group_ids.rows; ++i) {
            if (mcmcRegion* g = partition->Region(group_ids.data[i])) {
                cand3.value += g->ComputeBoundaryCost();
            }
        }
        // The chance of the cut also includes that of choosing these two model types.
        probability *= selector->TypeWeight(cand2.model) * selector->TypeWeight(cand3.model);
        energies.data[0] = ModelEnergy(cand2) + cand2.value;
        energies.data[1] = ModelEnergy(cand3) + cand3.value;
    } else if (mode == 1) {
        // Both sides exist already, so the candidates taken in PrepareReverseSplit supply models
        // and costs and nothing is fitted.
        energies.data[0] = ModelEnergy(cand0) + cand0.value;
        energies.data[1] = ModelEnergy(cand1) + cand1.value;
        probability *= selector->TypeWeight(cand0.model) * selector->TypeWeight(cand1.model);
    } else if (mode == 2) {
        probability = SiblingSplitProbability();
        if (!CreateCandidateModels(labels)) {
            return 0;
        }
        probability *= selector->TypeWeight(cand2.model) * selector->TypeWeight(cand3.model);
        mcmcLayerRegion* partition = Partition();
        // Splitting a group moves no outline, so the stored boundary costs still hold and need no
        // new computation.
        for (int i = 0; i < group_list1.rows; ++i) {
            if (mcmcRegion* r = partition->Region(group_list1.data[i])) {
                cand2.value += r->boundary_cost;
            }
        }
        for (int i = 0; i < group_list2.rows; ++i) {
            if (mcmcRegion* r = partition->Region(group_list2.data[i])) {
                cand3.value += r->boundary_cost;
            }
        }
        energies.data[0] = ModelEnergy(cand2) + cand2.value;
        energies.data[1] = ModelEnergy(cand3) + cand3.value;
    }
    *energy_out = (energies.data[0] + energies.data[1]) / t;
    return probability;
}

int mcmcSplitKernel::ApplySplit()
{
    mcmcLayerRegion* partition = Partition();
    const int k = new_region_ids.rows;
    if (k >= 2) {
        const int r1 = new_region_ids.data[1];
        // All pieces but the first become one sibling group: ids 7, 12, 13, 14 leave 7 alone and
        // join 13 and 14 to 12.
        for (int i = 2; i < k; ++i) {
            partition->MergeSiblingGroups(r1, new_region_ids.data[i]);
        }
        if (group_ids.rows > 1) {
            // One old sibling is enough, as the others are still linked to it and come along with
            // its group.
            partition->MergeSiblingGroups(r1, group_ids.data[1]);
        }
        if (mcmcRegion* rest = partition->Region(r1)) {
            const Matrix<int> group = rest->GroupIds();
            for (int i = 0; i < group.rows; ++i) {
                if (mcmcRegion* g = partition->Region(group.data[i])) {
                    g->SetModel(cand3.model);
                }
            }
        }
    }
    if (k >= 1) {
        if (mcmcRegion* seed = partition->Region(new_region_ids.data[0])) {
            seed->SetModel(cand2.model);
        }
    }
    // Comes last, once links and models are final.
    partition->ComputeEnergy(true);
    return k;
}

void mcmcSplitKernel::ApplySiblingSplit()
{
    mcmcLayerRegion* partition = Partition();
    // The lists and the models belong together from SampleSiblingSplit on: label 1, group_list1
    // and cand2, then label 2, group_list2 and cand3.
    partition->UnlinkSiblingGroups(group_list1, group_list2);
    for (int i = 0; i < group_list1.rows; ++i) {
        if (mcmcRegion* r = partition->Region(group_list1.data[i])) {
            r->SetModel(cand2.model);
        }
    }
    for (int i = 0; i < group_list2.rows; ++i) {
        if (mcmcRegion* r = partition->Region(group_list2.data[i])) {
            r->SetModel(cand3.model);
        }
    }
}

void mcmcSplitKernel::UndoSiblingSplit()
{
    mcmcLayerRegion* partition = Partition();
    // Links every member of one list with every member of the other, in both directions: lists of
    // 2 and 3 take 12 AddSibling calls.
    for (int i = 0; i < group_list1.rows; ++i) {
        for (int j = 0; j < group_list2.rows; ++j) {
            mcmcRegion* a = partition->Region(group_list1.data[i]);
            mcmcRegion* b = partition->Region(group_list2.data[j]);
            if (a != nullptr && b != nullptr) {
                a->AddSibling(group_list2.data[j]);
                b->AddSibling(group_list1.data[i]);
            }
        }
    }
    for (const ColumnVector<int>* list : {&group_list1, &group_list2}) {
        for (int i = 0; i < list->rows; ++i) {
            if (mcmcRegion* r = partition->Region(list->data[i])) {
                // cand0 still holds the model from PrepareSiblingSplit, so this must run before
                // the kernel is prepared again.
                r->SetModel(cand0.model);
            }
        }
    }
}
