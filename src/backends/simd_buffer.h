#pragma once
// Heap storage for the vector kernels, starting on a cache line.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace Backend {

/// The alignment of the vector kernels' buffers: a cache line, which is also the width of the widest vector.
/// malloc aligns to 16 bytes only: a buffer of 64-byte vectors that starts elsewhere on a line has every vector
/// straddle two lines, and each load and store of it then costs two accesses.
inline constexpr std::size_t kSimdAlignment = 64;

/// Allocates on kSimdAlignment boundaries. Throws std::bad_alloc like operator new.
template <class T>
struct SimdAllocator {
    using value_type = T;
    SimdAllocator() noexcept = default;
    template <class U>
    SimdAllocator(const SimdAllocator<U>&) noexcept {}
    // operator new with an alignment goes to memalign, which glibc serves past its per-thread cache, several times
    // slower than a plain block: the small permanents, which build their buffers at every call, would feel it. A
    // plain block one line longer holds the aligned one, and the byte before that says how far into the block it
    // starts (1 to 64).
    T* allocate(std::size_t n) {
        if (n > (static_cast<std::size_t>(-1) - kSimdAlignment) / sizeof(T)) throw std::bad_array_new_length();
        auto* block = static_cast<unsigned char*>(::operator new(n * sizeof(T) + kSimdAlignment));
        const std::size_t skip = kSimdAlignment - reinterpret_cast<std::uintptr_t>(block) % kSimdAlignment;
        unsigned char* start = block + skip;
        start[-1] = static_cast<unsigned char>(skip);
        return reinterpret_cast<T*>(start);
    }
    void deallocate(T* p, std::size_t) noexcept {
        auto* start = reinterpret_cast<unsigned char*>(p);
        ::operator delete(start - start[-1]);
    }
    template <class U>
    bool operator==(const SimdAllocator<U>&) const noexcept {
        return true;
    }
};

/// A std::vector whose data() is a multiple of kSimdAlignment.
template <class T>
using SimdVector = std::vector<T, SimdAllocator<T>>;

}  // namespace Backend
