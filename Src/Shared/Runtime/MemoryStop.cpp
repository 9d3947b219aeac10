#include "MemoryStop.h"

#include <atomic>

#include "TraceLog.h"
#include "Window.h"

namespace {
std::atomic<bool> g_requested{false};
} // namespace

void RequestMemoryStop(const char* where) noexcept
{
    // Formatted on the stack: the line is written when nothing is left.
    if (!g_requested.exchange(true)) {
        g_TraceLog.TraceF(TRACE_CAT_ALL, "%s: no memory to go on; stopping in order", where);
        PostReservedClose();
        return;
    }
    TRACE_LIMITED(TraceF, TRACE_CAT_ALL, "%s: no memory to go on; already stopping", where);
}

bool MemoryStopRequested() noexcept { return g_requested.load(); }
