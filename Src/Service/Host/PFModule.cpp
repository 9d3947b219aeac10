// The packet filter behind PFModule: one process-wide policy under the PF mutex.
#include "PFModule.h"

#include <mutex>

#include "PFManager.h"
#include "Result.h"

namespace {

std::recursive_mutex g_pfLock; // guards g_pf after GlobalInitialize
CPFManager g_pf;

} // namespace

namespace PFModule {

HRESULT GlobalInitialize()
{
    return g_pf.GlobalInitialize();
}

HRESULT SetPacketFilter(const std::string& document)
{
    // Parse into a fresh policy outside the lock, then swap it in, so the
    // reader thread never waits for the parser.
    CPFManager next;
    next.SetPacketFilter(document);
    std::lock_guard<std::recursive_mutex> g(g_pfLock);
    g_pf = std::move(next);
    return S_OK;
}

BOOL FilterPacket(BYTE* frame, DWORD length)
{
    std::lock_guard<std::recursive_mutex> g(g_pfLock);
    return g_pf.FilterPacket(frame, length);
}

} // namespace PFModule
