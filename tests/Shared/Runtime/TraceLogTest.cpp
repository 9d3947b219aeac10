/*
 * Tests for the tracing runtime: most fixture tests write a Log.ini into a scratch folder, start a
 * private CTraceLog with that folder as the -log value, trace a few lines and read the resulting
 * .log files back. FileLines splits a file on its CR LF line prefixes, ParseLine cuts each line
 * into time, pid, tid and the rest, and Traced drops the six start-banner lines so a test compares
 * only what it traced. Filtering by level and category, indentation by call depth, cutting, hex
 * dumps, Log.ini lookup and overrides, rotation, detail holds, console, UDP and reset are covered.
 * CTraceFileSink tests that could hang run in a child with a time limit.
 */
#include "TraceLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "FinishesWithin.h"
#include "IniFile.h"
#include "PrivateInstallRoot.h"
#include "Result.h"
#include "TraceOutput.h"

namespace {

using cvtest::ReadFileText;
using cvtest::WriteFileText;

// Forty-two stars, the width of each banner row; the expected banners compare against it and the
// title rows are checked to the same length.
const char kStars[] = "******************************************";

// One written line, taken apart.
struct Line {
    std::string time, pid, tid, rest; // rest = tag + text
};

bool ParseLine(const std::string& s, Line* out)
{
    // The time matches the asctime layout, such as "Mon Jan  5 09:03:07 2025", and pid and tid
    // need at least five digits because the log pads them with zeros.
    static const std::regex re(R"(^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\|(\d{5,})\|(\d{5,})\|(.*)$)");
    std::smatch m;
    if (!std::regex_match(s, m, re)) return false;
    *out = {m[1], m[2], m[3], m[4]};
    return true;
}

// Lines of a log file: each is preceded by CR LF and the file ends without one.
std::vector<std::string> FileLines(const std::string& path)
{
    // Files are read whole; a file that ends in the middle of a line still yields that partial
    // line as the last entry.
    std::string text = ReadFileText(path);
    std::vector<std::string> lines;
    size_t pos = 0;
    // A file that does not begin with CR LF would have its first two characters dropped, so this
    // is checked before splitting.
    EXPECT_EQ(text.compare(0, 2, "\r\n"), 0) << path;
    while (pos < text.size()) {
        // Searching from pos + 2 skips the current prefix: "\r\nab\r\nc" gives next 4 and "ab",
        // then next is npos, set to 7, and "c".
        size_t next = text.find("\r\n", pos + 2);
        if (next == std::string::npos) next = text.size();
        lines.push_back(text.substr(pos + 2, next - pos - 2));
        pos = next;
    }
    return lines;
}

std::vector<std::string> LogFiles(const std::string& folder)
{
    std::vector<std::string> out;
    // Only entries whose extension is .log count, but folders with such names count too, as the
    // failed-rotation test relies on.
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".log") out.push_back(e.path().string());
    // Names sort as strings, so index 10 comes before index 2; tests that need numeric order parse
    // the index themselves.
    std::sort(out.begin(), out.end());
    return out;
}

