#pragma once

class mcmcLayerRegion;
class mcmcRegionModel;

namespace tessel {

/// The model of region `id` of the partition; null for no partition, an id that is not a
/// region in use, or a region without a model.
mcmcRegionModel* RegionModelOf(mcmcLayerRegion* partition, int id);
/// Region `id` and each of its siblings take their own copy of the model (the holder's
/// SetModel); nothing for an id that is not a region of the partition.
void GiveModelToGroup(mcmcLayerRegion* partition, int id, mcmcRegionModel* model);

}  // namespace tessel
