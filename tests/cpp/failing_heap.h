#pragma once
// A heap that gives out on request, for tests of what a call does when memory runs out: the shared library
// corvalith_failing_heap replaces malloc, calloc and realloc of the whole process (an executable links it, a Python
// child process preloads it), so that every allocation counts, those of the C and C++ runtimes, of CPython with
// PYTHONMALLOC=malloc, and of the libraries, included.
#include <cstddef>

/// How the heap gives out, from the allocation a test picks: that one fails and the next ones find memory again;
/// every one fails (memory gone for good); or every one of 256 bytes or more fails while smaller blocks are still
/// served, as from the free lists of a heap that can grow no more.
enum class Refusal : int { one = 0, all = 1, large = 2 };

extern "C" {
/// Grants `grants` more allocations, then refuses as `refusal` (a Refusal) says, until corvalith_heap_restore().
[[gnu::visibility("default")]] void corvalith_heap_refuse(long long grants, int refusal) noexcept;
/// Serves every allocation again; returns how many were refused since corvalith_heap_refuse().
[[gnu::visibility("default")]] long long corvalith_heap_restore() noexcept;
}
