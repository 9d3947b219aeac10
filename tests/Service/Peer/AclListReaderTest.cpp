// The ACL lists' reader: a large network's list loads whole within the
// budget, a list past it has the rest refused (their users reach nothing),
// as has a user whose document or set finds no memory, a read ends between
// two documents when cancelled, and lists are put in force in the order they
// came, a newer one replacing an older one that waits. Refusals show at
// warning level, rate-limited.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "AccessRulesRig.h"
#include "AclListReader.h"
#include "ComputerProtEntries.h"
#define CV_FAILING_ALLOCATIONS_HERE
#include "FailingAllocations.h"
#include "GuidText.h"
#include "ProcessHeap.h"
#include "ProtArchive.h"
#include "TraceFiles.h"
#include "TraceToFile.h"
#include "XmlDocumentLimits.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace peertest;

namespace {

using cvtest::t_allocations;
using cvtest::t_failAt;

GUID User(DWORD n)
{
    GUID g = {n, 0x4C, 0x49, {'S', 'T', 0, 0, 0, 0, 0, 1}};
    return g;
}

// A document of `ports` TCP ports from `first` on, as a server writes them.
std::string PortsDocument(int first, int ports)
{
    std::string list;
    for (int i = 0; i < ports; i++) list += TcpPort(first + i);
    return AclDocument("on", list);
}

bool AdmitsNothing(const std::shared_ptr<const CAclRuleSet>& set)
{
    return set && set->GetMode() == ACL_MODE_RULES && set->Keys().empty();
}

// The document as the server sends it: packed, kept packed by the list.
void AddPackedAcl(CAclListReader::CList& list, const GUID& user, const std::string& document)
{
    CProtArchive out(FALSE);
    out.WritePackedString(document);
    std::string wire;
    out.GetBuffer(wire);
    CProtArchive in(reinterpret_cast<const BYTE*>(wire.data()), wire.size());
    auto* e = new COMPUTERPROT_ACLENTRY();
    e->UserId = user;
    EXPECT_EQ(S_OK, in.ReadPackedText(e->ACL, ACL_DOCUMENT_MAX_BYTES));
    list.PushBack(e);
}

CAclListRead ReadAll(const CAclListReader::CList& list, size_t budget)
{
    CAclListRead read;
    CAclListReader::Read(list, budget, [] { return false; }, &read);
    return read;
}

} // namespace

// A large network's lists load whole, nothing refused: 4,096 users with
// documents of 2.1 KB (44 ports) or of 1,400 ports (each user's own); and
// 4,096 documents of as many ports as 64 KiB hold (one-digit numbers, the
// densest a document of ports can be) cost at most five sixths of the budget.
TEST(AclListReader, ALargeNetworksListLoadsWhole)
{
    auto loadsWhole = [](const std::function<std::string(int user)>& document, size_t rules) {
        CAclListReader::CList list;
        for (int user = 0; user < 4096; user++) AddPackedAcl(list, User(user), document(user));
        CAclListRead read = ReadAll(list, ACL_LIST_XML_BUDGET);
        EXPECT_FALSE(read.Cancelled);
        EXPECT_EQ(4096u, read.Documents);
        EXPECT_EQ(0u, read.Skipped);
        EXPECT_EQ(0u, read.Refused);
        EXPECT_EQ(4096u, read.Sets.size());
        for (int user : {0, 4095}) {
            EXPECT_TRUE(read.Sets[User(user)]);
            if (read.Sets[User(user)]) {
                EXPECT_EQ(rules, read.Sets[User(user)]->Keys().size());
            }
        }
        return read;
    };
    {
        SCOPED_TRACE("2.1 KB");
        CAclListRead read = loadsWhole(
            [](int user) {
                std::string doc = PortsDocument(10001 + user, 44);
                EXPECT_NEAR(2100.0, static_cast<double>(doc.size()), 150.0);
                return doc;
            },
            44);
        EXPECT_TRUE(read.Sets[User(4095)]->Holds(6, 10001 + 4095 + 43));
    }
    {
        SCOPED_TRACE("1,400 ports");
        CAclListRead read = loadsWhole([](int user) { return PortsDocument(20001 + user, 1400); }, 1400);
        EXPECT_TRUE(read.Sets[User(4095)]->Holds(6, 20001 + 4095));
        EXPECT_TRUE(read.Sets[User(4095)]->Holds(6, 20001 + 4095 + 1399));
    }
    // The densest document of ports: one-digit numbers, as many as 64 KiB hold.
    std::string ports;
    while (AclDocument("on", ports + TcpPort(1)).size() < ACL_DOCUMENT_MAX_BYTES) ports += TcpPort(1);
    CXmlBudget budget(ACL_LIST_XML_BUDGET);
    ASSERT_EQ(S_OK, XmlCheckDocumentLimits(AclDocument("on", ports), "dense", ACL_DOCUMENT_MAX_BYTES,
                                           XML_DOCUMENT_MAX_DEPTH, &budget));
    EXPECT_LE(4096 * (ACL_LIST_XML_BUDGET - budget.Left()) * 6, ACL_LIST_XML_BUDGET * 5);
}

