/*
 * Turns one filter's response image into normalised soft histograms and measures L1 distances
 * between pixels and clusters. Init scans the response for its range, builds the pixel histograms
 * with a sliding window, sums them per label into cluster histograms and then mirrors the cluster
 * bins into a bin-major table. The batch distance methods read that table while PixelDistance
 * reads the cluster histograms themselves, so any change to the cluster bins has to be followed by
 * MirrorClusterBins. Pixel and cluster histograms take their layout from the same min_response,
 * max_response and bin_width, which is what lets bins be compared and added index by index.
 */
#include "cues/mcmcFilterHistograms.h"

#include "platform/Assert.h"
#include "platform/Storage.h"
#include "platform/TextIO.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// A value's mass spread over the bins two below to two above its own.
constexpr int kSpread = 5;
constexpr double kSpreadWeights[3] = {0.15, 0.3, 1.0};
// Which of kSpreadWeights offset o (-2 .. 2) carries.
constexpr int kSpreadKind[kSpread] = {0, 1, 2, 1, 0};

template <class T>
std::unique_ptr<T[]> NewArray(std::int64_t n)
{
    // A negative count is taken as zero, so the cast to an unsigned size cannot turn it into a
    // huge request.
    T* p = tessel::TryNewArray<T>(static_cast<std::size_t>(n > 0 ? n : 0));
    if (p == nullptr) {
        tessel::MatrixStorageExhausted();
    }
    return std::unique_ptr<T[]>(p);
}

/// The histogram's slot for x: its bin, or count for below the range, count + 1 above it.
int Slot(double x, double x_min, double d, int count)
{
    // The bin is compared with the range while still a double, so a far-off x cannot overflow the
    // int cast. With x_min 0, d 2 and 5 bins, 9.9 gives bin 4, 10 gives slot 6 (above) and -0.1
    // gives slot 5 (below).
    const double b = std::floor((x - x_min) / d);
    if (b < 0) {
        return count;
    }
    return b < count ? static_cast<int>(b) : count + 1;
}

/// out[j] (j < W) = the sum over bins b in order of |h[b * k + j] - p[b]|. The W sums run in
/// registers: kept in out, each bin's add would wait on the last one's store.
template <int W>
void SumDistances(const double* p, const double* h, int bins, int k, double* out)
{
    double sum[W] = {};
    // h moves on by k, one full row of clusters, while j covers W neighbouring clusters of that
    // row. The caller picks the first of them by offsetting h.
    for (int b = 0; b < bins; ++b, h += k) {
        const double v = p[b];
        for (int j = 0; j < W; ++j) {
            sum[j] += std::fabs(h[j] - v);
        }
    }
    for (int j = 0; j < W; ++j) {
        out[j] = sum[j];
    }
}

/// SumDistances for two pixels p and q at once: their sums are independent, so each waits
/// on its own last add only.
template <int W>
void SumDistancePairs(const double* p, const double* q, const double* h, int bins, int k,
                      double* out_p, double* out_q)
{
    // The sums run over the bins in the same order as in SumDistances, so a pixel gets the same
    // result whether it is handled in a pair or alone.
    double sum_p[W] = {};
    double sum_q[W] = {};
    for (int b = 0; b < bins; ++b, h += k) {
        const double v = p[b];
        const double w = q[b];
        for (int j = 0; j < W; ++j) {
            sum_p[j] += std::fabs(h[j] - v);
            sum_q[j] += std::fabs(h[j] - w);
        }
    }
    for (int j = 0; j < W; ++j) {
        out_p[j] = sum_p[j];
        out_q[j] = sum_q[j];
    }
}

void WriteText(const std::string& path, const std::string& text)
{
    // Mode "w+" empties a file that already exists, so no old lines remain after a shorter text.
    std::FILE* f = std::fopen(path.c_str(), "w+");
    if (f == nullptr) {
        return;
    }
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

}  // namespace

