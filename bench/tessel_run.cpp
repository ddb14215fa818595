// A whole segmentation run without windows, as a measuring instrument:
//   tessel_run [--steps N] [--scale S] IN.bmp OUT.seg
// runs the workbench's road on a BMP image for N steps (6000 by default) and writes the .seg
// file at the image's own size. The report goes to stderr: per move the proposals drawn,
// accepted and the time spent, the time in host calls, in rendering, in the energy sums, the
// sibling repairs and the backups, and what the engine spent besides, the stage times, the
// final energy, the region count, the peak memory and a hash of the final label map. The
// cluster caches are written beside OUT (named after it), so a second run to the same OUT
// reads them.

#include "app/CDib.h"
#include "bench/BenchSupport.h"
#include "engine/SegmentationRun.h"
#include "engine/mcmcEngine.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcRunSettings.h"
#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitInput = 1;

void Usage()
{
    std::fprintf(stderr, "usage: tessel_run [--steps N] [--scale S] IN.bmp OUT.seg\n");
}

bool ParseInt(const char* text, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 100000000) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool ParseScale(const char* text, double& out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0) || v > 1e6) {
        return false;
    }
    out = v;
    return true;
}

/// FNV-1a over the labels, row by row, each as four little-endian bytes.
std::uint64_t LabelHash(const Matrix<int>& labels)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < labels.rows * labels.cols; ++i) {
        const auto v = static_cast<std::uint32_t>(labels.data[i]);
        for (int b = 0; b < 4; ++b) {
            h ^= (v >> (8 * b)) & 0xffu;
            h *= 1099511628211ULL;
        }
    }
    return h;
}

/// The path up to its last "." (the whole path when the file name has none).
std::string WithoutExtension(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path;
    }
    return path.substr(0, dot);
}

bool ReadPhoto(const std::string& path, ColorRaster<unsigned char>& photo, bool& color)
{
    tessel::File file;
    if (!file.Open(path, tessel::File::Mode::Read)) {
        std::fprintf(stderr, "tessel_run: cannot open %s\n", path.c_str());
        return false;
    }
    CDib dib;
    if (!dib.Read(&file, nullptr) || !dib.ToColorRaster(photo)) {
        std::fprintf(stderr, "tessel_run: %s is not a readable BMP image\n", path.c_str());
        return false;
    }
    color = dib.IsColor();
    return true;
}

