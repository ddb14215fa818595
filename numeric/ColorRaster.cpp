#include "numeric/ColorRaster.h"

#include "numeric/ElementCast.h"
#include "platform/Storage.h"
#include "platform/TextSink.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace {

// Forward matrix (sRGB primaries, D65 white) scaled by 10000, rows X, Y, Z.
constexpr int kRgbToXyz[3][3] = {{4125, 3576, 1804}, {2125, 7154, 721}, {193, 1192, 9502}};
constexpr double kXyzToRgb[3][3] = {
    {3.2405, -1.5371, -0.4985}, {-0.9693, 1.876, 0.0416}, {0.0556, -0.204, 1.0573}};
constexpr double kWhiteU = 0.1978;
constexpr double kWhiteV = 0.4683;
constexpr double kWhiteY = 1.0;
constexpr double kLinearThreshold = 0.008856;
constexpr double kLinearFactor = 903.3;
// Seven digits, not 1/3: the stored L* values depend on it.
constexpr double kCubeRoot = 0.3333333;

/// A channel as an 8-bit value: truncated to an integer, low 8 bits kept.
template <class T>
int Channel(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        return tessel::ToElement<int>(value) & 255;
    } else {
        return static_cast<int>(value) & 255;
    }
}

template <class T>
int ColorCode(const Raster<T>& r, const Raster<T>& g, const Raster<T>& b, int pixel)
{
    return (Channel(r.data[pixel]) << 16) + (Channel(g.data[pixel]) << 8) + Channel(b.data[pixel]);
}

template <class U>
U* NewBlock(std::size_t n)
{
    U* block = tessel::TryNewArray<U>(n);
    if (block == nullptr) {
        tessel::MatrixStorageExhausted();
    }
    return block;
}

/// Rounds half away from zero; x is a finite L*, u* or v* value, well inside int.
int RoundAway(double x)
{
    return x > 0.0 ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5);
}

/// A converted channel truncated toward zero and clamped to 0..255. Clamping in double first
/// keeps the conversion defined for values far out of range, infinities included; NaN (a
/// chromaticity with v' = 0 can give inf - inf) becomes 0.
int ClampChannel(double x)
{
    if (!(x > 0.0)) {
        return 0;
    }
    if (x >= 255.0) {
        return 255;
    }
    return static_cast<int>(x);
}

/// Y of an L* value (at least 0.1) under the white point.
double LuvLuminance(double l_star)
{
    if (l_star >= 8.0) {
        return kWhiteY * std::pow((l_star + 16.0) * 0.008620689655172414, 3.0);
    }
    return kWhiteY * l_star * 0.0011070519207350825;
}

/// The channels of an L*u*v* colour whose Y is y (LuvLuminance of luv[0]). Inlined: the
/// picture renders call it once a pixel.
[[gnu::always_inline]] inline void LuvToRgbFromY(const double luv[3], double y, int rgb[3])
{
    const double l_star = luv[0];
    if (l_star < 0.1) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    const double u_prime = luv[1] / (13.0 * l_star) + kWhiteU;
    const double v_prime = luv[2] / (13.0 * l_star) + kWhiteV;
    const double x = 9.0 * u_prime * y / (4.0 * v_prime);
    const double z = (12.0 - 3.0 * u_prime - 20.0 * v_prime) * y / (4.0 * v_prime);
    const double xyz[3] = {x, y, z};
    for (int k = 0; k < 3; ++k) {
        const double c =
            (kXyzToRgb[k][0] * xyz[0] + kXyzToRgb[k][1] * xyz[1] + kXyzToRgb[k][2] * xyz[2]) *
            255.0;
        rgb[k] = ClampChannel(c);
    }
}

/// The lightnesses 0 .. kTabulatedLuminances - 1 whose luminance LuvToBytes keeps.
constexpr int kTabulatedLuminances = 256;

/// Colours a conversion takes at a time: the loops over a chunk's arrays are the ones the
/// compiler runs several colours at a time.
constexpr int kChunk = 64;

