#pragma once

#include <cstdint>

/// One entry of the boundary-diffusion node index: a region, one of its nodes and a value the
/// diffusion keeps for the pair. Held by value in list nodes; copies are plain.
struct mcmcDiffusionRecord {
    std::int32_t id_region = -1;
    std::int32_t id_node = -1;
    // Not meaningful until the owner sets it; started at 0 rather than left undefined.
    std::int32_t value = 0;
};
