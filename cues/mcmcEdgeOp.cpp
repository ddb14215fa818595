/*
 * Computes a colour image's gradient, thins it to edge strength and finds junctions, corners from
 * which several edge branches leave. SetImage must run first, since it fills the planes the
 * gradient reads. ColorGradient filters each plane with pairs of one-dimensional passes, sums the
 * products of the channel gradients and has ColorGradientAt reduce them to one vector per pixel.
 * DetectColorEdges sends the result through NonMaxSuppress. FindJunctions takes the gradient
 * components from that run and gives them to DetectJunctions with the caller's corner and edge
 * maps; there an orientation histogram and CountPeaks decide which corners become junctions.
 */
#include "cues/mcmcEdgeOp.h"

#include "platform/Assert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <emmintrin.h>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A NaN compares false both ways and so gives 0, like zero itself.
int Sign(double v)
{
    return (v > 0) - (v < 0);
}

/// Columns a convolution pass fills at once: their sixteen running sums stay in registers
/// over all the taps, where the matrix's tap-by-tap passes store and reload every sum per tap.
constexpr int kLanes = 16;
constexpr int kLanePairs = kLanes / 2;

/// One tap twice: the operand that multiplies two lanes.
struct alignas(16) TapPair {
    double value[2];
};

/// The taps of a kernel's first row (or first column), in order.
std::vector<TapPair> PairedTaps(const Matrix<double>& kernel, bool along_row)
{
    // Only row 0 or column 0 of the kernel is read; further rows or columns have no effect.
    const int count = along_row ? kernel.cols : kernel.rows;
    std::vector<TapPair> paired(static_cast<std::size_t>(count));
    for (int l = 0; l < count; ++l) {
        const double t = along_row ? kernel.row_ptrs[0][l] : kernel.row_ptrs[l][0];
        paired[l] = TapPair{{t, t}};
    }
    return paired;
}

/// out[j] = the sum over taps l = first .. last, in that order from +0, of row(l)[j] * tap l,
/// for the sixteen lanes j, two at a time: the same products and sums as one lane at a time.
template <class Row>
inline void SumLanes(Row row, const TapPair* tap, int first, int last, double* out)
{
    __m128d sum[kLanePairs];
    for (__m128d& s : sum) {
        s = _mm_setzero_pd();
    }
    for (int l = first; l <= last; ++l) {
        const double* source = row(l);
        // The aligned load relies on the alignas(16) of TapPair. Source and output pointers may
        // start at any column, so they need the unaligned forms.
        const __m128d t = _mm_load_pd(tap[l].value);
        for (int j = 0; j < kLanePairs; ++j) {
            sum[j] = _mm_add_pd(sum[j], _mm_mul_pd(_mm_loadu_pd(source + 2 * j), t));
        }
    }
    for (int j = 0; j < kLanePairs; ++j) {
        _mm_storeu_pd(out + 2 * j, sum[j]);
    }
}

/// m sized as Matrix(rows, cols) makes it: empty unless both sides are positive.
void SizeAsMade(Matrix<double>& m, int rows, int cols)
{
    if (rows > 0 && cols > 0) {
        m.SetDimension(rows, cols);
    } else {
        m.Free();
    }
}

}  // namespace

