// Test parts of the master session's tests: identities, an owner that records
// what the session sends and reports, a bridge kind "r302" whose bridges live
// in memory (listening on made-up ports, joined by CMemoryLink when one
// connects to the other's endpoints, so the transport's real NONCE check
// runs), hand-written KSIP texts and readers of the texts a session sent.
// Everything runs on the virtual clock; window messages are pumped between
// its steps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BridgeRegistrar.h"
#include "EchoClient.h"
#include "GuidText.h"
#include "LocalIPv6.h"
#include "MasterSessionFakes.h"
#include "P2PMasterSession.h"
#include "TransportTestKit.h"
#include "Window.h"

namespace mstest {

using namespace std::string_literals;

class COwner : public COwnerBase {
public:
    HRESULT SendUUNMessage(BYTE* text, DWORD length) override
    {
        // The whole text with its NUL, and nothing after it.
        EXPECT_GT(length, 0u);
        EXPECT_EQ(text[length - 1], 0);
        EXPECT_EQ(strlen(reinterpret_cast<char*>(text)) + 1, length);
        std::string s(reinterpret_cast<char*>(text), length - 1);
        sent.push_back(s);
        if (onSend) onSend(s);
        return sendResult;
    }
    void OnConnect() override { ++connects; }
    void OnConnectFailure() override { ++failures; }

    std::vector<std::string> sent;
    HRESULT sendResult = S_OK;
    int connects = 0, failures = 0;
    std::function<void(const std::string&)> onSend;
};

// ---- the in-memory bridge kind ------------------------------------------------------

struct BridgeScript {
    bool listenFails = false;   // P2PListen fails
    bool listenFailsInside = false; // with listenFails: the bridge reports eBridgeConnectFailed first
    bool neverListens = false;  // P2PListen succeeds, OnListening never comes
    bool connectFails = false;  // the connector reports eBridgeConnectFailed
    bool lateConnecting = false; // Connect returns no endpoints; OnConnectingEndpoints follows
    // The scenario predicate: which side may listen (0 any, 1 the answerer,
    // 2 the asker, -1 none).
    int listener = 0;
};

class CScriptBridge;

struct BridgeNet {
    CVirtualP2PClock* clock = nullptr;
    BridgeScript script;
    std::vector<std::unique_ptr<CScriptBridge>> bridges; // every bridge made, never freed before the test ends
    std::vector<std::unique_ptr<CMemoryLink>> links;
    int predicateCalls = 0;
};
inline BridgeNet* g_net = nullptr;

class CScriptBridge : public CMemoryBridge {
public:
    CScriptBridge(DWORD id, CP2PTransportBridgeEventSink* sink, const GUID& transportGuid, DWORD coolness = 75)
        : CMemoryBridge(id, sink, coolness), transportGuid(transportGuid)
    {
        clock = g_net->clock;
        port = std::to_string(40000 + g_net->bridges.size());
    }

    HRESULT P2PListen(DWORD low, DWORD high, BOOL) override
    {
        listens.push_back(static_cast<uint64_t>(high) << 32 | low);
        if (g_net->script.listenFails) {
            if (g_net->script.listenFailsInside) ReportState(eBridgeConnectFailed, E_FAIL);
            return E_FAIL;
        }
        if (g_net->script.neverListens) return S_OK;
        listening = true;
        clock->Post(5, [this, low, high] {
            if (m_pSink) m_pSink->OnListening({Endpoint()}, low, high);
        });
        return S_OK;
    }
    HRESULT Connect(const P2PEndpointList& peer, P2PEndpointList* connecting) override
    {
        connectedTo = peer;
        if (!g_net->script.lateConnecting) {
            *connecting = {Endpoint()};
        } else {
            clock->Post(50, [this] {
                if (m_pSink) m_pSink->OnConnectingEndpoints({Endpoint()}, 0);
            });
        }
        CScriptBridge* other = nullptr;
        for (auto& b : g_net->bridges)
            if (b.get() != this && b->listening && !b->closed && !peer.empty() && peer[0].port == b->port)
                other = b.get();
        if (g_net->script.connectFails || !other) {
            clock->Post(100, [this] { ReportState(eBridgeConnectFailed, E_FAIL); });
            return S_OK;
        }
        g_net->links.emplace_back(new CMemoryLink(clock, this, other, 7));
        clock->Post(100, [this, other] {
            ReportState(eBridgeConnected);
            other->ReportState(eBridgeConnected);
        });
        return S_OK;
    }
    HRESULT PunctureHolesToUpdatedConnectingEndPoints(const P2PEndpointList& connecting, WORD) override
    {
        peerConnecting.push_back(connecting);
        return S_OK;
    }
    int DetachSocket(int* type) override
    {
        if (detached || closed) return -1;
        detached = true;
        *type = 1;
        return 77;
    }
    P2PENDPOINT Endpoint() const { return P2PENDPOINT{0, 0, "127.0.0.1", port}; }

