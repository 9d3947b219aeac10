// One computer's P2P engine for the two-engine tests: the real instance,
// devices and master sessions, a direct tunnel's stand-in, and the test
// bridge kinds. KSIP the device sends goes to the relay stand-in over one TCP
// connection (4-byte little-endian length, then the text with its NUL); text
// from the relay is handed to the device on the relay reader's own thread,
// as a tunnel does from the server link's thread.
//
// Driven by lines on stdin: "create", "connect", "socket" (GetSocketHandle
// on the command thread), "close" (the device is closed but still held, so
// that "socket" can ask it again), "endpoints" (the test bridges raise new
// connecting endpoints), "quit". Reports lines on stdout:
//   tunnel <call> [hr] thread=main|other     every IP2PDeviceCallback call
//   socket <fd> type <type>                  GetSocketHandle's answer
//   bridge <id> <what>                       the test bridge's steps
//   timer <event id> fired                   a P2P timer's handler ran
//
// Usage: p2p_engine_harness LOCAL PEER RELAYPORT [rule=R] [nat=N]
//        [fail-connect] [listen-delay=MS] [late-endpoints]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "EchoClient.h"
#include "FakeTunnel.h"
#include "IP2PDevice.h"
#include "P2PClock.h"
#include "P2PModule.h"
#include "TestBridge.h"
#include "Window.h"

namespace {

std::thread::id g_mainThread;
int g_relay = -1;
std::mutex g_relayLock; // guards writes to g_relay

bool WriteAll(int s, const void* data, size_t size)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    while (size) {
        ssize_t w = send(s, p, size, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(int s, void* data, size_t size)
{
    BYTE* p = static_cast<BYTE*>(data);
    while (size) {
        ssize_t r = recv(s, p, size, 0);
        if (r <= 0) return false;
        p += r;
        size -= static_cast<size_t>(r);
    }
    return true;
}

bool SendFrame(const BYTE* data, DWORD length)
{
    BYTE head[4];
    for (int i = 0; i < 4; ++i) head[i] = static_cast<BYTE>(length >> (8 * i));
    std::lock_guard<std::mutex> lock(g_relayLock);
    return WriteAll(g_relay, head, 4) && WriteAll(g_relay, data, length);
}

void Report(const TunnelEvent& e)
{
    const char* thread = e.thread == g_mainThread ? "main" : "other";
    if (e.name == "error")
        printf("tunnel error 0x%08x thread=%s\n", static_cast<unsigned>(e.hr), thread);
    else
        printf("tunnel %s thread=%s\n", e.name.c_str(), thread);
    fflush(stdout);
}

// The P2P clock and timers of the service (the monotonic clock, the runtime's
// windowed timers), each timer going through a relay of its own that reports
// every expiry once the engine's handler ran, so a test can wait for a
// time-out instead of guessing how long it takes on a loaded machine. Main
// thread only, as the P2P timers are.
class CReportingTimers final : public IP2PTimeSource {
public:
    DWORD Now() override
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000u);
    }
    UINT SetTimer(WindowedTimerHandler* handler, UINT eventId, UINT elapse, DWORD context) override
    {
        std::unique_ptr<CRelay>& relay = m_relays[{handler, eventId, context}];
        if (!relay) relay = std::make_unique<CRelay>(handler);
        return WTSetTimer(relay.get(), eventId, elapse, context);
    }
    // A relay's destruction stops its one timer (and is safe in its OnTimer).
    void KillTimer(WindowedTimerHandler* handler, UINT eventId, DWORD context) override
    {
        m_relays.erase({handler, eventId, context});
    }
    void KillAllTimers(WindowedTimerHandler* handler) override
    {
        for (auto it = m_relays.begin(); it != m_relays.end();)
            it = std::get<0>(it->first) == handler ? m_relays.erase(it) : std::next(it);
    }

private:
    class CRelay final : public WindowedTimerHandler {
    public:
        explicit CRelay(WindowedTimerHandler* target) : m_target(target) {}
        void OnTimer(UINT eventId, UINT reserved, DWORD context) override
        {
            m_target->OnTimer(eventId, reserved, context); // may kill the timer, deleting this relay
            printf("timer %u fired\n", eventId);
            fflush(stdout);
        }

    private:
        WindowedTimerHandler* m_target;
    };
    std::map<std::tuple<WindowedTimerHandler*, UINT, DWORD>, std::unique_ptr<CRelay>> m_relays;
};

CFakeTunnel* g_tunnel = nullptr;

// Text from the peer, relayed: handed in on this thread, as the server link does.
void RelayReader()
{
    for (;;) {
        BYTE head[4];
        if (!ReadAll(g_relay, head, 4)) return;
        DWORD n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<DWORD>(head[3]) << 24);
        if (n > 65536) return;
        std::string text(n, '\0');
        if (n && !ReadAll(g_relay, text.data(), n)) return;
        IP2PDevice* device = g_tunnel->Device();
        if (device) {
            device->OnUUNMessage(reinterpret_cast<BYTE*>(text.data()), n);
            device->Release();
        }
    }
}

