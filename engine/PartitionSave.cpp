#include "engine/PartitionSave.h"

#include "partition/mcmcLayerRegion.h"

namespace tessel {

void PartitionSave::Save(const mcmcLayerRegion& current, mcmcLayerRegion& saved)
{
    saved = current;
    const int n = current.region_capacity;
    boundary_costs.resize(static_cast<std::size_t>(n));
    areas.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const mcmcRegion& r = current.region_pool[static_cast<std::size_t>(i)];
        boundary_costs[static_cast<std::size_t>(i)] = r.boundary_cost;
        areas[static_cast<std::size_t>(i)] = r.area;
    }
}

void PartitionSave::Restore(mcmcLayerRegion& current, const mcmcLayerRegion& saved) const
{
    current = saved;
    const int n = current.region_capacity;
    if (static_cast<std::size_t>(n) != boundary_costs.size()) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        mcmcRegion& r = current.region_pool[static_cast<std::size_t>(i)];
        r.boundary_cost = boundary_costs[static_cast<std::size_t>(i)];
        r.area = areas[static_cast<std::size_t>(i)];
    }
}

}  // namespace tessel
