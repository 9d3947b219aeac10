// A bridge kind for the two-engine tests: it listens and connects on loopback
// TCP and carries the transport's chunks as they are, each behind a 4-byte
// little-endian length, so that the real NONCE check and in-band KSIP run
// over it. What it does is scripted per process (TestBridgeScript):
// refuse to connect, report its listening endpoints late or never, report
// its connecting endpoints late, or raise new ones on request.
//
// Main thread only, like every bridge; DetachSocket runs on a tunnel thread
// and only swaps the socket out.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "MsgrWndBase.h"
#include "NatTypes.h"
#include "TransportBridge.h"

struct TestBridgeScript {
    // The scenario rule: "any" (every pairing), "listener:N" (only when the
    // listener's UDP NAT type is N), "none" (no pairing).
    std::string rule = "any";
    bool failConnect = false;    // a connection that comes up is reported as failed
    int listenDelayMs = 0;       // endpoints reported this late; -1 never
    bool lateEndpoints = false;  // Connect gives no endpoints; they follow as an event
};
extern TestBridgeScript g_bridgeScript;

// Any thread: every live test bridge raises OnConnectingEndpoints (one
// endpoint) on the main thread, as a NAT-traversing bridge does when it has
// new endpoints to tell the peer.
void RaiseTestBridgeEndpoints();

// Registers "r302" and "r303" with the bridge registrar.
HRESULT RegisterTestBridges();

class CTestBridge : public CP2PTransportBridge, public CMsgrWndBase {
public:
    CTestBridge(DWORD id, CP2PTransportBridgeEventSink* sink) : CP2PTransportBridge(id, sink) {}
    ~CTestBridge() override;

    HRESULT Construct() override;
    HRESULT Start() override { return S_OK; }
    void Close() override;
    HRESULT Send(const BYTE* chunk, size_t length, DWORD blobId) override;
    HRESULT GetBridgeInfo(P2PBRIDGEINFO* info) override;
    BOOL IsReadyToSend() override { return m_state == eBridgeConnected; }
    int DetachSocket(int* socketType) override;
    HRESULT P2PListen(DWORD contextLow, DWORD contextHigh, BOOL fUdpSwitch) override;
    HRESULT Connect(const P2PEndpointList& peerListening, P2PEndpointList* connecting) override;
    // The peer's new connecting endpoints, reported on stdout.
    HRESULT PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting, WORD) override;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void OnListenReady();
    void OnSocketEvent(SOCKET s, WORD event, WORD error);
    void OnConnected();
    void ReadChunks();
    void ReportState(EBridgeState state, HRESULT hr);

    // The connection. DetachSocket swaps it out on a tunnel thread, which
    // then closes it: every use on the main thread holds m_socketLock.
    std::atomic<int> m_socket{-1};
    std::mutex m_socketLock;
    int m_listen = -1;
    DWORD m_contextLow = 0, m_contextHigh = 0;
    P2PEndpointList m_listening;
    std::vector<BYTE> m_in;
    std::deque<std::pair<std::vector<BYTE>, DWORD>> m_sent; // chunks whose OnSent is due
    bool m_closed = false;
    HWND m_registered = 0; // this bridge's entry in the list of live windows
};
