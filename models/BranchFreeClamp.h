#pragma once

#include <emmintrin.h>

namespace tessel {

/// a < b ? a : b as one minsd, which answers alike for NaNs and signed zeros; the compiler
/// would branch on the comparison.
inline double SelectLess(double a, double b)
{
    return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b)));
}

/// a > b ? a : b as one maxsd.
inline double SelectGreater(double a, double b)
{
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b)));
}

/// ClampTo(x, lo, hi) for lo < hi without branches: when x < lo the upper clamp leaves x, so
/// testing its result decides alike.
inline double ClampBetween(double x, double lo, double hi)
{
    return SelectGreater(lo, SelectLess(hi, x));
}

}  // namespace tessel
