// The user-mode device's road for one mapped connection: a local program
// sends to the mapping's loopback port, the relay passes the bytes to the
// user-mode stack, whose frames leave through CHost's unicast function into a
// kernel TAP interface and reach a kernel sink on 10.78.0.1. Beside it the
// same transfer to a sink on the kernel's own loopback. Then the CPU time the
// whole process spends over 5 s while mapped connections stay open and idle
// (the relays wait instead of polling), beside none.
//
// Needs root: the process moves into a mount namespace (a tmpfs over the
// install folder, for TcpMapping.xml) and a network namespace of its own.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HostModule.h"
#include "KernelTap.h"
#include "LoopbackListener.h"
#include "LwipDevice.h"
#include "NetworkNamespace.h"

namespace {

constexpr char kInstallFolder[] = "/usr/local/KestaNetworkSystems/Corvantis";
constexpr u_short kMappedPort = 7200;
constexpr u_short kTapSinkPort = 7001;
constexpr u_short kLoopbackSinkPort = 7002;
constexpr size_t kChunk = 1 << 20; // bytes per iteration

// A kernel TCP server that reads and counts everything sent to it.
class CSink {
public:
    bool Start(const char* address, u_short port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 4) != 0) return false;
        m_thread = std::thread([this] {
            for (;;) {
                int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([this, c] {
                    std::vector<char> buffer(1 << 16);
                    ssize_t n;
                    while ((n = recv(c, buffer.data(), buffer.size(), 0)) > 0) m_bytes += static_cast<uint64_t>(n);
                    close(c);
                }).detach();
            }
        });
        return true;
    }
    uint64_t Bytes() const { return m_bytes.load(); }

private:
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<uint64_t> m_bytes{0};
};

class CLwipRig {
public:
    static CLwipRig& Get()
    {
        static CLwipRig* rig = new CLwipRig(); // lives until exit: its threads do
        return *rig;
    }
    const std::string& Error() const { return m_error; }
    CSink& TapSink() { return m_tapSink; }
    CSink& LoopbackSink() { return m_loopbackSink; }

private:
    CLwipRig()
    {
        if (geteuid() != 0) {
            m_error = "needs root for namespaces of its own";
            return;
        }
        if (!PrivateInstallFolder() || !cvtest::OwnNetworkNamespace()) {
            m_error = "no private install folder or network namespace";
            return;
        }
        std::ofstream(std::string(kInstallFolder) + "/" + TCP_MAPPING_FILE)
            << "<tm><m lp=\"7200\" rip=\"10.78.0.1\" rp=\"7001\"/></tm>\n";
        if (!m_tap.Open("lwbench0", "10.78.0.1") || !m_tapSink.Start("10.78.0.1", kTapSinkPort) ||
            !m_loopbackSink.Start("127.0.0.1", kLoopbackSinkPort)) {
            m_error = "no TAP interface or sinks";
            return;
        }
        if (FAILED(HostModule::Initialize(inet_addr("10.78.0.2"), inet_addr("255.255.255.0"), HOST_DEVICE_USERMODE,
                                          cvtest::CKernelTap::Unicast, cvtest::CKernelTap::Broadcast,
                                          cvtest::CKernelTap::Filter)))
            m_error = "the user-mode device did not start";
    }
    static bool PrivateInstallFolder()
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        struct stat st;
        if (stat(kInstallFolder, &st) == 0) return mount("cvbench", kInstallFolder, "tmpfs", 0, "mode=0755") == 0;
        return mount("cvbench", "/usr/local", "tmpfs", 0, "mode=0755") == 0 &&
               system("mkdir -p /usr/local/KestaNetworkSystems/Corvantis") == 0;
    }

    std::string m_error;
    cvtest::CKernelTap m_tap;
    CSink m_tapSink;
    CSink m_loopbackSink;
};

// Sends kChunk bytes per iteration and waits until the sink counted them.
void SendThrough(benchmark::State& state, u_short port, CSink& sink)
{
    int s = ConnectToLoopback(port);
    if (s < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<char> block(1 << 16, 'x');
    uint64_t target = sink.Bytes();
    for (auto _ : state) {
        for (size_t sent = 0; sent < kChunk;) {
            ssize_t n = send(s, block.data(), std::min(block.size(), kChunk - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                state.SkipWithError("send failed");
                close(s);
                return;
            }
            sent += static_cast<size_t>(n);
        }
        target += kChunk;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sink.Bytes() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (sink.Bytes() < target) {
            state.SkipWithError("the sink did not get the bytes");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
    close(s);
}

// loopback client -> relay -> user-mode stack -> kernel TAP -> sink
void BM_MappedConnection(benchmark::State& state)
{
    CLwipRig& rig = CLwipRig::Get();
    if (!rig.Error().empty()) return state.SkipWithError(rig.Error().c_str());
    SendThrough(state, kMappedPort, rig.TapSink());
}
BENCHMARK(BM_MappedConnection)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same transfer over the kernel's loopback.
void BM_KernelLoopback(benchmark::State& state)
{
    CLwipRig& rig = CLwipRig::Get();
    if (!rig.Error().empty()) return state.SkipWithError(rig.Error().c_str());
    SendThrough(state, kLoopbackSinkPort, rig.LoopbackSink());
}
BENCHMARK(BM_KernelLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds the whole process (relays, the stack's core thread, the
// rig's TAP reader) spends over 5 s with `connections` mapped connections open
// and idle; 0 connections is the baseline the relays add to.
void BM_IdleRelayCpu(benchmark::State& state)
{
    CLwipRig& rig = CLwipRig::Get();
    if (!rig.Error().empty()) return state.SkipWithError(rig.Error().c_str());
    std::vector<int> open;
    for (int i = 0; i < state.range(0); i++) {
        int s = ConnectToLoopback(kMappedPort);
        if (s < 0) return state.SkipWithError("no connection");
        send(s, "x", 1, MSG_NOSIGNAL); // the relay's stack connection is up
        open.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu = 0;
    for (auto _ : state) {
        double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        cpu = ProcessCpuSeconds() - before;
    }
    state.counters["cpu_seconds_per_5s_idle"] = cpu;
    for (int s : open) close(s);
}
BENCHMARK(BM_IdleRelayCpu)->Arg(0)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