void Report(const tessel::SegmentationRun& run, int steps)
{
    const mcmcEngine& engine = *run.engine;
    const mcmcEngineStats& s = engine.stats;
    std::fprintf(stderr, "%-18s %8s %8s %10s\n", "move", "drawn", "accepted", "seconds");
    double move_total = 0;
    for (int k = 0; k < mcmcEngine::kMoves; ++k) {
        std::fprintf(stderr, "%-18s %8lld %8lld %10.3f\n", tessel::MoveName(k),
                     static_cast<long long>(s.drawn[k]), static_cast<long long>(s.accepted[k]),
                     s.move_seconds[k]);
        move_total += s.move_seconds[k];
    }
    std::fprintf(stderr, "moves total          %10.3f s\n", move_total);
    std::fprintf(stderr, "host calls           %10.3f s\n", s.host_seconds);
    std::fprintf(stderr, "partition display    %10.3f s\n", s.render_seconds);
    std::fprintf(stderr, "energy sums          %10.3f s\n", s.energy_seconds);
    std::fprintf(stderr, "sibling repair       %10.3f s (%d refits)\n", s.repair_seconds, s.refits);
    std::fprintf(stderr, "backups              %10.3f s (%d copies)\n", s.backup_seconds,
                 s.backups);
    // The sampling stage outside everything above: the refit before the first step, each
    // step's bookkeeping and the contour image after the last.
    const double counted = move_total + s.host_seconds + s.render_seconds + s.energy_seconds +
                           s.repair_seconds + s.backup_seconds;
    std::fprintf(stderr, "engine rest          %10.3f s\n", run.sampling_seconds - counted);
    const char* ending = "";
    if (s.ended_inconsistent) {
        ending = " (ended early on an inconsistent partition)";
    } else if (s.ended_on_start) {
        ending = " (ended early: no backup; back to the start partition)";
    } else if (s.ended_without_backup) {
        ending = " (ended early: no backup)";
    }
    std::fprintf(stderr, "recoveries           %10d%s\n", s.recoveries, ending);
    std::fprintf(stderr, "stage cues           %10.3f s\n", run.cue_seconds);
    std::fprintf(stderr, "stage start          %10.3f s\n", run.start_seconds);
    std::fprintf(stderr, "stage engine setup   %10.3f s\n", run.setup_seconds);
    std::fprintf(stderr, "stage sampling       %10.3f s (%d steps)\n", run.sampling_seconds, steps);
    std::fprintf(stderr, "stage finish         %10.3f s\n", run.finish_seconds);
    std::fprintf(stderr, "total                %10.3f s\n",
                 run.cue_seconds + run.start_seconds + run.setup_seconds + run.sampling_seconds +
                     run.finish_seconds);
    const mcmcLayerRegion& partition = *run.layer->partition;
    std::fprintf(stderr, "final energy         %.6f\n", partition.TotalEnergy());
    std::fprintf(stderr, "regions              %d\n", partition.num_regions);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    // Wall-clock stage times include waiting on a loaded machine; the process's own time not.
    std::fprintf(stderr, "process cpu time     %10.3f s\n", cpu);
    std::fprintf(stderr, "peak memory          %.1f MB\n", tessel::bench::PeakResidentMegabytes());
    std::fprintf(stderr, "label map hash       %016llx\n",
                 static_cast<unsigned long long>(LabelHash(run.region_labels)));
}

}  // namespace

int main(int argc, char** argv)
{
    int steps = 6000;
    double scale = 3.0;
    const char* in = nullptr;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--steps") == 0 && i + 1 < argc) {
            if (!ParseInt(argv[++i], steps)) {
                std::fprintf(stderr, "tessel_run: --steps takes a count of 0 or more\n");
                return kExitUsage;
            }
        } else if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            if (!ParseScale(argv[++i], scale)) {
                std::fprintf(stderr, "tessel_run: --scale takes a positive number\n");
                return kExitUsage;
            }
        } else if (in == nullptr && argv[i][0] != '-') {
            in = argv[i];
        } else if (out == nullptr && argv[i][0] != '-') {
            out = argv[i];
        } else {
            Usage();
            return kExitUsage;
        }
    }
    if (in == nullptr || out == nullptr) {
        Usage();
        return kExitUsage;
    }

    ColorRaster<unsigned char> photo;
    bool color = false;
    bool read = false;
    {
        tessel::bench::QuietDiagnostics quiet;
        read = ReadPhoto(in, photo, color);
    }
    if (!read) {
        return kExitInput;
    }

    mcmcRunSettings settings;
    settings.image_height = photo.rows;
    settings.image_width = photo.cols;
    settings.step_from = 0;
    settings.step_to = steps;
    settings.scale = scale;
    settings.color_image = color;
    settings.save_seg = true;
    settings.same_size = true;

    tessel::SegmentationRun run;
    bool ok = false;
    {
        tessel::bench::QuietDiagnostics quiet;
        ok = tessel::RunSegmentation(photo, settings, WithoutExtension(out), in, run, out);
    }
    if (!ok) {
        std::fprintf(stderr, "tessel_run: %s: %s\n", in, run.error.c_str());
        return kExitInput;
    }
    std::fprintf(stderr, "%s: %d x %d, %s, scale %.1f\n", in, photo.cols, photo.rows,
                 color ? "colour" : "grey", scale);
    Report(run, steps);
    if (!run.seg_written) {
        std::fprintf(stderr, "tessel_run: cannot write %s\n", out);
        return kExitInput;
    }
    return 0;
}
