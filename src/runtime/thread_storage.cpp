#include "runtime/thread_storage.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// glibc on ELF lets the claim walk the loaded modules; elsewhere it is claimByTouching(). A build may ask for the
// latter anywhere, to check that it builds and works without glibc.
#if defined(__GLIBC__) && defined(__ELF__) && !defined(CORVALITH_PORTABLE_THREAD_STORAGE)
#define CORVALITH_LOADER_THREAD_STORAGE 1
#endif

#ifdef CORVALITH_LOADER_THREAD_STORAGE
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <array>
#endif

namespace {

/// What the portable claim touches: a thread-local of this library.
thread_local volatile unsigned char touched = 0;

#ifdef CORVALITH_LOADER_THREAD_STORAGE

/// The argument of __tls_get_addr: a module id and an offset in its block, both 64-bit on x86-64 (x32 included),
/// both unsigned long on glibc's other ELF targets.
struct TlsIndex {
#if defined(__x86_64__)
    std::uint64_t module;
    std::uint64_t offset;
#else
    unsigned long module;
    unsigned long offset;
#endif
};

/// Modules whose block the calling thread has not allocated yet, with their sizes.
struct Unclaimed {
    static constexpr std::size_t kMax = 256;
    std::array<std::size_t, kMax> modules{};
    std::size_t count = 0;
    std::size_t bytes = 0;
};

int collect(dl_phdr_info* info, std::size_t size, void* data) {
    auto* out = static_cast<Unclaimed*>(data);
    // dlpi_tls_data is null while the calling thread has no block of the module.
    if (size < offsetof(dl_phdr_info, dlpi_tls_data) + sizeof(info->dlpi_tls_data)) return 0;
    if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr || out->count == Unclaimed::kMax) return 0;
    out->modules[out->count++] = info->dlpi_tls_modid;
    for (int k = 0; k < info->dlpi_phnum; ++k)
        if (info->dlpi_phdr[k].p_type == PT_TLS)
            out->bytes += static_cast<std::size_t>(info->dlpi_phdr[k].p_memsz + info->dlpi_phdr[k].p_align);
    return 0;
}

// Room asked beyond the blocks themselves: the thread's first malloc may need a new heap of the main arena (glibc
// maps at least 1 MiB when it cannot grow the break), and the blocks' vector of slots grows with them.
constexpr std::size_t kSpare = std::size_t{4} << 20;

/// Whether `bytes` of address space can be mapped now; maps and unmaps them.
bool roomFor(std::size_t bytes) {
    void* probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

using TlsGetAddr = void* (*)(void*);

/// The dynamic linker's entry point behind every access to a thread-local of a dynamically loaded library, which
/// allocates the calling thread's block of the module on first use; null in a static link, which has no dynamic
/// linker (and allocates every block when a thread starts). Looked up rather than linked: no public header declares
/// it, and a static link refuses even a weak reference to it.
TlsGetAddr tlsGetAddr() noexcept {
    static const auto entry = reinterpret_cast<TlsGetAddr>(dlsym(RTLD_DEFAULT, "__tls_get_addr"));
    return entry;
}

bool claimThroughTheLoader(TlsGetAddr allocate) noexcept {
    Unclaimed unclaimed;
    // The blocks are taken after the walk: the loader's entry may take the loader's locks, which the walk holds.
    dl_iterate_phdr(collect, &unclaimed);
    if (unclaimed.count == 0) return true;
    if (!roomFor(unclaimed.bytes + kSpare)) return false;
    for (std::size_t k = 0; k < unclaimed.count; ++k) {
        TlsIndex index{unclaimed.modules[k], 0};
        void* block = allocate(&index);
        // Keeps the call and its result: nothing may prove the access unused.
        asm volatile("" : : "r"(block) : "memory");
    }
    return true;
}

#endif

/// The key whose value marks a thread that has claimed its storage. glibc keeps the first keys' values in the
/// thread's descriptor, so reading one allocates nothing and needs no thread-local block.
struct ClaimedKey {
    pthread_key_t key{};
    bool valid = pthread_key_create(&key, nullptr) == 0;
};

const ClaimedKey& claimedKey() noexcept {
    static const ClaimedKey key;
    return key;
}

}  // namespace

bool claimByTouching() noexcept {
    touched = 1;
    // A throw takes the C++ runtime's per-thread exception globals, which a later throw would otherwise take.
    try {
        throw 0;
    } catch (int) {
    }
    return true;
}

bool claimThreadLocalStorage() noexcept {
#ifdef CORVALITH_LOADER_THREAD_STORAGE
    if (const TlsGetAddr allocate = tlsGetAddr()) return claimThroughTheLoader(allocate);
#endif
    return claimByTouching();
}

bool threadLocalStorageClaimed() noexcept {
    const ClaimedKey& marker = claimedKey();
    if (marker.valid && pthread_getspecific(marker.key) != nullptr) return true;
    if (!claimThreadLocalStorage()) return false;
    // A key beyond the descriptor's own slots may need a block the heap cannot give: then the next call claims
    // again, which finds nothing left to take.
    static char mark;
    if (marker.valid) pthread_setspecific(marker.key, &mark);
    return true;
}
