// The TAP device for real, as root, in a network namespace and a private
// install folder of the test's own: the interface's set-up, frames both ways
// between the interface and the host's functions, a missing /dev/net/tun, and
// a stop that wakes the device's threads.
#include "NicDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FeatureSettings.h"
#include "Host.h"
#include "HostNetToDeviceQueue.h"
#include "NetworkNamespace.h"
#include "PrivateInstallRoot.h"

namespace {

void UseSettings(const std::string& text)
{
    cvtest::WriteFileText(std::string(cvtest::kInstallFolder) + "/Feature.ini", "[Default]\nSSL=0\n" + text);
    ResetFeatureSettings();
    LoadFeatureSettings();
}

// What reached the host's functions from the reader thread.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<std::vector<BYTE>> g_unicast; // guarded by g_lock
std::vector<std::vector<BYTE>> g_broadcast;
std::vector<DWORD> g_dst;
int g_batchEnds = 0;

HRESULT Unicast(DWORD dst, BYTE* frame, DWORD length)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_unicast.emplace_back(frame, frame + length);
    g_dst.push_back(dst);
    g_changed.notify_all();
    return S_OK;
}
HRESULT Broadcast(BYTE* frame, DWORD length)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_broadcast.emplace_back(frame, frame + length);
    g_changed.notify_all();
    return S_OK;
}
BOOL Filter(BYTE*, DWORD) { return FALSE; }
void BatchEnd()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_batchEnds++;
    g_changed.notify_all();
}

template <class Pred>
bool WaitFor(Pred pred)
{
    std::unique_lock<std::mutex> g(g_lock);
    return g_changed.wait_for(g, std::chrono::seconds(10), pred);
}

DWORD Addr(const char* text) { return inet_addr(text); }

// The kernel may finish removing the interface a moment after the last
// descriptor closed (seen on a loaded machine, with the announcement's arping
// still bound to it): true once it is gone, within 10 s.
bool InterfaceGone()
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (if_nametoindex(HOST_TAP_NAME) != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ifreq Request(int ctl, unsigned long request)
{
    ifreq req{};
    strncpy(req.ifr_name, HOST_TAP_NAME, IFNAMSIZ - 1);
    EXPECT_EQ(0, ioctl(ctl, request, &req)) << std::hex << request << " errno " << errno;
    return req;
}

std::string AddressOf(const sockaddr& sa) { return inet_ntoa(reinterpret_cast<const sockaddr_in&>(sa).sin_addr); }

// A raw socket on cvtap: what it sends the device's reader reads, and what the
// device's writer writes it receives.
class CWire {
public:
    CWire()
    {
        m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex(HOST_TAP_NAME));
        m_bound = m_fd >= 0 && ll.sll_ifindex > 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) == 0;
    }
    ~CWire()
    {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_bound; }
    bool Send(const std::vector<BYTE>& frame) { return send(m_fd, frame.data(), frame.size(), 0) == (ssize_t)frame.size(); }
    // The next frame arriving from the device that ends with marker, within 10 s.
    bool Receive(const std::vector<BYTE>& expected)
    {
        for (int i = 0; i < 200; i++) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return false;
            BYTE buffer[2048];
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            if (std::vector<BYTE>(buffer, buffer + n) == expected) return true;
        }
        return false;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

std::vector<BYTE> EthernetFrame(const BYTE dstMac[6], WORD etherType, const BYTE dstIp[4], size_t length, BYTE fill)
{
    std::vector<BYTE> f(length, fill);
    memcpy(f.data(), dstMac, 6);
    const BYTE src[6] = {0x02, 0, 0, 0, 0, 0x42};
    memcpy(f.data() + 6, src, 6);
    f[12] = static_cast<BYTE>(etherType >> 8);
    f[13] = static_cast<BYTE>(etherType);
    memcpy(f.data() + 30, dstIp, 4);
    return f;
}

} // namespace

