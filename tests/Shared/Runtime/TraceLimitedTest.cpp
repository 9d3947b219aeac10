// TRACE_LIMITED, the trace line of a call site that the outside can repeat at
// will: a burst of lines at once, then one a second, the next one written
// telling how many were held back. A line the mask filters out costs only the
// filter's test (it may sit on a packet road) and takes nothing from the
// allowance.
#include "TraceLog.h"

#include <gtest/gtest.h>

#include <string>

#include "PrivateInstallRoot.h"
#include "Result.h"
#include "TraceFiles.h"

namespace {

void LimitedLine(int n)
{
    TRACE_LIMITED(TraceD, TRACE_CAT_ALL, "limited line %d", n);
}

} // namespace

TEST(TraceLimited, FilteredLinesTakeNothingFromTheAllowance)
{
    cvtest::TempFolder dir;
    const std::string noIni = dir.Path() + "/nothing";
    // Warnings only: the debug lines are filtered out.
    ASSERT_EQ(S_OK, g_TraceLog.Start(dir.Path().c_str(), TRACE_TYPE_FILE, 0x04, 0xFFFFFF, "limited", noIni.c_str()));
    for (int n = 0; n < 50; n++) LimitedLine(n);
    g_TraceLog.Stop();
    // Debug on: the first line is written, nothing counted as held back; a
    // flood then gets its burst and no more.
    ASSERT_EQ(S_OK, g_TraceLog.Start(dir.Path().c_str(), TRACE_TYPE_FILE, 0x14, 0xFFFFFF, "limited", noIni.c_str()));
    for (int n = 100; n < 200; n++) LimitedLine(n);
    g_TraceLog.Stop();
    std::string text = cvtest::TraceFolderText(dir.Path());
    EXPECT_EQ(0u, cvtest::CountOf(text, "limited line 4")) << "the filtered ones";
    EXPECT_EQ(1u, cvtest::CountOf(text, "limited line 100 (0 such lines held back)"));
    size_t written = cvtest::CountOf(text, "limited line 1");
    EXPECT_GE(written, 10u);
    EXPECT_LT(written, 100u);
}