// Sends standard output to a file while it lives.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path)
    {
        // Flushing first sends anything already buffered to the old target rather than into the
        // file.
        fflush(stdout);
        // The saved descriptor is what the destructor restores; without it the original standard
        // output would be lost.
        m_saved = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After dup2 the file is descriptor 1 as well, so the descriptor from open can be closed
        // without closing the file.
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutToFile()
    {
        // Captured output still sitting in the stdio buffer must reach the file before descriptor
        // 1 points elsewhere again.
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

// A trace log of its own (not g_TraceLog) writing into a scratch folder, with a
// Log.ini there named by the -log value.
class TraceLogTest : public ::testing::Test {
protected:
    // All four Start arguments before the module are zero, so type, mask and path come from the
    // written Log.ini; the module defaults to a full path whose base name, cvservice, is what
    // GetModuleName reports.
    HRESULT StartWith(const std::string& ini, const char* module = "/opt/bin/cvservice")
    {
        WriteFileText(m_dir.File("Log.ini"), ini);
        return m_log.Start(nullptr, 0, 0, 0, module, m_dir.Path().c_str());
    }
    HRESULT StartFile(DWORD mask)
    {
        // The mask goes through int32_t because Mask is read as a signed decimal: 0x1FFFFFFF is
        // written as 536870911, and a mask with the top bit set would be written negative.
        return StartWith("[Default]\nType=1\nPath=" + m_dir.Path() + "\nMask=" + std::to_string(static_cast<int32_t>(mask)) + "\n");
    }
    // The text of every traced line after the start banner (tag included).
    std::vector<std::string> Traced()
    {
        auto files = LogFiles(m_dir.Path());
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) return {};
        std::vector<std::string> out;
        auto lines = FileLines(files[0]);
        // Index 6 skips the start banner; there is no stop banner to skip because tests call
        // Traced while the log is still running.
        for (size_t i = 6; i < lines.size(); i++) {
            Line l;
            // Each traced line must keep the time, pid and tid prefix; only the tag and text after
            // it are returned.
            EXPECT_TRUE(ParseLine(lines[i], &l)) << lines[i];
            out.push_back(l.rest);
        }
        return out;
    }

    cvtest::TempFolder m_dir;
    CTraceLog m_log;
};

TEST_F(TraceLogTest, FileOutputLineFormatAndBanners)
{
    // 0x1FFFFFFF admits every level used here except the verbose ones, as the filter test shows.
    ASSERT_EQ(StartFile(0x1FFFFFFF), S_OK);
    EXPECT_EQ(m_log.GetType(), TRACE_TYPE_FILE);
    EXPECT_STREQ(m_log.GetModuleName(), "cvservice");
    m_log.TraceI(TRACE_CAT_ALL, "hello %d", 42);
    ASSERT_EQ(m_log.Stop(), S_OK);
    // A second Stop finds nothing running and answers S_FALSE instead of S_OK.
    EXPECT_EQ(m_log.Stop(), S_FALSE);

    auto files = LogFiles(m_dir.Path());
    ASSERT_EQ(files.size(), 1u);
    std::string name = std::filesystem::path(files[0]).filename();
    // With no MaxNumOfLines the name is the module base name, an underscore and the start time,
    // with no index.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(cvservice_\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\.log)"))) << name;
    // The file is created readable by group but writable only by its owner.
    EXPECT_EQ(cvtest::FileMode(files[0]), 0640u);

    auto lines = FileLines(files[0]);
    std::vector<std::string> rest;
    for (const auto& s : lines) {
        Line l;
        ASSERT_TRUE(ParseLine(s, &l)) << s;
        // The expected pid is getpid left-padded with zeros to the width found in the line, so any
        // padding width passes as long as the digits match.
        EXPECT_EQ(l.pid, std::to_string(getpid()).insert(0, l.pid.size() - std::to_string(getpid()).size(), '0'));
        rest.push_back(l.rest);
    }
    char host[1025] = {};
    // The array is zeroed and gethostname gets one byte less, so the name stays terminated even if
    // it is cut.
    gethostname(host, sizeof host - 1);
    // Start banner six rows, the traced line, stop banner five rows: the stop banner has no
    // version row.
    std::vector<std::string> expected = {
        kStars, "            TraceLog Starts               ", host, "", "1.2.0.2350", kStars,
        "I|hello 42",
        kStars, "             TraceLog Stops               ", host, "", kStars,
    };
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(expected[1].size(), 42u);
    EXPECT_EQ(expected[8].size(), 42u);
}

TEST_F(TraceLogTest, FilterNeedsALevelAndACategoryInCommon)
{
    // Each case sets the mask from Log.ini, calls one trace method with the given flags, and says
    // whether one line should follow the banner.
    struct Case {
        DWORD mask;
        int fn; // 0 T, 1 D, 2 I, 3 W, 4 E, 5 F, 6 enter, 7 line, 8 plain Trace
        DWORD flags;
        bool written;
    } cases[] = {
        {0x1FFFFFFF, 0, 0x100, false},              // verbose level not in the mask
        {0x1FFFFFFF, 6, TRACE_FLOW_VERBOSE, false},
        {0x1FFFFFFF, 2, 0x100, true},
        {0x1FFFFFFF, 6, TRACE_FLOW, true},
        {TRACE_DEBUG | TRACE_CAT_SSL, 2, 0x40, false}, // level missing
        {TRACE_DEBUG | TRACE_CAT_SSL, 1, 0x40, true},
        {TRACE_DEBUG | TRACE_CAT_SSL, 1, 0x80, false}, // no category in common
        {TRACE_DEBUG | TRACE_CAT_SSL, 8, 0, true},     // plain Trace: debug and any category
        {TRACE_INFO | TRACE_CAT_ALL, 8, 0, false},
        {TRACE_FATAL | 0x1, 5, 0x1, true},
        {TRACE_ERROR | 0x1, 4, 0x1, true},
        {TRACE_WARNING | 0x1, 3, 0x1, true},
        {TRACE_WARNING | 0x1, 4, 0x1, false},
        {TRACE_VERBOSE | 0x2, 0, 0x2, true},
        {TRACE_LEVEL_MASK, 7, TRACE_DEBUG, false},     // flags without a category
        {0, 2, TRACE_CAT_ALL, false},
    };
    // Every case gets a fresh folder and log, so its file holds only the six banner lines plus at
    // most the one line under test.
    for (const auto& c : cases) {
        cvtest::TempFolder dir;
        CTraceLog log;
        WriteFileText(dir.File("Log.ini"), "[Default]\nType=1\nPath=" + dir.Path() + "\nMask=" +
                                               std::to_string(static_cast<int32_t>(c.mask)) + "\n");
        ASSERT_EQ(log.Start(nullptr, 0, 0, 0, "x", dir.Path().c_str()), S_OK);
        switch (c.fn) {
        case 0: log.TraceT(c.flags, "m"); break;
        case 1: log.TraceD(c.flags, "m"); break;
        case 2: log.TraceI(c.flags, "m"); break;
        case 3: log.TraceW(c.flags, "m"); break;
        case 4: log.TraceE(c.flags, "m"); break;
        case 5: log.TraceF(c.flags, "m"); break;
        case 6: log.TraceEnter(c.flags, "m"); break;
        case 7: log.TraceLine(c.flags, "m"); break;
        case 8: log.Trace("m"); break;
        }
        auto files = LogFiles(dir.Path());
        ASSERT_EQ(files.size(), 1u);
        // Seven lines means the line passed the filter; the file is read before any stop banner is
        // written.
        EXPECT_EQ(FileLines(files[0]).size(), c.written ? 7u : 6u) << std::hex << "mask " << c.mask << " fn " << c.fn;
    }
}

TEST_F(TraceLogTest, TagsAndIndentationFollowTheCallDepth)
{
    // 0x3FFFFFFF adds the verbose level, so TraceT's line is also written.
    ASSERT_EQ(StartFile(0x3FFFFFFF), S_OK);
    // Entry and exit lines carry a blank tag; the entry is written at the current depth and the
    // depth then grows by one, two spaces per level.
    m_log.TraceEnter(TRACE_FLOW, "+[%s]", "Outer");
    m_log.TraceD(0x1, "inside");
    m_log.TraceEnter(TRACE_FLOW, "+[%s]", "Inner");
    m_log.TraceW(0x1, "deeper");
    // The leave lowers the depth before writing, so "-[Inner]" lines up with "+[Inner]".
    m_log.TraceLeave(TRACE_FLOW, "-[%s](hr=0x%x)", "Inner", 0x80000008u);
    m_log.TraceLeave(TRACE_FLOW, "-[%s]", "Outer");
    // Plain Trace writes with the T tag, the same as TraceT.
    m_log.Trace("plain");
    m_log.TraceT(0x1, "t");
    m_log.TraceE(0x1, "e");
    m_log.TraceF(0x1, "f");
    m_log.TraceI(0x1, "i");
    std::vector<std::string> expected = {
        " |+[Outer]", "D|  inside", " |  +[Inner]", "W|    deeper", " |  -[Inner](hr=0x80000008)",
        " |-[Outer]", "T|plain", "T|t", "E|e", "F|f", "I|i",
    };
    EXPECT_EQ(Traced(), expected);
}

TEST_F(TraceLogTest, FilteredEntryAndExitLeaveTheDepth)
{
    ASSERT_EQ(StartFile(0x1FFFFFFF), S_OK);
    // Entry and exit at a filtered level neither write nor move the depth, so "flat" stays
    // unindented.
    m_log.TraceEnter(TRACE_FLOW_VERBOSE, "+[hidden]");
    m_log.TraceI(0x1, "flat");
    m_log.TraceLeave(TRACE_FLOW_VERBOSE, "-[hidden]");
    // This leave is one more than the entries, so the depth goes below zero; negative depths
    // indent nothing.
    m_log.TraceLeave(TRACE_FLOW, "-[unbalanced]"); // depth -1: no indentation
    m_log.TraceI(0x1, "still flat");
    std::vector<std::string> expected = {"I|flat", " |-[unbalanced]", "I|still flat"};
    EXPECT_EQ(Traced(), expected);
}

TEST_F(TraceLogTest, IndentationStopsAtFiftyLevels)
{
    ASSERT_EQ(StartFile(0x1FFFFFFF), S_OK);
    // Sixty entries without exits: entry k is written at depth k, indented 2 * k spaces, until the
    // indentation stops growing.
    for (int i = 0; i < 60; i++) m_log.TraceEnter(TRACE_FLOW, "+%d", i);
    auto lines = Traced();
    ASSERT_EQ(lines.size(), 60u);
    // Entry 49 has 98 spaces; from entry 50 on the indentation stays at 100 spaces, fifty levels.
    EXPECT_EQ(lines[49], " |" + std::string(98, ' ') + "+49");
    EXPECT_EQ(lines[50], " |" + std::string(100, ' ') + "+50");
    EXPECT_EQ(lines[59], " |" + std::string(100, ' ') + "+59");
}

TEST_F(TraceLogTest, MessagesAreVerbatimAndCut)
{
    ASSERT_EQ(StartFile(0x1FFFFFFF), S_OK);
    // The text comes in as an argument, so its percent signs are written as they are and never
    // read as format directives.
    m_log.TraceI(0x1, "%s", "100%d %s %n");
    std::string big(10000, 'b');
    // Ten thousand characters cannot fit one line; the line is cut at a fixed total length.
    m_log.TraceI(0x1, "%s", big.c_str());
    // TraceAt writes two lines: the file, function and line number followed by a space, then the
    // formatted text.
    m_log.TraceAt(TRACE_FLOW, "File.cpp", "Func", 12, "at %s", "here");
    auto files = LogFiles(m_dir.Path());
    ASSERT_EQ(files.size(), 1u);
    auto lines = FileLines(files[0]);
    // Six banner lines, the short message, the cut message and the two TraceAt lines.
    ASSERT_EQ(lines.size(), 10u);
    Line l;
    ASSERT_TRUE(ParseLine(lines[6], &l));
    EXPECT_EQ(l.rest, "I|100%d %s %n");
    EXPECT_EQ(lines[7].size() + 2, 8191u) << "the whole line, CR LF included, is cut to 8191 characters";
    ASSERT_TRUE(ParseLine(lines[8], &l));
    EXPECT_EQ(l.rest, " |[File.cpp:Func:12] ");
    ASSERT_TRUE(ParseLine(lines[9], &l));
    EXPECT_EQ(l.rest, " |at here");
}

TEST_F(TraceLogTest, HexDump)
{
    ASSERT_EQ(StartFile(0x3FFFFFFF), S_OK);
    BYTE data[20];
    // Bytes 0x41 upward, then the first three replaced, so the text column shows an unprintable
    // byte, DEL and a space.
    for (int i = 0; i < 20; i++) data[i] = static_cast<BYTE>(0x41 + i);
    data[0] = 0x00;
    data[1] = 0x7F;
    data[2] = 0x20;
    // The entry makes the dump lines indented by two spaces, showing dumps follow the call depth.
    m_log.TraceEnter(TRACE_FLOW, "+[d]");
    // A dump writes a byte count line and then rows of sixteen bytes in hex with a text column
    // where unprintable bytes become dots.
    m_log.TraceDump(TRACE_FLOW_VERBOSE, data, sizeof data);
    m_log.TraceDump(TRACE_FLOW_VERBOSE, data, 0);
    // A null pointer with a nonzero length writes the header as zero bytes and no rows.
    m_log.TraceDump(TRACE_FLOW_VERBOSE, nullptr, 5);
    // 0x10000001 passes the 0x3FFFFFFF mask and adds the header and one row: with the entry, 3 + 1
    // + 1 + 2 gives 8 lines.
    m_log.TraceDump(0x10000001, data, 4);
    m_log.TraceDump(0x40000001, data, 4); // a level outside the mask: no line at all
    auto lines = Traced();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], " |  20 Bytes");
    EXPECT_EQ(lines[2], " |  00 7F 20 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  .. DEFGHIJKLMNOP");
    // A short last row pads its missing hex columns with spaces so the text column starts where
    // the full rows' does.
    EXPECT_EQ(lines[3], " |  51 52 53 54                                      QRST");
    EXPECT_EQ(lines[2].find(".. DEF"), lines[3].find("QRST")) << "the text column lines up";
    EXPECT_EQ(lines[4], " |  0 Bytes");
    EXPECT_EQ(lines[5], " |  0 Bytes") << "no data: nothing dumped";
    EXPECT_EQ(lines[6], " |  4 Bytes");
}

