// The TAP device. Outbound: the reader thread polls the interface, reads up to
// HOST_READ_BATCH ready frames into its one stack buffer and hands each to
// CHost::OnReadData (the whole outbound road runs on this thread), then tells
// the host that the batch ended. Inbound: the writer thread pops the queued
// frames of CHostNetToDeviceQueue and writes each to the interface.
#include "NicDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CryptoModule.h"
#include "FeatureSettings.h"
#include "Host.h"
#include "HostNetToDeviceQueue.h"
#include "MemoryStop.h"
#include "TraceLog.h"

extern char** environ;

namespace {

// A descriptor closed when it goes out of scope; -1 when none.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A request for the named interface.
ifreq NamedRequest(const char* name)
{
    ifreq req{};
    memcpy(req.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    return req;
}

bool ParseDottedQuad(const char* text, in_addr* out) { return inet_pton(AF_INET, text, out) == 1; }

bool SetAddressRequest(int ctl, const char* name, unsigned long request, const char* text)
{
    in_addr address{};
    if (!ParseDottedQuad(text, &address)) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "%s is not a proper ip", text);
        return false;
    }
    ifreq req = NamedRequest(name);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    std::memcpy(&req.ifr_addr, &sin, sizeof sin);
    if (ioctl(ctl, request, &req) != 0) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "interface request 0x%lx for %s failed: errno %d", request, name, errno);
        return false;
    }
    return true;
}

// Peers must not reach this computer's IPv6 services past the firewall, which
// knows IPv4 only: the interface gets no IPv6 unless the network is bridged.
// FALSE when IPv6 exists here but could not be turned off.
bool DisableIPv6(const char* name)
{
    char path[128];
    snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/disable_ipv6", name);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true; // no IPv6 in this kernel or namespace
        g_TraceLog.TraceE(TRACE_CAT_ALL, "cannot open %s: errno %d", path, errno);
        return false;
    }
    bool ok = write(fd, "1", 1) == 1;
    if (!ok) g_TraceLog.TraceE(TRACE_CAT_ALL, "cannot write %s: errno %d", path, errno);
    close(fd);
    return ok;
}

} // namespace

CNicDevice::CNicDevice(int pollMs) : m_pollMs(pollMs) {}

CNicDevice::~CNicDevice()
{
    _StopThreads();
    if (m_wake >= 0) close(m_wake);
    if (m_fd >= 0) close(m_fd);
    m_wake = m_fd = -1;
}

HRESULT CNicDevice::MakeHardwareAddress(BYTE out[6])
{
    out[0] = 0x00;
    out[1] = 0xEF;
    int have = 0;
    while (have < 4) {
        BYTE random[8];
        ssize_t n = getrandom(random, sizeof random, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            g_TraceLog.TraceE(TRACE_CAT_ALL, "getrandom failed: errno %d", errno);
            return E_FAIL;
        }
        // 255 never appears in these bytes; skip it rather than fold it onto 0.
        for (ssize_t i = 0; i < n && have < 4; i++)
            if (random[i] != 0xFF) out[2 + have++] = random[i];
    }
    return S_OK;
}

HRESULT CNicDevice::Initialize(const char* address, const char* netmask)
{
    m_address = address ? address : "";
    m_netmask = netmask ? netmask : "";
    snprintf(m_addressText, sizeof m_addressText, "%s", m_address.c_str());
    snprintf(m_netmaskText, sizeof m_netmaskText, "%s", m_netmask.c_str());
    snprintf(m_name, sizeof m_name, "%s", HOST_TAP_NAME);
    if (m_fd >= 0) return E_UNEXPECTED; // one interface per device object

    HRESULT hr = MakeHardwareAddress(m_hwAddr);
    if (FAILED(hr)) return hr;
    snprintf(m_hwAddrText, sizeof m_hwAddrText, "%02X:%02X:%02X:%02X:%02X:%02X", m_hwAddr[0], m_hwAddr[1],
             m_hwAddr[2], m_hwAddr[3], m_hwAddr[4], m_hwAddr[5]);

    hr = _SetupInterface();
    if (FAILED(hr)) return hr;

    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        hr = HRESULT_FROM_ERRNO(errno);
        g_TraceLog.TraceE(TRACE_CAT_ALL, "CNicDevice: eventfd failed: errno %d", errno);
        return hr;
    }

    m_stop.store(false, std::memory_order_release);
    int err = pthread_create(&m_reader, nullptr, PacketThreadOUT, this);
    m_readerStarted = err == 0;
    if (err == 0) {
        err = pthread_create(&m_writer, nullptr, PacketThreadIN, this);
        m_writerStarted = err == 0;
    }
    if (err != 0) {
        // A device that can only send or only receive is no device: stop what runs.
        g_TraceLog.TraceE(TRACE_CAT_ALL, "CNicDevice: cannot start the %s thread: error %d",
                          m_readerStarted ? "writer" : "reader", err);
        _StopThreads();
        return HRESULT_FROM_PTHREAD(err);
    }

    _RunArping();
    return S_OK;
}

