// Heap allocation counting for the benchmarks: every malloc/calloc/realloc
// (operator new included) and operator new alone, reported per frame. Include
// it in one source file of a benchmark program only: it replaces the C
// library's allocation functions for the whole program.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>

// Plain counters: the benchmarks run on one thread, and a locked add per
// allocation would weigh on the figures it measures.
static uint64_t g_heapCalls = 0;
static uint64_t g_newCalls = 0;

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
    g_heapCalls++;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m)
{
    g_heapCalls++;
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n)
{
    g_heapCalls++;
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

void* operator new(size_t n)
{
    g_newCalls++;
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

// Counts what the benchmark's loop allocates, from its construction on.
class AllocCounter {
public:
    AllocCounter() : m_heap(g_heapCalls), m_new(g_newCalls) {}
    void Report(benchmark::State& state, double framesPerIteration)
    {
        double frames = static_cast<double>(state.iterations()) * framesPerIteration;
        state.counters["allocs_per_frame"] = static_cast<double>(g_heapCalls - m_heap) / frames;
        state.counters["news_per_frame"] = static_cast<double>(g_newCalls - m_new) / frames;
        state.counters["ns_per_frame"] =
            benchmark::Counter(framesPerIteration, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    }

private:
    uint64_t m_heap, m_new;
};

} // namespace