namespace tessel {

// The vector (gxy, lambda - gxx) solves the eigenvector equation for the larger eigenvalue lambda,
// and theta is its angle. One channel with gradient (1, 2) has gxx = 1, gyy = 4, gxy = 2: trace 5,
// discriminant 25, lambda 5, theta = atan2(4, 2), and the result is (1, 2) with magnitude sqrt(5).
// The gradient (-1, -2) has the same tensor and gives the same answer, so the sign of the original
// direction is lost.
void ColorGradientAt(double gxx, double gyy, double gxy, double& magnitude, double& x, double& y)
{
    const double trace = gxx + gyy;
    double discriminant = trace * trace - 4.0 * (gxx * gyy - gxy * gxy);
    if (discriminant < 0.0) {
        discriminant = 0.0;
    }
    const double lambda = (trace + std::sqrt(discriminant)) / 2.0;
    magnitude = std::sqrt(std::fabs(lambda));
    if (gxx != gyy) {
        // Apart from rounding, lambda is at least gxx, so theta lies in 0..pi and y does not go
        // negative.
        const double theta = std::atan2(lambda - gxx, gxy);
        x = magnitude * std::cos(theta);
        y = magnitude * std::sin(theta);
    } else {
        x = magnitude;
        y = 0.0;
    }
}

// Sources outside the row are read as zeros from a padded copy: with finite taps they change
// no sum, since a running sum from +0 is never -0 and x + (+-0) is x.
Matrix<double> ConvolveRowsInRegisters(const Matrix<double>& plane, const Matrix<double>& kernel)
{
    const int rows = plane.rows;
    const int cols = plane.cols;
    const int taps = kernel.cols;
    const int half = (taps - 1) / 2;
    Matrix<double> result(rows, cols);
    if (rows <= 0 || cols <= 0) {
        return result;
    }
    if (kernel.rows <= 0 || taps <= 0) {
        // A kernel without taps leaves every sum empty: the result keeps the plane's size and is
        // all zeros.
        result.Zero();
        return result;
    }
    const double* tap = kernel.row_ptrs[0];
    // The padding's zeros times an infinite or NaN tap give NaN where the matrix's pass
    // skips the term: such a kernel takes that pass.
    if (!std::all_of(tap, tap + taps, [](double t) { return std::isfinite(t); })) {
        return plane.ConvolveRows(kernel);
    }
    const std::vector<TapPair> paired = PairedTaps(kernel, true);
    // Output column c takes tap l from source column c + half - l: padded c + taps - 1 - l.
    const int lead = taps - 1 - half;
    // There are lead zeros in front and half behind, so column 0 with the last tap reads index 0
    // and the last column with tap 0 reads the final element. Five taps on 40 columns give lead 2
    // and 44 elements; four taps give half 1 and lead 2.
    std::vector<double> padded(static_cast<std::size_t>(cols) + static_cast<std::size_t>(taps - 1),
                               0.0);
    for (int r = 0; r < rows; ++r) {
        // The copy overwrites just the middle cols elements, so the zeros written once on both
        // sides serve every row.
        std::copy(plane.row_ptrs[r], plane.row_ptrs[r] + cols, padded.begin() + lead);
        const double* last = padded.data() + (taps - 1);
        double* out = result.row_ptrs[r];
        int c = 0;
        // Blocks run while sixteen columns still fit: 40 columns give blocks at 0 and 16.
        for (; c + kLanes <= cols; c += kLanes) {
            SumLanes([&](int l) { return last + c - l; }, paired.data(), 0, taps - 1, out + c);
        }
        // The leftover columns (32 to 39 of 40) add their taps in the same order as SumLanes, so a
        // value does not depend on which loop produced it.
        for (; c < cols; ++c) {
            double sum = 0.0;
            for (int l = 0; l < taps; ++l) {
                sum += last[c - l] * tap[l];
            }
            out[c] = sum;
        }
    }
    return result;
}

// Each output row is built as a weighted sum of whole source rows, which keeps the reads running
// along rows. Source rows outside the plane are left out by the tap range instead of being read as
// zeros, so a non-finite tap needs no special path here.
Matrix<double> ConvolveColumnsInRegisters(const Matrix<double>& plane, const Matrix<double>& kernel)
{
    const int rows = plane.rows;
    const int cols = plane.cols;
    const int taps = kernel.rows;
    const int half = (taps - 1) / 2;
    Matrix<double> result(rows, cols);
    if (rows <= 0 || cols <= 0) {
        return result;
    }
    if (taps <= 0 || kernel.cols <= 0) {
        result.Zero();
        return result;
    }
    const std::vector<TapPair> paired = PairedTaps(kernel, false);
    std::vector<const double*> sources(static_cast<std::size_t>(taps));
    for (int r = 0; r < rows; ++r) {
        // Tap l reads source row r + half - l.
        const int l_begin = std::max(0, r + half - (rows - 1));
        // The range keeps r + half - l within 0..rows - 1 and always contains tap half, which
        // reads row r itself. With 10 rows and 5 taps, row 0 uses taps 0..2 on rows 2, 1, 0, and
        // row 9 uses taps 2..4 on rows 9, 8, 7.
        const int l_end = std::min(taps - 1, r + half);
        for (int l = l_begin; l <= l_end; ++l) {
            // Entries outside l_begin..l_end are null or left from an earlier row; nothing below
            // reads them.
            sources[l] = plane.row_ptrs[r + half - l];
        }
        double* out = result.row_ptrs[r];
        int c = 0;
        for (; c + kLanes <= cols; c += kLanes) {
            SumLanes([&](int l) { return sources[l] + c; }, paired.data(), l_begin, l_end, out + c);
        }
        for (; c < cols; ++c) {
            double sum = 0.0;
            for (int l = l_begin; l <= l_end; ++l) {
                sum += sources[l][c] * kernel.row_ptrs[l][0];
            }
            out[c] = sum;
        }
    }
    return result;
}

}  // namespace tessel

