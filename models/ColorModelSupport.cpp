#include "models/ColorModelSupport.h"

#include "cues/mcmcImageFeatures.h"
#include "models/Matrix3.h"
#include "models/mcmcRegionModel.h"
#include "numeric/NumericalRoutines.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace tessel {

const double kLogNormal3 = 3 * std::log(std::sqrt(2 * std::numbers::pi));

void ColorPixelFeature(const mcmcImageFeatures* image, Matrix<double>& out, int row, int col)
{
    EnsureFeatureSize(out);
    if (image == nullptr || !image->color_raster.IsInside(row, col) ||
        image->color_raster.L.rows <= row || image->color_raster.L.cols <= col) {
        out.data[0] = out.data[1] = out.data[2] = 0;
        return;
    }
    const ColorRaster<unsigned char>& c = image->color_raster;
    out.data[0] = c.L.Data(row, col);
    out.data[1] = c.u.Data(row, col);
    out.data[2] = c.v.Data(row, col);
}

double ColorFeatureDistance(const Matrix<double>& mean, const Matrix<double>& feature)
{
    const int n = mean.rows * mean.cols;
    if (n > feature.rows * feature.cols) {
        return 0;
    }
    double s = 0;
    for (int i = 0; i < n; ++i) {
        const double d = feature.data[i] - mean.data[i];
        s += d * d;
    }
    return s;
}

void ColorMeanValues(const Matrix<double>& m, double out[3])
{
    const bool has = m.rows * m.cols >= 3;
    for (int k = 0; k < 3; ++k) {
        out[k] = has ? m.data[k] : 0.0;
    }
}

void DescribeColorModel(char* buffer, std::size_t size, const char* kind, double energy,
                        double data_energy, int num_pixels, const Matrix<double>& mean,
                        double determinant)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    double m[3];
    ColorMeanValues(mean, m);
    const double per_pixel = num_pixels != 0 ? data_energy / num_pixels : 0.0;
    std::snprintf(buffer, size, "%.2f(%.5f) %s %.1f:%.1f:%.1f--%.1f", energy, per_pixel, kind, m[0],
                  m[1], m[2], determinant);
}

ColumnVector<double> ZeroColor()
{
    ColumnVector<double> v(3);
    v.Zero();
    return v;
}

bool AllFinite(const Matrix<double>& m)
{
    for (int k = 0; k < m.rows * m.cols; ++k) {
        if (!std::isfinite(m.data[k])) {
            return false;
        }
    }
    return true;
}

void MeansFromSums(const std::vector<double>& sums, const std::vector<std::int32_t>& counts,
                   std::vector<ColumnVector<double>>& means)
{
    MeansFromSums(sums, counts, means, 0, means.size());
}

void MeansFromSums(const std::vector<double>& sums, const std::vector<std::int32_t>& counts,
                   std::vector<ColumnVector<double>>& means, std::size_t lo, std::size_t hi)
{
    for (std::size_t i = lo; i < hi && i < means.size(); ++i) {
        ColumnVector<double>& m = means[i];
        m = ZeroColor();
        const int count = counts[i];
        if (count > 0) {
            for (int k = 0; k < 3; ++k) {
                m.data[k] = sums[3 * i + k] / count;
            }
        }
    }
}

void CovariancesFromScatter(mcmcRegionModel& model, const std::vector<double>& scatter,
                            const std::vector<std::int32_t>& counts,
                            std::vector<Matrix<double>>& covariances)
{
    CovariancesFromScatter(model, scatter, counts, covariances, 0, covariances.size());
}

void CovariancesFromScatter(mcmcRegionModel& model, const std::vector<double>& scatter,
                            const std::vector<std::int32_t>& counts,
                            std::vector<Matrix<double>>& covariances, std::size_t lo,
                            std::size_t hi)
{
    for (std::size_t i = lo; i < hi && i < covariances.size(); ++i) {
        Matrix<double>& c = covariances[i];
        c.SetDimension(3, 3);
        const int count = counts[i];
        for (int k = 0; k < 9; ++k) {
            c.data[k] = count > 1 ? scatter[9 * i + k] / (count - 1) : scatter[9 * i + k];
        }
        model.RegularizeCovariance(c);
    }
}

