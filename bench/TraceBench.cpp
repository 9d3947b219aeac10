// Cost of a trace call: one that the mask filters out (the common case on the
// packet path) beside one that is formatted and written to a log file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "TraceLog.h"

namespace {

// A trace log of its own writing into a scratch folder, removed afterwards.
class ScratchLog {
public:
    explicit ScratchLog(const char* mask)
    {
        char tmpl[] = "/tmp/cvtracebench.XXXXXX";
        m_dir = mkdtemp(tmpl);
        std::ofstream(m_dir + "/Log.ini") << "[Default]\nType=1\nPath=" << m_dir << "\nMask=" << mask << "\n";
        m_log.Start(nullptr, 0, 0, 0, "bench", m_dir.c_str());
    }
    ~ScratchLog()
    {
        m_log.Stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    CTraceLog& Log() { return m_log; }

private:
    std::string m_dir;
    CTraceLog m_log;
};

void BM_TraceFilteredByLevel(benchmark::State& state)
{
    ScratchLog s("536870911"); // 0x1FFFFFFF: verbose lines are filtered
    for (auto _ : state) s.Log().TraceT(TRACE_CAT_SOCKET, "packet %d bytes from %s", 1400, "10.0.0.1");
}
BENCHMARK(BM_TraceFilteredByLevel);

void BM_TraceEnterLeaveFiltered(benchmark::State& state)
{
    ScratchLog s("268435520"); // debug, SSL category only: flow-verbose filtered
    for (auto _ : state) {
        s.Log().TraceEnter(TRACE_FLOW_VERBOSE, "+[%s]", "CTunnel::Send");
        s.Log().TraceLeave(TRACE_FLOW_VERBOSE, "-[%s](hr=0x%x)", "CTunnel::Send", 0u);
    }
}
BENCHMARK(BM_TraceEnterLeaveFiltered);

void BM_TraceNotStarted(benchmark::State& state)
{
    CTraceLog log;
    for (auto _ : state) log.TraceD(TRACE_CAT_ALL, "packet %d", 1);
}
BENCHMARK(BM_TraceNotStarted);

void BM_TraceWrittenToFile(benchmark::State& state)
{
    ScratchLog s("536870911");
    for (auto _ : state) s.Log().TraceI(TRACE_CAT_SOCKET, "packet %d bytes from %s", 1400, "10.0.0.1");
}
BENCHMARK(BM_TraceWrittenToFile);

void BM_TraceDump64ToFile(benchmark::State& state)
{
    ScratchLog s("1073741823"); // 0x3FFFFFFF: verbose too
    unsigned char data[64] = {};
    for (auto _ : state) s.Log().TraceDump(TRACE_FLOW_VERBOSE, data, sizeof data);
}
BENCHMARK(BM_TraceDump64ToFile);

} // namespace
