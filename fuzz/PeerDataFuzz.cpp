// Drives the relayed tunnel's reader of one CPeerData payload (type, length,
// data; type 2 LZO-decompressed into the thread's work buffer). The input is
// the payload; frames that come through are read to the last byte.
#include <cstddef>
#include <cstdint>

#include "TunnelSB.h"

namespace {

volatile BYTE g_sink;

class FrameReader : public ITunnelCallback {
public:
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void OnError(HRESULT) override {}
    HRESULT OnPeerMessage(BYTE* frame, DWORD length) override
    {
        if (length > TUNNEL_MAX_FRAME) __builtin_trap();
        BYTE sum = 0;
        for (DWORD i = 0; i < length; i++) sum += frame[i];
        g_sink = sum;
        return S_OK;
    }
    void OnSwitchToP2P() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FrameReader reader;
    static CTunnelSB* tunnel = [] {
        CTunnelSB* t = nullptr;
        CTunnelSB::Create(1, 0x0100000A, 0x0200000A, &reader, &t);
        return t;
    }();
    if (size > 4096) return 0;
    tunnel->OnPeerPayload(data, static_cast<DWORD>(size));
    return 0;
}
