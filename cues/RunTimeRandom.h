#pragma once

#include <cstdint>

namespace tessel {

/// The run-time library's linear congruential generator (state * 214013 + 2531011, results
/// 0..32767), kept as an object of its own so that mean-shift clustering draws the same
/// sequence on every platform and never disturbs the system generator or the C library's.
class RunTimeRandom {
public:
    static constexpr int kMax = 0x7fff;

    explicit RunTimeRandom(std::uint32_t seed = 1)
        : m_state(seed)
    {}

    void Seed(std::uint32_t seed) { m_state = seed; }

    /// The next value in 0..kMax; the state wraps modulo 2^32.
    int Next()
    {
        m_state = m_state * 214013u + 2531011u;
        return static_cast<int>((m_state >> 16) & 0x7fffu);
    }

private:
    std::uint32_t m_state;
};

}  // namespace tessel
