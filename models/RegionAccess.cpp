#include "models/RegionAccess.h"

namespace tessel {

mcmcRegionModel* RegionModelOf(mcmcLayerRegion*, int)
{
    return nullptr;
}

void GiveModelToGroup(mcmcLayerRegion*, int, mcmcRegionModel*) {}

}  // namespace tessel