double FlooredPixelEnergy(const Matrix<double>& inverse, double determinant, double floor,
                          const double d[3])
{
    Gaussian3 g;
    const bool has_inverse = inverse.rows == 3 && inverse.cols == 3;
    if (has_inverse) {
        CopyMatrix3(inverse, g.inverse);
    }
    const double det = determinant >= 1 ? determinant : 1;
    double D = det;
    if (det < floor) {
        const double scale = std::pow(floor / det, 1.0 / 3);
        for (double& v : g.inverse) {
            v /= scale;
        }
        D = floor;
    }
    const double q = has_inverse ? g.HalfQuadratic(d) : 0.0;
    return q + std::log(D) + kLogNormal3;
}

Matrix<double> RegularCovariance(mcmcRegionModel& model, const Matrix<double>& c)
{
    Matrix<double> r(3, 3);
    if (c.rows == 3 && c.cols == 3) {
        r = c;
    } else {
        r.Zero();
    }
    model.RegularizeCovariance(r);
    return r;
}

void CopyMatrix3(const Matrix<double>& m, double out[9])
{
    for (int k = 0; k < 9; ++k) {
        out[k] = m.data[k];
    }
}

void RecordDerivation(CovarianceDerivation& d, const Matrix<double>& c, const double inverse[9])
{
    d.made = c.rows == 3 && c.cols == 3;
    if (d.made) {
        std::memcpy(d.from, c.data, sizeof d.from);
        std::memcpy(d.inverse, inverse, sizeof d.inverse);
        d.determinant = ClampedDeterminant3(c.data);
    }
}

const CovarianceDerivation* DerivationOf(const std::vector<CovarianceDerivation>& records,
                                         std::size_t k, const Matrix<double>& c)
{
    if (k >= records.size() || c.rows != 3 || c.cols != 3) {
        return nullptr;
    }
    const CovarianceDerivation& d = records[k];
    return d.made && std::memcmp(c.data, d.from, sizeof d.from) == 0 ? &d : nullptr;
}

Gaussian3 MakeGaussian3(mcmcRegionModel& model, const Matrix<double>& mean, const Matrix<double>& c)
{
    Gaussian3 g;
    if (mean.rows * mean.cols >= 3) {
        for (int k = 0; k < 3; ++k) {
            g.mean[k] = mean.data[k];
        }
    }
    const Matrix<double> regular = RegularCovariance(model, c);
    Inverse3(regular.data, g.inverse);
    g.determinant = ClampedDeterminant3(regular.data);
    return g;
}

void PrepareAxisSamplers(const Matrix<double>& covariance, Matrix<double>& eigenvectors,
                         DiscretePdfGaussian samplers[3])
{
    if (covariance.rows != 3 || covariance.cols != 3) {
        return;
    }
    // The eigen routine counts from 1.
    double a_store[4][4] = {};
    double v_store[4][4] = {};
    double* a[4] = {a_store[0], a_store[1], a_store[2], a_store[3]};
    double* v[4] = {v_store[0], v_store[1], v_store[2], v_store[3]};
    double lambda[4] = {};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            a[i + 1][j + 1] = covariance.Data(i, j);
        }
    }
    int rotations = 0;
    eigenvectors.SetDimension(3, 3);
    if (jacobi(a, 3, lambda, v, rotations) != 0) {
        eigenvectors.SetIdentity();
        for (int k = 1; k <= 3; ++k) {
            lambda[k] = covariance.Data(k - 1, k - 1);
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) {
                eigenvectors.Data(i, k) = v[i + 1][k + 1];
            }
        }
    }
    // Far below one grey level, so the one-bin axis always draws 0.
    constexpr double kNoSpread = 1e-6;
    for (int k = 0; k < 3; ++k) {
        double sigma = std::sqrt(std::fabs(lambda[k + 1]));
        if (!(sigma > 0) || !std::isfinite(sigma)) {
            sigma = kNoSpread;
        }
        samplers[k].Set(0, sigma, 1.0);
    }
}

