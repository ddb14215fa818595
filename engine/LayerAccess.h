#pragma once

#include "models/mcmcLayerSeg.h"

// The engine's one view of the segmentation layer's fields.
namespace tessel {

inline mcmcLayerRegion* LayerPartition(const mcmcLayerSeg* layer)
{
    return layer != nullptr ? layer->partition.get() : nullptr;
}

inline int LayerIteration(const mcmcLayerSeg* layer)
{
    return layer != nullptr ? layer->iteration : 0;
}

inline mcmcImageFeatures* LayerFeatures(const mcmcLayerSeg* layer)
{
    return layer != nullptr ? layer->features : nullptr;
}

}  // namespace tessel
