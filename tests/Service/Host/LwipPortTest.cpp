// The port of the user-mode stack without a wire: its loopback interface, the
// select built over the stack's poll, and the stop of the reader thread with
// the host queue open or closed. The stack's sockets never touch the kernel.
#include "LwipPort.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "HostNetToDeviceQueue.h"

namespace {

sockaddr_in Loopback(u_short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One connected pair of stack sockets over the stack's own loopback.
struct StackPair {
    int listener = -1, client = -1, server = -1;
    bool Open(u_short port)
    {
        sockaddr_in a = Loopback(port);
        listener = ls_socket(AF_INET, SOCK_STREAM, 0);
        client = ls_socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0 || client < 0) return false;
        if (ls_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ls_listen(listener, 1) != 0)
            return false;
        if (ls_connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        server = ls_accept(listener, nullptr, nullptr);
        return server >= 0;
    }
    ~StackPair()
    {
        for (int s : {server, client, listener})
            if (s >= 0) ls_close(s);
    }
};

class LwipPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, ls_initialize("10.66.0.2", "255.255.255.0", "0.0.0.0")); }
    void TearDown() override
    {
        EXPECT_EQ(0, ls_delete());
        EXPECT_FALSE(ls_running());
    }
};

TEST_F(LwipPortTest, SelectOverTheStacksLoopback)
{
    EXPECT_TRUE(ls_running());
    EXPECT_EQ(-1, ls_initialize("10.66.0.3", "255.255.255.0", "0.0.0.0")); // one stack at a time
    BYTE mac[6];
    ls_hardware_address(mac);
    EXPECT_EQ(0x00, mac[0]);
    EXPECT_EQ(0xEF, mac[1]);

    StackPair pair;
    ASSERT_TRUE(pair.Open(5000));
    int top = std::max(pair.client, pair.server) + 1;

    // Nothing to read yet: the time-out passes, the read set comes back empty
    // and the write set says the client can send.
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(pair.server, &readable);
    FD_SET(pair.client, &writable);
    timeval wait{0, 20000};
    EXPECT_EQ(1, ls_select(top, &readable, &writable, nullptr, &wait));
    EXPECT_FALSE(FD_ISSET(pair.server, &readable));
    EXPECT_TRUE(FD_ISSET(pair.client, &writable));

    ASSERT_EQ(5, ls_send(pair.client, "hello", 5, 0));
    FD_ZERO(&readable);
    FD_SET(pair.server, &readable);
    wait = {5, 0};
    EXPECT_EQ(1, ls_select(top, &readable, nullptr, nullptr, &wait));
    EXPECT_TRUE(FD_ISSET(pair.server, &readable));
    char text[8] = {};
    EXPECT_EQ(5, ls_recv(pair.server, text, sizeof text, 0));
    EXPECT_STREQ("hello", text);

    // A closed peer reads as readable, then as the end.
    ls_close(pair.client);
    pair.client = -1;
    FD_ZERO(&readable);
    FD_SET(pair.server, &readable);
    EXPECT_EQ(1, ls_select(top, &readable, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, ls_recv(pair.server, text, sizeof text, 0));

    // Arguments select refuses.
    FD_ZERO(&readable);
    FD_SET(top + 10, &readable); // no such stack socket
    errno = 0;
    EXPECT_EQ(-1, ls_select(top + 11, &readable, nullptr, nullptr, &wait));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, ls_select(FD_SETSIZE + 1, nullptr, nullptr, nullptr, &wait));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(LwipPortTest, NonBlockingStackSocketsSayWhenTheyWouldWait)
{
    StackPair pair;
    ASSERT_TRUE(pair.Open(5001));
    int on = 1;
    ASSERT_EQ(0, ls_ioctl(pair.server, FIONBIO, &on));
    char byte;
    errno = 0;
    EXPECT_EQ(-1, ls_recv(pair.server, &byte, 1, 0));
    EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN) << errno;
    sockaddr_in name{};
    socklen_t length = sizeof name;
    ASSERT_EQ(0, ls_getsockname(pair.server, reinterpret_cast<sockaddr*>(&name), &length));
    EXPECT_EQ(5001, ntohs(name.sin_port));
}

// The reader waits in the host queue's pop; the stop wakes it whether the
// queue is open (no frame will come) or closed.
TEST(LwipPortStop, TheReaderStopsWithTheQueueOpenOrClosed)
{
    for (bool open : {true, false}) {
        CHostNetToDeviceQueue* queue = CHostNetToDeviceQueue::GetInstance();
        if (open) queue->Open();
        ASSERT_EQ(0, ls_initialize("10.66.0.2", "255.255.255.0", "0.0.0.0"));
        // A frame for no one and a runt: read and dropped.
        BYTE frame[60] = {};
        frame[12] = 0x08;
        queue->PushFrame(frame, sizeof frame);
        queue->PushFrame(frame, 5);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, ls_delete());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "open " << open;
        queue->Close();
        CHostNetToDeviceQueue::ReleaseInstance();
    }
}

} // namespace
