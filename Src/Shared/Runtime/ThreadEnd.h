// Memory a thread keeps for itself (a work area, a stock of blocks), given
// back when the thread ends.
//
// A thread_local with a destructor registers that destructor with the C
// library on the thread's first use of it, and glibc ends the whole process
// when the registration finds no memory. A key's destructor is registered once
// for the process instead, and a thread's value under one of the first keys
// lives in room the thread already has. So a thread keeps its memory in a
// trivially destructible thread_local and hands it to a CThreadEndKey; when the
// hand-over fails, the thread keeps nothing and does its work without.
//
// Threads: any. The key is made on first use (thread-safe), lives to the
// process's end, and is never deleted.
#pragma once

#include <pthread.h>

class CThreadEndKey {
public:
    // release(value) runs on a thread that ends with a value registered, after
    // the thread's thread_local destructors.
    explicit CThreadEndKey(void (*release)(void*)) noexcept;
    CThreadEndKey(const CThreadEndKey&) = delete;
    CThreadEndKey& operator=(const CThreadEndKey&) = delete;

    // Hands value (not null) to release at this thread's end, in place of any
    // value registered before. False, nothing registered, when the key could
    // not be made or the thread has no room for it.
    bool Register(void* value) noexcept;

    // Registers made (null allowed) as this thread's and returns it; when it
    // cannot be registered, releases it at once and returns null.
    void* Keep(void* made) noexcept;

private:
    void (*m_release)(void*);
    pthread_key_t m_key{};
    bool m_made = false;
};
