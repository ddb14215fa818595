/*
 * Keeps an image and a set of sparse filters, computes one response plane per filter and
 * summarises the planes as histograms, for the whole image or for one label. Init comes first, as
 * it sizes the arrays; then SetFilter fills the kernels, ComputeResponses the planes, and
 * ComputeHistograms or RegionHistograms the bins. A null array means that its stage is not
 * available, and later stages test for it and return. Pad and Crop change the input alone, so the
 * responses have to be computed again afterwards, while UpdatePixel carries a change of one pixel
 * into the existing responses.
 */
#include "cues/mcmcFilterBank.h"

#include "platform/Storage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

namespace {

/// Arrays of the bank follow the matrices' rule on exhaustion: message and exit.
template <class T>
T* NewArray(int n)
{
    // A negative count is raised to 0 first, since converted to size_t it would become a huge
    // request.
    T* p = tessel::TryNewArray<T>(static_cast<std::size_t>(std::max(n, 0)));
    if (p == nullptr) {
        tessel::MatrixStorageExhausted();
    }
    return p;
}

template <class T>
void DeleteArray(T*& p)
{
    // Resetting the pointer makes a second call harmless and gives the other methods the null they
    // test for.
    delete[] p;
    p = nullptr;
}

/// w lowered to a multiple of 0.1.
double Floor10(double w)
{
    // For example 6.67 becomes 6.6. The widths passed in are at least 1.0, so the result cannot
    // drop to 0.
    return std::floor(10.0 * w) * 0.1;
}

/// Replaces `dst` by a copy of `src` of its own size.
void AssignPlane(Raster<double>& dst, const Matrix<double>& src)
{
    // The cast selects the assignment of the Matrix base, which accepts a plain Matrix as its
    // source.
    static_cast<Matrix<double>&>(dst) = src;
}

/// One bank kernel from the non-zero elements of `kernel` in row-major order; when `flip`, each
/// entry is moved to the position rotated by 180 degrees.
void BuildSparse(mcmcSparseKernel& sparse, const Matrix<double>& kernel, bool flip)
{
    // A fresh kernel each time: the entry arrays of a kernel are never shrunk to none, and an
    // all-zero kernel set over an earlier one must not keep the old entries.
    std::destroy_at(&sparse);
    std::construct_at(&sparse);

    const int kr = kernel.rows;
    const int kc = kernel.cols;
    // The non-zero elements are counted first, because the entries are allocated in one step
    // before they are filled.
    int m = 0;
    for (int r = 0; r < kr; ++r) {
        for (int c = 0; c < kc; ++c) {
            if (kernel.Data(r, c) != 0.0) {
                ++m;
            }
        }
    }
    sparse.SetDimension(kr, kc);
    sparse.AllocateEntries(m);
    int k = 0;
    for (int r = 0; r < kr; ++r) {
        for (int c = 0; c < kc; ++c) {
            if (kernel.Data(r, c) != 0.0) {
                sparse.SetEntry(k++, kernel.Data(r, c), r, c);
            }
        }
    }
    sparse.UpdateDense();
    if (!flip) {
        return;
    }
    for (int j = 0; j < m; ++j) {
        double value = 0;
        int row = 0;
        int col = 0;
        sparse.GetEntry(j, &value, &row, &col);
        // In a 3 x 5 kernel the entry at (0, 1) moves to (2, 3). Entry j keeps its value, so both
        // kernels of a filter list the same values in the same order.
        sparse.SetEntry(j, value, kr - 1 - row, kc - 1 - col);
    }
    sparse.UpdateDense();
}

}  // namespace

namespace tessel {

// Needs n > 0. With n = 4 the period is 8: -1 becomes 7 and then 0, 4 becomes 3, and -5 becomes 3.
// The 64-bit period keeps 2n from overflowing.
int ReflectIndex(int x, int n)
{
    // The mirror with a repeated edge is periodic with period 2n.
    const std::int64_t period = 2 * static_cast<std::int64_t>(n);
    std::int64_t m = x % period;
    if (m < 0) {
        m += period;
    }
    return static_cast<int>(m < n ? m : period - 1 - m);
}

}  // namespace tessel

mcmcFilterBank::~mcmcFilterBank()
{
    FreeFilters();
    FreeHistograms();
}

void mcmcFilterBank::FreeFilters()
{
    DeleteArray(kernels);
    DeleteArray(flipped_kernels);
    DeleteArray(responses);
}

