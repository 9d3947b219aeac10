// Fuzz target: P2P transport chunks as a peer sends them. The input is parsed
// as one chunk (TLPHEADER + payload, with the one-chunk length slack) and
// appended to a blob; then it is cut into a run of chunks (each prefixed by a
// 16-bit little-endian length) and fed to a transport whose bridge has passed
// its nonce, so reassembly, the ring, NAK/ACK/RAK/CAN/ERR handling and the
// refusals all see hostile headers. Timers are not run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzP2P.h"
#include "MessageBlob.h"
#include "MessageChunk.h"
#include "P2PClock.h"
#include "P2PTransport.h"

namespace {

const GUID kToken = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

class CFuzzSession final : public CP2PTransport, private CP2PTransportEventSink {
public:
    CFuzzSession() { Initialize(this, &GUID_NULL, nullptr); }
    void OnTransportError(HRESULT, DWORD, DWORD, DWORD) override {}
    BOOL IsDirectTransportAllowed(DWORD) override { return FALSE; }
    HRESULT RequestDirectAndOrSecureTransport(DWORD) override { return S_OK; }
    BOOL IsTransportSetupPending() override { return FALSE; }

private:
    void OnReceive(HRESULT, const BYTE* data, DWORD present, DWORD) override
    {
        volatile BYTE sink = 0;
        for (DWORD i = 0; data && i < present; i += 97) sink = sink ^ data[i]; // touch what is delivered
    }
    void OnSend(HRESULT, DWORD, uint64_t, uint64_t) override {}
    void OnTransportChange(DWORD, DWORD, DWORD) override {}
    void OnBridgeConnectFailed(DWORD, DWORD, DWORD, HRESULT) override {}
    void OnListening(DWORD, DWORD, const P2PEndpointList&) override {}
    void OnConnectingEndpoints(const P2PEndpointList&, WORD) override {}
    void OnUpdatedListeningEndpoints(const P2PEndpointList&) override {}
    void OnListenerConnectorSwitch() override {}
    void OnUDPSwitchListeningEndpoints(const P2PEndpointList&) override {}
    void OnSessionClosed(DWORD) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CStillClock clock;
    SetP2PTimeSource(&clock);

    if (auto chunk = CMessageChunk::ParseFlattenedBuffer(data, size)) {
        CMessageBlob blob(chunk->Header());
        (void)blob.Append(*chunk);
    }

    // The bridge outlives the session, which closes it when it goes.
    CFuzzBridge bridge(GenerateBridgeId(), nullptr);
    CFuzzSession session;
    bridge.SetEventSink(&session);
    session.AddBridge(&bridge, &kToken);
    session.OnTransportBridgeStateChange(bridge.GetBridgeId(), eBridgeConnected, S_OK, 0);
    TLPHEADER nonce{};
    nonce.flags = TLP_NONCE;
    SetNonceToken(&nonce, kToken);
    BYTE nonceBytes[TLP_HEADER_SIZE];
    PackTlpHeader(nonce, nonceBytes);
    session.OnReceived(S_OK, bridge.GetBridgeId(), nonceBytes, sizeof nonceBytes, 0);

    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t len = data[pos] | static_cast<size_t>(data[pos + 1]) << 8;
        pos += 2;
        if (len > size - pos) len = size - pos;
        session.OnReceived(S_OK, bridge.GetBridgeId(), data + pos, len, 0);
        pos += len;
    }
    session.FailAllSendsAndReceives(0);
    return 0;
}
