#include "P2PTrace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "PrivateInstallRoot.h"
#include "Result.h"
#include "TraceLog.h"

namespace {

// The engine traces at every step, peers' data among the arguments, so the
// hook must stay silent: with the process's log taking every level and
// category, its lines reach neither the log nor the standard streams, and it
// formats nothing (a format whose arguments do not match is harmless). A
// CTraceLog line next to them is written, so the log was listening.
TEST(P2PTraceTest, RecordsNothingAndReadsNoArgument)
{
    cvtest::TempFolder dir;
    cvtest::WriteFileText(dir.File("Log.ini"), "[Default]\nPath=" + dir.Path() + "\nType=1\nMask=1073741823\n");
    ASSERT_EQ(S_OK, g_TraceLog.Start(dir.Path().c_str(), TRACE_TYPE_FILE, 0x3F, TRACE_CAT_ALL, "p2ptrace",
                                     dir.Path().c_str()));

    std::string streams = dir.File("streams");
    fflush(stdout);
    fflush(stderr);
    int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
    int captured = open(streams.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(captured, 0);
    dup2(captured, STDOUT_FILENO);
    dup2(captured, STDERR_FILENO);
    close(captured);

    P2PTrace("%hs@%p: silent-p2p-line %d", "CBridge::Connect", &dir, 7);
    P2PTrace("%hs@%p: %s %d", "CBridge::Connect", nullptr);
    P2PTrace(nullptr);
    g_TraceLog.TraceE(TRACE_CAT_ALL, "the log listens");

    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    ASSERT_EQ(S_OK, g_TraceLog.Stop());

    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        if (e.path().extension() == ".log") log += cvtest::ReadFileText(e.path());
    EXPECT_NE(std::string::npos, log.find("the log listens")) << log;
    EXPECT_EQ(std::string::npos, log.find("silent-p2p-line")) << log;
    EXPECT_EQ(std::string::npos, log.find("CBridge")) << log;
    EXPECT_EQ("", cvtest::ReadFileText(streams));
}

} // namespace
