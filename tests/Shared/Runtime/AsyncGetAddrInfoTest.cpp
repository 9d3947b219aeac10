// Name lookups on the worker thread. Only names that resolve without a name
// server are used: a numeric address, "localhost" (the hosts file) and a name
// under ".invalid", which the lookup answers itself.
#include "AsyncGetAddrInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "RecordingWindow.h"

namespace {

constexpr UINT kMsg = WM_USER + 43; // 1067, the echo client's lookup message

bool IsLoopback(const addrinfo* ai)
{
    if (ai->ai_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
    if (ai->ai_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    return false;
}

// A stand-in resolver that counts its calls and, while held, blocks like a
// resolver waiting for a name server that does not answer.
std::atomic<int> g_calls{0};
std::mutex g_gateLock;
std::condition_variable g_gateOpened;
bool g_gateOpen = true;

int GatedResolver(const char* host, const char* service, const addrinfo* hints, addrinfo** result)
{
    g_calls++;
    {
        std::unique_lock<std::mutex> l(g_gateLock);
        g_gateOpened.wait(l, [] { return g_gateOpen; });
    }
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST; // never a name server
    return getaddrinfo(host, service, &numeric, result);
}

void SetGate(bool open)
{
    std::lock_guard<std::mutex> l(g_gateLock);
    g_gateOpen = open;
    g_gateOpened.notify_all();
}

class AsyncGetAddrInfoTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetGate(true);
        CAsyncGetAddrInfo::SetResolver(nullptr);
        // Detached workers must be gone before the next test (and for the leak
        // checker at exit).
        PumpUntil([] { return CAsyncGetAddrInfo::GetRunningWorkers() == 0; }, 5000);
        EXPECT_EQ(CAsyncGetAddrInfo::GetRunningWorkers(), 0);
    }
};

TEST_F(AsyncGetAddrInfoTest, LookupsPostTheirMessageWhateverTheOutcome)
{
    struct Case {
        const char* host;
        bool resolves;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"localhost", true},
        {"echo.nowhere.invalid", false},
        {"ECHO.Nowhere.INVALID.", false},
        {"invalid", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        CRecordingWindow w;
        CAsyncGetAddrInfo lookup;
        ASSERT_EQ(lookup.Start(c.host, w.GetHwnd(), kMsg), S_OK);
        EXPECT_STREQ(lookup.GetHost(), c.host);
        ASSERT_TRUE(PumpUntil([&] { return !w.seen.empty(); }, 5000)) << "no completion message";
        PumpFor(20);
        ASSERT_EQ(w.seen.size(), 1u);
        EXPECT_EQ(w.seen[0].message, kMsg);
        EXPECT_EQ(w.seen[0].wParam, 0u);
        EXPECT_EQ(w.seen[0].lParam, 0);
        const addrinfo* list = lookup.GetResult();
        if (!c.resolves) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(IsLoopback(list));
        for (const addrinfo* ai = list; ai; ai = ai->ai_next) EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
    }
}

TEST_F(AsyncGetAddrInfoTest, NamesUnderInvalidNeverReachTheResolver)
{
    g_calls = 0;
    CAsyncGetAddrInfo::SetResolver(GatedResolver);
    CRecordingWindow w;
    {
        CAsyncGetAddrInfo invalid, almost;
        ASSERT_EQ(invalid.Start("peer.invalid", w.GetHwnd(), kMsg), S_OK);
        ASSERT_EQ(almost.Start("127.0.0.1", w.GetHwnd(), kMsg), S_OK); // "...invalid" is no suffix here
        ASSERT_TRUE(PumpUntil([&] { return w.seen.size() == 2; }, 5000));
        EXPECT_EQ(invalid.GetResult(), nullptr);
        EXPECT_NE(almost.GetResult(), nullptr);
    }
    EXPECT_EQ(g_calls.load(), 1);
}

TEST_F(AsyncGetAddrInfoTest, DestroyedUnstartedReturnsAtOnce)
{
    auto start = std::chrono::steady_clock::now();
    {
        CAsyncGetAddrInfo lookup;
        EXPECT_EQ(lookup.GetResult(), nullptr);
        EXPECT_STREQ(lookup.GetHost(), "");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(AsyncGetAddrInfoTest, StartRefusesANullHost)
{
    CRecordingWindow w;
    CAsyncGetAddrInfo lookup;
    EXPECT_EQ(lookup.Start(nullptr, w.GetHwnd(), kMsg), E_INVALIDARG);
    PumpFor(20);
    EXPECT_TRUE(w.seen.empty());
}

// An owner that starts again while its first lookup still runs (an echo client
// initialised twice) hears only of the second one.
TEST_F(AsyncGetAddrInfoTest, StartingAgainReplacesARunningLookup)
{
    CAsyncGetAddrInfo::SetResolver(GatedResolver);
    SetGate(false);
    CRecordingWindow w;
    CAsyncGetAddrInfo lookup;
    ASSERT_EQ(lookup.Start("127.0.0.1", w.GetHwnd(), kMsg), S_OK);
    ASSERT_EQ(lookup.Start("localhost.invalid", w.GetHwnd(), kMsg + 1), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !w.seen.empty(); }, 5000));
    SetGate(true);
    ASSERT_TRUE(PumpUntil([] { return CAsyncGetAddrInfo::GetRunningWorkers() == 0; }, 5000));
    PumpFor(50);
    ASSERT_EQ(w.seen.size(), 1u);
    EXPECT_EQ(w.seen[0].message, kMsg + 1);
    EXPECT_STREQ(lookup.GetHost(), "localhost.invalid");
    EXPECT_EQ(lookup.GetResult(), nullptr);
}

// The owner goes away while the resolver still waits: its destructor must not
// wait with it, no message may come for the gone owner, and the worker frees
// its result itself (the leak checker of the sanitizer build watches that).
TEST_F(AsyncGetAddrInfoTest, DestroyedWhileTheResolverIsSlowDoesNotWait)
{
    CAsyncGetAddrInfo::SetResolver(GatedResolver);
    SetGate(false);
    CRecordingWindow w;
    auto* lookup = new CAsyncGetAddrInfo;
    ASSERT_EQ(lookup->Start("127.0.0.1", w.GetHwnd(), kMsg), S_OK);
    EXPECT_EQ(CAsyncGetAddrInfo::GetRunningWorkers(), 1);

    // Should the destructor wait after all, this opens the gate: a failure, not a hang.
    std::thread watchdog([] {
        {
            std::unique_lock<std::mutex> l(g_gateLock);
            g_gateOpened.wait_for(l, std::chrono::seconds(3), [] { return g_gateOpen; });
        }
        SetGate(true);
    });
    auto start = std::chrono::steady_clock::now();
    delete lookup;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    SetGate(true);
    watchdog.join();
    ASSERT_TRUE(PumpUntil([] { return CAsyncGetAddrInfo::GetRunningWorkers() == 0; }, 5000));
    PumpFor(50);
    EXPECT_TRUE(w.seen.empty());
}

} // namespace