TEST_F(TraceLogTest, TypeNoneWritesNothing)
{
    // Type 0 means no output: Start answers E_FAIL and the log is not enabled.
    EXPECT_EQ(StartWith("[Default]\nType=0\nMask=536870911\nPath=" + m_dir.Path() + "\n"), E_FAIL);
    m_log.TraceI(0x1, "x");
    EXPECT_FALSE(m_log.IsEnabled());
    // The object still counts as started after that failure, so another Start answers S_FALSE and
    // changes nothing.
    EXPECT_EQ(m_log.Start(nullptr, 1, 0x1F, 0xFFFFFF, "x", ""), S_FALSE) << "still started";
    // Stop on a log that never had an output answers E_FAIL, not S_OK.
    EXPECT_EQ(m_log.Stop(), E_FAIL);
    EXPECT_TRUE(LogFiles(m_dir.Path()).empty());

    CTraceLog other;
    WriteFileText(m_dir.File("Log.ini"), "[Default]\nType=3\n");
    // A Type outside the known values fails the start the same way and creates no file.
    EXPECT_EQ(other.Start(nullptr, 0, 0, 0, "x", m_dir.Path().c_str()), E_FAIL) << "unknown Type";
    EXPECT_TRUE(LogFiles(m_dir.Path()).empty());
}

