// The interfaces that tie bridges to the P2P transport and the transport to
// its session:
//
//   CP2PTransportBridge            a bridge (TCP, reliable UDP, direct); owned
//                                  by the transport's bridge map, it deletes
//                                  itself after Close
//   CP2PTransportBridgeEventSink   what a bridge reports to its owner
//   CP2PTransportPacketSchedulerSink  how the scheduler reads the bridge map
//   CP2PTransportEventSink         what the transport reports to the session
//
// A bridge calls its sink only from the main thread; its owner may close it
// from inside any of those calls, and a closed bridge raises nothing further.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Result.h"
#include "Types.h"

// Filled by a bridge's GetBridgeInfo: nine 32-bit words.
struct P2PBRIDGEINFO {
    DWORD bridgeId;
    DWORD fIPv6;         // left as the caller had it; the transport sets it on an IPv6 connection
    DWORD kind;          // 2 = direct
    DWORD type;          // 4 TCP, 3 reliable UDP
    DWORD baseCoolness;  // rank in bridge selection: 75 TCP, 20 UDP; 0 is never chosen
    DWORD maxChunkSize;  // bytes, header included (1400)
    DWORD window;        // bytes (5600)
    DWORD defaultRtt;    // ms, used until the transport has measured one (200)
    DWORD reserved;
};

constexpr DWORD P2P_BRIDGE_KIND_DIRECT = 2;
constexpr DWORD P2P_BRIDGE_TYPE_UDP = 3;
constexpr DWORD P2P_BRIDGE_TYPE_TCP = 4;

struct P2PTRANSPORTINFO {
    DWORD kind;
    DWORD maxChunkSize;
    DWORD window;
    DWORD rtt;
};

enum EBridgeState : DWORD {
    eBridgeIdle = 0,
    eBridgeConnecting = 1,
    eBridgeConnected = 2,
    eBridgeConnectFailed = 3,
    eBridgeDisconnected = 4,
};

// Flags of OnTransportBridgeStateChange and OnTransportChange.
constexpr DWORD P2P_BRIDGE_FLAG_IPV6 = 2;

// The endpoint record the bridges produce and the signalling bodies carry.
struct P2PENDPOINT {
    BYTE fIPv6 = 0;
    BYTE fExternal = 0;
    std::string address;
    std::string port;
};
typedef std::vector<P2PENDPOINT> P2PEndpointList;

// What an owner asks of a NAT-traversing bridge.
class CP2PNatTraversalSrc {
public:
    virtual HRESULT PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting, WORD portRangeEnd)
    {
        (void)connecting, (void)portRangeEnd;
        return E_NOTIMPL;
    }
    virtual HRESULT ConnectToUpdatedListeningEndpoints(const P2PEndpointList& listening)
    {
        (void)listening;
        return E_NOTIMPL;
    }
    virtual HRESULT InitiateListenerConnectorSwitch() { return E_NOTIMPL; }
    virtual HRESULT OnBridgePeerUDPSwitch(const P2PEndpointList& listening)
    {
        (void)listening;
        return E_NOTIMPL;
    }
    virtual HRESULT P2PListen(DWORD contextLow, DWORD contextHigh, BOOL fUdpSwitch)
    {
        (void)contextLow, (void)contextHigh, (void)fUdpSwitch;
        return E_NOTIMPL;
    }
    virtual HRESULT Connect(const P2PEndpointList& peerListening, P2PEndpointList* connecting)
    {
        (void)peerListening, (void)connecting;
        return E_NOTIMPL;
    }

protected:
    virtual ~CP2PNatTraversalSrc() = default;
};

class CP2PNatTraversalEventSink {
public:
    virtual void OnListening(const P2PEndpointList& listening, DWORD contextLow, DWORD contextHigh) = 0;
    virtual void OnConnectingEndpoints(const P2PEndpointList& connecting, WORD portRangeEnd) = 0;
    virtual void OnUpdatedListeningEndpoints(const P2PEndpointList& listening) = 0;
    virtual void OnListenerConnectorSwitch() = 0;
    virtual void OnUDPSwitchListeningEndpoints(const P2PEndpointList& listening) = 0;

protected:
    ~CP2PNatTraversalEventSink() = default;
};

class CP2PTransportBridgeEventSink : public CP2PNatTraversalEventSink {
public:
    // One whole chunk arrived.
    virtual HRESULT OnReceived(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD appId) = 0;
    // A chunk given to Send left the bridge (0) or could not be sent; the bytes
    // are the chunk as it was given.
    virtual HRESULT OnSent(HRESULT hr, DWORD bridgeId, const BYTE* chunk, size_t length, DWORD blobId) = 0;
    // flags P2P_BRIDGE_FLAG_IPV6: the connection uses IPv6.
    virtual HRESULT OnTransportBridgeStateChange(DWORD bridgeId, EBridgeState state, HRESULT hr, DWORD flags) = 0;
    // A listening bridge asks whether the first chunk of one of its candidate
    // connections proves it: the peer's NONCE carrying this bridge's set-up
    // token. S_OK: it does; S_FALSE: the bridge has no token to prove (the
    // first candidate to connect will do; also the answer of an owner that
    // keeps no tokens); a failure: no proof. A null chunk asks only whether a
    // proof is needed (S_FALSE: no).
    virtual HRESULT CheckSetupNonce(DWORD bridgeId, const BYTE* chunk, size_t length)
    {
        (void)bridgeId, (void)chunk, (void)length;
        return S_FALSE;
    }
    // No bridge calls it.
    virtual HRESULT OnBridgeReserved() { return E_NOTIMPL; }

protected:
    ~CP2PTransportBridgeEventSink() = default;
};

