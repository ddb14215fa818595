#include "numeric/ElementCast.h"
#include "numeric/Matrix.h"
#include "platform/Assert.h"

#include <cmath>
#include <type_traits>

// Samples are computed in double and converted into the element type where they are stored;
// sums and the normalising division run in the element type (Matrix arithmetic).

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kRadiansPerDegree = 0.017453292519943295;

/// One-dimensional normal density of standard deviation s at distance d.
double NormalDensity(double d, double s)
{
    return std::exp(-(d * d) / (2.0 * s * s)) / (std::sqrt(kTwoPi) * s);
}

/// Divides the kernel by the sum of its stored elements. An integer kernel whose sum is 0
/// (every sample truncated away, or a wrapped sum) stays unnormalised rather than trapping.
template <class T>
void NormaliseBySum(Matrix<T>& kernel)
{
    if (kernel.rows <= 0 || kernel.cols <= 0) {
        return;
    }
    const T sum = kernel.Sum();
    if constexpr (std::is_integral_v<T>) {
        if (sum == T(0)) {
            return;
        }
    }
    kernel = kernel / sum;
}

}  // namespace

template <class T>
void Matrix<T>::MakeGaussian(int dims, double sigma, int order)
{
    // The sigma is truncated before it is scaled: 1.0 and 1.5 both give side 7.
    const int half = 3 * tessel::ToElement<int>(sigma);
    const int size = 2 * half + 1;
    TESSEL_ASSERT(size > 0);

    if (dims == 1) {
        SetDimension(1, size);
        Zero();
        if (order < 0 || order > 2) {
            return;
        }
        for (int j = 0; j < size; ++j) {
            const double x = j - half;
            const double g = NormalDensity(x, sigma);
            double v = g;
            if (order == 1) {
                v = -x * g / (sigma * sigma);
            } else if (order == 2) {
                v = (x * x / std::pow(sigma, 4.0) - 1.0 / (sigma * sigma)) * g;
            }
            row_ptrs[0][j] = tessel::ToElement<T>(v);
        }
        return;
    }

    SetDimension(size, size);
    Zero();
    if (order != 0 && order != 2) {
        return;
    }
    for (int i = 0; i < size; ++i) {
        const double y = i - half;
        for (int j = 0; j < size; ++j) {
            const double x = j - half;
            const double r2 = x * x + y * y;
            const double e = std::exp(-r2 / (2.0 * sigma * sigma));
            // Order 0 keeps the one-dimensional normaliser; the sum below renormalises.
            const double v = order == 0
                                 ? e / (std::sqrt(kTwoPi) * sigma)
                                 : (r2 - 2.0 * sigma * sigma) * e / (kTwoPi * std::pow(sigma, 6.0));
            row_ptrs[i][j] = tessel::ToElement<T>(v);
        }
    }
    if (order == 0) {
        NormaliseBySum(*this);
    }
}

template <class T>
void Matrix<T>::MakeDoG(double sigma1, double sigma2)
{
    // Only sigma2 sets the side, which is even whenever trunc(sigma2) is odd.
    const int size = 5 * tessel::ToElement<int>(sigma2) + 1;
    TESSEL_ASSERT(size > 0);
    const int centre = (size - 1) / 2;

    SetDimension(size, size);
    for (int i = 0; i < size; ++i) {
        const double y = i - centre;
        for (int j = 0; j < size; ++j) {
            const double x = j - centre;
            const double r = std::sqrt(x * x + y * y);
            const double positive = NormalDensity(r, sigma2);
            const double negative = NormalDensity(r, sigma1);
            if constexpr (std::is_integral_v<T>) {
                // Each density term is converted on its own; their difference wraps in T.
                row_ptrs[i][j] =
                    static_cast<T>(tessel::ToElement<T>(positive) - tessel::ToElement<T>(negative));
            } else {
                row_ptrs[i][j] = tessel::ToElement<T>(positive - negative);
            }
        }
    }
}

template <class T>
void Matrix<T>::MakeGabor(double frequency, double bandwidth, double degrees)
{
    const double f = frequency;
    const double b = bandwidth;
    // The threshold only guards the division; f itself is used unchanged below.
    const int half = tessel::ToElement<int>(std::floor(f > 1e-10 ? 1.5 * b / f : 1.5 * b));
    const int size = 2 * half + 1;

    // A negative half size leaves every intermediate empty, and the kernel with them.
    Matrix<T> envelope_row(1, size);
    for (int k = 0; k < envelope_row.cols; ++k) {
        const double offset = k - half;
        envelope_row.row_ptrs[0][k] = tessel::ToElement<T>(
            (f * f) / (b * b) * std::exp(-(f * f) * (offset * offset) / (2.0 * b * b)));
    }
    Matrix<T> envelope = envelope_row.Transpose() * envelope_row;

    const double phi = degrees * kRadiansPerDegree;
    const double rotation[2][2] = {{std::cos(phi), -std::sin(phi)}, {std::sin(phi), std::cos(phi)}};
    Matrix<T> carrier(size, size);
    for (int i = 0; i < carrier.rows; ++i) {
        for (int j = 0; j < carrier.cols; ++j) {
            // First component of the rotated (row, column) offset.
            const double u = rotation[0][0] * (i - half) + rotation[0][1] * (j - half);
            carrier.row_ptrs[i][j] = tessel::ToElement<T>(std::cos(f * u));
        }
    }

    envelope.ElementMultiply(carrier);
    *this = envelope;
    NormaliseBySum(*this);
}

template <class T>
void Matrix<T>::MakeLoG(double sigma)
{
    const int half = tessel::ToElement<int>(std::floor(sigma * 0.5));
    const int size = 2 * half + 1;
    if (size < 1) {
        // A negative sigma has no window: the kernel is left empty.
        Free();
        return;
    }

    SetDimension(size, size);
    for (int i = 0; i < size; ++i) {
        const double y = i - half;
        for (int j = 0; j < size; ++j) {
            const double x = j - half;
            const double r2 = x * x + y * y;
            row_ptrs[i][j] = tessel::ToElement<T>(
                (r2 - sigma * sigma) * std::exp(-r2 / (2.0 * sigma * sigma)) / (sigma * sigma));
        }
    }

    // Centred on the mean of the stored values (an integer sum wraps first), scaled by 10.
    const T sum = Sum();
    const int count = size * size;
    if constexpr (std::is_same_v<T, Complex>) {
        const double mean_re = sum.re / count;
        const double mean_im = sum.im / count;
        for (int k = 0; k < count; ++k) {
            data[k] = Complex((data[k].re - mean_re) * 10.0, (data[k].im - mean_im) * 10.0);
        }
    } else {
        const double mean = static_cast<double>(sum) / count;
        for (int k = 0; k < count; ++k) {
            data[k] = tessel::ToElement<T>((static_cast<double>(data[k]) - mean) * 10.0);
        }
    }
}

#define TESSEL_INSTANTIATE(T)                                                                      \
    template void Matrix<T>::MakeGaussian(int, double, int);                                       \
    template void Matrix<T>::MakeDoG(double, double);                                              \
    template void Matrix<T>::MakeGabor(double, double, double);                                    \
    template void Matrix<T>::MakeLoG(double);
TESSEL_MATRIX_ELEMENT_TYPES(TESSEL_INSTANTIATE)
#undef TESSEL_INSTANTIATE