int mcmcFilterHistograms::Init(const Raster<double>& response_, const Matrix<int>& labels, int k,
                               int window_, double bin_width_, bool reuse)
{
    // These members are set before anything is built because the range scan, FillPixelHistograms
    // and ClusterHistograms all read them instead of taking parameters.
    cluster_count = k;
    window = window_;
    bin_width = bin_width_;
    response = response_;
    const int rows = response.rows;
    const int cols = response.cols;
    const bool has_pixels = rows > 0 && cols > 0;
    TESSEL_ASSERT(!has_pixels || (labels.rows == rows && labels.cols == cols));
    TESSEL_ASSERT(!reuse || !has_pixels ||
                  (m_rows == rows && m_cols == cols && HasPixelHistograms()));

    // The range is rescanned even with reuse. The stored pixel histograms keep their old bin
    // count, so reuse relies on the response range and bin width being those they were built with.
    min_response = 1e10;
    max_response = -1e10;
    for (int i = 0; i < rows * cols; ++i) {
        min_response = std::min(min_response, response.data[i]);
        max_response = std::max(max_response, response.data[i]);
    }
    if (!has_pixels) {
        // Nothing was seen: an empty range rather than an inverted one.
        min_response = max_response = 0;
    }
    cluster_histograms.SetDimension(k, 1);
    for (int c = 0; c < k; ++c) {
        cluster_histograms.Data(c, 0).Set(min_response, max_response, bin_width);
    }
    if (!reuse) {
        // An image with only one zero dimension is stored as 0 x 0, so the row and column loops
        // have nothing to walk.
        m_rows = has_pixels ? rows : 0;
        m_cols = has_pixels ? cols : 0;
        FillPixelHistograms();
    }
    // The mirror copies the finished bins, so it has to come after the clusters are summed and
    // normalised.
    ClusterHistograms(cluster_histograms, labels);
    MirrorClusterBins();
    return k;
}

