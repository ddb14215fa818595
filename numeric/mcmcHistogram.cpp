/*
 * Keeps weights in equal-width bins plus two outside masses, and combines, scales, compares and
 * stores them as text. Set, Read and assignment all size the bins through SetCount, which leaves
 * new bins uninitialised, so each caller fills them straight afterwards. ValueAt divides by d, so
 * one of those three has to supply a width before lookups mean anything.
 */
#include "numeric/mcmcHistogram.h"

#include "numeric/Matrix.h"
#include "numeric/TextParse.h"
#include "platform/Assert.h"
#include "platform/Storage.h"
#include "platform/TextIO.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// floor((x2 - x1) / d) + 1 as a count, 0 when it is not a representable positive count.
int BinCount(double x1, double x2, double d)
{
    // Both ends get a bin: from 0 to 1 with width 0.25 this is floor(4) + 1 = 5.
    const double n = std::floor((x2 - x1) / d) + 1;
    // Tested as a double because converting an out-of-range value to int is undefined; NaN fails
    // the comparison and gives 0 too.
    return (n >= 1 && n <= std::numeric_limits<std::int32_t>::max()) ? static_cast<int>(n) : 0;
}

}  // namespace

mcmcHistogram::~mcmcHistogram()
{
    delete[] bins;
    bins = nullptr;
    count = 0;
    x_min = d = below = above = mean = 0;
    ignore_outside = false;
}

mcmcHistogram& mcmcHistogram::operator=(const mcmcHistogram& a)
{
    if (&a == this) {
        return *this;
    }
    SetCount(a.count);
    // With a.count at 0, SetCount has kept the old count, so looping over it would read bins that
    // a does not have.
    if (a.count > 0) {
        for (int i = 0; i < count; ++i) {
            bins[i] = a.bins[i];
        }
    }
    x_min = a.x_min;
    d = a.d;
    below = a.below;
    above = a.above;
    mean = a.mean;
    ignore_outside = a.ignore_outside;
    return *this;
}

mcmcHistogram& mcmcHistogram::operator+=(const mcmcHistogram& a)
{
    TESSEL_ASSERT_TEXT(count == a.count, "count==a.count");
    TESSEL_ASSERT_TEXT(d == a.d, "d==a.d");
    for (int i = 0; i < count; ++i) {
        bins[i] += a.bins[i];
    }
    below += a.below;
    above += a.above;
    return *this;
}

bool mcmcHistogram::SetCount(int n)
{
    if (n != count && n > 0) {
        double* fresh = tessel::TryNewArray<double>(static_cast<std::size_t>(n));
        if (fresh == nullptr) {
            tessel::MatrixStorageExhausted();
        }
        // Released only after the new array exists. The old contents are not carried over.
        delete[] bins;
        bins = fresh;
        count = n;
    }
    return true;
}

int mcmcHistogram::Write(std::FILE* f)
{
    std::string text = tessel::FormatString("%d\n", count);
    for (double v : {x_min, d, below, above}) {
        text += tessel::FormatString("%.14lf\n", v);
    }
    for (int i = 0; i < count; ++i) {
        text += tessel::FormatString("%.14lf\n", bins[i]);
    }
    std::fputs(text.c_str(), f);
    return count;
}

int mcmcHistogram::Read(std::FILE* f)
{
    // Everything is parsed into locals first: only a complete block changes the histogram.
    // The bins are gathered as they parse, so a huge count in a short file costs nothing.
    if (f == nullptr) {
        return -1;
    }
    std::string token;
    std::int32_t n = 0;
    if (!tessel::ReadToken(f, token) || !tessel::ParseInt32(token, n)) {
        return -1;
    }
    double fields[4] = {};
    for (double& field : fields) {
        if (!tessel::ReadToken(f, token) || !tessel::ParseDouble(token, field)) {
            return -1;
        }
    }
    // A count of -1 would be returned as the failure value, so it must change nothing.
    if (n == -1) {
        return -1;
    }
    std::vector<double> values;
    for (std::int32_t i = 0; i < n; ++i) {
        double v = 0;
        if (!tessel::ReadToken(f, token) || !tessel::ParseDouble(token, v)) {
            return -1;
        }
        values.push_back(v);
    }
    x_min = fields[0];
    d = fields[1];
    below = fields[2];
    above = fields[3];
    // Leaves count equal to n for a positive n, so the loop below stays in bounds; for the rest it
    // does not run.
    SetCount(n);
    for (std::int32_t i = 0; i < n; ++i) {
        bins[i] = values[static_cast<std::size_t>(i)];
    }
    return n;
}

void mcmcHistogram::Set(double x1, double x2, double d_)
{
    x_min = x1;
    d = d_;
    TESSEL_ASSERT_TEXT(x1 <= x2, "x1<=x2");
    const int count_temp = BinCount(x1, x2, d_);
    TESSEL_ASSERT_TEXT(count_temp > 0, "count_temp>0");
    SetCount(count_temp);
    // Needed even when the count is unchanged, as SetCount then keeps the old values.
    Init(0);
}

void mcmcHistogram::Normalize()
{
    double s = 0;
    for (int i = 0; i < count; ++i) {
        s += bins[i];
    }
    if (!ignore_outside) {
        s += below + above;
    }
    // Written as a negation so that a NaN total also leaves everything as it was. Bins 1 and 3
    // with below 1 total 5 and become 0.2, 0.6 and 0.2; with ignore_outside they become 0.25 and
    // 0.75, and below stays 1.
    if (!(s > 0)) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        bins[i] /= s;
    }
    if (!ignore_outside) {
        below /= s;
        above /= s;
    }
}

int mcmcHistogram::Init(double v)
{
    for (int i = 0; i < count; ++i) {
        bins[i] = v;
    }
    below = 0;
    above = 0;
    return count;
}

int mcmcHistogram::DataSize()
{
    return count > 0 ? 2 * count + 8 : 8;
}

double mcmcHistogram::L1Distance(const mcmcHistogram& a) const
{
    // Comes before the count check, so an empty histogram is at distance 0 from any other.
    if (count <= 0) {
        return 0;
    }
    TESSEL_ASSERT_TEXT(count == a.count, "count==a.count");
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += std::fabs(bins[i] - a.bins[i]);
    }
    return sum;
}

double mcmcHistogram::ExpSumAndMean()
{
    double sum = 0;
    double moment = 0;
    for (int i = 0; i < count; ++i) {
        sum += std::exp(-bins[i]);
        moment += i * bins[i];
    }
    // A true mean only when the bins sum to 1: x_min 10, d 2 and bins 0.5, 0.5 give 10 + 2 * 0.5 =
    // 11.
    mean = x_min + d * moment;
    return sum;
}

double mcmcHistogram::ValueAt(double x) const
{
    // Floor, not truncation, sends values just under x_min to below: with x_min 0 and d 0.5, x =
    // -0.1 gives -1, where truncation would pick bin 0.
    const double b = std::floor((x - x_min) / d);
    if (b < 0) {
        return below;
    }
    if (b < count) {
        return bins[static_cast<int>(b)];
    }
    return above;
}
