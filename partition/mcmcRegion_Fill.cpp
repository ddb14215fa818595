/*
 * Writes a value into an integer map through mcmcBlock::Fill, for one region or together with its
 * siblings, and adds up the returned counts.
 */
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegion.h"

int mcmcRegion::FillLabelMap(Matrix<int>& map, int value)
{
    mcmcBlock block;
    return block.Fill(*this, map, value);
}

int mcmcRegion::FillLabelMapWithSiblings(Matrix<int>& map, int value)
{
    mcmcBlock block;
    return FillLabelMapWithSiblings(map, value, block);
}

int mcmcRegion::FillLabelMapWithSiblings(Matrix<int>& map, int value, mcmcBlock& block)
{
    int written = block.Fill(*this, map, value);
    for (int k = 0; k < num_siblings; ++k) {
        // A sibling entry is looked up through the layer; one that yields no region adds nothing.
        if (mcmcRegion* sibling = layer != nullptr ? layer->Region(siblings[k]) : nullptr) {
            written += block.Fill(*sibling, map, value);
        }
    }
    return written;
}