// Also discards the kernels and responses of an earlier setup. Histograms are kept, which is why
// RegionHistograms compares histogram_count with the new filter count.
void mcmcFilterBank::Init(const Matrix<double>& image, int n)
{
    AssignPlane(input, image);
    num_filters = std::max(n, 0);
    FreeFilters();
    kernels = NewArray<mcmcSparseKernel>(num_filters);
    flipped_kernels = NewArray<mcmcSparseKernel>(num_filters);
    responses = NewArray<Raster<double>>(num_filters);
    range_min.SetDimension(num_filters, 1);
    range_max.SetDimension(num_filters, 1);
    if (range_fixed.SetDimension(num_filters, 1) != 0) {
        tessel::MatrixStorageExhausted();
    }
    for (int i = 0; i < num_filters; ++i) {
        // Zero means that no range was given; range_min and range_max are read only when this flag
        // is set.
        range_fixed.Data(i, 0) = 0.0;
    }
}

void mcmcFilterBank::SetFilter(const Matrix<double>& kernel, int index, const double* lo,
                               const double* hi)
{
    if (index < 0 || index >= num_filters || kernels == nullptr || flipped_kernels == nullptr) {
        return;
    }
    BuildSparse(kernels[index], kernel, false);
    BuildSparse(flipped_kernels[index], kernel, true);
    // Both bounds are needed, otherwise the range stays as it was, including one given by an
    // earlier call for this index.
    if (lo != nullptr && hi != nullptr) {
        range_min.Data(index, 0) = *lo;
        range_max.Data(index, 0) = *hi;
        range_fixed.Data(index, 0) = 1.0;
    }
}

void mcmcFilterBank::ComputeResponses()
{
    if (responses == nullptr || kernels == nullptr) {
        return;
    }
    // After FreeResponses the array is null and this method does nothing until Init allocates it
    // again.
    for (int i = 0; i < num_filters; ++i) {
        AssignPlane(responses[i], kernels[i].Convolve(input));
    }
}

void mcmcFilterBank::FreeResponses()
{
    DeleteArray(responses);
}

void mcmcFilterBank::FreeHistograms()
{
    DeleteArray(histograms);
    DeleteArray(hist_min);
    DeleteArray(hist_max);
    DeleteArray(bin_width);
    histogram_count = 0;
}

void mcmcFilterBank::AllocateHistograms()
{
    FreeHistograms();
    histograms = NewArray<mcmcHistogram>(num_filters);
    hist_min = NewArray<double>(num_filters);
    hist_max = NewArray<double>(num_filters);
    bin_width = NewArray<double>(num_filters);
    histogram_count = num_filters;
}

void mcmcFilterBank::ChooseBins(int i, bool color_mode)
{
    if (color_mode) {
        // Outside filter 0, a range of 0 to 100 gives 6.67 and a width of 6.6. For filter 0, a
        // range of 0 to 30 gives 2, which is raised to 5.
        double w = (hist_max[i] - hist_min[i]) / 15.0;
        const double least = i == 0 ? 5.0 : 1.0;
        if (w < least) {
            w = least;
        }
        bin_width[i] = Floor10(w);
    } else {
        // A range given to SetFilter replaces the measured one, in this mode only; histograms of
        // different images then share their limits.
        if (range_fixed.Data(i, 0) != 0.0) {
            hist_min[i] = range_min.Data(i, 0);
            hist_max[i] = range_max.Data(i, 0);
        }
        if (i == 0) {
            bin_width[i] = 6.0;
        } else {
            double w = (hist_max[i] - hist_min[i]) / 30.0;
            if (w < 1.0) {
                w = 1.0;
            }
            bin_width[i] = Floor10(w);
        }
    }
    histograms[i].Set(hist_min[i], hist_max[i], bin_width[i]);
}

void mcmcFilterBank::CountResponses(int i, int border, const Matrix<int>* labels, int label)
{
    const Raster<double>& response = responses[i];
    mcmcHistogram& h = histograms[i];
    int row_end = response.rows - border;
    int col_end = response.cols - border;
    if (labels != nullptr) {
        // Pixels without a label are no pixels of the region.
        row_end = std::min(row_end, static_cast<int>(labels->rows));
        col_end = std::min(col_end, static_cast<int>(labels->cols));
    }
    for (int r = border; r < row_end; ++r) {
        for (int c = border; c < col_end; ++c) {
            if (labels != nullptr && labels->Data(r, c) != label) {
                continue;
            }
            // Kept in double until the range test, so far-off values never overflow an int.
            const double b = std::floor((response.Data(r, c) - h.x_min) / h.d);
            if (b >= 0.0 && b < h.count) {
                h.bins[static_cast<int>(b)] += 1.0;
            } else if (!h.ignore_outside) {
                if (b < 0.0) {
                    h.below += 1.0;
                } else {
                    h.above += 1.0;
                }
            }
        }
    }
    h.Normalize();
}

