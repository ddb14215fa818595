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

}  // namespace tessel::test