TEST(NicDevice, HardwareAddressesBeginWith00EFAndHaveNoFF)
{
    BYTE first[6];
    ASSERT_EQ(S_OK, CNicDevice::MakeHardwareAddress(first));
    bool differ = false;
    for (int round = 0; round < 2000; round++) {
        BYTE mac[6];
        ASSERT_EQ(S_OK, CNicDevice::MakeHardwareAddress(mac));
        ASSERT_EQ(0x00, mac[0]);
        ASSERT_EQ(0xEF, mac[1]);
        for (int i = 2; i < 6; i++) ASSERT_NE(0xFF, mac[i]);
        differ = differ || memcmp(mac, first, 6) != 0;
    }
    EXPECT_TRUE(differ); // two devices started at the same moment get different addresses
}

TEST(NicDevice, SetUpFramesBothWaysAndTheStop)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(cvtest::OwnNetworkNamespace());
    UseSettings("");
    HostModule::SetBatchEnd(BatchEnd);
    ASSERT_EQ(S_OK, HostModule::Initialize(Addr("10.0.0.1"), Addr("255.0.0.0"), HOST_DEVICE_TAP, Unicast, Broadcast,
                                           Filter));
    EXPECT_TRUE(HostModule::IsOpen());
    EXPECT_EQ(E_INVALIDARG, HostModule::Initialize(Addr("10.0.0.1"), Addr("255.0.0.0"), HOST_DEVICE_TAP, Unicast,
                                                   Broadcast, Filter)); // one device at a time

    // The interface as the system sees it.
    int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ctl, 0);
    EXPECT_EQ(HOST_TAP_MTU, Request(ctl, SIOCGIFMTU).ifr_mtu);
    ifreq hw = Request(ctl, SIOCGIFHWADDR);
    EXPECT_EQ(0x00, static_cast<BYTE>(hw.ifr_hwaddr.sa_data[0]));
    EXPECT_EQ(0xEF, static_cast<BYTE>(hw.ifr_hwaddr.sa_data[1]));
    EXPECT_EQ("10.0.0.1", AddressOf(Request(ctl, SIOCGIFADDR).ifr_addr));
    EXPECT_EQ("255.0.0.0", AddressOf(Request(ctl, SIOCGIFNETMASK).ifr_netmask));
    EXPECT_TRUE(Request(ctl, SIOCGIFFLAGS).ifr_flags & IFF_UP);
    close(ctl);
    if (access("/proc/sys/net/ipv6/conf/lo", F_OK) == 0) {
        EXPECT_EQ("1\n", cvtest::ReadFileText("/proc/sys/net/ipv6/conf/cvtap/disable_ipv6"));
    }

    // Outbound: frames sent on the interface reach the host's functions.
    CWire wire;
    ASSERT_TRUE(wire.Ok());
    const BYTE peerMac[6] = {0x00, 0xEF, 1, 2, 3, 4};
    const BYTE allMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const BYTE peerIp[4] = {10, 0, 0, 5};
    std::vector<BYTE> unicast = EthernetFrame(peerMac, 0x0800, peerIp, 1314, 0xA5);
    std::vector<BYTE> arp = EthernetFrame(allMac, 0x0806, peerIp, 42, 0x5A);
    for (int i = 0; i < 40; i++) ASSERT_TRUE(wire.Send(unicast));
    ASSERT_TRUE(wire.Send(arp));
    EXPECT_TRUE(WaitFor([&] { return g_unicast.size() >= 40; }));
    EXPECT_TRUE(WaitFor([&] {
        for (auto& f : g_broadcast)
            if (f == arp) return true;
        return false;
    }));
    {
        std::lock_guard<std::mutex> g(g_lock);
        ASSERT_FALSE(g_unicast.empty());
        EXPECT_EQ(unicast, g_unicast[0]);
        EXPECT_EQ(0, memcmp(&g_dst[0], peerIp, 4));
        EXPECT_GE(g_batchEnds, 1);
        EXPECT_LE(g_batchEnds, static_cast<int>(g_unicast.size() + g_broadcast.size()));
    }

    // Inbound: frames written to the host appear on the interface, in order.
    std::vector<BYTE> in1 = EthernetFrame(allMac, 0x0800, peerIp, 1314, 0x11);
    std::vector<BYTE> in2 = EthernetFrame(allMac, 0x0800, peerIp, 60, 0x22);
    EXPECT_EQ(E_INVALIDARG, HostModule::WriteData(in1.data(), 0));
    EXPECT_EQ(S_OK, HostModule::WriteData(in1.data(), static_cast<DWORD>(in1.size())));
    EXPECT_EQ(S_OK, HostModule::WriteData(in2.data(), static_cast<DWORD>(in2.size())));
    EXPECT_TRUE(wire.Receive(in1));
    EXPECT_TRUE(wire.Receive(in2));

    // The stop: the interface goes away.
    HostModule::Uninitialize(FALSE);
    EXPECT_FALSE(HostModule::IsOpen());
    EXPECT_TRUE(InterfaceGone());
    EXPECT_EQ(S_OK, HostModule::WriteData(in2.data(), static_cast<DWORD>(in2.size()))); // dropped
    EXPECT_EQ(S_FALSE, CHost::GetInstance()->Uninitialize());

    // A new connection brings up a new device.
    ASSERT_EQ(S_OK, HostModule::Initialize(Addr("10.0.0.2"), Addr("255.0.0.0"), HOST_DEVICE_TAP, Unicast, Broadcast,
                                           Filter));
    HostModule::Uninitialize(TRUE);
    EXPECT_EQ(nullptr, CHost::PeekInstance());
    CHostNetToDeviceQueue::ReleaseInstance();
}

