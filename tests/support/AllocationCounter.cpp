#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>

// Two ways to see allocations: under a sanitizer its allocator hook (the sanitizer owns malloc);
// otherwise this file interposes the C allocation functions and forwards to glibc's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VESK_SANITIZED)
#define VESK_USE_SANITIZER_HOOK 1
// From the sanitizer runtime (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
#endif

namespace {

__attribute__((tls_model("initial-exec"))) thread_local std::size_t tActiveScopes = 0;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t tAllocations = 0;
std::atomic<bool> gHookSeen{false};

inline void noteAllocation() noexcept {
    gHookSeen.store(true, std::memory_order_relaxed);
    if (tActiveScopes > 0) ++tAllocations;
}

}  // namespace

#ifdef VESK_USE_SANITIZER_HOOK
namespace {
void onMalloc(const volatile void*, std::size_t) { noteAllocation(); }
void onFree(const volatile void*) {}
struct HookInstaller {
    HookInstaller() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
} gInstaller;
}  // namespace
#else
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    noteAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    noteAllocation();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    noteAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace vesk::test {

AllocationScope::AllocationScope() noexcept : start_(tAllocations) { ++tActiveScopes; }

AllocationScope::~AllocationScope() { --tActiveScopes; }

std::size_t AllocationScope::count() const noexcept { return tAllocations - start_; }

bool allocationCountingAvailable() noexcept {
    // Any program has allocated by the time a test body runs; make sure with one of our own.
    void* volatile probe = std::malloc(16);
    std::free(probe);
    return gHookSeen.load(std::memory_order_relaxed);
}

}  // namespace vesk::test