/// One chunk of colours with integer lightness, L*, u*, v* (as reals) in arrays, to bytes.
/// LuvToRgbFromY's arithmetic, operation for operation, taken a step at a time over the chunk
/// so that the divisions of several colours run at once. Colours below the lightness floor
/// are computed as the others and then drawn black. Inlined into each build of its callers.
[[gnu::always_inline]] inline void ConvertLuvChunk(const double* luminance, const int* lightness,
                                                   const double* l_star, const double* u_star,
                                                   const double* v_star, int m, unsigned char* R,
                                                   unsigned char* G, unsigned char* B)
{
    double y[kChunk];
    double u_prime[kChunk];
    double v_prime[kChunk];
    double x[kChunk];
    double z[kChunk];
    // The luminances' look-ups without a test each when every lightness is tabulated (an
    // unsigned comparison takes both ends), the rare powers otherwise.
    unsigned outside = 0;
    for (int j = 0; j < m; ++j) {
        outside |= static_cast<unsigned>(lightness[j]) >= unsigned{kTabulatedLuminances};
    }
    if (outside == 0) {
        for (int j = 0; j < m; ++j) {
            y[j] = luminance[lightness[j]];
        }
    } else {
        for (int j = 0; j < m; ++j) {
            const int l = lightness[j];
            y[j] = l >= 0 && l < kTabulatedLuminances ? luminance[l] : LuvLuminance(l_star[j]);
        }
    }
    for (int j = 0; j < m; ++j) {
        u_prime[j] = u_star[j] / (13.0 * l_star[j]) + kWhiteU;
        v_prime[j] = v_star[j] / (13.0 * l_star[j]) + kWhiteV;
    }
    for (int j = 0; j < m; ++j) {
        x[j] = 9.0 * u_prime[j] * y[j] / (4.0 * v_prime[j]);
        z[j] = (12.0 - 3.0 * u_prime[j] - 20.0 * v_prime[j]) * y[j] / (4.0 * v_prime[j]);
    }
    unsigned char* const planes[3] = {R, G, B};
    for (int k = 0; k < 3; ++k) {
        // The channel's values as ints first and then as bytes: each loop in the widest
        // vectors its own types allow.
        int value[kChunk];
        for (int j = 0; j < m; ++j) {
            const double channel =
                (kXyzToRgb[k][0] * x[j] + kXyzToRgb[k][1] * y[j] + kXyzToRgb[k][2] * z[j]) * 255.0;
            // ClampChannel as a selection.
            const double clamped = channel > 0.0 ? (channel < 255.0 ? channel : 255.0) : 0.0;
            value[j] = l_star[j] < 0.1 ? 0 : static_cast<int>(clamped);
        }
        unsigned char* plane = planes[k];
        for (int j = 0; j < m; ++j) {
            plane[j] = tessel::ToElement<unsigned char>(value[j]);
        }
    }
}

/// LuvToBytes::ConvertRun with the luminances it keeps at hand. Also built for AVX2, picked
/// at load time where the processor has it: twice the divisions at once, each the same
/// correctly rounded operation, so the bytes are the same either way. (A function of this
/// file alone: the builds of a member function are one definition that link-time optimisation
/// may resolve to either.)
__attribute__((target_clones("avx2", "default"))) void
ConvertLuvRun(const double* luminance, const int* luv, int n, unsigned char* R, unsigned char* G,
              unsigned char* B)
{
    int lightness[kChunk];
    double l_star[kChunk];
    double u_star[kChunk];
    double v_star[kChunk];
    for (int start = 0; start < n; start += kChunk) {
        const int m = n - start < kChunk ? n - start : kChunk;
        const int* c = luv + 3 * static_cast<std::ptrdiff_t>(start);
        for (int j = 0; j < m; ++j) {
            lightness[j] = c[3 * j];
            l_star[j] = static_cast<double>(c[3 * j]);
            u_star[j] = static_cast<double>(c[3 * j + 1]);
            v_star[j] = static_cast<double>(c[3 * j + 2]);
        }
        ConvertLuvChunk(luminance, lightness, l_star, u_star, v_star, m, R + start, G + start,
                        B + start);
    }
}

