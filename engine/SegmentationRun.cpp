#include "engine/SegmentationRun.h"

#include "cues/EdgeLinker.h"
#include "cues/mcmcMeanShift.h"
#include "engine/mcmcEngine.h"
#include "engine/mcmcEngineHost.h"
#include "models/mcmcLayerSeg.h"
#include "numeric/XPT_OutOfBound.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr double kEdgeSigmas[tessel::RunCues::kScales] = {6.0, 4.0, 2.0};
constexpr int kMeanShiftRectangles = 50;
constexpr int kMeanShiftOptions = 56;
constexpr unsigned kMeanShiftSeed = 29254088;
constexpr unsigned kRunSeed = 2000;
constexpr int kGridBlocks = 4;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// One colour channel as the int plane the edge linker reads.
struct ChannelPlane {
    explicit ChannelPlane(const Raster<unsigned char>& channel)
        : values(static_cast<std::size_t>(channel.rows) * static_cast<std::size_t>(channel.cols))
        , row_ptrs(static_cast<std::size_t>(channel.rows))
    {
        plane.rows = channel.rows;
        plane.cols = channel.cols;
        for (int r = 0; r < channel.rows; ++r) {
            std::int32_t* row = values.data() + static_cast<std::ptrdiff_t>(r) * channel.cols;
            row_ptrs[static_cast<std::size_t>(r)] = row;
            for (int c = 0; c < channel.cols; ++c) {
                row[c] = channel[r][c];
            }
        }
        plane.data = row_ptrs.data();
    }

    std::vector<std::int32_t> values;
    std::vector<std::int32_t*> row_ptrs;
    IntPlane plane;
};

/// An int plane over a label map's own rows, so the linker writes straight into it.
IntPlane PlaneOver(Raster<int>& map, std::vector<std::int32_t*>& rows)
{
    rows.resize(static_cast<std::size_t>(map.rows));
    for (int r = 0; r < map.rows; ++r) {
        rows[static_cast<std::size_t>(r)] = map[r];
    }
    IntPlane plane;
    plane.rows = map.rows;
    plane.cols = map.cols;
    plane.data = rows.data();
    return plane;
}

/// One mean-shift pass of the given mode on the photo.
Matrix<int> MeanShiftPass(const ColorRaster<unsigned char>& photo, int mode)
{
    auto shift = std::make_unique<mcmcMeanShift>();
    // Segment brings the L*u*v* planes and the colour index up to date itself.
    CopyColorPlanes(*shift, photo);
    std::vector<mcmcMeanShift::Rectangle> whole(
        kMeanShiftRectangles, mcmcMeanShift::Rectangle{0, 0, photo.cols, photo.rows});
    shift->Segment(whole.data(), 0, kMeanShiftOptions, kMeanShiftSeed, 0, mode);
    return shift->labels;
}

std::string Trimmed(const std::string& s)
{
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

}  // namespace

namespace tessel {

void ComputeEdgeMaps(const ColorRaster<unsigned char>& photo, Raster<int> maps[RunCues::kScales],
                     int counts[RunCues::kScales])
{
    const ChannelPlane red(photo.R);
    const ChannelPlane green(photo.G);
    const ChannelPlane blue(photo.B);
    std::vector<std::int32_t*> rows;
    for (int k = 0; k < RunCues::kScales; ++k) {
        maps[k].SetDimension(photo.rows, photo.cols);
        IntPlane labels = PlaneOver(maps[k], rows);
        counts[k] = 0;
        ComputeEdgePartition(red.plane, green.plane, blue.plane, kEdgeSigmas[k], labels, &counts[k],
                             1, photo);
    }
}

Matrix<int> MeanShiftLabels(const ColorRaster<unsigned char>& photo)
{
    // The first pass only repaints the workbench's image; the photo goes back before the
    // second, whose labels seed the clusterings.
    MeanShiftPass(photo, 2);
    return MeanShiftPass(photo, 1);
}

bool MakeStartGrid(int rows, int cols, Raster<int>& grid, std::string* error)
{
    if (rows < kMinRunSide || cols < kMinRunSide) {
        if (error != nullptr) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "the image is %d x %d pixels; a run needs at least %d rows and %d "
                          "columns",
                          cols, rows, kMinRunSide, kMinRunSide);
            *error = text;
        }
        return false;
    }
    const int bh = rows / kGridBlocks;
    const int bw = cols / kGridBlocks;
    grid.SetDimension(rows, cols);
    for (int r = 0; r < rows; ++r) {
        const int block_row = std::min(r / bh, kGridBlocks - 1);
        for (int c = 0; c < cols; ++c) {
            const int block_col = std::min(c / bw, kGridBlocks - 1);
            grid[r][c] = 1 + kGridBlocks * block_row + block_col;
        }
    }
    return true;
}

void PrepareStartLayer(std::unique_ptr<mcmcLayerSeg>& layer, const Matrix<int>& start_labels)
{
    Raster<int> work;
    work.SetDimension(start_labels.rows, start_labels.cols);
    std::copy(start_labels.data,
              start_labels.data +
                  static_cast<std::ptrdiff_t>(start_labels.rows) * start_labels.cols,
              work.data);
    if (layer) {
        layer->partition->Regenerate(work);
        return;
    }
    layer = std::make_unique<mcmcLayerSeg>();
    mcmcLayerRegion& partition = *layer->partition;
    mcmcLayerRegion::CompactLabels(work);
    try {
        partition.BuildFromLabelMap(work, 0, -1, nullptr, true, true);
    } catch (const XPT_OutOfBound&) {
        // A start grid never exhausts the pools; a label map that does keeps what was built.
    }
    partition.MergeSmallRegions(nullptr);
}

