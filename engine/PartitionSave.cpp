#include "engine/PartitionSave.h"

#include "partition/mcmcLayerRegion.h"

namespace tessel {

void PartitionSave::Save(const mcmcLayerRegion& current, mcmcLayerRegion& saved)
{
    saved = current;
    const int n = current.region_capacity;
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
    const int n = current.region_capacity;
    const std::size_t size = static_cast<std::size_t>(n);
    if (saved_from != &current || saved_into != &saved || n != saved.region_capacity ||
        current_stamps.size() != size) {
        Restore(current, saved);
        return;
    }
    same_model.assign(size, 0);
    for (int i = 0; i < n; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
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
