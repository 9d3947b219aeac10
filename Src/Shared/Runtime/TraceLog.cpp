// The trace log: filtering, call-depth indentation, line format, start and stop
// banners. Outputs and Log.ini: TraceOutput.cpp.
#include "TraceLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "Folders.h"
#include "Result.h"
#include "StringFormat.h"
#include "TraceOutput.h"

CTraceLog g_TraceLog;

namespace {

// The 8192 bytes hold the indentation, the message and its terminating zero, so a long message is
// cut to whatever room the indent leaves.
constexpr size_t kBufferSize = TRACE_LINE_MAX + 1; // 8192: a line and its terminating zero
// Depth is clamped to 50 levels, so indentation never takes more than 100 of the line's 8192
// bytes.
constexpr int kMaxIndentLevels = 50;
const char kVersion[] = "1.2.0.2350";
const char kStars[] = "******************************************"; // 42

// The calling thread's CTraceDetailHold scopes and the lines they held back.
thread_local int t_holdDepth = 0;
// Counts this thread's held lines across all nested scopes and is never reset;
// CTraceDetailHold::Held subtracts the value seen when its scope began.
thread_local DWORD t_held = 0;

// True when a line of these flags (its level bit included) is held back on
// this thread; it is then counted.
bool HeldBack(DWORD flags)
{
    // Only lines below warning are held: flags carrying a fatal, error or warning bit pass even
    // inside a scope, e.g. TRACE_DEBUG | TRACE_WARNING is written.
    if (t_holdDepth <= 0 || (flags & (TRACE_FATAL | TRACE_ERROR | TRACE_WARNING))) return false;
    t_held++;
    return true;
}

} // namespace

CTraceLog::CTraceLog() : m_file(new CTraceFileSink), m_udp(new CTraceUdpSink) {}

CTraceLog::~CTraceLog()
{
    // Objects destroyed after this one may still trace: make every call a no-op
    // before the outputs go.
    m_started.store(FALSE, std::memory_order_relaxed);
    m_type.store(0, std::memory_order_relaxed);
    m_mask.store(0, std::memory_order_relaxed);
    // Taken after the flags are cleared, so a thread already writing under the lock finishes
    // before the outputs close.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    CloseOutput();
}

void CTraceLog::TraceV(DWORD flags, const char* tag, int depthChange, const char* format, va_list ap)
{
    // The caller has applied the filter. A held entry line and its exit line
    // (both in the scope) leave the depth alone alike.
    if (HeldBack(flags)) return;
    int depth;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // An exit line decrements before reading and an entry line increments after: Enter at 0
        // prints at 0 and leaves 1, inner lines print at 1, Leave drops to 0 and prints at 0,
        // aligned with its entry line.
        if (depthChange < 0) m_depth--;
        depth = m_depth;
        if (depthChange > 0) m_depth++;
    }
    // A negative depth from an unmatched exit line indents nothing; a depth of 80 indents 50
    // levels.
    int levels = depth <= 0 ? 0 : (depth > kMaxIndentLevels ? kMaxIndentLevels : depth);
    char msg[kBufferSize];
    memset(msg, ' ', levels * 2);
    // Formatted outside the lock; the text is cut to fit the buffer.
    if (vsnprintf(msg + levels * 2, sizeof msg - levels * 2, format ? format : "", ap) < 0) msg[levels * 2] = 0;
    // The depth update and the write take the lock separately, so another thread's line may come
    // between them.
    WriteLine(msg, tag);
}

// Each function adds its level bit to the caller's category bits and filters before va_start:
// TraceW(TRACE_CAT_SOCKET, ...) is written only when the mask has both 0x04000000 and 0x80.
#define CV_TRACE_LEVEL_FUNCTION(name, levelBit, tag)        \
    void CTraceLog::name(DWORD flags, const char* format, ...) \
    {                                                          \
        if (!Passes(flags | (levelBit))) return;               \
        va_list ap;                                            \
        va_start(ap, format);                                  \
        TraceV(flags | (levelBit), tag, 0, format, ap);        \
        va_end(ap);                                            \
    }

