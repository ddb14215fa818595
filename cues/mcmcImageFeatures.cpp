/*
 * Derives from one image the planes that the filter banks work on, fills the banks and gives
 * access to their responses. Build comes first and makes the planes; BuildColorFilters or
 * BuildGrayFilters then loads kernels and computes responses and histograms. The is_color flag set
 * by Build decides whether the six colour banks or the single grey bank is used. The filter
 * builders also set border, which the later histogram methods reuse. FirstResponse and
 * NextResponse walk the responses of the active banks as one sequence through a shared cursor.
 */
#include "cues/mcmcImageFeatures.h"

#include "cues/mcmcEdgeOp.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

namespace {

// LocateResponse walks this many entries of color_banks, so the two have to agree.
constexpr int kColorBanks = 6;

// The values are given row by row and there must be at least rows * cols of them, as the loop does
// not look at the list's length.
Matrix<double> MakeKernel(int rows, int cols, std::initializer_list<double> values)
{
    Matrix<double> k(rows, cols);
    const double* v = values.begin();
    for (int i = 0; i < rows * cols; ++i) {
        k.data[i] = v[i];
    }
    return k;
}

/// Replaces `dst` by a copy of `src` of its own size.
void AssignPlane(Raster<double>& dst, const Matrix<double>& src)
{
    static_cast<Matrix<double>&>(dst) = src;
}

void ZeroPlane(Raster<double>& plane, int rows, int cols)
{
    plane.SetDimension(rows, cols);
    for (int i = 0; i < plane.rows * plane.cols; ++i) {
        plane.data[i] = 0.0;
    }
}

/// A filter of a bank with its optional fixed response range.
struct BankFilter {
    // Borrowed: the kernel has to stay alive and in place until FillBank has passed it to
    // SetFilter.
    const Matrix<double>* kernel;
    bool fixed;
    double lo;
    double hi;
};

void FillBank(mcmcFilterBank& bank, const Matrix<double>& plane,
              const std::vector<BankFilter>& filters, int border, bool color_mode)
{
    // The order matters: Init empties the kernels, SetFilter fills them, the responses need the
    // kernels and the histograms need the responses.
    bank.Init(plane, static_cast<int>(filters.size()));
    for (int i = 0; i < static_cast<int>(filters.size()); ++i) {
        const BankFilter& f = filters[i];
        // Null bounds leave the range open, so lo and hi are not read for an unfixed filter.
        bank.SetFilter(*f.kernel, i, f.fixed ? &f.lo : nullptr, f.fixed ? &f.hi : nullptr);
    }
    bank.ComputeResponses();
    bank.ComputeHistograms(border, color_mode);
}

std::vector<BankFilter> Unfixed(std::initializer_list<const Matrix<double>*> kernels)
{
    std::vector<BankFilter> filters;
    for (const Matrix<double>* k : kernels) {
        filters.push_back({k, false, 0.0, 0.0});
    }
    return filters;
}

/// Oriented texture kernel at scale s and angle `degrees`: the Gabor kernel of frequency 1 and
/// bandwidth s (a Gaussian envelope of deviation s times a cosine carrier, summing to 1), made
/// zero-mean. Built by the matrix's own Gabor rule so its arithmetic is that rule's, bit for bit.
Matrix<double> OrientedKernel(double s, double degrees)
{
    Matrix<double> g;
    g.MakeGabor(1.0, s, degrees);
    // With the mean removed the weights add up to zero, so an evenly lit area gives no response
    // whatever its brightness.
    return g - g.Mean();
}

/// The nearer of floor(t) and ceil(t), the floor on a tie.
double Nearest(double t)
{
    // 2.3 and 2.5 both give 2, and 2.7 gives 3. A tie goes down for negative values as well, so
    // -0.5 gives -1.
    const double f = std::floor(t);
    const double c = std::ceil(t);
    return t - f <= c - t ? f : c;
}

}  // namespace

double SumPositive(const Matrix<double>& m)
{
    // Together with SumNegative this bounds a filter's response: the highest has full brightness
    // under the positive weights and zero under the others.
    double s = 0.0;
    for (int i = 0; i < m.rows * m.cols; ++i) {
        if (m.data[i] > 0.0) {
            s += m.data[i];
        }
    }
    return s;
}

