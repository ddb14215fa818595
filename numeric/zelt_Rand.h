#pragma once

#include "numeric/Matrix.h"
#include "numeric/Matrix3D.h"

#include <cstdint>

// The system's one reproducible random source: a linear congruential generator with a single
// global state (initially 1). A run seeds it with 2000, and every random decision draws from
// it, so the order and number of draws is part of the system's behaviour.

/// Sets the global state.
void SeedRandom(unsigned seed);
/// state = state * 214013 + 2531011 (mod 2^32); returns (state >> 16) & 0x7fff, 0..32767.
int RandomInt();
/// The next n values of RandomInt(), in order, into out.
void RandomInts(int* out, int n);

/// What RandomUniform::Draw makes of one RandomInt() value.
inline double UniformOfDraw(int k)
{
    return k * 3.051850947599719e-05;
}

/// The entry trunc(UniformOfDraw(k) / 0.001) of a fine sampling table (resolution 0.001) for a
/// generator value k in 0..32767, in integers: that quotient never lies within rounding of a
/// whole number but at k = 0 and k = 32767, where both forms are exact, so they agree on every
/// value (the tests check all of them) and the division is saved. The integer quotient
/// k * 1000 / 32767 is in turn k * 32769001 / 2^30 for every such k (32769001 / 2^30 lies
/// just above 1000 / 32767, and the excess k * (32769001 / 2^30 - 1000 / 32767) stays below the
/// distance to the next whole number for every k below 32768):
/// one multiplication and a shift in place of the division by a constant's longer sequence.
inline int FineTableIndex(int k)
{
    return static_cast<int>((static_cast<std::uint64_t>(static_cast<unsigned>(k)) * 32769001u) >>
                            30);
}

/// Uniform [0, 1] draws from the global generator. Construction consumes two draws (the first
/// is dropped, the second kept as `last`); copying consumes none.
class RandomUniform {
public:
    RandomUniform();

    /// RandomInt() / 32767, both ends included.
    double Draw();
    /// Draw(), also kept as `last`.
    double Next();

    /// Not used by the draws (they use the global state); -1.
    std::int32_t seed = -1;
    double last = 0;
};

/// One-dimensional distribution over `count` equal bins from x_min with width d, and an
/// inverse-cumulative table for sampling. A value belongs to its nearest bin (the lower one on a
/// tie). Owns its generator: every construction consumes two draws of the global sequence,
/// copies consume none, so holders must not build spare distributions.
class DiscretePdf {
public:
    DiscretePdf();
    DiscretePdf(const DiscretePdf&) = default;
    DiscretePdf& operator=(const DiscretePdf&) = default;
    virtual ~DiscretePdf() = default;

    /// One bin per element in linear order (Set(0, n - 1, 1), then the values), then the fine
    /// table. Returns count. The data must not be empty.
    virtual int SetFromData(const Matrix<int>& data);
    virtual int SetFromData(const Matrix<float>& data);
    /// Bins from x1 to x2 (included) of width d, all 0; x1 <= x2 and d > 0 are required.
    virtual void Set(double x1, double x2, double d);
    /// Nearest bin = v; nothing outside the bins.
    virtual void SetValue(double x, double v);
    /// Nearest bin += v; nothing outside the bins.
    virtual void AddValue(double x, double v);
    /// Nearest bin's value; 0 outside.
    virtual double Value(double x) const;
    /// Sum of the bins up to the nearest one (the last at most); 0 below the range.
    virtual double Cumulative(double x) const;
    /// log of the bin (x - x_min) / d truncated toward zero (not the nearest); -1e99 outside
    /// or for a bin that is not positive.
    virtual double LogValue(double x) const;
    /// exp(LogValue(x) / T).
    virtual double TemperedValue(double x, double T) const;
    /// Forward difference of LogValue over one bin; the backward one at the upper end.
    virtual double LogDerivative(double x) const;
    /// Text file: x_min, d, count, then each bin, one value a line in the stream's default
    /// form. Read leaves the sampling table as it is; false (and nothing changed) when the path
    /// is null, the file cannot be opened or it does not hold a complete distribution.
    virtual bool Read(const char* path);
    /// False when the file cannot be created or written.
    virtual bool Write(const char* path) const;
    /// Normalises, then fills the table: resolution 0.001 when fine, else 0.1 / count, and
    /// 1 - trunc(-1 / resolution) entries (1001; 10*count + 1 or, through rounding, 10*count),
    /// entry i naming the first bin whose cumulative sum exceeds i * resolution.
    virtual void BuildSamplingTable(bool fine);
    /// Normalises, then the value of the first bin whose cumulative sum reaches a uniform draw;
    /// when that bin is empty, one more draw decides. One or two draws.
    virtual double Sample();
    /// Divides by the sum of the bins; false (nothing changed) when it is not positive.
    virtual bool Normalize();
    /// Every bin = v; returns the number of rows of bins.
    virtual int Fill(double v);

