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
/// What GiveModelToGroup of batch's CloneComponent(i), then the clone's deletion, would leave,
/// written straight into the model region `id` holds (the batch's GiveComponentInPlace) when
/// the region has no siblings, holds a model of the batch's type and the factory's services
/// are installed; the region's stamp is renewed. False, nothing drawn or changed, otherwise.
bool GiveComponentToHeldModel(mcmcLayerRegion* partition, int id, mcmcRegionModel& batch, int i);
/// GiveComponentToHeldModel's first step (the batch's StartComponentInPlace) with the stamp
/// renewed: the held model, for the batch's FinishComponentInPlace(i, ...) to complete before
/// anything else reads or changes it. Null, nothing drawn or changed, where the region does
/// not qualify or the batch does not split the step.
mcmcRegionModel* StartComponentToHeldModel(mcmcLayerRegion* partition, int id,
                                           mcmcRegionModel& batch, int i);

}  // namespace tessel
