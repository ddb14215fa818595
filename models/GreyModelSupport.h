#pragma once

#include "cues/mcmcImageFeatures.h"
#include "models/PixelList.h"
#include "models/mcmcModelRecord.h"
#include "models/mcmcRegionModel.h"
#include "numeric/Matrix.h"
#include "numeric/mcmcHistogram.h"
#include "platform/File.h"

#include <cmath>
#include <cstddef>
#include <vector>

// Pieces the grey-level models share: the block-averaged pixel energy of boundary diffusion
// and the incremental update after a boundary move. `term(row, col)` gives a pixel's table
// energy; the callers read flat planes, so neither allocates.

namespace tessel {

/// The plane's value at (r, c), 0 outside it.
inline double GreyPlaneValue(const Matrix<double>& plane, int r, int c)
{
    return r >= 0 && c >= 0 && r < plane.rows && c < plane.cols ? plane.row_ptrs[r][c] : 0.0;
}

/// out (at least 3 x 1) := the pixel's intensity first; 0 outside the plane or without an
/// image.
inline void GreyPixelFeature(const mcmcImageFeatures* image, Matrix<double>& out, int row, int col)
{
    EnsureFeatureSize(out);
    out.data[0] = image != nullptr ? GreyPlaneValue(image->intensity, row, col) : 0.0;
}

/// out (at least 3 x 1) := v in each of the three channels.
inline void SetGreyFeature(Matrix<double>& out, double v)
{
    EnsureFeatureSize(out);
    out.data[0] = v;
    out.data[1] = v;
    out.data[2] = v;
}

// The record tail of the grey mean-and-variance models after the head, little-endian, no
// padding: float64 mean, float64 variance, float64 reserved (written as 0, skipped when read).
inline bool WriteMeanVarianceRecord(const mcmcModel& model, File& f, double mean, double variance)
{
    return model.mcmcModel::Write(f) && f.WriteF64(mean) && f.WriteF64(variance) && f.WriteF64(0.0);
}

/// Reads the head and the tail into the model's head fields, mean and variance; false, with
/// nothing taken, on a short record or a mean or variance that is not a number.
inline bool ReadMeanVarianceRecord(mcmcModel& model, File& f, double& mean, double& variance)
{
    ModelRecordHead head;
    double m = 0;
    double v = 0;
    double reserved = 0;
    if (!ReadModelRecordHead(f, head) || !f.ReadF64(m) || !f.ReadF64(v) || !f.ReadF64(reserved) ||
        !std::isfinite(m) || !std::isfinite(v)) {
        return false;
    }
    TakeModelRecordHead(model, head);
    mean = m;
    variance = v;
    return true;
}

/// dst := src, an empty src included: the histogram's own assignment keeps dst's old bins
/// when src has none, and a model taking over an unfitted one must not score with them.
inline void AssignTable(mcmcHistogram& dst, const mcmcHistogram& src)
{
    if (src.count <= 0 && dst.count > 0) {
        delete[] dst.bins;
        dst.bins = nullptr;
        dst.count = 0;
    }
    dst = src;
}

/// A batch's tables looked up at grey levels: the bin of each of the 256 integer levels is
/// found once for the batch (its tables share one binning), so an energy pass reads a grey
/// pixel's value without the bin arithmetic; any other value, or tables binned apart, read
/// through ValueAt.
class GreyTableLookup {
public:
    explicit GreyTableLookup(const std::vector<mcmcHistogram>& tables)
        : m_tables(tables)
    {
        m_shared = !tables.empty();
        for (const mcmcHistogram& t : tables) {
            m_shared = m_shared && t.x_min == tables[0].x_min && t.d == tables[0].d &&
                       t.count == tables[0].count;
        }
        if (!m_shared) {
            return;
        }
        const mcmcHistogram& t = tables[0];
        for (int g = 0; g < kLevels; ++g) {
            const double bin = std::floor((g - t.x_min) / t.d);
            m_bins[g] = bin < 0 ? kBelow : (bin < t.count ? static_cast<int>(bin) : kAbove);
        }
    }
    /// tables[i].ValueAt(g).
    double operator()(std::size_t i, double g) const
    {
        if (m_shared && g >= 0 && g < kLevels) {
            const int level = static_cast<int>(g);
            if (level == g) {
                const mcmcHistogram& t = m_tables[i];
                const int bin = m_bins[level];
                return bin >= 0 ? t.bins[bin] : (bin == kBelow ? t.below : t.above);
            }
        }
        return m_tables[i].ValueAt(g);
    }

private:
    static constexpr int kLevels = 256;
    static constexpr int kBelow = -1;
    static constexpr int kAbove = -2;
    const std::vector<mcmcHistogram>& m_tables;
    bool m_shared = false;
    int m_bins[kLevels] = {};
};

/// Adds component i's table energies at the grey values grey[first .. last - 1], left to right,
/// to sum, and each energy plus split_cost, clamped to 1 .. 3, to split.
inline void AddGreyTableRun(const GreyTableLookup& table, std::size_t i, const double* grey,
                            int first, int last, double split_cost, double& sum, double& split)
{
    double s = sum;
    double t = split;
    for (int c = first; c < last; ++c) {
        const double e = table(i, grey[c]);
        s += e;
        t += ClampTo(e + split_cost, 1, 3);
    }
    sum = s;
    split = t;
}

/// pixel_cost + the mean of term over the 2 x 2 block of rows row-1..row and columns
/// col-1..col inside rows x cols (and, with a mask, unmasked); with a mask and fewer than two
/// pixels counted, over the 3 x 3 block row-1..row+1, col-1..col+1 instead. pixel_cost alone
/// when nothing counted.
template <class Term>
double BlockAveragedEnergy(int rows, int cols, const Matrix<int>* mask, int row, int col,
                           double pixel_cost, Term term)
{
    auto usable = [&](int r, int c) {
        if (r < 0 || c < 0 || r >= rows || c >= cols) {
            return false;
        }
        if (mask == nullptr) {
            return true;
        }
        return r < mask->rows && c < mask->cols && mask->row_ptrs[r][c] == 0;
    };
    double sum = 0;
    int count = 0;
    for (int r = row - 1; r <= row; ++r) {
        for (int c = col - 1; c <= col; ++c) {
            if (usable(r, c)) {
                sum += term(r, c);
                ++count;
            }
        }
    }
    if (count < 2 && mask != nullptr) {
        sum = 0;
        count = 0;
        for (int r = row - 1; r <= row + 1; ++r) {
            for (int c = col - 1; c <= col + 1; ++c) {
                if (usable(r, c)) {
                    sum += term(r, c);
                    ++count;
                }
            }
        }
    }
    return count > 0 ? pixel_cost + sum / count : pixel_cost;
}

/// The incremental update of a table model after pixels changed hands: the region-size prior
/// is taken off, each added pixel that the label map now shows as `label` adds its term (plus
/// pixel_cost to the energy), each removed pixel that the map no longer shows as `label`
/// subtracts it, and the prior is put back for the new count. Pixels outside the map are
/// skipped. Nothing when both lists are empty.
template <class Term>
void AdjustTableEnergy(const Matrix<int>* labels, int label, const PixelList& added,
                       const PixelList& removed, double pixel_cost, double scale, double& energy,
                       double& data_energy, int& num_pixels, Term term)
{
    if (added.Empty() && removed.Empty()) {
        return;
    }
    if (labels == nullptr) {
        return;
    }
    auto inside = [&](int r, int c) {
        return r >= 0 && c >= 0 && r < labels->rows && c < labels->cols;
    };
    // A count driven below 0 by a stray list must not turn the energy into NaN.
    auto prior = [scale](int n) {
        return n > 0 ? scale * std::pow(static_cast<double>(n), 0.9) : 0.0;
    };
    energy -= prior(num_pixels);
    added.ForEach([&](int r, int c) {
        if (inside(r, c) && labels->row_ptrs[r][c] == label) {
            const double e = term(r, c);
            ++num_pixels;
            energy += e + pixel_cost;
            data_energy += e;
        }
    });
    removed.ForEach([&](int r, int c) {
        if (inside(r, c) && labels->row_ptrs[r][c] != label) {
            const double e = term(r, c);
            --num_pixels;
            energy -= e + pixel_cost;
            data_energy -= e;
        }
    });
    energy += prior(num_pixels);
}

/// AdjustTableEnergy on the model's own label map, energies and pixel count, with
/// term(plane, r, c) read on the model's grey plane; nothing without an image.
template <class Term>
void AdjustGreyEnergy(mcmcRegionModel& model, int label, const PixelList& added,
                      const PixelList& removed, Term term)
{
    if (model.image == nullptr) {
        return;
    }
    const Matrix<double>& plane = model.image->gray_plane;
    int n = model.num_pixels;
    AdjustTableEnergy(model.label_map, label, added, removed, model.pixel_cost, g_scale,
                      model.energy, model.data_energy, n,
                      [&](int r, int c) { return term(plane, r, c); });
    model.num_pixels = n;
}

/// The block-averaged energy of table's values on the model's grey plane; pixel_cost alone
/// without an image.
inline double GreyTableBlockEnergy(const mcmcRegionModel& model, const mcmcHistogram& table,
                                   const Matrix<int>* mask, int row, int col)
{
    if (model.image == nullptr) {
        return model.pixel_cost;
    }
    const Matrix<double>& plane = model.image->gray_plane;
    return BlockAveragedEnergy(plane.rows, plane.cols, mask, row, col, model.pixel_cost,
                               [&](int r, int c) { return table.ValueAt(plane.row_ptrs[r][c]); });
}

}  // namespace tessel