// TraceLine adds no level bit, so its flags must carry one to pass.
CV_TRACE_LEVEL_FUNCTION(TraceT, TRACE_VERBOSE, "T|")
CV_TRACE_LEVEL_FUNCTION(TraceD, TRACE_DEBUG, "D|")
CV_TRACE_LEVEL_FUNCTION(TraceI, TRACE_INFO, "I|")
CV_TRACE_LEVEL_FUNCTION(TraceW, TRACE_WARNING, "W|")
CV_TRACE_LEVEL_FUNCTION(TraceE, TRACE_ERROR, "E|")
CV_TRACE_LEVEL_FUNCTION(TraceF, TRACE_FATAL, "F|")
CV_TRACE_LEVEL_FUNCTION(TraceLine, 0, " |")

void CTraceLog::Trace(const char* format, ...)
{
    // Debug level and every category, yet tagged "T|" like verbose lines.
    if (!Passes(TRACE_DEBUG | TRACE_CAT_ALL)) return;
    va_list ap;
    va_start(ap, format);
    TraceV(TRACE_DEBUG | TRACE_CAT_ALL, "T|", 0, format, ap);
    va_end(ap);
}

void CTraceLog::TraceEnter(DWORD flags, const char* format, ...)
{
    // A filtered entry leaves the depth alone, and so does its filtered exit.
    if (!Passes(flags)) return;
    va_list ap;
    va_start(ap, format);
    // No level bit is added here either; flags such as TRACE_FLOW supply both the level and the
    // categories.
    TraceV(flags, " |", +1, format, ap);
    va_end(ap);
}

void CTraceLog::TraceLeave(DWORD flags, const char* format, ...)
{
    if (!Passes(flags)) return;
    va_list ap;
    va_start(ap, format);
    TraceV(flags, " |", -1, format, ap);
    va_end(ap);
}

void CTraceLog::TraceDump(DWORD flags, const void* data, DWORD length)
{
    if (!m_started.load(std::memory_order_relaxed) || m_type.load(std::memory_order_relaxed) == 0) return;
    if (!Passes(flags)) return;
    // A null pointer dumps as zero bytes: only the "0 Bytes" line is written.
    if (data == nullptr) length = 0;
    // One lock for the whole dump, so no other thread's line comes between its lines.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The recursive lock lets TraceLine relock on this thread; each dump line still goes through
    // HeldBack, so inside a hold scope a dump below warning is held and counted line by line.
    TraceLine(flags, "%u Bytes", length);
    const BYTE* p = static_cast<const BYTE*>(data);
    for (DWORD off = 0; off < length; off += 16) {
        char hex[16 * 3 + 1];
        char text[16 + 1];
        // For 20 bytes: the first line shows 16, the second 4 and pads the other 12 slots.
        DWORD n = length - off < 16 ? length - off : 16;
        for (DWORD i = 0; i < 16; i++) {
            if (i < n) {
                // Each call writes three characters and a zero that the next call overwrites; the
                // last slot's zero ends hex at 48 characters.
                snprintf(hex + i * 3, 4, "%02X ", p[off + i]);
                text[i] = (p[off + i] >= 0x20 && p[off + i] <= 0x7E) ? static_cast<char>(p[off + i]) : '.';
            } else {
                memcpy(hex + i * 3, "   ", 4); // pad, so the text column lines up
            }
        }
        text[n] = 0;
        TraceLine(flags, "%s %s", hex, text);
    }
}

void CTraceLog::TraceAt(DWORD flags, const char* a, const char* b, int line, const char* format, ...)
{
    // TraceAt bypasses TraceV, so it checks the hold itself, and two lines held count as one.
    if (!Passes(flags) || HeldBack(flags)) return;
    char msg[kBufferSize];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(msg, sizeof msg, format ? format : "", ap) < 0) msg[0] = 0;
    va_end(ap);
    char where[kBufferSize];
    snprintf(where, sizeof where, "[%s:%s:%d] ", a ? a : "", b ? b : "", line);
    std::lock_guard<std::recursive_mutex> g(m_lock); // keeps the two lines together
    WriteLine(where, " |");
    WriteLine(msg, " |");
}