void Commands(DWORD peerVip)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "create") {
            HRESULT hr = P2PModule::CreateDevice(peerVip, g_tunnel);
            printf("create 0x%08x\n", static_cast<unsigned>(hr));
        } else if (line == "connect") {
            IP2PDevice* device = g_tunnel->Device();
            HRESULT hr = device ? device->Connect() : E_FAIL;
            if (device) device->Release();
            printf("connect 0x%08x\n", static_cast<unsigned>(hr));
        } else if (line == "socket") {
            IP2PDevice* device = g_tunnel->Device();
            int type = 0;
            SOCKET s = device ? device->GetSocketHandle(type) : INVALID_SOCKET;
            if (device) device->Release();
            printf("socket %d type %d\n", s >= 0 ? 1 : -1, s >= 0 ? type : 0);
            if (s >= 0) close(s);
        } else if (line == "close") {
            IP2PDevice* device = g_tunnel->Device();
            if (device) {
                device->Close();
                device->Release();
            }
            printf("closed\n");
        } else if (line == "endpoints") {
            RaiseTestBridgeEndpoints();
            printf("endpoints\n");
        } else if (line == "quit") {
            g_tunnel->DropDevice();
            break;
        }
        fflush(stdout);
    }
    PostMessage(0, WM_CLOSE, 0, 0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s LOCAL PEER RELAYPORT [options]\n", argv[0]);
        return 2;
    }
    in_addr local{}, peer{};
    if (inet_pton(AF_INET, argv[1], &local) != 1 || inet_pton(AF_INET, argv[2], &peer) != 1) return 2;
    int nat = 1;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("rule=", 0) == 0) g_bridgeScript.rule = a.substr(5);
        else if (a.rfind("nat=", 0) == 0) nat = std::stoi(a.substr(4));
        else if (a == "fail-connect") g_bridgeScript.failConnect = true;
        else if (a == "late-endpoints") g_bridgeScript.lateEndpoints = true;
        else if (a.rfind("listen-delay=", 0) == 0) g_bridgeScript.listenDelayMs = std::stoi(a.substr(13));
    }
    g_mainThread = std::this_thread::get_id();
    CReportingTimers timers;
    SetP2PTimeSource(&timers);

    g_relay = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(g_relay, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        perror("relay");
        return 1;
    }
    // The relay learns who this is from the first frame.
    SendFrame(reinterpret_cast<const BYTE*>(argv[1]), static_cast<DWORD>(strlen(argv[1]) + 1));

    if (FAILED(P2PModule::Initialize(local.s_addr))) return 1;
    CEchoClient::GetInstance()->SetResultsForTest(static_cast<EConnectionType>(nat), static_cast<EConnectionType>(nat),
                                                  0);
    if (FAILED(RegisterTestBridges())) return 1;

    g_tunnel = new CFakeTunnel();
    g_tunnel->AddRef();
    g_tunnel->relay = [](BYTE* text, DWORD length) { return SendFrame(text, length) ? S_OK : E_FAIL; };
    g_tunnel->onEvent = Report;
    std::thread reader(RelayReader);
    std::thread commands(Commands, peer.s_addr);
    printf("ready\n");
    fflush(stdout);

    MSG msg = {};
    while (GetMessage(&msg, 0, 0, 0) != 0) {
    }
    commands.join();
    g_tunnel->DropDevice();
    P2PModule::Uninitialize();
    SetP2PTimeSource(nullptr);
    shutdown(g_relay, SHUT_RDWR);
    reader.join();
    close(g_relay);
    g_tunnel->Release();
    printf("bye\n");
    return 0;
}
