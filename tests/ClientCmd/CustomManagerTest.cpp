// The branding file in the private install folder: expiry by age, the entry
// Id, updates, names in different case, a malformed file and a failed save.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "CustomManager.h"
#include "PrivateInstallRoot.h"
#include "StringFormat.h"

namespace {

// The branding file sits directly in the install folder used by the private-root tests.
const std::string kPath = std::string(cvtest::kInstallFolder) + "/CustomProperty.xml";

// The local date of `days` days ago as one number, year*10000 + month*100 + day, the form the
// file's UpdateDate holds. A negative count gives a date in the future.
DWORD DaysAgo(int days)
{
    time_t t = time(nullptr) - static_cast<time_t>(days) * 86400;
    struct tm local = {};
    localtime_r(&t, &local);
    return static_cast<DWORD>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

// One entry whose Id is "ID-" plus its name. An empty `date` leaves UpdateDate out, and
// CustomLogo2 has no VALUE, to test the empty reading.
std::string DomainXml(const char* name, const std::string& date, const char* logo = "logo.png")
{
    return StringPrintf("<Domain><Id VALUE=\"ID-%s\"/><Name VALUE=\"%s\"/>%s<CustomLogo1 VALUE=\"%s\"/>"
                        "<CustomLogo2/><CustomLink1 VALUE=\"link\"/><CustomTimestamp VALUE=\"42\"/></Domain>",
                        name, name, date.c_str(), logo);
}

std::string DateXml(DWORD date) { return StringPrintf("<UpdateDate VALUE=\"%u\"/>", date); }

// The stream is a temporary, so the file is closed and complete when the statement ends.
void WriteFile(const std::string& body)
{
    std::ofstream(kPath) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<CustomProperty Version=\"1.0\">" << body
                         << "</CustomProperty>\n";
}

std::string ReadFile()
{
    std::ifstream in(kPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drops the singleton and the loaded flag, so the next call reads the file again as a new process
// would.
void Fresh()
{
    CCustomManager::ReleaseInstance();
    CustomModule::ResetLoaded();
}

TEST(CustomManager, ExpiryIdsUpdatesAndCase)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    Fresh();
    // Puts entries on both sides of the age limit: 15 days old is dropped, 14 days is kept, an
    // undated entry is dropped and a future date is kept.
    WriteFile(DomainXml("old", DateXml(DaysAgo(15))) + DomainXml("recent", DateXml(DaysAgo(14))) +
              DomainXml("undated", "") + DomainXml("future", DateXml(DaysAgo(-3))));
    std::string logo1 = "-", logo2 = "-", link = "-", stamp = "-";
    // A dropped entry answers E_FAIL and leaves every output untouched.
    EXPECT_EQ(CustomModule::GetCustomProperty("old", logo1, logo2, link, stamp), E_FAIL);
    EXPECT_EQ(logo1, "-");
    EXPECT_EQ(CustomModule::GetCustomProperty("recent", logo1, logo2, link, stamp), S_OK);
    EXPECT_EQ(logo1, "logo.png");
    EXPECT_EQ(logo2, ""); // a child without VALUE reads as empty
    EXPECT_EQ(link, "link");
    EXPECT_EQ(stamp, "42");
    EXPECT_EQ(CustomModule::GetCustomProperty("undated", logo1, logo2, link, stamp), E_FAIL);
    EXPECT_EQ(CustomModule::GetCustomProperty("future", logo1, logo2, link, stamp), S_OK);
    // The look-up rewrote the file without the dropped entries.
    std::string file = ReadFile();
    EXPECT_EQ(file.find("\"old\""), std::string::npos);
    EXPECT_NE(file.find("\"recent\""), std::string::npos);

    // An update keeps the Id and moves the date to today.
    EXPECT_EQ(CustomModule::SetCustomProperty("recent", "n1", "n2", "nl", "7"), S_OK);
    const CCustomManager* manager = CCustomManager::GetInstance();
    // After "old" and "undated" were dropped, "recent" and "future" remain, with "recent" still
    // first.
    ASSERT_EQ(manager->GetEntries().size(), 2u);
    EXPECT_EQ(manager->GetEntries()[0].Id, "ID-recent");
    EXPECT_EQ(manager->GetEntries()[0].UpdateDate, DaysAgo(0));
    EXPECT_EQ(manager->GetEntries()[0].CustomLogo2, "n2");

    // Names differing in case are different entries; a new one gets a fresh Id.
    EXPECT_EQ(CustomModule::SetCustomProperty("RECENT", "a", "b", "c", "d"), S_OK);
    ASSERT_EQ(manager->GetEntries().size(), 3u);
    // A new entry gets a generated Id in upper-case hex GUID form, unlike the "ID-" Ids read from
    // the file.
    EXPECT_TRUE(std::regex_match(manager->GetEntries()[2].Id,
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));

    // What was saved reads back in a new process.
    Fresh();
    EXPECT_EQ(CustomModule::GetCustomProperty("RECENT", logo1, logo2, link, stamp), S_OK);
    EXPECT_EQ(logo1, "a");
    // The first entry still has the Id read from the original file, so saving kept both entry
    // order and Ids.
    EXPECT_EQ(CCustomManager::GetInstance()->GetEntries()[0].Id, "ID-recent");
    Fresh();
}

TEST(CustomManager, MalformedFileAndFailedSave)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    Fresh();
    std::ofstream(kPath) << "<CustomProperty><Domain>";
    std::string v;
    // A file that does not parse blocks the save: the call fails and the file is left as it was.
    EXPECT_EQ(CustomModule::SetCustomProperty("d", "1", "2", "3", "4"), E_FAIL);
    EXPECT_EQ(ReadFile(), "<CustomProperty><Domain>"); // untouched
    EXPECT_EQ(CustomModule::GetCustomProperty("d", v, v, v, v), E_FAIL);

    // Once the file can be read, the next call loads it.
    unlink(kPath.c_str());
    EXPECT_EQ(CustomModule::SetCustomProperty("d", "1", "2", "3", "4"), S_OK);
    struct stat st;
    ASSERT_EQ(stat(kPath.c_str(), &st), 0);
    // The file is created with permissions rw-r--r--.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A read-only install folder: the store answers E_FAIL and the old file stays.
    ASSERT_EQ(mount(cvtest::kInstallFolder, cvtest::kInstallFolder, nullptr, MS_BIND, nullptr), 0) << errno;
    ASSERT_EQ(mount(nullptr, cvtest::kInstallFolder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << errno;
    EXPECT_EQ(CustomModule::SetCustomProperty("d", "x", "y", "z", "w"), E_FAIL);
    ASSERT_EQ(umount(cvtest::kInstallFolder), 0) << errno;
    // The failed save left the last good file, holding "1", in place.
    EXPECT_NE(ReadFile().find("VALUE=\"1\""), std::string::npos);
    Fresh();
}

} // namespace

namespace {

TEST(CustomManager, OddTextAndDates)
{
    // A single manager is reused across the cases. The counts of 1 that follow one another show
    // that each LoadText replaces the entries instead of adding to them.
    CCustomManager manager;
    struct Case {
        const char* text;
        HRESULT hr;
        size_t entries;
    } cases[] = {
        {"<CustomProperty><Domain>", E_FAIL, 0},
        {"<Other/>", S_OK, 0},
        {"<CustomProperty><Domain><UpdateDate VALUE=\"99999999\"/></Domain></CustomProperty>", S_OK, 1},
        {"<CustomProperty><Domain><UpdateDate VALUE=\"2147483647\"/></Domain></CustomProperty>", S_OK, 1},
        {"<CustomProperty><Domain><UpdateDate VALUE=\"-20261210\"/></Domain><Domain/></CustomProperty>", S_OK, 0},
    };
    for (const Case& c : cases) {
        // A root other than CustomProperty loads without error and gives no entries. An UpdateDate
        // as large as 2147483647 still gives an entry. A negative date, and a Domain with no
        // children, give none.
        EXPECT_EQ(manager.LoadText(c.text), c.hr) << c.text;
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(manager.GetEntries().size(), c.entries) << c.text;
        }
    }
}

} // namespace