TEST_F(TraceLogTest, ArgumentsApplyWithoutLogIni)
{
    // No Log.ini at the -log place: the install folder's is tried (absent here
    // or in a test machine's real folder it holds no such section) and the
    // arguments stand.
    ASSERT_EQ(m_log.Start(m_dir.Path().c_str(), TRACE_TYPE_FILE, 0x08, 0x40, "/bin/unit-test-module",
                          (m_dir.Path() + "/nothing").c_str()),
              S_OK);
    // The path argument is kept as the output folder since no Log.ini overrides it.
    EXPECT_STREQ(m_log.GetPath(), m_dir.Path().c_str());
    m_log.TraceI(0x40, "one");
    m_log.TraceD(0x40, "filtered");
    EXPECT_EQ(Traced(), (std::vector<std::string>{"I|one"}));
}

TEST_F(TraceLogTest, ModuleSectionOverridesDefault)
{
    // Type 2 writes banners to standard output, so they are captured into a file to keep the
    // test's output clean.
    StdoutToFile quiet(m_dir.File("stdout.txt")); // the console banners
    // The [cvservice] section overrides Type only; keys it lacks, and its empty Mask, keep the
    // [Default] values.
    ASSERT_EQ(StartWith("[Default]\nType=1\nMask=1\nMaxNumOfLines=9\nPath=/nowhere\n[cvservice]\nType=2\nMask=\n",
                        "cvservice"),
              S_OK);
    EXPECT_EQ(m_log.GetType(), TRACE_TYPE_CONSOLE);
    EXPECT_EQ(m_log.GetMask(), 1u) << "an empty key leaves the value";
    EXPECT_EQ(m_log.GetMaxNumOfLines(), 9u);
    // Path comes from [Default] even though the console output does not use it.
    EXPECT_STREQ(m_log.GetPath(), "/nowhere");

    CTraceLog other;
    // An empty Type leaves the type argument 2 in place, and Mask=-1 becomes all bits set.
    WriteFileText(m_dir.File("Log.ini"), "[Default]\nMask=-1\nType=\n");
    ASSERT_EQ(other.Start(nullptr, 2, 0, 0, "cvclientcmd", m_dir.Path().c_str()), S_OK);
    EXPECT_EQ(other.GetMask(), 0xFFFFFFFFu) << "Mask reads as a signed decimal";
    EXPECT_EQ(other.GetType(), TRACE_TYPE_CONSOLE);
}

