#include "P2PModule.h"

#include "Result.h"
#include "TraceLog.h"

namespace P2PModule {

HRESULT Initialize(DWORD hostVip)
{
    g_TraceLog.Trace("P2P engine: none in this build, peers of 0x%x stay relayed", hostVip);
    return S_OK;
}

void Uninitialize() {}

HRESULT CreateDevice(DWORD, IP2PDeviceCallback*)
{
    return E_NOTIMPL;
}

} // namespace P2PModule
