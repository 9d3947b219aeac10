// The replies a link reads while it is set up, before any packet: the
// connect-info reply and block, and the proxy negotiation (SOCKS version 4,
// SOCKS version 5 with and without credentials, HTTP CONNECT) fed to
// CProxyClient::OnReceive in pieces as a TCP device would, the unconsumed bytes
// kept for the next call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ConnectInfo.h"
#include "FuzzInput.h"
#include "Result.h"
#include "ProxyClient.h"

namespace {

// Resolves nothing: a numeric target is taken as given, a name is left to the proxy.
class CFuzzProxyClient : public CProxyClient {
protected:
    HRESULT _ResolveTarget(const char* host, in_addr_t* address) override
    {
        if (host[0] >= '0' && host[0] <= '9') {
            *address = 0x0100007F;
            return S_OK;
        }
        return E_FAIL;
    }
};

struct Device : IProxyConnectorCallback {
    bool done = false;
    HRESULT result = S_OK;
    size_t sent = 0;
    HRESULT ProxyCallback_Connect(const char*, in_port_t) override { return S_OK; }
    HRESULT ProxyCallback_Send(const BYTE*, DWORD size) override
    {
        sent += size;
        return S_OK;
    }
    HRESULT ProxyCallback_Receive() override { return S_OK; }
    void ProxyCallback_OnConnect(HRESULT hr) override
    {
        if (done) abort(); // the end of a negotiation is reported once
        done = true;
        result = hr;
    }
};

void Negotiate(CFuzzInput& in)
{
    const BYTE mode = in.Byte();
    const int types[] = {PROXY_PROTOCOL_SOCKS4_OLD, PROXY_PROTOCOL_SOCKS4, PROXY_PROTOCOL_SOCKS5,
                         PROXY_PROTOCOL_HTTP};
    const int type = types[mode & 3];
    const BOOL authenticate = (mode & 4) ? TRUE : FALSE;
    const char* target = (mode & 8) ? "10.1.2.3" : "server.example.test";
    const unsigned seed = in.Byte();

    Device device;
    CFuzzProxyClient client;
    if (FAILED(client.Setup(type, &device, "proxy.example.test", 1080, authenticate, "user", "secret"))) abort();
    if (FAILED(client.Connect(target, 443)) || FAILED(client.OnConnected())) abort();

    std::string pending; // what the device holds that the proxy client has not taken
    ForEachPiece(in.Rest(), in.RestSize(), seed, 61, [&](const uint8_t* piece, size_t n) {
        pending.append(reinterpret_cast<const char*>(piece), n);
        DWORD consumed = 0;
        HRESULT hr = client.OnReceive(reinterpret_cast<const BYTE*>(pending.data()),
                                      static_cast<DWORD>(pending.size()), &consumed);
        if (consumed > pending.size()) abort();
        pending.erase(0, consumed);
        if (FAILED(hr)) return false;
        if (device.done) return false; // the rest belongs to the link
        // An answer head is bounded: a proxy that never ends it is refused.
        if (pending.size() > CProxyClient::kMaxHttpAnswer + 64) abort();
        return true;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    if (size >= CONNECTINFO_REPLY_SIZE) ParseConnectInfoReply(data);
    std::string text;
    ParseConnectInfo(data, static_cast<DWORD>(size), &text);
    Negotiate(in);
    return 0;
}
