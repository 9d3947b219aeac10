// The DNS cache: DNSCache.xml read and written in a temporary folder, ages computed
// against an injected "now".
#include "DNSManager.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "Result.h"

namespace {

// 2026-06-15 12:00 local time.
time_t FixedNow()
{
    // Local noon of a fixed day. A tm_isdst of -1 lets mktime choose daylight time itself, and
    // noon keeps day counts clear of midnight, whatever the zone.
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Each test gets its own temporary folder; Make returns a manager tied to m_path with the clock
// injected, so entry ages depend only on FixedNow.
class DNSManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dnscache-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        m_path = m_dir + "/DNSCache.xml";
    }
    void TearDown() override
    {
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }

    void WriteFile(const std::string& text)
    {
        std::ofstream(m_path) << text;
    }
    std::string ReadFile()
    {
        std::ifstream f(m_path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A nullptr date leaves out UpdateDate, which the expiry table expects to count as expired.
    static std::string Domain(const char* name, const char* ip, int port, const char* date)
    {
        std::string s = std::string("<Domain><Id VALUE=\"X\"/><Name VALUE=\"") + name + "\"/><ServerIP VALUE=\"" + ip +
                        "\"/><ServerPort VALUE=\"" + std::to_string(port) + "\"/>";
        if (date)
            s += std::string("<UpdateDate VALUE=\"") + date + "\"/>";
        return s + "</Domain>";
    }
    // Expiry is in days, as the table's day counts show.
    std::unique_ptr<CDNSManager> Make(int expiry = 15)
    {
        auto m = std::make_unique<CDNSManager>(expiry, m_path);
        m->SetClock(&FixedNow);
        return m;
    }

    std::string m_dir;
    std::string m_path;
};

TEST_F(DNSManagerTest, MissingFileIsAnEmptyCacheAndUpdateCreatesIt)
{
    CDNSManager m(15, m_path);
    m.SetClock(&FixedNow);
    std::string ip = "untouched";
    int port = -5;
    // A missing file is an empty cache: Lookup fails and leaves both outputs as they were.
    EXPECT_EQ(E_FAIL, m.Lookup("office", ip, port));
    EXPECT_EQ("untouched", ip);
    EXPECT_EQ(-5, port);

    // Update on a missing file creates it.
    ASSERT_EQ(S_OK, m.Update("office", "10.1.2.3", 40000));
    ASSERT_EQ(S_OK, m.Lookup("office", ip, port));
    EXPECT_EQ("10.1.2.3", ip);
    EXPECT_EQ(40000, port);

    const std::string text = ReadFile();
    auto entries = m.GetEntries();
    ASSERT_EQ(1u, entries.size());
    // The new Id is checked only for 36 characters of digits, upper-case A to F and dashes.
    ASSERT_EQ(36u, entries[0].Id.size());
    for (char c : entries[0].Id)
        EXPECT_TRUE(c == '-' || isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << entries[0].Id;
    // The exact bytes written: an XML declaration, a DNSCache root with Version 1.0, four-space
    // indentation, and UpdateDate as the eight-digit year-month-day of the injected clock.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<DNSCache Version=\"1.0\">\n    <Domain>\n"
              "        <Id VALUE=\"" + entries[0].Id + "\" />\n        <Name VALUE=\"office\" />\n"
              "        <ServerIP VALUE=\"10.1.2.3\" />\n        <ServerPort VALUE=\"40000\" />\n"
              "        <UpdateDate VALUE=\"20260615\" />\n    </Domain>\n</DNSCache>\n",
              text);

    // A second cache object reads what the first wrote.
    CDNSManager other(15, m_path);
    other.SetClock(&FixedNow);
    ASSERT_EQ(S_OK, other.Lookup("office", ip, port));
    EXPECT_EQ("10.1.2.3", ip);
}

TEST_F(DNSManagerTest, UpdatesKeepIdAndNamesAreCaseSensitive)
{
    auto mp = Make();
    CDNSManager& m = *mp;
    // Updating an existing name keeps its Id and replaces IP and port. A name that differs only in
    // case becomes a second entry, appended after the first.
    ASSERT_EQ(S_OK, m.Update("office", "10.1.2.3", 1));
    const std::string id = m.GetEntries()[0].Id;
    ASSERT_EQ(S_OK, m.Update("office", "10.9.9.9", 2));
    ASSERT_EQ(S_OK, m.Update("Office", "10.0.0.1", 3));
    auto entries = m.GetEntries();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(id, entries[0].Id);
    EXPECT_EQ("10.9.9.9", entries[0].ServerIP);
    EXPECT_EQ(2, entries[0].ServerPort);
    EXPECT_EQ("Office", entries[1].Name);
    EXPECT_NE(id, entries[1].Id);
}

TEST_F(DNSManagerTest, ExpiryTable)
{
    struct Case {
        int expiry;
        const char* date; // nullptr: no UpdateDate element
        bool kept;
    };
    // An entry is kept while its age in days is below the expiry. With expiry 15, an entry 14 days
    // old is kept and one 15 days old is dropped; with expiry 0, even today's is dropped. Future
    // dates have a negative age and are always kept. A date 379 days old survives with expiry 400,
    // since 379 < 400.
    const Case cases[] = {
        {15, "20260601", true},  // 14 days before
        {15, "20260531", false}, // 15 days before
        {15, "20260615", true},  // today
        {0, "20260615", false},  // expiry 0 drops today
        {0, "20270101", true},   // the future is always kept
        {15, "20260701", true},
        {15, nullptr, false},    // no date: expired
        {15, "0", false},
        {15, "garbage", false},
        {1, "20260615", true},
        {1, "20260614", false},
        {400, "20250601", true}, // 379 days, across a year
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.expiry) + " " + (c.date ? c.date : "(none)"));
        WriteFile("<?xml version=\"1.0\"?><DNSCache Version=\"1.0\">" + Domain("d", "1.1.1.1", 5, c.date) +
                  "</DNSCache>");
        auto mp = Make(c.expiry);
        CDNSManager& m = *mp;
        // Load succeeds even when every entry has expired; expired entries are simply not kept.
        ASSERT_TRUE(m.Load());
        EXPECT_EQ(c.kept ? 1u : 0u, m.GetEntries().size());
    }
}

