/*
 * Stores cluster histograms as text and reads them back, cluster by cluster and, within each,
 * array by array. Writer and reader must nest their loops alike, since only a block's position
 * tells whose it is.
 */
#include "cues/mcmcTextureRecords.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace tessel {

namespace {

bool Finite(const mcmcHistogram& h)
{
    if (!(std::isfinite(h.x_min) && std::isfinite(h.d) && h.d > 0 && std::isfinite(h.below) &&
          std::isfinite(h.above))) {
        return false;
    }
    for (int b = 0; b < h.count; ++b) {
        if (!std::isfinite(h.bins[b])) {
            return false;
        }
    }
    return true;
}

}  // namespace

void WritePotentialBlocks(const std::string& path, mcmcHistogram* const* arrays, int array_count,
                          int k)
{
    std::FILE* f = std::fopen(path.c_str(), "w+");
    if (f == nullptr) {
        return;
    }
    for (int c = 0; c < k; ++c) {
        for (int a = 0; a < array_count; ++a) {
            arrays[a][c].Write(f);
        }
    }
    std::fclose(f);
}

bool ReadPotentialBlocks(const std::string& path, mcmcHistogram* const* arrays, int array_count,
                         int k, const std::vector<unsigned char>& expected)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    bool ok = true;
    for (int c = 0; c < k && ok; ++c) {
        for (int a = 0; a < array_count && ok; ++a) {
            mcmcHistogram& h = arrays[a][c];
            const int n = h.Read(f);
            // With expected[c] = 1 a Read result of 0 fails; with expected[c] = 0 it is the only
            // one accepted. The first mismatch ends both loops through ok, leaving later entries
            // untouched.
            ok = expected[c] != 0 ? n > 0 && Finite(h) : n == 0;
        }
    }
    // Blocks beyond k belong to another clustering.
    for (int ch = std::fgetc(f); ok && ch != EOF; ch = std::fgetc(f)) {
        // Trailing whitespace passes, while any other character, such as the start of a further
        // block, clears ok.
        ok = std::isspace(ch) != 0;
    }
    std::fclose(f);
    return ok;
}

}  // namespace tessel
