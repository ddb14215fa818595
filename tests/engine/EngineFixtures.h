#pragma once

#include "engine/mcmcMove.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensity.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "tests/models/ModelFixtures.h"
#include "tests/support/PartitionFixtures.h"

#include <functional>
#include <vector>

namespace tessel::test {

/// A move that only proposes what a test sets.
class PlainMove : public mcmcMove {
public:
    explicit PlainMove(mcmcLayerSeg* layer, std::int32_t* step = nullptr)
        : mcmcMove(layer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, step)
    {}
    void Commit() override {}
};

/// A layer holding a grid of cell_rows x cell_cols blocks of 4 x 4 pixels (12 x 12 for the
/// nine-block fixture), every region with an intensity model of the given mean and split
/// weight (region id i takes entry i - 1). The models are made before any test seeds the
/// generator, since every new model takes draws.
struct GridLayer {
    GridLayer(int cell_rows, int cell_cols, const std::vector<double>& means = {},
              const std::vector<double>& split_weights = {})
        : services(RegionModelServices())
    {
        ids = testing::BuildGrid(*layer.partition, cell_rows, cell_cols, 4, 4);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto* m = static_cast<mcmcModelIntensity*>(CreateModel(7));
            m->mean = i < means.size() ? means[i] : 100.0;
            m->split_weight = i < split_weights.size() ? split_weights[i] : 1.0;
            m->energy = 10.0 * static_cast<double>(i + 1);
            Region(ids[i]).model = m;
        }
    }

    mcmcLayerRegion& Partition() { return *layer.partition; }
    mcmcRegion& Region(int id) { return *layer.partition->Region(id); }

    ScopedModelServices services;
    mcmcLayerSeg layer;
    std::vector<int> ids;
};

/// How many generator values fn consumed from the seed (at most limit): the three values
/// after it are found in a fresh sequence from the same seed.
inline int DrawsTaken(unsigned seed, const std::function<void()>& fn, int limit = 64)
{
    return DrawsConsumed(seed, fn, 3, limit);
}

/// A grid of 4 x 4 blocks (3 x 3: the nine-block fixture) on a grey image whose blocks have
/// distinct grey levels, with an intensity cluster space and a selector that has fitted every
/// region from seed 2000.
struct FittedGrid {
    explicit FittedGrid(int cell_rows = 3, int cell_cols = 3)
        : grid(cell_rows, cell_cols)
    {
        const int rows = 4 * cell_rows;
        const int cols = 4 * cell_cols;
        SetGrey(features, rows, cols, [cell_cols](int r, int c) {
            return 20.0 + 25.0 * (((r / 4) * cell_cols + c / 4) % 9) + ((r + c) % 3);
        });
        features.edge_strength.SetDimension(rows, cols);
        features.edge_strength.Zero();
        space.Setup(&features, {30, 100, 180, 240});
        grid.layer.SetImage(&features);
        settings.color_image = false;
        selector.Init(&grid.layer, &space, nullptr, &features, settings);
        SeedRandom(2000);
        selector.FitAllRegions();
        for (const int id : grid.ids) {
            grid.Region(id).ComputeBoundaryCost();
        }
    }

    mcmcImageFeatures features;
    FixedIntensitySpace space;
    GridLayer grid;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
    std::int32_t step = 0;
};

}  // namespace tessel::test
