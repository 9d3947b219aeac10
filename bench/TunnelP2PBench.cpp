// The direct tunnel's frame road across a loopback TCP pair: a frame handed
// to one tunnel's OnHostMessage (LZO when type 4, encryption, the HMAC, the
// peer socket) until the other tunnel's callback gets it in OnPeerMessage
// (HMAC check, decryption, LZO). Beside it the bare EVP work the same frame
// needs both ways (AES-256-CBC + HMAC-SHA1, then HMAC-SHA1 + decryption), the
// floor the road is held against; and the set-up costs: the crypto session's
// key generation and a whole switch and key exchange between two tunnels.
//
// Arguments of the frame benchmarks: frame bytes (64, 576, 1314), type (1 or
// 4), content (0 compressible, 1 random; a random frame travels as type 1).
//
// The same road over a loopback UDP pair (one datagram per packet).
//
// The same road in batches: 32 frames handed over as a TAP reader does (one
// system call for the batch at its end) across the same pair; and, without
// sockets, the packing of frames into their packets in place (LZO when type
// 4, encryption, the HMAC, the header), one at a time and 32 to a buffer, and
// the unpacking of a 64 KiB block of them where they stand (sums, HMAC,
// decryption, LZO). Allocations are counted per frame (on the sockets' roads
// the receiving thread's count in as well).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "AllocCount.h"
#include "BenchFrame.h"
#include "CryptoSession.h"
#include "FakeP2PDevice.h"
#include "FeatureScope.h"
#include "KeyedSessions.h"
#include "Host.h"
#include "HostModule.h"
#include "NetData.h"
#include "PeerData.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "TunnelP2P.h"

namespace {

constexpr DWORD kA = 0x0200000A; // 10.0.0.2
constexpr DWORD kB = 0x0900000A; // 10.0.0.9

// The receiving side's peer object: counts frames.
class Sink : public ITunnelCallback {
public:
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> switched{false};
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    void OnError(HRESULT) override {}
    HRESULT OnPeerMessage(BYTE* frame, DWORD) override
    {
        benchmark::DoNotOptimize(frame);
        frames++;
        return S_OK;
    }
    void OnSwitchToP2P() override { switched = true; }
};

// Two tunnels, A and B, whose control packets a router thread relays as the
// server would, with fake devices over one loopback socket pair.
class TunnelPair {
public:
    static TunnelPair*& Current()
    {
        static TunnelPair* p = nullptr;
        return p;
    }

    // socketType: the peer sockets' kind (1 TCP, 2 UDP).
    explicit TunnelPair(bool lzo, int socketType = 1)
        : m_features({{"P2P", "1"},
                      {"Encrypt", "1"},
                      {"Compress", lzo ? "1" : "0"},
                      {"TcpHeartBeat", "0"},
                      {"UdpHeartBeat", "0"}}),
          m_sockets(socketType), m_router([this] { Route(); })
    {
        Current() = this;
        CTunnelP2P::SetCreateDeviceFunction(CreateDevice);
        PeerModule::Initialize(kA, nullptr, Send, Write);
        DWORD flags = CPeerMgr::PeekInstance()->GetPeerStreamMethod() & 0xFF;
        CTunnelP2P::Create(flags, kB, kA, &sinkB, &b);
        CTunnelP2P::Create(flags, kA, kB, &sinkA, &a);
        {
            // Both made: the relaying starts (a packet for a tunnel not made
            // yet would be lost).
            std::lock_guard<std::mutex> g(m_lock);
            m_ready = true;
        }
        m_cv.notify_all();
    }
    ~TunnelPair()
    {
        if (a) a->Close(E_PEER_CLOSED);
        if (b) b->Close(E_PEER_CLOSED);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        m_router.join();
        if (a) a->Release();
        if (b) b->Release();
        PeerModule::Uninitialize();
        CPeerMgr::ReleaseInstance();
        for (FakeP2PDevice* d : m_devices) d->Release();
        for (int i = 0; i < 500 && CTunnelP2P::GetLiveCount() > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        CTunnelP2P::SetCreateDeviceFunction(nullptr);
        Current() = nullptr;
    }
    // Until both switched, at most 30 s.
    bool WaitSwitched()
    {
        for (int i = 0; i < 30000; i++) {
            if (sinkA.switched && sinkB.switched) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    CTunnelP2P* a = nullptr;
    CTunnelP2P* b = nullptr;
    Sink sinkA, sinkB;

private:
    static HRESULT CreateDevice(DWORD peerVip, IP2PDeviceCallback* cb)
    {
        TunnelPair* p = Current();
        auto* d = new FakeP2PDevice(cb, FakeP2PDevice::FromPair(&p->m_sockets, peerVip == kB ? 0 : 1),
                                   [p] { p->ConnectBoth(); });
        p->m_devices.push_back(d);
        cb->OnDeviceCreated(d);
        return S_OK;
    }
    void ConnectBoth()
    {
        Post([this] {
            for (FakeP2PDevice* d : m_devices)
                if (IP2PDeviceCallback* c = d->TakeCallback()) {
                    c->OnConnect();
                    c->Release();
                }
        });
    }
    static HRESULT Send(CNetData* packet)
    {
        TunnelPair* p = Current();
        BYTE* wire = packet->GetBuffer();
        std::vector<BYTE> bytes(wire, wire + NETDATA_HEADER_SIZE + packet->Length);
        p->Post([p, bytes] {
            if (bytes.size() < 51) return;
            const BYTE* d = bytes.data() + 40;
            DWORD dst;
            memcpy(&dst, d + 4, 4);
            DWORD n = d[9] | d[10] << 8;
            CNetData nested;
            if (d[8] != 1 || FAILED(nested.SetWire(d + 11, n))) return;
            CTunnelP2P* to = dst == kA ? p->a : p->b;
            if (to) to->OnUUNMsgData(&nested);
        });
        return S_OK;
    }
    static HRESULT Write(BYTE*, DWORD) { return S_OK; }

    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_tasks.push_back(std::move(task));
        }
        m_cv.notify_all();
    }
    void Route()
    {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            m_cv.wait(g, [&] { return m_stop || (m_ready && !m_tasks.empty()); });
            if (m_stop) return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            g.unlock();
            task();
            g.lock();
        }
    }