/// Whether ToElement<int> of each of the n values is their plain truncation, in integer steps
/// the compiler can take several at a time: below 2^31 in magnitude (NaN above) is magnitude
/// bits below those of 2^31, so each difference is negative and so is the bitwise and of all.
[[gnu::always_inline]] inline bool AllFitInt(const double* values, int n)
{
    constexpr std::uint64_t kMagnitude = 0x7FFFFFFFFFFFFFFFull;
    constexpr std::uint64_t kLimit = 0x41E0000000000000ull;  // 2^31
    std::uint64_t all = ~std::uint64_t(0);
    for (int j = 0; j < n; ++j) {
        all &= (std::bit_cast<std::uint64_t>(values[j]) & kMagnitude) - kLimit;
    }
    return (all >> 63) != 0;
}

/// ConvertLuvRun of real values by component, each first truncated as ToElement<int> truncates
/// it, without a pass of their own into integers. Built for AVX2 as ConvertLuvRun is.
__attribute__((target_clones("avx2", "default"))) void
ConvertRealLuvRun(const double* luminance, const double* l_in, const double* u_in,
                  const double* v_in, int n, unsigned char* R, unsigned char* G, unsigned char* B)
{
    int lightness[kChunk];
    double l_star[kChunk];
    double u_star[kChunk];
    double v_star[kChunk];
    for (int start = 0; start < n; start += kChunk) {
        const int m = n - start < kChunk ? n - start : kChunk;
        const double* l = l_in + start;
        const double* u = u_in + start;
        const double* v = v_in + start;
        if (AllFitInt(l, m) && AllFitInt(u, m) && AllFitInt(v, m)) {
            for (int j = 0; j < m; ++j) {
                lightness[j] = static_cast<int>(l[j]);
                l_star[j] = static_cast<double>(lightness[j]);
                u_star[j] = static_cast<double>(static_cast<int>(u[j]));
                v_star[j] = static_cast<double>(static_cast<int>(v[j]));
            }
        } else {
            for (int j = 0; j < m; ++j) {
                lightness[j] = tessel::ToElement<int>(l[j]);
                l_star[j] = static_cast<double>(lightness[j]);
                u_star[j] = static_cast<double>(tessel::ToElement<int>(u[j]));
                v_star[j] = static_cast<double>(tessel::ToElement<int>(v[j]));
            }
        }
        ConvertLuvChunk(luminance, lightness, l_star, u_star, v_star, m, R + start, G + start,
                        B + start);
    }
}

}  // namespace

namespace tessel {

LuvToBytes::LuvToBytes()
{
    static_assert(kLuminances == kTabulatedLuminances);
    for (int l = 0; l < kLuminances; ++l) {
        m_luminance[l] = LuvLuminance(l);
    }
}

void LuvToBytes::Convert(int l, int u, int v, unsigned char rgb[3]) const
{
    const double luv[3] = {static_cast<double>(l), static_cast<double>(u), static_cast<double>(v)};
    int channels[3];
    LuvToRgbFromY(luv, l >= 0 && l < kLuminances ? m_luminance[l] : LuvLuminance(luv[0]), channels);
    for (int k = 0; k < 3; ++k) {
        rgb[k] = ToElement<unsigned char>(channels[k]);
    }
}

void LuvToBytes::ConvertRun(const int* luv, int n, unsigned char* R, unsigned char* G,
                            unsigned char* B) const
{
    ConvertLuvRun(m_luminance, luv, n, R, G, B);
}

void LuvToBytes::ConvertRun(const double* l, const double* u, const double* v, int n,
                            unsigned char* R, unsigned char* G, unsigned char* B) const
{
    ConvertRealLuvRun(m_luminance, l, u, v, n, R, G, B);
}

}  // namespace tessel

template <class T>
ColorRaster<T>::~ColorRaster()
{
    FreeColorIndex();
}

template <class T>
void ColorRaster<T>::FreeColorIndex()
{
    if (luv_tables != nullptr) {
        delete[] luv_tables->L;
        delete[] luv_tables->u;
        delete[] luv_tables->v;
        delete luv_tables;
    }
    delete[] pixel_color;
    delete[] bucket_first;
    delete[] color_codes;
    delete[] color_count;
    luv_tables = nullptr;
    color_L = nullptr;
    color_u = nullptr;
    color_v = nullptr;
    color_codes = nullptr;
    pixel_color = nullptr;
    bucket_first = nullptr;
    color_count = nullptr;
}

