#pragma once

#include <cstdint>
#include <cstdio>

/// Histogram of doubles over equal bins from x_min with width d, with the masses that fell
/// below and above the range. Stored inside the texture model files as a text block. Owns its
/// bins; copies are deep.
class mcmcHistogram {
public:
    mcmcHistogram() = default;
    mcmcHistogram(const mcmcHistogram& a) { *this = a; }
    /// Frees the bins and clears every field.
    ~mcmcHistogram();

    /// Copies every field and a's bins; an a without bins leaves the old ones in place.
    /// Nothing on self-assignment.
    mcmcHistogram& operator=(const mcmcHistogram& a);
    /// Adds a's bins and outside masses; both must have the same count and width.
    mcmcHistogram& operator+=(const mcmcHistogram& a);

    /// New, uninitialised bins when n differs from count and n > 0; otherwise nothing. Always
    /// true (storage exhaustion ends the process).
    bool SetCount(int n);

    /// Text block, one value per line: count ("%d"), then x_min, d, below, above and each bin
    /// ("%.14lf"). mean and ignore_outside are not stored. Returns count.
    virtual int Write(std::FILE* f);
    /// Reads the block back, returning the count read. A count of 0 or less, or the current
    /// count, keeps the current bins (none are read for 0 or less). A truncated or malformed
    /// block, a count of -1 or a null stream returns -1 and leaves the histogram unchanged.
    virtual int Read(std::FILE* f);
    /// Bins from x1 to x2 (included) of width d, all 0; x1 <= x2 and d > 0 are required.
    virtual void Set(double x1, double x2, double d);
    /// Divides by the total (bins plus outside masses unless ignore_outside); nothing when the
    /// total is not positive.
    virtual void Normalize();
    /// Every bin = v, outside masses 0; returns count.
    virtual int Init(double v);
    /// 2*count + 8, or 8 without bins.
    virtual int DataSize();

    double L1Distance(const mcmcHistogram& a) const;
    /// Returns the sum of exp(-bin), and sets mean to x_min + d * sum(i * bin_i).
    double ExpSumAndMean();
    /// The bin x falls into (floor), or below / above outside the range.
    double ValueAt(double x) const;

    double* bins = nullptr;
    std::int32_t count = 0;
    double x_min = 0;
    double d = 0;
    double below = 0;
    double above = 0;
    double mean = 0;
    bool ignore_outside = false;
};

/// The histogram as the element type of histogram arrays; same behaviour.
class mcmcHistogramCell : public mcmcHistogram {
public:
    mcmcHistogramCell() = default;
    mcmcHistogramCell(const mcmcHistogramCell&) = default;
    mcmcHistogramCell& operator=(const mcmcHistogramCell& a)
    {
        mcmcHistogram::operator=(a);
        return *this;
    }
    ~mcmcHistogramCell() = default;
};