void DrawAxisOffset(DiscretePdfGaussian samplers[3], const Matrix<double>& eigenvectors,
                    double out[3])
{
    double z[3];
    for (int k = 0; k < 3; ++k) {
        z[k] = std::trunc(samplers[k].SampleFromTable());
    }
    if (eigenvectors.rows != 3 || eigenvectors.cols != 3) {
        for (int k = 0; k < 3; ++k) {
            out[k] = z[k];
        }
        return;
    }
    for (int j = 0; j < 3; ++j) {
        double s = 0;
        for (int k = 0; k < 3; ++k) {
            s += eigenvectors.Data(j, k) * z[k];
        }
        out[j] = s;
    }
}

void DrawAxisOffsets(DiscretePdfGaussian samplers[3], const Matrix<double>& eigenvectors, int count,
                     double* out)
{
    const bool rotate = eigenvectors.rows == 3 && eigenvectors.cols == 3;
    double e[9] = {};
    if (rotate) {
        CopyMatrix3(eigenvectors, e);
    }
    constexpr int kChunk = 64;
    int draws[3 * kChunk];
    double z[3 * kChunk];
    for (int start = 0; start < count; start += kChunk) {
        const int n = count - start < kChunk ? count - start : kChunk;
        RandomInts(draws, 3 * n);
        for (int k = 0; k < 3; ++k) {
            samplers[k].ValuesOfDraws(draws + k, n, 3, z + k);
        }
        double* o = out + 3 * static_cast<std::ptrdiff_t>(start);
        for (int p = 0; p < n; ++p) {
            const double z0 = std::trunc(z[3 * p]);
            const double z1 = std::trunc(z[3 * p + 1]);
            const double z2 = std::trunc(z[3 * p + 2]);
            if (!rotate) {
                o[3 * p] = z0;
                o[3 * p + 1] = z1;
                o[3 * p + 2] = z2;
                continue;
            }
            for (int j = 0; j < 3; ++j) {
                double s = 0;
                s += e[3 * j] * z0;
                s += e[3 * j + 1] * z1;
                s += e[3 * j + 2] * z2;
                o[3 * p + j] = s;
            }
        }
    }
}

namespace {

/// Unit steps from a whole number, every bin's value a byte: the axis samplers' shape.
bool UnitStepBytes(const DiscretePdfGaussian& s)
{
    return s.d == 1.0 && s.x_min == std::floor(s.x_min) && s.x_min >= -128 &&
           s.x_min + (s.count - 1) <= 127;
}

}  // namespace

void PrepareAxisTables(const DiscretePdfGaussian samplers[3], AxisTables& tables)
{
    constexpr int kFineEntries = 1001;
    tables.usable = false;
    std::vector<std::int8_t> bin_value;
    std::vector<char> bin_fits;
    for (int k = 0; k < 3; ++k) {
        const DiscretePdfGaussian& s = samplers[k];
        if (s.resolution != 0.001 || s.table.rows != kFineEntries || s.table.cols != 1 ||
            s.count < 1) {
            return;
        }
        std::vector<std::int8_t>& values = tables.entry_value[k];
        values.resize(kFineEntries);
        const std::int32_t* entries = s.table.data;
        const auto bins = static_cast<std::uint32_t>(s.count);
        std::uint32_t outside = 0;
        if (UnitStepBytes(s)) {
            // Unit steps from a whole number (the axis samplers'): entry j's value j + x_min is
            // exact, a whole number already and never -0, and every bin's fits a byte.
            const int low = static_cast<int>(s.x_min);
            // Through a local pointer: a byte store may alias the vector's own pointer, which
            // would otherwise be reloaded at every entry and keep the loop one entry a step.
            std::int8_t* out = values.data();
            for (int i = 0; i < kFineEntries; ++i) {
                outside |= static_cast<std::uint32_t>(entries[i]) >= bins;
                out[i] = static_cast<std::int8_t>(entries[i] + low);
            }
            if (outside != 0) {
                return;
            }
            continue;
        }
        // Each bin's value once, as a table draw computes it from the entry, then truncated.
        bin_value.assign(static_cast<std::size_t>(s.count), 0);
        bin_fits.assign(static_cast<std::size_t>(s.count), 0);
        for (int j = 0; j < s.count; ++j) {
            const double v = std::trunc(j * s.d + s.x_min);
            if (v >= -128 && v <= 127 && !(v == 0 && std::signbit(v))) {
                bin_value[static_cast<std::size_t>(j)] = static_cast<std::int8_t>(v);
                bin_fits[static_cast<std::size_t>(j)] = 1;
            }
        }
        for (int i = 0; i < kFineEntries; ++i) {
            const auto j = static_cast<std::uint32_t>(entries[i]);
            if (j >= bins || !bin_fits[j]) {
                return;
            }
            values[static_cast<std::size_t>(i)] = bin_value[j];
        }
    }
    tables.usable = true;
}