void CTraceLog::WriteLine(const char* text, const char* tag)
{
    if (!m_started.load(std::memory_order_relaxed)) return;
    WORD type = m_type.load(std::memory_order_relaxed);
    if (type == 0) return;

    std::lock_guard<std::recursive_mutex> g(m_lock);
    time_t now = time(nullptr);
    struct tm tmv;
    char when[64] = "?";
    // asctime_r ends its text with a newline, which is cut; if either call fails, "?" stays.
    if (localtime_r(&now, &tmv) != nullptr && asctime_r(&tmv, when) != nullptr) when[strcspn(when, "\n")] = 0;

    char line[kBufferSize];
    // The text is an argument, never the format: a "%" in a message is written as it is.
    int n = snprintf(line, sizeof line, "%s%s|%05lu|%05lu|%s%s", m_prefix, when, static_cast<unsigned long>(getpid()),
                     static_cast<unsigned long>(syscall(SYS_gettid)), tag ? tag : "", text ? text : "");
    if (n < 0) return;
    // snprintf returns the length it would have needed, so 9000 is clamped to the 8191 bytes
    // actually in the buffer.
    size_t length = static_cast<size_t>(n) < TRACE_LINE_MAX ? static_cast<size_t>(n) : TRACE_LINE_MAX;

    // Type 3 or any other combination matches no case and writes nothing.
    switch (type) {
    case TRACE_TYPE_FILE: m_file->Write(line, length); break;
    case TRACE_TYPE_CONSOLE: TraceConsoleWrite(line, length); break;
    case TRACE_TYPE_UDP: m_udp->Send(line, length); break;
    default: break;
    }
}

bool CTraceLog::WriteLineUnlessHeld(const char* text, const char* tag, unsigned waitMs) noexcept
{
    // Polls every 10 ms: with waitMs 25, try_lock fails at 0, 10, 20 and 30 ms, then false; with
    // waitMs 0 it tries once.
    for (unsigned waited = 0; !m_lock.try_lock(); waited += 10) {
        if (waited >= waitMs) return false;
        usleep(10 * 1000);
    }
    // The lock taken by try_lock is released on return.
    std::lock_guard<std::recursive_mutex> g(m_lock, std::adopt_lock);
    WriteLine(text, tag);
    return true;
}

void CTraceLog::WriteBanner(const char* title)
{
    char host[1025] = {};
    // The size - 1 keeps the initializer's final zero even when the name is truncated.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    WriteLine(kStars, "");
    WriteLine(title, "");
    WriteLine(host, "");
    WriteLine(m_empty, "");
    // Only the start banner, chosen by its title text, carries the version line.
    if (strstr(title, "Starts")) WriteLine(kVersion, "");
    WriteLine(kStars, "");
}

void CTraceLog::CloseOutput()
{
    m_file->Close();
    m_udp->Close();
}

