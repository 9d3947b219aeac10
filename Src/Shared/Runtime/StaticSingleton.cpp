#include "StaticSingleton.h"

#include <cstdlib>
#include <cstring>

namespace {

// All constant-initialised, so the registry works from any static constructor
// and survives every static destructor. The array is never freed: a singleton
// released from an exit-time destructor still finds a valid registry.
pthread_mutex_t g_registryLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP; // guards the fields below
IStaticSingleton** g_entries = nullptr; // creation order, oldest first; never null entries
DWORD g_count = 0;
DWORD g_capacity = 0;
bool g_shutDown = false;

struct CRegistryLock {
    CRegistryLock() { pthread_mutex_lock(&g_registryLock); }
    ~CRegistryLock() { pthread_mutex_unlock(&g_registryLock); }
};

} // namespace

void StaticSingletonRegistry::Register(IStaticSingleton* entry)
{
    CRegistryLock lock;
    if (g_count == g_capacity) {
        DWORD capacity = g_capacity ? g_capacity * 2 : 16;
        void* grown = realloc(g_entries, capacity * sizeof *g_entries);
        if (!grown) return; // lives unregistered
        g_entries = static_cast<IStaticSingleton**>(grown);
        g_capacity = capacity;
    }
    g_entries[g_count++] = entry;
}

void StaticSingletonRegistry::Unregister(IStaticSingleton* entry)
{
    CRegistryLock lock;
    for (DWORD i = 0; i < g_count; i++) {
        if (g_entries[i] == entry) {
            memmove(&g_entries[i], &g_entries[i + 1], (g_count - i - 1) * sizeof *g_entries);
            g_count--;
            return;
        }
    }
}

void StaticSingletonRegistry::ReleaseAll()
{
    CRegistryLock lock;
    while (g_count) {
        DWORD before = g_count;
        IStaticSingleton* last = g_entries[g_count - 1];
        last->ReleaseInstance();
        // The entry removes itself; should it somehow still be last, drop it
        // here rather than loop forever.
        if (g_count == before && g_entries[g_count - 1] == last) g_count--;
    }
}

DWORD StaticSingletonRegistry::GetCount()
{
    CRegistryLock lock;
    return g_count;
}

bool StaticSingletonRegistry::IsShutDown()
{
    CRegistryLock lock;
    return g_shutDown;
}

void StaticSingletonRegistry::MarkShutDown()
{
    CRegistryLock lock;
    g_shutDown = true;
}

void GlobalShutdown()
{
    StaticSingletonRegistry::ReleaseAll();
    StaticSingletonRegistry::MarkShutDown();
}
