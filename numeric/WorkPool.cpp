#include "numeric/WorkPool.h"

#include <algorithm>
#include <chrono>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSEL_PAUSE() _mm_pause()
#else
#define TESSEL_PAUSE() std::this_thread::yield()
#endif

namespace tessel {

namespace {

// A worker keeps watching for the next loop this long before it sleeps: the passes of one move
// ask for loops back to back, and a wake-up costs more than most of them.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(200);

thread_local int t_slot = 0;

std::uint32_t GenerationOf(std::uint64_t cursor)
{
    return static_cast<std::uint32_t>(cursor >> 32);
}

/// Whether generation `now` is a loop on offer that is newer than `seen`: loops have even
/// generations, the odd one before each marks its fields being written.
bool IsOpen(std::uint32_t now, std::uint32_t seen)
{
    return now != seen && (now & 1u) == 0;
}

std::uint32_t NextOf(std::uint64_t cursor)
{
    return static_cast<std::uint32_t>(cursor);
}

}  // namespace

int WorkPool::UsableCores()
{
#if defined(__linux__)
    // The cores this process may run on, which a pinned run has fewer of than the machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(CPU_COUNT(&set), 1);
    }
#endif
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

WorkPool& WorkPool::Shared()
{
    static WorkPool pool(std::min(UsableCores(), kMaxSharedThreads));
    return pool;
}

int WorkPool::ThreadSlot()
{
    return t_slot;
}

WorkPool::WorkPool(int threads)
{
    Start(threads);
}

WorkPool::~WorkPool()
{
    Stop();
}

void WorkPool::Resize(int threads)
{
    Stop();
    Start(threads);
}

void WorkPool::Start(int threads)
{
    m_stop.store(false);
    // Taken here, not by the new thread, which may first look after a loop was offered.
    const std::uint32_t seen = GenerationOf(m_cursor.load());
    for (int i = 1; i < threads; ++i) {
        m_workers.emplace_back([this, seen, i] {
            t_slot = i;
            WorkerLoop(seen);
        });
    }
}

void WorkPool::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_sleep_mutex);
        m_stop.store(true);
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers) {
        t.join();
    }
    m_workers.clear();
}

void WorkPool::RunInPlace(int n, Call call, void* body)
{
    int error_index = -1;
    std::exception_ptr error;
    for (int i = 0; i < n; ++i) {
        try {
            call(body, i);
        } catch (...) {
            if (error_index < 0) {
                error_index = i;
                error = std::current_exception();
            }
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void WorkPool::Run(int n, int grain, Call call, void* body)
{
    if (n <= 0) {
        return;
    }
    bool idle = false;
    if (m_workers.empty() || n == 1 || !m_busy.compare_exchange_strong(idle, true)) {
        RunInPlace(n, call, body);
        return;
    }
    // An odd generation first: a worker still holding the last loop's cursor would otherwise
    // claim an iteration of it while this loop's fields are half written.
    const std::uint32_t closed = GenerationOf(m_cursor.load(std::memory_order_relaxed)) + 1;
    m_cursor.store(static_cast<std::uint64_t>(closed) << 32);
    m_n.store(n, std::memory_order_relaxed);
    m_grain.store(std::max(grain, 1), std::memory_order_relaxed);
    m_call.store(call, std::memory_order_relaxed);
    m_body.store(body, std::memory_order_relaxed);
    m_error_index = -1;
    m_error = nullptr;
    m_finished.store(0, std::memory_order_relaxed);
    const std::uint32_t generation = closed + 1;
    m_cursor.store(static_cast<std::uint64_t>(generation) << 32);
    if (m_sleepers.load() > 0) {
        {
            std::lock_guard<std::mutex> lock(m_sleep_mutex);
        }
        m_wake.notify_all();
    }
    Work(generation);
    while (m_finished.load(std::memory_order_acquire) < n) {
        TESSEL_PAUSE();
    }
    std::exception_ptr error = std::move(m_error);
    m_error = nullptr;
    m_busy.store(false);
    if (error) {
        std::rethrow_exception(error);
    }
}

void WorkPool::Work(std::uint32_t generation)
{
    for (;;) {
        std::uint64_t cursor = m_cursor.load(std::memory_order_acquire);
        if (GenerationOf(cursor) != generation) {
            return;
        }
        // Read before the claim; the claim proves no newer loop replaced them meanwhile.
        const int n = m_n.load(std::memory_order_relaxed);
        const int grain = m_grain.load(std::memory_order_relaxed);
        const Call call = m_call.load(std::memory_order_relaxed);
        void* const body = m_body.load(std::memory_order_relaxed);
        const auto first = static_cast<int>(NextOf(cursor));
        if (first >= n) {
            return;
        }
        if (!m_cursor.compare_exchange_weak(cursor, cursor + static_cast<std::uint64_t>(grain),
                                            std::memory_order_acq_rel)) {
            continue;
        }
        const int last = std::min(first + grain, n);
        for (int i = first; i < last; ++i) {
            try {
                call(body, i);
            } catch (...) {
                Record(i, std::current_exception());
            }
        }
        m_finished.fetch_add(last - first, std::memory_order_acq_rel);
    }
}

void WorkPool::Record(int index, std::exception_ptr error)
{
    std::lock_guard<std::mutex> lock(m_error_mutex);
    if (m_error_index < 0 || index < m_error_index) {
        m_error_index = index;
        m_error = std::move(error);
    }
}

void WorkPool::WorkerLoop(std::uint32_t seen)
{
    for (;;) {
        const auto give_up = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        std::uint32_t now = GenerationOf(m_cursor.load(std::memory_order_acquire));
        for (int spins = 0; !IsOpen(now, seen) && !m_stop.load(std::memory_order_relaxed);
             ++spins) {
            TESSEL_PAUSE();
            if ((spins & 63) == 63 && std::chrono::steady_clock::now() > give_up) {
                std::unique_lock<std::mutex> lock(m_sleep_mutex);
                m_sleepers.fetch_add(1);
                m_wake.wait(lock, [&] {
                    return m_stop.load() || IsOpen(GenerationOf(m_cursor.load()), seen);
                });
                m_sleepers.fetch_sub(1);
            }
            now = GenerationOf(m_cursor.load(std::memory_order_acquire));
        }
        if (m_stop.load()) {
            return;
        }
        seen = now;
        Work(now);
    }
}

}  // namespace tessel
