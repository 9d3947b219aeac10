// Provisional trace log: filtering, indentation and line format to the console.
// Log.ini, the file and UDP outputs and the banners are filled in with the
// trace output module.
#include "TraceLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

CTraceLog g_TraceLog;

CTraceLog::CTraceLog() = default;
CTraceLog::~CTraceLog() = default;

namespace {

constexpr size_t kLineMax = 8192;

void FormatV(char* buf, size_t size, const char* format, va_list ap)
{
    int n = vsnprintf(buf, size, format, ap);
    if (n < 0) buf[0] = 0;
}

} // namespace

#define CV_TRACE_LEVEL(fn, levelBit, tag)                                   \
    void CTraceLog::fn(DWORD flags, const char* format, ...)                \
    {                                                                       \
        if (!Passes(flags | levelBit)) return;                              \
        char indent[101];                                                   \
        int depth;                                                          \
        {                                                                   \
            std::lock_guard<std::recursive_mutex> g(m_lock);                \
            depth = m_depth;                                                \
        }                                                                   \
        int n = depth <= 0 ? 0 : (depth > 50 ? 50 : depth) * 2;             \
        memset(indent, ' ', n);                                             \
        indent[n] = 0;                                                      \
        char msg[kLineMax];                                                 \
        memcpy(msg, indent, n + 1);                                         \
        va_list ap;                                                         \
        va_start(ap, format);                                               \
        FormatV(msg + n, sizeof msg - n, format, ap);                       \
        va_end(ap);                                                         \
        WriteLine(msg, tag);                                                \
    }

CV_TRACE_LEVEL(TraceT, TRACE_VERBOSE, "T|")
CV_TRACE_LEVEL(TraceD, TRACE_DEBUG, "D|")
CV_TRACE_LEVEL(TraceI, TRACE_INFO, "I|")
CV_TRACE_LEVEL(TraceW, TRACE_WARNING, "W|")
CV_TRACE_LEVEL(TraceE, TRACE_ERROR, "E|")
CV_TRACE_LEVEL(TraceF, TRACE_FATAL, "F|")
CV_TRACE_LEVEL(TraceLine, 0, " |")

void CTraceLog::Trace(const char* format, ...)
{
    if (!Passes(TRACE_DEBUG | TRACE_CAT_ALL)) return;
    char msg[kLineMax];
    va_list ap;
    va_start(ap, format);
    FormatV(msg, sizeof msg, format, ap);
    va_end(ap);
    WriteLine(msg, "T|");
}

void CTraceLog::TraceEnter(DWORD flags, const char* format, ...)
{
    if (!Passes(flags)) return;
    char msg[kLineMax];
    va_list ap;
    va_start(ap, format);
    FormatV(msg, sizeof msg, format, ap);
    va_end(ap);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_depth++;
    WriteLine(msg, " |");
}

void CTraceLog::TraceLeave(DWORD flags, const char* format, ...)
{
    if (!Passes(flags)) return;
    char msg[kLineMax];
    va_list ap;
    va_start(ap, format);
    FormatV(msg, sizeof msg, format, ap);
    va_end(ap);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_depth--;
    WriteLine(msg, " |");
}

void CTraceLog::TraceDump(DWORD flags, const void*, DWORD length)
{
    TraceLine(flags, "%u Bytes", length);
}

void CTraceLog::TraceAt(DWORD flags, const char* a, const char* b, int line, const char* format, ...)
{
    if (!Passes(flags)) return;
    char msg[kLineMax];
    va_list ap;
    va_start(ap, format);
    FormatV(msg, sizeof msg, format, ap);
    va_end(ap);
    char where[kLineMax];
    snprintf(where, sizeof where, "[%s:%s:%d] ", a, b, line);
    WriteLine(where, " |");
    WriteLine(msg, " |");
}

HRESULT CTraceLog::Start(const char*, WORD type, DWORD level, DWORD category, const char*, const char*)
{
    if (m_started) return 1;
    m_started = TRUE;
    m_type = type;
    m_mask = (level << 24) | category;
    m_level = level;
    m_category = category;
    m_prefix = "\n";
    return 0;
}

HRESULT CTraceLog::Stop()
{
    if (!m_started) return 1;
    m_started = FALSE;
    return 0;
}

HRESULT CTraceLog::ResetConfig(BOOL) { return 0; }

void CTraceLog::WriteLine(const char* text, const char* tag)
{
    if (!m_started || m_type == 0) return;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char when[32];
    asctime_r(&tmv, when);
    when[24] = 0;
    char line[kLineMax];
    snprintf(line, sizeof line, "%s%s|%05lu|%05lu|%s%s", m_prefix, when, (unsigned long)getpid(),
             (unsigned long)syscall(SYS_gettid), tag, text);
    if (m_type == 2) fputs(line, stdout);
}

HRESULT TraceLogStart(const char* path, WORD type, DWORD level, DWORD category, const char* modulePath,
                      const char* logValue)
{
    return g_TraceLog.Start(path, type, level, category, modulePath, logValue);
}
HRESULT TraceLogStop() { return g_TraceLog.Stop(); }
HRESULT TraceLogResetConfig(BOOL enable) { return g_TraceLog.ResetConfig(enable); }
BOOL TraceLogIsEnabled() { return g_TraceLog.IsEnabled(); }