TEST_F(DNSManagerTest, ReadingRules)
{
    // Leading elements of other names are skipped, anything after the first Domain is
    // an entry, duplicates are both loaded and the first one wins, missing values stay
    // empty, an unknown root gives an empty cache.
    WriteFile("<?xml version=\"1.0\"?><DNSCache><Other/><Junk>t</Junk>" + Domain("a", "1.1.1.1", 1, "20260615") +
              "<Extra><Name VALUE=\"b\"/><ServerIP VALUE=\"2.2.2.2\"/><UpdateDate VALUE=\"20260615\"/></Extra>" +
              Domain("a", "3.3.3.3", 3, "20260615") +
              "<Domain><Name VALUE=\"c\"/><ServerIP/><ServerPort/><UpdateDate VALUE=\"20260615\"/></Domain>"
              "</DNSCache>");
    auto mp = Make();
    CDNSManager& m = *mp;
    ASSERT_TRUE(m.Load());
    auto entries = m.GetEntries();
    // The four entries are the first a, the Extra element, the second a and c; the leading Other
    // and Junk elements are not among them.
    ASSERT_EQ(4u, entries.size());
    // Extra is read as an entry: its Name and IP are taken, and its missing Id and port stay empty
    // and 0.
    EXPECT_EQ("b", entries[1].Name);
    EXPECT_EQ(0, entries[1].ServerPort);
    EXPECT_EQ("", entries[1].Id);
    std::string ip;
    int port = 0;
    ASSERT_EQ(S_OK, m.Find("a", ip, port));
    EXPECT_EQ("1.1.1.1", ip);
    EXPECT_EQ(1, port);
    ASSERT_EQ(S_OK, m.Find("c", ip, port));
    EXPECT_EQ("", ip);
    EXPECT_EQ(0, port);
    // Only the first of the duplicate a entries is changed; the second keeps its own IP.
    ASSERT_EQ(S_OK, m.AddOrUpdate("a", "9.9.9.9", 9));
    EXPECT_EQ("9.9.9.9", m.GetEntries()[0].ServerIP);
    EXPECT_EQ("3.3.3.3", m.GetEntries()[2].ServerIP);

    WriteFile("<?xml version=\"1.0\"?><Cache>" + Domain("a", "1.1.1.1", 1, "20260615") + "</Cache>");
    auto op = Make();
    CDNSManager& other = *op;
    ASSERT_TRUE(other.Load());
    // Another root name loads as an empty cache, yet Load still reports success.
    EXPECT_TRUE(other.GetEntries().empty());
}

