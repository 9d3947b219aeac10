// Fuzz entry for the master session's dialog: a run of hostile KSIP texts
// from the peer, each relayed to one session (OnUUNMessage) and dispatched
// from its window, with in-memory bridges of one kind "r302" that listen or
// connect as the input says. It must never crash, leak or hang, nor relay
// KSIP the server would cut.
//
// Input: byte 0 steers (bit 0: this side asks first; bit 1: bridges report
// their endpoints at once; bit 2: the answering side listens; bit 3: a bridge
// connects), then texts separated by the four bytes "\n~~\n".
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
#include "Window.h"

namespace {

uint8_t g_steer = 0;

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

class CSessionBridge : public CFuzzBridge {
public:
    using CFuzzBridge::CFuzzBridge;
    HRESULT P2PListen(DWORD low, DWORD high, BOOL) override
    {
        if ((g_steer & 2) && m_pSink) m_pSink->OnListening({Endpoint()}, low, high);
        return S_OK;
    }
    HRESULT Connect(const P2PEndpointList&, P2PEndpointList* connecting) override
    {
        *connecting = {Endpoint()};
        if ((g_steer & 8) && m_pSink) m_pSink->OnTransportBridgeStateChange(m_bridgeId, eBridgeConnected, S_OK, 0);
        return S_OK;
    }
    static P2PENDPOINT Endpoint() { return P2PENDPOINT{0, 0, "127.0.0.1", "40000"}; }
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
    static unsigned s_calls = 0;
    *modifier = 0;
    bool thisListens = s_calls++ % 2 == 0;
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
    const std::string rest = in.RestString();

    CName local("10.0.0.5"), peer("10.0.0.7");
    COwner owner;
    {
        CP2PMasterSession session;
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
    }
    PumpPendingMessages();
    g_bridges.clear();
    CP2PBridgeRegistrar::ReleaseInstance();
    SetP2PTimeSource(nullptr);
    return 0;
}