    FeatureScope m_features;
    LoopbackSocketPair m_sockets;
    std::vector<FakeP2PDevice*> m_devices;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    bool m_ready = false;
    std::thread m_router;
};

void Frames(benchmark::internal::Benchmark* b)
{
    for (int size : {64, 576, 1314})
        for (int type : {1, 4})
            for (int random : {0, 1}) b->Args({size, type, random});
}

// The end of a frame benchmark: waits (at most 5 s) for B to take what A
// sent, then counts what arrived and names the case.
void Finish(benchmark::State& state, TunnelPair& pair, uint64_t start, uint64_t sent, DWORD size)
{
    for (int i = 0; i < 5000 && pair.sinkB.frames.load() - start < sent; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetBytesProcessed(static_cast<int64_t>(pair.sinkB.frames.load() - start) * size);
    state.SetLabel(std::string("type ") + (state.range(1) == 4 ? "4" : "1") +
                   (state.range(2) ? " random" : " compressible"));
}

// Frames one at a time from A's OnHostMessage across a pair over sockets of
// the given kind (1 TCP, 2 UDP), at most inFlight frames not yet taken by B.
void RunFrames(benchmark::State& state, int socketType, uint64_t inFlight)
{
    const DWORD size = static_cast<DWORD>(state.range(0));
    TunnelPair pair(state.range(1) == 4, socketType);
    if (!pair.WaitSwitched()) {
        state.SkipWithError("no switch");
        return;
    }
    std::vector<BYTE> frame = BenchFrame(size, state.range(2) != 0, kB);
    uint64_t sent = 0, failed = 0;
    const uint64_t start = pair.sinkB.frames.load();
    AllocCounter allocs;
    for (auto _ : state) {
        while (sent - (pair.sinkB.frames.load() - start) > inFlight) std::this_thread::yield();
        if (FAILED(pair.a->OnHostMessage(frame.data(), size)))
            failed++;
        else
            sent++;
    }
    allocs.Report(state, 1);
    Finish(state, pair, start, sent, size);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["lost"] = static_cast<double>(sent - (pair.sinkB.frames.load() - start));
}

// Over TCP at most 256 frames in flight, so the socket never fills up.
void BM_DirectTunnelFrame(benchmark::State& state) { RunFrames(state, 1, 256); }
BENCHMARK(BM_DirectTunnelFrame)->Apply(Frames)->UseRealTime();

// The same road across a connected loopback UDP pair: one datagram per
// packet, each framed on its own at the receiving peer socket. At most 64
// frames in flight: the receiving socket's buffer never fills, so no
// datagram is lost on loopback.
void BM_DirectTunnelFrameUdp(benchmark::State& state) { RunFrames(state, 2, 64); }
BENCHMARK(BM_DirectTunnelFrameUdp)->Args({64, 1, 1})->Args({576, 1, 1})->Args({1314, 1, 1})->Args({1314, 4, 0})->UseRealTime();

constexpr DWORD kBatch = 32;

// The TAP reader's unicast function in the batch benchmark: to tunnel A.
HRESULT ToTunnelA(DWORD, BYTE* frame, DWORD length)
{
    return TunnelPair::Current()->a->OnHostMessage(frame, length);
}

// Batches of 32 frames as a reader hands them over: held by the tunnel, sent
// in one call at the batch's end. One iteration is one batch.
void BM_DirectTunnelBatch(benchmark::State& state)
{
    const DWORD size = static_cast<DWORD>(state.range(0));
    TunnelPair pair(state.range(1) == 4);
    if (!pair.WaitSwitched()) {
        state.SkipWithError("no switch");
        return;
    }
    HostModule::SetBatchEnd(PeerModule::OnHostBatchEnd);
    std::vector<BYTE> frame = BenchFrame(size, state.range(2) != 0, kB);
    uint64_t sent = 0;
    const uint64_t start = pair.sinkB.frames.load();
    AllocCounter allocs;
    for (auto _ : state) {
        while (sent - (pair.sinkB.frames.load() - start) > 256) std::this_thread::yield();
        for (DWORD i = 0; i < kBatch; i++) CHost::RouteFrame(frame.data(), size, ToTunnelA, nullptr, nullptr);
        CHost::OnReadBatchEnd();
        sent += kBatch;
    }
    allocs.Report(state, kBatch);
    HostModule::SetBatchEnd(nullptr);
    Finish(state, pair, start, sent, size);
    state.counters["lost"] = static_cast<double>(sent - (pair.sinkB.frames.load() - start));
}
BENCHMARK(BM_DirectTunnelBatch)->Apply(Frames)->UseRealTime();

constexpr DWORD kFrameRoom = CPeerData::FRAME_OVERHEAD + PROT_MAX_DATA_LENGTH;

// One frame packed where it stands in buf, as the direct tunnel does: LZO
// first for type 4 (type 1 when it does not shrink), then the payload, then
// the header; stamped as the link does. The packet's bytes.
DWORD PackInPlace(CCryptoSession& session, BYTE* buf, const BYTE* frame, DWORD size, bool lzo, WORD seq)
{
    const BYTE* data = frame;
    DWORD n = size, payload = 0;
    BYTE kind = CPeerData::KIND_ENCRYPTED;
    if (lzo) {
        DWORD packed = 0;
        if (const BYTE* c = CompressFrame(frame, size, &packed)) {
            data = c;
            n = packed;
            kind = CPeerData::KIND_COMPRESSED_ENCRYPTED;
        }
    }
    if (FAILED(session.EncryptPayload(data, n, buf + CPeerData::FRAME_OVERHEAD, PROT_MAX_DATA_LENGTH, &payload)))
        return 0;
    CPeerData::SealFrameInPlace(buf, kind, payload);
    CNetData::StampInPlace(buf, seq, 0);
    return CPeerData::FRAME_OVERHEAD + payload;
}

// Frames packed one to a buffer (per frame) or 32 to one send buffer (per
// batch). Arguments: frame bytes, type, content, frames per buffer.
void BM_PackFrames(benchmark::State& state)
{
    const DWORD size = static_cast<DWORD>(state.range(0));
    const bool lzo = state.range(1) == 4;
    const DWORD batch = static_cast<DWORD>(state.range(3));
    std::vector<BYTE> frame = BenchFrame(size, state.range(2) != 0, kB);
    std::vector<BYTE> buffer(kBatch * kFrameRoom);
    CCryptoSession& session = Keys().a;
    WORD seq = 0;
    AllocCounter allocs;
    for (auto _ : state) {
        DWORD fill = 0;
        for (DWORD i = 0; i < batch; i++) fill += PackInPlace(session, buffer.data() + fill, frame.data(), size, lzo, ++seq);
        benchmark::DoNotOptimize(fill);
    }
    allocs.Report(state, batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * size);
}
BENCHMARK(BM_PackFrames)->ArgsProduct({{64, 576, 1314}, {1, 4}, {0, 1}, {1, 32}});

// A 64 KiB block of packed frames read where they stand: header and body sums
// (CheckWire), the CPeerData fields, the HMAC, the decryption and, for type 4,
// the LZO. One iteration is the whole block.
void BM_UnpackBlock(benchmark::State& state)
{
    const DWORD size = static_cast<DWORD>(state.range(0));
    const bool lzo = state.range(1) == 4;
    std::vector<BYTE> frame = BenchFrame(size, state.range(2) != 0, kB);
    std::vector<BYTE> block(64 * 1024);
    DWORD fill = 0, frames = 0;
    WORD seq = 0;
    while (block.size() - fill >= kFrameRoom) {
        fill += PackInPlace(Keys().a, block.data() + fill, frame.data(), size, lzo, ++seq);
        frames++;
    }
    CCryptoSession& session = Keys().b;
    std::vector<BYTE> out(TUNNEL_MAX_FRAME);
    uint64_t bad = 0;
    AllocCounter allocs;
    for (auto _ : state) {
        DWORD at = 0;
        while (at < fill) {
            DWORD length = 0;
            if (FAILED(CNetData::CheckWire(block.data() + at, fill - at, &length))) break;
            BYTE kind = 0;
            const BYTE* data = nullptr;
            DWORD n = 0, got = 0;
            CPeerData::ReadFrame(block.data() + at + NETDATA_HEADER_SIZE, length, &kind, &data, &n);
            HRESULT hr = kind == CPeerData::KIND_COMPRESSED_ENCRYPTED
                             ? session.DecryptCompressedPayload(data, n, out.data(), TUNNEL_MAX_FRAME, &got)
                             : session.DecryptPayload(data, n, out.data(), TUNNEL_MAX_FRAME, &got);
            if (hr != S_OK || got != size) bad++;
            at += NETDATA_HEADER_SIZE + length;
        }
    }
    allocs.Report(state, frames);
    state.counters["bad"] = static_cast<double>(bad);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * size);
}
BENCHMARK(BM_UnpackBlock)->ArgsProduct({{64, 576, 1314}, {1, 4}, {0, 1}});

// The floor: the EVP calls one frame needs across a tunnel, keyed once.
void BM_EvpBothWays(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    unsigned char key[32], hkey[20], iv[16];
    RAND_bytes(key, sizeof key);
    RAND_bytes(hkey, sizeof hkey);
    RAND_bytes(iv, sizeof iv);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac, hkey, sizeof hkey, params);
    EVP_EncryptInit_ex(enc, EVP_aes_256_cbc(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_cbc(), nullptr, key, nullptr);
    std::vector<unsigned char> frame(size, 0x5A), cipher(2048), out(2048);
    unsigned char tag[20];
    for (auto _ : state) {
        int n = 0, last = 0;
        size_t l = 0;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(enc, cipher.data(), &n, frame.data(), size);
        EVP_EncryptFinal_ex(enc, cipher.data() + n, &last);
        int c = n + last;
        EVP_MAC_init(mac, nullptr, 0, nullptr);
        EVP_MAC_update(mac, cipher.data(), static_cast<size_t>(c));
        EVP_MAC_final(mac, tag, &l, sizeof tag);
        EVP_MAC_init(mac, nullptr, 0, nullptr);
        EVP_MAC_update(mac, cipher.data(), static_cast<size_t>(c));
        EVP_MAC_final(mac, tag, &l, sizeof tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(dec, out.data(), &n, cipher.data(), c);
        EVP_DecryptFinal_ex(dec, out.data() + n, &last);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MAC_CTX_free(mac);
}
BENCHMARK(BM_EvpBothWays)->Arg(64)->Arg(576)->Arg(1314);

void BM_CryptoSessionInitialize(benchmark::State& state)
{
    for (auto _ : state) {
        CCryptoSession session;
        benchmark::DoNotOptimize(session.Initialize());
    }
}
BENCHMARK(BM_CryptoSessionInitialize)->Unit(benchmark::kMillisecond);

// Two tunnels from creation (keys included) until both switched.
void BM_WholeExchange(benchmark::State& state)
{
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        TunnelPair pair(false);
        if (!pair.WaitSwitched()) {
            state.SkipWithError("no switch");
            return;
        }
        // The pair's tear-down is not part of the exchange.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_WholeExchange)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

} // namespace