double SumNegative(const Matrix<double>& m)
{
    double s = 0.0;
    for (int i = 0; i < m.rows * m.cols; ++i) {
        if (m.data[i] < 0.0) {
            s += m.data[i];
        }
    }
    return s;
}

void mcmcImageFeatures::Build(const ColorRaster<unsigned char>& image, bool color)
{
    is_color = color;
    CopyColorPlanes(color_raster, image);
    // Has to come before the loops below, which read the L, u and v planes it brings up to date.
    color_raster.UpdateLuv();
    const int rows = color_raster.rows;
    const int cols = color_raster.cols;

    intensity.SetDimension(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            intensity.Data(r, c) = color_raster.Luminance(r * cols + c);
        }
    }

    // Inverted start values let the first pixel set both ends. An image without pixels leaves them
    // inverted.
    L_min = u_min = v_min = 1e10;
    L_max = u_max = v_max = -1e10;
    L_plane.SetDimension(rows, cols);
    u_plane.SetDimension(rows, cols);
    v_plane.SetDimension(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double L = color_raster.L.Data(r, c);
            const double u = color_raster.u.Data(r, c);
            const double v = color_raster.v.Data(r, c);
            L_plane.Data(r, c) = L;
            u_plane.Data(r, c) = u;
            v_plane.Data(r, c) = v;
            L_min = std::min(L_min, L);
            L_max = std::max(L_max, L);
            u_min = std::min(u_min, u);
            u_max = std::max(u_max, u);
            v_min = std::min(v_min, v);
            v_max = std::max(v_max, v);
        }
    }
    AssignPlane(Lu_plane, L_plane + u_plane);
    AssignPlane(Lv_plane, L_plane + v_plane);
    AssignPlane(uv_plane, u_plane + v_plane);

    // The edge operator runs only on an image with pixels; otherwise the old edge map is freed so
    // that none from an earlier image remains.
    if (rows > 0 && cols > 0) {
        // The colour edge map without the operator's own L*u*v* planes, which none here reads.
        mcmcEdgeOp edges;
        edges.SetImage(color_raster);
        Matrix<double> magnitude;
        Matrix<double> x;
        Matrix<double> y;
        edges.ColorGradient(1.5, x, y, &magnitude);
        AssignPlane(edge_strength, NonMaxSuppress(magnitude, x, y, 0.05, 0));
        for (int i = 0; i < edge_strength.rows * edge_strength.cols; ++i) {
            // Caps strong edges, so the map has an upper limit of 5.
            if (edge_strength.data[i] > 5.0) {
                edge_strength.data[i] = 5.0;
            }
        }
    } else {
        edge_strength.Free();
    }

    // The normal density of sigma 3 over 19 taps, deliberately not renormalised.
    Matrix<double> g(1, 19);
    // With sigma 3 the exponent's divisor 2 * sigma^2 is 18, and the 19 taps run from -9 to 9,
    // three sigmas each way. They add up to about 0.998, so a flat area loses a little brightness
    // in each pass.
    const double norm = 3.0 * std::sqrt(2.0 * std::numbers::pi);
    for (int i = 0; i < 19; ++i) {
        const double x = i - 9;
        g.Data(0, i) = std::exp(-(x * x) / 18.0) / norm;
    }
    const Matrix<double> gt = g.Transpose();
    const auto smooth = [&](const Matrix<double>& plane) {
        // The 2D Gaussian is the product of two 1D ones, so a row pass and a column pass take 19 +
        // 19 products per pixel instead of 361.
        return tessel::ConvolveColumnsInRegisters(tessel::ConvolveRowsInRegisters(plane, g), gt);
    };
    // Three passes in all. Variances add, so away from the borders they act like one Gaussian of
    // sigma 3 * sqrt(3), about 5.2.
    Matrix<double> s = smooth(intensity);
    for (int pass = 1; pass < 3; ++pass) {
        s = smooth(s);
    }
    AssignPlane(smoothed, s);
    // Needs smoothed from the line above. The two planes add up to the intensity again, apart from
    // rounding.
    AssignPlane(detail, intensity - smoothed);
    AssignPlane(gray_plane, intensity);

    ZeroPlane(reconstruction, Rows(), Cols());
    ZeroPlane(last_reconstruction, Rows(), Cols());
}

