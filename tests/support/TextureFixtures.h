#pragma once

#include "cues/mcmcImageFeatures.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/TestImages.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tessel::test {

/// The texture code writes its outputs ("a_%d.bta", "aa.ppm", "c_%d.ppm") to the current folder.
using ScopedWorkFolder = WorkingFolder;

/// Grey value of the stripes | noise fixture: vertical stripes of period 6 on the left half,
/// a fixed pseudo-random texture on the right.
inline int StripesNoiseValue(int r, int c, int cols)
{
    if (c < cols / 2) {
        return (c / 3) % 2 == 0 ? 60 : 200;
    }
    unsigned h = static_cast<unsigned>(r * 7919 + c * 104729) * 2654435761u;
    return 40 + static_cast<int>((h >> 16) % 200);
}

inline void MakeStripesNoise(ColorRaster<unsigned char>& image, int rows, int cols)
{
    FillColorImage(image, rows, cols, [cols](int r, int c) {
        const int v = StripesNoiseValue(r, c, cols);
        return Rgb{v, v, v};
    });
}

/// Features of the grey fixture with the texture filter set.
inline std::unique_ptr<mcmcImageFeatures> GreyTextureFeatures(int rows, int cols)
{
    ColorRaster<unsigned char> image;
    MakeStripesNoise(image, rows, cols);
    auto f = std::make_unique<mcmcImageFeatures>();
    f->Build(image, false);
    f->BuildGrayFilters();
    return f;
}

/// 0 on the left half, 1 on the right.
inline Matrix<int> HalvesLabels(int rows, int cols)
{
    Matrix<int> labels(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            labels.Data(r, c) = c < cols / 2 ? 0 : 1;
        }
    }
    return labels;
}

}  // namespace tessel::test
