#pragma once

#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/ColorRaster.h"
#include "numeric/LinkList.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "platform/TextSink.h"
#include "tests/support/SamplePhotographs.h"

#include <algorithm>
#include <vector>

namespace tessel::test {

/// A colour layer on features built by its owner: the cluster space seeded with `start`, the
/// partition built from `map` and colour models fitted from seed 2000.
struct ColourLayer {
    ColourLayer()
        : services(RegionModelServices())
    {}
    void Fit(const Matrix<int>& start, const Matrix<int>& map, int labels)
    {
        space.Init(&features, start, nullptr);
        layer.partition->ResetPools();
        layer.partition->BuildFromLabelMap(map, labels, -1, nullptr, true, true);
        layer.SetImage(&features);
        settings.color_image = true;
        selector.Init(&layer, &space, nullptr, &features, settings);
        SeedRandom(2000);
        selector.FitAllRegions();
    }

    ScopedModelServices services;
    mcmcImageFeatures features;
    mcmcColorClusterSpace space;
    mcmcLayerSeg layer;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
};

/// A photograph (coffee.bmp, or a crop of it from its top-left corner) cut into a grid of
/// blocks, with rectangles of labels of their own drawn over it in order; colour models
/// fitted from seed 2000. The cluster space draws from the shared generator as it stands.
struct CoffeeBlocks : ColourLayer {
    struct Patch {
        int row, col, rows, cols;
    };
    CoffeeBlocks(const ColorRaster<unsigned char>& full, int rows, int cols, int grid_rows,
                 int grid_cols, const std::vector<Patch>& patches = {})
    {
        DiscardingTextSink sink;
        ScopedTextSink quiet(&sink);
        ColorRaster<unsigned char> image;
        CropPhotograph(full, 0, 0, rows, cols, image);
        features.Build(image, true);
        Matrix<int> start(rows, cols);
        Matrix<int> map(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int band = std::min(image.L.Data(r, c) / 12, 8);
                start.Data(r, c) = 2 * band + (image.u.Data(r, c) > 0 ? 1 : 0);
                map.Data(r, c) = 1 + grid_cols * (r * grid_rows / rows) + c * grid_cols / cols;
            }
        }
        int labels = grid_rows * grid_cols;
        for (const Patch& patch : patches) {
            ++labels;
            for (int r = patch.row; r < patch.row + patch.rows; ++r) {
                for (int c = patch.col; c < patch.col + patch.cols; ++c) {
                    map.Data(r, c) = labels;
                }
            }
        }
        Fit(start, map, labels);
        layer.iteration = 1000;
    }
};

/// The ids as a region list, in their order.
inline LinkList<int> RegionList(const std::vector<int>& ids)
{
    LinkList<int> list;
    for (const int id : ids) {
        list.Append(id);
    }
    return list;
}

}  // namespace tessel::test
