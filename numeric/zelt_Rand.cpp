#include "numeric/zelt_Rand.h"

#include "numeric/TextParse.h"
#include "platform/Assert.h"
#include "platform/TextIO.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kNoLog = -1e99;

std::uint32_t g_seed = 1;

constexpr double kInt32Max = std::numeric_limits<std::int32_t>::max();

// A real count or index as an int when it is a whole number the bins could hold; the
// callers treat `fallback` as "none" (out of range or not a number).
int ToInt(double v, int fallback)
{
    return (v >= -kInt32Max && v <= kInt32Max) ? static_cast<int>(v) : fallback;
}

// Nearest whole number to t, the lower one on a tie (NaN stays NaN).
double Nearest(double t)
{
    const double lower = std::floor(t);
    const double upper = std::ceil(t);
    return (t - lower <= upper - t) ? lower : upper;
}

// Table size for a resolution: 1 minus the truncation of -1 / resolution. Computed this way,
// rounding makes it 10*count rather than 10*count + 1 for some counts (11 gives 110).
int TableSize(double resolution)
{
    const double n = 1 - std::trunc(-1 / resolution);
    if (!(n <= kInt32Max)) {
        tessel::MatrixStorageExhausted();
    }
    return n >= 1 ? static_cast<int>(n) : 1;
}

void ZeroTable(ColumnVector<std::int32_t>& table, int n)
{
    table.SetDimension(n, 1);
    for (int i = 0; i < n; ++i) {
        table.data[i] = 0;
    }
}

}  // namespace

void SeedRandom(unsigned seed)
{
    g_seed = seed;
}

int RandomInt()
{
    g_seed = g_seed * 214013u + 2531011u;
    return static_cast<int>((g_seed >> 16) & 0x7fffu);
}

RandomUniform::RandomUniform()
{
    Draw();
    last = Draw();
}

namespace {

/// RandomInts from state, returning the state after the n draws. Eight states eight steps
/// apart advance independently instead of waiting on one another's multiplication: s' = a s
/// + c applied eight times is s' = a^8 s + c (a^7 + ... + a + 1), mod 2^32 as the single
/// step. Also built for AVX2, picked at load time where the processor has it: the eight
/// multiplications mod 2^32 at once, the same values either way.
__attribute__((target_clones("avx2", "default"))) std::uint32_t DrawInts(std::uint32_t state,
                                                                         int* out, int n)
{
    constexpr std::uint32_t kA = 214013u;
    constexpr std::uint32_t kC = 2531011u;
    constexpr std::uint32_t kA2 = kA * kA;
    constexpr std::uint32_t kC2 = kC * (kA + 1u);
    constexpr std::uint32_t kA4 = kA2 * kA2;
    constexpr std::uint32_t kC4 = kC2 * (kA2 + 1u);
    constexpr std::uint32_t kA8 = kA4 * kA4;
    constexpr std::uint32_t kC8 = kC4 * (kA4 + 1u);
    // Eight states in one vector; the element-wise operations wrap mod 2^32 as scalar ones.
    using Lanes = std::uint32_t __attribute__((vector_size(32)));
    constexpr int kLanes = 8;
    int i = 0;
    if (n >= 2 * kLanes) {
        Lanes lane;
        for (int k = 0; k < kLanes; ++k) {
            state = state * kA + kC;
            lane[k] = state;
        }
        for (; i + kLanes <= n; i += kLanes) {
            const Lanes values = (lane >> 16) & 0x7fffu;
            // The values are below 2^15: the same bits as ints.
            std::memcpy(out + i, &values, sizeof values);
            state = lane[kLanes - 1];
            lane = lane * kA8 + kC8;
        }
    }
    for (; i < n; ++i) {
        state = state * kA + kC;
        out[i] = static_cast<int>((state >> 16) & 0x7fffu);
    }
    return state;
}

}  // namespace

void RandomInts(int* out, int n)
{
    g_seed = DrawInts(g_seed, out, n);
}

double RandomUniform::Draw()
{
    return UniformOfDraw(RandomInt());
}

double RandomUniform::Next()
{
    last = Draw();
    return last;
}

DiscretePdf::DiscretePdf() = default;

void DiscretePdf::ResizeBins()
{
    if (count > 0) {
        bins.SetDimension(count, 1);
    } else {
        bins.Free();
    }
}

namespace {

template <class Element>
int SetFromElements(DiscretePdf& pdf, const Matrix<Element>& data)
{
    const int n = data.rows * data.cols;
    // The base layout is meant whatever the kind: one bin per element at 0..n-1.
    pdf.DiscretePdf::Set(0, n - 1, 1.0);
    for (int i = 0; i < n; ++i) {
        pdf.SetValue(i, static_cast<double>(data.data[i]));
    }
    pdf.BuildSamplingTable(true);
    return pdf.count;
}

}  // namespace

