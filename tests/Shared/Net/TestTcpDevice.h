// A TCP device that records its upcalls, and a holder that closes and releases
// it at the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "NetTestUtil.h"
#include "StdTcpDevice.h"

namespace nettest {

class TestTcpDevice : public CStdTcpDevice {
public:
    explicit TestTcpDevice(std::shared_ptr<Events> ev, bool endSetupOnConnect = true)
        : m_ev(std::move(ev)), m_endSetup(endSetupOnConnect)
    {
        AddRef(); // the test's reference
    }
    void SocketDevice_OnConnect() override
    {
        if (m_endSetup) SocketDevice_EndSetup();
        m_ev->Note([&] { ++m_ev->connects; });
    }
    void SocketDevice_OnClose(HRESULT hr) override
    {
        EXPECT_EQ(hr, S_OK);
        m_ev->Note([&] { ++m_ev->closes; });
    }
    void SocketDevice_OnReceive(BYTE* data, DWORD size) override
    {
        m_ev->Note([&] { m_ev->received.append(reinterpret_cast<char*>(data), size); });
    }

private:
    std::shared_ptr<Events> m_ev;
    bool m_endSetup;
};

struct TcpDevice {
    std::shared_ptr<Events> ev = std::make_shared<Events>();
    TestTcpDevice* dev;
    explicit TcpDevice(bool endSetup = true) : dev(new TestTcpDevice(ev, endSetup)) {}
    ~TcpDevice()
    {
        dev->SocketDevice_Close(S_OK);
        ev->WaitClosed();
        dev->Release();
    }
    TestTcpDevice* operator->() { return dev; }
};

} // namespace nettest
