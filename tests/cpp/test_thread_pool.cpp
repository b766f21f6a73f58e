// The thread pool: results in task order, errors at collection, waits nested inside tasks, and growth.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/thread_pool.h"

using std::size_t;

TEST(ThreadPool, ResultsInTaskOrderAndErrorsAtCollection) {
    ThreadPool pool(4);
    const auto squares = pool.map(50, [](size_t i) { return i * i; });
    for (size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i);

    std::atomic<int> finished{0};
    EXPECT_THROW(pool.map(8,
                          [&](size_t i) {
                              finished.fetch_add(1);
                              if (i == 5) throw std::out_of_range("five");
                              return i;
                          }),
                 std::out_of_range);
    EXPECT_EQ(finished.load(), 8);  // every task ran to its end before the error reached the caller

    std::atomic<bool> release{false};
    auto handle = pool.submit([&] {
        while (!release.load()) std::this_thread::yield();
        return 7;
    });
    EXPECT_FALSE(handle.ready());  // it cannot finish before the release
    release = true;
    EXPECT_EQ(handle.get(), 7);
}

TEST(ThreadPool, NestedWaitsDoNotDeadlock) {
    ThreadPool pool(1);
    const auto sums = pool.map(4, [&](size_t i) {
        const auto inner = pool.map(4, [i](size_t j) { return i + j; });
        return inner[0] + inner[3];
    });
    EXPECT_EQ(sums, (std::vector<size_t>{3, 5, 7, 9}));
}

TEST(ThreadPool, EveryWorkerCountedRunsATaskAtTheSameTimeAsTheOthers) {
    // Two threads grow one pool together, in steps: each step's new workers start together.
    ThreadPool pool(3);
    std::thread other([&] {
        pool.reserve(20);
        pool.reserve(64);
    });
    pool.reserve(40);
    pool.reserve(64);
    other.join();
    ASSERT_EQ(pool.size(), 64u);

    // 64 tasks that each wait for all 64 to have started: they end only when every counted worker runs one.
    constexpr std::size_t kTasks = 64;
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> release{false};
    std::mutex idsMutex;
    std::set<std::thread::id> ids;
    std::vector<TaskHandle<void>> handles;
    for (std::size_t i = 0; i < kTasks; ++i)
        handles.push_back(pool.submit([&] {
            {
                std::lock_guard lock(idsMutex);
                ids.insert(std::this_thread::get_id());
            }
            arrived.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        }));
    // A bound on a hang, not a speed: a worker that is counted but does not run would keep its task queued forever.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (arrived.load() < kTasks && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    EXPECT_EQ(arrived.load(), kTasks);
    release = true;
    for (auto& h : handles) h.get();  // a task still queued runs here
    EXPECT_EQ(ids.size(), kTasks);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}