// Each thread waits up to a poll period before it tests the stop flag again;
// the stop must wake the waits, not wait them out. With a period of a minute,
// the device stops within a quarter of it. The reader has handed the host a
// batch first, so it is back in its wait when the stop comes; the interface
// has no address, so no announcement or other traffic of the system wakes
// that wait instead.
TEST(NicDevice, TheStopDoesNotWaitOutAPoll)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(cvtest::OwnNetworkNamespace());
    UseSettings("");
    HostModule::SetBatchEnd(BatchEnd);
    ASSERT_EQ(S_OK, CHostNetToDeviceQueue::GetInstance()->Open());
    auto device = std::make_unique<CNicDevice>(60000);
    ASSERT_EQ(S_OK, device->Initialize("", "255.0.0.0"));

    CWire wire;
    ASSERT_TRUE(wire.Ok());
    const BYTE allMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const BYTE peerIp[4] = {10, 0, 0, 5};
    ASSERT_TRUE(wire.Send(EthernetFrame(allMac, 0x0806, peerIp, 42, 0x5A)));
    ASSERT_TRUE(WaitFor([&] { return g_batchEnds > 0; }));

    CHostNetToDeviceQueue::GetInstance()->Close(); // as the host does before the device goes
    auto start = std::chrono::steady_clock::now();
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the stop waited out a poll";
    EXPECT_TRUE(InterfaceGone());
    HostModule::SetBatchEnd(nullptr);
    CHost::ReleaseInstance();
    CHostNetToDeviceQueue::ReleaseInstance();
}