template <class T>
double ColorRaster<T>::LuvDistanceSq(int pixel, double l_star, double u_star, double v_star) const
{
    const double dl = L.data[pixel] - l_star;
    const double du = u.data[pixel] - u_star;
    const double dv = v.data[pixel] - v_star;
    return dl * dl + du * du + dv * dv;
}

template <class T>
void ColorRaster<T>::Clear()
{
    L.Zero();
    u.Zero();
    v.Zero();
    R.Zero();
    G.Zero();
    B.Zero();
}

template <class T>
void ColorRaster<T>::BuildColorIndex(int /*channels*/)
{
    FreeColorIndex();
    num_colors = 0;
    if (pixel_count > 0) {
        // Bucket = code >> 6; within a bucket the low 6 bits of B pick one of 64 colours,
        // so one 64-bit set per bucket records which of them occur.
        std::vector<std::uint64_t> present(kBucketCount, 0);
        for (int p = 0; p < pixel_count; ++p) {
            const int code = ColorCode(R, G, B, p);
            present[code >> 6] |= std::uint64_t{1} << (code & 63);
        }
        bucket_first = NewBlock<std::int32_t>(kBucketCount);
        int k = 0;
        for (int bucket = 0; bucket < kBucketCount; ++bucket) {
            bucket_first[bucket] = present[bucket] != 0 ? k : 0;
            k += std::popcount(present[bucket]);
        }
        num_colors = k;

        color_codes = NewBlock<std::int32_t>(num_colors);
        color_count = NewBlock<std::int32_t>(num_colors);
        for (int bucket = 0; bucket < kBucketCount; ++bucket) {
            std::uint64_t bits = present[bucket];
            int index = bucket_first[bucket];
            while (bits != 0) {
                const int low = std::countr_zero(bits);
                bits &= bits - 1;
                color_codes[index] = bucket * 64 + low;
                color_count[index] = 0;
                ++index;
            }
        }
        for (int p = 0; p < pixel_count; ++p) {
            const int code = ColorCode(R, G, B, p);
            const std::uint64_t below = (std::uint64_t{1} << (code & 63)) - 1;
            ++color_count[bucket_first[code >> 6] + std::popcount(present[code >> 6] & below)];
        }

        luv_tables = new tessel::LuvColorTables;
        luv_tables->L = NewBlock<std::int32_t>(num_colors);
        luv_tables->u = NewBlock<std::int32_t>(num_colors);
        luv_tables->v = NewBlock<std::int32_t>(num_colors);
        color_L = luv_tables->L;
        color_u = luv_tables->u;
        color_v = luv_tables->v;
        // Zeroed so that a pixel RgbToLuv cannot find keeps a defined entry.
        pixel_color = NewBlock<std::int32_t>(pixel_count);
        std::fill(pixel_color, pixel_color + pixel_count, 0);
    }
    tessel::WriteText(tessel::TextStream::Error, ":");
}

template <class T>
void ColorRaster<T>::RgbToLuv(int /*channels*/)
{
    if (num_colors > 0 && bucket_first != nullptr) {
        int table[3][3][256];
        for (int row = 0; row < 3; ++row) {
            for (int channel = 0; channel < 3; ++channel) {
                for (int i = 0; i < 256; ++i) {
                    table[row][channel][i] = kRgbToXyz[row][channel] * i;
                }
            }
        }
        double l_table[256];
        for (int i = 0; i < 256; ++i) {
            l_table[i] = 116.0 * std::pow(i * 0.00392156862745098, kCubeRoot) - 16.0;
        }

        for (int k = 0; k < num_colors; ++k) {
            const int code = color_codes[k];
            const int r = code >> 16;
            const int g = (code >> 8) & 255;
            const int b = code & 255;
            const int x = table[0][0][r] + table[0][1][g] + table[0][2][b];
            const int y = table[1][0][r] + table[1][1][g] + table[1][2][b];
            const int z = table[2][0][r] + table[2][1][g] + table[2][2][b];

            const double y_rel = y * 3.92156862745098e-07;
            double l_star = kLinearFactor * y_rel;
            if (y_rel > kLinearThreshold) {
                l_star = l_table[std::min(255, static_cast<int>(y_rel * 255.0 + 0.5))];
            }
            const int d = x + 15 * y + 3 * z;
            double u_prime = 4.0;
            double v_prime = 0.6;
            if (d != 0) {
                u_prime = 4.0 * x / d;
                v_prime = 9.0 * y / d;
            }
            color_L[k] = static_cast<int>(l_star + 0.5);
            color_u[k] = RoundAway(13.0 * l_star * (u_prime - kWhiteU));
            color_v[k] = RoundAway(13.0 * l_star * (v_prime - kWhiteV));
        }

        int found = 0;
        for (int p = 0; p < pixel_count; ++p) {
            const int code = ColorCode(R, G, B, p);
            const int first = bucket_first[code >> 6];
            const int end = std::min(first + 64, num_colors);
            // A bucket's colours are ascending and distinct: a binary search finds the same
            // entry as a walk through the bucket.
            const std::int32_t* hit =
                std::lower_bound(color_codes + first, color_codes + end, code);
            if (hit != color_codes + end && *hit == code) {
                found = static_cast<int>(hit - color_codes);
                pixel_color[p] = found;
            }
            L.data[p] = color_L[found];
            u.data[p] = color_u[found];
            v.data[p] = color_v[found];
        }
    }
    tessel::WriteText(tessel::TextStream::Error, ":");
}

