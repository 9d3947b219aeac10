/*
 * Thin free functions over the CP2PInstance singleton. Initialize sets up the windowed timers,
 * gets the instance and starts it only when the instance's own Initialize succeeds. Uninitialize
 * stops the devices before it releases the shared services in a fixed order. CreateDevice passes
 * the request on to CP2PInstance::PostCreateDevice.
 */
#include "P2PModule.h"

#include "BridgeRegistrar.h"
#include "EchoClient.h"
#include "P2PInstance.h"
#include "TCPPortMapper.h"
#include "TraceScope.h"
#include "UDPPortMapper.h"
#include "VAsyncSelect.h"
#include "WindowedTimerHandler.h"

namespace P2PModule {

HRESULT Initialize(DWORD hostVip)
{
    CTraceScope scope("HRESULT P2PModule::Initialize(DWORD)");
    WTGlobalInitialize();
    CP2PInstance* instance;
    try {
        // GetInstance reports a failure to create the instance by throwing an HRESULT, which is
        // returned through the trace scope instead of escaping the call.
        instance = CP2PInstance::GetInstance();
    } catch (HRESULT hr) {
        return scope.Result(hr);
    }
    HRESULT hr = instance->Initialize(hostVip);
    if (SUCCEEDED(hr)) instance->Start();
    return scope.Result(hr);
}

void Uninitialize()
{
    CTraceScope scope("void P2PModule::Uninitialize()");
    // Devices first: their sessions close bridges that use the services below.
    if (CP2PInstance* instance = CP2PInstance::PeekInstance()) instance->Stop();
    CTCPPortMapper::ReleaseInstance();
    CUDPPortMapper::ReleaseInstance();
    CP2PBridgeRegistrar::ReleaseInstance();
    CEchoClient::ReleaseInstance();
    WTGlobalShutdown();
    CVAsyncSelectGlobalShutdown();
    CP2PInstance::ReleaseInstance();
}

HRESULT CreateDevice(DWORD peerVip, IP2PDeviceCallback* callback)
{
    return CP2PInstance::PostCreateDevice(peerVip, callback);
}

} // namespace P2PModule
