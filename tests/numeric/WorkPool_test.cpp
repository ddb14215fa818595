#include "numeric/WorkPool.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using tessel::WorkPool;

namespace {

// Every iteration exactly once, whatever the pool's size and the claim size, over many loops
// back to back (the case of one move's passes): a worker late from one loop must not claim an
// iteration of the next.
TEST(WorkPool, RunsEveryIterationOnceInEveryLoop)
{
    for (int threads : {1, 2, 5}) {
        WorkPool pool(threads);
        EXPECT_EQ(pool.Threads(), threads);
        for (int round = 0; round < 500; ++round)
            for (int grain : {1, 3, 64}) {
                for (int n : {0, 1, 2, 7, 1000}) {
                    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
                    pool.For(
                        n, [&](int i) { runs[static_cast<std::size_t>(i)].fetch_add(1); }, grain);
                    for (int i = 0; i < n; ++i) {
                        ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1)
                            << threads << " threads, grain " << grain << ", n " << n << ", i " << i;
                    }
                }
            }
    }
}

TEST(WorkPool, SharesALongLoopAmongItsThreads)
{
    WorkPool pool(4);
    std::mutex mutex;
    std::vector<std::thread::id> seen;
    std::atomic<int> waiting{0};
    // Each of the first iterations waits until a second thread joins in, so one thread alone
    // would never finish them.
    pool.For(2, [&](int) {
        waiting.fetch_add(1);
        while (waiting.load() < 2) {
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::this_thread::get_id());
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
}

// The lowest throwing iteration's exception, after every iteration ran; the pool stays usable.
TEST(WorkPool, RethrowsTheLowestIterationsExceptionAfterAllRan)
{
    for (int threads : {1, 3}) {
        WorkPool pool(threads);
        std::atomic<int> ran{0};
        try {
            pool.For(200, [&](int i) {
                ran.fetch_add(1);
                if (i == 150 || i == 37 || i == 90) {
                    throw std::runtime_error(std::to_string(i));
                }
            });
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "37");
        }
        EXPECT_EQ(ran.load(), 200);
        std::atomic<int> after{0};
        pool.For(10, [&](int) { after.fetch_add(1); });
        EXPECT_EQ(after.load(), 10);
    }
}

// A loop asked for from inside a body, or from another thread while a loop runs, runs in place
// instead of waiting for the pool.
TEST(WorkPool, RunsANestedOrConcurrentLoopInPlace)
{
    WorkPool pool(3);
    EXPECT_FALSE(pool.Busy());
    std::atomic<int> inner{0};
    pool.For(8, [&](int) {
        EXPECT_TRUE(pool.Busy());
        const std::thread::id here = std::this_thread::get_id();
        pool.For(5, [&](int) {
            EXPECT_EQ(std::this_thread::get_id(), here);
            inner.fetch_add(1);
        });
    });
    EXPECT_EQ(inner.load(), 40);
    EXPECT_FALSE(pool.Busy());

    std::atomic<int> outside{0};
    std::atomic<bool> release{false};
    std::thread other;
    pool.For(2, [&](int i) {
        if (i != 0) {
            return;
        }
        other = std::thread([&] {
            pool.For(6, [&](int) { outside.fetch_add(1); });
            release.store(true);
        });
        while (!release.load()) {
            std::this_thread::yield();
        }
    });
    other.join();
    EXPECT_EQ(outside.load(), 6);
}

TEST(WorkPool, SharedPoolFitsTheUsableCores)
{
    EXPECT_GE(WorkPool::UsableCores(), 1);
    EXPECT_EQ(WorkPool::Shared().Threads(),
              std::min(WorkPool::UsableCores(), WorkPool::kMaxSharedThreads));
}

TEST(WorkPool, ResizesBetweenLoops)
{
    WorkPool pool(1);
    pool.Resize(4);
    EXPECT_EQ(pool.Threads(), 4);
    std::atomic<int> sum{0};
    pool.For(
        100, [&](int i) { sum.fetch_add(i); }, 7);
    EXPECT_EQ(sum.load(), 4950);
    pool.Resize(1);
    EXPECT_EQ(pool.Threads(), 1);
    pool.For(3, [&](int i) { sum.fetch_add(i); });
    EXPECT_EQ(sum.load(), 4953);
}

// Each thread of a loop in its own slot, the asking thread in slot 0, and a resized pool's new
// workers numbered from 1 again: loops that hand each thread a share of their own rely on it.
TEST(WorkPool, NumbersItsThreadsFromZeroAfterEveryResize)
{
    EXPECT_EQ(WorkPool::ThreadSlot(), 0);
    WorkPool pool(2);
    for (int threads : {2, 5, 3, 8, 8}) {
        pool.Resize(threads);
        std::mutex mutex;
        std::vector<std::pair<int, std::thread::id>> seen;
        std::atomic<int> arrived{0};
        // No iteration ends before every thread holds one, so each thread runs exactly one.
        pool.For(threads, [&](int) {
            arrived.fetch_add(1);
            while (arrived.load() < threads) {
                std::this_thread::yield();
            }
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(WorkPool::ThreadSlot(), std::this_thread::get_id());
        });
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
        for (int k = 0; k < threads; ++k) {
            EXPECT_EQ(seen[static_cast<std::size_t>(k)].first, k) << threads << " threads";
        }
        EXPECT_EQ(seen[0].second, std::this_thread::get_id()) << threads << " threads";
    }
}

}  // namespace