/// What the store keeps of one covariance's preparation; never written once made and
/// published, so every model given it draws from the same bytes.
struct PreparedAxisDraws {
    /// What PrepareAxisSamplers writes into one sampler. Kept apart from DiscretePdfGaussian,
    /// whose construction would draw from the generator.
    struct SamplerState {
        double mean = 0;
        double sigma = 0;
        double d = 0;
        double x_min = 0;
        double resolution = 0;
        std::int32_t count = 0;
        /// The table is not kept: its entries are the bytes of the usable tables minus x_min.
        std::vector<double> bins;
    };

    double eigenvectors[9] = {};
    SamplerState samplers[3];
    /// Usable, with bytes of its own.
    AxisTables tables;
};

const std::int8_t* AxisTables::Values(int k) const
{
    return shared != nullptr ? shared->tables.entry_value[k].data() : entry_value[k].data();
}

namespace {

template <class T>
void CopyOut(const Matrix<T>& m, std::vector<T>& to)
{
    to.assign(m.data, m.data + static_cast<std::ptrdiff_t>(m.rows) * m.cols);
}

template <class T>
void CopyIn(const std::vector<T>& from, Matrix<T>& m)
{
    m.SetDimension(static_cast<int>(from.size()), 1);
    std::copy(from.begin(), from.end(), m.data);
}

using CovarianceBits = std::array<std::uint64_t, 9>;

std::uint64_t HashOf(const CovarianceBits& k)
{
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (const std::uint64_t b : k) {
        h = (h ^ b) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    return h;
}

struct StoreEntry {
    bool used = false;
    /// When it was last found or made: the set's oldest makes room for a new one.
    std::uint64_t tick = 0;
    CovarianceBits key{};
    std::shared_ptr<PreparedAxisDraws> draws;
};

/// Sets of a few entries chosen by the key's hash. An entry's draws are reused in place by
/// the next covariance that takes its place unless a model still holds them: no allocation
/// once the store is warm but for draws models keep. It holds 1024 preparations of at most
/// 3 x 1001 table bytes and 3 x 256 bins each (under 10 kilobytes, about 3.5 for the
/// covariances of a picture's regions); those it has let go live on only while a model
/// holds them, one a model at most.
class PreparedDrawsStore {
public:
    const StoreEntry* Find(const CovarianceBits& key)
    {
        StoreEntry* set = Set(key);
        for (int w = 0; w < kWays; ++w) {
            if (set[w].used && set[w].key == key) {
                set[w].tick = ++m_tick;
                return &set[w];
            }
        }
        return nullptr;
    }
    StoreEntry& Add(const CovarianceBits& key)
    {
        StoreEntry* set = Set(key);
        StoreEntry* oldest = &set[0];
        for (int w = 1; w < kWays; ++w) {
            if (set[w].tick < oldest->tick) {
                oldest = &set[w];
            }
        }
        oldest->used = true;
        oldest->tick = ++m_tick;
        oldest->key = key;
        // Draws a model still holds must stay as they are: new ones take the entry's place.
        // (The store is the thread's own, so a count of one cannot grow meanwhile.)
        if (oldest->draws == nullptr || oldest->draws.use_count() != 1) {
            oldest->draws = std::make_shared<PreparedAxisDraws>();
        } else {
            // The count is read relaxed: a model let go on another thread must have finished
            // reading these draws before they are written over.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *oldest;
    }

private:
    /// Enough for the regions of two pictures and the ones the moves between them tried.
    static constexpr int kWays = 4;
    static constexpr std::size_t kSets = 256;

    StoreEntry* Set(const CovarianceBits& key)
    {
        // The high bits are the best mixed.
        return &m_entries[(HashOf(key) >> 40) % kSets * kWays];
    }

    std::vector<StoreEntry> m_entries = std::vector<StoreEntry>(kSets * kWays);
    std::uint64_t m_tick = 0;
};

PreparedDrawsStore& TheStore()
{
    thread_local PreparedDrawsStore store;
    return store;
}

/// Keeps what the preparation of key gave when the store may: samplers of usable unit-step
/// tables, which also bounds an entry's size. (A sampler of no bins, which keeps its old bins
/// and table and so is not the covariance's alone, has no usable table.) Null otherwise.
const StoreEntry* Keep(const CovarianceBits& key, const Matrix<double>& eigenvectors,
                       const DiscretePdfGaussian samplers[3], const AxisTables& tables)
{
    if (!tables.usable) {
        return nullptr;
    }
    for (int k = 0; k < 3; ++k) {
        if (!UnitStepBytes(samplers[k]) || samplers[k].bins.cols != 1) {
            return nullptr;
        }
    }
    StoreEntry& entry = TheStore().Add(key);
    PreparedAxisDraws& to = *entry.draws;
    std::copy(eigenvectors.data, eigenvectors.data + 9, to.eigenvectors);
    for (int k = 0; k < 3; ++k) {
        const DiscretePdfGaussian& s = samplers[k];
        PreparedAxisDraws::SamplerState& state = to.samplers[k];
        state.mean = s.mean;
        state.sigma = s.sigma;
        state.d = s.d;
        state.x_min = s.x_min;
        state.resolution = s.resolution;
        state.count = s.count;
        CopyOut(s.bins, state.bins);
    }
    to.tables.usable = true;
    for (int k = 0; k < 3; ++k) {
        to.tables.entry_value[k] = tables.entry_value[k];
    }
    return &entry;
}

/// The bins, table and resolution of axis k as the preparation kept in `prepared` made them.
void RestoreDistribution(const PreparedAxisDraws& prepared, int k, DiscretePdfGaussian& s)
{
    const PreparedAxisDraws::SamplerState& from = prepared.samplers[k];
    s.resolution = from.resolution;
    CopyIn(from.bins, s.bins);
    const std::vector<std::int8_t>& bytes = prepared.tables.entry_value[k];
    s.table.SetDimension(static_cast<int>(bytes.size()), 1);
    std::int32_t* entries = s.table.data;
    const int low = static_cast<int>(from.x_min);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        entries[i] = bytes[i] - low;
    }
}

/// The table draws of count pixels, each offset plus add[k] (none when add is null), pixel j's
/// at out[3j ..] or, when planes is not null, component k at planes[k][j]. Also built for
/// AVX2, picked at load time where the processor has it: the same correctly rounded products
/// and sums, four pixels at once.
__attribute__((target_clones("avx2", "default"))) void
DrawThroughTables(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                  const Matrix<double>& eigenvectors, const double* add, int count, double* out,
                  double* const* planes = nullptr)
{
    double e[9];
    CopyMatrix3(eigenvectors, e);
    const std::int8_t* values[3];
    for (int k = 0; k < 3; ++k) {
        values[k] = tables.Values(k);
    }
    constexpr int kChunk = 64;
    int draws[3 * kChunk];
    // The chunk's truncated draws by axis, then its offsets by component: both loops over
    // the pixels of a chunk in step, which the compiler can take several at a time.
    double z[3][kChunk];
    double offset[3][kChunk];
    for (int start = 0; start < count; start += kChunk) {
        const int n = count - start < kChunk ? count - start : kChunk;
        RandomInts(draws, 3 * n);
        for (int p = 0; p < n; ++p) {
            for (int k = 0; k < 3; ++k) {
                z[k][p] = values[k][FineTableIndex(draws[3 * p + k])];
            }
        }
        for (int j = 0; j < 3; ++j) {
            // The added value is the sum's last term, in the same loop: one pass a component.
            if (add != nullptr) {
                const double a = add[j];
                double* to = planes != nullptr ? planes[j] + start : offset[j];
                for (int p = 0; p < n; ++p) {
                    double s = 0;
                    s += e[3 * j] * z[0][p];
                    s += e[3 * j + 1] * z[1][p];
                    s += e[3 * j + 2] * z[2][p];
                    to[p] = s + a;
                }
            } else {
                double* to = planes != nullptr ? planes[j] + start : offset[j];
                for (int p = 0; p < n; ++p) {
                    double s = 0;
                    s += e[3 * j] * z[0][p];
                    s += e[3 * j + 1] * z[1][p];
                    s += e[3 * j + 2] * z[2][p];
                    to[p] = s;
                }
            }
        }
        if (planes == nullptr) {
            double* o = out + 3 * static_cast<std::ptrdiff_t>(start);
            for (int p = 0; p < n; ++p) {
                for (int j = 0; j < 3; ++j) {
                    o[3 * p + j] = offset[j][p];
                }
            }
        }
        if (start + n >= count) {
            for (int k = 0; k < 3; ++k) {
                samplers[k].rng.last = UniformOfDraw(draws[3 * (n - 1) + k]);
            }
        }
    }
}

}  // namespace

void PrepareAxisDraws(const Matrix<double>& covariance, Matrix<double>& eigenvectors,
                      DiscretePdfGaussian samplers[3], AxisTables& tables)
{
    tables.shared.reset();
    if (covariance.rows != 3 || covariance.cols != 3) {
        PrepareAxisSamplers(covariance, eigenvectors, samplers);
        PrepareAxisTables(samplers, tables);
        return;
    }
    CovarianceBits key;
    std::memcpy(key.data(), covariance.data, sizeof key);
    if (const StoreEntry* entry = TheStore().Find(key)) {
        const PreparedAxisDraws& prepared = *entry->draws;
        eigenvectors.SetDimension(3, 3);
        std::copy(prepared.eigenvectors, prepared.eigenvectors + 9, eigenvectors.data);
        for (int k = 0; k < 3; ++k) {
            const PreparedAxisDraws::SamplerState& from = prepared.samplers[k];
            DiscretePdfGaussian& s = samplers[k];
            s.mean = from.mean;
            s.sigma = from.sigma;
            s.d = from.d;
            s.x_min = from.x_min;
            s.count = from.count;
            RestoreDistribution(prepared, k, s);
        }
        tables = prepared.tables;
        return;
    }
    PrepareAxisSamplers(covariance, eigenvectors, samplers);
    PrepareAxisTables(samplers, tables);
    Keep(key, eigenvectors, samplers, tables);
}

void PrepareSharedAxisDraws(const Matrix<double>& covariance, Matrix<double>& eigenvectors,
                            DiscretePdfGaussian samplers[3], AxisTables& tables)
{
    if (covariance.rows != 3 || covariance.cols != 3) {
        // The samplers stay as they are, and shared tables are theirs or those of the
        // preparation after them, whose bins and tables the draws alone would read.
        if (tables.shared == nullptr) {
            PrepareAxisSamplers(covariance, eigenvectors, samplers);
            PrepareAxisTables(samplers, tables);
        }
        return;
    }
    CovarianceBits key;
    std::memcpy(key.data(), covariance.data, sizeof key);
    if (const StoreEntry* entry = TheStore().Find(key)) {
        eigenvectors.SetDimension(3, 3);
        std::copy(entry->draws->eigenvectors, entry->draws->eigenvectors + 9, eigenvectors.data);
        tables.usable = true;
        tables.shared = entry->draws;
        return;
    }
    // Shared tables with eigenvectors are those of the samplers' last preparation, which an
    // axis too wide for any bins keeps the bins and table of (a surface model's copy as
    // created renews the samplers and drops the eigenvectors, not the tables).
    const std::shared_ptr<const PreparedAxisDraws> before =
        eigenvectors.rows == 3 && eigenvectors.cols == 3 ? std::move(tables.shared) : nullptr;
    tables.shared.reset();
    PrepareAxisSamplers(covariance, eigenvectors, samplers);
    if (before != nullptr) {
        for (int k = 0; k < 3; ++k) {
            if (samplers[k].count < 1) {
                RestoreDistribution(*before, k, samplers[k]);
            }
        }
    }
    PrepareAxisTables(samplers, tables);
    if (const StoreEntry* entry = Keep(key, eigenvectors, samplers, tables)) {
        tables.shared = entry->draws;
    }
}

void DrawAxisOffset(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                    const Matrix<double>& eigenvectors, double out[3])
{
    if (!tables.usable || eigenvectors.rows != 3 || eigenvectors.cols != 3) {
        DrawAxisOffset(samplers, eigenvectors, out);
        return;
    }
    DrawThroughTables(tables, samplers, eigenvectors, nullptr, 1, out);
}

void PrefetchAxisTables(const AxisTables& tables)
{
    if (!tables.usable) {
        return;
    }
    for (int k = 0; k < 3; ++k) {
        const std::int8_t* values = tables.Values(k);
        for (int i = 0; i < 1001; i += 64) {
            __builtin_prefetch(values + i);
        }
    }
}

void DrawAxisOffsets(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                     const Matrix<double>& eigenvectors, int count, double* out)
{
    if (!tables.usable || eigenvectors.rows != 3 || eigenvectors.cols != 3) {
        DrawAxisOffsets(samplers, eigenvectors, count, out);
        return;
    }
    DrawThroughTables(tables, samplers, eigenvectors, nullptr, count, out);
}

void DrawAxisColours(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                     const Matrix<double>& eigenvectors, const double mean[3], int count,
                     double* out)
{
    if (!tables.usable || eigenvectors.rows != 3 || eigenvectors.cols != 3) {
        DrawAxisOffsets(samplers, eigenvectors, count, out);
        for (int j = 0; j < count; ++j) {
            for (int k = 0; k < 3; ++k) {
                out[3 * j + k] += mean[k];
            }
        }
        return;
    }
    DrawThroughTables(tables, samplers, eigenvectors, mean, count, out);
}

bool DrawAxisOffsetPlanes(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                          const Matrix<double>& eigenvectors, int count, double* const planes[3])
{
    if (!tables.usable || eigenvectors.rows != 3 || eigenvectors.cols != 3) {
        return false;
    }
    DrawThroughTables(tables, samplers, eigenvectors, nullptr, count, nullptr, planes);
    return true;
}

bool DrawAxisColourPlanes(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                          const Matrix<double>& eigenvectors, const double mean[3], int count,
                          double* const planes[3])
{
    if (!tables.usable || eigenvectors.rows != 3 || eigenvectors.cols != 3) {
        return false;
    }
    DrawThroughTables(tables, samplers, eigenvectors, mean, count, nullptr, planes);
    return true;
}

double SurfaceValue(const mcmcSurfacePatch& patch, int row, int col)
{
    if (patch.num_points == 0 || patch.control.rows * patch.control.cols < 16) {
        return 0.0;
    }
    double br[4];
    double bc[4];
    SurfaceRow::Bernstein(patch.patch_rows > 1 ? row / (patch.patch_rows - 1.0) : 0.0, br);
    SurfaceRow::Bernstein(patch.patch_cols > 1 ? col / (patch.patch_cols - 1.0) : 0.0, bc);
    const double* p = patch.control.data;
    double s = 0.0;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            s += p[4 * i + j] * br[i] * bc[j];
        }
    }
    return s;
}

SurfaceRow::SurfaceRow(const mcmcSurfacePatch& patch, int row)
{
    if (patch.num_points == 0 || patch.control.rows * patch.control.cols < 16) {
        return;
    }
    m_fitted = true;
    m_wide = patch.patch_cols > 1;
    m_col_span = patch.patch_cols - 1.0;
    double br[4];
    Bernstein(patch.patch_rows > 1 ? row / (patch.patch_rows - 1.0) : 0.0, br);
    const double* p = patch.control.data;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            m_row_terms[4 * i + j] = p[4 * i + j] * br[i];
        }
    }
}

}  // namespace tessel
