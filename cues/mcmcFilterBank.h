#pragma once

#include "numeric/Matrix.h"
#include "numeric/Matrix3D.h"
#include "numeric/mcmcHistogram.h"
#include "numeric/mcmcSparseKernel.h"
#include "numeric/zelt_Raster.h"

#include <cstdint>

/// A few linear filters applied to one image plane, each filter's response summarised as a
/// normalised histogram. Every kernel is also kept rotated by 180 degrees for the incremental
/// response updates of the texture models. Owned by the image features (or a texture learner);
/// owns all its arrays.
class mcmcFilterBank {
public:
    mcmcFilterBank() = default;
    virtual ~mcmcFilterBank();
    mcmcFilterBank(const mcmcFilterBank&) = delete;
    mcmcFilterBank& operator=(const mcmcFilterBank&) = delete;

    /// `input` becomes a copy of the image; n fresh (empty) kernels, flipped kernels and
    /// responses; no fixed ranges. Histograms are not touched.
    virtual void Init(const Matrix<double>& image, int n);
    /// Builds kernel `index` and its flipped twin from the dense kernel, keeping only its
    /// non-zero elements. With both lo and hi given, the filter's histogram range is fixed to
    /// [*lo, *hi] in grey mode. Ignored for an index outside the bank.
    virtual void SetFilter(const Matrix<double>& kernel, int index, const double* lo,
                           const double* hi);
    /// Every response = its kernel convolved with `input` (zero outside), the size of `input`.
    virtual void ComputeResponses();
    /// Rebuilds every histogram from the responses inside a `border`-wide frame.
    virtual void ComputeHistograms(int border, bool color_mode);
    /// Releases the responses; only a later Init makes them available again.
    virtual void FreeResponses();
    /// Rebuilds every histogram from the pixels inside the frame whose label is `label`. A label
    /// with no such pixel gets empty histograms (one bin at 0, all zero) rather than a refused
    /// empty range.
    virtual void RegionHistograms(const Matrix<int>& labels, int label, int border,
                                  bool color_mode);
    /// `input` grows by pad_rows / pad_cols on each side, mirrored at the edges (the edge pixel
    /// repeated). Pads wider than the plane keep folding back and forth inside it.
    virtual void Pad(int pad_rows, int pad_cols);
    /// `input` shrinks to its interior, undoing a Pad with the same arguments; pads that leave
    /// nothing give an empty plane.
    virtual void Crop(int pad_rows, int pad_cols);
    /// Releases the histograms with their ranges and bin widths.
    virtual void FreeHistograms();

    /// Number of histograms (with ranges and bin widths) allocated; it lags num_filters after an
    /// Init with another count until the histograms are computed again.
    int HistogramCount() const { return histogram_count; }

    /// Kernels of up to this many entries are walked entry by entry, larger ones by window.
    static constexpr int kSparseEntries = 14;
    /// Pixel (row, col) of `input` takes `value`; every response it enters changes by its
    /// weight times the change, instead of a refiltering.
    void UpdatePixel(int row, int col, double value);
    /// Calls visit(q_row, q_col, weight) for every response of filter f that pixel (row, col)
    /// enters, with the weight it enters with: kernels of at most kSparseEntries entries entry
    /// by entry, larger ones over the whole kernel window row by row (zero weights included).
    /// Positions outside the image are skipped.
    template <class Visit>
    void ForEachAffectedResponse(int f, int row, int col, Visit&& visit) const;

    Raster<double>* responses = nullptr;
    mcmcSparseKernel* kernels = nullptr;
    /// Entry (value, row, col) of a KR x KC kernel becomes (value, KR-1-row, KC-1-col).
    mcmcSparseKernel* flipped_kernels = nullptr;
    std::int32_t num_filters = 0;
    Raster<double> input;
    mcmcHistogram* histograms = nullptr;
    double* hist_min = nullptr;
    double* hist_max = nullptr;
    double* bin_width = nullptr;
    ColumnVector<double> range_min;
    ColumnVector<double> range_max;
    /// 1.0 where SetFilter was given a fixed range.
    Array2D<double> range_fixed;

private:
    void FreeFilters();
    void AllocateHistograms();
    /// Range and bin width of filter i once hist_min / hist_max hold the observed extremes.
    void ChooseBins(int i, bool color_mode);
    /// Counts the responses of filter i inside the frame (of one label when labels is given).
    void CountResponses(int i, int border, const Matrix<int>* labels, int label);

    std::int32_t histogram_count = 0;
};

template <class Visit>
void mcmcFilterBank::ForEachAffectedResponse(int f, int row, int col, Visit&& visit) const
{
    const mcmcSparseKernel& k = flipped_kernels[f];
    const int kr = k.rows;
    const int kc = k.cols;
    // The response at q takes pixel q - centre + e for kernel entry e, and the flipped entry
    // is (kr - 1, kc - 1) - e.
    const int off_r = kr - 1 - (kr - 1) / 2;
    const int off_c = kc - 1 - (kc - 1) / 2;
    const int rows = input.rows;
    const int cols = input.cols;
    if (k.num_entries <= kSparseEntries) {
        for (int j = 0; j < k.num_entries; ++j) {
            const int qr = row + off_r - k.entry_rows[j];
            const int qc = col + off_c - k.entry_cols[j];
            if (qr >= 0 && qr < rows && qc >= 0 && qc < cols) {
                visit(qr, qc, k.values[j]);
            }
        }
        return;
    }
    for (int fr = kr - 1; fr >= 0; --fr) {
        const int qr = row + off_r - fr;
        if (qr < 0 || qr >= rows) {
            continue;
        }
        for (int fc = kc - 1; fc >= 0; --fc) {
            const int qc = col + off_c - fc;
            if (qc >= 0 && qc < cols) {
                visit(qr, qc, k.Data(fr, fc));
            }
        }
    }
}

namespace tessel {

/// Mirror index of x into 0..n-1 with the edge element repeated (-1 -> 0, n -> n-1), folded
/// again as often as needed for x far outside; n must be positive.
int ReflectIndex(int x, int n);

}  // namespace tessel
