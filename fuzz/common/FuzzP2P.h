// Stand-ins the P2P fuzz targets share: a clock under which no time passes and
// no timer fires (so only the input drives a run), and a bridge that takes
// every chunk and never reports anything by itself.
#pragma once

#include "P2PClock.h"
#include "TransportBridge.h"

class CStillClock : public IP2PTimeSource {
public:
    DWORD Now() override { return ++m_now; }
    UINT SetTimer(WindowedTimerHandler*, UINT, UINT, DWORD) override { return 1; }
    void KillTimer(WindowedTimerHandler*, UINT, DWORD) override {}
    void KillAllTimers(WindowedTimerHandler*) override {}

private:
    DWORD m_now = 0;
};

class CFuzzBridge : public CP2PTransportBridge {
public:
    using CP2PTransportBridge::CP2PTransportBridge;
    HRESULT Construct() override { return S_OK; }
    HRESULT Start() override { return S_OK; }
    void Close() override { m_pSink = nullptr; }
    HRESULT Send(const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT GetBridgeInfo(P2PBRIDGEINFO* info) override
    {
        *info = P2PBRIDGEINFO{m_bridgeId, 0, P2P_BRIDGE_KIND_DIRECT, P2P_BRIDGE_TYPE_TCP, 75, 1400, 5600, 200, 0};
        return S_OK;
    }
    BOOL IsReadyToSend() override { return TRUE; }
};