void mcmcFilterBank::ComputeHistograms(int border, bool color_mode)
{
    // Runs before the test, so that old histograms do not outlive the responses they came from.
    FreeHistograms();
    if (responses == nullptr) {
        return;
    }
    AllocateHistograms();
    for (int i = 0; i < num_filters; ++i) {
        const Raster<double>& response = responses[i];
        const bool empty = response.rows <= 0 || response.cols <= 0;
        // The range covers the whole plane, while the counting leaves out the border.
        // RegionHistograms measures just the pixels it counts.
        hist_min[i] = empty ? 0.0 : response.Min();
        hist_max[i] = empty ? 0.0 : response.Max();
        ChooseBins(i, color_mode);
        CountResponses(i, border, nullptr, 0);
    }
}

void mcmcFilterBank::RegionHistograms(const Matrix<int>& labels, int label, int border,
                                      bool color_mode)
{
    if (responses == nullptr) {
        return;
    }
    if (histogram_count != num_filters || histograms == nullptr) {
        // Arrays of an earlier filter count would be overrun.
        AllocateHistograms();
    }
    for (int i = 0; i < num_filters; ++i) {
        const Raster<double>& response = responses[i];
        // An inverted range, so that the first ordinary value replaces both ends.
        hist_min[i] = 1e10;
        hist_max[i] = -1e10;
        const int row_end = std::min(response.rows - border, static_cast<int>(labels.rows));
        const int col_end = std::min(response.cols - border, static_cast<int>(labels.cols));
        for (int r = border; r < row_end; ++r) {
            for (int c = border; c < col_end; ++c) {
                if (labels.Data(r, c) != label) {
                    continue;
                }
                const double v = response.Data(r, c);
                if (v < hist_min[i]) {
                    hist_min[i] = v;
                }
                if (v > hist_max[i]) {
                    hist_max[i] = v;
                }
            }
        }
        if (hist_min[i] > hist_max[i]) {
            // No pixel of the label: the range would be empty, which a histogram refuses.
            hist_min[i] = 0.0;
            hist_max[i] = 0.0;
        }
        ChooseBins(i, color_mode);
        CountResponses(i, border, &labels, label);
    }
}

void mcmcFilterBank::Pad(int pad_rows, int pad_cols)
{
    const int rows = input.rows;
    const int cols = input.cols;
    const int new_rows = rows + 2 * pad_rows;
    const int new_cols = cols + 2 * pad_cols;
    // Four rows padded by two take their source rows in the order 1, 0, 0, 1, 2, 3, 3, 2. Pads
    // larger than the image also work, because the reflection is periodic.
    Raster<double> padded;
    if (new_rows > 0 && new_cols > 0) {
        padded.SetDimension(new_rows, new_cols);
        for (int r = 0; r < new_rows; ++r) {
            for (int c = 0; c < new_cols; ++c) {
                // An empty plane has nothing to mirror.
                padded.Data(r, c) = rows > 0 && cols > 0
                                        ? input.Data(tessel::ReflectIndex(r - pad_rows, rows),
                                                     tessel::ReflectIndex(c - pad_cols, cols))
                                        : 0.0;
            }
        }
    }
    AssignPlane(input, padded);
}

void mcmcFilterBank::Crop(int pad_rows, int pad_cols)
{
    const int rows = input.rows;
    const int cols = input.cols;
    Raster<double> cropped;
    // When nothing would be left, the input becomes empty. After Pad with the same amounts, the
    // indices lie inside the plane and this returns the earlier image.
    if (rows - 2 * pad_rows > 0 && cols - 2 * pad_cols > 0) {
        cropped.SetDimension(rows - 2 * pad_rows, cols - 2 * pad_cols);
        // Negative pads would read outside; mirror them as Pad does.
        for (int r = 0; r < cropped.rows; ++r) {
            const int sr = tessel::ReflectIndex(r + pad_rows, rows);
            for (int c = 0; c < cropped.cols; ++c) {
                cropped.Data(r, c) = input.Data(sr, tessel::ReflectIndex(c + pad_cols, cols));
            }
        }
    }
    AssignPlane(input, cropped);
}

void mcmcFilterBank::UpdatePixel(int row, int col, double value)
{
    if (row < 0 || row >= input.rows || col < 0 || col >= input.cols) {
        return;
    }
    // The old value has to be read before the store at the end. A response is linear in the input,
    // so it moves by w times (new - old): going from 10 to 13 with w = 0.5 makes change -3 and
    // raises the response by 1.5. Histograms are not updated.
    const double change = input.Data(row, col) - value;
    if (responses != nullptr && flipped_kernels != nullptr) {
        for (int f = 0; f < num_filters; ++f) {
            Raster<double>& response = responses[f];
            if (response.rows != input.rows || response.cols != input.cols) {
                continue;  // responses of another image size are not this image's
            }
            ForEachAffectedResponse(f, row, col, [&](int qr, int qc, double w) {
                response.Data(qr, qc) = response.Data(qr, qc) - w * change;
            });
        }
    }
    input.Data(row, col) = value;
}
