#pragma once

#include "cues/mcmcPLE.h"
#include "numeric/mcmcHistogram.h"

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

/// exp(-gap), 0 beyond the largest gap.
double WeightOf(double gap);
std::uint8_t ToByte(double v);

}  // namespace tessel
