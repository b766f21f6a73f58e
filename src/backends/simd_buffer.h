#pragma once
// Heap storage for the vector kernels, starting on a cache line.
#include <cstddef>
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
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kSimdAlignment}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t{kSimdAlignment}); }
    template <class U>
    bool operator==(const SimdAllocator<U>&) const noexcept {
        return true;
    }
};

/// A std::vector whose data() is a multiple of kSimdAlignment.
template <class T>
using SimdVector = std::vector<T, SimdAllocator<T>>;

}  // namespace Backend
