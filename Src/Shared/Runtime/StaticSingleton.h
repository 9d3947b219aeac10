// Process-wide singletons. Every lasting service object (the service instance,
// the server link, the windowed-timer and socket-readiness services, the
// keep-alive timer queues, the peer, host and P2P objects) exists at most once
// per process and is reached from any thread through StaticSingleton<T>:
//
//     class CPeerMgr : public StaticSingleton<CPeerMgr>, ... { ... };
//     CPeerMgr* mgr = CPeerMgr::GetInstance();    // created on first use
//     CPeerMgr::ReleaseInstance();                // out of the registry, deleted
//
// The first GetInstance creates the object under a per-type recursive mutex and
// appends it to the StaticSingletonRegistry; GlobalShutdown releases whatever
// is still registered, newest first. A later GetInstance after a release
// creates a fresh instance, appended at the end.
//
// ReleaseInstance is static (callable with or without an instance:
// `T::GetInstance()->ReleaseInstance()` works too). The registry holds one
// IStaticSingleton entry per type, whose ReleaseInstance releases that type.
//
// Threads: GetInstance from any thread; lock order is the type's mutex, then
// the registry mutex. ReleaseInstance takes only the registry mutex and deletes
// the instance after dropping it; the owner calls it once no other thread uses
// the type. ReleaseAll holds the registry mutex over every destruction, so a
// destructor may create or release singletons (the mutex is recursive).
#pragma once

#include <pthread.h>

#include <atomic>
#include <new>
#include <type_traits>

#include "Result.h"

// What the registry holds: one entry per live singleton type.
class IStaticSingleton {
public:
    virtual void ReleaseInstance() = 0;

protected:
    ~IStaticSingleton() = default;
};

// The process-wide list of live singletons in creation order, oldest first.
class StaticSingletonRegistry {
public:
    // Appends entry. Growth failure is ignored: the instance then lives
    // unregistered and no ReleaseAll touches it.
    static void Register(IStaticSingleton* entry);
    // Removes the first occurrence of entry; an absent entry removes nothing.
    static void Unregister(IStaticSingleton* entry);
    // Releases every registered singleton, newest first, under the registry
    // mutex; singletons created by destructors meanwhile are released too.
    static void ReleaseAll();
    // Number of registered singletons.
    static DWORD GetCount();
    // TRUE once GlobalShutdown has run its release loop.
    static bool IsShutDown();
    static void MarkShutDown();
};

// The process's last step before the trace log is stopped: releases every
// remaining singleton newest first and marks the registry as shut down. The
// service stops its own instance (StopService) before calling it.
void GlobalShutdown();

template <class T>
class StaticSingleton {
public:
    // The one instance of T, created on first use. Throws E_OUTOFMEMORY (an
    // HRESULT) when no memory is left; an exception from T's constructor
    // passes through with nothing stored.
    static T* GetInstance()
    {
        T* p = s_instance.load(std::memory_order_acquire);
        if (p) return p;
        CTypeLock lock;
        p = s_instance.load(std::memory_order_acquire);
        if (p) return p;
        p = new (std::nothrow) T();
        if (!p) throw static_cast<HRESULT>(E_OUTOFMEMORY);
        s_instance.store(p, std::memory_order_release);
        StaticSingletonRegistry::Register(&s_entry);
        return p;
    }

    // The instance when one exists, else null; never creates.
    static T* PeekInstance() { return s_instance.load(std::memory_order_acquire); }

    // Removes T from the registry and deletes its instance, if any; the next
    // GetInstance creates a new one. Never throws. The instance pointer stays
    // readable while the destructor runs, so code the destructor calls that
    // asks for the instance gets the dying one rather than a new one.
    static void ReleaseInstance()
    {
        T* p = s_instance.load(std::memory_order_acquire);
        StaticSingletonRegistry::Unregister(&s_entry);
        if (p) {
            if constexpr (std::is_base_of_v<StaticSingleton<T>, T>)
                delete static_cast<StaticSingleton<T>*>(p);
            else
                delete p;
        }
        s_instance.store(nullptr, std::memory_order_release);
    }

protected:
    StaticSingleton() = default;
    virtual ~StaticSingleton() = default;

private:
    struct CEntry final : IStaticSingleton {
        constexpr CEntry() = default;
        void ReleaseInstance() override { StaticSingleton<T>::ReleaseInstance(); }
    };
    struct CTypeLock {
        CTypeLock() { pthread_mutex_lock(&s_lock); }
        ~CTypeLock() { pthread_mutex_unlock(&s_lock); }
    };

    // Static, constant-initialised data: exists before any constructor of any
    // unit runs, once per process for each T.
    static inline constinit std::atomic<T*> s_instance{nullptr};
    static inline pthread_mutex_t s_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP; // guards creation
    static inline constinit CEntry s_entry{};
};