TEST_F(TraceLogTest, LocatesLogIni)
{
    std::string install = "/usr/local/KestaNetworkSystems/Corvantis/Log.ini";
    // named.ini is a file; named.INI is a folder holding a Log.ini, so the suffix alone does not
    // make a name a file.
    std::string named = m_dir.File("named.ini");
    std::string upper = m_dir.File("named.INI");
    WriteFileText(named, "");
    WriteFileText(m_dir.File("Log.ini"), "");
    std::filesystem::create_directory(upper);
    WriteFileText(upper + "/Log.ini", "");
    std::filesystem::create_directory(m_dir.File(".ini"));
    struct Case {
        std::string logValue, file;
    } cases[] = {
        {named, named},
        {m_dir.Path(), m_dir.File("Log.ini")},
        {upper, upper + "/Log.ini"},
        {m_dir.File("missing.ini"), install},
        {m_dir.File("missing"), install},
        {".ini", install}, // the four characters alone: a folder "./.ini" without Log.ini here
        {"", install},
    };
    for (const auto& c : cases) {
        CTraceLog log;
        // The Start result is ignored: only the chosen configuration file is checked.
        log.Start(nullptr, 0, 0, 0, "m", c.logValue.c_str());
        EXPECT_EQ(log.ConfigFile(), c.file) << c.logValue;
    }
}

TEST_F(TraceLogTest, RotationByLineCount)
{
    // 6 banner lines and one traced line with 2 lines a file: 2, 3 and 2 lines.
    ASSERT_EQ(StartWith("[Default]\nType=1\nMask=536870911\nMaxNumOfLines=2\nPath=" + m_dir.Path() + "\n"), S_OK);
    // With two lines a file, the banner's six lines and this one land as 2, 3 and 2 lines in files
    // _0, _1 and _2.
    m_log.TraceI(0x1, "seventh");
    auto files = LogFiles(m_dir.Path());
    ASSERT_EQ(files.size(), 3u);
    std::vector<size_t> counts;
    for (const auto& f : files) counts.push_back(FileLines(f).size());
    EXPECT_EQ(counts, (std::vector<size_t>{2, 3, 2}));
    EXPECT_NE(files[0].find("_0.log"), std::string::npos);
    EXPECT_NE(files[2].find("_2.log"), std::string::npos);
    // The last traced line lands in the newest file, _2.
    EXPECT_NE(FileLines(files[2]).back().find("I|seventh"), std::string::npos);
}

// A rotating log keeps its newest files: each rotation past the bound
// removes the oldest, so its disk use has a bound.
TEST_F(TraceLogTest, RotationKeepsABoundedNumberOfFiles)
{
    ASSERT_EQ(StartWith("[Default]\nType=1\nMask=536870911\nMaxNumOfLines=2\nPath=" + m_dir.Path() + "\n"), S_OK);
    // 6 banner lines, then 3 lines a file from the second file on.
    for (int i = 0; i < 60; i++) m_log.TraceI(0x1, "line %d", i);
    auto files = LogFiles(m_dir.Path());
    // Rotation deleted older files, leaving exactly TRACE_MAX_ROTATED_FILES .log files.
    ASSERT_EQ(files.size(), static_cast<size_t>(TRACE_MAX_ROTATED_FILES));
    std::vector<int> indices;
    // The index after the last underscore is parsed to a number and sorted, because string order
    // would put _10 before _2.
    for (const auto& f : files) indices.push_back(std::stoi(f.substr(f.rfind('_') + 1)));
    std::sort(indices.begin(), indices.end());
    // 66 lines: file 0 holds 2, files 1 to 21 three each, the last one.
    EXPECT_EQ(indices.front(), 22 - TRACE_MAX_ROTATED_FILES + 1);
    EXPECT_EQ(indices.back(), 22);
    // The name of file 22 is rebuilt from the shared base, since in name order it is not the last
    // entry.
    std::string newest = std::string(files[0].substr(0, files[0].rfind('_'))) + "_22.log";
    EXPECT_NE(FileLines(newest).back().find("I|line 59"), std::string::npos);
}

