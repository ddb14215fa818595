#pragma once

#include "numeric/Complex.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tessel {

/// Stores a computed value into a matrix element of type T, the one way the numeric layer
/// converts: an integer element takes the value truncated toward zero and reduced to its
/// width in two's complement (NaN and infinities give 0, so no conversion is undefined
/// behaviour); a float takes the nearest float (overflowing to infinity as IEEE rounding does);
/// a Complex takes (value, 0).
template <class T, class V>
requires std::is_arithmetic_v<V> T ToElement(V value)
{
    if constexpr (std::same_as<T, Complex>) {
        return Complex(static_cast<double>(value), 0.0);
    } else if constexpr (std::is_integral_v<V>) {
        // Integer to integer (or real) is defined for every value: wraps modulo 2^width.
        return static_cast<T>(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        if constexpr (sizeof(T) < sizeof(V)) {
            const long double v = value;
            const long double max = std::numeric_limits<T>::max();
            if (std::isfinite(v) && std::fabs(v) > max) {
                // Round to nearest: at or beyond half an ulp past the largest finite value
                // the result is infinite (the tie goes to the even, infinite side).
                const long double half_ulp =
                    std::ldexp(1.0L, std::numeric_limits<T>::max_exponent -
                                         std::numeric_limits<T>::digits - 1);
                const T magnitude = std::fabs(v) >= max + half_ulp
                                        ? std::numeric_limits<T>::infinity()
                                        : std::numeric_limits<T>::max();
                return v < 0 ? -magnitude : magnitude;
            }
        }
        return static_cast<T>(value);
    } else {
        static_assert(std::is_integral_v<T>, "ToElement: unsupported element type");
        if constexpr (!std::same_as<V, long double>) {
            // Well inside the 64-bit range the plain conversion truncates as the general path
            // does, without the extended arithmetic; NaN fails both tests.
            if (value > -9.0e18 && value < 9.0e18) {
                const auto wide = static_cast<std::int64_t>(value);
                return static_cast<T>(static_cast<std::uint64_t>(wide));
            }
        }
        const long double v = value;
        if (!std::isfinite(v)) {
            return T(0);
        }
        long double t = std::trunc(v);
        constexpr long double kTwo63 = 9223372036854775808.0L;
        if (!(std::fabs(t) < kTwo63)) {
            // Only the low 64 bits matter for an element of at most 64 bits; fmod is exact.
            constexpr long double kTwo64 = 18446744073709551616.0L;
            t = std::fmod(t, kTwo64);
            if (t >= kTwo63) {
                t -= kTwo64;
            } else if (t < -kTwo63) {
                t += kTwo64;
            }
        }
        const auto wide = static_cast<std::int64_t>(t);
        return static_cast<T>(static_cast<std::uint64_t>(wide));
    }
}

/// A Complex value stored into a Complex element, so generic code can convert every T.
template <class T>
requires std::same_as<T, Complex> T ToElement(const Complex& value)
{
    return value;
}

}  // namespace tessel
