#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/zelt_Raster.h"

#include <cstddef>
#include <vector>

/// Plain-text PPM ("P3") pictures: the synthesised textures, swatches and particle labels the
/// texture and surface experiments leave on disk. Each call opens and closes its file.
///
/// Layout: the line "P3 <cols> <rows> 255", then the pixels row by row from the top, each as
/// "<r> <g> <b> " (every value followed by one blank), a line break after each row. A grey
/// plane is written as equal triples.

/// False, with nothing written, when the file cannot be created; also false when a write fails.
bool WritePPM(const ColorRaster<unsigned char>& image, const char* path);
bool WritePPMGray(const Raster<unsigned char>& plane, const char* path);

/// False, the image untouched, when the file cannot be opened or is not a complete picture of
/// this form (magic, maximum 255, sizes within bounds, every triple present). Each value keeps
/// its low 8 bits (300 reads as 44). The grey reader keeps the first value of each triple.
bool ReadPPM(ColorRaster<unsigned char>& image, const char* path);
bool ReadPPMGray(Raster<unsigned char>& plane, const char* path);

namespace tessel {

/// Largest side a PPM reader accepts: far beyond any photograph the workbench handles.
inline constexpr int kMaxPPMSide = 16384;

/// Parses a file image; returns null and fills `values` (rows x cols triples, low 8 bits)
/// when it is a complete picture, otherwise the reason it is not. `values` is untouched then.
const char* ParsePPM(const unsigned char* text, std::size_t length, int& rows, int& cols,
                     std::vector<unsigned char>& values);

}  // namespace tessel