// Work on a bulk message holds back the lines below warning level on its own
// thread, and counts them for its summary line.
TEST_F(TraceLogTest, DetailHoldKeepsBackLinesBelowWarningOnItsThread)
{
    ASSERT_EQ(StartFile(0x3FFFFFFF), S_OK);
    {
        // The hold lasts for this block and counts the lines it keeps back on this thread.
        CTraceDetailHold hold;
        m_log.TraceEnter(TRACE_FLOW, "+[%s]", "Inner");
        m_log.Trace("plain");
        m_log.TraceD(0x1, "debug");
        m_log.TraceI(0x1, "info");
        m_log.TraceT(0x1, "verbose");
        m_log.TraceLine(TRACE_FLOW, "line");
        // A dump of two bytes counts as two held lines, the header and one row, which brings the
        // total to 11.
        m_log.TraceDump(TRACE_FLOW, "ab", 2);
        // Warning and error lines pass through the hold and are written.
        m_log.TraceW(0x1, "warning");
        m_log.TraceE(0x1, "error");
        {
            CTraceDetailHold nested;
            m_log.TraceD(0x1, "nested");
            // The inner hold counts only its own line, while the outer hold counts it as well.
            EXPECT_EQ(nested.Held(), 1u);
        }
        {
            // A hold built with false holds nothing itself, but the outer hold is still active, so
            // this line is kept back and counted by the outer one.
            CTraceDetailHold none(false); // a short list: nothing more held
            m_log.TraceD(0x1, "still held by the outer scope");
        }
        // A line traced on another thread is not affected by this thread's hold and is written.
        std::thread other([&] { m_log.TraceD(0x1, "another thread"); });
        other.join();
        m_log.TraceLeave(TRACE_FLOW, "-[%s]", "Inner");
        EXPECT_EQ(hold.Held(), 11u);
    }
    {
        // With no enclosing hold, a hold built with false lets the line through and counts
        // nothing.
        CTraceDetailHold none(false);
        m_log.TraceD(0x1, "after");
        EXPECT_EQ(none.Held(), 0u);
    }
    // This entry is written unindented, with the held entry and exit inside the block leaving no
    // trace in the file.
    m_log.TraceEnter(TRACE_FLOW, "+[%s]", "Outer");
    EXPECT_EQ(Traced(), (std::vector<std::string>{"W|warning", "E|error", "D|another thread", "D|after", " |+[Outer]"}));
}

TEST(TraceFileSink, FailedRotationKeepsWritingToTheCurrentFile)
{
    cvtest::TempFolder dir;
    CTraceFileSink sink;
    // The sink opens file _0 with a limit of two lines a file.
    ASSERT_TRUE(sink.Open("probe", dir.Path().c_str(), 2));
    // Folders under every name the rotation tries: rotation fails and stops.
    for (int i = 1; i <= 8; i++) std::filesystem::create_directory(std::string(sink.BaseName()) + "_" + std::to_string(i) + ".log");
    // Each Write passes one line together with its CR LF prefix, six bytes.
    for (int i = 0; i < 4; i++) sink.Write("\r\nline", 6);
    EXPECT_EQ(sink.FileIndex(), 0);
    // After the failed rotation the limit drops to zero, so the sink stops trying and writes on to
    // file _0.
    EXPECT_EQ(sink.MaxNumOfLines(), 0u);
    sink.Close();
    EXPECT_FALSE(sink.IsOpen());
    auto files = LogFiles(dir.Path());
    // LogFiles counts the eight folders with .log names plus the one real file.
    ASSERT_EQ(files.size(), 9u); // the blocking folders and the file
    EXPECT_EQ(FileLines(std::string(sink.BaseName()) + "_0.log").size(), 4u);
}

