#include "Folders.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "PrivateInstallRoot.h"

namespace {

TEST(Folders, InstallFolderIsFixed)
{
    EXPECT_EQ(GetInstallFolder(), "/usr/local/KestaNetworkSystems/Corvantis");
    EXPECT_EQ(GetInstallFolderAlt(), GetInstallFolder());
}

// The data root is process-wide: one test walks through its states in order.
TEST(Folders, DataRootDefaultsToInstallFolderAndKeepsAtMost259Characters)
{
    SetDataRoot("");
    EXPECT_EQ(std::string(GetDataRoot()), GetInstallFolder());

    SetDataRoot("/var/lib/cv");
    EXPECT_STREQ(GetDataRoot(), "/var/lib/cv");
    const char* p = GetDataRoot();
    SetDataRoot("/srv/other");
    EXPECT_EQ(p, GetDataRoot()) << "the pointer stays valid for the life of the process";

    std::string longPath = "/" + std::string(400, 'a');
    SetDataRoot(longPath.c_str());
    EXPECT_EQ(std::string(GetDataRoot()), longPath.substr(0, 259));

    SetDataRoot(nullptr);
    EXPECT_EQ(std::string(GetDataRoot()), GetInstallFolder());
    SetDataRoot("");
}

TEST(Folders, FileExistsMeansReadable)
{
    cvtest::TempFolder dir;
    std::string f = dir.File("a.txt");
    EXPECT_FALSE(FileExists(f.c_str()));
    cvtest::WriteFileText(f, "x");
    EXPECT_TRUE(FileExists(f.c_str()));
    EXPECT_FALSE(FileExists(nullptr));
    EXPECT_FALSE(FileExists(""));

    // A FIFO with no writer must not hang the test.
    std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(FileExists(fifo.c_str()));

    if (geteuid() != 0) {
        chmod(f.c_str(), 0);
        EXPECT_FALSE(FileExists(f.c_str()));
    }
}

TEST(Folders, NoOpHookDoesNothing) { NoOpHook(nullptr); }

} // namespace
