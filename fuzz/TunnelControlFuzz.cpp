// The direct tunnel's control messages as a peer sends them relayed by the
// server: switch-channel and key-exchange packets (their sender checked) and
// the signed block of steps 4 to 7, whose lengths come from the peer. Then a
// direct tunnel as it is once switched (its keys made, its socket a stand-in)
// meets the same packets relayed, and packets on its socket as anyone who can
// forge a datagram with the peer's address could send them: nothing may end
// it, and no frame may come through (none can carry a good MAC). A relayed
// scNetActivate starts a check of the direct path (pings on the socket, on the
// tunnel's timers): the peer behind the stand-in socket is alive and answers
// every ping, so the check, however often started, must leave the tunnel be.
//
// The first byte picks the road: 0 the readers, 1 a signed block alone, 2 a
// relayed control packet to the switched tunnel, 3 a packet on its socket.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "FuzzInput.h"
#include "NetData.h"
#include "ProtTypes.h"
#include "Result.h"
#include "TunnelControl.h"
#include "TunnelP2P.h"

// Puts a tunnel in the state a finished key exchange leaves it in.
class CTunnelP2PTestAccess {
public:
    static void Switch(CTunnelP2P* tunnel, IPeerSocket* socket, const CCryptoSession& peer)
    {
        std::lock_guard<std::recursive_mutex> g(tunnel->m_lock);
        tunnel->m_timerQueue = CreateTimerQueue(); // for the checks of the direct path
        socket->AddRef();
        tunnel->m_socket = socket;
        tunnel->m_crypto.ComputeSessionKey(reinterpret_cast<const char*>(peer.OwnDHPubKey().Data()));
        tunnel->m_keyed = true;
        tunnel->m_kxState = 7;
        tunnel->m_switched = true;
        tunnel->_EndAttempt();
    }
};

namespace {

constexpr DWORD kHost = 0x0200000A; // 10.0.0.2
constexpr DWORD kPeer = 0x0900000A; // 10.0.0.9: the tunnel's peer, the address seeds name

// The switched tunnel's owner: it must hear of no end and get no frame.
class Owner : public ITunnelCallback {
public:
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    void OnError(HRESULT) override { abort(); }
    HRESULT OnPeerMessage(BYTE*, DWORD) override { abort(); }
    void OnSwitchToP2P() override {}
};

// Its socket: takes everything, sends nothing; the live peer behind it
// answers each ping.
class LivePeerSocket : public IPeerSocket {
public:
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT SendMsg(CNetData* packet) override
    {
        if (packet->Pt == PT_COMPUTER && packet->Mt == MT_PING) m_pongs++;
        return S_OK;
    }
    DWORD PongsReceived() override { return m_pongs.load(); }
    HRESULT SendPackets(BYTE*, DWORD, DWORD* taken) override
    {
        if (taken) *taken = 0;
        return S_OK;
    }
    void Close(HRESULT) override { abort(); } // only an end closes it

private:
    std::atomic<DWORD> m_pongs{0};
};

HRESULT NoDeviceYet(DWORD, IP2PDeviceCallback*)
{
    return S_OK;
}

CTunnelP2P* SwitchedTunnel()
{
    static CTunnelP2P* tunnel = [] {
        static Owner owner;
        static LivePeerSocket socket;
        static CCryptoSession peer;
        peer.Initialize();
        CTunnelP2P::SetCreateDeviceFunction(NoDeviceYet);
        CTunnelP2P* t = nullptr;
        if (FAILED(CTunnelP2P::Create(TUNNEL_FLAG_ENCRYPT, kHost, kPeer, &owner, &t, false))) abort();
        CTunnelP2PTestAccess::Switch(t, &socket, peer);
        return t;
    }();
    return tunnel;
}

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
    if (mode % 4 >= 2) { // to the switched tunnel: relayed, or on its socket
        CNetData packet;
        if (FAILED(packet.SetWire(rest, restSize))) return 0;
        CTunnelP2P* tunnel = SwitchedTunnel();
        if (mode % 4 == 2)
            tunnel->OnUUNMsgData(&packet);
        else
            tunnel->PeerSocketCallback_OnNewMsg(&packet);
        if (!tunnel->IsSwitched()) abort();
        return 0;
    }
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
