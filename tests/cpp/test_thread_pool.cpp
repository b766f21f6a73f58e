// The thread pool: results in task order, errors at collection, and waits nested inside tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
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
