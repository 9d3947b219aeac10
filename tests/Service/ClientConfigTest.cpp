/*
 * Checks how CClientConfig reads and writes Client.xml: the defaults when the file is missing or
 * rejected, how loosely element values are parsed, what Save writes and in which order, and when
 * Save must fail. Each test first runs CV_RUN_IN_PRIVATE_INSTALL_ROOT, so kPath lies in a
 * throwaway folder. LoadFrom writes the text there before calling Load, so each case reads exactly
 * the text it built. The fifo test runs Load in a child process with a time limit, so a blocked
 * read becomes a failed outcome rather than a stalled run.
 */
#include "ClientConfig.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "FeatureSettings.h"
#include "FinishesWithin.h"
#include "PrivateInstallRoot.h"
#include "Result.h"

namespace {

// Built once from cvtest::kInstallFolder. The private root must make this the same path that Load
// and Save use, which the GetFilePath check in the first test confirms.
const std::string kPath = std::string(cvtest::kInstallFolder) + "/Client.xml";

// Builds the one layout the tests expect to be accepted: a root element with a Version attribute
// around GlobalSettings. The root and version parameters let the rejection cases change one part
// at a time; for example, Settings("<X/>", "client") gives <client
// Version="1.0"><GlobalSettings><X/></GlobalSettings></client>.
std::string Settings(const std::string& inner, const std::string& root = "Client", const std::string& version = "1.0")
{
    return "<" + root + " Version=\"" + version + "\"><GlobalSettings>" + inner + "</GlobalSettings></" + root + ">";
}

// Loads a fresh record from the given Client.xml text.
void LoadFrom(const std::string& text, CClientConfig& config)
{
    cvtest::WriteFileText(kPath, text);
    // An ASSERT inside a void helper only returns from the helper, so the calling test keeps
    // running and a failed load also shows up as later mismatches.
    ASSERT_EQ(S_OK, config.Load());
}

} // namespace

TEST(ClientConfig, WithoutAFileTheDefaultsHoldAndSaveCreatesIt)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    // Clears feature settings left by an earlier test, so the InstanceType default compared below
    // follows GetStreamMethod as it now stands.
    ResetFeatureSettings();
    CClientConfig config;
    ASSERT_EQ(S_OK, config.Load());
    EXPECT_EQ("127.0.0.1", config.GetServerIP());
    EXPECT_EQ(32976, config.GetServerPort());
    EXPECT_FALSE(config.GetRegistered());
    EXPECT_EQ(static_cast<int32_t>(GetStreamMethod()), config.GetInstanceType());
    // With no file, the hardware ID comes from the machine; only that it is not empty can be
    // checked.
    EXPECT_FALSE(config.GetHardwareID().empty());
    EXPECT_EQ(kPath, config.GetFilePath());

    config.SetDomain("example.test");
    config.SetRegistered(TRUE);
    ASSERT_TRUE(config.Save());
    // Owner read and write only, since the same file carries UserName and Password.
    EXPECT_EQ(0600, cvtest::FileMode(kPath));
    std::string text = cvtest::ReadFileText(kPath);
    EXPECT_EQ(std::string::npos, text.find("<?xml"));
    const char* order[] = {"InstanceType", "Registered", "ServerIP", "ServerPort", "VirtualIP", "Netmask",
                           "HardwareID", "ComputerID", "UserName", "Password", "ComputerName", "Domain"};
    // Each search starts from where the previous name was found, which proves the twelve elements
    // come in exactly this order inside GlobalSettings; a missing or reordered one fails at its
    // own name.
    size_t at = text.find("<GlobalSettings>");
    ASSERT_NE(std::string::npos, at);
    for (const char* name : order) {
        size_t next = text.find(std::string("<") + name + " VALUE=", at);
        ASSERT_NE(std::string::npos, next) << name;
        at = next;
    }
    EXPECT_NE(std::string::npos, text.find("<Registered VALUE=\"TRUE\" />"));
    EXPECT_NE(std::string::npos, text.find("<Domain VALUE=\"example.test\" />"));
    // Position 0 means the root element is the very first text, with nothing before it.
    EXPECT_EQ(0u, text.find("<Client Version=\"1.0\">"));
}

TEST(ClientConfig, AFileOfAnotherRootOrVersionIsIgnoredWhole)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    const std::string inner = "<ServerIP VALUE=\"10.9.9.9\" />";
    struct Case {
        const char* name;
        std::string text;
        const char* ip;
    } cases[] = {
        {"as written", Settings(inner), "10.9.9.9"},
        {"lower-case root", Settings(inner, "client"), "127.0.0.1"},
        {"version 1.00", Settings(inner, "Client", "1.00"), "127.0.0.1"},
        {"no version", "<Client><GlobalSettings>" + inner + "</GlobalSettings></Client>", "127.0.0.1"},
        {"no GlobalSettings", "<Client Version=\"1.0\">" + inner + "</Client>", "127.0.0.1"},
        {"not XML", "<Client Version=\"1.0\"><GlobalSettings>", "127.0.0.1"},
    };
    // Only the first case may change the server IP. The root name is compared case-sensitively,
    // Version is compared as text (so "1.00" is not "1.0"), GlobalSettings is required, and even
    // unparseable XML must still give S_OK with the defaults.
    for (auto& c : cases) {
        CClientConfig config;
        LoadFrom(c.text, config);
        EXPECT_EQ(c.ip, config.GetServerIP()) << c.name;
    }
}

