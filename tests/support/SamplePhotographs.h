#pragma once

#include "app/CDib.h"
#include "numeric/ColorRaster.h"
#include "platform/File.h"

#include <string>

namespace tessel::test {

/// Reads samples/<name> into `image`; false when it cannot be read.
inline bool LoadSamplePhotograph(const std::string& name, ColorRaster<unsigned char>& image)
{
    File file;
    if (!file.Open(std::string(TESSEL_SAMPLES) + "/" + name, File::Mode::Read)) {
        return false;
    }
    CDib dib;
    return dib.Read(&file, nullptr) && dib.ToColorRaster(image);
}

/// The rows x cols window of the photograph from (row0, col0) into `image`, with its Luv planes.
inline void CropPhotograph(const ColorRaster<unsigned char>& full, int row0, int col0, int rows,
                           int cols, ColorRaster<unsigned char>& image)
{
    image.SetSize(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            image.R.Data(r, c) = full.R.Data(row0 + r, col0 + c);
            image.G.Data(r, c) = full.G.Data(row0 + r, col0 + c);
            image.B.Data(r, c) = full.B.Data(row0 + r, col0 + c);
        }
    }
    image.pixel_count = rows * cols;
    image.UpdateLuv();
}

}  // namespace tessel::test
