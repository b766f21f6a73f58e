#pragma once
// Thread-local storage taken up front, so that a thread never meets glibc's lazy allocation of it when memory runs
// out: glibc ends the process when a thread's first use of a library's thread-local block finds no memory.

/// Allocates on the calling thread every thread-local block that a loaded library has and this thread has not
/// allocated yet: the C++ runtime's exception globals (which the first `throw` on a thread needs, std::bad_alloc
/// included), this module's own thread-locals and those of the libraries it calls. Returns false, allocating
/// nothing, when the address space cannot hold them with room to spare; true once they are all allocated.
/// Throws nothing and allocates nothing from the C++ heap before the blocks are taken. Walks the loaded modules
/// with glibc on ELF; elsewhere, and in a static link, it is claimByTouching().
bool claimThreadLocalStorage() noexcept;

/// The portable claim: touches a thread-local of this library and throws and catches once, which takes the C++
/// runtime's exception globals. Returns true.
bool claimByTouching() noexcept;

/// claimThreadLocalStorage() once for each thread: true when the calling thread has claimed its storage, at this
/// call or an earlier one; false when it could not, and the next call tries again. After the first success it
/// costs one read of a pthread key and touches no thread-local block.
bool threadLocalStorageClaimed() noexcept;

/// The MemoryError of a call refused because its thread could not take its thread-local storage.
inline constexpr const char* kNoThreadStorage = "Out of memory: no room for this thread's thread-local storage";