int DiscretePdf::SetFromData(const Matrix<int>& data)
{
    return SetFromElements(*this, data);
}

int DiscretePdf::SetFromData(const Matrix<float>& data)
{
    return SetFromElements(*this, data);
}

void DiscretePdf::Set(double x1, double x2, double d_)
{
    x_min = x1;
    d = d_;
    TESSEL_ASSERT_TEXT(x1 <= x2, "x1<=x2");
    count = ToInt(std::floor((x2 - x1) / d_) + 1, 0);
    TESSEL_ASSERT_TEXT(count > 0, "count>0");
    ResizeBins();
    Fill(0);
}

void DiscretePdf::SetValue(double x, double v)
{
    const int i = ToInt(Nearest((x - x_min) / d), -1);
    if (i >= 0 && i < count) {
        bins.data[i] = v;
    }
}

void DiscretePdf::AddValue(double x, double v)
{
    const int i = ToInt(Nearest((x - x_min) / d), -1);
    if (i >= 0 && i < count) {
        bins.data[i] += v;
    }
}

double DiscretePdf::Value(double x) const
{
    const int i = ToInt(Nearest((x - x_min) / d), -1);
    return (i >= 0 && i < count) ? bins.data[i] : 0.0;
}

double DiscretePdf::Cumulative(double x) const
{
    const double nearest = Nearest((x - x_min) / d);
    if (!(nearest >= 0)) {
        return 0;
    }
    const int last = nearest < count ? static_cast<int>(nearest) : count - 1;
    double sum = 0;
    for (int i = 0; i <= last; ++i) {
        sum += bins.data[i];
    }
    return sum;
}

double DiscretePdf::LogValue(double x) const
{
    const int i = ToInt(std::trunc((x - x_min) / d), -1);
    if (i < 0 || i >= count || !(bins.data[i] > 0)) {
        return kNoLog;
    }
    return std::log(bins.data[i]);
}

double DiscretePdf::TemperedValue(double x, double T) const
{
    return std::exp(LogValue(x) / T);
}

double DiscretePdf::LogDerivative(double x) const
{
    const double ahead = LogValue(x + d);
    if (ahead == kNoLog) {
        return (LogValue(x) - LogValue(x - d)) / d;
    }
    return (ahead - LogValue(x)) / d;
}

bool DiscretePdf::Read(const char* path)
{
    if (path == nullptr) {
        return false;
    }
    std::ifstream in = tessel::OpenTextIn(path);
    if (!in) {
        return false;
    }
    // Parsed into locals first so that a short or garbage file changes nothing; the values
    // are gathered as they parse, so a huge count in a short file costs nothing.
    std::string token;
    double r_min = 0;
    double r_d = 0;
    std::int32_t n = 0;
    if (!tessel::ReadToken(in, token) || !tessel::ParseDouble(token, r_min) ||
        !tessel::ReadToken(in, token) || !tessel::ParseDouble(token, r_d) ||
        !tessel::ReadToken(in, token) || !tessel::ParseInt32(token, n) || n < 0) {
        return false;
    }
    std::vector<double> values;
    for (std::int32_t i = 0; i < n; ++i) {
        double v = 0;
        if (!tessel::ReadToken(in, token) || !tessel::ParseDouble(token, v)) {
            return false;
        }
        values.push_back(v);
    }
    x_min = r_min;
    d = r_d;
    count = n;
    ResizeBins();
    for (int i = 0; i < count; ++i) {
        bins.data[i] = values[static_cast<std::size_t>(i)];
    }
    return true;
}

bool DiscretePdf::Write(const char* path) const
{
    std::ofstream out = tessel::OpenTextOut(path);
    if (!out) {
        return false;
    }
    out << x_min << "\n" << d << "\n" << count << "\n";
    for (int i = 0; i < count; ++i) {
        out << bins.data[i] << "\n";
    }
    out.close();
    return !out.fail();
}

void DiscretePdf::BuildSamplingTable(bool fine)
{
    resolution = fine ? 0.001 : 0.1 / count;
    const int n = TableSize(resolution);
    table.SetDimension(n, 1);
    Normalize();
    double s = 0;
    int i = 0;
    std::int32_t* entries = table.data;
    for (int j = 0; j < count; ++j) {
        s += bins.data[j];
        // The entries below s form a prefix (i * resolution never decreases): find its end
        // from an estimate, settled by the comparison itself, and fill up to it. A bin that
        // does not reach the next entry (a Gaussian's tails, most bins of a wide one) ends
        // where it starts, which the comparison alone tells.
        if (!(i < n && i * resolution < s)) {
            continue;
        }
        const double estimate = std::ceil(s / resolution);
        int end = estimate >= i ? (estimate < n ? static_cast<int>(estimate) : n) : i;
        while (end > i && !((end - 1) * resolution < s)) {
            --end;
        }
        while (end < n && end * resolution < s) {
            ++end;
        }
        for (; i < end; ++i) {
            entries[i] = j;
        }
    }
    // Entries no cumulative sum exceeds.
    for (; i < n; ++i) {
        entries[i] = 0;
    }
}