TEST(NicDevice, WithoutTheTunDriverNothingStartsAndALaterStartWorks)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(cvtest::OwnNetworkNamespace());
    UseSettings("");
    ASSERT_EQ(0, mount("cvtest", "/dev/net", "tmpfs", 0, "mode=0755")); // a private mount namespace
    EXPECT_EQ(E_FAIL, HostModule::Initialize(Addr("10.0.0.1"), Addr("255.0.0.0"), HOST_DEVICE_TAP, Unicast, Broadcast,
                                             Filter));
    EXPECT_FALSE(HostModule::IsOpen());
    EXPECT_EQ(0u, if_nametoindex(HOST_TAP_NAME));
    BYTE frame[60] = {};
    EXPECT_EQ(S_OK, HostModule::WriteData(frame, sizeof frame));

    // The failed device was released: once the driver is back, the next start works.
    ASSERT_EQ(0, umount("/dev/net"));
    EXPECT_EQ(S_OK, HostModule::Initialize(Addr("10.0.0.1"), Addr("255.0.0.0"), HOST_DEVICE_TAP, Unicast, Broadcast,
                                           Filter));
    EXPECT_TRUE(HostModule::IsOpen());
    HostModule::Uninitialize(TRUE);
    CHostNetToDeviceQueue::ReleaseInstance();
}

TEST(NicDevice, ABridgedNetworkRunsTheScriptsAndKeepsIPv6)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(cvtest::OwnNetworkNamespace());
    cvtest::TempFolder folder;
    std::string log = folder.File("log");
    auto command = [&](const char* step) {
        return std::string("echo ") + step + " %CVIPAddress% %CVSubnetMask% >> " + log + "\n";
    };
    UseSettings("NetworkBridge=1\nCmdOnTapInit=" + command("init") + "CmdOnTapActive=" + command("active") +
                "CmdOnTapUninit=" + command("uninit"));
    ASSERT_EQ(S_OK, HostModule::Initialize(Addr("10.0.0.1"), Addr("255.0.0.0"), HOST_DEVICE_TAP, Unicast, Broadcast,
                                           Filter));
    if (access("/proc/sys/net/ipv6/conf/lo", F_OK) == 0) {
        EXPECT_EQ("0\n", cvtest::ReadFileText("/proc/sys/net/ipv6/conf/cvtap/disable_ipv6"));
    }
    HostModule::Uninitialize(TRUE);
    EXPECT_EQ("init 10.0.0.1 255.0.0.0\nactive 10.0.0.1 255.0.0.0\nuninit 10.0.0.1 255.0.0.0\n",
              cvtest::ReadFileText(log));

    // Not bridged: no script runs.
    unlink(log.c_str());
    UseSettings("NetworkBridge=0\nCmdOnTapInit=" + command("init") + "CmdOnTapActive=" + command("active"));
    ASSERT_EQ(S_OK, HostModule::Initialize(Addr("10.0.0.1"), Addr("255.0.0.0"), HOST_DEVICE_TAP, Unicast, Broadcast,
                                           Filter));
    HostModule::Uninitialize(TRUE);
    EXPECT_NE(0, access(log.c_str(), F_OK));
    CHostNetToDeviceQueue::ReleaseInstance();
}

TEST(NicDevice, AnEmptyAddressLeavesTheInterfaceWithoutOneAndABadOneIsNotSent)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(cvtest::OwnNetworkNamespace());
    UseSettings("");
    struct Case {
        const char* address;
        const char* netmask;
    };
    const Case cases[] = {{"", "255.0.0.0"}, {"10.0.0.300", "255.0.0.0"}, {"10.0.0.1", "not a mask"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_EQ(S_OK, CHostNetToDeviceQueue::GetInstance()->Open());
        {
            CNicDevice device;
            ASSERT_EQ(S_OK, device.Initialize(c.address, c.netmask));
            int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq req{};
            strncpy(req.ifr_name, HOST_TAP_NAME, IFNAMSIZ - 1);
            bool hasAddress = ioctl(ctl, SIOCGIFADDR, &req) == 0;
            close(ctl);
            if (strcmp(c.address, "10.0.0.1") == 0) {
                EXPECT_TRUE(hasAddress);
            } else {
                EXPECT_FALSE(hasAddress);
            }
            CHostNetToDeviceQueue::GetInstance()->Close(); // as the host does before the device goes
        }
        ASSERT_TRUE(InterfaceGone());
    }
    CHost::ReleaseInstance();
    CHostNetToDeviceQueue::ReleaseInstance();
}
