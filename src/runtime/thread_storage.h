#pragma once
// Thread-local storage taken up front, so that a thread never meets glibc's lazy allocation of it when memory runs
// out: glibc ends the process when a thread's first use of a library's thread-local block finds no memory.

/// Allocates on the calling thread every thread-local block that a loaded library has and this thread has not
/// allocated yet: the C++ runtime's exception globals (which the first `throw` on a thread needs, std::bad_alloc
/// included), this module's own thread-locals and those of the libraries it calls. Returns false, allocating
/// nothing, when the address space cannot hold them with room to spare; true once they are all allocated.
/// Throws nothing and allocates nothing from the C++ heap before the blocks are taken.
bool claimThreadLocalStorage() noexcept;