int mcmcImageFeatures::Rows() const
{
    // The bank's input is preferred because it follows padding: after PadAll with 8 rows, an image
    // of 100 rows reports 116. The colour raster gives the size while the bank is still empty.
    const int bank_rows = is_color ? color_banks[0].input.rows : gray_bank.input.rows;
    return bank_rows > 0 ? bank_rows : color_raster.rows;
}

int mcmcImageFeatures::Cols() const
{
    const int bank_cols = is_color ? color_banks[0].input.cols : gray_bank.input.cols;
    return bank_cols > 0 ? bank_cols : color_raster.cols;
}

void mcmcImageFeatures::BuildColorFilters()
{
    // The single weight 1 passes the plane through unchanged, so this filter's histogram is that
    // of the plane's own values.
    const Matrix<double> d = MakeKernel(1, 1, {1});
    // As in the other kernels below, the weights add up to zero (4 x 1 - 4), so flat areas respond
    // with 0.
    const Matrix<double> l3 = MakeKernel(3, 3, {0, 1, 0, 1, -4, 1, 0, 1, 0});
    // clang-format off
    const Matrix<double> log5 = MakeKernel(5, 5, { 0,  0, -1,  0,  0,
                                                   0, -1, -2, -1,  0,
                                                  -1, -2, 16, -2, -1,
                                                   0, -1, -2, -1,  0,
                                                   0,  0, -1,  0,  0});
    // The same weights as l3 with the neighbours two pixels away, which makes it respond to
    // coarser structure.
    const Matrix<double> lap5 = MakeKernel(5, 5, {0, 0,  1, 0, 0,
                                                  0, 0,  0, 0, 0,
                                                  1, 0, -4, 0, 1,
                                                  0, 0,  0, 0, 0,
                                                  0, 0,  1, 0, 0});
    // clang-format on
    const Matrix<double> py = MakeKernel(3, 3, {1, 1, 1, 0, 0, 0, -1, -1, -1});
    // Right column minus left column, summed over three rows; py does the same for the top and
    // bottom rows.
    const Matrix<double> px = MakeKernel(3, 3, {-1, 0, 1, -1, 0, 1, -1, 0, 1});

    // No frame is left out, so the histograms also count responses at the image edge, where the
    // convolution takes zeros for the pixels outside.
    border = 0;
    if (is_color) {
        // The banks hold 6, 3, 3, 1, 1 and 1 filters, 15 in all. In the joint numbering L takes 0
        // to 5, u 6 to 8, v 9 to 11 and the three sum planes 12 to 14.
        FillBank(color_banks[0], L_plane, Unfixed({&d, &l3, &log5, &lap5, &py, &px}), 0, true);
        FillBank(color_banks[1], u_plane, Unfixed({&d, &l3, &lap5}), 0, true);
        FillBank(color_banks[2], v_plane, Unfixed({&d, &l3, &lap5}), 0, true);
        FillBank(color_banks[3], Lu_plane, Unfixed({&d}), 0, true);
        FillBank(color_banks[4], Lv_plane, Unfixed({&d}), 0, true);
        FillBank(color_banks[5], uv_plane, Unfixed({&d}), 0, true);
    } else {
        FillBank(gray_bank, intensity, Unfixed({&d, &l3, &log5, &lap5, &py, &px}), 0, false);
    }
}