void mcmcFilterHistograms::FillPixelHistograms()
{
    // The bin count and width are taken from a histogram set up like the cluster ones, so bin b
    // means the same interval in both.
    mcmcHistogram shape;
    shape.Set(min_response, max_response, bin_width);
    m_bins = shape.count;
    const std::int64_t n = static_cast<std::int64_t>(m_rows) * m_cols;
    m_pixel_bins = NewArray<double>(n * m_bins);
    m_pixel_below = NewArray<double>(n);
    m_pixel_above = NewArray<double>(n);
    if (n == 0) {
        return;
    }

    // Every pixel adds the same five weights, so a window's bin is (count of 0.15s) x 0.15 +
    // (count of 0.3s) x 0.3 + (count of 1.0s): integer counts slide along rows and columns
    // exactly, where sliding sums of doubles would drift.
    const int slots = m_bins + 2;
    // Slot s keeps three counters, one per weight, at s * 3 + kind. With 10 bins there are 12
    // slots and 36 counters: the weight 1.0 of bin 4 is counted at 14, and slots 10 and 11 hold
    // what falls below and above the range.
    const int stride = slots * 3;
    // Slots are worked out once per pixel and used again when its row leaves the window, so a
    // removal hits exactly the counters that the addition raised.
    std::vector<std::int32_t> slot_of(static_cast<std::size_t>(n) * kSpread);
    for (std::int64_t p = 0; p < n; ++p) {
        const double v = response.data[p];
        const double spread[kSpread] = {v - 2 * bin_width, v - bin_width, v, v + bin_width,
                                        v + 2 * bin_width};
        // With x_min 0 and both d and bin_width 2, a value of 1 spreads to -3, -1, 1, 3 and 5: the
        // first two go to the slot below the range, the others to bins 0, 1 and 2. Mass near the
        // ends is thus kept, not dropped.
        for (int o = 0; o < kSpread; ++o) {
            slot_of[p * kSpread + o] = Slot(spread[o], shape.x_min, shape.d, m_bins);
        }
    }
    auto add_pixel = [&](std::int32_t* counts, std::int64_t p, int sign) {
        for (int o = 0; o < kSpread; ++o) {
            counts[slot_of[p * kSpread + o] * 3 + kSpreadKind[o]] += sign;
        }
    };

    // The window reaches half pixels to each side, so its side is 2 * half + 1. A window of 4
    // gives half 2 and 5 pixels, and so does a window of 5.
    const int half = window / 2;
    // Per column, the counts of the window's rows; per pixel, those of the window's columns.
    std::vector<std::int32_t> column_counts(static_cast<std::size_t>(m_cols) * stride, 0);
    std::vector<std::int32_t> window_counts(static_cast<std::size_t>(stride));
    auto add_row = [&](int r, int sign) {
        for (int c = 0; c < m_cols; ++c) {
            add_pixel(&column_counts[static_cast<std::size_t>(c) * stride], PixelIndex(r, c), sign);
        }
    };
    auto add_column = [&](int c, int sign) {
        const std::int32_t* counts = &column_counts[static_cast<std::size_t>(c) * stride];
        for (int s = 0; s < stride; ++s) {
            window_counts[s] += sign * counts[s];
        }
    };
    // Seeds the column counts with the window of row 0, whose part above the image does not exist.
    for (int r = 0; r <= std::min(half, m_rows - 1); ++r) {
        add_row(r, 1);
    }
    for (int r = 0; r < m_rows; ++r) {
        if (r > 0) {
            // From the second row on, one row enters and one leaves, each only if it lies in the
            // image. With half 2, moving to row 3 adds row 5 and removes row 0, which leaves rows
            // 1 to 5.
            if (r + half < m_rows) {
                add_row(r + half, 1);
            }
            if (r - half - 1 >= 0) {
                add_row(r - half - 1, -1);
            }
        }
        // The column counts have just changed for this row, so the window is rebuilt from column 0
        // instead of being carried over from the row above.
        std::fill(window_counts.begin(), window_counts.end(), 0);
        for (int c = 0; c <= std::min(half, m_cols - 1); ++c) {
            add_column(c, 1);
        }
        // Each step right adds one column's counters and subtracts another's, so the work per
        // pixel depends on the number of bins and not on the window size.
        for (int c = 0; c < m_cols; ++c) {
            if (c > 0) {
                if (c + half < m_cols) {
                    add_column(c + half, 1);
                }
                if (c - half - 1 >= 0) {
                    add_column(c - half - 1, -1);
                }
            }
            const std::int64_t p = PixelIndex(r, c);
            auto mass = [&](int slot) {
                const std::int32_t* n3 = &window_counts[static_cast<std::size_t>(slot) * 3];
                return n3[0] * kSpreadWeights[0] + n3[1] * kSpreadWeights[1] +
                       n3[2] * kSpreadWeights[2];
            };
            double* bins = m_pixel_bins.get() + p * m_bins;
            // Normalised as mcmcHistogram::Normalize does: bins in order, then the outside.
            double total = 0;
            // A pixel brings a mass of 0.15 + 0.3 + 1.0 + 0.3 + 0.15 = 1.9 and the window contains
            // at least its own centre, so total cannot be zero. A full 5 x 5 window has about
            // 47.5, one cut to 3 x 3 at a corner about 17.1.
            for (int b = 0; b < m_bins; ++b) {
                bins[b] = mass(b);
                total += bins[b];
            }
            const double below = mass(m_bins);
            const double above = mass(m_bins + 1);
            // The outside masses count in the total, so the bins alone add up to less than 1 where
            // values spread past the range.
            total += below + above;
            for (int b = 0; b < m_bins; ++b) {
                bins[b] /= total;
            }
            m_pixel_below[p] = below / total;
            m_pixel_above[p] = above / total;
        }
    }
}

double mcmcFilterHistograms::PixelDistance(int row, int col, int cluster) const
{
    if (!HasPixelHistograms() || m_bins <= 0) {
        return 0;
    }
    const double* p = PixelBins(row, col);
    const double* h = cluster_histograms.Data(cluster, 0).bins;
    double sum = 0;
    // Only the bins inside the range are compared; the masses below and above it do not enter the
    // distance.
    for (int b = 0; b < m_bins; ++b) {
        sum += std::fabs(h[b] - p[b]);
    }
    return sum;
}

