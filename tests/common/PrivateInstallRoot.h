// Test helpers for code that reads or writes the fixed install folder
// (/usr/local/KestaNetworkSystems/Corvantis) and for scratch files.
//
// A test that touches the install folder starts with
//     CV_RUN_IN_PRIVATE_INSTALL_ROOT();
// Run normally, the test re-runs itself (this one test only) through
// tests/tools/private-install-root.sh, which lays an empty tmpfs over the folder
// in a private mount namespace, and passes when that run passes; the machine's
// real folder is never touched. Without root the test is skipped.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

extern char** environ;

namespace cvtest {

inline const char* kInstallFolder = "/usr/local/KestaNetworkSystems/Corvantis";
inline const char* kPrivateRootEnv = "CV_PRIVATE_INSTALL_ROOT";

// True inside the private run: the marker is set and the folder really is the
// private tmpfs (so a stray marker can never let a test write the real folder).
inline bool InPrivateInstallRoot()
{
    const char* marker = getenv(kPrivateRootEnv);
    if (marker == nullptr || strcmp(marker, "1") != 0) return false;
    struct statfs fs;
    return statfs(kInstallFolder, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC;
}

inline std::string TestToolsFolder()
{
    if (const char* env = getenv("CV_TEST_TOOLS")) return env;
    std::string here = __FILE__; // .../tests/common/PrivateInstallRoot.h
    return here.substr(0, here.rfind("/common/")) + "/tools";
}

// Runs the current test again under private-install-root.sh and reports its
// exit status as this test's result.
inline void RerunInPrivateInstallRoot()
{
    if (getenv(kPrivateRootEnv) != nullptr) {
        ADD_FAILURE() << "private install root requested but " << kInstallFolder << " is not a private tmpfs";
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string script = TestToolsFolder() + "/private-install-root.sh";
    std::string exe = "/proc/self/exe";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        exe = self;
    }
    std::vector<std::string> args = {"/bin/bash", script, exe, filter, "--gtest_brief=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    envs.emplace_back(std::string(kPrivateRootEnv) + "=1");
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
    ASSERT_EQ(rc, 0) << "posix_spawn: " << strerror(rc);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "private run ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed in its private install root (output above)";
}

// A scratch folder removed with its contents at the end of the test.
class TempFolder {
public:
    TempFolder()
    {
        char tmpl[] = "/tmp/cvtest.XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (p) m_path = p;
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFileText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline mode_t FileMode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace cvtest

#define CV_RUN_IN_PRIVATE_INSTALL_ROOT()                  \
    do {                                                  \
        if (!::cvtest::InPrivateInstallRoot()) {          \
            ::cvtest::RerunInPrivateInstallRoot();        \
            return;                                       \
        }                                                 \
    } while (0)
