#include "Folders.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FinishesWithin.h"
#include "PrivateInstallRoot.h"
#include "Result.h"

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

// A FIFO, a device or a folder under a configuration file's name is refused at
// once (no wait for a writer, no endless read), and so is a file over the cap.
TEST(Folders, ReadRegularFileTakesOnlyARegularFileWithinTheCap)
{
    cvtest::TempFolder dir;
    std::string fifo = dir.File("fifo"), big = dir.File("big"), small = dir.File("small");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cvtest::WriteFileText(big, std::string(2000, 'x'));
    cvtest::WriteFileText(small, std::string("a\0b", 3));
    struct Case {
        std::string path;
        HRESULT hr;
    } cases[] = {
        {fifo, HRESULT_FROM_ERRNO(EINVAL)},        {"/dev/zero", HRESULT_FROM_ERRNO(EINVAL)},
        {dir.Path(), HRESULT_FROM_ERRNO(EINVAL)},  {big, HRESULT_FROM_ERRNO(EFBIG)},
        {dir.File("none"), HRESULT_FROM_ERRNO(ENOENT)},
    };
    auto outcome = cvtest::RunInChild(
        [&] {
            for (const Case& c : cases) {
                std::string out = "kept";
                if (ReadRegularFile(c.path, 1000, out) != c.hr || out != "kept") return false;
            }
            return true;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(outcome, cvtest::ChildOutcome::Passed);

    std::string out;
    ASSERT_EQ(ReadRegularFile(small, 1000, out), S_OK);
    EXPECT_EQ(out, std::string("a\0b", 3));
    ASSERT_EQ(ReadRegularFile(big, 2000, out), S_OK);
    EXPECT_EQ(out.size(), 2000u);
}

// Saving a file keeps what the administrator set up: a link stays a link and
// the file it names gets the bytes; mode and owner stay; a secrets file
// (fixed mode 0600) is narrowed, never widened.
TEST(Folders, WriteFileAtomicallyKeepsLinkModeAndOwner)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another owner";
    cvtest::TempFolder dir, elsewhere;
    std::string real = elsewhere.File("Feature.ini"), link = dir.File("Feature.ini");
    cvtest::WriteFileText(real, "old");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

    ASSERT_TRUE(WriteFileAtomically(link, "new", 3, 0644));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(cvtest::ReadFileText(real), "new");
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);

    std::string secret = dir.File("Client.xml");
    cvtest::WriteFileText(secret, "old");
    ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
    ASSERT_TRUE(WriteFileAtomically(secret, "pw", 2, 0600));
    EXPECT_EQ(cvtest::FileMode(secret), 0600u);
    std::string fresh = dir.File("Proxy.xml");
    ASSERT_TRUE(WriteFileAtomically(fresh, "x", 1, 0600));
    EXPECT_EQ(cvtest::FileMode(fresh), 0600u);
}

// A writer that may write the file but not create files in its folder rewrites
// the file in place rather than failing (and keeping the value in memory only).
TEST(Folders, WriteFileAtomicallyRewritesInPlaceWithoutRightsOnTheFolder)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    cvtest::TempFolder dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    std::string file = dir.File("Feature.ini");
    cvtest::WriteFileText(file, "a much longer old text");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), 0660), 0);
    // Some test roots (a chroot made in a private folder) keep other users out
    // of every path; the test means nothing there.
    auto reachable = cvtest::RunInChild(
        [&] { return setgid(65534) == 0 && setuid(65534) == 0 && access(file.c_str(), W_OK) == 0; },
        std::chrono::seconds(20));
    if (reachable != cvtest::ChildOutcome::Passed) GTEST_SKIP() << "another user cannot reach " << file << " here";
    auto outcome = cvtest::RunInChild(
        [&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return false;
            return WriteFileAtomically(file, "new", 3, 0644);
        },
        std::chrono::seconds(20));
    EXPECT_EQ(outcome, cvtest::ChildOutcome::Passed);
    EXPECT_EQ(cvtest::ReadFileText(file), "new");
    EXPECT_EQ(cvtest::FileMode(file), 0660u);
}

} // namespace
