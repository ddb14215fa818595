#pragma once

#include "numeric/mcmcHistogram.h"

#include <string>
#include <vector>

namespace tessel {

/// The potentials file ("%s.ref"): for every cluster in order, one histogram text block per
/// array (the grey space has one array, the colour space three: L*, u*, v*), no separators.
/// Creates or empties the file; skipped when it cannot be created.
void WritePotentialBlocks(const std::string& path, mcmcHistogram* const* arrays, int array_count,
                          int k);

/// Reads the blocks back into arrays[a][c] only as a whole valid set: exactly k x array_count
/// blocks and nothing after them; a cluster with a record (`expected`) has bins of a positive
/// finite width and finite values, one without has none. False otherwise (entries already read
/// may have changed).
bool ReadPotentialBlocks(const std::string& path, mcmcHistogram* const* arrays, int array_count,
                         int k, const std::vector<unsigned char>& expected);

}  // namespace tessel
