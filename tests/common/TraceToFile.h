// The process's trace log (g_TraceLog) writing every line to a file in a
// folder of its own while the object lives, for tests that look at what the
// code under test traces; or, with a mask of its own, only the lines it lets
// through (TRACE_WARNINGS_AND_ABOVE: what an administrator keeps).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "PrivateInstallRoot.h"
#include "Result.h"
#include "TraceFiles.h"
#include "TraceLog.h"

// Fatal, error and warning lines of every category.
constexpr DWORD TRACE_WARNINGS_AND_ABOVE = TRACE_FATAL | TRACE_ERROR | TRACE_WARNING | TRACE_CAT_ALL;

class TraceToFile {
public:
    explicit TraceToFile(DWORD mask = 0x1FFFFFFF)
    {
        std::ofstream(m_dir.File("Log.ini")) << "[Default]\nType=1\nMask=" << mask << "\nPath=" << m_dir.Path()
                                             << "\n";
        EXPECT_EQ(S_OK, g_TraceLog.Start(nullptr, 0, 0, 0, "cvtest", m_dir.File("Log.ini").c_str()));
    }
    ~TraceToFile() { g_TraceLog.Stop(); }
    TraceToFile(const TraceToFile&) = delete;
    TraceToFile& operator=(const TraceToFile&) = delete;

    // What was written so far.
    std::string Text() const { return cvtest::TraceFolderText(m_dir.Path()); }

private:
    cvtest::TempFolder m_dir;
};
