#pragma once

#include "numeric/WorkPool.h"

namespace tessel::test {

/// The shared pool at a thread count for one scope, set back to its count before when it goes.
class PoolThreads {
public:
    explicit PoolThreads(int threads)
        : m_before(WorkPool::Shared().Threads())
    {
        WorkPool::Shared().Resize(threads);
    }
    ~PoolThreads() { WorkPool::Shared().Resize(m_before); }
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;

private:
    int m_before;
};

}  // namespace tessel::test
