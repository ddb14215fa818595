#include "models/RegionAccess.h"

#include "models/mcmcModelFactory.h"
#include "models/mcmcRegionModel.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"

namespace tessel {

mcmcRegionModel* RegionModelOf(mcmcLayerRegion* partition, int id)
{
    if (partition == nullptr) {
        return nullptr;
    }
    mcmcRegion* region = partition->Region(id);
    return region != nullptr ? region->model : nullptr;
}

void GiveModelToGroup(mcmcLayerRegion* partition, int id, mcmcRegionModel* model)
{
    if (partition == nullptr || model == nullptr) {
        return;
    }
    mcmcRegion* region = partition->Region(id);
    if (region == nullptr) {
        return;
    }
    // The group's ids are read without the sibling cursor, which the layer file keeps.
    const Matrix<int> group = region->GroupIds();
    for (int k = 0; k < group.rows * group.cols; ++k) {
        if (mcmcRegion* member = partition->Region(group.data[k])) {
            member->SetModel(model);
        }
    }
}

namespace {

/// The region `id` whose held model may take a component of batch in place; null otherwise.
mcmcRegion* RegionHoldingForBatch(mcmcLayerRegion* partition, int id, const mcmcRegionModel& batch)
{
    // Other services may copy into a held model otherwise, or not at all.
    if (partition == nullptr || ModelServices() != RegionModelServices()) {
        return nullptr;
    }
    mcmcRegion* region = partition->Region(id);
    // GiveModelToGroup's group is then the region alone.
    if (region == nullptr || region->num_siblings != 0 || partition->Region(region->id) != region ||
        region->model == nullptr || region->model->type != batch.type) {
        return nullptr;
    }
    return region;
}

}  // namespace

bool GiveComponentToHeldModel(mcmcLayerRegion* partition, int id, mcmcRegionModel& batch, int i)
{
    mcmcRegion* region = RegionHoldingForBatch(partition, id, batch);
    if (region == nullptr || !batch.GiveComponentInPlace(i, *region->model)) {
        return false;
    }
    region->RenewModelStamp();
    return true;
}

mcmcRegionModel* StartComponentToHeldModel(mcmcLayerRegion* partition, int id,
                                           mcmcRegionModel& batch, int i)
{
    mcmcRegion* region = RegionHoldingForBatch(partition, id, batch);
    if (region == nullptr || !batch.StartComponentInPlace(i, *region->model)) {
        return nullptr;
    }
    region->RenewModelStamp();
    return region->model;
}

}  // namespace tessel