template <class T>
void ColorRaster<T>::LuvToRgbPixel(const double luv[3], int rgb[3], int channels) const
{
    constexpr int kAll = tessel::kLuvAllChannels;
    if ((channels & kAll) != kAll) {
        for (int k = 0; k < 3; ++k) {
            rgb[k] = tessel::ToElement<int>(luv[k]);
        }
        return;
    }
    LuvToRgbFromY(luv, LuvLuminance(luv[0]), rgb);
}

template <class T>
void ColorRaster<T>::UpdateLuv()
{
    BuildColorIndex(tessel::kLuvAllChannels);
    if (rows > 0 && cols > 0) {
        L.SetDimension(rows, cols);
        u.SetDimension(rows, cols);
        v.SetDimension(rows, cols);
    } else {
        L.Free();
        u.Free();
        v.Free();
    }
    RgbToLuv(tessel::kLuvAllChannels);
}

template <class T>
void ColorRaster<T>::SetPixelLuv(int row, int col, int l_star, int u_star, int v_star)
{
    const double luv[3] = {static_cast<double>(l_star), static_cast<double>(u_star),
                           static_cast<double>(v_star)};
    int rgb[3];
    LuvToRgbPixel(luv, rgb, tessel::kLuvAllChannels);
    R.Data(row, col) = tessel::ToElement<T>(rgb[0]);
    G.Data(row, col) = tessel::ToElement<T>(rgb[1]);
    B.Data(row, col) = tessel::ToElement<T>(rgb[2]);
}

template <class T>
void ColorRaster<T>::LuvToRgb()
{
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            SetPixelLuv(row, col, L.Data(row, col), u.Data(row, col), v.Data(row, col));
        }
    }
}

template <class T>
Matrix<int> ColorRaster<T>::Chromaticity(int which) const
{
    Matrix<int> out(rows, cols);
    const Raster<T>& plane = which == 1 ? R : G;
    for (int p = 0; p < rows * cols; ++p) {
        // The sum is formed in the element's own arithmetic and only then made an integer;
        // the channel itself enters the quotient as it is (fractional on double images).
        const int s = tessel::ToElement<int>(R.data[p] + G.data[p] + B.data[p]);
        if (s == 0) {
            out.data[p] = 255;
        } else {
            const double c = static_cast<double>(plane.data[p]);
            out.data[p] = tessel::ToElement<int>(c / s * 255.0);
        }
    }
    return out;
}

