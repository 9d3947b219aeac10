// Preloaded (LD_PRELOAD) into a program by the tests of memory running out:
// from a moment on, each allocation of the C library's heap fails at random,
// as under a machine that has none to give. operator new, the containers, the
// C library and every other library of the process allocate through it.
//
//   CV_FAIL_SEED      the seed of the draws (default 1)
//   CV_FAIL_RATE      the share of allocations that fail, 0 to 1 (default 0:
//                     none; 1 fails every one)
//   CV_FAIL_AFTER_MS  the milliseconds after the start before the first
//                     failure (default 0)
//   CV_FAIL_MIN_BYTES only allocations of this size or more fail (default 0)
//   CV_FAIL_FOR_MS    the milliseconds the failures last, from the first
//                     (default: to the end), after which memory is there again
//
// The draws come from one sequence for the process, in the order the threads
// take them. free() is the C library's own. A failed realloc leaves the block
// as it was, as the C library's does. Nothing here allocates, takes a lock or
// writes.
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static _Atomic uint64_t g_draws;
static uint64_t g_seed = 1;
static uint64_t g_threshold;       // a draw below it fails; 0: none
static int64_t g_fromNs = INT64_MAX; // the monotonic time of the first failure
static int64_t g_untilNs = INT64_MAX; // and of the end of the failures
static size_t g_minBytes;

static int64_t NowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

__attribute__((constructor)) static void Configure(void)
{
    const char* seed = getenv("CV_FAIL_SEED");
    const char* rate = getenv("CV_FAIL_RATE");
    const char* after = getenv("CV_FAIL_AFTER_MS");
    const char* min = getenv("CV_FAIL_MIN_BYTES");
    const char* lasting = getenv("CV_FAIL_FOR_MS");
    if (seed) g_seed = strtoull(seed, NULL, 10);
    if (min) g_minBytes = strtoull(min, NULL, 10);
    double r = rate ? strtod(rate, NULL) : 0;
    if (r <= 0) return;
    g_threshold = r >= 1 ? UINT64_MAX : (uint64_t)(r * 18446744073709551616.0);
    g_fromNs = NowNs() + (after ? strtoll(after, NULL, 10) : 0) * 1000000;
    if (lasting) g_untilNs = g_fromNs + strtoll(lasting, NULL, 10) * 1000000;
}

// splitmix64 over a counter: each draw is its own, whichever thread takes it.
static int Fails(size_t bytes)
{
    if (g_threshold == 0 || bytes < g_minBytes) return 0;
    int64_t now = NowNs();
    if (now < g_fromNs || now >= g_untilNs) return 0;
    uint64_t z = g_seed * 0x9E3779B97F4A7C15ull + atomic_fetch_add(&g_draws, 1) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z < g_threshold || g_threshold == UINT64_MAX;
}

void* malloc(size_t n)
{
    if (Fails(n)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(n);
}

void* calloc(size_t count, size_t size)
{
    if (Fails(count * size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t n)
{
    if (n != 0 && Fails(n)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(p, n);
}

void* memalign(size_t alignment, size_t n)
{
    if (Fails(n)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

void* valloc(size_t n) { return memalign(4096, n); }

void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~(size_t)4095); }

int posix_memalign(void** out, size_t alignment, size_t n)
{
    if (Fails(n)) return ENOMEM;
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
