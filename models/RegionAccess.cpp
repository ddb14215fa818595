#include "models/RegionAccess.h"

#include "partition/mcmcLayerRegion.h"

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

}  // namespace tessel
