#pragma once

#include "engine/mcmcSplitMerge.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"

#include <cstdint>
#include <vector>

class mcmcMergeKernel;

/// Proposes how to cut one region in two at one edge scale: the region is broken into atoms
/// (its pieces of the scale's edge regions, tiny pieces absorbed), each atom weighted by how
/// badly the region's model explains it, and one seed atom or two adjacent ones are drawn and
/// set against the rest. Also gives the probability of splitting back a merge (for the merge
/// move's reverse ratio) and serves the sibling split. One per edge scale, owned by the engine
/// and paired with the merge kernel of its scale.
///
/// Its three tables are built once at construction (two draws each, in member order); a
/// proposal only resets them.
class mcmcSplitKernel : public mcmcSplitMerge {
public:
    /// One atom of a merged area: how many of its pixels came from each side.
    struct AtomRecord {
        int atom = 0;
        int total = 0;
        int from_a = 0;
        int from_b = 0;
        double key = 0;
    };

    /// The mode table from the default parameters.
    mcmcSplitKernel();

    /// Mode 0 on one region: fills the work map with it at scale 0 (later scales reuse the
    /// count), then builds the atom graph unless the region has fewer than 11 pixels (atom
    /// count 1). The pixel count; 0 for an id that names no region or without an edge map.
    int PrepareSplit(int region, Matrix<int>& work, int scale, int previous);
    /// Mode 1: the area a merge of a with b's group members neighbouring a would make, a's
    /// pixels 1 and b's side 2 in the work map. Below 11 pixels `too_small` is set and the atom
    /// count is left as it was. The merged area's pixel count; 0 when either id names no region.
    int PrepareReverseSplit(int a, int b, Matrix<int>& work, int scale, int previous);
    /// Mode 2 on the region's sibling group (which must exist); atom count 2.
    void PrepareSiblingSplit(int region);

    /// Draws (mode 0 and 2) or evaluates (mode 1) the proposal and returns its probability.
    /// With apply it also fits the candidate models and writes the proposed (mode 0, 2) or
    /// present (mode 1) state's energy over T; mode 0 then already replaces the region by its
    /// pieces in the partition. `map_out` receives the seed-group map in mode 0.
    double SplitProposal(double* energy_out, Matrix<int>& map_out, bool apply);
    /// Finishes a positive mode-0 proposal: the rest's pieces become one sibling group (with
    /// the split region's siblings), models handed out, energy recomputed. The number of
    /// pieces.
    int ApplySplit();
    void ApplySiblingSplit();
    void UndoSiblingSplit();
    void SetPartner(mcmcMergeKernel* kernel) { partner = kernel; }

    bool IsAdjacent(int i, int j) const;
    int Degree(int i) const;
    /// The normalised seed weight of atom i.
    double AtomWeight(int i) const;
    double OneSeedProbability(int a);
    double TwoSeedProbability(int a, int b);
    double SiblingSplitProbability() const;

    /// 1: the region cannot be split at this scale.
    int n = 1;
    int seeds[2] = {0, 0};
    int seed_count = 0;
    int pixels_from_a = 0;
    int pixels_from_b = 0;
    Matrix<unsigned int> adjacency;
    Matrix<int> degree;
    Matrix<std::int32_t> pixel_counts;
    Matrix<double> feature_sums;
    std::vector<AtomRecord> records_a;
    std::vector<AtomRecord> records_b;
    /// Over 1 (one seed) and 2 (two seeds).
    DiscretePdfUniform mode_table;
    /// Over the atoms 1..n (the group members 0..N-1 in a sibling split).
    DiscretePdfUniform seed_table;
    /// Over 1..deg(a).
    DiscretePdfUniform neighbour_table;
    mcmcMergeKernel* partner = nullptr;
    /// The split region's id, then its siblings.
    ColumnVector<int> group_ids;

private:
    void BuildAtomGraph();
    void SampleSeeds();
    void ReverseSplitProbability();
    void AssignSeedGroups();
    /// Fits cand2 to label 1 and cand3 to label 2 of the map inside the work box. False when
    /// either type could not be made.
    bool CreateCandidateModels(Matrix<int>& map);
    void SampleSiblingSplit();
    /// The i-th atom adjacent to a (1-based, atoms in increasing number); 0 when none.
    int NthNeighbour(int a, int i) const;
};
