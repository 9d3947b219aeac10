// The service instance in this process, with the server link pointed at a
// port where nothing listens: its start and stop, and its reaction to the
// link's reports, driven by calling the handlers as the message loop would.
// Runs in a private install folder and a network namespace of its own (the
// UI-RPC port is fixed).
#include "ServiceInstance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ClientProt.h"
#include "Host.h"
#include "HostModule.h"
#include "PeerMgr.h"
#include "NetworkNamespace.h"
#include "PrivateInstallRoot.h"
#include "ProtModule.h"
#include "Result.h"
#include "UIRPCServer.h"
#include "Window.h"

namespace {

const std::string kClientXml = std::string(cvtest::kInstallFolder) + "/Client.xml";

void WriteSettings(const std::string& clientXml)
{
    cvtest::WriteFileText(std::string(cvtest::kInstallFolder) + "/Feature.ini",
                          "[Default]\nSSL=0\nHardwareId={0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\n");
    cvtest::WriteFileText(kClientXml, clientXml);
}

HRESULT Unicast(DWORD, BYTE*, DWORD) { return S_OK; }
HRESULT Broadcast(BYTE*, DWORD) { return S_OK; }

} // namespace

TEST(ServiceInstance, ConnectsAndLossesBringTheNetworkUpAndDown)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(cvtest::OwnNetworkNamespace());
    WriteSettings("<Client Version=\"1.0\"><GlobalSettings><Domain VALUE=\"127.0.0.1:1\" />"
                  "</GlobalSettings></Client>");

    ASSERT_EQ(S_OK, StartService());
    CServiceInstance* service = CServiceInstance::GetInstance();
    EXPECT_TRUE(service->IsStarted());
    EXPECT_EQ(S_FALSE, service->Start());
    EXPECT_EQ(32975, CUIRPCServer::GetInstance()->GetListenPort());

    // A connect: peer manager and device up, Client.xml written.
    service->OnMessage(WM_SERVICE_CONNECTED, 0x0100000A, 0x000000FF);
    EXPECT_TRUE(CPeerMgr::GetInstance()->IsInitialized());
    EXPECT_TRUE(HostModule::IsOpen());
    std::string text = cvtest::ReadFileText(kClientXml);
    EXPECT_NE(std::string::npos, text.find("<Registered VALUE=\"TRUE\" />"));
    EXPECT_NE(std::string::npos, text.find("<VirtualIP VALUE=\"10.0.0.1\" />"));
    EXPECT_NE(std::string::npos, text.find("<Netmask VALUE=\"255.0.0.0\" />"));

    // An error report changes nothing; a loss takes both down.
    service->OnMessage(WM_SERVICE_ERROR, 0, static_cast<LPARAM>(CV_HR(0x80820003)));
    EXPECT_TRUE(HostModule::IsOpen());
    service->OnMessage(WM_SERVICE_DISCONNECTED, 0, 0);
    EXPECT_FALSE(CPeerMgr::GetInstance()->IsInitialized());
    EXPECT_FALSE(HostModule::IsOpen());
    EXPECT_NE(nullptr, CHost::PeekInstance()); // kept for the next connection

    StopService();
    EXPECT_EQ(nullptr, CServiceInstance::PeekInstance());
    EXPECT_EQ(nullptr, CHost::PeekInstance());
    EXPECT_EQ(0, CUIRPCServer::GetInstance()->GetListenPort());
    StopService(); // a second stop does nothing
    GlobalShutdown();
}

TEST(ServiceInstance, AFailedBringUpIsUndoneAndNothingIsRecorded)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(cvtest::OwnNetworkNamespace());
    WriteSettings("<Client Version=\"1.0\"><GlobalSettings><Domain VALUE=\"127.0.0.1:1\" />"
                  "</GlobalSettings></Client>");
    ASSERT_EQ(S_OK, StartService());
    CServiceInstance* service = CServiceInstance::GetInstance();

    // A device that is already open makes the service's own open fail.
    ASSERT_EQ(S_OK, HostModule::Initialize(1, 2, HOST_DEVICE_TAP, Unicast, Broadcast, nullptr));
    ASSERT_NE(nullptr, CClientProt::PeekInstance());
    service->OnMessage(WM_SERVICE_CONNECTED, 0x0100000A, 0x000000FF);
    EXPECT_FALSE(CPeerMgr::GetInstance()->IsInitialized()); // undone
    EXPECT_EQ(nullptr, CClientProt::PeekInstance());         // the link dropped, to start again later
    std::string text = cvtest::ReadFileText(kClientXml);
    EXPECT_EQ(std::string::npos, text.find("Registered")); // not rewritten
    EXPECT_TRUE(service->IsStarted());

    // A console sign-in while the link is down re-creates nothing; it is kept
    // and carried out when the service starts the link again.
    EXPECT_EQ(S_OK, ProtModule::SignIn("alice", "pw", "127.0.0.1:1"));
    CNetData packet;
    EXPECT_EQ(E_SOCKET_NOSERVER, ProtModule::SendNetData(&packet));
    EXPECT_EQ(nullptr, CClientProt::PeekInstance());
    EXPECT_EQ(nullptr, CLocalComputer::PeekInstance());
    service->OnTimer(1, 0, 0); // the relink timer
    ASSERT_NE(nullptr, CClientProt::PeekInstance());
    for (int i = 0; i < 50 && !CLocalComputer::GetInstance()->HasCredentials(); ++i) {
        PumpPendingMessages();
        usleep(10000);
    }
    EXPECT_TRUE(CLocalComputer::GetInstance()->HasCredentials());

    StopService();
    GlobalShutdown();
}

TEST(ServiceInstance, AFailedStartTakesTheUIServerDownAgain)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    ASSERT_TRUE(cvtest::OwnNetworkNamespace());
    // An empty hardware identifier: the server link refuses to start.
    WriteSettings("<Client Version=\"1.0\"><GlobalSettings><HardwareID VALUE=\"\" />"
                  "</GlobalSettings></Client>");
    EXPECT_EQ(E_INVALIDARG, StartService());
    EXPECT_FALSE(CServiceInstance::GetInstance()->IsStarted());
    EXPECT_EQ(0, CUIRPCServer::GetInstance()->GetListenPort());
    StopService();
    GlobalShutdown();
}
