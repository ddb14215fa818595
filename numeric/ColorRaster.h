#pragma once

#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel {

/// The three per-colour L*, u*, v* arrays of a colour index, owned through one record.
struct LuvColorTables {
    std::int32_t* L = nullptr;
    std::int32_t* u = nullptr;
    std::int32_t* v = nullptr;
};

/// Bit mask of LuvToRgbPixel and friends asking for all three L*u*v* channels (8 | 16 | 32).
inline constexpr int kLuvAllChannels = 56;

}  // namespace tessel

/// Three-channel colour image: R, G, B planes (0..255), integer CIE L*u*v* planes derived
/// from them (sRGB primaries, D65 white) and an index of the distinct colours through which
/// the conversion runs once per colour. Owns its planes and its index; not copyable (use
/// CopyColorPlanes). Instantiated for unsigned char, int and double.
template <class T>
class ColorRaster {
public:
    Raster<T> R;
    Raster<T> G;
    Raster<T> B;
    /// L*, u*, v* per pixel, rounded; valid after UpdateLuv until the colour planes change.
    Raster<int> L;
    Raster<int> u;
    Raster<int> v;
    std::int32_t pixel_count = 0;
    /// Carried and released with the image; nothing here fills or reads it.
    Raster<unsigned char> grey;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    /// Number of distinct colours, valid after BuildColorIndex.
    std::int32_t num_colors = 0;

    // The colour index; every pointer null on an empty image or after FreeColorIndex. Each
    // array is a new[] block, so a user done with one early may delete[] it and null it.
    tessel::LuvColorTables* luv_tables = nullptr;
    /// Per distinct colour: rounded L*, u*, v* (arrays owned through luv_tables).
    std::int32_t* color_L = nullptr;
    std::int32_t* color_u = nullptr;
    std::int32_t* color_v = nullptr;
    /// Per distinct colour: 0xRRGGBB, ascending.
    std::int32_t* color_codes = nullptr;
    /// Per pixel (linear index): its colour's index.
    std::int32_t* pixel_color = nullptr;
    /// 2^18 buckets (code >> 6): index of the bucket's first colour; 0 for empty buckets.
    std::int32_t* bucket_first = nullptr;
    /// Per distinct colour: its number of pixels.
    std::int32_t* color_count = nullptr;

    static constexpr int kBucketCount = 1 << 18;

    ColorRaster() = default;
    ColorRaster(const ColorRaster&) = delete;
    ColorRaster& operator=(const ColorRaster&) = delete;
    /// Not virtual: every colour image is destroyed as its own type.
    ~ColorRaster();

    /// Squared distance between the pixel's L*u*v* (linear index) and (l_star, u_star, v_star).
    virtual double LuvDistanceSq(int pixel, double l_star, double u_star, double v_star) const;
    /// Zeroes the L*u*v* and colour planes that have storage.
    virtual void Clear();
    /// Fills the L*u*v* planes (already sized rows x cols) through the colour index built
    /// from the current planes. `channels` is not used.
    virtual void RgbToLuv(int channels);
    /// One L*u*v* triple to RGB 0..255 when `channels` has the bits 8, 16 and 32; otherwise
    /// the three values are copied, truncated toward zero.
    virtual void LuvToRgbPixel(const double luv[3], int rgb[3], int channels) const;
    /// Rebuilds the colour index from the colour planes (low 8 bits of each channel).
    /// `channels` is not used.
    virtual void BuildColorIndex(int channels);
    /// BuildColorIndex, L*u*v* planes sized rows x cols, RgbToLuv: brings the planes up to date.
    virtual void UpdateLuv();
    /// Converts (L, u, v) to RGB and stores it at (row, col) of the colour planes.
    virtual void SetPixelLuv(int row, int col, int l_star, int u_star, int v_star);
    /// SetPixelLuv for every pixel from the L*u*v* planes.
    virtual void LuvToRgb();
    /// rows x cols: c / (R + G + B) * 255 truncated, c = R for `which` 1 and G otherwise;
    /// 255 where the sum is 0.
    virtual Matrix<int> Chromaticity(int which) const;
    /// For labels 1..n inside the inclusive rectangle: means[a-1] (3 x 1) of L*u*v*, and when
    /// `covariances` is given their 3 x 3 covariances (singular ones replaced by the identity)
    /// with counts[a-1] the pixel counts. `counts` is resized to n x 1 in every case; without
    /// covariances its entries are filled as well. Nothing happens when `means` is null.
    /// The rectangle (first/last column, first/last row, inclusive) must lie inside both
    /// the image and `labels`; `means` and `covariances` point at n matrices each.
    virtual void LabelMeanCovariance(const Raster<int>& labels, int first_col, int last_col,
                                     int first_row, int last_row, int n, Matrix<double>* means,
                                     Matrix<double>* covariances, Matrix<int>& counts) const;
    /// For labels 0..n-1 inside the inclusive rectangle: the unit vector along the sum of the
    /// labels' (R, G, B) vectors into directions[h] (3 x 1), 0 for a label without colour.
    /// Nothing when `directions` is null; the rectangle as for LabelMeanCovariance.
    virtual void LabelMeanDirection(const Raster<int>& labels, int first_col, int last_col,
                                    int first_row, int last_row, int n,
                                    Matrix<double>* directions) const;

    /// Frees the colour index and nulls its pointers; num_colors is kept.
    void FreeColorIndex();
    bool IsInside(int row, int col) const
    {
        return row >= 0 && row < rows && col >= 0 && col < cols;
    }
    /// 0.299 R + 0.587 G + 0.114 B at the linear index, truncated.
    int Luminance(int pixel) const requires std::same_as<T, unsigned char>;
    /// Resizes the colour planes when the size changes (contents then undefined); the
    /// L*u*v* planes and the index are left to UpdateLuv.
    void SetSize(int rows, int cols);
};

/// dst takes src's size and a copy of its colour planes; its L*u*v* planes and index are left
/// alone (follow with UpdateLuv).
void CopyColorPlanes(ColorRaster<unsigned char>& dst, const ColorRaster<unsigned char>& src);

namespace tessel {

/// The bytes SetPixelLuv stores for integer L*u*v* colours, with the power of each L* in
/// 0..255 computed once: a picture drawn from models converts a colour per pixel. Exact: the
/// same arithmetic as the conversion itself.
class LuvToBytes {
public:
    LuvToBytes();
    void Convert(int l, int u, int v, unsigned char rgb[3]) const;
    /// Convert for n colours in turn, colour j at luv[3j ..] giving R[j], G[j] and B[j].
    void ConvertRun(const int* luv, int n, unsigned char* R, unsigned char* G,
                    unsigned char* B) const;
    /// ConvertRun of real values held by component, colour j's at l[j], u[j] and v[j], each
    /// first truncated to an int as ToElement<int> truncates it.
    void ConvertRun(const double* l, const double* u, const double* v, int n, unsigned char* R,
                    unsigned char* G, unsigned char* B) const;

private:
    static constexpr int kLuminances = 256;
    double m_luminance[kLuminances];
};

}  // namespace tessel

extern template class ColorRaster<unsigned char>;
extern template class ColorRaster<int>;
extern template class ColorRaster<double>;
