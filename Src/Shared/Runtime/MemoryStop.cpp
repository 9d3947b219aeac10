// The rule of a thread that runs out of memory, and the guard of the whole
// process behind it. Nothing on the way to the process's end allocates: the
// lines are formatted on the stack, the guard's thread and semaphores exist
// from the start, and the ends are _exit.
#include "MemoryStop.h"

#include <cxxabi.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "TraceLog.h"
#include "TraceOutput.h"
#include "Window.h"

namespace {

std::atomic<bool> g_requested{false}; // a stop for memory was asked
std::atomic<bool> g_ranOut{false};    // an allocation failed somewhere
std::atomic<bool> g_stopBegun{false}; // the process is on its way out

// The guard. Set by StartMemoryStopGuard before any other thread runs, read
// after: no lock.
const char* g_program = "";
int g_exitStatus = EXIT_FAILURE;
unsigned g_boundMs = MEMORY_STOP_BOUND_MS;
std::terminate_handler g_previousTerminate = nullptr;
bool g_guarding = false;  // the guard's thread runs
pthread_t g_guard;
sem_t g_armed;            // posted once: the bound runs, or main is done
sem_t g_done;             // posted once: main is done
std::atomic<bool> g_armedOnce{false};
std::atomic<bool> g_ended{false};

// How long the last line waits for a trace log another thread holds.
constexpr unsigned kLastLineWaitMs = 1000;

// The process's last words, then its end. The line goes to the trace log
// unless a stuck thread holds it, and to standard error (never waiting).
[[noreturn]] void EndNow(const char* why) noexcept
{
    char line[256];
    snprintf(line, sizeof line, "%s: %s", g_program, why);
    g_TraceLog.WriteLineUnlessHeld(line, "F|", kLastLineWaitMs);
    char text[320];
    int n = snprintf(text, sizeof text, "%s stopped: memory ran out (%s).\n", g_program, why);
    if (n > 0) WriteStderrNoWait(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    _exit(g_exitStatus);
}

// Starts the bound, once: the guard's thread wakes and gives the stop its time.
void Arm() noexcept
{
    if (g_guarding && !g_armedOnce.exchange(true)) sem_post(&g_armed);
}

void* GuardThread(void*)
{
    while (sem_wait(&g_armed) != 0) {
    }
    if (g_ended.load()) return nullptr;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += g_boundMs / 1000;
    deadline.tv_nsec += static_cast<long>(g_boundMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(&g_done, CLOCK_MONOTONIC, &deadline) == 0) return nullptr;
        if (errno == ETIMEDOUT) break;
    }
    char why[128];
    snprintf(why, sizeof why, "the stop did not end within %u ms; ending now", g_boundMs);
    EndNow(why);
}

// operator new found no memory: noted, so that a stop from now on is bounded,
// and thrown as it would have been without a handler.
void OnNoMemory()
{
    g_ranOut.store(true);
    if (g_stopBegun.load()) Arm();
    throw std::bad_alloc();
}

// Whether the exception under way is an allocation failure: a
// std::bad_alloc, or the HRESULT E_OUTOFMEMORY that a process-wide object's
// creation throws. Its type is read in place; only an HRESULT is looked at
// by a rethrow, which needs a little memory: a rethrow that finds none ends
// in std::terminate again, on this thread, and is taken as the answer.
thread_local bool t_inTerminate = false;

bool AllocationFailureUnderWay()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return g_ranOut.load(); // the exception itself found no memory
    if (*type == typeid(std::bad_alloc) || *type == typeid(std::bad_array_new_length)) return true;
    if (*type != typeid(HRESULT)) return false;
    try {
        std::rethrow_exception(std::current_exception());
    } catch (HRESULT hr) {
        return hr == E_OUTOFMEMORY;
    } catch (...) {
    }
    return false;
}

// std::terminate, on whatever thread: an allocation failure ends the process
// with the memory status; anything else is the previous handler's.
void OnTerminate()
{
    const bool again = t_inTerminate;
    t_inTerminate = true;
    if (again || AllocationFailureUnderWay()) EndNow("no memory to go on; ending now");
    if (g_previousTerminate) g_previousTerminate();
    abort();
}

} // namespace

void RequestMemoryStop(const char* where) noexcept
{
    g_ranOut.store(true);
    // Formatted on the stack: the line is written when nothing is left.
    if (!g_requested.exchange(true)) {
        g_TraceLog.TraceF(TRACE_CAT_ALL, "%s: no memory to go on; stopping in order", where);
        g_stopBegun.store(true);
        Arm();
        PostReservedClose();
        return;
    }
    TRACE_LIMITED(TraceF, TRACE_CAT_ALL, "%s: no memory to go on; already stopping", where);
}

bool MemoryStopRequested() noexcept { return g_requested.load(); }

bool MemoryRanOut() noexcept { return g_ranOut.load(); }

bool StartMemoryStopGuard(const char* program, int exitStatus, unsigned boundMs) noexcept
{
    g_program = program ? program : "";
    g_exitStatus = exitStatus;
    g_boundMs = boundMs;
    std::set_new_handler(OnNoMemory);
    g_previousTerminate = std::set_terminate(OnTerminate);
    if (sem_init(&g_armed, 0, 0) != 0 || sem_init(&g_done, 0, 0) != 0) return false;
    // No signal for the guard's thread: it only waits.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    g_guarding = pthread_create(&g_guard, nullptr, GuardThread, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // A stop asked before the guard stood is bounded from now.
    if (g_guarding && g_requested.load()) Arm();
    return g_guarding;
}

void NoteStopBegins() noexcept
{
    g_stopBegun.store(true);
    if (g_ranOut.load()) Arm();
}

void EndMemoryStopGuard() noexcept
{
    if (!g_guarding || g_ended.exchange(true)) return;
    sem_post(&g_done);
    sem_post(&g_armed); // wakes a guard that was never armed
    pthread_join(g_guard, nullptr);
}
