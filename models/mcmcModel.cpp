/*
 * Keeps the state the region models share: scalar fields for one fitted model and parallel batch
 * buffers with one entry per component. A pass sizes the buffers, shapes and fills the histograms,
 * has FinishComponent turn raw sums into energies, then copies component 0 into the scalars;
 * clones of later components go through TakeComponent. The same scalars, without the batch, form
 * the head of the stored record.
 */
#include "models/mcmcModel.h"

#include "models/mcmcModelRecord.h"
#include "platform/File.h"

#include <algorithm>
#include <cmath>

double g_scale = 17.5;

mcmcModel& mcmcModel::operator=(const mcmcModel& other)
{
    if (&other == this) {
        return *this;
    }
    cluster_histogram = other.cluster_histogram;
    split_weight = other.split_weight;
    energy = other.energy;
    num_pixels = other.num_pixels;
    data_energy = other.data_energy;
    // Only the pointer is copied, so both models then refer to the same image features.
    image = other.image;
    return *this;
}

void mcmcModel::EmptyBatchBuffers()
{
    batch_histograms.clear();
    batch_split_weights.clear();
    batch_energies.clear();
    batch_pixel_counts.clear();
    batch_data_energies.clear();
}

// Record head, little-endian, no padding:
//   offset 0   int32    type code
//   offset 4   int32    rows of the cluster histogram (k; 0 when empty)
//   offset 8   int32    columns (1; 0 when empty)
//   offset 12  float32  rows x cols cells, row by row
//   then       float64  split weight
//              float64  energy
//              int32    pixel count
//              float64  data energy
bool mcmcModel::Write(tessel::File& f) const
{
    // A histogram with either dimension 0 is written as 0 x 0, so no cells follow the sizes.
    const bool has_cells = cluster_histogram.rows > 0 && cluster_histogram.cols > 0;
    const int rows = has_cells ? cluster_histogram.rows : 0;
    const int cols = has_cells ? cluster_histogram.cols : 0;
    bool ok = f.WriteI32(type) && f.WriteI32(rows) && f.WriteI32(cols);
    for (int i = 0; ok && i < rows * cols; ++i) {
        ok = f.WriteF32(cluster_histogram.data[i]);
    }
    return ok && f.WriteF64(split_weight) && f.WriteF64(energy) && f.WriteI32(num_pixels) &&
           f.WriteF64(data_energy);
}

bool mcmcModel::Read(tessel::File& f)
{
    // Reading into a local head first leaves this model untouched when the transfer fails.
    tessel::ModelRecordHead head;
    if (!tessel::ReadModelRecordHead(f, head)) {
        return false;
    }
    tessel::TakeModelRecordHead(*this, head);
    return true;
}

void mcmcModel::SetImage(mcmcImageFeatures* features)
{
    image = features;
}

int mcmcModel::HeadBytes() const
{
    const bool has_cells = cluster_histogram.rows > 0 && cluster_histogram.cols > 0;
    // The fixed 40 bytes are three int32 (12), three float64 (24) and the pixel count (4); a 5 x 1
    // histogram makes 60.
    return 40 + (has_cells ? 4 * cluster_histogram.rows * cluster_histogram.cols : 0);
}

void mcmcModel::AllocateBatch(int b)
{
    AllocateBatchButHistograms(b);
    ShapeBatchHistograms(0, static_cast<int>(batch_histograms.size()));
}

void mcmcModel::AllocateBatchButHistograms(int b)
{
    // A negative b becomes 0 before the cast, which would otherwise wrap to a huge size.
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    energy = 0;
    num_pixels = 0;
    split_weight = 0;
    if (cluster_histogram.rows * cluster_histogram.cols > 0) {
        cluster_histogram.Zero();
    }
    // Surviving entries keep their old shape and values here, so they must be shaped before
    // anything is added to them.
    batch_histograms.resize(n);
    batch_split_weights.assign(n, 0.0);
    batch_energies.assign(n, 0.0);
    batch_pixel_counts.assign(n, 0);
    batch_data_energies.assign(n, 0.0);
}

void mcmcModel::ShapeBatchHistograms(int lo, int hi)
{
    // Each histogram reads only cluster_histogram, which no pass changes before its tail.
    const std::size_t end =
        std::min(static_cast<std::size_t>(std::max(hi, 0)), batch_histograms.size());
    // Bounds are clipped to the buffer: lo = -2, hi = 9 with 4 entries shapes 0 to 3.
    for (auto i = static_cast<std::size_t>(std::max(lo, 0)); i < end; ++i) {
        Matrix<float>& h = batch_histograms[i];
        if (h.rows != cluster_histogram.rows || h.cols != cluster_histogram.cols) {
            // The copy serves only for its dimensions; the values are zeroed below.
            h = cluster_histogram;
        }
        if (h.rows * h.cols > 0) {
            h.Zero();
        }
    }
}

void mcmcModel::FinishComponent(int i, double e, double s, int n, bool sqrt_cost)
{
    // The penalty comes before the store, so data energy includes it. With e = 10, n = 1, g_scale
    // 17.5 and pixel_cost 0, data energy is 510 and energy 527.5.
    if (n <= tessel::kSmallRegionPixels) {
        e += tessel::kSmallRegionPenalty;
    }
    batch_data_energies[i] = e;
    e += g_scale * std::pow(static_cast<double>(n), 0.9);
    e += pixel_cost * (sqrt_cost ? std::sqrt(static_cast<double>(n)) : static_cast<double>(n));
    batch_energies[i] = e;
    batch_pixel_counts[i] = n;
    // The power compresses large split sums: s = 32 gives 8.
    batch_split_weights[i] = std::pow(s, 0.6);
}

void mcmcModel::TakeComponentZero()
{
    if (batch_energies.empty()) {
        return;
    }
    num_pixels = batch_pixel_counts[0];
    energy = batch_energies[0];
    split_weight = batch_split_weights[0];
    cluster_histogram = batch_histograms[0];
    data_energy = batch_data_energies[0];
}

bool mcmcModel::TakeComponent(const mcmcModel& batch, int i)
{
    // Only batch_energies is checked, so the other four buffers must also hold entry i.
    if (i < 0 || static_cast<std::size_t>(i) >= batch.batch_energies.size()) {
        return false;
    }
    cluster_histogram = batch.batch_histograms[i];
    split_weight = batch.batch_split_weights[i];
    energy = batch.batch_energies[i];
    num_pixels = batch.batch_pixel_counts[i];
    data_energy = batch.batch_data_energies[i];
    return true;
}

namespace tessel {

void EnsureFeatureSize(Matrix<double>& out)
{
    // The element count decides, not the shape: a 1 x 3 matrix is kept.
    if (out.rows * out.cols < 3) {
        out.SetDimension(3, 1);
    }
}

}  // namespace tessel
