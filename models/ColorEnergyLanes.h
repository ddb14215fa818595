#pragma once

#include "models/ColorModelSupport.h"

namespace tessel {

/// Four pixels' values, one per lane: the colour models score their runs four pixels at a time.
using EnergyLanes = double __attribute__((vector_size(32)));

/// Gaussian3::HalfQuadratic of four pixels' differences d, term for term, clamped as the
/// scalar energy is, and its split term clamped to [1, 3], stored at the two pointers. Always
/// inlined, so each build of a caller (AVX2 or baseline) makes it in its own instructions.
[[gnu::always_inline]] inline void StoreLaneEnergies(const EnergyLanes d[3], const Gaussian3& g,
                                                     double* energies, double* split_terms)
{
    const EnergyLanes clamp = {kColorEnergyClamp, kColorEnergyClamp, kColorEnergyClamp,
                               kColorEnergyClamp};
    const EnergyLanes one = {1, 1, 1, 1};
    const EnergyLanes three = {3, 3, 3, 3};
    EnergyLanes q = {};
    for (int j = 0; j < 3; ++j) {
        const EnergyLanes t =
            g.inverse[3 * j] * d[0] + g.inverse[3 * j + 1] * d[1] + g.inverse[3 * j + 2] * d[2];
        q += d[j] * t;
    }
    q = q / 2;
    const EnergyLanes e = clamp < q ? clamp : q;
    const EnergyLanes upper = three < e ? three : e;
    const EnergyLanes split = upper < one ? one : upper;
    __builtin_memcpy(energies, &e, sizeof e);
    __builtin_memcpy(split_terms, &split, sizeof split);
}

}  // namespace tessel
