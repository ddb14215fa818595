#pragma once

#include "engine/SegmentationRun.h"
#include "engine/mcmcEngine.h"
#include "engine/mcmcEngineHost.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcRunSettings.h"
#include "numeric/ColorRaster.h"
#include "numeric/zelt_Rand.h"
#include "platform/TextSink.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/TestImages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessel::test {

/// Noise of the fixtures' images from a generator of their own, so building an image never
/// moves the system generator.
class FixtureNoise {
public:
    explicit FixtureNoise(std::uint32_t seed)
        : m_state(seed)
    {}
    /// -amplitude .. amplitude.
    int Next(int amplitude)
    {
        m_state = m_state * 1664525u + 1013904223u;
        return static_cast<int>((m_state >> 16) % static_cast<std::uint32_t>(2 * amplitude + 1)) -
               amplitude;
    }

private:
    std::uint32_t m_state;
};

inline int ClampByte(int v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

/// A 32 x 32 colour image: four colour fields split off-grid, a diagonal band and seeded noise.
inline void MakeFieldsImage(ColorRaster<unsigned char>& image)
{
    FixtureNoise noise(7);
    FillColorImage(image, 32, 32, [&noise](int r, int c) {
        Rgb p = r < 13 ? Rgb{200, 60, 50} : Rgb{40, 150, 70};
        if (c > 19) {
            p = r < 22 ? Rgb{50, 70, 190} : Rgb{230, 210, 60};
        }
        if (r + c > 26 && r + c < 31) {
            p = Rgb{240, 240, 240};
        }
        return Rgb{ClampByte(p.r + noise.Next(6)), ClampByte(p.g + noise.Next(6)),
                   ClampByte(p.b + noise.Next(6))};
    });
}

/// Left of column `edge` one colour, right of it another, each with mild seeded noise.
inline void MakeTwoColourImage(ColorRaster<unsigned char>& image, int rows, int cols, int edge)
{
    FixtureNoise noise(11);
    FillColorImage(image, rows, cols, [&noise, edge](int, int c) {
        const Rgb p = c < edge ? Rgb{190, 70, 60} : Rgb{60, 110, 200};
        return Rgb{ClampByte(p.r + noise.Next(5)), ClampByte(p.g + noise.Next(5)),
                   ClampByte(p.b + noise.Next(5))};
    });
}

/// Silences the clusterings' progress texts while it lives.
struct QuietTexts {
    DiscardingTextSink sink;
    ScopedTextSink guard{&sink};
};

/// An engine on a photo as the workbench makes it: the cues, the start grid, the generator
/// seeded with 2000, the start layer and the engine, its caches in a folder of its own.
struct EngineOnPhoto {
    EngineOnPhoto(const ColorRaster<unsigned char>& photo, int step_from, int step_to)
    {
        QuietTexts quiet;
        settings.color_image = true;
        settings.step_from = step_from;
        settings.step_to = step_to;
        settings.save_seg = false;
        CopyColorPlanes(colour, photo);
        colour.UpdateLuv();
        ComputeEdgeMaps(colour, cues.edge_maps, cues.counts);
        cues.initial_labels = MeanShiftLabels(colour);
        Raster<int> grid;
        MakeStartGrid(photo.rows, photo.cols, grid, nullptr);
        SeedRandom(2000);
        PrepareStartLayer(layer, grid);
        name = folder.Path("photo");
        engine = std::make_unique<mcmcEngine>(layer.get(), cues.edge_maps, cues.counts, colour,
                                              cues.initial_labels, settings, name.c_str());
    }

    void Run()
    {
        QuietTexts quiet;
        engine->Run(name.c_str(), &settings);
    }

    mcmcLayerRegion& Partition() { return *layer->partition; }

    ScratchFolder folder{"caches"};
    std::string name;
    mcmcRunSettings settings;
    ColorRaster<unsigned char> colour;
    RunCues cues;
    std::unique_ptr<mcmcLayerSeg> layer;
    std::unique_ptr<mcmcEngine> engine;
};

/// Records the calls with the step each came in, and throws from the status texts when a
/// test's condition holds.
class StepHost : public mcmcRecordingEngineHost {
public:
    void SetStatusTexts(const char* const lines[4]) override
    {
        mcmcRecordingEngineHost::SetStatusTexts(lines);
        if (engine != nullptr && throw_when && throw_when(*engine)) {
            thrown_at.push_back(engine->step);
            throw std::runtime_error("injected");
        }
    }
    void ShowPartition(const ColorRaster<unsigned char>& picture) override
    {
        mcmcRecordingEngineHost::ShowPartition(picture);
        shown_at.push_back(engine != nullptr && !points.empty() ? points.back().step : -1);
        shown_rows = picture.rows;
    }

    mcmcEngine* engine = nullptr;
    std::function<bool(const mcmcEngine&)> throw_when;
    std::vector<int> thrown_at;
    /// The step of the last curve point before each display; -1 before the first step.
    std::vector<int> shown_at;
    int shown_rows = 0;
};

}  // namespace tessel::test
