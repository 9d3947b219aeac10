// bridge_probe FEATURE_DIR listen|connect [prove]: one side of a direct bridge, the
// way the service builds it, in whatever network namespace it is started. NAT
// detection runs first (echo server and UdpOnly from FEATURE_DIR/Feature.ini),
// then one direct bridge of the kind the registrar offers first ("r302" when
// UdpOnly is 0, else "r303") listens or connects. The harness carries the
// signalling: lines on standard output go to the peer's standard input.
//   out: detect udp=U tcp=T
//   out: listening|connecting|updated|udpswitch EP,EP,...  [end=PORT]
//   out: connected type=4|3 ms=TIME     failed hr=0x...     received TEXT
//   in:  the detect, listening, connecting, updated and udpswitch lines of
//        the peer (the bridge is made once the peer's NAT types are known)
// After connecting, each side sends "from-listener" or "from-connector" and
// exits once it has received the other's (or after 60 s). With "prove", the
// listener takes only a candidate whose first chunk is "from-connector" (as the
// transport takes only the peer's nonce).
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "DirectTransportBridge.h"
#include "EchoClient.h"
#include "FeatureSettings.h"
#include "UDPPortMapper.h"
#include "Window.h"

namespace {

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string Format(const P2PEndpointList& list)
{
    std::string out;
    for (const P2PENDPOINT& e : list) {
        if (!out.empty()) out += ",";
        out += e.address + ":" + e.port + ":" + (e.fExternal ? "x" : "i") + (e.fIPv6 ? "6" : "4");
    }
    return out.empty() ? "-" : out;
}

P2PEndpointList Parse(const std::string& text)
{
    P2PEndpointList list;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t a = item.find(':'), b = item.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        P2PENDPOINT e;
        e.address = item.substr(0, a);
        e.port = item.substr(a + 1, b - a - 1);
        e.fExternal = item.compare(b + 1, 1, "x") == 0;
        e.fIPv6 = item.compare(b + 2, 1, "6") == 0;
        list.push_back(e);
    }
    return list;
}

void Say(const std::string& line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

class CProbeSink : public CP2PTransportBridgeEventSink {
public:
    void OnListening(const P2PEndpointList& l, DWORD, DWORD) override { Say("listening " + Format(l)); }
    void OnConnectingEndpoints(const P2PEndpointList& c, WORD end) override
    {
        Say("connecting " + Format(c) + " end=" + std::to_string(end));
    }
    void OnUpdatedListeningEndpoints(const P2PEndpointList& l) override { Say("updated " + Format(l)); }
    void OnListenerConnectorSwitch() override { Say("switch"); }
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList& l) override { Say("udpswitch " + Format(l)); }
    HRESULT OnReceived(HRESULT, DWORD, const BYTE* chunk, size_t length, DWORD) override
    {
        received.assign(reinterpret_cast<const char*>(chunk), length);
        Say("received " + received);
        return S_OK;
    }
    HRESULT OnSent(HRESULT, DWORD, const BYTE*, size_t, DWORD) override { return S_OK; }
    HRESULT OnTransportBridgeStateChange(DWORD, EBridgeState state, HRESULT hr, DWORD) override
    {
        if (state == eBridgeConnected) connected = true;
        if (state == eBridgeConnectFailed || state == eBridgeDisconnected) {
            char line[64];
            snprintf(line, sizeof line, "failed state=%u hr=0x%08x", static_cast<unsigned>(state),
                     static_cast<unsigned>(hr));
            Say(line);
            failed = true;
        }
        return S_OK;
    }
    HRESULT CheckSetupNonce(DWORD, const BYTE* chunk, size_t length) override
    {
        static const char kProof[] = "from-connector";
        if (!prove) return S_FALSE;
        return chunk && length == strlen(kProof) && memcmp(chunk, kProof, length) == 0 ? S_OK : E_FAIL;
    }
    bool connected = false, failed = false, prove = false;
    std::string received;
};

