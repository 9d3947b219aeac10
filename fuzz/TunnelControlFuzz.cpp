// The direct tunnel's control messages as a peer sends them relayed by the
// server: switch-channel and key-exchange packets (their sender checked) and
// the signed block of steps 4 to 7, whose lengths come from the peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "NetData.h"
#include "ProtTypes.h"
#include "Result.h"
#include "TunnelControl.h"

namespace {

// Every field of a block that reads lies inside the bytes given.
void CheckBlock(const BYTE* data, DWORD length)
{
    SIGNED_BLOCK block;
    if (!ReadSignedBlock(data, length, &block)) return;
    const BYTE* end = data + length;
    if (block.Value < data || block.ValueLength > static_cast<size_t>(end - block.Value)) abort();
    if (block.Signature < block.Value || block.SignatureLength > static_cast<size_t>(end - block.Signature)) abort();
    if (block.SignedLength != block.ValueLength + 8) abort();
    volatile BYTE sink = 0;
    if (block.ValueLength) sink = sink + block.Value[block.ValueLength - 1];
    if (block.SignatureLength) sink = sink + block.Signature[block.SignatureLength - 1];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    const BYTE mode = in.Byte();
    DWORD peer = 0;
    for (int i = 0; i < 4; i++) peer |= static_cast<DWORD>(in.Byte()) << (8 * i);
    const BYTE* rest = in.Rest();
    const DWORD restSize = static_cast<DWORD>(in.RestSize());
    if (mode % 2 == 0) { // a relayed packet as it arrived
        CNetData packet;
        if (FAILED(packet.SetWire(rest, restSize))) return 0;
        CSwitchChannel sc;
        if (SUCCEEDED(ReadSwitchChannel(&packet, peer, &sc)) && sc.VirtualAddress != peer) abort();
        CHandShake hs;
        if (SUCCEEDED(ReadHandShake(&packet, peer, &hs))) {
            if (hs.VirtualAddress != peer || hs.GetDataSize() > PROT_MAX_DATA_LENGTH) abort();
            CheckBlock(hs.GetData(), hs.GetDataSize());
        }
    } else { // a signed block on its own, in a buffer of exactly its size
        BYTE* copy = static_cast<BYTE*>(malloc(restSize ? restSize : 1));
        for (DWORD i = 0; i < restSize; i++) copy[i] = rest[i];
        CheckBlock(copy, restSize);
        free(copy);
    }
    return 0;
}
