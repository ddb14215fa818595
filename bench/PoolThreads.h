#pragma once

#include "numeric/WorkPool.h"

#include <benchmark/benchmark.h>

namespace tessel::bench {

/// The shared pool at the benchmark's thread count (its argument; 0 for the count it started
/// with) while it lives.
class PoolThreads {
public:
    explicit PoolThreads(benchmark::State& state)
        : m_old(tessel::WorkPool::Shared().Threads())
    {
        const auto threads = static_cast<int>(state.range(0));
        tessel::WorkPool::Shared().Resize(threads > 0 ? threads : m_old);
        state.counters["threads"] = tessel::WorkPool::Shared().Threads();
    }
    ~PoolThreads() { tessel::WorkPool::Shared().Resize(m_old); }
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;

private:
    int m_old;
};

}  // namespace tessel::bench