double DiscretePdf::Sample()
{
    Normalize();
    auto draw = [this] {
        const double u = rng.Next();
        double s = 0;
        int j = 0;
        for (; j < count; ++j) {
            s += bins.data[j];
            if (s >= u) {
                break;
            }
        }
        if (j > count - 1) {
            j = count - 1;
        }
        return j * d + x_min;
    };
    const double x = draw();
    if (Value(x) != 0) {
        return x;
    }
    return draw();
}

bool DiscretePdf::Normalize()
{
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += bins.data[i];
    }
    if (!(sum > 0)) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        bins.data[i] /= sum;
    }
    return true;
}

int DiscretePdf::Fill(double v)
{
    if (bins.data != nullptr) {
        for (int i = 0; i < bins.rows * bins.cols; ++i) {
            bins.data[i] = v;
        }
    }
    return bins.rows;
}

double DiscretePdf::SampleFromTable()
{
    const double u = rng.Next();
    const double i = std::trunc(u / resolution);
    if (!(i >= 0 && i < table.rows)) {
        return -1;
    }
    return table.data[static_cast<int>(i)] * d + x_min;
}

namespace {

constexpr int kDrawValues = 32768;
constexpr double kFineResolution = 0.001;

int IndexOfDraw(int k, double resolution)
{
    const double i = std::trunc(UniformOfDraw(k) / resolution);
    return i >= 0 && i <= kInt32Max ? static_cast<int>(i) : -1;
}

}  // namespace

void DiscretePdf::ValuesOfDraws(const int* draws, int n, int stride, double* out)
{
    if (n <= 0) {
        return;
    }
    const std::int32_t* entries = table.data;
    const int size = table.rows;
    const auto at = [stride](int j) { return static_cast<std::ptrdiff_t>(j) * stride; };
    if (resolution == kFineResolution) {
        for (int j = 0; j < n; ++j) {
            const int k = draws[at(j)];
            const int i = static_cast<unsigned>(k) < static_cast<unsigned>(kDrawValues)
                              ? FineTableIndex(k)
                              : IndexOfDraw(k, resolution);
            out[at(j)] = i >= 0 && i < size ? entries[i] * d + x_min : -1;
        }
    } else {
        for (int j = 0; j < n; ++j) {
            const int i = IndexOfDraw(draws[at(j)], resolution);
            out[at(j)] = i >= 0 && i < size ? entries[i] * d + x_min : -1;
        }
    }
    rng.last = UniformOfDraw(draws[at(n - 1)]);
}

void DiscretePdf::SamplesFromTable(int n, double* out)
{
    constexpr int kChunk = 64;
    int draws[kChunk];
    for (int start = 0; start < n; start += kChunk) {
        const int m = n - start < kChunk ? n - start : kChunk;
        RandomInts(draws, m);
        ValuesOfDraws(draws, m, 1, out + start);
    }
}

void DiscretePdfUniform::Set(double x1, double x2, double d_)
{
    center = (x1 + x2) / 2;
    width = x2 - x1;
    x_min = x1;
    d = d_;
    count = std::max(ToInt(std::trunc((x2 - x1) / d_ + 1), 0), 0);
    ResizeBins();
    for (int i = 0; i < count; ++i) {
        bins.data[i] = 1.0;
    }
    BuildSamplingTable(true);
}

void DiscretePdfGaussian::Set(double mean_, double sigma_, double d_)
{
    mean = mean_;
    sigma = sigma_;
    d = d_;
    count = ToInt(std::trunc(6 * sigma_ / d_ + 1), 0);
    x_min = mean_ - d_ * ((count - 1) / 2);
    if (count < 1) {
        return;
    }
    ResizeBins();
    const auto density = [&](int i) {
        const double t = i * d_ + x_min - mean_;
        return std::exp(-t * t / (2 * sigma_ * sigma_)) / (std::sqrt(2 * kPi) * sigma_);
    };
    if (d_ == 1.0 && mean_ == 0.0) {
        // Bins at whole numbers about 0 (the axis samplers'): t is the exact whole number
        // i - half, so bin half + m and bin half - m have the same t * t and the same value.
        const int half = (count - 1) / 2;
        for (int i = 0; i <= half; ++i) {
            bins.data[i] = density(i);
        }
        for (int i = half + 1; i < count; ++i) {
            bins.data[i] = i <= 2 * half ? bins.data[2 * half - i] : density(i);
        }
    } else {
        for (int i = 0; i < count; ++i) {
            bins.data[i] = density(i);
        }
    }
    BuildSamplingTable(true);
}