void mcmcJunction::Set(int num, int row, int col, const Matrix<double>& angles)
{
    TESSEL_ASSERT(num >= 0);
    this->num = num;
    this->row = row;
    this->col = col;
    // The storage is resized just when the shape differs, so a junction set again with as many
    // branches reuses it. The source needs at least num elements and may have more:
    // DetectJunctions passes a five-element scratch matrix.
    if (this->angles.rows != num || this->angles.cols != 1) {
        this->angles.SetDimension(num, 1);
    }
    for (int i = 0; i < num; ++i) {
        this->angles.data[i] = angles.data[i];
    }
}

mcmcJunctionList::~mcmcJunctionList()
{
    // Inside a destructor virtual dispatch stops at this class, so this Clear runs even if a
    // derived class overrides it.
    Clear();
    mark_map.Free();
}

void mcmcJunctionList::Clear()
{
    // The mark map and the cursor are left alone. With count at 0, GetItem returns nullptr for
    // every index, so a walk over the list ends at once.
    delete[] junctions;
    junctions = nullptr;
    count = 0;
}

void mcmcJunctionList::Allocate(int num)
{
    Clear();
    TESSEL_ASSERT(num >= 0);
    junctions = new mcmcJunction[num];
    count = num;
}

mcmcJunction* mcmcJunctionList::GetItem(int i)
{
    if (i < 0 || i >= count) {
        return nullptr;
    }
    return &junctions[i];
}

mcmcJunction* mcmcJunctionList::First()
{
    // A walk starts here and calls Next until it returns nullptr. Its position is kept in the
    // list, so two walks over one list at the same time disturb each other.
    cursor = 0;
    return GetItem(0);
}

mcmcJunction* mcmcJunctionList::Next()
{
    ++cursor;
    return GetItem(cursor);
}

void mcmcJunctionList::MarkJunctions()
{
    if (mark_map.data != nullptr) {
        mark_map.Zero();
    }
    for (int i = 0; i < count; ++i) {
        const int r = junctions[i].row;
        const int c = junctions[i].col;
        // A junction outside the map (or a map never sized) has no pixel to mark.
        if (r >= 0 && r < mark_map.rows && c >= 0 && c < mark_map.cols) {
            mark_map.Data(r, c) = 1;
        }
    }
}

// Bytes are widened to double without scaling, so 255 becomes 255.0. UpdateLuv is not called here;
// DetectColorEdges calls it.
void mcmcEdgeOp::SetImage(const ColorRaster<unsigned char>& image)
{
    rows = image.rows;
    cols = image.cols;
    pixel_count = image.pixel_count;
    num_colors = 3;
    Raster<double>* planes[3] = {&R, &G, &B};
    const Raster<unsigned char>* sources[3] = {&image.R, &image.G, &image.B};
    for (int p = 0; p < 3; ++p) {
        if (rows > 0 && cols > 0) {
            planes[p]->SetDimension(rows, cols);
        } else {
            planes[p]->Free();
        }
        for (int k = 0; k < rows * cols; ++k) {
            planes[p]->data[k] = sources[p]->data[k];
        }
    }
}