// Past the budget the document that does not fit and every later one are
// refused: their users reach nothing, not even what Everyone may, and a user
// listed again there loses what an earlier document gave. Before it, a
// document that does not parse is not read, and its user too reaches nothing.
TEST(AclListReader, PastTheBudgetTheRestAreRefusedAndReachNothing)
{
    // 180 bytes (5); 5 opening and 4 closing tags, 7 attributes (16); 0 + 1 +
    // ... + 4 levels (1): 22. "off" with no port: 138 bytes (4); 4 opening and 4
    // closing tags, 4 attributes (12); 6 levels (0): 16.
    const std::string port80 = AclDocument("on", TcpPort(80));
    CAclListReader::CList list;
    AddAcl(list, ACL_USER_EVERYONE, AclDocument("off")); // 16
    AddAcl(list, kAlice, port80);                         // 22: 38 spent
    AddAcl(list, kBob, "not xml");                        // text, where TinyXML stops (0): skipped, 38 spent
    AddAcl(list, User(1), port80);                        // does not fit 50
    AddAcl(list, User(2), AclDocument("off"));            // would fit, refused unread
    AddAcl(list, kAlice, port80);
    CAclListRead read = ReadAll(list, 50);
    EXPECT_EQ(6u, read.Documents);
    EXPECT_EQ(1u, read.Skipped);
    EXPECT_EQ(3u, read.Refused);
    EXPECT_EQ(38u, read.Spent);
    ASSERT_TRUE(read.Sets[ACL_USER_EVERYONE]);
    EXPECT_EQ(ACL_MODE_ALLOW_ALL, read.Sets[ACL_USER_EVERYONE]->GetMode());
    for (const GUID& user : {kBob, User(1), User(2), kAlice}) EXPECT_TRUE(AdmitsNothing(read.Sets[user]));

    // The same list within a budget that fits it: every document read.
    CAclListRead whole = ReadAll(list, 16 + 22 + 0 + 22 + 16 + 22);
    EXPECT_EQ(0u, whole.Refused);
    EXPECT_TRUE(whole.Sets[kAlice]->Holds(6, 80));
    EXPECT_EQ(ACL_MODE_ALLOW_ALL, whole.Sets[User(2)]->GetMode());
}