void mcmcFilterHistograms::PixelDistances(int row, int col, double* out) const
{
    const int k = cluster_count;
    // Clearing first gives every cluster a distance of 0 when there are no pixel histograms, in
    // line with PixelDistance.
    std::fill(out, out + k, 0.0);
    if (!HasPixelHistograms()) {
        return;
    }
    const double* p = PixelBins(row, col);
    const double* h = m_cluster_bins_by_bin.data();
    int c = 0;
    // Clusters are taken four at a time and the switch handles the one to three left over. With k
    // = 7, clusters 0 to 3 go in one block and 4 to 6 through case 3.
    for (; c + 4 <= k; c += 4) {
        SumDistances<4>(p, h + c, m_bins, k, out + c);
    }
    switch (k - c) {
    case 3:
        SumDistances<3>(p, h + c, m_bins, k, out + c);
        break;
    case 2:
        SumDistances<2>(p, h + c, m_bins, k, out + c);
        break;
    case 1:
        SumDistances<1>(p, h + c, m_bins, k, out + c);
        break;
    default:
        break;
    }
}

void mcmcFilterHistograms::RowDistances(int row, int cols, double* out) const
{
    const int k = cluster_count;
    if (!HasPixelHistograms() || cols <= 0) {
        std::fill(out, out + static_cast<std::ptrdiff_t>(cols > 0 ? cols : 0) * k, 0.0);
        return;
    }
    const double* h = m_cluster_bins_by_bin.data();
    int col = 0;
    // Columns are taken in pairs and an odd last one goes through PixelDistances. Five columns
    // give the pairs 0-1 and 2-3, then column 4 alone. Each column owns k consecutive entries of
    // out.
    for (; col + 2 <= cols; col += 2) {
        const double* p = PixelBins(row, col);
        const double* q = PixelBins(row, col + 1);
        double* out_p = out + static_cast<std::ptrdiff_t>(col) * k;
        double* out_q = out_p + k;
        int c = 0;
        for (; c + 4 <= k; c += 4) {
            SumDistancePairs<4>(p, q, h + c, m_bins, k, out_p + c, out_q + c);
        }
        switch (k - c) {
        case 3:
            SumDistancePairs<3>(p, q, h + c, m_bins, k, out_p + c, out_q + c);
            break;
        case 2:
            SumDistancePairs<2>(p, q, h + c, m_bins, k, out_p + c, out_q + c);
            break;
        case 1:
            SumDistancePairs<1>(p, q, h + c, m_bins, k, out_p + c, out_q + c);
            break;
        default:
            break;
        }
    }
    if (col < cols) {
        PixelDistances(row, col, out + static_cast<std::ptrdiff_t>(col) * k);
    }
}

int mcmcFilterHistograms::ClusterHistograms(Array2D<mcmcHistogram>& out,
                                            const Matrix<int>& labels) const
{
    StartClusterHistograms(out);
    AddClusterHistogramRows(out, labels, 0, m_rows);
    FinishClusterHistograms(out);
    return cluster_count;
}

void mcmcFilterHistograms::StartClusterHistograms(Array2D<mcmcHistogram>& out) const
{
    const int k = cluster_count;
    // A larger array keeps its size, and its entries from k on are left as they were.
    if (out.rows < k) {
        out.SetDimension(k, 1);
    }
    for (int c = 0; c < k; ++c) {
        out.Data(c, 0).Set(min_response, max_response, bin_width);
    }
}

void mcmcFilterHistograms::AddClusterHistogramRows(Array2D<mcmcHistogram>& out,
                                                   const Matrix<int>& labels, int first,
                                                   int last) const
{
    if (!HasPixelHistograms()) {
        return;
    }
    const int k = cluster_count;
    // The requested rows are clipped to those that have histograms, so a caller may pass a range
    // that runs past either end.
    for (int r = std::max(first, 0); r < std::min(last, m_rows); ++r) {
        for (int c = 0; c < m_cols; ++c) {
            const int label = labels.Data(r, c);
            // The label indexes out directly, so a value outside 0 .. k - 1 would write to a
            // histogram that does not exist.
            TESSEL_ASSERT(label >= 0 && label < k);
            mcmcHistogram& h = out.Data(label, 0);
            const double* p = PixelBins(r, c);
            for (int b = 0; b < m_bins; ++b) {
                h.bins[b] += p[b];
            }
            // The outside masses are summed too, because Normalize counts them in its total.
            h.below += PixelBelow(r, c);
            h.above += PixelAbove(r, c);
        }
    }
}