    GUID transportGuid;
    std::string port;
    bool listening = false;
    std::atomic<bool> detached{false};
    std::vector<uint64_t> listens;
    P2PEndpointList connectedTo;
    std::vector<P2PEndpointList> peerConnecting;
};

inline HRESULT ScriptFactory(CP2PTransportBridge** out, DWORD id, CP2PTransportBridgeEventSink* sink,
                             EConnectionType, EConnectionType, IPeerInfo*, const GUID* guid)
{
    g_net->bridges.emplace_back(new CScriptBridge(id, sink, guid ? *guid : GUID_NULL));
    *out = g_net->bridges.back().get();
    return S_OK;
}

// SelectBestBridge asks about this side listening first, then the peer.
inline BOOL ScriptPredicate(BOOL, EConnectionType, BOOL, BOOL, EConnectionType, BOOL, BOOL, BOOL, BOOL, int* modifier)
{
    bool answererListens = g_net->predicateCalls++ % 2 == 0;
    *modifier = 0;
    switch (g_net->script.listener) {
    case 0: return TRUE;
    case 1: return answererListens;
    case 2: return !answererListens;
    default: return FALSE;
    }
}

// The engine-wide parts a session uses: NAT types, the bridge kind "r302",
// the clock and the window loop.
class CEngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Afresh for every case, even when a test runs several: no event of
        // an earlier case is left to run.
        net.links.clear();
        net.bridges.clear();
        net = BridgeNet();
        m_clock.reset();
        m_clock.reset(new CVirtualP2PClock);
        clock = m_clock.get();
        g_net = &net;
        net.clock = clock;
        CEchoClient::GetInstance()->SetResultsForTest(eUnknownNAT, eUnknownNAT, 0x04030201);
        SetLocalIPv6AddressForTest("");
        CP2PBridgeRegistrar::ReleaseInstance();
        ASSERT_EQ(CP2PBridgeRegistrar::GetInstance()->RegisterBridge("r302", ScriptFactory, ScriptPredicate, 75), S_OK);
    }
    void TearDown() override
    {
        PumpPendingMessages();
        CP2PBridgeRegistrar::ReleaseInstance();
        SetLocalIPv6AddressForTest(nullptr);
        CEchoClient::ReleaseInstance();
    }
    // Runs window messages and the clock for ms of virtual time.
    void Run(uint64_t ms)
    {
        uint64_t end = clock->Elapsed() + ms;
        for (;;) {
            PumpPendingMessages();
            if (!clock->Step(end)) break;
        }
        PumpPendingMessages();
        clock->Advance(end - clock->Elapsed());
    }
    size_t OpenBridges() const
    {
        size_t n = 0;
        for (auto& b : net.bridges) n += !b->closed;
        return n;
    }

    BridgeNet net;
    std::unique_ptr<CVirtualP2PClock> m_clock;
    CVirtualP2PClock* clock = nullptr;
};

// ---- KSIP texts ------------------------------------------------------------------------

constexpr const char* kLocal = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";
constexpr const char* kLowBranch = "{00000000-0000-0000-0000-000000000001}";
constexpr const char* kHighBranch = "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}";

struct Ksip {
    std::string start;                 // "INVITE KESTA:10.0.0.5 KSIP/1.0" or "KSIP/1.0 200 OK"
    std::string contentType = "null";
    std::string body;                  // lines; the closing empty line and the NUL are added
    std::string branch = "{0A0B0C0D-0000-1111-2222-333344445555}";
    std::string callId = CP2PMasterSession::MasterDialogCallId();
    std::string from = kPeer;
    std::string to = kLocal;
};

inline std::string Text(const Ksip& k)
{
    std::string body = k.body.empty() ? "" : k.body + "\r\n" + "\0"s;
    return k.start + "\r\nTo: <k:" + k.to + ">\r\nFrom: <k:" + k.from + ">\r\nVia: KSIP/1.0;r201=" + k.branch +
           "\r\nCSeq: 1 INVITE\r\nCall-ID: " + k.callId + "\r\nMax-Forwards: 0\r\nContent-Type: " + k.contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string Request(const char* method) { return method + " KESTA:10.0.0.5 KSIP/1.0"s; }

// A direct-connect request of the peer, offering bridges.
inline std::string DirectRequestBody(const std::string& bridges = "r302",
                                     const char* token = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}")
{
    return "r106: " + bridges + "\r\nr107: 67305985\r\nr108: r403\r\nr109: r403\r\nr125: " + token +
           "\r\nr101: 0\r\nr127: 1\r\n";
}

// ---- reading what a session sent ----------------------------------------------------------

inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

inline std::string Header(const std::string& text, const std::string& name)
{
    size_t head = text.find("\r\n\r\n");
    size_t p = text.find("\r\n" + name + ": ");
    if (p == std::string::npos || p > head) return "";
    p += name.size() + 4;
    return text.substr(p, text.find("\r\n", p) - p);
}

inline std::string Body(const std::string& text)
{
    size_t p = text.find("\r\n\r\n");
    return p == std::string::npos ? "" : text.substr(p + 4);
}

// The value of one body line ("r125:" gives the token text).
inline std::string BodyValue(const std::string& text, const std::string& key)
{
    std::string body = "\r\n" + Body(text);
    size_t p = body.find("\r\n" + key + " ");
    if (p == std::string::npos) return "";
    p += key.size() + 3;
    return body.substr(p, body.find("\r\n", p) - p);
}

inline GUID TokenOf(const std::string& text)
{
    GUID g = GUID_NULL;
    EXPECT_EQ(StringToGuid(BodyValue(text, "r125:").c_str(), &g), S_OK);
    return g;
}

inline void Deliver(CP2PMasterSession& session, const std::string& text)
{
    session.OnUUNMessage(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
}

} // namespace mstest
