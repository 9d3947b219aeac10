/*
 * Checks HDInfoModule::GetHardwareId. When a searched interface exists, it returns that
 * interface's MAC address in upper case, chosen by name prefix and number. Otherwise it returns
 * the HardwareId stored in Feature.ini, or generates a braced GUID and stores it there. Every case
 * runs in a private install root and inside InOwnNetwork, so neither the machine's interfaces nor
 * its real settings are involved. Feature settings are reset around each test so values loaded in
 * one case cannot leak into the next.
 */
#include "HardwareId.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "FeatureSettings.h"
#include "GuidText.h"
#include "IniFile.h"
#include "PrivateInstallRoot.h"
#include "Result.h"

namespace {

// The settings file under the private install folder; it also holds the stored identifier the
// tests read back.
const std::string kIni = std::string(cvtest::kInstallFolder) + "/Feature.ini";

// Runs body on a thread moved into a fresh network namespace of its own, after
// making the given interfaces there ("name address" pairs). The namespace
// goes away with the thread; the machine's interfaces are never seen.
void InOwnNetwork(const std::vector<std::pair<std::string, std::string>>& interfaces, const std::function<void()>& body)
{
    // A separate thread is used because unshare(CLONE_NEWNET) moves only the calling thread, so
    // the test thread keeps its namespace.
    std::thread worker([&] {
        // A failed ASSERT here returns only from the lambda: body is skipped and the test records
        // the failure.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        int peer = 0;
        for (const auto& [name, address] : interfaces) {
            // ip, started from this thread, runs in its namespace. Kernels
            // without the dummy driver get a veth pair whose peer ("cvpeerN")
            // matches no searched prefix.
            std::string add = "ip link add '" + name + "' type dummy 2>/dev/null || ip link add '" + name +
                              "' type veth peer name cvpeer" + std::to_string(peer++);
            // system returns nonzero if creating the link or setting its address fails.
            std::string cmd = "(" + add + ") && ip link set '" + name + "' address " + address;
            ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        }
        body();
    });
    // Joining before returning keeps the captured references valid and makes the results visible
    // to the caller's checks.
    worker.join();
}

class HardwareIdTest : public ::testing::Test {
protected:
    void SetUp() override { ResetFeatureSettings(); }
    void TearDown() override { ResetFeatureSettings(); }
};

TEST_F(HardwareIdTest, InterfaceAddresses)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    // The cases show the search order: lower numbers first within a prefix, eth over seth, a
    // configured prefix searched last and winning, and numbers 0 to 49 only. A prefix too long for
    // an interface name falls back to the stored HardwareId.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> interfaces;
        const char* nic; // NicInterfaceName, or null for the default
        std::string expected;
    } cases[] = {
        {"eth0 before eth1", {{"eth1", "00:11:11:11:11:11"}, {"eth0", "00:1a:2b:3c:4d:5e"}}, nullptr, "00:1A:2B:3C:4D:5E"},
        {"only seth3", {{"seth3", "02:00:00:00:00:03"}}, nullptr, "02:00:00:00:00:03"},
        {"eth wins over seth", {{"seth0", "02:00:00:00:00:01"}, {"eth7", "02:00:00:00:00:07"}}, nullptr, "02:00:00:00:00:07"},
        {"the last prefix found wins", {{"eth0", "02:00:00:00:00:e0"}, {"wlan0", "02:00:00:00:00:a0"}}, "wlan", "02:00:00:00:00:A0"},
        {"eth49 is the last number", {{"eth49", "02:00:00:00:00:49"}}, nullptr, "02:00:00:00:00:49"},
        {"eth50 is not searched", {{"eth50", "02:00:00:00:00:50"}, {"seth10", "02:00:00:00:00:10"}}, nullptr, "02:00:00:00:00:10"},
        {"a name too long is skipped", {{"abcdefghijklm1", "02:00:00:00:00:99"}}, "abcdefghijklmnopq", ""},
    };
    for (const auto& c : cases) {
        // Settings are loaded only for cases with a nic, so a reset is needed to stop an earlier
        // NicInterfaceName from lingering.
        ResetFeatureSettings();
        if (c.nic) {
            // The stored HardwareId is ignored when an interface matches, as the "wlan" case
            // shows; it is returned only in the too-long case.
            cvtest::WriteFileText(kIni, std::string("[Default]\nNicInterfaceName=") + c.nic +
                                            "\nHardwareId={00000000-0000-0000-0000-0000000000AA}\n");
            LoadFeatureSettings();
        }
        std::string got;
        InOwnNetwork(c.interfaces, [&] { got = HDInfoModule::GetHardwareId(); });
        if (c.expected.empty()) EXPECT_EQ(got, "{00000000-0000-0000-0000-0000000000AA}") << c.what;
        else EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(HardwareIdTest, GeneratedIdentifierIsStoredAndReused)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    std::string first, second;
    // Counts the process's open descriptors; the first call's count is taken after it runs, so
    // one-time opens are excluded.
    auto fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    long before = 0, after = 0;
    InOwnNetwork({}, [&] {
        first = HDInfoModule::GetHardwareId();
        before = fds();
        // Five more calls must return the same text and leave the descriptor count unchanged.
        for (int i = 0; i < 5; i++) second = HDInfoModule::GetHardwareId();
        after = fds();
    });
    ASSERT_EQ(first.size(), 38u);
    GUID g;
    EXPECT_EQ(StringToGuid(first.c_str(), &g), S_OK);
    EXPECT_EQ(second, first);
    // The generated identifier is written under [Default] as HardwareId.
    EXPECT_EQ(CIniFile::GetValue("HardwareId", "Default", kIni), first);
    EXPECT_EQ(after, before) << "no socket left open";

    // A later start reads the stored one.
    ResetFeatureSettings();
    // A reset followed by a reload acts like a new start, so the value can only come from the
    // file.
    LoadFeatureSettings();
    std::string third;
    InOwnNetwork({}, [&] { third = HDInfoModule::GetHardwareId(); });
    EXPECT_EQ(third, first);
}

TEST_F(HardwareIdTest, StoredIdentifierIsKeptUnchanged)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    cvtest::WriteFileText(kIni, "[Default]\nHardwareId=some stored text\n");
    LoadFeatureSettings();
    std::string got;
    InOwnNetwork({}, [&] { got = HDInfoModule::GetHardwareId(); });
    // Stored text comes back verbatim even when it is not a GUID.
    EXPECT_EQ(got, "some stored text");
    // The file stays byte-identical, so GetHardwareId did not save it again.
    EXPECT_EQ(cvtest::ReadFileText(kIni), "[Default]\nHardwareId=some stored text\n") << "not rewritten";
}

TEST_F(HardwareIdTest, UnwritableFeatureIniStillGivesAnIdentifier)
{
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    // A folder in the file's place: the store cannot be written.
    std::filesystem::create_directory(kIni);
    std::string a, b;
    InOwnNetwork({}, [&] {
        a = HDInfoModule::GetHardwareId();
        // Because nothing was stored, the second call after the reset must generate a different
        // GUID.
        ResetFeatureSettings(); // as at a next start
        b = HDInfoModule::GetHardwareId();
    });
    EXPECT_EQ(a.size(), 38u);
    EXPECT_EQ(b.size(), 38u);
    EXPECT_NE(a, b) << "nothing stored: each start generates another";
}

} // namespace