Raster<double> mcmcEdgeOp::DetectColorEdges(double sigma, double threshold, Matrix<double>* x_out,
                                            Matrix<double>* y_out, unsigned char mode)
{
    Matrix<double> magnitude;
    Matrix<double> x;
    Matrix<double> y;
    ColorGradient(sigma, x, y, &magnitude);
    UpdateLuv();
    // The copies hold the gradient of every pixel, before thinning; DetectJunctions needs it that
    // way for its histograms.
    if (x_out != nullptr) {
        *x_out = x;
    }
    if (y_out != nullptr) {
        *y_out = y;
    }
    return NonMaxSuppress(magnitude, x, y, threshold, mode);
}

void mcmcEdgeOp::ColorGradient(double sigma, Matrix<double>& x, Matrix<double>& y,
                               Matrix<double>* magnitude) const
{
    // The matrix's own one-row kernels: the same side, samples and rounding as every other
    // Gaussian of the system (and the same "size > 0" check).
    Matrix<double> gauss;
    Matrix<double> deriv;
    gauss.MakeGaussian(1, sigma, 0);
    deriv.MakeGaussian(1, sigma, 1);

    // The column pass takes its taps from the kernel's first column, so the one-row kernels have
    // to be transposed for it.
    const Matrix<double> gauss_t = gauss.Transpose();
    const Matrix<double> deriv_t = deriv.Transpose();
    // The two-dimensional Gaussian derivative is separable: differentiate along one axis, smooth
    // along the other. For n taps that costs 2n products per pixel instead of n * n.
    const auto across = [&](const Raster<double>& plane) {
        return tessel::ConvolveColumnsInRegisters(tessel::ConvolveRowsInRegisters(plane, deriv),
                                                  gauss_t);
    };
    const auto down = [&](const Raster<double>& plane) {
        return tessel::ConvolveColumnsInRegisters(tessel::ConvolveRowsInRegisters(plane, gauss),
                                                  deriv_t);
    };
    // Built in place: each plane is a megabyte or more, and copies of them showed.
    const Matrix<double> gx[3] = {across(R), across(G), across(B)};
    const Matrix<double> gy[3] = {down(R), down(G), down(B)};

    SizeAsMade(x, rows, cols);
    SizeAsMade(y, rows, cols);
    // Takes the magnitude when the caller wants none, so ColorGradientAt always has somewhere to
    // write.
    double ignored = 0.0;
    if (magnitude != nullptr) {
        SizeAsMade(*magnitude, rows, cols);
    }
    for (int k = 0; k < rows * cols; ++k) {
        double gxx = 0.0;
        double gyy = 0.0;
        double gxy = 0.0;
        // Products are summed over the channels, not the gradients themselves, so opposite changes
        // cannot cancel: +10 in red and -10 in green give gxx = 200, where the plain sum would be
        // 0.
        for (int p = 0; p < 3; ++p) {
            const double a = gx[p].data[k];
            const double b = gy[p].data[k];
            gxx += a * a;
            gyy += b * b;
            gxy += a * b;
        }
        double& m = magnitude != nullptr ? magnitude->data[k] : ignored;
        tessel::ColorGradientAt(gxx, gyy, gxy, m, x.data[k], y.data[k]);
    }
}

