#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel {

/// A few threads that share loops of independent iterations with the thread that asks. Results
/// must not depend on how many threads there are: a loop's iterations write disjoint outputs,
/// and whatever is order-dependent stays with the caller.
class WorkPool {
public:
    /// The most threads the shared pool starts with; more gain little on one image.
    static constexpr int kMaxSharedThreads = 8;

    /// The process's pool: one thread per usable core, at most kMaxSharedThreads, the caller
    /// counted.
    static WorkPool& Shared();
    /// The cores this process may run on.
    static int UsableCores();

    /// A pool of `threads` threads in all, the asking thread counted: 1 (or less) runs every
    /// loop in place.
    explicit WorkPool(int threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    int Threads() const { return static_cast<int>(m_workers.size()) + 1; }
    /// The calling thread's place among the threads of the pool it works for: 1 ..
    /// Threads() - 1 for a worker, 0 for any thread that only asks for loops. It holds for a
    /// worker's life, and a resized pool numbers its new workers from 1 again, so a loop may
    /// hand each of a pool's threads a share of its own.
    static int ThreadSlot();
    /// Whether a loop runs now: a loop asked for meanwhile would run in place, so a caller
    /// cutting work into pieces for the threads may as well not.
    bool Busy() const { return m_busy.load(std::memory_order_relaxed); }
    /// Restarts the pool with `threads` threads in all; not while a loop runs.
    void Resize(int threads);

    /// body(i) once for every i in [0, n), returning when all have returned; iterations are
    /// claimed `grain` at a time. When bodies throw, every iteration still runs and the
    /// exception of the lowest iteration that threw is rethrown. A loop asked for while this
    /// pool runs another (from inside a body, or from another thread) runs in place.
    template <class Body>
    void For(int n, Body&& body, int grain = 1)
    {
        using Plain = std::remove_reference_t<Body>;
        Run(
            n, grain, [](void* b, int i) { (*static_cast<Plain*>(b))(i); },
            const_cast<void*>(static_cast<const void*>(&body)));
    }

private:
    using Call = void (*)(void*, int);

    void Run(int n, int grain, Call call, void* body);
    void RunInPlace(int n, Call call, void* body);
    void Start(int threads);
    void Stop();
    /// Waits for loops newer than generation `seen` and takes part in each.
    void WorkerLoop(std::uint32_t seen);
    /// Claims and runs chunks of the loop of generation `generation` until none is left.
    void Work(std::uint32_t generation);
    void Record(int index, std::exception_ptr error);

    std::vector<std::thread> m_workers;

    // The loop on offer. Its fields are written only while no loop runs; a worker trusts what
    // it read once it claims a chunk under the generation it read them for.
    std::atomic<int> m_n{0};
    std::atomic<int> m_grain{1};
    std::atomic<Call> m_call{nullptr};
    std::atomic<void*> m_body{nullptr};
    /// The generation of the loop on offer (high half, even; odd while a loop is being set up)
    /// and its next unclaimed iteration.
    std::atomic<std::uint64_t> m_cursor{0};
    /// Iterations of the loop on offer that have returned.
    std::atomic<int> m_finished{0};
    std::atomic<bool> m_busy{false};

    std::mutex m_error_mutex;
    int m_error_index = -1;
    std::exception_ptr m_error;

    std::mutex m_sleep_mutex;
    std::condition_variable m_wake;
    std::atomic<int> m_sleepers{0};
    std::atomic<bool> m_stop{false};
};

}  // namespace tessel