HRESULT CTraceLog::Start(const char* path, WORD type, DWORD level, DWORD category, const char* modulePath,
                         const char* logValue)
{
    if (m_started.load(std::memory_order_relaxed)) return S_FALSE;
    // Set before configuration is read, so the E_FAIL path below leaves the log started.
    m_started.store(TRUE, std::memory_order_relaxed);

    // The install folder is looked up on the first Start only and kept across restarts.
    if (m_installFolder[0] == 0) CopyText(m_installFolder, sizeof m_installFolder, GetInstallFolder().c_str());
    const char* module = modulePath ? modulePath : "";
    const char* slash = strrchr(module, '/');
    CopyText(m_moduleName, sizeof m_moduleName, slash ? slash + 1 : module);
    if (logValue != nullptr && logValue[0] != 0) CopyText(m_logValue, sizeof m_logValue, logValue);
    CopyText(m_path, sizeof m_path, path != nullptr && path[0] != 0 ? path : m_installFolder);

    m_type.store(type, std::memory_order_relaxed);
    // Level byte to the top byte: level 0x1F gives 0x1F000000, fatal through debug; category bits
    // above 24 are dropped.
    m_mask.store((level << 24) | (category & TRACE_CAT_ALL), std::memory_order_relaxed);
    LoadConfig();
    // Log.ini's Mask may have replaced the mask; m_level and m_category are split from the final
    // value.
    DWORD mask = m_mask.load(std::memory_order_relaxed);
    m_level = mask >> 24;
    m_category = mask & TRACE_CAT_ALL;

    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Read again because Log.ini's Type may override the argument; ResetConfig passes 0, so there
    // only Log.ini decides.
    switch (m_type.load(std::memory_order_relaxed)) {
    case TRACE_TYPE_CONSOLE: m_prefix = "\n"; break;
    case TRACE_TYPE_UDP:
        m_prefix = "";
        m_udp->Open(m_moduleName, m_path);
        break;
    case TRACE_TYPE_FILE:
        m_prefix = "\r\n";
        m_file->Open(m_moduleName, m_path, m_maxNumOfLines);
        break;
    // With type 0, WriteLine returns at once; with another unknown type it formats lines and the
    // switch drops them.
    default: return E_FAIL; // stays started, writes nothing
    }
    WriteBanner("            TraceLog Starts               ");
    return S_OK;
}

HRESULT CTraceLog::Stop()
{
    if (!m_started.load(std::memory_order_relaxed)) return S_FALSE;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // Written while still started, because WriteLine drops every line once m_started is cleared.
    WriteBanner("             TraceLog Stops               ");
    WORD type = m_type.load(std::memory_order_relaxed);
    m_started.store(FALSE, std::memory_order_relaxed);
    CloseOutput();
    if (type != TRACE_TYPE_FILE && type != TRACE_TYPE_CONSOLE && type != TRACE_TYPE_UDP) return E_FAIL;
    return S_OK; // the depth is kept
}

bool CTraceRateLimit::Allow(DWORD* heldBack)
{
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_started) {
        m_started = true;
        m_tokens = m_burst;
        m_lastRefillMs = now;
    } else if (m_intervalMs > 0 && now - m_lastRefillMs >= m_intervalMs) {
        // Burst 10, interval 1000, 2500 ms elapsed: two tokens earned, capped at 10, and
        // m_lastRefillMs advances 2000, so the other 500 ms count toward the next token.
        int64_t earned = (now - m_lastRefillMs) / m_intervalMs;
        m_tokens = static_cast<DWORD>(std::min<int64_t>(m_burst, m_tokens + earned));
        m_lastRefillMs += earned * m_intervalMs;
    }
    if (m_tokens == 0) {
        m_heldBack++;
        return false;
    }
    m_tokens--;
    // heldBack may be null; the count is reset either way.
    if (heldBack) *heldBack = m_heldBack;
    m_heldBack = 0;
    return true;
}

// The snapshot is taken even when hold is false, so Held then reports lines that enclosing scopes
// held during this scope's life.
CTraceDetailHold::CTraceDetailHold(bool hold) : m_hold(hold), m_before(t_held)
{
    if (m_hold) t_holdDepth++;
}

CTraceDetailHold::~CTraceDetailHold()
{
    if (m_hold) t_holdDepth--;
}

// Unsigned subtraction gives the right count even after t_held wraps.
DWORD CTraceDetailHold::Held() const { return t_held - m_before; }

HRESULT TraceLogStart(const char* path, WORD type, DWORD level, DWORD category, const char* modulePath,
                      const char* logValue)
{
    return g_TraceLog.Start(path, type, level, category, modulePath, logValue);
}
HRESULT TraceLogStop() { return g_TraceLog.Stop(); }
HRESULT TraceLogResetConfig(BOOL enable) { return g_TraceLog.ResetConfig(enable); }
BOOL TraceLogIsEnabled() { return g_TraceLog.IsEnabled(); }
