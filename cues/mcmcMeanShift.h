#pragma once

#include "cues/RunTimeRandom.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"

#include <array>
#include <cstdint>
#include <vector>

/// Mean-shift mode seeking over the colours of an image in L*u*v* space. The caller sizes the
/// object, fills its colour planes and calls Segment; afterwards `labels` holds each pixel's
/// colour class and the colour planes show the image in its class colours. One object serves
/// one image and belongs to its caller.
class mcmcMeanShift final : public ColorRaster<unsigned char> {
public:
    /// A search window of the image: x a column, y a row.
    struct Rectangle {
        std::int32_t x;
        std::int32_t y;
        std::int32_t width;
        std::int32_t height;
    };

    static constexpr int kMaxClasses = 50;

    mcmcMeanShift();
    mcmcMeanShift(const mcmcMeanShift&) = delete;
    mcmcMeanShift& operator=(const mcmcMeanShift&) = delete;
    ~mcmcMeanShift();

    /// Clusters the colours. n_rect = 0 searches the whole image (automatic mode, with
    /// `rectangles` unused and allowed to be null); otherwise one class is sought in each of
    /// the first n_rect rectangles. `mask` is the colour-space mask of LuvToRgbPixel (56 for
    /// L*u*v*), `option` 0, 1 or 2 picks radius and class sizes; `reserved` is ignored.
    /// False, with nothing changed, for more than 50 rectangles, a mask without any of the
    /// bits 8, 16, 32, an unknown option, or colour planes that do not match rows x cols.
    /// Every call reseeds the object's own generator with `seed`, so fresh objects give equal
    /// results; once a search has failed, later calls on the same object draw one sample per
    /// seed search instead of 25.
    bool Segment(const Rectangle* rectangles, int n_rect, int mask, unsigned seed, int reserved,
                 int option);

    /// rows x cols class per pixel after an automatic Segment, 0 .. n-1 for the n classes;
    /// all 0 when no class was found. Rectangle mode leaves it alone.
    Matrix<int> labels;

private:
    struct LuvPoint {
        double L = 0.0;
        double u = 0.0;
        double v = 0.0;
    };

    void InitSegmentation(int n_rect);
    void SearchClasses(const std::vector<Rectangle>& search, int mask);
    void ModesToRgb(int mask);
    void SetNeighbourOffsets(int* table, int width);
    void ComputeRadii();
    double WeightedCovarianceTrace() const;
    void LoadRectangle(const Rectangle& rect);
    bool FindSeed(LuvPoint& seed);
    LuvPoint SamplePoint();
    void SetRadius(int index);
    bool ColourWindowMean(const LuvPoint& centre, LuvPoint& mean);
    bool PixelsInWindow(const LuvPoint& centre, LuvPoint& mean);
    void SeekMode(LuvPoint& mode);
    void GrowBasin();
    bool IsDuplicateMode(int k) const;
    void PruneActive();
    void AcceptClass(int k, int mask);
    void ClearBasin();
    void BuildRegionList();
    void EliminateSmallClasses(int min_size);
    void AbsorbRegion(int region);
    void RefineModes(bool final_assignment);
    void AssignNearestMode();
    void WriteOutput();

    // Automatic-mode candidate lists.
    std::vector<std::int32_t> m_active_colors;
    std::vector<std::int32_t> m_color_weights;
    std::vector<std::int32_t> m_active_pixels;
    std::vector<unsigned char> m_color_flags;

    int m_channels = 3;
    int m_option = 2;
    int m_samples_per_search = 25;
    bool m_automatic = false;

    // The rectangle being searched: its L*u*v* values and, in rectangle mode, its origin.
    const std::int32_t* m_rect_L = nullptr;
    const std::int32_t* m_rect_u = nullptr;
    const std::int32_t* m_rect_v = nullptr;
    std::vector<std::int32_t> m_rect_values;
    int m_rect_x = 0;
    int m_rect_y = 0;
    int m_rect_height = 0;
    int m_rect_width = 0;
    int m_rect_count = 0;

    // Per pixel: class 0..49, or kUnassigned during the search.
    std::vector<unsigned char> m_class_map;
    // The basin of the mode being grown: pixel flags and their list (rectangle indices in
    // rectangle mode, image indices otherwise).
    std::vector<unsigned char> m_pixel_flags;
    std::vector<std::int32_t> m_basin;
    std::vector<std::int32_t> m_window_pixels;

    // Connected regions of equal class, in raster order of their first pixel.
    std::vector<unsigned char> m_visited;
    std::vector<std::int32_t> m_region_pixels;
    std::vector<std::int32_t> m_region_start;
    std::vector<std::int32_t> m_region_size;
    std::vector<std::int32_t> m_region_class;
    std::array<std::int32_t, kMaxClasses + 1> m_largest_region{};

    // Working parameters of one call.
    std::array<double, 3> m_radius{};
    int m_radius_count = 1;
    double m_radius_sq0 = 0.0;
    double m_final_radius = 0.0;
    double m_R = 0.0;
    double m_R2 = 0.0;
    int m_min_class_size = 0;
    int m_image_offsets[8] = {};
    int m_rect_offsets[8] = {};
    int m_failures = 0;
    int m_class_count = 0;

    std::array<LuvPoint, kMaxClasses> m_modes{};
    std::array<std::array<int, 3>, kMaxClasses> m_mode_rgb{};

    tessel::RunTimeRandom m_random;
};