void mcmcImageFeatures::BuildGrayFilters()
{
    // Three weights of 1/6 on each side keep a gradient response within half the plane's value
    // range.
    const double s6 = 1.0 / 6.0;
    const Matrix<double> d = MakeKernel(1, 1, {1});
    const Matrix<double> py6 = MakeKernel(3, 3, {s6, s6, s6, 0, 0, 0, -s6, -s6, -s6});
    const Matrix<double> px6 = MakeKernel(3, 3, {-s6, 0, s6, -s6, 0, s6, -s6, 0, s6});
    const Matrix<double> l8 = MakeKernel(3, 3, {0, 0.125, 0, 0.125, -0.5, 0.125, 0, 0.125, 0});
    // The vector is complete before pointers to its elements are taken; a later push_back could
    // move the kernels and leave those pointers dangling.
    std::vector<Matrix<double>> oriented;
    int largest = 3;
    for (const double scale : {1.5}) {
        for (const double angle : {0.0, 90.0, 45.0, 135.0}) {
            oriented.push_back(OrientedKernel(scale, angle));
            largest = std::max({largest, static_cast<int>(oriented.back().rows),
                                static_cast<int>(oriented.back().cols)});
        }
    }
    // The frame is wider than the reach of the largest kernel, so responses that took zeros from
    // outside the image stay out of the histograms. A 13-wide kernel reaches 6 pixels and gives 7
    // + 1 = 8.
    border = static_cast<int>(std::ceil(largest / 2.0)) + 1;

    if (is_color) {
        std::vector<BankFilter> first = Unfixed({&d, &py6, &px6, &l8});
        for (const Matrix<double>& g : oriented) {
            first.push_back({&g, false, 0.0, 0.0});
        }
        FillBank(color_banks[0], L_plane, first, border, true);
        FillBank(color_banks[1], u_plane, Unfixed({&d, &py6, &px6, &l8}), border, true);
        FillBank(color_banks[2], v_plane, Unfixed({&d}), border, true);
        FillBank(color_banks[3], Lu_plane, Unfixed({&d}), border, true);
        FillBank(color_banks[4], Lv_plane, Unfixed({&d}), border, true);
        FillBank(color_banks[5], uv_plane, Unfixed({&d}), border, true);
    } else {
        // The response range an 8-bit image can reach, widened outward to a multiple of 0.1.
        auto ranged = [](const Matrix<double>& k) {
            // 2550 is 255 times 10: rounding happens in tenths and the factor 0.1 scales back. The
            // weights of l8 add up to 0.5 on each side, so its range is -1275 x 0.1 to 1275 x 0.1,
            // about -127.5 to 127.5.
            return BankFilter{&k, true, std::floor(2550.0 * SumNegative(k)) * 0.1,
                              std::ceil(2550.0 * SumPositive(k)) * 0.1};
        };
        std::vector<BankFilter> filters = {
            {&d, true, 35.0, 255.0}, ranged(py6), ranged(px6), ranged(l8)};
        for (const Matrix<double>& g : oriented) {
            filters.push_back(ranged(g));
        }
        FillBank(gray_bank, intensity, filters, border, false);
    }
}

void mcmcImageFeatures::ComputeHistograms()
{
    // Uses the border left by the last filter builder, so one of them has to run first.
    if (is_color) {
        for (mcmcFilterBank& bank : color_banks) {
            bank.ComputeHistograms(border, is_color);
        }
    } else {
        gray_bank.ComputeHistograms(border, is_color);
    }
}

void mcmcImageFeatures::ComputeRegionHistograms(const Matrix<int>& labels, int label)
{
    // The labels have to match the size of the banks' input, which differs from the original
    // image's while the banks are padded.
    if (is_color) {
        for (mcmcFilterBank& bank : color_banks) {
            bank.RegionHistograms(labels, label, border, is_color);
        }
    } else {
        gray_bank.RegionHistograms(labels, label, border, is_color);
    }
}

void mcmcImageFeatures::AddRegionIntensities(DiscretePdf& pdf, const Matrix<int>& labels, int label)
{
    // Only the area shared by image and labels is visited. The pdf is not cleared, so calls for
    // several regions accumulate.
    const int rows = std::min(color_raster.rows, labels.rows);
    const int cols = std::min(color_raster.cols, labels.cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (labels.Data(r, c) == label) {
                pdf.AddValue(intensity.Data(r, c), 1.0);
            }
        }
    }
}

void mcmcImageFeatures::AddRegionColors(DiscretePdf3D& pdf, const Matrix<int>& labels, int label)
{
    const int rows = std::min(color_raster.rows, labels.rows);
    const int cols = std::min(color_raster.cols, labels.cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (labels.Data(r, c) != label) {
                continue;
            }
            // Cell indices stay doubles until they are known to lie in the grid.
            const double i = Nearest((color_raster.L.Data(r, c) - pdf.x_min) / pdf.dx);
            const double j = Nearest((color_raster.u.Data(r, c) - pdf.y_min) / pdf.dy);
            const double k = Nearest((color_raster.v.Data(r, c) - pdf.z_min) / pdf.dz);
            // Colours outside the grid are skipped, not moved to its edge. Testing before the cast
            // matters, as converting a double beyond int's range is undefined.
            if (i >= 0 && j >= 0 && k >= 0 && i < pdf.grid.ndim1 && j < pdf.grid.ndim2 &&
                k < pdf.grid.ndim3) {
                pdf.grid.At(static_cast<int>(i), static_cast<int>(j), static_cast<int>(k)) += 1.0;
            }
        }
    }
}

