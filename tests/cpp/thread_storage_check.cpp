// The thread-local storage claim outside a dynamically loaded module: linked statically, where no dynamic linker
// hands out blocks, and built as without glibc. Exits 0 when the claims succeed on two threads and a throw is
// caught after them.
#include <thread>

#include "runtime/thread_storage.h"

int main() {
    bool ok = claimThreadLocalStorage() && threadLocalStorageClaimed() && threadLocalStorageClaimed();
    std::thread([&ok] { ok = ok && threadLocalStorageClaimed(); }).join();
    try {
        throw ok;
    } catch (bool thrown) {
        return thrown ? 0 : 1;
    }
}