void mcmcFilterHistograms::FinishClusterHistograms(Array2D<mcmcHistogram>& out) const
{
    // To be run once, after the last rows are added. Each pixel histogram has a total mass of 1,
    // so the result is the mean over the cluster's pixels: bins of 0.2 and 0.6 from two pixels
    // give 0.4.
    for (int c = 0; c < cluster_count; ++c) {
        out.Data(c, 0).Normalize();
    }
}

double mcmcFilterHistograms::ClusterPairDistance(int a, int b) const
{
    return cluster_histograms.Data(a, 0).L1Distance(cluster_histograms.Data(b, 0));
}

int mcmcFilterHistograms::WriteClusterHistograms(const char* prefix) const
{
    for (int c = 0; c < cluster_count; ++c) {
        const mcmcHistogram& h = cluster_histograms.Data(c, 0);
        std::string text =
            tessel::FormatString("%.8f\n%.8f\n%.8f\n", min_response, max_response, bin_width);
        // The three header values come first, so a histogram of 5 bins makes a file of 8 lines.
        for (int b = 0; b < h.count; ++b) {
            text += tessel::FormatString("%.8f\n", h.bins[b]);
        }
        WriteText(tessel::FormatString("%s_%d.his", prefix, c), text);
    }
    return cluster_count;
}

void mcmcFilterHistograms::BlendClusterHistograms(const Array2D<mcmcHistogram>& toward, double rate)
{
    for (int c = 0; c < cluster_count; ++c) {
        mcmcHistogram& h = cluster_histograms.Data(c, 0);
        const mcmcHistogram& t = toward.Data(c, 0);
        for (int b = 0; b < h.count; ++b) {
            // A rate of 0 changes nothing and 1 takes over the target's bin; 0.2 moving toward 0.6
            // at rate 0.25 becomes 0.3. The loop runs over this histogram's bins, so toward needs
            // at least as many.
            h.bins[b] += (t.bins[b] - h.bins[b]) * rate;
        }
    }
    // Without this the batch distances would still be measured against the bins from before the
    // blend.
    MirrorClusterBins();
}

mcmcHistogram mcmcFilterHistograms::PixelHistogram(int row, int col) const
{
    mcmcHistogram h;
    // The range is set first so that h has bins to copy into; without pixel histograms it is
    // returned in that state.
    h.Set(min_response, max_response, bin_width);
    if (HasPixelHistograms()) {
        const double* p = PixelBins(row, col);
        std::copy(p, p + m_bins, h.bins);
        h.below = PixelBelow(row, col);
        h.above = PixelAbove(row, col);
    }
    return h;
}

void mcmcFilterHistograms::Release()
{
    cluster_histograms.Free();
    response.Free();
    // With m_pixel_bins null, HasPixelHistograms turns false and the distance methods take their
    // early exits. The next Init then has to run without reuse for an image that has pixels.
    m_pixel_bins.reset();
    m_pixel_below.reset();
    m_pixel_above.reset();
    m_cluster_bins_by_bin.clear();
    m_rows = m_cols = m_bins = 0;
    cluster_count = 0;
}

void mcmcFilterHistograms::MirrorClusterBins()
{
    const int k = cluster_count;
    // The table is zeroed at m_bins x k first, so a cluster histogram with fewer bins reads as
    // zero in the rest.
    m_cluster_bins_by_bin.assign(static_cast<std::size_t>(m_bins) * k, 0.0);
    for (int c = 0; c < k; ++c) {
        const mcmcHistogram& h = cluster_histograms.Data(c, 0);
        for (int b = 0; b < std::min(m_bins, static_cast<int>(h.count)); ++b) {
            m_cluster_bins_by_bin[static_cast<std::size_t>(b) * k + c] = h.bins[b];
        }
    }
}
