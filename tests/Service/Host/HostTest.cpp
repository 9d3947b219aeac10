// The host side without a device: where each kind of outbound frame goes, the
// device queue's cap, and the expansion and trust rules of the device scripts.
#include "Host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "FeatureSettings.h"
#include "HostFrame.h"
#include "HostNetToDeviceQueue.h"
#include "PrivateInstallRoot.h"

namespace {

// What the three functions saw for one frame.
struct Calls {
    int unicast = 0;
    int broadcast = 0;
    int filter = 0;
    // Last destination handed to Unicast; the test compares its bytes with memcmp, so it holds the
    // four address bytes in memory order rather than a host-order number.
    DWORD dstVip = 0;
};
// The three callbacks are plain function pointers with no context argument, so what they see is
// kept in globals and reset before each case.
Calls g_calls;
// What Filter returns; the cases show that only 1 sends a filtered frame on to Broadcast, while 0
// and 2 drop it.
BOOL g_filterAnswer = 1;

HRESULT Unicast(DWORD dstVip, BYTE*, DWORD)
{
    g_calls.unicast++;
    g_calls.dstVip = dstVip;
    return E_FAIL; // results are not looked at
}
HRESULT Broadcast(BYTE*, DWORD)
{
    g_calls.broadcast++;
    return E_FAIL;
}
BOOL Filter(BYTE*, DWORD)
{
    g_calls.filter++;
    return g_filterAnswer;
}

// Bytes 0-5 are the destination MAC, 12-13 the EtherType in network order, and 30-33 the IPv4
// destination address (14-byte Ethernet header plus offset 16 in the IP header), set to
// dst0.0.0.5. Any field past length is left out, so Frame(15, 0x0800) has a type but no address.
std::vector<BYTE> Frame(DWORD length, WORD etherType, bool broadcastMac = false, BYTE dst0 = 10)
{
    std::vector<BYTE> f(length, 0);
    // 0x02 as the first MAC byte has the group bit clear, so these frames are unicast at the
    // Ethernet level; 0xFF everywhere is the broadcast MAC.
    for (DWORD i = 0; i < 6 && i < length; i++) f[i] = broadcastMac ? 0xFF : static_cast<BYTE>(0x02 + i);
    if (length > 13) {
        f[12] = static_cast<BYTE>(etherType >> 8);
        f[13] = static_cast<BYTE>(etherType);
    }
    const BYTE dst[4] = {dst0, 0, 0, 5};
    for (DWORD i = 0; i < 4 && 30 + i < length; i++) f[30 + i] = dst[i];
    return f;
}

} // namespace

