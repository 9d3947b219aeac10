// The process-wide trace log. One instance, g_TraceLog, exists before main runs;
// main starts it first and stops it last. A line has a level and categories and
// is written only when both meet the mask; the mask test comes before any
// formatting, so a filtered call costs a flag test.
//
// NEVER trace a password, a key, a secret or a scrambled credential, in any form
// (text, hex dump, length-prefixed field). Text that comes from outside (the
// network, a file, the user) goes in as a "%s" argument, never as the format.
#pragma once

#include <mutex>

#include "Types.h"

// Level bits (top byte) and category bits (low 24 bits) of trace flags.
constexpr DWORD TRACE_FATAL = 0x01000000;
constexpr DWORD TRACE_ERROR = 0x02000000;
constexpr DWORD TRACE_WARNING = 0x04000000;
constexpr DWORD TRACE_INFO = 0x08000000;
constexpr DWORD TRACE_DEBUG = 0x10000000;
constexpr DWORD TRACE_VERBOSE = 0x20000000;
constexpr DWORD TRACE_LEVEL_MASK = 0xFF000000;
constexpr DWORD TRACE_CAT_SSL = 0x00000040;
constexpr DWORD TRACE_CAT_SOCKET = 0x00000080;
constexpr DWORD TRACE_CAT_TIMERQUEUE = 0x00000100;
constexpr DWORD TRACE_CAT_ALL = 0x00FFFFFF;
constexpr DWORD TRACE_FLOW = 0x10FFFFFF;
constexpr DWORD TRACE_FLOW_VERBOSE = 0x20FFFFFF;

class CTraceFileSink;
class CTraceUdpSink;

class CTraceLog {
public:
    CTraceLog();
    ~CTraceLog();
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    // True when a line with these flags would be written. Cheap and lock-free:
    // started, Type and mask are set before other threads run.
    bool Passes(DWORD flags) const
    {
        DWORD m = flags & m_mask;
        return m_started && m_type != 0 && (m & TRACE_LEVEL_MASK) && (m & TRACE_CAT_ALL);
    }

    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void TraceT(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceD(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceI(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceW(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceE(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceF(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceEnter(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceLeave(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceLine(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceDump(DWORD flags, const void* data, DWORD length);
    void TraceAt(DWORD flags, const char* a, const char* b, int line, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    HRESULT Start(const char* path, WORD type, DWORD level, DWORD category, const char* modulePath,
                  const char* logValue);
    HRESULT Stop();
    HRESULT ResetConfig(BOOL enable);
    BOOL IsEnabled() const { return m_type != 0; }
    void WriteLine(const char* text, const char* tag);

private:
    friend class CTraceLogTestAccess;

    BOOL m_started = FALSE;
    int32_t m_depth = 0;
    std::recursive_mutex m_lock; // guards m_depth and the outputs; innermost lock of the process
    CTraceFileSink* m_file = nullptr;
    CTraceUdpSink* m_udp = nullptr;
    char m_logValue[MAX_PATH] = {};
    char m_path[MAX_PATH] = {};
    char m_installFolder[MAX_PATH] = {};
    char m_empty[MAX_PATH] = {};
    char m_moduleName[MAX_PATH] = {};
    WORD m_type = 0;
    DWORD m_level = 0;
    DWORD m_category = 0;
    DWORD m_mask = 0;
    DWORD m_maxNumOfLines = 0;
    const char* m_prefix = "";
};

extern CTraceLog g_TraceLog;

HRESULT TraceLogStart(const char* path, WORD type, DWORD level, DWORD category, const char* modulePath,
                      const char* logValue);
HRESULT TraceLogStop();
HRESULT TraceLogResetConfig(BOOL enable);
BOOL TraceLogIsEnabled();