void mcmcImageFeatures::SetGrayImage(const Matrix<unsigned char>& image)
{
    // Swaps the image under the existing grey kernels. The responses are refreshed, but the
    // histograms and the other planes from Build still describe the earlier image until they are
    // recomputed.
    intensity.SetDimension(image.rows, image.cols);
    for (int i = 0; i < intensity.rows * intensity.cols; ++i) {
        intensity.data[i] = image.data[i];
    }
    AssignPlane(gray_bank.input, intensity);
    gray_bank.ComputeResponses();
}

void mcmcImageFeatures::PadAll(int pad_rows, int pad_cols)
{
    // Only the inputs grow. The responses keep their old size until ComputeResponsesAll is run.
    if (is_color) {
        for (mcmcFilterBank& bank : color_banks) {
            bank.Pad(pad_rows, pad_cols);
        }
    } else {
        gray_bank.Pad(pad_rows, pad_cols);
    }
}

void mcmcImageFeatures::CropAll(int pad_rows, int pad_cols)
{
    // Takes the same arguments as the PadAll it undoes; the responses again need a separate
    // recomputation.
    if (is_color) {
        for (mcmcFilterBank& bank : color_banks) {
            bank.Crop(pad_rows, pad_cols);
        }
    } else {
        gray_bank.Crop(pad_rows, pad_cols);
    }
}

void mcmcImageFeatures::ComputeResponsesAll()
{
    if (is_color) {
        for (mcmcFilterBank& bank : color_banks) {
            bank.ComputeResponses();
        }
    } else {
        gray_bank.ComputeResponses();
    }
}

int mcmcImageFeatures::FilterCount() const
{
    if (!is_color) {
        return gray_bank.num_filters;
    }
    int n = 0;
    for (const mcmcFilterBank& bank : color_banks) {
        n += bank.num_filters;
    }
    return n;
}

bool mcmcImageFeatures::LocateResponse(int index, mcmcFilterBank*& bank, int& filter)
{
    if (index < 0) {
        return false;
    }
    mcmcFilterBank* const first = is_color ? color_banks : &gray_bank;
    const int count = is_color ? kColorBanks : 1;
    // Banks without filters take no place in the walk.
    for (int b = 0; b < count; ++b) {
        // Each bank passed over takes its filter count off the index. With 6 filters in the first
        // bank, index 7 becomes 1 in the second. When the index is past the last filter, bank and
        // filter are left untouched.
        if (index < first[b].num_filters) {
            bank = &first[b];
            filter = index;
            return true;
        }
        index -= first[b].num_filters;
    }
    return false;
}

Raster<double>* mcmcImageFeatures::FirstResponse(double* bin_width)
{
    // Restarts the walk at index 0. There is one cursor per object, so two walks cannot be
    // interleaved.
    response_cursor = 0;
    mcmcFilterBank* bank = nullptr;
    int filter = 0;
    // The bin width array can be shorter than the filter list after an Init, so the index is
    // checked against HistogramCount before it is read. On a null return *bin_width is not
    // written.
    if (!LocateResponse(0, bank, filter) || bank->responses == nullptr ||
        filter >= bank->HistogramCount()) {
        return nullptr;
    }
    *bin_width = bank->bin_width[filter];
    // Points into the bank's own array, so it does not outlast the bank's next Init or
    // FreeResponses.
    return &bank->responses[filter];
}

Raster<double>* mcmcImageFeatures::NextResponse(double* bin_width)
{
    // The cursor moves before the lookup and also when the result is null. A walk is FirstResponse
    // followed by NextResponse until null, and null can also mean responses or histograms are
    // absent, not just the end.
    ++response_cursor;
    mcmcFilterBank* bank = nullptr;
    int filter = 0;
    if (!LocateResponse(response_cursor, bank, filter) || bank->responses == nullptr ||
        filter >= bank->HistogramCount()) {
        return nullptr;
    }
    *bin_width = bank->bin_width[filter];
    return &bank->responses[filter];
}