TEST(HostRouteFrame, EachKindOfFrameTakesItsRoad)
{
    struct Case {
        const char* what;
        std::vector<BYTE> frame;
        BOOL filterAnswer;
        bool haveFilter;
        int unicast, broadcast, filter;
    };
    // Frames of 14 bytes or fewer are dropped. IPv4 frames of 15 to 34 bytes cannot hold a
    // destination address, so they take the filter's way. From 35 bytes on, 224 to 239 in the
    // first address byte means multicast (240 does not). ARP goes straight to Broadcast, and with
    // no filter every frame that needs one is dropped.
    const Case cases[] = {
        {"14 bytes: dropped", Frame(14, 0x0800), 1, true, 0, 0, 0},
        {"0 bytes: dropped", {}, 1, true, 0, 0, 0},
        {"15-byte IPv4: the filter's way", Frame(15, 0x0800), 1, true, 0, 1, 1},
        {"34-byte IPv4: the filter's way", Frame(34, 0x0800), 1, true, 0, 1, 1},
        {"35-byte IPv4 unicast", Frame(35, 0x0800), 0, true, 1, 0, 0},
        {"multicast 224.x, filter 1", Frame(60, 0x0800, false, 224), 1, true, 0, 1, 1},
        {"multicast 239.x, filter 2", Frame(60, 0x0800, false, 239), 2, true, 0, 0, 1},
        {"multicast, filter 0", Frame(60, 0x0800, false, 224), 0, true, 0, 0, 1},
        {"240.x is no multicast", Frame(60, 0x0800, false, 240), 0, true, 1, 0, 0},
        {"broadcast MAC, filter 1", Frame(60, 0x0800, true), 1, true, 0, 1, 1},
        {"broadcast MAC, filter 0", Frame(60, 0x0800, true), 0, true, 0, 0, 1},
        {"ARP passes without the filter", Frame(42, 0x0806, true), 0, true, 0, 1, 0},
        {"IPv6, filter 1", Frame(60, 0x86DD), 1, true, 0, 1, 1},
        {"IPv6, filter 0", Frame(60, 0x86DD), 0, true, 0, 0, 1},
        {"no filter: filtered frames dropped", Frame(60, 0x86DD), 1, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls = Calls{};
        g_filterAnswer = c.filterAnswer;
        // RouteFrame takes a non-const BYTE*, and the case is const, so each run gets its own
        // copy.
        std::vector<BYTE> frame = c.frame;
        CHost::RouteFrame(frame.data(), static_cast<DWORD>(frame.size()), Unicast, Broadcast,
                          c.haveFilter ? Filter : nullptr);
        EXPECT_EQ(c.unicast, g_calls.unicast);
        EXPECT_EQ(c.broadcast, g_calls.broadcast);
        EXPECT_EQ(c.filter, g_calls.filter);
    }

    // The unicast function gets the destination bytes as they stand.
    g_calls = Calls{};
    std::vector<BYTE> frame = Frame(35, 0x0800);
    CHost::RouteFrame(frame.data(), 35, Unicast, Broadcast, Filter);
    // Frame(35, 0x0800) has dst0 10 at offset 30, so Unicast must see 10, 0, 0, 5 unchanged,
    // whatever the host's byte order.
    const BYTE expected[4] = {10, 0, 0, 5};
    EXPECT_EQ(0, memcmp(&g_calls.dstVip, expected, 4));

    // Null unicast and broadcast functions are skipped.
    CHost::RouteFrame(frame.data(), 35, nullptr, nullptr, Filter);
    // This ARP frame would go to Broadcast, and the 35-byte one above to Unicast; with both null,
    // the test passes only if RouteFrame returns without calling through them.
    std::vector<BYTE> arp = Frame(42, 0x0806);
    CHost::RouteFrame(arp.data(), 42, nullptr, nullptr, Filter);
}

// A unicast function may hold a frame back only while a batch-end function
// will hear of the batch's end, and only on the reader's own thread.
TEST(HostRouteFrame, TheReaderIsInABatchUntilItsEndWhenSomeoneListens)
{
    // Statics let the captureless lambdas, which convert to function pointers, report back; atEnd
    // and otherThread start TRUE so their FALSE checks fail if the callbacks never ran.
    static BOOL inside = FALSE;
    static BOOL atEnd = TRUE;
    static BOOL otherThread = TRUE;
    auto unicast = [](DWORD, BYTE*, DWORD) -> HRESULT {
        inside = HostModule::InReadBatch();
        // A fresh thread asks the same question; the batch state belongs to the reading thread, so
        // the answer there must be FALSE.
        std::thread([] { otherThread = HostModule::InReadBatch(); }).join();
        return S_OK;
    };
    std::vector<BYTE> frame = Frame(60, 0x0800);

    CHost::RouteFrame(frame.data(), 60, unicast, Broadcast, Filter);
    EXPECT_FALSE(inside) << "nobody to hear the batch's end";
    CHost::OnReadBatchEnd();

    // The batch-end function samples InReadBatch while it runs; FALSE there means the flag is
    // cleared before it is called, so frames it sends go out directly.
    HostModule::SetBatchEnd([] { atEnd = HostModule::InReadBatch(); });
    CHost::RouteFrame(frame.data(), 60, unicast, Broadcast, Filter);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(otherThread);
    // The flag outlives RouteFrame and lasts until OnReadBatchEnd.
    EXPECT_TRUE(HostModule::InReadBatch());
    CHost::OnReadBatchEnd();
    EXPECT_FALSE(atEnd) << "what the batch's end sends is not held back again";
    EXPECT_FALSE(HostModule::InReadBatch());
    // Cleared so later tests start with no batch-end function.
    HostModule::SetBatchEnd(nullptr);
}

// A freed frame's block serves the next push (no heap per frame); a frame
// beyond the stock's room gets a block of its own; both arrive intact.
TEST(HostNetToDeviceQueue, FreedBlocksServeTheNextFrames)
{
    CHostNetToDeviceQueue* queue = CHostNetToDeviceQueue::GetInstance();
    // PushFrame refuses frames until the queue is opened (see the closed-queue test below).
    ASSERT_EQ(S_OK, queue->Open());
    // One byte past HOST_STOCK_FRAME forces the large frame onto its own block.
    std::vector<BYTE> small(100, 0x11), large(HOST_STOCK_FRAME + 1, 0x22);
    auto roundTrip = [&](const std::vector<BYTE>& frame) {
        EXPECT_EQ(S_OK, queue->PushFrame(frame.data(), static_cast<DWORD>(frame.size())));
        CMiniVectorNode* node = nullptr;
        EXPECT_EQ(S_OK, queue->Pop(&node, FALSE));
        // The test treats the popped list node as the queue item itself.
        auto* item = reinterpret_cast<HOST_QUEUE_ITEM*>(node);
        EXPECT_EQ(frame, std::vector<BYTE>(item->Frame(), item->Frame() + item->length));
        return item;
    };
    HOST_QUEUE_ITEM* first = roundTrip(small);
    CHostNetToDeviceQueue::FreeFrame(first);
    HOST_QUEUE_ITEM* second = roundTrip(small);
#if !defined(__SANITIZE_ADDRESS__)
    // The block freed from the first small frame is handed out again for the second.
    EXPECT_EQ(first, second);
#endif
    CHostNetToDeviceQueue::FreeFrame(second);
    CHostNetToDeviceQueue::FreeFrame(roundTrip(large));
    queue->Close();
    // Close before ReleaseInstance, so the next test gets a fresh, closed queue.
    CHostNetToDeviceQueue::ReleaseInstance();
}

TEST(HostNetToDeviceQueue, HoldsAtMost1024FramesAndDropsTheNewest)
{
    CHostNetToDeviceQueue* queue = CHostNetToDeviceQueue::GetInstance();
    BYTE frame[64] = {};
    EXPECT_EQ(E_QUEUE_CLOSED, queue->PushFrame(frame, sizeof frame)); // closed until a device opens it
    ASSERT_EQ(S_OK, queue->Open());
    // Fills the queue to HOST_QUEUE_MAX, tagging byte 0 with the index (mod 256) so the order can
    // be checked.
    for (DWORD i = 0; i < HOST_QUEUE_MAX; i++) {
        frame[0] = static_cast<BYTE>(i);
        ASSERT_EQ(S_OK, queue->PushFrame(frame, sizeof frame)) << i;
    }
    // Drops are compared against this reading, so any earlier count does not matter.
    DWORD dropped = queue->GetDropCount();
    // A full queue answers S_FALSE, drops the new frame, counts it and keeps its length at the
    // cap.
    EXPECT_EQ(S_FALSE, queue->PushFrame(frame, sizeof frame));
    EXPECT_EQ(S_FALSE, queue->PushFrame(frame, sizeof frame));
    EXPECT_EQ(dropped + 2, queue->GetDropCount());
    EXPECT_EQ(HOST_QUEUE_MAX, queue->GetCount());

    // The oldest frames stay, in order; taking one makes room for one.
    CMiniVectorNode* node = nullptr;
    ASSERT_EQ(S_OK, queue->Pop(&node, FALSE));
    auto* item = reinterpret_cast<HOST_QUEUE_ITEM*>(node);
    EXPECT_EQ(sizeof frame, item->length);
    // Index 0 comes out first: the oldest frame stays and the queue is first in, first out.
    EXPECT_EQ(0, item->Frame()[0]);
    CHostNetToDeviceQueue::FreeFrame(item);
    // One pop frees exactly one slot: the next push fits, the one after is dropped.
    EXPECT_EQ(S_OK, queue->PushFrame(frame, sizeof frame));
    EXPECT_EQ(S_FALSE, queue->PushFrame(frame, sizeof frame));

    queue->Close(); // frees what it holds (the leak checker sees the rest)
    EXPECT_EQ(0u, queue->GetCount());
    CHostNetToDeviceQueue::ReleaseInstance();
}

TEST(HostScripts, TokensAreReplacedEverywhereOnce)
{
    struct Case {
        const char* command;
        const char* address;
        const char* netmask;
        const char* expected;
    };
    // Every %CVIPAddress% and %CVSubnetMask% is replaced, adjacent ones too. A null value leaves
    // its token as it is, and a token without its closing % is plain text.
    const Case cases[] = {
        {"x %CVIPAddress% %CVSubnetMask% %CVIPAddress%", "10.0.0.5", "255.0.0.0", "x 10.0.0.5 255.0.0.0 10.0.0.5"},
        {"%CVIPAddress%%CVIPAddress%", "1.2.3.4", nullptr, "1.2.3.41.2.3.4"},
        {"%CVIPAddress% %CVSubnetMask%", nullptr, "255.0.0.0", "%CVIPAddress% 255.0.0.0"},
        {"no tokens", "1.2.3.4", "255.0.0.0", "no tokens"},
        {"%CVIPAddress", "1.2.3.4", "", "%CVIPAddress"},
        // A value holding a token is not expanded again (no endless loop).
        {"%CVIPAddress%", "%CVIPAddress%", nullptr, "%CVIPAddress%"},
        {"", "1.2.3.4", "255.0.0.0", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, CHost::ExpandScript(c.command, c.address, c.netmask)) << c.command;
}

TEST(HostScripts, OnlyARootOwnedSettingsFileThatNoOneElseCanWriteGivesCommands)
{
    // chown to uid 0 and 1000 needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as root and as others";
    cvtest::TempFolder folder;
    std::string path = folder.File("Feature.ini");
    cvtest::WriteFileText(path, "[Default]\n");
    struct Case {
        mode_t mode;
        uid_t owner;
        bool trusted;
    };
    // Owned by root with no group or other write bit (0644, 0600) is trusted. A group-writable
    // (0664) or world-writable (0646) file is not, and neither is one owned by uid 1000 even at
    // 0644.
    const Case cases[] = {{0644, 0, true}, {0600, 0, true}, {0664, 0, false}, {0646, 0, false}, {0644, 1000, false}};
    for (const Case& c : cases) {
        // The group is set to 0 each time, so only the owner and the mode vary.
        ASSERT_EQ(0, chown(path.c_str(), c.owner, 0));
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        EXPECT_EQ(c.trusted, CHost::ScriptFileTrusted(path.c_str())) << std::oct << c.mode << " uid " << c.owner;
    }
    // A file that does not exist is never trusted.
    EXPECT_FALSE(CHost::ScriptFileTrusted(folder.File("absent.ini").c_str()));
}

TEST(HostScripts, RunWithTheValuesOrNotAtAll)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    std::string ini = std::string(cvtest::kInstallFolder) + "/Feature.ini";
    cvtest::WriteFileText(ini, "[Default]\n");
    cvtest::TempFolder folder;
    std::string out = folder.File("out");
    // Each token is expanded, the address twice, into the file the next checks read.
    std::string command = "echo %CVIPAddress% %CVIPAddress% %CVSubnetMask% > " + out;

    ASSERT_EQ(0, chmod(ini.c_str(), 0644));
    EXPECT_EQ(S_OK, CHost::RunScript("CmdOnTapInit", command.c_str(), "10.0.0.5", "255.0.0.0"));
    EXPECT_EQ("10.0.0.5 10.0.0.5 255.0.0.0\n", cvtest::ReadFileText(out));

    // Removed so that its absence later proves the command did not run.
    unlink(out.c_str());
    ASSERT_EQ(0, chmod(ini.c_str(), 0666)); // anyone could have put the command there
    // A refused command still returns S_OK; only the missing output file shows it was skipped.
    EXPECT_EQ(S_OK, CHost::RunScript("CmdOnTapInit", command.c_str(), "10.0.0.5", "255.0.0.0"));
    EXPECT_NE(0, access(out.c_str(), F_OK));
    EXPECT_EQ(S_OK, CHost::RunScript("CmdOnTapInit", "", "10.0.0.5", "255.0.0.0"));
    // An empty or null command, even with null values, also returns S_OK.
    EXPECT_EQ(S_OK, CHost::RunScript("CmdOnTapInit", nullptr, nullptr, nullptr));
}

TEST(HostModule, WithoutADeviceFramesAreDroppedAndArgumentsChecked)
{
    BYTE frame[60] = {};
    EXPECT_EQ(S_OK, HostModule::WriteData(frame, sizeof frame)); // nothing open: dropped quietly
    EXPECT_EQ(nullptr, CHost::PeekInstance());                    // and nothing created
    // Null unicast or broadcast functions are refused before anything else; an unknown device type
    // gives E_UNEXPECTED.
    EXPECT_EQ(E_INVALIDARG, HostModule::Initialize(1, 2, HOST_DEVICE_TAP, nullptr, Broadcast, Filter));
    EXPECT_EQ(E_INVALIDARG, HostModule::Initialize(1, 2, HOST_DEVICE_TAP, Unicast, nullptr, Filter));
    EXPECT_EQ(E_UNEXPECTED,
              HostModule::Initialize(1, 2, static_cast<HOST_DEVICE_TYPE>(2), Unicast, Broadcast, Filter));
    // A failed Initialize leaves nothing open, and WriteData keeps dropping frames quietly.
    EXPECT_FALSE(HostModule::IsOpen());
    EXPECT_EQ(S_OK, HostModule::WriteData(frame, sizeof frame));
    // GetInstance creates the object that PeekInstance showed missing; uninitializing one that was
    // never initialized gives S_FALSE.
    EXPECT_EQ(S_FALSE, CHost::GetInstance()->Uninitialize());
    HostModule::Uninitialize(TRUE);
    // Uninitialize(TRUE) deletes the instance; the second call, with nothing left, must be
    // harmless.
    EXPECT_EQ(nullptr, CHost::PeekInstance());
    HostModule::Uninitialize(TRUE);
    CHostNetToDeviceQueue::ReleaseInstance();
}
