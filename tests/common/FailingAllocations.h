// Allocation failure on demand, for a test program: on the thread that armed
// it, the allocation numbered t_failAt from the arming on fails (bad_alloc, or
// a null pointer for the nothrow forms); t_allocations counts them. A thread
// that is not the test's (a timer's, the readiness thread) arms it for itself
// from a call the test hands it.
//
// One file of the program defines CV_FAILING_ALLOCATIONS_HERE before including
// this, which replaces the program's operator new and delete.
#pragma once

#include <cstdlib>
#include <new>

namespace cvtest {

extern thread_local long t_allocations; // since the arming; -1 while not armed
extern thread_local long t_failAt;

// The allocation numbered failAt from now on, on this thread, fails.
inline void FailAllocation(long failAt)
{
    t_failAt = failAt;
    t_allocations = 0;
}

// Disarms this thread; the allocations made since the arming.
inline long StopFailingAllocations()
{
    const long made = t_allocations;
    t_allocations = -1;
    return made;
}

} // namespace cvtest

#ifdef CV_FAILING_ALLOCATIONS_HERE
thread_local long cvtest::t_allocations = -1;
thread_local long cvtest::t_failAt = -1;

// Freed as allocated: with malloc and free, whatever a sanitizer's heap does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A failure, injected or real, goes through the new handler as the library's
// own operator new does: a handler may note it, and throws.
void* operator new(size_t n)
{
    const bool injected = cvtest::t_allocations >= 0 && cvtest::t_allocations++ == cvtest::t_failAt;
    if (void* p = injected ? nullptr : malloc(n ? n : 1)) return p;
    if (std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
}
void* operator new[](size_t n)
{
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept
{
    return operator new(n, t);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
#pragma GCC diagnostic pop
#endif