    /// One draw through the table: the value of its entry, or -1 outside the table.
    double SampleFromTable();
    /// SampleFromTable for n RandomInt() values drawn elsewhere, draws[j * stride] giving
    /// out[j * stride] bit for bit, without drawing; rng.last is left as those n calls would
    /// leave it. Nothing for n <= 0.
    void ValuesOfDraws(const int* draws, int n, int stride, double* out);
    /// n calls of SampleFromTable in turn into out[0 .. n - 1]: the same draws, the same
    /// values and rng.last, with the table index of each draw found without a division.
    void SamplesFromTable(int n, double* out);

    ColumnVector<double> bins;
    std::int32_t count = 0;
    double x_min = 0;
    double d = 1.0;
    /// Entry i is a bin index.
    ColumnVector<std::int32_t> table;
    double resolution = 0;
    RandomUniform rng;

protected:
    /// Bins resized to count x 1 (none for count <= 0), contents undefined.
    void ResizeBins();
};

/// Equal bins from x1 to x2.
class DiscretePdfUniform : public DiscretePdf {
public:
    /// trunc((x2 - x1) / d + 1) bins (none when that is below 1), every bin 1, fine table.
    void Set(double x1, double x2, double d) override;

    double center = 0;
    double width = 0;
};

/// Gaussian density over six standard deviations centred on the mean.
class DiscretePdfGaussian : public DiscretePdf {
public:
    /// trunc(6 sigma / d + 1) bins from mean - d * ((count - 1) / 2) (integer halving), each the
    /// density at its position, fine table; nothing beyond the fields below 1 bin.
    void Set(double mean, double sigma, double d) override;

    double mean = 0;
    double sigma = 0;
};

/// Poisson probabilities of 0, 1, ... over trunc(2000 / lambda) bins.
class DiscretePdfPoisson : public DiscretePdf {
public:
    virtual void SetLambda(double lambda);

    double lambda = 0;
};

/// Three-dimensional distribution over an nx x ny x nz grid of cells, with an inverse-
/// cumulative table of linear cell indices k + (j + i*ny)*nz. Users draw as SampleFromTable
/// does: entry trunc(rng.Next() / resolution) when inside the table. Construction consumes two
/// draws; copies consume none.
class DiscretePdf3D {
public:
    DiscretePdf3D() = default;
    DiscretePdf3D(const DiscretePdf3D& other);
    DiscretePdf3D& operator=(const DiscretePdf3D& other);
    virtual ~DiscretePdf3D() = default;

    /// Per axis: min, width, floor((max - min) / width) + 1 cells (required positive); all 0.
    virtual void Set(double x1, double x2, double dx, double y1, double y2, double dy, double z1,
                     double z2, double dz);
    /// Nearest cell's value (per axis, lower on a tie); 0 outside the grid.
    virtual double Value(double x, double y, double z) const;
    /// Resolution 1 / (10 * cells), 1 - trunc(-1 / resolution) entries; normalises first.
    virtual void BuildSamplingTable();
    /// Divides every cell by the sum when it is positive.
    virtual void Normalize();

    /// The nearest cell along each axis, not checked against the grid.
    void CellIndex(int& i, int& j, int& k, double x, double y, double z) const;

    Array3D<double> grid;
    double x_min = 0;
    double y_min = 0;
    double z_min = 0;
    double dx = 1.0;
    double dy = 1.0;
    double dz = 1.0;
    ColumnVector<std::int32_t> table;
    double resolution = 0;
    RandomUniform rng;
};
