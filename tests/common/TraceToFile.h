// The process's trace log (g_TraceLog) writing every line to a file in a
// folder of its own while the object lives, for tests that look at what the
// code under test traces.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "PrivateInstallRoot.h"
#include "Result.h"
#include "TraceFiles.h"
#include "TraceLog.h"

class TraceToFile {
public:
    TraceToFile()
    {
        std::ofstream(m_dir.File("Log.ini")) << "[Default]\nType=1\nMask=536870911\nPath=" << m_dir.Path() << "\n";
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