std::string SegImageName(const std::string& image_path)
{
    const std::size_t slash = image_path.find_last_of("/\\");
    std::string file = slash == std::string::npos ? image_path : image_path.substr(slash + 1);
    const std::size_t dot = file.rfind('.');
    if (dot != std::string::npos) {
        file.resize(dot);
    }
    return Trimmed(file);
}

std::string SegFileName(const std::string& run_name, double scale)
{
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "_%.1f.seg", scale);
    return run_name + suffix;
}

namespace {

/// A run that leaves no result: the error, no .seg file, the failed stage's time.
bool Failed(SegmentationRun& run, const std::string& error, Clock::time_point start,
            double& stage_seconds)
{
    run.error = error;
    run.seg_written = false;
    stage_seconds = SecondsSince(start);
    return false;
}

/// The final display, the region labels, the rendered partition, the overlay and the .seg
/// file of a run that ended on a consistent partition.
void FinishRun(const ColorRaster<unsigned char>& photo, const mcmcRunSettings& settings,
               const std::string& run_name, const std::string& image_path,
               const std::string& seg_path, SegmentationRun& run)
{
    mcmcLayerRegion& partition = *run.layer->partition;
    run.engine->ShowPartition();

    run.region_labels.SetDimension(photo.rows, photo.cols);
    run.region_labels.Zero();
    partition.FillLabelMap(run.region_labels);

    run.layer->RenderColor(run.rendered);

    CopyColorPlanes(run.overlay, photo);
    Matrix<int> marks(photo.rows, photo.cols);
    std::fill(marks.data, marks.data + static_cast<std::ptrdiff_t>(marks.rows) * marks.cols, -1);
    partition.DrawSegments(marks);
    for (int r = 0; r < marks.rows; ++r) {
        for (int c = 0; c < marks.cols; ++c) {
            if (marks[r][c] >= 0) {
                run.overlay.R[r][c] = 255;
                run.overlay.G[r][c] = 0;
                run.overlay.B[r][c] = 0;
            }
        }
    }

    if (settings.save_seg) {
        run.seg_path = seg_path.empty() ? SegFileName(run_name, partition.Scale()) : seg_path;
        const int height = settings.same_size ? photo.rows : settings.seg_height;
        const int width = settings.same_size ? photo.cols : settings.seg_width;
        run.seg_written = partition.WriteSeg(run.seg_path, height, width, SegImageName(image_path),
                                             settings.color_image);
    }
}

}  // namespace

bool RunSegmentation(const ColorRaster<unsigned char>& photo, const mcmcRunSettings& settings,
                     const std::string& run_name, const std::string& image_path,
                     SegmentationRun& run, const std::string& seg_path)
{
    run.error.clear();
    run.seg_path.clear();
    run.seg_written = false;
    Raster<int> grid;
    if (!MakeStartGrid(photo.rows, photo.cols, grid, &run.error)) {
        return false;
    }

    Clock::time_point start = Clock::now();
    ColorRaster<unsigned char> colour;
    // Every stage takes only the colour planes of this copy and converts them itself.
    CopyColorPlanes(colour, photo);
    ComputeEdgeMaps(colour, run.cues.edge_maps, run.cues.counts);
    run.cues.initial_labels = MeanShiftLabels(colour);
    run.cue_seconds = SecondsSince(start);

    // A run that failed may leave its layer with broken links; going on from it would rebuild
    // from them, so the run starts from the grid as a first one would. The engine borrows the
    // layer and goes first.
    if (run.layer && !run.layer->partition->CheckConsistency()) {
        run.engine.reset();
        run.layer.reset();
    }
    SeedRandom(kRunSeed);
    start = Clock::now();
    PrepareStartLayer(run.layer, grid);
    run.start_seconds = SecondsSince(start);

    start = Clock::now();
    run.engine.reset();
    run.engine =
        std::make_unique<mcmcEngine>(run.layer.get(), run.cues.edge_maps, run.cues.counts, colour,
                                     run.cues.initial_labels, settings, run_name.c_str());
    run.setup_seconds = SecondsSince(start);

    start = Clock::now();
    // The engine mends a failed step itself; what still escapes its run (the steps before the
    // first or its result window) leaves no result to report as one.
    try {
        run.engine->Run(run_name.c_str(), &settings);
    } catch (const std::exception& e) {
        return Failed(run, std::string("the run failed: ") + e.what(), start, run.sampling_seconds);
    } catch (...) {
        return Failed(run, "the run failed", start, run.sampling_seconds);
    }
    run.sampling_seconds = SecondsSince(start);

    start = Clock::now();
    // The engine goes back to a sound partition after a failed step; should none be left, the
    // labels, pictures and .seg file drawn from it would be wrong while looking right.
    if (run.engine->stats.ended_inconsistent) {
        return Failed(run, "the run ended on an inconsistent partition; no result was written",
                      start, run.finish_seconds);
    }
    try {
        FinishRun(photo, settings, run_name, image_path, seg_path, run);
    } catch (const std::exception& e) {
        return Failed(run, std::string("the run's result could not be made: ") + e.what(), start,
                      run.finish_seconds);
    } catch (...) {
        return Failed(run, "the run's result could not be made", start, run.finish_seconds);
    }
    run.finish_seconds = SecondsSince(start);
    return true;
}

}  // namespace tessel
