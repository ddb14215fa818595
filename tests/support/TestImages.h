#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"

#include <functional>
#include <initializer_list>

namespace tessel::test {

/// A colour given as ints, so fixtures can compute channels freely; stored truncated to bytes.
struct Rgb {
    int r;
    int g;
    int b;
};

/// Sizes `image` to rows x cols and fills its colour planes from `pixel(row, col)`.
inline void FillColorImage(ColorRaster<unsigned char>& image, int rows, int cols,
                           const std::function<Rgb(int, int)>& pixel)
{
    image.SetSize(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const Rgb p = pixel(r, c);
            image.R.Data(r, c) = static_cast<unsigned char>(p.r);
            image.G.Data(r, c) = static_cast<unsigned char>(p.g);
            image.B.Data(r, c) = static_cast<unsigned char>(p.b);
        }
    }
}

/// A rows x cols matrix holding `values` in row-major order.
inline Matrix<double> MakeMatrix(int rows, int cols, std::initializer_list<double> values)
{
    Matrix<double> m(rows, cols);
    int i = 0;
    for (const double v : values) {
        m.data[i++] = v;
    }
    return m;
}

}  // namespace tessel::test