HRESULT CNicDevice::_SetupInterface()
{
    CFd ctl(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (ctl.Get() < 0) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "failed to get netlink socket.");
        return E_FAIL;
    }
    CFd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (tun.Get() < 0) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "unable to open /dev/net/tun");
        return E_FAIL;
    }
    ifreq req = NamedRequest(m_name);
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(tun.Get(), TUNSETIFF, &req) != 0) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "failed to create tun %s", m_name);
        return E_FAIL;
    }

    if (m_addressText[0]) SetAddressRequest(ctl.Get(), m_name, SIOCSIFADDR, m_addressText);
    SetAddressRequest(ctl.Get(), m_name, SIOCSIFNETMASK, m_netmaskText);

    req = NamedRequest(m_name);
    req.ifr_mtu = HOST_TAP_MTU;
    if (ioctl(ctl.Get(), SIOCSIFMTU, &req) != 0)
        g_TraceLog.TraceW(TRACE_CAT_ALL, "cannot set MTU %d on %s: errno %d", HOST_TAP_MTU, m_name, errno);

    req = NamedRequest(m_name);
    req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(req.ifr_hwaddr.sa_data, m_hwAddr, sizeof m_hwAddr);
    if (ioctl(ctl.Get(), SIOCSIFHWADDR, &req) != 0)
        g_TraceLog.TraceW(TRACE_CAT_ALL, "cannot set hardware address %s on %s: errno %d", m_hwAddrText, m_name, errno);

    if (!GetFeatureNetworkBridge() && !DisableIPv6(m_name)) return E_FAIL;

    req = NamedRequest(m_name);
    if (ioctl(ctl.Get(), SIOCGIFFLAGS, &req) == 0) {
        req.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(ctl.Get(), SIOCSIFFLAGS, &req) != 0)
            g_TraceLog.TraceE(TRACE_CAT_ALL, "cannot bring %s up: errno %d", m_name, errno);
    }

    req = NamedRequest(m_name);
    if (ioctl(ctl.Get(), SIOCGIFHWADDR, &req) == 0)
        std::memcpy(m_hwAddr, req.ifr_hwaddr.sa_data, sizeof m_hwAddr);
    else
        g_TraceLog.TraceW(TRACE_CAT_ALL, "failed to get mac for %s", m_name);

    m_fd = tun.Release();
    g_TraceLog.TraceI(TRACE_CAT_ALL, "%s up: %s/%s, hardware address %s", m_name, m_addressText, m_netmaskText,
                      m_hwAddrText);
    return S_OK;
}

// Announces the address on the new interface. Run from an argument vector (no
// shell); its output is discarded and a child that outlives the set-up is
// reaped by a detached thread, so the main thread does not wait for it.
void CNicDevice::_RunArping()
{
    if (!m_addressText[0]) return;
    const char* argv[] = {"arping", "-c", "1", "-I", m_name, m_addressText, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, "arping", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        g_TraceLog.TraceW(TRACE_CAT_ALL, "arping could not be started: error %d", err);
        return;
    }
    pthread_t reaper;
    auto reap = [](void* arg) -> void* {
        pid_t child = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return nullptr;
    };
    if (pthread_create(&reaper, nullptr, reap, reinterpret_cast<void*>(static_cast<intptr_t>(pid))) == 0)
        pthread_detach(reaper);
    else
        waitpid(pid, nullptr, 0);
}

