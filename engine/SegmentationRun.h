#pragma once

#include "models/mcmcRunSettings.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"

#include <memory>
#include <string>

class mcmcEngine;
class mcmcLayerSeg;

namespace tessel {

/// The bottom-up cues of a run: the edge-label maps at the scales 6, 4 and 2 with their label
/// counts, and the mean-shift labels that seed the clusterings.
struct RunCues {
    static constexpr int kScales = 3;
    Raster<int> edge_maps[kScales];
    int counts[kScales] = {0, 0, 0};
    Matrix<int> initial_labels;
};

/// Smallest height and width the start grid can divide into 4 x 4 blocks.
inline constexpr int kMinRunSide = 4;

/// The edge partition of the photo at each scale into maps[k] and counts[k].
void ComputeEdgeMaps(const ColorRaster<unsigned char>& photo, Raster<int> maps[RunCues::kScales],
                     int counts[RunCues::kScales]);
/// Both mean-shift passes on the photo, mode 2 and then mode 1; the labels of
/// the second, which the clusterings start from.
Matrix<int> MeanShiftLabels(const ColorRaster<unsigned char>& photo);
/// The start grid of 4 x 4 blocks, labels 1..16 row by row; the rows and columns left over by
/// the integer block size join the last block row and column, so each label is one 4-connected
/// block. False, with a message in `error`, below 4 rows or columns.
bool MakeStartGrid(int rows, int cols, Raster<int>& grid, std::string* error);
/// A new layer built from the labels (renumbered 1..n) with its regions of under 11 pixels
/// merged away; an existing layer instead keeps its partition and only rebuilds its graph,
/// using a copy of the labels as scratch.
void PrepareStartLayer(std::unique_ptr<mcmcLayerSeg>& layer, const Matrix<int>& start_labels);

/// The image name a .seg file records: the path's file name up to its last ".", trimmed.
std::string SegImageName(const std::string& image_path);
/// "<run name>_<scale with one decimal>.seg".
std::string SegFileName(const std::string& run_name, double scale);

/// One whole run without windows and what it leaves: the layer and engine (kept, as the
/// document keeps them), the region id of every pixel, the rendered partition, the photo with
/// the contour segments in red, and the stage times.
struct SegmentationRun {
    std::unique_ptr<mcmcLayerSeg> layer;
    std::unique_ptr<mcmcEngine> engine;
    RunCues cues;
    Raster<int> region_labels;
    ColorRaster<unsigned char> rendered;
    ColorRaster<unsigned char> overlay;
    /// The .seg file written ("" when none was asked for) and whether it was.
    std::string seg_path;
    bool seg_written = false;
    std::string error;

    double cue_seconds = 0;
    double start_seconds = 0;
    /// The engine's construction: features, cluster spaces, kernels and the first fit.
    double setup_seconds = 0;
    double sampling_seconds = 0;
    /// Display, label map, rendering, overlay and .seg file after the last step.
    double finish_seconds = 0;
};

/// Segments the photo as the workbench does: edge maps, both mean-shift passes, the start
/// grid, the generator seeded with 2000, the start layer (or the kept one of an earlier run
/// that left it consistent), the engine's run, the final display, the region labels, the
/// rendered partition, the overlay and, when the settings ask, the .seg file. `run_name` (the
/// image path without its extension) names the cluster caches, the result and the .seg file
/// unless `seg_path` is given; `image_path` gives the image name the .seg file records. The
/// engine reaches the workbench through the current engine host. False, with `run.error` set
/// and nothing run, for an image the start grid cannot divide; false, with `run.error` set and
/// no .seg file written, when the run ended on an inconsistent partition or its result could
/// not be made.
bool RunSegmentation(const ColorRaster<unsigned char>& photo, const mcmcRunSettings& settings,
                     const std::string& run_name, const std::string& image_path,
                     SegmentationRun& run, const std::string& seg_path = std::string());

}  // namespace tessel
