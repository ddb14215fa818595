#include "engine/PartitionSave.h"

#include "partition/mcmcLayerRegion.h"

#include <algorithm>

namespace tessel {

void PartitionSave::Save(const mcmcLayerRegion& current, mcmcLayerRegion& saved)
{
    saved = current;
    // Regions above the mark are fresh in both partitions: no caches, no model.
    const int n = std::min(saved.RegionHighWater(), current.region_capacity);
    const std::size_t size = static_cast<std::size_t>(n);
    boundary_costs.resize(size);
    areas.resize(size);
    current_stamps.resize(size);
    saved_stamps.resize(size);
    for (int i = 0; i < n; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        const mcmcRegion& r = current.region_pool[at];
        boundary_costs[at] = r.boundary_cost;
        areas[at] = r.area;
        current_stamps[at] = r.ModelStamp();
        saved_stamps[at] = i < saved.region_capacity ? saved.region_pool[at].ModelStamp() : 0;
    }
    saved_capacity = current.region_capacity;
    saved_from = &current;
    saved_into = &saved;
}

void PartitionSave::Restore(mcmcLayerRegion& current, const mcmcLayerRegion& saved) const
{
    current = saved;
    PutBackCaches(current);
}

void PartitionSave::Undo(mcmcLayerRegion& current, mcmcLayerRegion& saved)
{
    if (saved_from != &current || saved_into != &saved ||
        current.region_capacity != saved.region_capacity ||
        current.region_capacity != saved_capacity) {
        Restore(current, saved);
        return;
    }
    // Regions the proposal took above the mark of the Save had no model then.
    const std::size_t kept = current_stamps.size();
    const std::size_t size = std::min(kept, static_cast<std::size_t>(current.RegionHighWater()));
    same_model.assign(size, 0);
    for (std::size_t at = 0; at < size; ++at) {
        const mcmcRegion& c = current.region_pool[at];
        const mcmcRegion& s = saved.region_pool[at];
        // A stamp that did not move means the same model object, and the proposal changes
        // models only by replacing them: current's still equals the copy taken at the Save.
        same_model[at] = c.model != nullptr && s.model != nullptr &&
                                 c.ModelStamp() == current_stamps[at] &&
                                 s.ModelStamp() == saved_stamps[at]
                             ? 1
                             : 0;
    }
    current.AssignExchangingModels(saved, same_model);
    PutBackCaches(current);
    // The exchanges renewed the stamps; a second Undo falls back to the copy.
    saved_from = nullptr;
    saved_into = nullptr;
}

void PartitionSave::PutBackCaches(mcmcLayerRegion& current) const
{
    if (current.region_capacity != saved_capacity) {
        return;
    }
    const int kept = static_cast<int>(boundary_costs.size());
    const int n = std::min(current.RegionHighWater(), current.region_capacity);
    for (int i = 0; i < n; ++i) {
        mcmcRegion& r = current.region_pool[static_cast<std::size_t>(i)];
        // Above the mark of the Save every region was fresh, caches 0.
        r.boundary_cost = i < kept ? boundary_costs[static_cast<std::size_t>(i)] : 0.0;
        r.area = i < kept ? areas[static_cast<std::size_t>(i)] : 0.0;
    }
}

}  // namespace tessel
