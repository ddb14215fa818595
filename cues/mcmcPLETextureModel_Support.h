#pragma once

#include "cues/mcmcPLE.h"
#include "numeric/mcmcHistogram.h"
#include "numeric/zelt_Rand.h"

#include <cstdint>
#include <cstdio>
#include <vector>

// Shared by the grey and colour texture models.
namespace tessel {

inline constexpr const char* kPotentialSeparator = "-----------------------\n";

/// The progress control, when there is one: each range and position is followed by showing it.
void ProgressRange(int low, int high);
void ProgressPos(int pos);
void ProgressHide();

/// Every field as writing the potential file and reading it back would leave it.
void RoundTripPotential(mcmcHistogram& h);
void WritePotentials(std::FILE* f, mcmcPLE& ple);
/// Appends a copy of every filter's potential as read; false unless each has its own size.
bool ReadPotentials(std::FILE* f, const mcmcPLE& ple, std::vector<mcmcHistogram>& staged);
void CommitPotentials(mcmcPLE& ple, const std::vector<mcmcHistogram>& staged, std::size_t& next);

/// The potential file at path opened in mode; null when the path is null or it cannot be
/// opened.
std::FILE* OpenPotentialFile(const char* path, const char* mode);
/// Every potential as the file just written holds it, and the energies made from them.
void KeepWrittenPotentials(mcmcPLE& ple);

/// The learning iterations: sweep(i) runs iteration i and says whether the potentials have
/// converged; save() writes them after each iteration but the last and a converged one.
template <class Sweep, class Save>
void RunLearningIterations(int iterations, Sweep sweep, Save save)
{
    for (int i = 0; i < iterations;) {
        const bool converged = sweep(i);
        ++i;
        if (i >= iterations) {
            break;
        }
        ProgressPos(i);
        if (converged) {
            break;
        }
        save();
    }
}

/// The lowest of the n energies, 1e10 when all are higher.
double LowestEnergy(const double* energies, int n);
/// log of the sum of exp(-(e - lowest)) over the energies within the largest gap of lowest.
double LogPartition(const double* energies, int n, double lowest);
/// A candidate index drawn uniformly from count.
int DrawCandidate(RandomUniform& uniform, int count);

/// exp(-gap), 0 beyond the largest gap.
double WeightOf(double gap);
std::uint8_t ToByte(double v);

}  // namespace tessel
