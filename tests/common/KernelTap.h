// Test helper: the kernel's side of the user-mode device's wire. A TAP
// interface with an address of its own whose frames go to
// HostModule::WriteData (read on a thread of the helper), and into which the
// host's unicast and broadcast functions below write the stack's frames. One
// open at a time; use it in a network namespace of the test's own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "HostModule.h"
#include "Result.h"

namespace cvtest {

class CKernelTap {
public:
    // Creates the interface name with address/24, up, and starts reading it.
    bool Open(const char* name, const char* address)
    {
        m_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (m_fd < 0) return false;
        ifreq req{};
        req.ifr_flags = IFF_TAP | IFF_NO_PI;
        strncpy(req.ifr_name, name, IFNAMSIZ - 1);
        if (ioctl(m_fd, TUNSETIFF, &req) != 0) return false;
        int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto set = [&](unsigned long request, const char* text) {
            ifreq r{};
            strncpy(r.ifr_name, name, IFNAMSIZ - 1);
            auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, text, &sin->sin_addr);
            return ioctl(ctl, request, &r) == 0;
        };
        bool ok = set(SIOCSIFADDR, address) && set(SIOCSIFNETMASK, "255.255.255.0");
        ifreq flags{};
        strncpy(flags.ifr_name, name, IFNAMSIZ - 1);
        ok = ok && ioctl(ctl, SIOCGIFFLAGS, &flags) == 0;
        flags.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ok && ioctl(ctl, SIOCSIFFLAGS, &flags) == 0;
        close(ctl);
        if (!ok) return false;
        Fd().store(m_fd);
        m_reader = std::thread([this] { ReadLoop(); });
        return true;
    }
    // Stops the reader (which writes into the host) and removes the interface.
    void Close()
    {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        Fd().store(-1);
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    ~CKernelTap() { Close(); }

    static HRESULT Unicast(DWORD, BYTE* frame, DWORD length) { return Write(frame, length); }
    static HRESULT Broadcast(BYTE* frame, DWORD length) { return Write(frame, length); }
    static BOOL Filter(BYTE*, DWORD) { return TRUE; }

private:
    static std::atomic<int>& Fd()
    {
        static std::atomic<int> fd{-1};
        return fd;
    }
    static HRESULT Write(BYTE* frame, DWORD length)
    {
        int fd = Fd().load();
        if (fd < 0) return S_OK;
        for (int tries = 0; tries < 100; tries++) { // a full interface queue: wait a little, then drop
            if (write(fd, frame, length) >= 0 || errno != EAGAIN) break;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
        }
        return S_OK;
    }
    void ReadLoop()
    {
        BYTE frame[2048];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n;
            while ((n = read(m_fd, frame, sizeof frame)) > 0) HostModule::WriteData(frame, static_cast<DWORD>(n));
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

} // namespace cvtest