Raster<double> NonMaxSuppress(const Matrix<double>& magnitude, const Matrix<double>& x,
                              const Matrix<double>& y, double threshold, unsigned char mode)
{
    Raster<double> result;
    const int rows = magnitude.rows;
    const int cols = magnitude.cols;
    if (rows <= 0 || cols <= 0) {
        return result;
    }
    result.SetDimension(rows, cols);
    result.Zero();
    const double low = magnitude.Min();
    const double high = magnitude.Max();
    // The limit follows the map's own range: minimum 0, maximum 50 and threshold 0.2 give 10. On a
    // flat map it equals the single value, and as the test below is strict, nothing survives.
    const double limit = low + (high - low) * threshold;
    const auto m = [&](int r, int c) { return magnitude.Data(r, c); };

    for (int row = 2; row <= rows - 3; ++row) {
        for (int col = 2; col <= cols - 3; ++col) {
            const double here = m(row, col);
            const double gx = x.Data(row, col);
            const double gy = y.Data(row, col);
            bool maximum = false;
            if (mode != 0) {
                if (std::fabs(gx) <= 1e-10 && std::fabs(gy) <= 1e-10) {
                    continue;
                }
                // A peak along either axis is enough. The comparisons are strict, so two equal
                // neighbours suppress each other along their axis.
                maximum = (here > m(row - 1, col) && here > m(row + 1, col)) ||
                          (here > m(row, col - 1) && here > m(row, col + 1));
            } else {
                const int sx = Sign(gx);
                const int sy = Sign(gy);
                const double ax = std::fabs(gx);
                const double ay = std::fabs(gy);
                if (ax == 0.0 && ay == 0.0) {
                    continue;  // no direction to interpolate along (0/0)
                }
                double f1;
                double f2;
                // Dividing the smaller component by the larger keeps r within 0..1, so f1 and f2
                // are weighted means of two neighbours each.
                if (ay > ax) {
                    const double r = ax / ay;
                    const double d1 = sx == sy ? m(row - 1, col - 1) : m(row + 1, col - 1);
                    const double d2 = sx == sy ? m(row + 1, col + 1) : m(row - 1, col + 1);
                    f1 = r * m(row, col - 1) + (1.0 - r) * d1;
                    f2 = r * m(row, col + 1) + (1.0 - r) * d2;
                } else {
                    const double r = ay / ax;
                    const double e1 = sx == sy ? m(row + 1, col + 1) : m(row + 1, col - 1);
                    const double e2 = sx == sy ? m(row - 1, col - 1) : m(row - 1, col + 1);
                    f1 = r * m(row + 1, col) + (1.0 - r) * e1;
                    f2 = r * m(row - 1, col) + (1.0 - r) * e2;
                }
                maximum = here > f1 && here > f2;
            }
            if (maximum && here > limit) {
                result.Data(row, col) = here;
            }
        }
    }
    return result;
}

int CountPeaks(const double histogram[12], int peaks[12])
{
    bool used[12] = {};
    int used_count = 0;
    int num = 0;
    // Each round retires every weak bin it meets and the highest of the rest, so the loop ends
    // after at most twelve rounds. Among equal bins the lowest index wins, because the comparison
    // is strict.
    while (used_count < 12) {
        int best = -1;
        for (int i = 0; i < 12; ++i) {
            if (used[i]) {
                continue;
            }
            if (histogram[i] < 2.5) {
                used[i] = true;
                ++used_count;
            } else if (best < 0 || histogram[i] > histogram[best]) {
                best = i;
            }
        }
        if (best < 0) {
            break;
        }
        // The bin is retired even if it is then rejected, and a rejected bin blocks no others.
        // With bins 3, 4, 5 at 6, 5, 4 and the rest at 0, bin 3 is taken, 4 is rejected as its
        // neighbour, and 5 is taken, being two away from 3.
        used[best] = true;
        ++used_count;
        bool separated = true;
        for (int p = 0; p < num; ++p) {
            const int d = std::abs(best - peaks[p]);
            // The histogram is circular: a distance of 11 occurs just between bins 0 and 11, which
            // are neighbours.
            if (d < 2 || d == 11) {
                separated = false;
                break;
            }
        }
        if (separated) {
            peaks[num++] = best;
        }
    }
    return num;
}