void DiscretePdfPoisson::SetLambda(double lambda_)
{
    lambda = lambda_;
    x_min = 0;
    d = 1;
    count = std::max(ToInt(std::trunc(2000 / lambda_), 0), 0);
    ResizeBins();
    double factorial = 1;
    for (int k = 0; k < count; ++k) {
        if (k > 0) {
            factorial *= k;
        }
        const double p = std::pow(lambda_, k) / (std::exp(lambda_) * factorial);
        // Far in the tail both powers overflow and inf / inf gives NaN where the probability is
        // 0; a NaN bin would poison the normalisation and leave the table empty.
        bins.data[k] = std::isnan(p) ? 0.0 : p;
    }
    BuildSamplingTable(true);
}

DiscretePdf3D::DiscretePdf3D(const DiscretePdf3D& other)
    : rng(other.rng)
{
    *this = other;
}

DiscretePdf3D& DiscretePdf3D::operator=(const DiscretePdf3D& other)
{
    if (&other == this) {
        return *this;
    }
    if (other.grid.ndim1 > 0) {
        grid.Resize(other.grid.ndim1, other.grid.ndim2, other.grid.ndim3);
        for (int i = 0; i < grid.ndim1; ++i) {
            const Array2D<double>& from = other.grid.slices[i];
            for (int k = 0; k < from.rows * from.cols; ++k) {
                grid.slices[i].data[k] = from.data[k];
            }
        }
    } else {
        grid.Destroy();
    }
    x_min = other.x_min;
    y_min = other.y_min;
    z_min = other.z_min;
    dx = other.dx;
    dy = other.dy;
    dz = other.dz;
    table = other.table;
    resolution = other.resolution;
    rng = other.rng;
    return *this;
}

void DiscretePdf3D::Set(double x1, double x2, double dx_, double y1, double y2, double dy_,
                        double z1, double z2, double dz_)
{
    x_min = x1;
    dx = dx_;
    const int dim1 = ToInt(std::floor((x2 - x1) / dx_) + 1, 0);
    TESSEL_ASSERT_TEXT(dim1 > 0, "dim1>0");
    y_min = y1;
    dy = dy_;
    const int dim2 = ToInt(std::floor((y2 - y1) / dy_) + 1, 0);
    TESSEL_ASSERT_TEXT(dim2 > 0, "dim2>0");
    z_min = z1;
    dz = dz_;
    const int dim3 = ToInt(std::floor((z2 - z1) / dz_) + 1, 0);
    TESSEL_ASSERT_TEXT(dim3 > 0, "dim3>0");
    grid.Resize(dim1, dim2, dim3);
    for (int i = 0; i < dim1; ++i) {
        for (int k = 0; k < dim2 * dim3; ++k) {
            grid.slices[i].data[k] = 0;
        }
    }
}

void DiscretePdf3D::CellIndex(int& i, int& j, int& k, double x, double y, double z) const
{
    i = ToInt(Nearest((x - x_min) / dx), -1);
    j = ToInt(Nearest((y - y_min) / dy), -1);
    k = ToInt(Nearest((z - z_min) / dz), -1);
}

double DiscretePdf3D::Value(double x, double y, double z) const
{
    int i = 0;
    int j = 0;
    int k = 0;
    CellIndex(i, j, k, x, y, z);
    if (i < 0 || i >= grid.ndim1 || j < 0 || j >= grid.ndim2 || k < 0 || k >= grid.ndim3) {
        return 0;
    }
    return grid.slices[i].Data(j, k);
}

void DiscretePdf3D::BuildSamplingTable()
{
    const int nx = grid.ndim1;
    const int ny = grid.ndim2;
    const int nz = grid.ndim3;
    resolution = 1 / (10.0 * nx * ny * nz);
    const int n = TableSize(resolution);
    ZeroTable(table, n);
    Normalize();
    double s = 0;
    int t = 0;
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) {
            for (int k = 0; k < nz; ++k) {
                s += grid.slices[i].Data(j, k);
                while (t * resolution < s && t < n) {
                    table.data[t] = k + (j + i * ny) * nz;
                    ++t;
                }
            }
        }
    }
}

void DiscretePdf3D::Normalize()
{
    double sum = 0;
    for (int i = 0; i < grid.ndim1; ++i) {
        for (int k = 0; k < grid.ndim2 * grid.ndim3; ++k) {
            sum += grid.slices[i].data[k];
        }
    }
    if (!(sum > 0)) {
        return;
    }
    for (int i = 0; i < grid.ndim1; ++i) {
        for (int k = 0; k < grid.ndim2 * grid.ndim3; ++k) {
            grid.slices[i].data[k] /= sum;
        }
    }
}