// One line of the peer's, when one is waiting.
bool ReadLine(std::string* line)
{
    static std::string pending;
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            *line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return false;
        char buf[4096];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s FEATURE_DIR listen|connect\n", argv[0]);
        return 2;
    }
    const bool listener = strcmp(argv[2], "listen") == 0;
    ReadFeatureSettings(argv[1], "Default");
    const DWORD waits[ECHO_WAIT_COUNT] = {100, 200, 300, 400, 500, 600};
    CEchoClient::SetWaitTableForTest(waits);
    CUDPPortMapper::SetIntervalForTest(100);
    CEchoClient* echo = CEchoClient::GetInstance();
    DWORD state = 0;
    if (StartEchoClient() == S_OK) {
        uint64_t end = NowMs() + 120000;
        while (NowMs() < end) {
            PumpPendingMessages();
            echo->GetState(&state);
            if (state == ECHO_STATE_DONE || state == ECHO_STATE_FAILED) break;
            usleep(2000);
        }
    }
    Say("detect udp=" + std::to_string(echo->GetUDPNatType()) + " tcp=" + std::to_string(echo->GetTCPNatType()));

    // The peer's NAT types, as its signalling would carry them.
    EConnectionType peerUdp = eUnknown, peerTcp = eUnknown;
    bool peerKnown = false;
    for (uint64_t end = NowMs() + 150000; !peerKnown && NowMs() < end;) {
        std::string line;
        if (!ReadLine(&line)) {
            usleep(2000);
            continue;
        }
        unsigned u = 0, t = 0;
        if (sscanf(line.c_str(), "detect udp=%u tcp=%u", &u, &t) == 2) {
            peerUdp = static_cast<EConnectionType>(u);
            peerTcp = static_cast<EConnectionType>(t);
            peerKnown = true;
        }
    }

    RegisterTransportBridges();
    const bool tcp = !GetFeatureUdpOnly();
    CProbeSink sink;
    sink.prove = listener && argc > 3 && strcmp(argv[3], "prove") == 0;
    CP2PTransportBridge* bridge = nullptr;
    HRESULT hr = tcp ? CreateDirectTCPBridge(&bridge, 300, &sink, peerUdp, peerTcp, nullptr, nullptr)
                     : CreateDirectUDPBridge(&bridge, 300, &sink, peerUdp, peerTcp, nullptr, nullptr);
    if (FAILED(hr)) {
        Say("failed create hr=" + std::to_string(hr));
        return 1;
    }
    bridge->Start();
    const uint64_t started = NowMs();
    if (listener) bridge->P2PListen(0, 0, FALSE);

    bool sentOwn = false, saidConnected = false;
    uint64_t end = NowMs() + 60000;
    while (NowMs() < end && !(sentOwn && !sink.received.empty())) {
        PumpPendingMessages();
        std::string line;
        while (ReadLine(&line)) {
            size_t space = line.find(' ');
            std::string word = line.substr(0, space);
            std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            std::string eps = rest.substr(0, rest.find(' '));
            if (listener && word == "connecting") {
                size_t at = rest.find("end=");
                WORD portEnd = at == std::string::npos ? 0 : static_cast<WORD>(atoi(rest.c_str() + at + 4));
                bridge->PunctureHolesToUpdatedConnectingEndPoints(Parse(eps), portEnd);
            } else if (!listener && word == "listening") {
                P2PEndpointList out;
                hr = bridge->Connect(Parse(eps), &out);
                if (hr != 1 && SUCCEEDED(hr)) Say("connecting " + Format(out) + " end=0");
            } else if (word == "updated") {
                bridge->ConnectToUpdatedListeningEndpoints(Parse(eps));
            } else if (word == "udpswitch") {
                bridge->OnBridgePeerUDPSwitch(Parse(eps));
            }
        }
        if (sink.connected && !sentOwn && bridge->IsReadyToSend()) {
            P2PBRIDGEINFO info{};
            bridge->GetBridgeInfo(&info);
            // Once, though a bridge that went again keeps refusing the chunk.
            if (!saidConnected)
                Say("connected type=" + std::to_string(info.type) + " ms=" + std::to_string(NowMs() - started));
            saidConnected = true;
            const char* own = listener ? "from-listener" : "from-connector";
            sentOwn = SUCCEEDED(bridge->Send(reinterpret_cast<const BYTE*>(own), strlen(own), 1));
        }
        usleep(1000);
    }
    // Let the last chunk leave before the bridge goes.
    for (int i = 0; i < 200; ++i) {
        PumpPendingMessages();
        usleep(1000);
    }
    bridge->Close();
    PumpPendingMessages();
    CP2PBridgeRegistrar::ReleaseInstance();
    CEchoClient::ReleaseInstance();
    return sink.received.empty() ? 1 : 0;
}