class CP2PBridge : public CP2PNatTraversalSrc {
protected:
    ~CP2PBridge() override = default;
};

class CP2PTransportBridge : public CP2PBridge {
public:
    CP2PTransportBridge(DWORD bridgeId, CP2PTransportBridgeEventSink* sink) : m_bridgeId(bridgeId), m_pSink(sink) {}
    ~CP2PTransportBridge() override = default;
    CP2PTransportBridge(const CP2PTransportBridge&) = delete;
    CP2PTransportBridge& operator=(const CP2PTransportBridge&) = delete;

    // Creates the bridge's window.
    virtual HRESULT Construct() = 0;
    // Called once after the bridge is made.
    virtual HRESULT Start() = 0;
    // Detaches the sink, stops timers and schedules the bridge's own deletion.
    virtual void Close() = 0;
    // Queues one chunk (TLPHEADER + payload).
    virtual HRESULT Send(const BYTE* chunk, size_t length, DWORD blobId) = 0;
    virtual HRESULT GetBridgeInfo(P2PBRIDGEINFO* info) = 0;
    // The scheduler may hand it a chunk.
    virtual BOOL IsReadyToSend() = 0;
    virtual HRESULT Reserved12() { return E_NOTIMPL; }
    virtual HRESULT Reserved13() { return S_OK; }
    virtual HRESULT Reserved14() { return S_OK; }
    virtual HRESULT Reserved15() { return S_OK; }
    virtual BOOL IsListener() { return FALSE; }
    // Hands the connected socket to the caller (type 1 TCP, 2 UDP); -1: none.
    virtual int DetachSocket(int* socketType)
    {
        (void)socketType;
        return -1;
    }
    virtual void SetEventSink(CP2PTransportBridgeEventSink* sink) { m_pSink = sink; }

    DWORD GetBridgeId() const { return m_bridgeId; }
    EBridgeState GetState() const { return m_state; }

protected:
    DWORD m_bridgeId;
    CP2PTransportBridgeEventSink* m_pSink; // not owned
    EBridgeState m_state = eBridgeIdle;    // kept by the derived bridge
    bool m_fSocketDetached = false;
};

// One per bridge: the value of the transport's bridge map.
struct BridgeProps {
    P2PBRIDGEINFO info{};
    GUID setupToken = GUID_NULL; // cleared once the peer's nonce matched
    bool fActive = false;        // usable for data
    bool fConnected = false;     // a dynamic bridge connected and sent its nonce
    CP2PTransportBridge* bridge = nullptr; // closed by the transport when the record goes
};
typedef std::map<DWORD, std::unique_ptr<BridgeProps>> BridgeMap;

class CP2PTransportPacketSchedulerSink {
public:
    virtual BridgeMap& GetBridgeMap() = 0;

protected:
    ~CP2PTransportPacketSchedulerSink() = default;
};

// Implemented by the session that owns a transport.
class CP2PTransportEventSink {
public:
    // A blob arrived whole, partly (deliver partial), was cancelled
    // (P2P_E_RECEIVE_CANCELLED) or failed.
    virtual void OnReceive(HRESULT hr, const BYTE* data, DWORD bytesPresent, DWORD totalBytes) = 0;
    // A blob was acknowledged (0, both counts its size), progressed or failed.
    virtual void OnSend(HRESULT hr, DWORD blobId, uint64_t bytesSent, uint64_t totalBytes) = 0;
    // The default bridge changed (kind and type 0: none left).
    virtual void OnTransportChange(DWORD kind, DWORD type, DWORD flags) = 0;
    virtual void OnBridgeConnectFailed(DWORD kind, DWORD type, DWORD defaultKind, HRESULT hr) = 0;
    virtual void OnListening(DWORD contextLow, DWORD contextHigh, const P2PEndpointList& listening) = 0;
    virtual void OnConnectingEndpoints(const P2PEndpointList& connecting, WORD portRangeEnd) = 0;
    virtual void OnUpdatedListeningEndpoints(const P2PEndpointList& listening) = 0;
    virtual void OnListenerConnectorSwitch() = 0;
    virtual void OnUDPSwitchListeningEndpoints(const P2PEndpointList& listening) = 0;
    virtual void OnSessionClosed(DWORD sessionId) = 0;

protected:
    ~CP2PTransportEventSink() = default;
};