namespace {

/// Orientation histogram of the edge pixels in the 9 x 9 window around (r, c): the angle of
/// the gradient folded by the side of the centre the pixel lies on, so that branches leaving
/// in opposite directions fall into different bins.
void OrientationHistogram(const Matrix<double>& x, const Matrix<double>& y,
                          const Raster<unsigned char>& edges, int r, int c, double histogram[12])
{
    for (int i = 0; i < 12; ++i) {
        histogram[i] = 0.0;
    }
    for (int k = r - 4; k <= r + 4; ++k) {
        for (int m = c - 4; m <= c + 4; ++m) {
            if (edges.Data(k, m) != 1) {
                continue;
            }
            double a = std::atan2(y.Data(k, m), x.Data(k, m));
            // Opposite gradient directions describe the same edge line, so the angle is folded
            // into 0..pi.
            if (a < 0) {
                a += kPi;
            }
            const double side = std::atan2(static_cast<double>(k - r), static_cast<double>(m - c));
            // Rows below the centre keep the angle a, rows above it get 2 pi - a. A gradient angle
            // of pi / 2 lands in bin 3 below the centre and in bin 9 above it.
            double o = a * Sign(side);
            if (o < 0) {
                o += 2.0 * kPi;
            }
            // The factor is 12 / (2 pi), so bin i is centred on i * 30 degrees.
            const double t = o * 1.9098593171027443;
            const double lo = std::floor(t);
            const double hi = std::ceil(t);
            const int nearest = static_cast<int>(hi - t < t - lo ? hi : lo);
            // An angle just under 2 pi rounds to 12, which wraps to bin 0.
            const int bin = nearest % 12;
            // Half votes for both neighbours soften the bin borders. Two pixels in a bin and one
            // in the next give it 2.5, which is just enough for CountPeaks. Adding 11 steps back
            // one bin without a negative index.
            histogram[bin] += 1.0;
            histogram[(bin + 1) % 12] += 0.5;
            histogram[(bin + 11) % 12] += 0.5;
        }
    }
}

}  // namespace

void mcmcEdgeOp::DetectJunctions(const Matrix<double>& x, const Matrix<double>& y,
                                 const Raster<unsigned char>& corners,
                                 const Raster<unsigned char>& edges, mcmcJunctionList& list)
{
    const int rows_x = x.rows;
    const int cols_x = x.cols;
    double histogram[12];
    int peaks[12];
    Matrix<double> angles(5, 1);

    // Counted first so the list is allocated once, then filled by the same scan.
    int found = 0;
    // Both passes must apply the same tests: the second writes one junction for each one counted,
    // and an extra one would run past the array.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            list.Allocate(found);
            if (rows_x > 0 && cols_x > 0) {
                list.mark_map.SetDimension(rows_x, cols_x);
            } else {
                list.mark_map.Free();
            }
            list.mark_map.Zero();
        }
        int next = 0;
        // The margin of four keeps the 9 x 9 window inside x. The corner and edge maps are read at
        // the same indices, so they must be at least as large as x.
        for (int r = 4; r <= rows_x - 5; ++r) {
            for (int c = 4; c <= cols_x - 5; ++c) {
                if (corners.Data(r, c) != 1) {
                    continue;
                }
                OrientationHistogram(x, y, edges, r, c, histogram);
                const int num = CountPeaks(histogram, peaks);
                // The upper bound also protects angles, which has room for five values.
                if (num < 2 || num > 5) {
                    continue;
                }
                if (pass == 0) {
                    ++found;
                    continue;
                }
                for (int p = 0; p < num; ++p) {
                    // Turns a bin index back into its centre angle, 30 degrees per bin: bin 3
                    // gives about 1.571. CountPeaks takes the highest bins first, so the strongest
                    // branch comes first.
                    angles.data[p] = peaks[p] * 0.5235987755982988;
                }
                list.junctions[next++].Set(num, r, c, angles);
            }
        }
    }
    list.MarkJunctions();
}

void mcmcEdgeOp::FindJunctions(double sigma, const Raster<unsigned char>& corners,
                               const Raster<unsigned char>& edges, mcmcJunctionList& list)
{
    Matrix<double> x;
    Matrix<double> y;
    // Only the gradient components are wanted here; the thinned map is dropped, and the edge
    // pixels come from the caller's map.
    DetectColorEdges(sigma, 0.2, &x, &y, 0);
    DetectJunctions(x, y, corners, edges, list);
}
