// How the pool starts its workers: every new thread is started before the pool waits for any of them. Seen through
// pthread_create, which this file interposes: while a test arms it, each new thread holds at its start until the
// thread growing the pool has made all of them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/thread_pool.h"

namespace {

std::atomic<unsigned> expected{0};  // the threads a test waits for; 0 when not armed
std::atomic<unsigned> created{0};
std::atomic<unsigned> sawAll{0};  // threads that found all of them made before they went on
std::atomic<bool> gaveUp{false};  // a thread waited in vain: the others do not wait any more

struct Start {
    void* (*routine)(void*);
    void* arg;
};

void* heldStart(void* p) {
    const Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    // A bound on a hang, not a speed: a pool that waits for this thread's report before it makes the next one
    // would wait for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (created.load() < expected.load() && !gaveUp.load()) {
        if (std::chrono::steady_clock::now() > deadline) gaveUp = true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (created.load() >= expected.load()) sawAll.fetch_add(1);
    return start.routine(start.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (expected.load() == 0) return next(thread, attr, routine, arg);
    auto* start = new Start{routine, arg};
    const int result = next(thread, attr, heldStart, start);
    if (result == 0) created.fetch_add(1);
    else delete start;
    return result;
}

TEST(ThreadPoolStart, EveryNewWorkerIsStartedBeforeThePoolWaitsForAny) {
    for (const unsigned workers : {1u, 16u, 64u}) {
        ThreadPool pool(0);
        created = 0;
        sawAll = 0;
        gaveUp = false;
        expected = workers;
        pool.reserve(workers);
        expected = 0;
        EXPECT_EQ(pool.size(), workers);
        EXPECT_EQ(sawAll.load(), workers) << workers << " workers";
        EXPECT_EQ(pool.map(workers, [](std::size_t i) { return i; }).back(), workers - 1);
    }
}