// The log file names are easy to foresee. A FIFO planted under the next name
// (with or without a reader) is skipped at once for the name after it, so the
// tracing thread never waits inside open under the trace lock, and the files
// keep their size limit.
TEST(TraceFileSink, FifoAtTheNextNameIsSkipped)
{
    cvtest::TempFolder dir;
    // The child and its limit turn a hang inside open or write into a failure instead of a stuck
    // test run.
    auto outcome = cvtest::RunInChild(
        [&] {
            // Standard error is a full pipe nobody reads: the one line about
            // the skipped name must not wait for it either.
            int pipeFds[2];
            if (pipe(pipeFds) != 0) return false;
            // The write end is made non-blocking only to fill the pipe: writing stops once the
            // pipe is full.
            fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
            char fill[4096] = {};
            while (write(pipeFds[1], fill, sizeof fill) > 0) {
            }
            // Back to blocking mode, any further write to standard error would block for good, so
            // the sink's message about the skipped name must not block.
            fcntl(pipeFds[1], F_SETFL, 0);
            dup2(pipeFds[1], STDERR_FILENO);
            CTraceFileSink sink;
            if (!sink.Open("probe", dir.Path().c_str(), 2)) return false;
            std::string base = sink.BaseName();
            // The FIFO takes the name of file _1, the next file rotation will open.
            if (mkfifo((base + "_1.log").c_str(), 0600) != 0) return false;
            for (int i = 0; i < 4; i++) sink.Write("\r\nline", 6);
            // File index 2 shows the FIFO name was skipped, and a limit still of 2 shows rotation
            // goes on.
            return sink.FileIndex() == 2 && sink.MaxNumOfLines() == 2;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(outcome, cvtest::ChildOutcome::Passed);
}

// A FIFO, or a second link to another file, under the first file's name: the
// log is skipped (one line on standard error), the start does not hang and the
// other file is not emptied.
TEST(TraceFileSink, ForeignFileAtTheFirstNameIsSkipped)
{
    cvtest::TempFolder dir;
    std::string other = dir.File("precious");
    cvtest::WriteFileText(other, "keep me");
    auto outcome = cvtest::RunInChild(
        [&] {
            // The name holds the time to the second: plant under the names of
            // this second and of the next few.
            time_t now = time(nullptr);
            for (int i = 0; i < 5; i++) {
                time_t t = now + i;
                struct tm tmv;
                char when[64];
                localtime_r(&t, &tmv);
                asctime_r(&tmv, when);
                // asctime_r ends its text with a newline, which is removed before it becomes part
                // of the name.
                when[strcspn(when, "\n")] = 0;
                std::string fifo = dir.File(std::string("fifo_") + when + ".log");
                std::string hard = dir.File(std::string("hard_") + when + ".log");
                // One module gets a FIFO and the other a hard link to the precious file, under
                // each of the five times.
                if (mkfifo(fifo.c_str(), 0600) != 0 || link(other.c_str(), hard.c_str()) != 0) return false;
            }
            CTraceFileSink a, b;
            // Both opens must fail without blocking.
            return !a.Open("fifo", dir.Path().c_str(), 0) && !b.Open("hard", dir.Path().c_str(), 0);
        },
        std::chrono::seconds(20));
    EXPECT_EQ(outcome, cvtest::ChildOutcome::Passed);
    // Opening the log must not have truncated the precious file through its second link.
    EXPECT_EQ(ReadFileText(other), "keep me");
}

TEST(TraceFileSink, CannotCreateFile)
{
    CTraceFileSink sink;
    // The folder does not exist, so the file cannot be created and Open fails.
    EXPECT_FALSE(sink.Open("m", "/nonexistent/folder", 0));
    // Writing after a failed open writes nowhere and does not fail.
    sink.Write("\r\nx", 3); // dropped silently
    EXPECT_FALSE(sink.IsOpen());
}

TEST_F(TraceLogTest, ConsoleOutput)
{
    std::string out = m_dir.File("stdout.txt");
    HRESULT hr;
    {
        // Capture ends with this block, so standard output is restored and flushed before the file
        // is read.
        StdoutToFile capture(out);
        hr = StartWith("[Default]\nType=2\nMask=536870911\n");
        m_log.TraceI(0x1, "%s", "100%d");
        m_log.Stop();
    }
    ASSERT_EQ(hr, S_OK);

    std::string text = ReadFileText(out);
    // Each line: "\n" prefix, the line, "\n": an empty line between lines.
    ASSERT_EQ(text.compare(0, 1, "\n"), 0);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        ASSERT_EQ(text[pos], '\n');
        size_t end = text.find('\n', pos + 1);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    // Six start rows, the traced line and five stop rows.
    ASSERT_EQ(lines.size(), 12u);
    Line l;
    ASSERT_TRUE(ParseLine(lines[6], &l)) << lines[6];
    EXPECT_EQ(l.rest, "I|100%d");
}

TEST_F(TraceLogTest, ConcurrentLinesStayWhole)
{
    ASSERT_EQ(StartFile(0x1FFFFFFF), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; i++) {
                m_log.TraceEnter(TRACE_FLOW, "+[%d:%d]", t, i);
                m_log.TraceLeave(TRACE_FLOW, "-[%d:%d]", t, i);
            }
        });
    for (auto& th : threads) th.join();
    m_log.TraceI(0x1, "after");
    auto lines = Traced();
    // 4 * 200 * 2 = 1600 lines plus the final one; any torn or merged line would change the count
    // or fail the pattern.
    ASSERT_EQ(lines.size(), 1601u);
    std::regex re(R"( \| *[+-]\[\d:\d+\])");
    // The pattern takes any indentation, since the depth seen by each line depends on how the
    // threads interleave.
    for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_TRUE(std::regex_match(lines[i], re)) << lines[i];
    EXPECT_EQ(lines.back(), "I|after") << "entries and exits balance out";
}