void CNicDevice::_StopThreads()
{
    m_stop.store(true, std::memory_order_release);
    if (m_wake >= 0) eventfd_write(m_wake, 1);
    if (m_readerStarted) pthread_join(m_reader, nullptr);
    if (m_writerStarted) pthread_join(m_writer, nullptr);
    m_readerStarted = m_writerStarted = false;
}

// ---- outbound: interface -> CHost::OnReadData ----------------------------------------

void* CNicDevice::PacketThreadOUT(void* arg)
{
    RunOrStopForMemory("TAP reader thread", [arg] { static_cast<CNicDevice*>(arg)->_ReadLoop(); });
    return nullptr;
}

void CNicDevice::_ReadLoop()
{
    CHost* host = CHost::GetInstance(); // the owner of this device: alive until the join
    BYTE buffer[HOST_READ_BUFFER];
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    bool failed = false;
    while (!failed && !_Stopping()) {
        int ready = poll(fds, 2, m_pollMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            g_TraceLog.TraceE(TRACE_CAT_ALL, "tuntap_read, poll()=-1, tap closed (errno %d)", errno);
            break;
        }
        if (ready == 0 || fds[1].revents) continue; // time-out or the stop: test the flag
        if (!(fds[0].revents & POLLIN)) {
            g_TraceLog.TraceE(TRACE_CAT_ALL, "tuntap_read, poll events 0x%x, tap closed", fds[0].revents);
            break;
        }
        // Drain what is ready, then let the outbound links send the batch.
        int frames = 0;
        while (frames < HOST_READ_BATCH) {
            ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                g_TraceLog.TraceE(TRACE_CAT_ALL, "tuntap_read() %d (errno %d)", static_cast<int>(n), errno);
                failed = true;
                break;
            }
            host->OnReadData(buffer, static_cast<DWORD>(n));
            frames++;
        }
        if (frames) host->OnReadBatchEnd();
    }
    g_TraceLog.Trace("CNicDevice::PacketThreadOUT shutdown");
    if (GetFeatureSSL()) CryptoModule::ThreadCleanup();
}

// ---- inbound: CHostNetToDeviceQueue -> interface -------------------------------------

void* CNicDevice::PacketThreadIN(void* arg)
{
    RunOrStopForMemory("TAP writer thread", [arg] { static_cast<CNicDevice*>(arg)->_WriteLoop(); });
    return nullptr;
}

void CNicDevice::_WriteLoop()
{
    CHostNetToDeviceQueue* queue = CHostNetToDeviceQueue::GetInstance();
    CMiniVectorBase batch;
    while (!_Stopping()) {
        if (FAILED(queue->PopAll(&batch, TRUE))) {
            // Closed: the owner is about to stop this device. Wait for the stop
            // (or a reopen) without spinning.
            pollfd wake{m_wake, POLLIN, 0};
            poll(&wake, 1, 100);
            continue;
        }
        while (CMiniVectorNode* node = batch.GetHeadNode()) {
            batch.Remove(node);
            auto* item = reinterpret_cast<HOST_QUEUE_ITEM*>(node);
            if (!_Stopping()) _WriteFrame(item->Frame(), item->length);
            CHostNetToDeviceQueue::FreeFrame(item);
        }
    }
    g_TraceLog.Trace("CNicDevice::PacketThreadIN shutdown");
}

// Writes one frame; any failure drops this frame only and the writer goes on.
void CNicDevice::_WriteFrame(const BYTE* frame, DWORD length)
{
    for (;;) {
        ssize_t n = write(m_fd, frame, length);
        if (n == static_cast<ssize_t>(length)) return;
        if (n >= 0) {
            g_TraceLog.TraceW(TRACE_CAT_ALL, "tuntap_write() [sent=%d][attempted_to_send=%u]", static_cast<int>(n),
                              length);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The interface cannot take it now: wait up to a poll period, then drop it.
            pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_wake, POLLIN, 0}};
            int ready = poll(fds, 2, m_pollMs);
            if (ready > 0 && (fds[0].revents & POLLOUT) && !_Stopping()) continue;
            // A peer can repeat this per frame: the line is rate-limited.
            TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "tuntap_write: interface busy, frame of %u bytes dropped", length);
            return;
        }
        int err = errno;
        TRACE_LIMITED(TraceE, TRACE_CAT_ALL, "tuntap_write() -1 (errno %d): frame of %u bytes dropped", err, length);
        return;
    }
}
