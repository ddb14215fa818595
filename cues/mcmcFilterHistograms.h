#pragma once

#include "numeric/Matrix.h"
#include "numeric/mcmcHistogram.h"
#include "numeric/zelt_Raster.h"

#include <cstdint>
#include <memory>
#include <vector>

/// The soft histograms of one filter's responses: one per pixel over the window around it, and
/// one per cluster. Every histogram covers min_response .. max_response with bin_width. Owned
/// by a texture cluster space, one per filter of the active banks.
///
/// The pixel histograms live in one flat block (rows x cols x bins, plus the masses below and
/// above the range per pixel) rather than a grid of separately allocated histograms: a photo
/// has hundreds of thousands of them.
class mcmcFilterHistograms {
public:
    mcmcFilterHistograms() = default;
    virtual ~mcmcFilterHistograms() = default;
    mcmcFilterHistograms(const mcmcFilterHistograms&) = delete;
    mcmcFilterHistograms& operator=(const mcmcFilterHistograms&) = delete;

    /// Histograms the response in windows of window + 1 pixels a side (parts outside the image
    /// left out), each value spread as 0.15, 0.3, 1.0, 0.3, 0.15 over the bins two below to
    /// two above its own, each pixel's histogram normalised; then every cluster histogram is
    /// the normalised sum of its pixels' histograms. With reuse only the cluster histograms
    /// are rebuilt, from the stored pixel histograms under the new labels. Labels (of the
    /// response's size) must lie in 0 .. k - 1. Returns k.
    virtual int Init(const Raster<double>& response, const Matrix<int>& labels, int k, int window,
                     double bin_width, bool reuse);
    /// L1 distance between the cluster's histogram and the pixel's; 0 without pixel
    /// histograms (after a cache load).
    virtual double PixelDistance(int row, int col, int cluster) const;
    /// out[c] (c < k; out grows to k x 1 when smaller) = the normalised sum of the histograms
    /// of the pixels labelled c. Returns k.
    virtual int ClusterHistograms(Array2D<mcmcHistogram>& out, const Matrix<int>& labels) const;
    /// L1 distance between the histograms of clusters a and b.
    virtual double ClusterPairDistance(int a, int b) const;
    /// Per cluster c the text file "<prefix>_<c>.his": min_response, max_response, bin_width,
    /// then every bin, one "%.8f" value a line. Files that cannot be created are skipped.
    /// Returns k.
    virtual int WriteClusterHistograms(const char* prefix) const;

    /// ClusterHistograms in three parts, for a caller that labels the pixels a row at a time:
    /// Start gives out k empty histograms, AddRows adds the pixels of rows first .. last - 1
    /// (those that have histograms) under their labels, Finish normalises. Start, AddRows over
    /// the rows in order and Finish make exactly what ClusterHistograms makes.
    void StartClusterHistograms(Array2D<mcmcHistogram>& out) const;
    void AddClusterHistogramRows(Array2D<mcmcHistogram>& out, const Matrix<int>& labels, int first,
                                 int last) const;
    void FinishClusterHistograms(Array2D<mcmcHistogram>& out) const;
    /// Every cluster bin moves `rate` of the way to the same bin of `toward` (k x 1); the
    /// masses outside the range stay, nothing is renormalised.
    void BlendClusterHistograms(const Array2D<mcmcHistogram>& toward, double rate);
    /// out[c] = PixelDistance(row, col, c) for every cluster c, summed in the same order.
    void PixelDistances(int row, int col, double* out) const;
    /// PixelDistances(row, col, out + col * k) for the columns 0 .. cols - 1 of the row.
    void RowDistances(int row, int cols, double* out) const;

    bool HasPixelHistograms() const { return m_pixel_bins != nullptr; }
    int BinCount() const { return m_bins; }
    /// BinCount() bins of the pixel's normalised window histogram.
    const double* PixelBins(int row, int col) const
    {
        return m_pixel_bins.get() + PixelIndex(row, col) * m_bins;
    }
    double PixelBelow(int row, int col) const { return m_pixel_below[PixelIndex(row, col)]; }
    double PixelAbove(int row, int col) const { return m_pixel_above[PixelIndex(row, col)]; }
    /// A copy of the pixel's histogram.
    mcmcHistogram PixelHistogram(int row, int col) const;
    /// Frees every histogram and the response copy.
    void Release();

    /// k x 1.
    Array2D<mcmcHistogram> cluster_histograms;
    Raster<double> response;
    double min_response = 1e10;
    double max_response = -1e10;
    std::int32_t window = 0;
    std::int32_t cluster_count = 0;
    double bin_width = 0;

private:
    std::int64_t PixelIndex(int row, int col) const
    {
        return static_cast<std::int64_t>(row) * m_cols + col;
    }
    void FillPixelHistograms();
    /// The bin-major copy of the cluster bins that PixelDistances reads.
    void MirrorClusterBins();

    int m_rows = 0;
    int m_cols = 0;
    int m_bins = 0;
    std::unique_ptr<double[]> m_pixel_bins;
    std::unique_ptr<double[]> m_pixel_below;
    std::unique_ptr<double[]> m_pixel_above;
    /// Bin b of cluster c at b * k + c: one pixel's distances to all clusters run as k
    /// independent sums over the same bins.
    std::vector<double> m_cluster_bins_by_bin;
};