TEST_F(TraceLogTest, UdpOutputSendsEachLineAsADatagram)
{
    // Creating a network namespace with unshare needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // The whole exchange runs on a thread moved into a network namespace of its
    // own, so UDP port 32766 there belongs to this test alone.
    std::vector<std::string> got;
    std::thread worker([&] {
        // Only this thread moves into the new namespace, whose loopback starts down and must be
        // brought up.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr = {};
        strcpy(ifr.ifr_name, "lo");
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
        ifr.ifr_flags |= IFF_UP;
        ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
        close(s);

        int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(TRACE_UDP_PORT);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The receiver binds to TRACE_UDP_PORT on loopback, where the log sends its lines.
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
        timeval tv = {2, 0};
        // The two-second timeout makes recv fail once no more datagrams arrive, which ends the
        // loop early.
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        // Type 4 sends each line as a UDP datagram to the address in Path.
        ASSERT_EQ(StartWith("[Default]\nType=4\nPath=127.0.0.1\nMask=536870911\n"), S_OK);
        m_log.TraceI(0x1, "%s", "over %d udp");
        m_log.Stop();
        char buf[9000];
        // Twelve datagrams are expected, the same twelve lines the console test sees.
        for (int i = 0; i < 12; i++) {
            ssize_t n = recv(rx, buf, sizeof buf, 0);
            if (n < 0) break;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        close(rx);
    });
    worker.join();
    ASSERT_EQ(got.size(), 12u);
    Line l;
    // A datagram carries just the line, with no CR LF prefix, so it parses directly.
    ASSERT_TRUE(ParseLine(got[0], &l)) << "no prefix, no line end: " << got[0];
    EXPECT_EQ(l.rest, kStars);
    ASSERT_TRUE(ParseLine(got[6], &l));
    EXPECT_EQ(l.rest, "I|over %d udp");
}

TEST_F(TraceLogTest, UdpOutputWithoutAnAddressDropsLines)
{
    // The default Path (the install folder) is no address: nothing is sent, nothing fails.
    ASSERT_EQ(StartWith("[Default]\nType=4\nMask=536870911\n"), S_OK);
    m_log.TraceI(0x1, "lost");
    EXPECT_EQ(m_log.Stop(), S_OK);
}

// Log.ini reset in the install folder.
TEST(TraceLogReset, RewritesLogIniAndRestarts)
{
    // The test runs against a private install folder, so its Log.ini and log files stay separate
    // from any real install.
    CV_RUN_IN_PRIVATE_INSTALL_ROOT();
    const std::string folder = cvtest::kInstallFolder;
    const std::string ini = folder + "/Log.ini";
    CTraceLog log;
    // With no Log.ini there and all arguments zero, the start fails and no file is written.
    ASSERT_EQ(log.Start(nullptr, 0, 0, 0, "/usr/bin/cvservice", ""), E_FAIL) << "no Log.ini: nothing written";

    // Counting the entries under /proc/self/fd gives the number of open descriptors.
    auto openFds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    // A reset with TRUE rewrites [Default] with the install folder as Path, file type and the same
    // mask as 0x1FFFFFFF, then restarts the log.
    ASSERT_EQ(log.ResetConfig(TRUE), S_OK);
    EXPECT_EQ(CIniFile::GetValue("Path", "Default", ini), folder);
    EXPECT_EQ(CIniFile::GetValue("Type", "Default", ini), "1");
    EXPECT_EQ(CIniFile::GetValue("Mask", "Default", ini), "536870911");
    EXPECT_EQ(log.GetType(), TRACE_TYPE_FILE);
    EXPECT_STREQ(log.GetModuleName(), "");
    auto fds = openFds();
    ASSERT_EQ(log.ResetConfig(TRUE), S_OK);
    // A second reset must close the old log file before opening a new one; otherwise the count of
    // open descriptors would grow.
    EXPECT_EQ(openFds(), fds) << "the old log file is closed on restart";
    log.TraceI(0x1, "written");

    // A reset with FALSE writes Type 0, so the restart fails with E_FAIL and the log is disabled.
    ASSERT_EQ(log.ResetConfig(FALSE), E_FAIL) << "Type 0 after the reset";
    EXPECT_EQ(CIniFile::GetValue("Type", "Default", ini), "0");
    EXPECT_FALSE(log.IsEnabled());
    auto files = LogFiles(folder);
    ASSERT_FALSE(files.empty());
    // The file last in name order must hold the stop banner, written when the reset stopped the
    // running log.
    std::string last = ReadFileText(files.back());
    EXPECT_NE(last.find("TraceLog Stops"), std::string::npos);
}

} // namespace

