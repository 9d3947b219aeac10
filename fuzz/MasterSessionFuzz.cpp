// Fuzz entry for the master session's dialog: a run of hostile KSIP texts
// from the peer, each relayed to one session (OnUUNMessage) and dispatched
// from its window, with in-memory bridges of one kind "r302" that listen,
// connect, prove their token or fail as the input says. It must never crash,
// leak or hang, nor relay KSIP the server would cut.
//
// Input: byte 0 steers, then texts separated by the four bytes "\n~~\n".
// Steering bits:
//   0  this side asks first
//   1  bridges report their listening endpoints at once
//   2  the answering side listens
//   3  a bridge that connects or listens reports itself connected
//   4  ... and the peer's NONCE proves its token, so it becomes the default
//      bridge (KSIP then goes in band)
//   5  bridges fail inside every endpoint call of the peer (state 3 from
//      inside PunctureHoles.., ConnectToUpdated.., the two switches); without
//      it they fail inside such a call, and inside Connect, only when the
//      peer named no usable endpoint, as a real bridge does
//   6  Connect and P2PListen fail inside the call
// Seeds: corpus/MasterSession.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BridgeRegistrar.h"
#include "FuzzInput.h"
#include "FuzzP2P.h"
#include "P2PClock.h"
#include "P2PMasterSession.h"
#include "Service/P2P/Session/MasterSessionFakes.h"
#include "TlpHeader.h"
#include "Window.h"

// Freed memory is filled: a walk over a container whose node went inside a
// call goes astray at once, even where the library code that reads the freed
// node is not instrumented and would otherwise find the old links intact.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096:free_fill_byte=190"; }

namespace {

uint8_t g_steer = 0;
unsigned g_scenarioCalls = 0; // counted afresh every run, so that a run does not depend on the ones before
CP2PMasterSession* g_session = nullptr;

class COwner : public COwnerBase {
public:
    HRESULT SendUUNMessage(BYTE* text, DWORD length) override
    {
        // One NUL-terminated text the server carries whole. (Answers echo the
        // request's Call-ID and branch, so a hostile request may get an
        // answer its sender cannot read back.)
        if (length == 0 || length > P2P_MAX_RELAYED_SIP || text[length - 1] != 0 ||
            std::strlen(reinterpret_cast<const char*>(text)) + 1 != length)
            abort();
        return S_OK;
    }
};

// Every report may close the bridge (its sink goes) or end the session's
// set-up: each step looks at the sink again.
class CSessionBridge : public CFuzzBridge {
public:
    using CFuzzBridge::CFuzzBridge;
    HRESULT P2PListen(DWORD low, DWORD high, BOOL) override
    {
        if (g_steer & 0x40) return FailInside();
        if ((g_steer & 2) && m_pSink) m_pSink->OnListening({Endpoint()}, low, high);
        Connected();
        return S_OK;
    }
    HRESULT Connect(const P2PEndpointList& listening, P2PEndpointList* connecting) override
    {
        if ((g_steer & 0x40) || listening.empty()) return FailInside();
        *connecting = {Endpoint()};
        Connected();
        return S_OK;
    }
    HRESULT PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting, WORD) override
    {
        return PeerCall(connecting.empty());
    }
    HRESULT ConnectToUpdatedListeningEndpoints(const P2PEndpointList& listening) override
    {
        return PeerCall(listening.empty());
    }
    HRESULT InitiateListenerConnectorSwitch() override { return PeerCall(false); }
    HRESULT OnBridgePeerUDPSwitch(const P2PEndpointList& listening) override { return PeerCall(listening.empty()); }
    static P2PENDPOINT Endpoint() { return P2PENDPOINT{0, 0, "127.0.0.1", "40000"}; }

private:
    void Connected()
    {
        if (!(g_steer & 8) || !m_pSink) return;
        m_pSink->OnTransportBridgeStateChange(m_bridgeId, eBridgeConnected, S_OK, 0);
        BridgeProps* props = g_session ? g_session->GetBridgeProps(m_bridgeId) : nullptr;
        if (!(g_steer & 0x10) || !m_pSink || !props) return;
        TLPHEADER nonce{};
        nonce.blobId = 1;
        nonce.flags = TLP_NONCE;
        SetNonceToken(&nonce, props->setupToken);
        BYTE chunk[TLP_HEADER_SIZE];
        PackTlpHeader(nonce, chunk);
        m_pSink->OnReceived(S_OK, m_bridgeId, chunk, sizeof chunk, 0);
    }
    HRESULT PeerCall(bool nothingUsable) { return (g_steer & 0x20) || nothingUsable ? FailInside() : S_OK; }
    HRESULT FailInside()
    {
        if (m_pSink) m_pSink->OnTransportBridgeStateChange(m_bridgeId, eBridgeConnectFailed, E_FAIL, 0);
        return E_FAIL;
    }
};

// Bridges delete themselves after Close in the product; here the run frees them.
std::vector<std::unique_ptr<CSessionBridge>> g_bridges;

HRESULT Factory(CP2PTransportBridge** out, DWORD id, CP2PTransportBridgeEventSink* sink, EConnectionType,
                EConnectionType, IPeerInfo*, const GUID*)
{
    g_bridges.emplace_back(new CSessionBridge(id, sink));
    *out = g_bridges.back().get();
    return S_OK;
}

BOOL Scenario(BOOL, EConnectionType, BOOL, BOOL, EConnectionType, BOOL, BOOL, BOOL, BOOL, int* modifier)
{
    // Asked about this side listening first: accept that one only when steered so.
    *modifier = 0;
    bool thisListens = g_scenarioCalls++ % 2 == 0;
    return thisListens == ((g_steer & 4) != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CStillClock s_clock;
    SetP2PTimeSource(&s_clock);
    CP2PBridgeRegistrar::ReleaseInstance();
    CP2PBridgeRegistrar::GetInstance()->RegisterBridge("r302", Factory, Scenario, 75);

    CFuzzInput in(data, size);
    g_steer = in.Byte();
    g_scenarioCalls = 0;
    const std::string rest = in.RestString();

    CName local("10.0.0.5"), peer("10.0.0.7");
    COwner owner;
    {
        CP2PMasterSession session;
        g_session = &session;
        if (SUCCEEDED(session.Init(&GUID_NULL, &local, &peer, &owner))) {
            if (g_steer & 1) session.Connect();
            static const std::string kCut = "\n~~\n";
            for (size_t at = 0; at <= rest.size();) {
                size_t end = rest.find(kCut, at);
                if (end == std::string::npos) end = rest.size();
                std::string text = rest.substr(at, end - at);
                session.OnUUNMessage(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
                PumpPendingMessages();
                at = end + kCut.size();
            }
        }
        g_session = nullptr;
    }
    PumpPendingMessages();
    g_bridges.clear();
    CP2PBridgeRegistrar::ReleaseInstance();
    SetP2PTimeSource(nullptr);
    return 0;
}
