// Two computers for the direct tunnel: ours is the real peer manager with one
// real peer object; the other is a CTunnelP2P made directly with the other
// address and a recording callback. A router thread plays the server (routed
// notifications both ways, in order, with a hook that may change or drop the
// other side's control packets); a second thread plays the main thread (the
// fake P2P devices' callbacks). The fake devices hand out the two ends of a
// loopback TCP connection (type 1) or of a connected loopback UDP pair (type 2).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lzo/lzo1x.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ComputerACLEntry.h"
#include "FakeP2PDevice.h"
#include "FeatureScope.h"
#include "NetData.h"
#include "PeerData.h"
#include "PeerMgr.h"
#include "PeerModule.h"
#include "PeerObj.h"
#include "RoutedNotification.h"
#include "SocketCore.h"
#include "TraceLog.h"
#include "TunnelControl.h"
#include "TunnelP2P.h"

class CTunnelP2PTestAccess {
public:
    static CCryptoSession& Crypto(CTunnelP2P* t) { return t->m_crypto; }
};

namespace dtest {

typedef std::vector<BYTE> Bytes;

inline DWORD Ip(const char* text) { return inet_addr(text); }
inline DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
inline void Put32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Tasks run in order on one thread of their own.
class Executor {
public:
    Executor() : m_thread([this] { Run(); }) {}
    ~Executor()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_tasks.push_back(std::move(task));
        }
        m_cv.notify_all();
    }
    // Waits until every task posted so far has run.
    void Drain()
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Post([&] {
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            m_cv.wait(g, [&] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty()) return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            g.unlock();
            task();
            g.lock();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_thread;
};

// The other computer's peer object: frames it got (either way) and its tunnel's reports.
class OtherPeer : public ITunnelCallback {
public:
    std::mutex lock;
    std::vector<Bytes> frames;
    std::vector<HRESULT> errors;
    std::atomic<bool> switched{false};
    std::atomic<int> refs{1};

    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    void OnError(HRESULT hr) override
    {
        std::lock_guard<std::mutex> g(lock);
        errors.push_back(hr);
    }
    HRESULT OnPeerMessage(BYTE* frame, DWORD length) override
    {
        std::lock_guard<std::mutex> g(lock);
        frames.emplace_back(frame, frame + length);
        return S_OK;
    }
    void OnSwitchToP2P() override { switched = true; }
    size_t Frames()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
};

class DirectTunnelRig;

// What a case changes: the socket kind, the settings, the devices' behaviour,
// and the other side's control packets on their way.
struct RigOptions {
    int socketType = 1;
    const char* encrypt = "1";
    const char* compress = "0";
    const char* timerInterval = "20000";
    const char* heartBeat = "0"; // TcpHeartBeat and UdpHeartBeat
    bool failCreate = false;  // our CreateDevice fails
    bool noSocket = false;    // our device has no socket to hand out
    bool noConnect = false;   // the devices never connect
    bool lateDevice = false;  // our device comes after the peer's scNetActivateAnswer
    int failConnects = 0;     // our first devices report that no bridge connected
    // Called on the router thread for each control packet (wire bytes of the
    // nested Mt 97/98 packet) from the other side; false drops it.
    std::function<bool(Bytes&)> mutate;
};

class DirectTunnelRig {
public:
    static DirectTunnelRig*& Current()
    {
        static DirectTunnelRig* rig = nullptr;
        return rig;
    }
    // The manager's clock: moved by hand (AdvanceClock).
    static std::atomic<int64_t>& ClockMs()
    {
        static std::atomic<int64_t> now{1000000};
        return now;
    }
    static int64_t Now() { return ClockMs().load(); }
    void AdvanceClock(int64_t ms) { ClockMs() += ms; }

    DirectTunnelRig(DWORD host, DWORD other, RigOptions options)
        : host(host), other(other), opt(std::move(options)), pair(opt.socketType),
          features({{"P2P", "1"},
                    {"Encrypt", opt.encrypt},
                    {"Compress", opt.compress},
                    {"TunnelP2PTimerInterval", opt.timerInterval},
                    {"TcpHeartBeat", opt.heartBeat},
                    {"UdpHeartBeat", opt.heartBeat}})
    {
        Current() = this;
        if (getenv("CV_TEST_TRACE")) g_TraceLog.Start("/tmp", TRACE_TYPE_CONSOLE, 0xFF, 0x00FFFFFF, "peer_tests", "");
        CTunnelP2P::SetCreateDeviceFunction(CreateDevice);
        // Only the peer object posts here (message 1124, one per attempt asked for).
        SetPostMessageHook([](void* arg) { static_cast<DirectTunnelRig*>(arg)->posts++; }, this);
        CProtList<COMPUTERPROT_ACLENTRY> acl;
        auto* e = new COMPUTERPROT_ACLENTRY();
        e->UserId = ACL_USER_EVERYONE;
        e->ACL = "<ACLEntry><Entry type=\"firewall\" status=\"off\"/></ACLEntry>";
        acl.PushBack(e);
        EXPECT_EQ(S_OK, PeerModule::Initialize(host, &acl, Send, Write));
        mgr = CPeerMgr::PeekInstance();
        EXPECT_TRUE(mgr->WaitAclListsRead(30000)); // the list is read on its own thread
        mgr->SetClock(Now);
        CTunnelP2P::RefillJoinKeyPairs(); // spent by earlier tests on their own clocks
        EXPECT_EQ(S_OK, mgr->GetPeer(other, &peer));
    }

    ~DirectTunnelRig()
    {
        if (theirs) {
            theirs->Close(E_PEER_CLOSED);
            router.Drain();
            theirs->Release();
        }
        router.Drain();
        main.Drain();
        if (peer) peer->Release();
        PeerModule::Uninitialize();
        SetPostMessageHook(nullptr, nullptr);
        PumpPendingMessages(); // a message 1124 left by a failed attempt finds the manager down
        router.Drain();
        main.Drain();
        // The peer sockets' receive threads may still be in their last
        // delivery, which reaches the manager.
        EXPECT_TRUE(CSocketDevice::WaitForReceiveThreads(10000));
        CPeerMgr::ReleaseInstance();
        // Timer references come back on the timer thread.
        for (int i = 0; i < 500 && CTunnelP2P::GetLiveCount() > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(0, CTunnelP2P::GetLiveCount());
        CTunnelP2P::SetCreateDeviceFunction(nullptr);
        for (FakeP2PDevice* d : devices) d->Release();
        for (FakeP2PDevice* d : silentDevices) d->Release();
        Current() = nullptr;
    }

    // The other computer's tunnel, made before ours so that our scNetActivate
    // finds it (or after, when our answer to its scNetActivate must find it:
    // it is activated only once stored).
    void MakeTheirs()
    {
        CTunnelP2P* made = nullptr;
        ASSERT_EQ(S_OK, CTunnelP2P::Create(mgr->GetPeerStreamMethod() & 0xFF, other, host, &them, &made, false));
        // Handed to the router in its own order: it may be routing to it already.
        router.Post([this, made] { theirs = made; });
        router.Drain();
        ASSERT_EQ(S_OK, theirs->Activate());
    }
    // Ours, as message 1124 makes it: the first IPv4 frame for the peer posts it.
    void MakeOurs()
    {
        Bytes f = Frame(host, other, 0, 100);
        peer->OnHostMessage(f.data(), static_cast<DWORD>(f.size()));
        EXPECT_EQ(S_OK, PumpPendingMessages());
        router.Drain();
        if (late.second) {
            EXPECT_TRUE(WaitFor([&] { return activateAnswered.load(); }));
            router.Drain();
            main.Post([this] {
                late.first->OnDeviceCreated(late.second);
                late.first->Release();
            });
            main.Drain();
        }
    }
    // Frames from ours to theirs with these sequence numbers.
    void SendOurs(DWORD first, DWORD count, DWORD size)
    {
        for (DWORD i = first; i < first + count; i++) {
            Bytes f = Frame(host, other, i, size);
            peer->OnHostMessage(f.data(), static_cast<DWORD>(f.size()));
        }
    }
    // Waits (bounded) until cond holds, letting the router and main thread run.
    template <class F>
    bool WaitFor(F cond, int ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }
    bool OursEnded() { return WaitFor([&] { return !peer->HasDirectTunnel(); }); }

    // An IPv4 frame from src to dst carrying seq at offset 42; compressible.
    static Bytes Frame(DWORD src, DWORD dst, DWORD seq, DWORD size, bool random = false)
    {
        Bytes f(size, 0);
        unsigned x = seq * 2654435761u + 7;
        for (DWORD i = 0; i < size; i++) f[i] = random ? static_cast<BYTE>((x = x * 1103515245u + 12345u) >> 16)
                                                       : static_cast<BYTE>(i % 5);
        f[12] = 0x08;
        f[13] = 0x00;
        f[14] = 0x45;
        f[23] = 253; // an IP protocol the firewall lets through
        memcpy(&f[26], &src, 4);
        memcpy(&f[30], &dst, 4);
        Put32(&f[42], seq);
        return f;
    }
    static DWORD Seq(const Bytes& f) { return f.size() >= 46 ? Le32(&f[42]) : 0xFFFFFFFF; }

    // Sequence numbers the other side got from us, in arrival order.
    std::vector<DWORD> TheirSeqs()
    {
        std::lock_guard<std::mutex> g(them.lock);
        std::vector<DWORD> s;
        for (auto& f : them.frames) s.push_back(Seq(f));
        return s;
    }
    std::vector<Bytes> Written()
    {
        std::lock_guard<std::mutex> g(lock);
        return written;
    }

    DWORD host, other;
    RigOptions opt;
    LoopbackSocketPair pair;
    FeatureScope features;
    CPeerMgr* mgr = nullptr;
    CPeerObj* peer = nullptr;
    CTunnelP2P* theirs = nullptr;
    OtherPeer them;
    Executor router; // the server relaying, and each side's server link thread
    Executor main;   // the main thread: device callbacks
    std::mutex lock;
    std::vector<Bytes> written; // frames our side handed to the host
    std::vector<FakeP2PDevice*> devices; // one reference each
    std::vector<FakeP2PDevice*> silentDevices; // of other members of ours, which never answer; one reference each
    std::atomic<int> relayedToThem{0};
    std::atomic<int> posts{0}; // messages posted (1124 from the peer object)
    std::atomic<bool> activateAnswered{false}; // ours had the peer's scNetActivateAnswer
    std::pair<IP2PDeviceCallback*, FakeP2PDevice*> late{nullptr, nullptr}; // our device, not yet handed over
    std::map<DWORD, int> stepsFromUs; // (Mt << 16 | step/type) -> count
    int failedConnects = 0; // devices of ours made to fail (CreateDevice, the main thread)

private:
    static HRESULT CreateDevice(DWORD peerVip, IP2PDeviceCallback* cb)
    {
        DirectTunnelRig* rig = Current();
        if (peerVip != rig->other && peerVip != rig->host) {
            // A member that never answers: a device that never connects.
            auto* d = new FakeP2PDevice(cb, [](int&) { return INVALID_SOCKET; }, nullptr);
            {
                std::lock_guard<std::mutex> g(rig->lock);
                rig->silentDevices.push_back(d);
            }
            cb->OnDeviceCreated(d);
            return S_OK;
        }
        int side = peerVip == rig->other ? 0 : 1;
        if (side == 0 && rig->opt.failCreate) return E_FAIL;
        auto slot = std::make_shared<FakeP2PDevice*>(nullptr);
        bool fail = side == 0 && rig->failedConnects++ < rig->opt.failConnects;
        auto* d = new FakeP2PDevice(cb, FakeP2PDevice::FromPair(&rig->pair, side, side == 0 && rig->opt.noSocket),
                                   [rig, fail, slot] { fail ? rig->FailConnect(*slot) : rig->ConnectBoth(); });
        *slot = d;
        {
            std::lock_guard<std::mutex> g(rig->lock);
            rig->devices.push_back(d);
        }
        if (side == 0 && rig->opt.lateDevice) { // handed over by MakeOurs
            cb->AddRef();
            rig->late = {cb, d};
            return S_OK;
        }
        // CreateDevice runs on the main thread, where the engine hands the
        // device over: here at once, before any answer of the peer.
        cb->OnDeviceCreated(d);
        return S_OK;
    }

    static HRESULT Send(CNetData* packet)
    {
        DirectTunnelRig* rig = Current();
        BYTE* wire = packet->GetBuffer();
        Bytes bytes(wire, wire + NETDATA_HEADER_SIZE + packet->Length);
        rig->router.Post([rig, bytes] { rig->Route(bytes); });
        return S_OK;
    }

    static HRESULT Write(BYTE* frame, DWORD length)
    {
        DirectTunnelRig* rig = Current();
        std::lock_guard<std::mutex> g(rig->lock);
        rig->written.emplace_back(frame, frame + length);
        return S_OK;
    }

    // One routed notification (Mt 99): source, destination, type, data.
    void Route(const Bytes& wire)
    {
        if (wire.size() < 51 || wire[13] != 99) return;
        const BYTE* p = wire.data() + 40;
        DWORD dst = Le32(p + 4);
        BYTE type = p[8];
        DWORD n = p[9] | p[10] << 8;
        Bytes data(p + 11, p + 11 + n);
        if (dst == other) {
            if (type != 1 || data.size() < 40) return;
            BYTE mt = data[13];
            if (mt == 96) { // a relayed frame from our peer object
                DWORD kind = data[40];
                DWORD len = data[41] | data[42] << 8;
                Bytes frame(data.begin() + 43, data.begin() + 43 + len);
                if (kind == 2) {
                    Bytes out(4096);
                    lzo_uint size = out.size();
                    if (lzo1x_decompress_safe(frame.data(), frame.size(), out.data(), &size, nullptr) != LZO_E_OK)
                        return;
                    out.resize(size);
                    frame = out;
                }
                relayedToThem++;
                them.OnPeerMessage(frame.data(), static_cast<DWORD>(frame.size()));
                return;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                stepsFromUs[static_cast<DWORD>(mt) << 16 | Le32(data.data() + 40)]++;
            }
            CNetData packet;
            if (FAILED(packet.SetWire(data.data(), static_cast<DWORD>(data.size())))) return;
            if (theirs) theirs->OnUUNMsgData(&packet);
        } else if (dst == host) {
            if (type == 1 && opt.mutate && data.size() >= 40 && (data[13] == 97 || data[13] == 98)) {
                if (!opt.mutate(data)) return;
                // Re-stamp the nested packet after the change.
                CNetData fixed;
                if (FAILED(fixed.Init(data[12], data[13], data.data() + 40, static_cast<DWORD>(data.size() - 40))))
                    return;
                BYTE* w = fixed.GetBuffer();
                data.assign(w, w + 40 + fixed.Length);
            }
            peer->OnRoutedMessage(type, data.data(), static_cast<DWORD>(data.size()));
            if (type == 1 && data.size() >= 44 && data[13] == 98 && Le32(data.data() + 40) == SC_NET_ACTIVATE_ANSWER)
                activateAnswered = true;
        }
    }

    // The device's bridges all fail, as the engine reports it (main thread).
    void FailConnect(FakeP2PDevice* d)
    {
        main.Post([d] {
            if (IP2PDeviceCallback* c = d->TakeCallback()) {
                c->OnDisconnect();
                c->OnError(E_P2P_CONNECT_FAILED);
                c->Release();
            }
        });
    }

    // Both computers' devices find their bridge (on the main thread).
    void ConnectBoth()
    {
        if (opt.noConnect) return;
        main.Post([this] {
            std::vector<FakeP2PDevice*> all;
            {
                std::lock_guard<std::mutex> g(lock);
                all = devices;
            }
            for (FakeP2PDevice* d : all)
                if (IP2PDeviceCallback* c = d->TakeCallback()) {
                    c->OnConnect();
                    c->Release();
                }
        });
    }
};

} // namespace dtest
