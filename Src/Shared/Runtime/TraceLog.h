// The process-wide trace log. One instance, g_TraceLog, exists before main runs;
// main starts it first and stops it last. A line has a level and categories and
// is written only when both meet the mask; the mask test comes before any
// formatting, so a filtered call costs a flag test.
//
// NEVER trace a password, a key, a secret or a scrambled credential, in any form
// (text, hex dump, length-prefixed field). Text that comes from outside (the
// network, a file, the user) goes in as a "%s" argument, never as the format.
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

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

// Output kinds (the Type of Log.ini).
constexpr WORD TRACE_TYPE_NONE = 0;
constexpr WORD TRACE_TYPE_FILE = 1;
constexpr WORD TRACE_TYPE_CONSOLE = 2;
constexpr WORD TRACE_TYPE_UDP = 4;

// Longest line handed to an output, the prefix included.
constexpr size_t TRACE_LINE_MAX = 8191;

// Threads: any thread may trace. Start, Stop and ResetConfig run on the main
// thread; started, Type and mask are set before other threads run and read
// without the lock (relaxed atomics). The lock guards the call depth and the
// outputs and is the innermost lock of the process: the log calls nothing but
// its outputs while holding it.
class CTraceLog {
public:
    CTraceLog();
    ~CTraceLog();
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    // True when a line with these flags would be written: the flags share at
    // least one level bit and one category bit with the mask. Cheap and lock-free.
    bool Passes(DWORD flags) const
    {
        DWORD m = flags & m_mask.load(std::memory_order_relaxed);
        return (m & TRACE_LEVEL_MASK) && (m & TRACE_CAT_ALL) && m_started.load(std::memory_order_relaxed) &&
               m_type.load(std::memory_order_relaxed) != 0;
    }

    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void TraceT(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceD(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceI(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceW(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceE(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceF(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Entry line, then one level deeper; one level back, then the exit line.
    void TraceEnter(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceLeave(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void TraceLine(DWORD flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Hex dump, 16 bytes a line. Never dump key material or credentials.
    void TraceDump(DWORD flags, const void* data, DWORD length);
    // Two lines, "[a:b:line] " and the message, without indentation.
    void TraceAt(DWORD flags, const char* a, const char* b, int line, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    // Starts the log: Path (empty: the install folder), output Type, level byte and
    // category bits, then Log.ini (section "Default", then the module's section)
    // overrides them. S_FALSE when already started; E_FAIL when the Type is none
    // of file, console, UDP (the log then stays started and writes nothing).
    HRESULT Start(const char* path, WORD type, DWORD level, DWORD category, const char* modulePath,
                  const char* logValue);
    HRESULT Stop();
    // Rewrites <install folder>/Log.ini (Path, Type 1 or 0, Mask 0x1FFFFFFF) and restarts.
    HRESULT ResetConfig(BOOL enable);
    BOOL IsEnabled() const { return m_type.load(std::memory_order_relaxed) != 0; }
    // Writes one finished line with its tag (no filter beyond started and Type).
    void WriteLine(const char* text, const char* tag);
    // The same for a process's last line, written as it ends at once: false,
    // and nothing written, when another thread holds the log for waitMs (a
    // thread stuck inside a write must not keep the process from ending).
    bool WriteLineUnlessHeld(const char* text, const char* tag, unsigned waitMs) noexcept;

    // Log.ini: applies the keys of one section; LoadConfig reads "Default", then
    // the module's section.
    void ReadConfig(const char* section);
    void LoadConfig();
    // The file LoadConfig reads: the -log value (a file ending in ".ini", else a
    // folder holding Log.ini) when that can be read, else the install folder's.
    std::string ConfigFile() const;

    DWORD GetMask() const { return m_mask.load(std::memory_order_relaxed); }
    WORD GetType() const { return m_type.load(std::memory_order_relaxed); }
    const char* GetPath() const { return m_path; }
    const char* GetModuleName() const { return m_moduleName; }
    DWORD GetMaxNumOfLines() const { return m_maxNumOfLines; }

private:
    friend class CTraceLogTestAccess;

    // Indents by the depth, formats the message and writes it; depthChange is
    // +1 for an entry line (after reading the depth), -1 for an exit line
    // (before reading it).
    void TraceV(DWORD flags, const char* tag, int depthChange, const char* format, va_list ap)
        __attribute__((format(printf, 5, 0)));
    void WriteBanner(const char* title);
    void CloseOutput();

    std::atomic<BOOL> m_started{FALSE};
    int32_t m_depth = 0;           // guarded by m_lock; one counter for all threads
    std::recursive_mutex m_lock;   // guards m_depth and the outputs; innermost lock of the process
    std::unique_ptr<CTraceFileSink> m_file; // guarded by m_lock
    std::unique_ptr<CTraceUdpSink> m_udp;   // guarded by m_lock
    char m_logValue[MAX_PATH] = {};
    char m_path[MAX_PATH] = {};
    char m_installFolder[MAX_PATH] = {};
    char m_empty[MAX_PATH] = {};
    char m_moduleName[MAX_PATH] = {};
    std::atomic<WORD> m_type{0};
    DWORD m_level = 0;
    DWORD m_category = 0;
    std::atomic<DWORD> m_mask{0};
    DWORD m_maxNumOfLines = 0;
    const char* m_prefix = "";
};

extern CTraceLog g_TraceLog;

// Holds back repeated lines of one kind that the outside can trigger (garbage
// on a link, unknown packets), so that a flood cannot fill the disk or burn
// the CPU in the log: at most `burst` lines at once, then one a `intervalMs`.
// The next line let through tells how many were held back. One object per kind
// of line, usually a function-level static; any thread (its own lock is taken
// alone, never under the trace lock).
class CTraceRateLimit {
public:
    explicit CTraceRateLimit(DWORD burst = 10, DWORD intervalMs = 1000) : m_burst(burst), m_intervalMs(intervalMs) {}
    // True when a line may be written now; *heldBack then gets the number of
    // lines refused since the last one let through.
    bool Allow(DWORD* heldBack);

private:
    std::mutex m_lock; // guards the fields below
    const DWORD m_burst;
    const DWORD m_intervalMs;
    DWORD m_tokens = 0;
    bool m_started = false;
    int64_t m_lastRefillMs = 0;
    DWORD m_heldBack = 0;
};

// The level bit each level function adds to its flags, for TRACE_LIMITED.
#define TRACE_LEVEL_BIT_TraceT TRACE_VERBOSE
#define TRACE_LEVEL_BIT_TraceD TRACE_DEBUG
#define TRACE_LEVEL_BIT_TraceI TRACE_INFO
#define TRACE_LEVEL_BIT_TraceW TRACE_WARNING
#define TRACE_LEVEL_BIT_TraceE TRACE_ERROR
#define TRACE_LEVEL_BIT_TraceF TRACE_FATAL

// A trace line through a rate limit of its own call site, for lines the
// outside can repeat at will; " (%u such lines held back)" is added to it.
// A line the mask filters out costs the filter's test only (it may sit on a
// packet road) and is not counted as held back.
// Example: TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "packet of Mt %u ignored", mt);
#define TRACE_LIMITED(level, flags, format, ...)                                                       \
    do {                                                                                               \
        if (g_TraceLog.Passes((flags) | TRACE_LEVEL_BIT_##level)) {                                    \
            static CTraceRateLimit s_traceLimit;                                                       \
            DWORD traceHeldBack = 0;                                                                   \
            if (s_traceLimit.Allow(&traceHeldBack))                                                    \
                g_TraceLog.level(flags, format " (%u such lines held back)" __VA_OPT__(, ) __VA_ARGS__, \
                                 traceHeldBack);                                                       \
        }                                                                                              \
    } while (0)

// Holds back, on the calling thread and while it lives, the trace lines below
// warning level, so that the work on one bulk message (a list of thousands of
// computers or access lists) writes one summary line instead of a few lines
// per entry: the caller traces the summary after the scope, with Held() lines
// left out. Warnings and errors still pass. Scopes nest. A scope made with
// hold false (a short list, say) holds nothing back.
class CTraceDetailHold {
public:
    explicit CTraceDetailHold(bool hold = true);
    ~CTraceDetailHold();
    CTraceDetailHold(const CTraceDetailHold&) = delete;
    CTraceDetailHold& operator=(const CTraceDetailHold&) = delete;
    // Lines held back since this scope began.
    DWORD Held() const;

private:
    const bool m_hold;
    const DWORD m_before;
};

HRESULT TraceLogStart(const char* path, WORD type, DWORD level, DWORD category, const char* modulePath,
                      const char* logValue);
HRESULT TraceLogStop();
HRESULT TraceLogResetConfig(BOOL enable);
BOOL TraceLogIsEnabled();