TEST_F(DNSManagerTest, BrokenFileFailsEveryCallAndStaysUntouched)
{
    // The second Domain's Name tag is never closed, so the file does not parse.
    const std::string broken = "<?xml version=\"1.0\"?><DNSCache>" + Domain("a", "1.1.1.1", 1, "20260615") +
                               "<Domain><Name VALUE=\"x\"</DNSCache>";
    WriteFile(broken);
    auto mp = Make();
    CDNSManager& m = *mp;
    std::string ip;
    int port;
    // While the file is broken, every call tries to load it again and fails. Update writes
    // nothing, so the broken text survives byte for byte.
    EXPECT_EQ(E_FAIL, m.Lookup("a", ip, port));
    EXPECT_EQ(E_FAIL, m.Update("a", "2.2.2.2", 2));
    EXPECT_EQ(E_FAIL, m.Lookup("a", ip, port));
    EXPECT_FALSE(m.IsLoaded());
    EXPECT_EQ(broken, ReadFile());

    // Once mended, the next call loads it.
    WriteFile("<?xml version=\"1.0\"?><DNSCache>" + Domain("a", "1.1.1.1", 1, "20260615") + "</DNSCache>");
    // No failure is remembered: the first call after the file is repaired loads it.
    EXPECT_EQ(S_OK, m.Lookup("a", ip, port));
}

TEST_F(DNSManagerTest, FileIsReadOnceAndTextIsEscaped)
{
    auto mp = Make();
    CDNSManager& m = *mp;
    // The name holds all five XML special characters, so the round trip through the file checks
    // escaping.
    ASSERT_EQ(S_OK, m.Update("a<&\"'>", "h", 1));
    // Changes made by others after the load are not seen.
    WriteFile("<?xml version=\"1.0\"?><DNSCache>" + Domain("z", "1.1.1.1", 1, "20260615") + "</DNSCache>");
    std::string ip;
    int port;
    // The file is read once and then kept in memory, so the entry written behind the manager's
    // back is not seen.
    EXPECT_EQ(E_FAIL, m.Lookup("z", ip, port));
    ASSERT_EQ(S_OK, m.Lookup("a<&\"'>", ip, port));
    // Save writes the in-memory entries over the file, so the other manager finds the escaped name
    // and not the z entry.
    ASSERT_TRUE(m.Save());

    auto op = Make();
    CDNSManager& other = *op;
    ASSERT_EQ(S_OK, other.Lookup("a<&\"'>", ip, port));
    EXPECT_EQ("h", ip);
}

TEST_F(DNSManagerTest, WriteFailureIsReportedAndLeavesNoTemporaryFile)
{
    auto mp = Make();
    CDNSManager& m = *mp;
    ASSERT_EQ(S_OK, m.Update("a", "1.1.1.1", 1));
    // A folder where the file should be: the rename fails, even for root.
    const std::string blocked = m_dir + "/Blocked.xml";
    // A folder at the target path makes the final rename fail.
    ASSERT_EQ(0, mkdir(blocked.c_str(), 0700));
    EXPECT_FALSE(m.Save(blocked.c_str()));
    EXPECT_EQ(E_FAIL, m.Update("a", "2.2.2.2", 2));
    rmdir(blocked.c_str());
    int files = 0;
    if (DIR* d = opendir(m_dir.c_str())) {
        while (dirent* e = readdir(d))
            files += e->d_name[0] != '.';
        closedir(d);
    }
    // Only names not starting with a dot are counted; exactly one means nothing but DNSCache.xml
    // was left in the folder.
    EXPECT_EQ(1, files); // DNSCache.xml only
}

TEST_F(DNSManagerTest, SaveToAMissingFolderFails)
{
    auto mp = Make();
    CDNSManager& m = *mp;
    // Save does not create missing folders; it reports failure.
    EXPECT_FALSE(m.Save((m_dir + "/no/such/DNSCache.xml").c_str()));
}

TEST(DNSManagerDates, DaysSinceCountsCalendarDays)
{
    time_t now = FixedNow();
    EXPECT_EQ(0, CDNSManager::DaysSince(20260615, now));
    EXPECT_EQ(15, CDNSManager::DaysSince(20260531, now));
    // A date after now gives a negative age, and the count runs in calendar days across months, as
    // the 165-day case shows; DateOf turns now back into the eight-digit form.
    EXPECT_EQ(-1, CDNSManager::DaysSince(20260616, now));
    EXPECT_EQ(165, CDNSManager::DaysSince(20260101, now));
    EXPECT_EQ(20260615, CDNSManager::DateOf(now));
}

} // namespace