// When memory runs out anywhere in a read, no user falls to Everyone's rule:
// each listed user has the set its document gives or one that admits
// nothing, or, when not even that could be kept, is left out with Everyone.
// Every allocation of the read is made to fail in turn, and none escapes it.
TEST(AclListReader, UnderMemoryExhaustionNoUserFallsToEveryonesRule)
{
    CAclListReader::CList list;
    AddAcl(list, ACL_USER_EVERYONE, AclDocument("off")); // Everyone reaches every port
    AddAcl(list, kAlice, AclDocument("on", TcpPort(80)));
    AddAcl(list, kBob, "not xml");
    AddAcl(list, User(1), AclDocument("on", TcpPort(81)));
    AddAcl(list, User(2), AclDocument("on", TcpPort(82)));
    const struct {
        GUID user;
        BYTE mode;
        std::vector<DWORD> keys;
    } listed[] = {{kAlice, ACL_MODE_RULES, {6 << 16 | 80}},
                  {kBob, ACL_MODE_RULES, {}},
                  {User(1), ACL_MODE_RULES, {6 << 16 | 81}},
                  {User(2), ACL_MODE_RULES, {6 << 16 | 82}},
                  {ACL_USER_EVERYONE, ACL_MODE_ALLOW_ALL, {}}};
    auto admitsNothing = [](const std::shared_ptr<const CAclRuleSet>& set) {
        return !set || (set->GetMode() == ACL_MODE_RULES && set->Keys().empty());
    };
    // The reads below leave what TinyXML was building when an allocation
    // failed: it frees only what it has linked into its document.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    long total = 0;
    for (long failAt = -1; failAt < total; failAt++) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(total) + " fails");
        CAclListRead read;
        const std::function<bool()> never = [] { return false; };
        bool escaped = false;
        t_failAt = failAt;
        t_allocations = 0;
        try {
            CAclListReader::Read(list, ACL_LIST_XML_BUDGET, never, &read);
        } catch (...) {
            escaped = true;
        }
        const long made = t_allocations;
        t_allocations = -1;
        if (failAt < 0) { // the read as it goes with memory enough
            total = made;
            ASSERT_GT(total, 20);
        }
        EXPECT_FALSE(escaped);
        const bool everyone = read.Sets.count(ACL_USER_EVERYONE) != 0;
        for (const auto& l : listed) {
            auto it = read.Sets.find(l.user);
            if (it == read.Sets.end()) {
                EXPECT_FALSE(everyone) << GuidToStdString(l.user) << " left out, falls to Everyone's rule";
                continue;
            }
            const bool asListed = it->second && it->second->GetMode() == l.mode && it->second->Keys() == l.keys;
            EXPECT_TRUE(asListed || admitsNothing(it->second)) << GuidToStdString(l.user);
            if (failAt < 0) {
                EXPECT_TRUE(asListed) << GuidToStdString(l.user);
            }
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    std::printf("a read of %u documents: %ld allocations, each made to fail in turn\n", list.GetCount(), total);
}

// A document the unpacker finds no memory for is said to be refused for want
// of memory, not for not being XML: the allocations of a read of one packed
// document are made to fail in turn up to the first that costs the user its
// rules, and that read's trace is looked at.
TEST(AclListReader, ADocumentWithoutMemoryToUnpackIsSaidSo)
{
    CAclListReader::CList list;
    AddPackedAcl(list, kAlice, PortsDocument(80, 20));
    const std::function<bool()> never = [] { return false; };
    for (long failAt = 0; failAt < 1000; failAt++) {
        std::string text;
        CAclListRead read;
        {
            TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
            t_failAt = failAt;
            t_allocations = 0;
            CAclListReader::Read(list, ACL_LIST_XML_BUDGET, never, &read);
            t_allocations = -1;
            text = trace.Text();
        }
        if (!AdmitsNothing(read.Sets[kAlice])) continue;
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
        EXPECT_EQ(1u, cvtest::CountOf(text, "W|ACL of user " + GuidToStdString(kAlice) +
                                                " not read: no memory to read it; the user reaches nothing"))
            << text;
        EXPECT_EQ(0u, cvtest::CountOf(text, "not XML")) << text;
        return;
    }
    ADD_FAILURE() << "no allocation of the read cost the user its rules";
}

