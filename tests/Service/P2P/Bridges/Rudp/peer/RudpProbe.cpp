// rudp_probe: one reliable-UDP bridge in this process, driven line by line
// from standard input and reporting on standard output, for the scripted peer
// (test_rudp_peer.py). Commands:
//   prove HEX                 a listening bridge takes only a caller whose first
//                             chunk is HEX (the owner's nonce check)
//   listen                    P2PListen; prints "listening ADDR PORT" per endpoint
//   announce ADDR [PORT]      the peer's connecting endpoints name ADDR (with PORT,
//                             else a port nobody calls from); prints "announce"
//   connect ADDR PORT         Connect to one listening endpoint of the peer
//   send HEX                  Send one chunk (blob id 7); prints "send HR"
//   detach                    DetachSocket; prints "detached SOCK TYPE"
//   rawrecv                   one datagram from the detached socket: "raw HEX"
//   close                     Close (the bridge deletes itself)
//   quit
// Events: "state S HR FLAGS", "recv HEX", "sent HR HEX".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TrivialUDPTransportBridge.h"
#include "Window.h"

namespace {

std::string Hex(const BYTE* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

std::vector<BYTE> Unhex(const std::string& s)
{
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

class CPrintingSink : public CP2PTransportBridgeEventSink {
public:
    void OnListening(const P2PEndpointList& listening, DWORD, DWORD) override
    {
        for (auto& e : listening) printf("listening %s %s\n", e.address.c_str(), e.port.c_str());
        fflush(stdout);
    }
    void OnConnectingEndpoints(const P2PEndpointList&, WORD) override {}
    void OnUpdatedListeningEndpoints(const P2PEndpointList&) override {}
    void OnListenerConnectorSwitch() override {}
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList&) override {}
    HRESULT OnReceived(HRESULT, DWORD, const BYTE* chunk, size_t length, DWORD) override
    {
        printf("recv %s\n", Hex(chunk, length).c_str());
        fflush(stdout);
        return S_OK;
    }
    HRESULT OnSent(HRESULT hr, DWORD, const BYTE* chunk, size_t length, DWORD) override
    {
        printf("sent %08x %s\n", static_cast<unsigned>(hr), Hex(chunk, length).c_str());
        fflush(stdout);
        return S_OK;
    }
    HRESULT OnTransportBridgeStateChange(DWORD, EBridgeState state, HRESULT hr, DWORD flags) override
    {
        printf("state %u %08x %u\n", static_cast<unsigned>(state), static_cast<unsigned>(hr), flags);
        fflush(stdout);
        return S_OK;
    }
    HRESULT CheckSetupNonce(DWORD, const BYTE* chunk, size_t length) override
    {
        if (proof.empty()) return S_FALSE;
        return chunk && std::vector<BYTE>(chunk, chunk + length) == proof ? S_OK : E_FAIL;
    }
    std::vector<BYTE> proof;
};

} // namespace

int main()
{
    CPrintingSink sink;
    CP2PTransportBridge* bridge = nullptr;
    HRESULT hr = CTrivialUDPTransportBridge::CreateBridge(&bridge, 5, &sink, eUnknown, eUnknown, nullptr, nullptr);
    if (FAILED(hr)) {
        printf("create %08x\n", static_cast<unsigned>(hr));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    SOCKET detached = -1;
    std::string line;
    for (;;) {
        PumpPendingMessages();
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 2) <= 0) continue;
        char c;
        ssize_t n = read(0, &c, 1);
        if (n <= 0) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        char arg1[2048] = {}, arg2[64] = {};
        char cmd[32] = {};
        sscanf(line.c_str(), "%31s %2047s %63s", cmd, arg1, arg2);
        line.clear();
        std::string command = cmd;
        if (command == "quit") break;
        if (!bridge) continue;
        if (command == "prove") {
            sink.proof = Unhex(arg1);
            printf("prove\n");
        } else if (command == "announce") {
            P2PEndpointList connecting(1);
            connecting[0].address = arg1;
            connecting[0].port = arg2[0] ? arg2 : "1";
            bridge->PunctureHolesToUpdatedConnectingEndPoints(connecting, 0);
            printf("announce\n");
        } else if (command == "listen") {
            hr = bridge->P2PListen(1, 2, FALSE);
            printf("listen %08x\n", static_cast<unsigned>(hr));
        } else if (command == "connect") {
            P2PEndpointList listening(1), connecting;
            listening[0].address = arg1;
            listening[0].port = arg2;
            hr = bridge->Connect(listening, &connecting);
            printf("connect %08x\n", static_cast<unsigned>(hr));
        } else if (command == "send") {
            std::vector<BYTE> chunk = Unhex(arg1);
            hr = bridge->Send(chunk.data(), chunk.size(), 7);
            printf("send %08x\n", static_cast<unsigned>(hr));
        } else if (command == "detach") {
            int type = 0;
            detached = bridge->DetachSocket(&type);
            printf("detached %d %d\n", detached, type);
        } else if (command == "rawrecv") {
            BYTE buf[2048];
            pollfd q{detached, POLLIN, 0};
            ssize_t got = poll(&q, 1, 5000) == 1 ? recv(detached, buf, sizeof buf, 0) : -1;
            printf("raw %s\n", got >= 0 ? Hex(buf, static_cast<size_t>(got)).c_str() : "none");
        } else if (command == "close") {
            bridge->Close();
            bridge = nullptr;
            printf("closed\n");
        }
        fflush(stdout);
    }
    if (bridge) {
        bridge->Close();
        PumpPendingMessages();
    }
    if (detached != -1) close(detached);
    return 0;
}