TEST(ClientConfig, ValuesReadAsTheFileStatesThem)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    struct Case {
        const char* element;
        BOOL registered;
        int32_t port;
    } cases[] = {
        {"<Registered VALUE=\"true\" /><ServerPort VALUE=\"443x\" />", TRUE, 443},
        {"<Registered VALUE=\"TrUe\" /><ServerPort VALUE=\" -7\" />", TRUE, -7},
        {"<Registered VALUE=\"yes\" /><ServerPort VALUE=\"abc\" />", FALSE, 0},
        {"<Registered /><ServerPort />", FALSE, 0},
        {"<ServerPort VALUE=\"99999999999\" />", FALSE, 2147483647},
    };
    // Registered is TRUE only for "true" in any case. ServerPort is read as a leading number:
    // leading spaces and a sign are taken, trailing text is ignored, no digits gives 0, and a
    // value beyond int32 saturates at 2147483647.
    for (auto& c : cases) {
        CClientConfig config;
        LoadFrom(Settings(c.element), config);
        EXPECT_EQ(c.registered, config.GetRegistered()) << c.element;
        EXPECT_EQ(c.port, config.GetServerPort()) << c.element;
    }

    // A present HardwareID wins over the machine's, even when empty.
    CClientConfig empty;
    // An empty VALUE still counts as present, so it replaces the machine's hardware ID with an
    // empty text.
    LoadFrom(Settings("<HardwareID VALUE=\"\" />"), empty);
    EXPECT_EQ("", empty.GetHardwareID());
    CClientConfig given;
    LoadFrom(Settings("<HardwareID VALUE=\"AA:BB\" /><InstanceType VALUE=\"7\" />"), given);
    EXPECT_EQ("AA:BB", given.GetHardwareID());
    EXPECT_EQ(7, given.GetInstanceType());
}

TEST(ClientConfig, SaveKeepsTheTwelveFieldsAndCarriesTheCredentials)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    CClientConfig config;
    LoadFrom(Settings("<Extra VALUE=\"x\" /><UserName VALUE=\"bob\" /><Password VALUE=\"p&amp;&quot;w\" />"
                      "<ComputerName VALUE=\"old\" /><Domain VALUE=\"d.test\" />"),
             config);
    EXPECT_EQ("bob", config.GetUserName());
    EXPECT_EQ("p&\"w", config.GetPassword());
    EXPECT_EQ("d.test", config.GetDomain());
    // UpdateComputerName returns the name it stores. Save must write that name, not the "old" one
    // read from the file.
    std::string host = config.UpdateComputerName();
    EXPECT_FALSE(host.empty());
    ASSERT_TRUE(config.Save());

    std::string text = cvtest::ReadFileText(kPath);
    // Elements the config does not know are not carried over on save.
    EXPECT_EQ(std::string::npos, text.find("Extra"));
    EXPECT_NE(std::string::npos, text.find("<ComputerName VALUE=\"" + host + "\" />"));
    // What was read is written back unchanged, and reads back the same.
    CClientConfig again;
    ASSERT_EQ(S_OK, again.Load());
    EXPECT_EQ("bob", again.GetUserName());
    EXPECT_EQ("p&\"w", again.GetPassword());
    EXPECT_EQ("d.test", again.GetDomain());
    size_t elements = 0;
    // Counting every VALUE= shows that exactly the twelve known elements were written, with
    // nothing duplicated.
    for (size_t at = text.find("VALUE="); at != std::string::npos; at = text.find("VALUE=", at + 1)) elements++;
    EXPECT_EQ(12u, elements);
}

TEST(ClientConfig, SaveWithoutALoadOrIntoAReadOnlyFolderFails)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    CClientConfig never;
    // An object that was never loaded refuses to save.
    EXPECT_FALSE(never.Save());

    CClientConfig config;
    ASSERT_EQ(S_OK, config.Load());
    // The "old" marker lets the last check prove that the failed Save neither replaced nor
    // truncated the file.
    cvtest::WriteFileText(kPath, "old");
    // Root writes through permissions: make the private tmpfs read-only.
    const char* mountPoint = cvtest::kInstallFolder;
    if (mount(nullptr, mountPoint, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        mountPoint = "/usr/local"; // the tmpfs lies over /usr/local here
        ASSERT_EQ(0, mount(nullptr, mountPoint, nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) << strerror(errno);
    }
    EXPECT_FALSE(config.Save());
    // The remount must target the same mount point that was made read-only, so the folder is
    // writable again for the content check and for later tests.
    ASSERT_EQ(0, mount(nullptr, mountPoint, nullptr, MS_REMOUNT, nullptr));
    EXPECT_EQ("old", cvtest::ReadFileText(kPath));
}

namespace {

// A FIFO planted as Client.xml leaves the defaults without hanging the start.
TEST(ClientConfig, FifoInPlaceOfTheFileKeepsTheDefaults)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    // Opening a FIFO for reading blocks until a writer appears, which is why Load runs in a child
    // limited to 20 seconds.
    ASSERT_EQ(mkfifo(kPath.c_str(), 0600), 0);
    auto outcome = cvtest::RunInChild(
        [&] {
            CClientConfig config;
            // The child passes only if Load still reports S_OK and the defaults, such as an empty
            // user name, stay in place.
            return config.Load() == S_OK && config.GetUserName().empty();
        },
        std::chrono::seconds(20));
    EXPECT_EQ(outcome, cvtest::ChildOutcome::Passed);
    // Removes the FIFO so nothing else in the install folder meets it.
    unlink(kPath.c_str());
}

} // namespace