template <class T>
void ColorRaster<T>::LabelMeanCovariance(const Raster<int>& labels, int first_col, int last_col,
                                         int first_row, int last_row, int n, Matrix<double>* means,
                                         Matrix<double>* covariances, Matrix<int>& counts) const
{
    if (means == nullptr) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        means[i].SetDimension(3, 1);
        means[i].Zero();
        if (covariances != nullptr) {
            covariances[i].SetDimension(3, 3);
            covariances[i].Zero();
        }
    }
    counts.SetDimension(n, 1);

    std::vector<int> count(n > 0 ? n : 0, 0);
    for (int r = first_row; r <= last_row; ++r) {
        for (int c = first_col; c <= last_col; ++c) {
            const int a = labels.Data(r, c);
            if (a < 1 || a > n) {
                continue;
            }
            ++count[a - 1];
            means[a - 1].data[0] += L.Data(r, c);
            means[a - 1].data[1] += u.Data(r, c);
            means[a - 1].data[2] += v.Data(r, c);
        }
    }
    for (int i = 0; i < n; ++i) {
        if (count[i] > 0) {
            for (int k = 0; k < 3; ++k) {
                means[i].data[k] /= count[i];
            }
        }
        // Filled whether or not covariances are asked for: the counts are meaningful alone.
        counts.data[i] = count[i];
    }
    if (covariances == nullptr) {
        return;
    }

    for (int r = first_row; r <= last_row; ++r) {
        for (int c = first_col; c <= last_col; ++c) {
            const int a = labels.Data(r, c);
            if (a < 1 || a > n) {
                continue;
            }
            const double* m = means[a - 1].data;
            const double d[3] = {L.Data(r, c) - m[0], u.Data(r, c) - m[1], v.Data(r, c) - m[2]};
            Matrix<double>& cov = covariances[a - 1];
            for (int k = 0; k < 3; ++k) {
                for (int l = 0; l < 3; ++l) {
                    cov.Data(k, l) += d[k] * d[l];
                }
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        if (count[i] > 1) {
            for (int k = 0; k < 9; ++k) {
                covariances[i].data[k] /= count[i] - 1;
            }
        }
        if (covariances[i].Determinant() == 0.0) {
            covariances[i].SetIdentity();
        }
    }
}

template <class T>
void ColorRaster<T>::LabelMeanDirection(const Raster<int>& labels, int first_col, int last_col,
                                        int first_row, int last_row, int n,
                                        Matrix<double>* directions) const
{
    if (directions == nullptr) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        directions[i].SetDimension(3, 1);
        directions[i].Zero();
    }
    std::vector<double> weight(n > 0 ? n : 0, 0.0);
    for (int r = first_row; r <= last_row; ++r) {
        for (int c = first_col; c <= last_col; ++c) {
            const int h = labels.Data(r, c);
            if (h < 0 || h >= n) {
                continue;
            }
            double x[3] = {static_cast<double>(R.Data(r, c)), static_cast<double>(G.Data(r, c)),
                           static_cast<double>(B.Data(r, c))};
            const double m = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
            if (m > 0.0) {
                double* dir = directions[h].data;
                for (int k = 0; k < 3; ++k) {
                    x[k] /= m;
                    dir[k] = (m * x[k] + dir[k] * weight[h]) / (m + weight[h]);
                }
                weight[h] += m;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        double* dir = directions[i].data;
        const double norm = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        if (norm > 0.0) {
            for (int k = 0; k < 3; ++k) {
                dir[k] /= norm;
            }
        }
    }
}

template <class T>
int ColorRaster<T>::Luminance(int pixel) const requires std::same_as<T, unsigned char>
{
    return static_cast<int>(0.299 * R.data[pixel] + 0.587 * G.data[pixel] + 0.114 * B.data[pixel]);
}

template <class T>
void ColorRaster<T>::SetSize(int new_rows, int new_cols)
{
    if (new_rows == rows && new_cols == cols) {
        return;
    }
    rows = new_rows;
    cols = new_cols;
    pixel_count = new_rows * new_cols;
    // SetDimension reads cols 0 as "square"; an image with no columns has no planes.
    for (Raster<T>* plane : {&R, &G, &B}) {
        if (new_rows > 0 && new_cols > 0) {
            plane->SetDimension(new_rows, new_cols);
        } else {
            plane->Free();
        }
    }
}

void CopyColorPlanes(ColorRaster<unsigned char>& dst, const ColorRaster<unsigned char>& src)
{
    dst.rows = src.rows;
    dst.cols = src.cols;
    dst.pixel_count = src.pixel_count;
    // Matrix assignment resizes each plane to the source plane and copies every element.
    dst.R = src.R;
    dst.G = src.G;
    dst.B = src.B;
}

template class ColorRaster<unsigned char>;
template class ColorRaster<int>;
template class ColorRaster<double>;