// A list that refused documents says once, at warning level, how many users
// reach nothing for it (a user listed again has its last entry's outcome),
// whatever the per-document lines' rate limit held back; a list that refused
// none says nothing.
TEST(AclListReader, AListSaysHowManyUsersItsRefusalsLockOut)
{
    const std::string good = AclDocument("on", TcpPort(80));
    const struct {
        const char* name;
        std::vector<std::pair<DWORD, bool>> entries; // user, document good
        size_t budget;
        DWORD lockedOut;
        const char* line; // null: no line
    } cases[] = {
        {"300 of 302 refused", {}, ACL_LIST_XML_BUDGET, 300,
         "ACL list read: 300 of 302 documents refused, so 300 users reach nothing"},
        {"a user refused twice", {{1, false}, {1, false}, {2, false}}, ACL_LIST_XML_BUDGET, 2,
         "ACL list read: 3 of 3 documents refused, so 2 users reach nothing"},
        {"refused, then read", {{1, false}, {1, true}}, ACL_LIST_XML_BUDGET, 0,
         "ACL list read: 1 of 2 documents refused, so 0 users reach nothing"},
        {"past the budget", {{1, true}, {2, true}}, 1, 2,
         "ACL list read: 2 of 2 documents refused, so 2 users reach nothing"},
        {"none refused", {{1, true}, {2, true}}, ACL_LIST_XML_BUDGET, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAclListReader::CList list;
        if (c.entries.empty()) {
            for (DWORD user = 0; user < 300; user++) AddAcl(list, User(user), "not xml");
            AddAcl(list, kAlice, good);
            AddAcl(list, kBob, good);
        }
        for (const auto& [user, isGood] : c.entries) AddAcl(list, User(user), isGood ? good : "not xml");
        std::string text;
        {
            TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
            CAclListRead read = ReadAll(list, c.budget);
            EXPECT_EQ(c.lockedOut, read.LockedOut);
            text = trace.Text();
        }
        EXPECT_EQ(c.line ? 1u : 0u, cvtest::CountOf(text, "ACL list read: ")) << text;
        if (c.line) {
            EXPECT_EQ(1u, cvtest::CountOf(text, std::string("W|") + c.line)) << text;
        }
    }
}

// A refused document and a refused packet filter are each written once at
// warning level, where an administrator's mask lets them through, with the
// reason and the user but nothing of the document; a list of many refused
// documents writes a burst of such lines, not one a document.
// The refusals' lines pass through rate limits of the process, which the
// tests before this one in the same run may have spent: the case runs in a
// process of its own, where they start full, and its failures show there.
void RefusalsShowAtWarningLevelRateLimited()
{
    CAclListReader::CList list;
    AddAcl(list, kAlice, AclDocument("on", TcpPort(80)));
    AddAcl(list, kBob, "<ACLEntry x=\"&#\" w='#5;\"><Entry secret=\"s3cr3t\"/></ACLEntry>");
    std::string text;
    {
        TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
        CAclListRead read = ReadAll(list, ACL_LIST_XML_BUDGET);
        EXPECT_TRUE(read.Sets[kAlice]->Holds(6, 80));
        EXPECT_TRUE(AdmitsNothing(read.Sets[kBob]));
        text = trace.Text();
    }
    const std::string bob = "ACL of user " + GuidToStdString(kBob) + " not read: ";
    EXPECT_EQ(1u, cvtest::CountOf(text, "W|ACL document refused: the character reference at byte 13 is not digits "
                                        "closed by ';'")) << text;
    EXPECT_EQ(1u, cvtest::CountOf(text, "W|" + bob)) << text;
    EXPECT_EQ(1u, cvtest::CountOf(text, "the user reaches nothing")) << text;
    EXPECT_EQ(0u, cvtest::CountOf(text, GuidToStdString(kAlice)));
    EXPECT_EQ(0u, cvtest::CountOf(text, "s3cr3t"));

    // 500 refused documents in one list: a burst, then about one a second.
    CAclListReader::CList flood;
    for (DWORD user = 0; user < 500; user++) AddAcl(flood, User(user), "not xml");
    const auto started = std::chrono::steady_clock::now();
    {
        TraceToFile trace(TRACE_WARNINGS_AND_ABOVE);
        CAclListRead read = ReadAll(flood, ACL_LIST_XML_BUDGET);
        EXPECT_EQ(500u, read.Skipped);
        text = trace.Text();
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const size_t bound = 10 + 1 + static_cast<size_t>(seconds.count());
    EXPECT_LE(cvtest::CountOf(text, "ACL document refused: "), bound);
    EXPECT_LE(cvtest::CountOf(text, "not read: "), bound);
    EXPECT_GE(cvtest::CountOf(text, "not read: "), 1u);
}

TEST(AclListReader, RefusalsShowAtWarningLevelRateLimited)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RefusalsShowAtWarningLevelRateLimited();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // their own heaps
// With the service's heap policy, the memory TinyXML frees after one document
// is there for the next: reading a list of documents of 16,000 empty elements
// faults no page in again (each gave back and faulted in some 850 pages, 3.4
// MiB, and cost five times as much).
TEST(AclListReader, DocumentsAreReadOnAWarmHeap)
{
    ConfigureProcessHeap(); // as cvservice does at its start
    std::string elements;
    while (elements.size() < ACL_DOCUMENT_MAX_BYTES - 200) elements += "<a/>";
    CAclListReader::CList first, list;
    AddAcl(first, User(0), AclDocument("on", TcpPort(1) + elements));
    for (DWORD user = 1; user <= 16; user++) AddAcl(list, User(user), AclDocument("on", TcpPort(1) + elements));
    long faults = -1;
    std::thread reader([&] { // a thread of its own, as the lists' reader
        ReadAll(first, ACL_LIST_XML_BUDGET); // the heap grows to what a document takes
        rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        CAclListRead read = ReadAll(list, ACL_LIST_XML_BUDGET);
        getrusage(RUSAGE_THREAD, &after);
        if (read.Sets.size() == 16 && read.Refused == 0) faults = after.ru_minflt - before.ru_minflt;
    });
    reader.join();
    ASSERT_GE(faults, 0);
    EXPECT_LT(faults, 200);
}
#endif

TEST(AclListReader, EndsBetweenDocumentsWhenCancelled)
{
    CAclListReader::CList list;
    for (DWORD user = 0; user < 5; user++) AddAcl(list, User(user), AclDocument("off"));
    int asked = 0;
    CAclListRead read;
    CAclListReader::Read(list, ACL_LIST_XML_BUDGET, [&] { return ++asked > 2; }, &read);
    EXPECT_TRUE(read.Cancelled);
    EXPECT_EQ(2u, read.Documents);
}

// The reader's own thread: a list waiting is replaced by a newer one, and a
// cancel drops it; what was read is put in force in the order it came.
TEST(AclListReader, ListsLandInTheOrderTheyCame)
{
    std::mutex lock;
    std::condition_variable cv;
    std::vector<GUID> applied; // the one user of each list put in force
    bool hold = true;
    CAclListReader reader([&](CAclListRead& read) {
        std::unique_lock<std::mutex> g(lock);
        applied.push_back(read.Sets.begin()->first);
        cv.notify_all();
        cv.wait(g, [&] { return !hold; }); // the first list stays in its apply until let go
    });
    auto submit = [&](DWORD user) {
        CAclListReader::CList list;
        AddAcl(list, User(user), AclDocument("off"));
        return reader.Submit(std::move(list));
    };
    auto holdUntilApplied = [&](size_t count) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::milliseconds(kListReadMs), [&] { return applied.size() >= count; });
    };
    auto letGo = [&] {
        std::lock_guard<std::mutex> g(lock);
        hold = false;
        cv.notify_all();
    };

    ASSERT_EQ(S_OK, submit(0));
    ASSERT_TRUE(holdUntilApplied(1));
    ASSERT_EQ(S_OK, submit(1)); // waits...
    ASSERT_EQ(S_OK, submit(2)); // ... and is replaced by this one
    letGo();
    ASSERT_TRUE(reader.WaitIdle(kListReadMs));
    EXPECT_EQ((std::vector<GUID>{User(0), User(2)}), applied);

    {
        std::lock_guard<std::mutex> g(lock);
        hold = true;
    }
    ASSERT_EQ(S_OK, submit(3));
    ASSERT_TRUE(holdUntilApplied(3));
    ASSERT_EQ(S_OK, submit(4)); // waits, then the link goes down
    reader.Cancel();
    letGo();
    ASSERT_TRUE(reader.WaitIdle(kListReadMs));
    EXPECT_EQ((std::vector<GUID>{User(0), User(2), User(3)}), applied);

    reader.Stop();
    EXPECT_EQ(E_UNEXPECTED, submit(5));
}
