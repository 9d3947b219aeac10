// The UDP device over a connected loopback pair: start before any datagram, empty
// and oversized datagrams, sends, and the end on an unreachable peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FeatureScope.h"
#include "NetTestUtil.h"
#include "StdUdpDevice.h"

using namespace nettest;

namespace {

class TestUdpDevice : public CStdUdpDevice {
public:
    explicit TestUdpDevice(std::shared_ptr<Events> ev) : m_ev(std::move(ev)) { AddRef(); }
    void SocketDevice_OnConnect() override { m_ev->Note([&] { ++m_ev->connects; }); }
    void SocketDevice_OnClose(HRESULT hr) override
    {
        EXPECT_EQ(hr, S_OK);
        m_ev->Note([&] { ++m_ev->closes; });
    }
    void SocketDevice_OnReceive(BYTE* data, DWORD size) override
    {
        m_ev->Note([&] { m_ev->packets.emplace_back(reinterpret_cast<char*>(data), size); });
    }

private:
    std::shared_ptr<Events> m_ev;
};

struct Device {
    std::shared_ptr<Events> ev = std::make_shared<Events>();
    TestUdpDevice* dev = new TestUdpDevice(ev);
    ~Device()
    {
        dev->SocketDevice_Close(S_OK);
        ev->WaitClosed();
        dev->Release();
    }
    TestUdpDevice* operator->() { return dev; }
};

TEST(StdUdpDeviceTest, DatagramsEmptyOnesIgnoredOversizedOnesDroppedWhole)
{
    int mine, peer;
    UdpPair(&mine, &peer);
    Device d;
    ASSERT_EQ(d->SocketDevice_Accept(nullptr, mine), S_OK);
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->connects == 1; })); // before any datagram
    std::string big(3000, 'B'), max(CStdUdpDevice::kMaxDatagram, 'M');
    send(peer, "one", 3, 0);
    send(peer, "", 0, 0);
    send(peer, big.data(), big.size(), 0);
    send(peer, max.data(), max.size(), 0);
    send(peer, "two", 3, 0);
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->packets.size() >= 3; }));
    EXPECT_EQ(d.ev->packets[0], "one");
    EXPECT_EQ(d.ev->packets[1], max);
    EXPECT_EQ(d.ev->packets[2], "two");
    EXPECT_EQ(d.ev->closes, 0);

    EXPECT_EQ(d->SocketDevice_Send(reinterpret_cast<const BYTE*>("back"), 4), S_OK);
    EXPECT_EQ(ReadN(peer, 4), "back");
    close(peer);
}

// A burst larger than one read's batch arrives whole and in order, with the
// empty and oversized datagrams inside it skipped where they stand.
TEST(StdUdpDeviceTest, BurstsAreReadInBatchesInOrder)
{
    int mine, peer;
    UdpPair(&mine, &peer);
    int room = 1 << 20;
    setsockopt(mine, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // Queued before the device reads: its first reads find them waiting.
    std::vector<std::string> sent;
    std::string big(3000, 'B');
    for (unsigned i = 0; i < 3 * CStdUdpDevice::kReadBatch + 5; i++) {
        sent.push_back("d" + std::to_string(i));
        send(peer, sent.back().data(), sent.back().size(), 0);
        if (i % 7 == 3) send(peer, "", 0, 0);
        if (i % 11 == 5) send(peer, big.data(), big.size(), 0);
    }
    FeatureScope f({{"SoRecvBuf", "1048576"}});
    Device d;
    ASSERT_EQ(d->SocketDevice_Accept(nullptr, mine), S_OK);
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->packets.size() >= sent.size(); }));
    std::lock_guard<std::mutex> g(d.ev->m);
    EXPECT_EQ(sent, d.ev->packets);
    close(peer);
}

TEST(StdUdpDeviceTest, UnreachablePeerEndsTheDevice)
{
    int mine, peer;
    UdpPair(&mine, &peer);
    close(peer);
    Device d;
    ASSERT_EQ(d->SocketDevice_Accept(nullptr, mine), S_OK);
    // The first send draws the port-unreachable answer; the receive or a later send
    // then fails and the device ends.
    for (int i = 0; i < 5 && !d.ev->WaitClosed(200ms); ++i) d->SocketDevice_Send(reinterpret_cast<const BYTE*>("x"), 1);
    EXPECT_TRUE(d.ev->WaitClosed());
    EXPECT_EQ(d.ev->closes, 1);
}

TEST(StdUdpDeviceTest, BadArgumentsAndCloseReportedOnce)
{
    Device d;
    EXPECT_EQ(d->SocketDevice_Accept(nullptr, INVALID_SOCKET), E_INVALIDARG);
    EXPECT_EQ(d->SocketDevice_Send(reinterpret_cast<const BYTE*>("x"), 1), E_SOCKET_BADF);
    int mine, peer;
    UdpPair(&mine, &peer);
    ASSERT_EQ(d->SocketDevice_Accept(nullptr, mine), S_OK);
    ASSERT_TRUE(d.ev->WaitFor([&] { return d.ev->connects == 1; }));
    d->SocketDevice_Close(S_OK);
    d->SocketDevice_Close(S_OK);
    ASSERT_TRUE(d.ev->WaitClosed());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(d.ev->closes, 1);
    EXPECT_TRUE(FAILED(d->SocketDevice_Send(reinterpret_cast<const BYTE*>("x"), 1)));
    close(peer);
}

} // namespace
