// Heap calls counted on every thread (malloc, calloc and realloc, operator new
// included), for the benchmarks' "allocs_per_frame". Included by exactly one
// source file of a benchmark program: it replaces the C library's functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

static std::atomic<uint64_t> g_heapCalls{0};

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n)
{
    g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m)
{
    g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n)
{
    g_heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

